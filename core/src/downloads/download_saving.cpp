#include "qyn/downloads/download_saving.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "qyn/os/known_folders.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view staging_folder_name = "downloads-tmp";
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
    std::thread([&app] {
        try {
            app.message(desktop::MessageKind::error, std::string(failure_text));
        } catch (...) {
            // No message box to be had: nothing else can tell the user.
        }
    }).detach();
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Failure failure_of(const std::error_code& error) {
    return Failure{os::error_text(error.value())};
}

// --- UTF-8 -------------------------------------------------------------------------------

constexpr char32_t replacement_character = 0xFFFD;

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t code_point = 0;
        char32_t smallest = 0;
        if (lead < 0x80) {
            length = 1, code_point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code_point = lead & 0x1F, smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code_point = lead & 0x0F, smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code_point = lead & 0x07, smallest = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        valid = valid && code_point >= smallest && code_point <= 0x10FFFF &&
                !(code_point >= 0xD800 && code_point <= 0xDFFF);
        if (valid) {
            text.push_back(code_point);
            i += length;
        } else {
            text.push_back(replacement_character);
            i += 1;
        }
    }
    return text;
}

std::string encode_utf8(std::u32string_view text) {
    std::string bytes;
    for (char32_t c : text) {
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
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

// --- URLs --------------------------------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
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
    const fs::path staged = folder.value() / (std::to_string(number) + "-" + name);
    pending_downloads().record(request.url, {staged, name});
    return staged.string();
}

void download_finished(desktop::App& app, const std::string& url, const std::string& path,
                       bool succeeded) {
    auto download = pending_downloads().take(url);
    if (!download) return;
    if (succeeded && !path.empty()) {
        try {
            std::thread([&app, name = download->name, downloaded = fs::path(path)] {
                save_download(app, name, downloaded);
            }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread for the dialog: the download counts as failed.
        }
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
    std::u32string name = decode_utf8(proposed);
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
    const auto colon = answer.find(':');
    if (colon == std::string_view::npos || !equals_ignoring_case(answer.substr(0, colon), "file")) {
        return std::nullopt;
    }
    auto rest = answer.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const auto host = rest.substr(0, slash);
        if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    const auto query = rest.find_first_of("?#");
    auto decoded = percent_decode(rest.substr(0, query));
    if (!decoded) return std::nullopt;
    return fs::path(*decoded);
}

Status move_download(const fs::path& staged, const fs::path& chosen) {
    std::error_code error;
    fs::rename(staged, chosen, error);
    if (!error) return success();

    // Another file system (or anything else that refuses a rename): copy beside the
    // destination first, so that the destination only ever holds a whole file.
    const fs::path partial =
        chosen.has_filename() ? fs::path(chosen).concat(".partial") : chosen / "download.partial";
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
