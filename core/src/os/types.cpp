// What the os room's types do alike on every platform: one owner each, moved, closed when
// they go.
#include "os/native.hpp"
#include "qyn/base/system.hpp"

namespace qyn::os {

// Each type owns its platform state through a unique_ptr to Native; the special members are
// defaulted here, where Native is a complete type, which unique_ptr needs to destroy it.
EndSignal::EndSignal(std::unique_ptr<Native> native) : native_(std::move(native)) {}
EndSignal::EndSignal(EndSignal&&) noexcept = default;
EndSignal& EndSignal::operator=(EndSignal&&) noexcept = default;
EndSignal::~EndSignal() = default;

// A default-made pipe or file has a null native_ and owns nothing.
InputPipe::InputPipe() = default;
InputPipe::InputPipe(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InputPipe::InputPipe(InputPipe&&) noexcept = default;
InputPipe& InputPipe::operator=(InputPipe&&) noexcept = default;
InputPipe::~InputPipe() = default;

AppendFile::AppendFile() = default;
AppendFile::AppendFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// Creates the folder and any missing parents; a folder that already exists is success, and the
// error_code overload reports a failure as text instead of throwing.
Status create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure{error_text(error.value())};
    return success();
}

}  // namespace qyn::os
