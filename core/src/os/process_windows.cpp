// Child processes on Windows: CreateProcessW with pipes and no console window, and one job
// object with the kill-on-close limit that holds every server tree of the shell.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "os/native_windows.hpp"
#include "qyn/base/system.hpp"
#include "qyn/base/wide_text.hpp"

namespace qyn::os {
namespace {

using Clock = std::chrono::steady_clock;

/// One argument as the C runtime and CommandLineToArgvW read it back: quoted when it is empty
/// or holds a space, tab or quote; a quote is escaped with a backslash, and the backslashes
/// before a quote (or before the closing quote) are doubled.
void append_quoted(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(argument);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

std::wstring command_line(const ProcessSpec& request) {
    std::wstring line;
    append_quoted(line, widen(request.program));
    for (const auto& argument : request.args) {
        line.push_back(L' ');
        append_quoted(line, widen(argument));
    }
    return line;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    // Environment names are case-insensitive on Windows.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

/// The environment block: the shell's own variables, then the additions, each replacing an
/// inherited variable of the same name.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::pair<std::wstring, std::wstring>> added;
    for (const auto& [name, value] : additions) added.emplace_back(widen(name), widen(value));
    std::wstring block;
    if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // "=C:=C:\..." entries (a drive's current folder) have their name after the "=".
            const std::wstring_view name = text.substr(0, text.find(L'=', 1));
            const bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& a) {
                return same_name(a.first, name);
            });
            if (!replaced) block.append(text).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [name, value] : added) block.append(name + L"=" + value).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

/// The three standard handles of a child, which it alone inherits.
class InheritedHandles {
   public:
    explicit InheritedHandles(const std::vector<HANDLE>& handles) : handles_(handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size) ||
            !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            list_ = nullptr;
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

   private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

/// Runs taskkill on the process and everything it started, forcibly, and waits for it; its
/// exit code and a failure to start it are ignored. (Wine's taskkill knows no /T: there only
/// the job ends a tree.)
void taskkill_tree(DWORD id) {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const std::wstring program = std::wstring(system) + L"\\taskkill.exe";
    std::wstring line = L"taskkill /PID " + std::to_wstring(id) + L" /T /F";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &started)) {
        return;
    }
    ::CloseHandle(started.hThread);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    ::CloseHandle(started.hProcess);
}

/// A child just created: its process and the shell's ends of its pipes.
struct CreatedChild {
    ChildProcess::Native process;
    InputPipe stdout_pipe;
    InputPipe stderr_pipe;
};

/// Creates the child; on failure, error is the system's error code.
Result<CreatedChild> create_child(const ProcessSpec& request, DWORD& error) {
    const auto fail = [&] {
        error = ::GetLastError();
        return Failure{error_text(static_cast<int>(error))};
    };
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input) return fail();
    auto output = make_output_pipe();
    if (!output) return fail();
    auto errors = make_output_pipe();
    if (!errors) return fail();

    const InheritedHandles inherited(
        {null_input.get(), output.value().write_end.get(), errors.value().write_end.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = output.value().write_end.get();
    startup.StartupInfo.hStdError = errors.value().write_end.get();
    startup.lpAttributeList = inherited.list();

    const std::wstring program = widen(request.program);
    std::wstring line = command_line(request);
    std::wstring environment = environment_block(request.env);
    const std::wstring folder = request.working_dir ? widen(*request.working_dir) : L"";
    // No console window; the child's ends of the pipes are the only handles it inherits.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (inherited.list() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started{};
    // The program is given as the application name: it is never searched for in PATH.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                          environment.data(), request.working_dir ? folder.c_str() : nullptr,
                          &startup.StartupInfo, &started)) {
        return fail();
    }
    ::CloseHandle(started.hThread);
    CreatedChild child;
    child.process.process.reset(started.hProcess);
    child.process.id = started.dwProcessId;
    child.stdout_pipe = std::move(output.value().read_end);
    child.stderr_pipe = std::move(errors.value().read_end);
    return child;
}

}  // namespace

Result<ChildProcess> start_process(const ProcessSpec& request) {
    DWORD error = 0;
    auto created = create_child(request, error);
    if (!created) return Failure{created.error()};
    ChildProcess child(std::make_unique<ChildProcess::Native>(std::move(created.value().process)));
    child.stdout_pipe = std::move(created.value().stdout_pipe);
    child.stderr_pipe = std::move(created.value().stderr_pipe);
    return child;
}

Status start_detached(const ProcessSpec& request) {
    // Never assigned to the job: the job's end must not end the program that replaces the
    // shell's files. Its output pipes close here at once, so what it writes goes nowhere.
    DWORD error = 0;
    auto created = create_child(request, error);
    if (!created) return Failure{created.error()};
    return success();
}

ProcessId ChildProcess::id() const {
    return native_->id;
}

std::optional<int> ChildProcess::wait_for_exit() {
    DWORD code = 0;
    if (::WaitForSingleObject(native_->process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(native_->process.get(), &code)) {
        return std::nullopt;
    }
    return static_cast<int>(code);
}

std::filesystem::path installed_server_keeper() {
    return {};  // the job object holds the tree: no keeper program on Windows
}

// ---------------------------------------------------------------------------------------------
// The job

struct ProcessJob::Native {
    Native() : end_signal(std::make_unique<EndSignal::Native>()) {
        end_signal.native().event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() { end_all(); }

    /// The job, made on the first successful start; none when it cannot be made, which is
    /// not tried again.
    HANDLE job_for_start() {
        std::lock_guard lock(mutex);
        if (!job_tried) {
            job_tried = true;
            UniqueHandle made(::CreateJobObjectW(nullptr, nullptr));
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (made && ::SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation,
                                                  &limits, sizeof limits)) {
                job = std::move(made);
            }
        }
        return job.get();
    }

    void end_all() {
        std::lock_guard lock(mutex);
        ended = true;
        if (job) ::TerminateJobObject(job.get(), 1);
        ::SetEvent(end_signal.native().event.get());
    }

    /// How many processes the job holds now; 0 when there is no job.
    DWORD active_processes() {
        std::lock_guard lock(mutex);
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!job || !::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation,
                                                 &accounting, sizeof accounting, nullptr)) {
            return 0;
        }
        return accounting.ActiveProcesses;
    }

    std::mutex mutex;
    // Held until the shell ends: the system closes it then, which ends every tree in it, also
    // when the shell is ended by force.
    UniqueHandle job;
    bool job_tried = false;
    bool ended = false;
    EndSignal end_signal;  // set by end_all
};

struct JobChild::Native {
    ChildProcess::Native process;
    JobAssignment assignment = JobAssignment::no_job;
    std::shared_ptr<ProcessJob::Native> job;
    bool ended = false;
    std::optional<Clock::time_point> end_by;  // once an end was asked for

    ~Native() {
        if (!ended) {
            end();
            wait_until_gone();
        }
    }

    ChildEnd wait_for_exit() {
        if (ended) return {};
        ended = true;
        DWORD code = 0;
        if (::WaitForSingleObject(process.process.get(), INFINITE) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(process.process.get(), &code)) {
            return {};
        }
        return {static_cast<int>(code), std::nullopt};
    }

    void end() {
        if (!end_by) end_by = Clock::now() + stop_deadline;
        taskkill_tree(process.id);
        // The child itself ends in any case, also where taskkill cannot end a tree.
        ::TerminateProcess(process.process.get(), 1);
    }

    /// The child's end, then, once an end was asked for (or the job has ended), the job's
    /// other processes for at most stop_deadline: one job holds every tree of the shell, so a
    /// descendant that outlives its child is left to the job's end.
    void wait_until_gone() {
        ::WaitForSingleObject(process.process.get(), INFINITE);
        ended = true;
        if (assignment != JobAssignment::assigned) return;
        if (!end_by &&
            ::WaitForSingleObject(job->end_signal.native().event.get(), 0) == WAIT_OBJECT_0) {
            end_by = Clock::now() + stop_deadline;
        }
        while (end_by && Clock::now() < *end_by && job->active_processes() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

JobChild::JobChild(std::unique_ptr<Native> native) : native_(std::move(native)) {}
JobChild::JobChild(JobChild&&) noexcept = default;
JobChild::~JobChild() = default;

ProcessId JobChild::pid() const {
    return native_->process.id;
}
JobAssignment JobChild::assignment() const {
    return native_->assignment;
}
ChildEnd JobChild::wait_for_exit() {
    return native_->wait_for_exit();
}
bool JobChild::ended_within(std::chrono::milliseconds timeout) const {
    return native_->ended ||
           ::WaitForSingleObject(native_->process.process.get(),
                                 static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}
void JobChild::wait_until_gone() {
    native_->wait_until_gone();
}
void JobChild::end() {
    native_->end();
}

ProcessJob::ProcessJob(std::filesystem::path) : native_(std::make_shared<Native>()) {}
ProcessJob::~ProcessJob() = default;

Result<JobChild> ProcessJob::start(const ProcessSpec& request) {
    DWORD error = 0;
    auto created = create_child(request, error);
    if (!created) {
        if (request.working_dir && (error == ERROR_DIRECTORY || error == ERROR_PATH_NOT_FOUND) &&
            !std::filesystem::is_directory(widen(*request.working_dir))) {
            return Failure{"entering the working folder " + *request.working_dir + ": " +
                           created.error()};
        }
        return Failure{"starting the program: " + created.error()};
    }
    auto native = std::make_unique<JobChild::Native>();
    native->job = native_;
    native->process = std::move(created.value().process);
    // Assigned once it runs, as the job was always used: a very early grandchild may escape.
    if (HANDLE job = native_->job_for_start()) {
        native->assignment = ::AssignProcessToJobObject(job, native->process.process.get())
                                 ? JobAssignment::assigned
                                 : JobAssignment::assign_failed;
    }
    {
        std::lock_guard lock(native_->mutex);
        if (native_->ended) ::TerminateProcess(native->process.process.get(), 1);
    }
    JobChild child(std::move(native));
    child.stdout_pipe = std::move(created.value().stdout_pipe);
    child.stderr_pipe = std::move(created.value().stderr_pipe);
    return child;
}

void ProcessJob::end_all() {
    native_->end_all();
}

// Nothing to make ready: a job object needs no helper process.
void ProcessJob::prepare_next_start(const JobChild&, std::size_t, DecidedRestarts) {}
void ProcessJob::release_starts_beyond(std::size_t) {}

const EndSignal& ProcessJob::end_signal() const {
    return native_->end_signal;
}

}  // namespace qyn::os
