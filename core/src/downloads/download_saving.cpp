#include "qyn/downloads/download_saving.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "qyn/base/percent.hpp"
#include "qyn/base/system.hpp"
#include "qyn/base/url.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/base/workers.hpp"
#include "qyn/os/known_folders.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view staging_folder_name = "downloads-tmp";
// The longest file name, in bytes, that the file systems the shell meets accept.
constexpr std::size_t file_name_limit = 255;
constexpr std::string_view partial_suffix = ".partial";
constexpr std::string_view failure_text = "The file could not be saved. Contact QYN support.";

struct PendingDownload {
    fs::path staged_path;
    std::string name;
};

// Downloads between their start and their end, by address. A later download of the same
// address replaces the earlier entry.
class PendingDownloads {
   public:
    void record(const std::string& url, PendingDownload download) {
        std::lock_guard lock(mutex_);
        table_.insert_or_assign(url, std::move(download));
    }

    std::optional<PendingDownload> take(const std::string& url) {
        std::lock_guard lock(mutex_);
        auto found = table_.find(url);
        if (found == table_.end()) return std::nullopt;
        PendingDownload download = std::move(found->second);
        table_.erase(found);
        return download;
    }

   private:
    std::mutex mutex_;
    std::unordered_map<std::string, PendingDownload> table_;
};

PendingDownloads& pending_downloads() {
    static PendingDownloads table;
    return table;
}

std::atomic<std::uint64_t> download_counter{0};

// Message boxes block until answered; the web view's callbacks must never wait for the user.
void report_failure(desktop::App& app) {
    app.state<Workers>()->start([&app] {
        try {
            app.message(desktop::MessageKind::error, std::string(failure_text));
        } catch (...) {
            // No message box to be had: nothing else can tell the user.
        }
    });
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Failure failure_of(const std::error_code& error) {
    return Failure{error_text(error.value())};
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_forbidden_in_names(char32_t c) {
    return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The name shortened from its end to at most max_bytes bytes, keeping its extension when that
// is short enough to leave most of the room to the rest, and never cutting a character in two.
std::string shortened_file_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::string_view extension;
    if (const std::size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 2) {
        extension = name.substr(dot);
        name = name.substr(0, dot);
    }
    return std::string(shorten_utf8(name, max_bytes - extension.size())) + std::string(extension);
}

// "N-" and the cleaned name. A long name is shortened so that every name the dialog may
// propose can be staged, whatever the count has reached; the dialog still shows it whole.
std::string staged_file_name(std::uint64_t number, std::string_view name) {
    const std::string prefix = std::to_string(number) + "-";
    return prefix + shortened_file_name(name, file_name_limit - prefix.size());
}

// --- The handler -------------------------------------------------------------------------

void save_download(desktop::App& app, const std::string& name, const fs::path& downloaded) {
    std::optional<std::string> answer;
    try {
        answer = app.save_dialog(name);
    } catch (...) {
        remove_quietly(downloaded);
        report_failure(app);
        return;
    }
    if (!answer) {
        remove_quietly(downloaded);
        return;
    }
    const auto chosen = chosen_local_path(*answer);
    if (chosen && move_download(downloaded, *chosen).ok()) return;
    remove_quietly(downloaded);
    report_failure(app);
}

std::string download_started(desktop::App& app, const desktop::DownloadRequest& request) {
    const std::string name = clean_download_name(request.suggested_name);
    auto folder = download_staging_folder(app.context());
    std::error_code error;
    if (folder) fs::create_directories(folder.value(), error);
    if (!folder || error) {
        report_failure(app);
        return {};  // cancels the download
    }
    const std::uint64_t number = download_counter.fetch_add(1);
    const fs::path staged = folder.value() / staged_file_name(number, name);
    pending_downloads().record(request.url, {staged, name});
    return staged.string();
}

void download_finished(desktop::App& app, const std::string& url, const std::string& path,
                       bool succeeded) {
    auto download = pending_downloads().take(url);
    if (!download) return;
    // Without a thread for the dialog the download counts as failed.
    if (succeeded && !path.empty() &&
        app.state<Workers>()->start([&app, name = download->name, downloaded = fs::path(path)] {
            save_download(app, name, downloaded);
        })) {
        return;
    }
    remove_quietly(download->staged_path);
    report_failure(app);
}

}  // namespace

Result<fs::path> download_staging_folder(const desktop::Context& context) {
    auto local_data = os::known_folder(os::KnownFolder::local_data);
    if (!local_data) return Failure{local_data.error()};
    return local_data.value() / context.identifier / staging_folder_name;
}

void prepare_download_saving(desktop::App& app) {
    auto folder = download_staging_folder(app.context());
    if (!folder) return;
    std::error_code ignored;
    fs::remove_all(folder.value(), ignored);
}

void attach_download_handler(desktop::App& app, desktop::WindowOptions& options) {
    options.on_download = [&app](const desktop::DownloadRequest& request) {
        return download_started(app, request);
    };
    options.on_download_finished = [&app](const std::string& url, const std::string& path,
                                          bool succeeded) {
        download_finished(app, url, path, succeeded);
    };
}

std::string clean_download_name(std::string_view proposed) {
    std::u32string name = utf8_scalars(proposed);
    for (char32_t& c : name) {
        if (is_control(c) || is_forbidden_in_names(c)) c = U'_';
    }
    while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
    std::size_t first = 0;
    while (first < name.size() && is_white_space(name[first])) ++first;
    name.erase(0, first);
    return name.empty() ? "download" : encode_utf8(name);
}

std::optional<fs::path> chosen_local_path(std::string_view answer) {
    if (answer.starts_with('/')) return fs::path(answer);
    auto url = parse_url(answer);
    if (!url || url->scheme != "file") return std::nullopt;
    // A file on another machine is no local path, whatever a file manager would make of it.
    const std::string host = url->host.value_or("");
    if (!host.empty() && ascii_lowercase(host) != "localhost") return std::nullopt;
    if (!url->path.starts_with('/')) return std::nullopt;
    return fs::path(percent_decode(url->path));
}

Status move_download(const fs::path& staged, const fs::path& chosen) {
    std::error_code error;
    fs::rename(staged, chosen, error);
    if (!error) return success();

    // Another file system (or anything else that refuses a rename): copy beside the
    // destination first, so that the destination only ever holds a whole file. A chosen name
    // near the length limit is shortened for the copy's name, or the copy could not be made.
    const fs::path partial =
        chosen.has_filename()
            ? chosen.parent_path() / (shortened_file_name(chosen.filename().native(),
                                                          file_name_limit - partial_suffix.size()) +
                                      std::string(partial_suffix))
            : chosen / ("download" + std::string(partial_suffix));
    fs::copy_file(staged, partial, fs::copy_options::overwrite_existing, error);
    if (error) {
        remove_quietly(partial);
        return failure_of(error);
    }
    fs::rename(partial, chosen, error);
    if (error) {
        remove_quietly(partial);
        return failure_of(error);
    }
    if (!fs::remove(staged, error) || error) {
        return error ? failure_of(error) : Failure{"the staged file was already gone"};
    }
    return success();
}

}  // namespace qyn
