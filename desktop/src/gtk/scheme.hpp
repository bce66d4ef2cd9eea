// The qyn:// scheme that serves the page assets compiled into the executable.
#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <string_view>

#include "qyn/desktop/application.hpp"

namespace qyn::desktop::gtk {

inline constexpr const char* asset_scheme = "qyn";
inline constexpr std::string_view asset_host = "localhost";

/// The asset for a request path; every path that is not an embedded asset, the root
/// included, is answered with the start page, so that the page can use its own routes.
/// nullptr only when the set has no "/index.html" either.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

/// Decompresses an embedded asset; throws Error when the bytes are not valid Brotli.
std::string decode_asset(std::span<const unsigned char> brotli);

/// Registers the scheme on a web context, as a secure, CORS-enabled origin so that module
/// scripts load from it and its pages may fetch from the shop server on the loopback.
void install_asset_scheme(WebKitWebContext* context, std::span<const EmbeddedAsset> assets);

}  // namespace qyn::desktop::gtk
