// The updater opens libcurl and libsodium on first use instead of linking them.
#include "updater/libraries.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qyn/desktop/updater.hpp"

namespace qyn::desktop::libraries {
namespace {

// Returns the UpdateError's message, or a fixed text when attempt returns normally, so the find()
// checks below fail cleanly instead of crashing. Any other exception propagates and fails the
// test.
std::string failure_of(void (*attempt)()) {
    try {
        attempt();
    } catch (const UpdateError& error) {
        return error.what();
    }
    return "no UpdateError";
}

TEST(OnDemandLibraries, EntryPointsWork) {
    const Curl& curl = libraries::curl();
    // The deleter's type is that of the table's easy_cleanup member, so the handle is freed
    // through the library's own cleanup entry point.
    std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
    ASSERT_NE(easy, nullptr);
    // Only the option is set; nothing is fetched, so the address of the discard port is never
    // contacted.
    EXPECT_EQ(curl.easy_setopt(easy.get(), CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
    EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");

    // A second call gives the same, already initialised, table.
    EXPECT_EQ(&libraries::curl(), &curl);
    // sodium_init returns 0 on the first success, 1 when already initialised and -1 on failure, so
    // any non-negative value passes.
    EXPECT_GE(libraries::sodium().init(), 0);
}

TEST(OnDemandLibraries, FailuresNameWhatIsMissing) {
    // The expected text ends in ": ", which leaves the rest of the message, the reason the loader
    // gives, free to vary.
    EXPECT_NE(failure_of([] {
                  open_for_good("libqyn-no-such-library.so.0");
              }).find("cannot open libqyn-no-such-library.so.0: "),
              std::string::npos);
    EXPECT_NE(failure_of([] {
                  entry_point(open_for_good("libsodium.so.23"), "libsodium.so.23",
                              "qyn_no_such_entry_point");
              }).find("libsodium.so.23 has no qyn_no_such_entry_point: "),
              std::string::npos);
}

}  // namespace
}  // namespace qyn::desktop::libraries
