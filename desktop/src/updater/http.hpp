// Plain HTTP GET over libcurl for the updater: one request per call, on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qyn/desktop/updater.hpp"

namespace qyn::desktop::http {

struct Response {
    long status = 0;
    std::string body;
};

/// Whether the updater may ask this address: https anywhere, plain http only on this machine's
/// loopback address (127.0.0.0/8, [::1], localhost), where nobody can come between. Redirects
/// are followed to https only.
bool is_allowed_address(std::string_view url);

/// Polled while a request runs (about once a second at least); true ends the request.
using Cancelled = std::function<bool()>;

/// Fetches a small document (the update answer). Throws UpdateError when no answer arrives.
Response get_document(const std::string& url, const std::string& user_agent,
                      const Cancelled& cancelled);

/// Called for every chunk of a download with its bytes and the total when announced.
using ChunkSink =
    std::function<void(std::span<const unsigned char> chunk, std::optional<std::uint64_t> total)>;

/// Fetches a package, handing every chunk to the sink. Throws UpdateError on a network
/// failure, an error status, a body shorter than announced or a download slower than the
/// limits allow; rethrows what the sink throws.
void download(const std::string& url, const std::string& user_agent, const ChunkSink& sink,
              const DownloadLimits& limits, const Cancelled& cancelled);

}  // namespace qyn::desktop::http
