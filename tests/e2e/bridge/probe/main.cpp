// The shell's own assembly with a probe page in place of the start page, so that a test can
// see what a page of the asset origin sees, and when.
//
//   qyn-e2e-probe ROLE REPORT_ORIGIN
//
// The page reports to REPORT_ORIGIN (a test's HTTP server on 127.0.0.1), which it learns from
// the one asset made here at run time, "/probe-target.js".
#include <brotli/encode.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "qyn-e2e-probe-assets.hpp"
#include "qyn/shell/entry.hpp"

namespace {

std::vector<unsigned char> compress(const std::string& text) {
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    size_t size = packed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          packed.data());
    packed.resize(size);
    return packed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: qyn-e2e-probe admin|client|tv REPORT_ORIGIN\n", stderr);
        return 2;
    }
    const std::string_view role_text = argv[1];
    const qyn::Role role = role_text == "client" ? qyn::Role::client
                           : role_text == "tv"   ? qyn::Role::tv
                                                 : qyn::Role::admin;

    static const std::vector<unsigned char> target =
        compress("export default " + std::string("\"") + argv[2] + "\";\n");
    static std::vector<qyn::desktop::EmbeddedAsset> assets;
    for (const auto& asset : qyn::probe::embedded_assets()) assets.push_back(asset);
    assets.push_back({"/probe-target.js", "text/javascript", target});

    qyn::desktop::Context context = qyn::generate_context();
    context.assets = assets;
    qyn::run_shell(role, context);
}
