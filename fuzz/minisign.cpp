// The packaged public key and an update package's signature file: the signature comes from
// the network with the package. Checking them may only ever pass or end in an UpdateError.
//
// The input is one letter, then its payload:
//   k  the packaged key text (base64 of a public key file)
//   K  a public key file, which the harness encodes as the key is packaged
//   s  the signature file as base64 text, a NUL byte, then the signed data
//   S  a signature file, which the harness encodes, a NUL byte, then the signed data
// Any other letter reads as "s"; without a NUL byte the data is empty. Signatures are checked
// against one fixed key, which made the seed corpus's signatures.
#include <sodium.h>

#include <string>

#include "property.hpp"
#include "qyn/desktop/updater.hpp"

namespace {

// A throwaway key made for the seed corpus ("minisign public key 2136A55CC7BDF6A4"), packaged
// as the shell packages its key; its secret half was not kept.
constexpr std::string_view fixed_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjEzNkE1NUNDN0JERjZBNApSV1NrOXIzSFhLVTJJ"
    "WHdScmFPeWdScjFHQlJKWTdBZ3lKQ1c5RjJ4U0Q1clpleS92MHRGTHJkSwo=";

std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

const qyn::desktop::MinisignKey& key() {
    static const auto key = qyn::desktop::MinisignKey::from_packaged(fixed_key);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = qyn::fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const char kind = input.front();
    input.remove_prefix(1);
    try {
        if (kind == 'k' || kind == 'K') {
            (void)qyn::desktop::MinisignKey::from_packaged(kind == 'K' ? base64(input)
                                                                       : std::string(input));
            return 0;
        }
        const std::size_t nul = input.find('\0');
        const std::string_view signature = input.substr(0, nul);
        const std::string_view signed_data =
            nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
        const std::string signature_text = kind == 'S' ? base64(signature) : std::string(signature);
        const auto* bytes = reinterpret_cast<const unsigned char*>(signed_data.data());
        qyn::desktop::verify_minisign(key(), {bytes, signed_data.size()}, signature_text);
    } catch (const qyn::desktop::UpdateError&) {
    }
    return 0;
}
