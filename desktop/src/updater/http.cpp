#include "updater/http.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "qyn/base/url.hpp"
#include "qyn/desktop/updater.hpp"
#include "updater/libraries.hpp"

namespace qyn::desktop::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long connect_timeout_seconds = 30;
constexpr long answer_timeout_seconds = 60;
constexpr std::size_t answer_limit_bytes = 1 << 20;

struct EasyDeleter {
    void operator()(CURL* handle) const { libraries::curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { libraries::curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A dotted IPv4 address in 127.0.0.0/8; the URL parser writes every IPv4 form this way.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    for (std::string_view rest = host;; ++parts) {
        const auto dot = rest.find('.');
        const auto part = rest.substr(0, dot);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 3 && host.starts_with("127.");
}

Easy make_easy(const std::string& url, const std::string& user_agent) {
    if (!is_allowed_address(url)) {
        throw UpdateError("the update address " + url + " is neither https nor on this machine");
    }
    const libraries::Curl& curl = libraries::curl();
    Easy easy(curl.easy_init());
    if (!easy) throw UpdateError("libcurl cannot make a request");
    CURL* handle = easy.get();
    curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl.easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    // The updater runs on threads of its own; signals would reach the wrong one.
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect to plain http would hand the answer or the package to whoever is on the way.
    curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    return easy;
}

bool cancel_requested(const Cancelled& cancelled) noexcept {
    try {
        return cancelled && cancelled();
    } catch (...) {
        return true;
    }
}

// libcurl calls this from C at least once a second while a transfer runs; a non-zero answer
// ends the transfer.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return cancel_requested(*static_cast<const Cancelled*>(user)) ? 1 : 0;
}

void allow_cancel(CURL* handle, const Cancelled& cancelled) {
    const libraries::Curl& curl = libraries::curl();
    curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &cancelled);
    curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

void throw_on_failure(CURLcode code) {
    if (code != CURLE_OK) {
        throw UpdateError(std::string("request failed: ") + libraries::curl().easy_strerror(code));
    }
}

struct DocumentTarget {
    std::string body;
    bool too_large = false;
};

size_t collect_document(char* data, size_t size, size_t count, void* user) {
    auto& target = *static_cast<DocumentTarget*>(user);
    const size_t length = size * count;
    if (target.body.size() + length > answer_limit_bytes) {
        target.too_large = true;
        return 0;  // ends the transfer
    }
    target.body.append(data, length);
    return length;
}

struct DownloadTarget {
    CURL* handle;
    const ChunkSink* sink;
    const Cancelled* cancelled;
    DownloadLimits limits;
    Clock::time_point started;
    std::exception_ptr failure;
    bool too_slow = false;
};

// libcurl calls this from C: nothing may be thrown through it, so a failure of the sink is
// kept and rethrown once curl_easy_perform has returned.
size_t pass_chunk(char* data, size_t size, size_t count, void* user) {
    auto& target = *static_cast<DownloadTarget*>(user);
    const size_t length = size * count;
    try {
        curl_off_t announced = -1;
        std::optional<std::uint64_t> total;
        if (libraries::curl().easy_getinfo(target.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                           &announced) == CURLE_OK &&
            announced >= 0) {
            total = static_cast<std::uint64_t>(announced);
        }
        (*target.sink)({reinterpret_cast<const unsigned char*>(data), length}, total);
        return length;
    } catch (...) {
        target.failure = std::current_exception();
        return 0;
    }
}

// Besides a cancel, the whole download's deadline: it grows with the size, the announced one
// or what has arrived when none was announced, so that a server trickling an unannounced body
// runs out of time too. libcurl calls this at least once a second, bytes or not.
int check_download(void* user, curl_off_t announced, curl_off_t received, curl_off_t, curl_off_t) {
    auto& target = *static_cast<DownloadTarget*>(user);
    if (cancel_requested(*target.cancelled)) return 1;
    const std::uint64_t rate = target.limits.average_bytes_per_second;
    if (rate == 0) return 0;
    const auto size = static_cast<std::uint64_t>(std::max<curl_off_t>({announced, received, 0}));
    const auto allowed = target.limits.allowance + std::chrono::seconds(size / rate);
    if (Clock::now() - target.started <= allowed) return 0;
    target.too_slow = true;
    return 1;  // ends the transfer
}

}  // namespace

bool is_allowed_address(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return false;
    if (parsed->scheme == "https") return true;
    const std::string& host = *parsed->host;
    return parsed->scheme == "http" &&
           (host == "localhost" || host == "[::1]" || is_loopback_ipv4(host));
}

Response get_document(const std::string& url, const std::string& user_agent,
                      const Cancelled& cancelled) {
    const libraries::Curl& curl = libraries::curl();
    Easy easy = make_easy(url, user_agent);
    allow_cancel(easy.get(), cancelled);
    Slist headers(curl.slist_append(nullptr, "Accept: application/json"));
    DocumentTarget target;
    curl.easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(easy.get(), CURLOPT_TIMEOUT, answer_timeout_seconds);
    curl.easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect_document);
    curl.easy_setopt(easy.get(), CURLOPT_WRITEDATA, &target);
    const CURLcode code = curl.easy_perform(easy.get());
    if (target.too_large) throw UpdateError("the update answer is too large");
    throw_on_failure(code);
    Response response;
    curl.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(target.body);
    return response;
}

void download(const std::string& url, const std::string& user_agent, const ChunkSink& sink,
              const DownloadLimits& limits, const Cancelled& cancelled) {
    const libraries::Curl& curl = libraries::curl();
    Easy easy = make_easy(url, user_agent);
    DownloadTarget target{easy.get(), &sink, &cancelled, limits, Clock::now(), nullptr};
    // An error page is no package: with this, its body never reaches the sink.
    curl.easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L);
    curl.easy_setopt(
        easy.get(), CURLOPT_LOW_SPEED_LIMIT,
        static_cast<long>(std::max<std::uint64_t>(limits.slowest_bytes_per_second, 1)));
    curl.easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits.slow_for.count()));
    curl.easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, pass_chunk);
    curl.easy_setopt(easy.get(), CURLOPT_WRITEDATA, &target);
    curl.easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, check_download);
    curl.easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &target);
    curl.easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    const CURLcode code = curl.easy_perform(easy.get());
    if (target.failure) std::rethrow_exception(target.failure);
    if (target.too_slow) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - target.started);
        throw UpdateError("the download is too slow: given up after " +
                          std::to_string(seconds.count()) + " s");
    }
    throw_on_failure(code);
}

}  // namespace qyn::desktop::http
