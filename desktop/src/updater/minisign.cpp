// minisign signatures, checked with libsodium. A signature file is four lines: an untrusted
// comment, the signature (algorithm, key id, Ed25519 signature), the trusted comment, and the
// global signature that binds the trusted comment to the signature.
#include <algorithm>
#include <cstring>
#include <vector>

#include "qyn/desktop/updater.hpp"
#include "updater/libraries.hpp"

namespace qyn::desktop {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view legacy_algorithm = "Ed";   // signs the data itself
constexpr std::string_view prehash_algorithm = "ED";  // signs the BLAKE2b-512 hash of the data

std::vector<unsigned char> decode_base64(std::string_view text, const char* what) {
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (libraries::sodium().base642bin(bytes.data(), bytes.size(), text.data(), text.size(),
                                       nullptr, &length, nullptr,
                                       sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw UpdateError(std::string(what) + " is not base64");
    }
    bytes.resize(length);
    return bytes;
}

std::string decode_base64_text(std::string_view text, const char* what) {
    auto bytes = decode_base64(text, what);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool verifies(std::span<const unsigned char> signature, std::span<const unsigned char> message,
              const MinisignKey& key) {
    return libraries::sodium().sign_verify_detached(signature.data(), message.data(),
                                                    message.size(), key.ed25519.data()) == 0;
}

}  // namespace

MinisignKey MinisignKey::from_packaged(std::string_view base64_key_file) {
    const std::string file = decode_base64_text(trim(base64_key_file), "the public key");
    std::string_view key_line;
    for (auto line : lines_of(file)) {
        if (line.starts_with(untrusted_prefix) || trim(line).empty()) continue;
        key_line = trim(line);
        break;
    }
    const auto bytes = decode_base64(key_line, "the public key line");
    MinisignKey key;
    if (bytes.size() != 2 + key.key_id.size() + key.ed25519.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), 2) != legacy_algorithm) {
        throw UpdateError("the public key is not a minisign Ed25519 key");
    }
    std::copy_n(bytes.begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes.begin() + 2 + key.key_id.size(), key.ed25519.size(), key.ed25519.begin());
    return key;
}

std::string verify_minisign(const MinisignKey& key, std::span<const unsigned char> data,
                            std::string_view base64_signature_file) {
    const std::string file = decode_base64_text(trim(base64_signature_file), "the signature");
    const auto lines = lines_of(file);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        throw UpdateError("the signature is not a minisign signature file");
    }

    const auto signature_block = decode_base64(trim(lines[1]), "the signature line");
    constexpr std::size_t signature_size = crypto_sign_BYTES;
    if (signature_block.size() != 2 + key.key_id.size() + signature_size) {
        throw UpdateError("the signature line has the wrong length");
    }
    const std::string_view algorithm(reinterpret_cast<const char*>(signature_block.data()), 2);
    if (algorithm != legacy_algorithm && algorithm != prehash_algorithm) {
        throw UpdateError("the signature uses an unknown algorithm");
    }
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature_block.begin() + 2)) {
        throw UpdateError("the signature was made with another key");
    }
    const std::span<const unsigned char> signature(signature_block.data() + 2 + key.key_id.size(),
                                                   signature_size);

    bool data_verifies = false;
    if (algorithm == prehash_algorithm) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        libraries::sodium().generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr,
                                        0);
        data_verifies = verifies(signature, hash, key);
    } else {
        data_verifies = verifies(signature, data, key);
    }
    if (!data_verifies) throw UpdateError("the signature does not match the package");

    // The trusted comment is only trusted because this signature covers it together with the
    // signature above; a file whose comment was edited must be refused as a whole.
    const std::string_view trusted_comment = lines[2].substr(trusted_prefix.size());
    const auto global_signature = decode_base64(trim(lines[3]), "the global signature");
    if (global_signature.size() != signature_size) {
        throw UpdateError("the global signature has the wrong length");
    }
    std::vector<unsigned char> signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    if (!verifies(global_signature, signed_comment, key)) {
        throw UpdateError("the trusted comment does not match its signature");
    }
    return std::string(trusted_comment);
}

}  // namespace qyn::desktop
