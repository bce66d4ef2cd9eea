#include "gtk/scheme.hpp"

#include <brotli/decode.h>

#include <memory>

#include "gtk/gobject_ptr.hpp"
#include "gtk/guard.hpp"

namespace qyn::desktop::gtk {
namespace {

constexpr std::string_view start_page = "/index.html";

struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

void fail(WebKitURISchemeRequest* request, const std::string& why) {
    GErrorPtr error;
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, std::span<const EmbeddedAsset> assets) {
    GUriPtr uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
    if (!uri || !g_uri_get_host(uri.get()) || g_uri_get_host(uri.get()) != asset_host) {
        fail(request, "no such asset origin");
        return;
    }
    const EmbeddedAsset* asset = find_asset(assets, g_uri_get_path(uri.get()));
    if (!asset) {
        fail(request, "no start page among the embedded assets");
        return;
    }
    std::string body = decode_asset(asset->brotli);
    const auto size = static_cast<gint64>(body.size());
    // The bytes own the decoded text; the stream keeps the bytes alive while WebKit reads.
    auto* text = new std::string(std::move(body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        text->data(), text->size(), [](void* owned) { delete static_cast<std::string*>(owned); },
        text));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    const std::string mime_type(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
    const EmbeddedAsset* fallback = nullptr;
    for (const auto& asset : assets) {
        if (asset.path == path) return &asset;
        if (asset.path == start_page) fallback = &asset;
    }
    return fallback;
}

std::string decode_asset(std::span<const unsigned char> brotli) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) throw Error("cannot create a Brotli decoder");
    size_t available_in = brotli.size();
    const uint8_t* next_in = brotli.data();
    std::string text;
    uint8_t chunk[64 * 1024];
    for (;;) {
        size_t available_out = sizeof chunk;
        uint8_t* next_out = chunk;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        text.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(next_out - chunk));
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return text;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            throw Error("an embedded asset is not valid Brotli data");
        }
    }
}

void install_asset_scheme(WebKitWebContext* context, std::span<const EmbeddedAsset> assets) {
    webkit_web_context_register_uri_scheme(
        context, asset_scheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            const auto& served = *static_cast<std::span<const EmbeddedAsset>*>(data);
            bool answered = false;
            guarded("serving an asset", [&] {
                serve(request, served);
                answered = true;
            });
            // WebKit waits for every request to be finished; never leave one open.
            if (!answered) fail(request, "the asset could not be served");
        },
        new std::span<const EmbeddedAsset>(assets),
        [](gpointer data) { delete static_cast<std::span<const EmbeddedAsset>*>(data); });

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);
}

}  // namespace qyn::desktop::gtk
