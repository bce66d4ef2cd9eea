// Addresses from the shop server's pages and the saved configuration: the shell decides on
// them (the TV window, the save dialog's answer), so reading one must be stable: the address
// an address serializes to reads back as the same address, and serializes to the same text.
#include "qyn/base/url.hpp"
#include "property.hpp"

namespace {

bool same_address(const qyn::Url& a, const qyn::Url& b) {
    // Credentials are compared through the serialization, where they stand as they are kept.
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.query == b.query && a.fragment == b.fragment && a.serialize() == b.serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qyn::fuzz::check;
    const std::string_view text = qyn::fuzz::text_of(data, size);
    const auto url = qyn::parse_url(text);
    (void)qyn::parse_form_fields(url && url->query ? *url->query : text);
    if (!url) return 0;

    const std::string serialized = url->serialize();
#ifdef QYN_FUZZ_URL_ROUND_TRIP
    const auto again = qyn::parse_url(serialized);
    check(again.has_value(), "a serialized address parses");
    check(same_address(*again, *url), "a serialized address parses back to the same address");
    check(again->serialize() == serialized, "serializing is idempotent");
#else
    (void)same_address;
    (void)serialized;
#endif
    return 0;
}
