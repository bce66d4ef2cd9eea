/*
 * Builds the plain-text report behind the page's save_diagnostics command and writes it to the
 * user's desktop or home folder. `save_diagnostics_at` gathers the address line, and for admin
 * only the output log path, its numbered archives and its tail. It then names the file from the
 * role and UTC second, picks the folder and writes the text in one step. Failing to find the
 * output log only drops that section, while folder lookup and write failures fail the save. The
 * result carries the folder as shown to the user, not its full path.
 */
#include "qyn/diagnostics/report.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "qyn/base/utc_time.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/config/local_server.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/os/files.hpp"
#include "qyn/os/known_folders.hpp"
#include "qyn/os/platform.hpp"
#include "qyn/supervision/output_log.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

// The section printed after the summary lines. It exists only for admin when the log path
// resolves.
struct ServerOutputSection {
    fs::path log;
    std::vector<OutputArchive> archives;
    std::string tail;
};

std::string server_url_line_value(Role role, const ShellConfig& config) {
    // A saved empty text is still a saved address and is printed as such.
    if (config.serverUrl) return *config.serverUrl;
    // With nothing saved, admin falls back to the local server's address, and other roles print
    // "not set".
    return role == Role::admin ? std::string(local_server_address) : "not set";
}

std::string report_text(const DiagnosticsRequest& request, std::int64_t unix_seconds,
                        const std::string& server_url,
                        const std::optional<ServerOutputSection>& output) {
    std::string text = "QYN shell diagnostics\n";
    text += "Generated at: " + format_utc_timestamp(unix_seconds) + "\n";
    text += "Role: " + std::string(to_text(request.role)) + "\n";
    text += "Shell version: " + request.version + "\n";
    text += "System: " + std::string(os::platform_name()) + "\n";
    text += "Server URL: " + server_url + "\n";
    // The status is printed only for admin with a status present; every other case reads "not
    // supervised".
    const bool supervised = request.role == Role::admin && request.supervisor;
    text +=
        "Supervisor: " + std::string(supervised ? to_text(*request.supervisor) : "not supervised") +
        "\n";
    // Reports for other roles, or without a log path, end after the summary lines.
    if (!output) return text;

    text += "\nServer output log: " + output->log.string() + "\nArchives:\n";
    // An empty archive list prints "none", so the heading is never left bare.
    if (output->archives.empty()) text += "  none\n";
    for (const OutputArchive& archive : output->archives) {
        text += "  " + archive.file_name + " (" + std::to_string(archive.size) + " bytes)\n";
    }
    text += "\nLast " + std::to_string(diagnostics_tail_bytes) + " bytes of server output:\n";
    text += output->tail;
    // Makes the file end in a newline even when the tail is empty or stops mid-line.
    if (!output->tail.ends_with('\n')) text += '\n';
    return text;
}

// `path` is where the file is written; `shown_as` is what the answer reports.
struct ReportFolder {
    fs::path path;
    std::string shown_as;
};

/// The desktop folder, which the shell never creates; where there is none, the home folder.
Result<ReportFolder> report_folder() {
    auto desktop = os::known_folder(os::KnownFolder::desktop);
    if (!desktop) return Failure{desktop.error()};
    std::error_code error;
    // The `error_code` overload makes an unreadable desktop count as absent, so the home folder is
    // used instead of failing.
    if (fs::is_directory(desktop.value(), error)) {
        return ReportFolder{desktop.value(), std::string(desktop_folder_name)};
    }
    auto home = os::known_folder(os::KnownFolder::home);
    if (!home) return Failure{home.error()};
    // Shown whole: the home folder has no name a user would know it by. A trailing separator
    // would be doubled before the file name.
    std::string shown = decode_utf8_lossy(home.value().string());
    while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
    // Trailing separators are trimmed: "/home/u/" becomes "/home/u". A bare "/" becomes empty, so
    // the folder shown for a root home is empty.
    if (shown == "/") shown.clear();
    return ReportFolder{home.value(), shown};
}

std::optional<ServerOutputSection> server_output_section(const DiagnosticsRequest& request) {
    if (request.role != Role::admin) return std::nullopt;
    auto log = output_log_path(request.identifier);
    if (!log) return std::nullopt;
    return ServerOutputSection{log.value(), list_output_archives(log.value()),
                               read_output_tail(log.value(), diagnostics_tail_bytes)};
}

}  // namespace

// Collects archive numbers from folder entries that `output_archive_number` accepts for this log
// name, then sorts them and removes duplicates. Sizes are read under the canonical name `log.N`,
// so a number found only as "log.03" is skipped when "log.3" cannot be sized.
std::vector<OutputArchive> list_output_archives(const fs::path& log) {
    const fs::path folder = log.parent_path();
    const std::string log_name = log.filename().string();
    if (folder.empty() || log_name.empty()) return {};

    const std::string prefix = log_name + ".";
    std::vector<std::uint32_t> numbers;
    std::error_code error;
    // An iteration error ends the scan quietly, keeping the numbers found so far.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (auto number = output_archive_number(entry->path().filename().string(), log_name)) {
            numbers.push_back(*number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    // "log.3", "log.+3" and "log.03" all name archive 3, which is listed once.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

    std::vector<OutputArchive> archives;
    for (std::uint32_t number : numbers) {
        const std::string name = prefix + std::to_string(number);
        std::error_code size_error;
        const std::uintmax_t size = fs::file_size(folder / name, size_error);
        if (size_error) continue;
        archives.push_back({name, size});
    }
    return archives;
}

// For Unix second 0 this gives "qyn-diagnostics-", the role text, then "-19700101-000000.txt". Two
// saves in the same second and role get the same name.
std::string diagnostics_file_name(Role role, std::int64_t unix_seconds) {
    const UtcTime time = utc_time(unix_seconds);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04lld%02d%02d-%02d%02d%02d",
                  static_cast<long long>(time.year), time.month, time.day, time.hour, time.minute,
                  time.second);
    return "qyn-diagnostics-" + std::string(to_text(role)) + "-" + stamp + ".txt";
}

Result<SavedDiagnostics> save_diagnostics_at(const DiagnosticsRequest& request,
                                             std::int64_t unix_seconds) {
    // Checked before anything is read, so a clock set before the epoch leaves no file behind.
    if (unix_seconds < 0) return Failure{"the system clock reads earlier than the Unix epoch"};

    const std::string server_url =
        server_url_line_value(request.role, load_shell_config(request.identifier));
    // Output gathering can only drop its section, so it never stops the save.
    const std::optional<ServerOutputSection> output = server_output_section(request);
    const std::string file_name = diagnostics_file_name(request.role, unix_seconds);
    auto folder = report_folder();
    if (!folder) return Failure{folder.error()};

    const std::string text = report_text(request, unix_seconds, server_url, output);
    // Written in place, never renamed over: a report of the same role and second replaces the
    // earlier one.
    if (auto written = os::write_file(folder.value().path / file_name, text); !written) {
        return Failure{written.error()};
    }
    return SavedDiagnostics{folder.value().shown_as, file_name};
}

Result<SavedDiagnostics> save_diagnostics(const DiagnosticsRequest& request) {
    // The clock is read once here; `save_diagnostics_at` takes the second as a parameter so a
    // given time can be passed in.
    return save_diagnostics_at(request, current_unix_seconds());
}

}  // namespace qyn
