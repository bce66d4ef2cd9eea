// The pieces of a window's way back from a page that could not be loaded that need no display:
// which failures count, the waiting page's address, the beat of the health probe, and the
// probe itself against a real HTTP server on 127.0.0.1.
#include "gtk/load_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "gtk/http_probe.hpp"

namespace qyn::desktop::gtk {
namespace {

using namespace std::chrono_literals;

// network is whether is_network_failure must count this error domain and code.
struct FailureCase {
    std::string name;
    GQuark domain;
    int code;
    bool network;

    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

// Connection, timeout, reachability and name-resolution errors count. Cancellations, a load turned
// into a download, bad certificates and unknown schemes do not.
std::vector<FailureCase> failure_cases() {
    return {
        {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, true},
        {"reset", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, true},
        {"closed_before_the_answer", G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, true},
        {"timed_out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, true},
        {"host_unreachable", G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, true},
        {"network_unreachable", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, true},
        {"name_not_resolved", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, true},
        {"name_server_away", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, true},
        {"cancelled_by_another_load", G_IO_ERROR, G_IO_ERROR_CANCELLED, false},
        {"engine_cancelled", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, false},
        {"turned_into_a_download", WEBKIT_POLICY_ERROR,
         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, false},
        {"bad_certificate", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, false},
        {"unknown_scheme", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, false},
    };
}

class FailedLoad : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedLoad, CountsOnlyWhenTheNetworkFailed) {
    // The error exists only to be classified, and is freed straight after.
    GError* error = g_error_new_literal(GetParam().domain, GetParam().code, "failed");
    EXPECT_EQ(is_network_failure(error), GetParam().network);
    g_error_free(error);
}

INSTANTIATE_TEST_SUITE_P(Table, FailedLoad, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

/// The fragment's fields as the page reads them (URLSearchParams).
std::map<std::string, std::string> fragment_fields(const std::string& address) {
    // Everything after the first # is the fragment; the test then checks there is only one.
    const auto hash = address.find('#');
    EXPECT_NE(hash, std::string::npos);
    // Parses the way URLSearchParams does: & separates fields, and WWW form decoding turns + into
    // a space and percent escapes into bytes.
    GHashTable* table =
        g_uri_parse_params(address.c_str() + hash + 1, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
    std::map<std::string, std::string> fields;
    // A null table means the fragment did not parse; the empty map then fails the comparison.
    if (!table) return fields;
    GHashTableIter each;
    gpointer key;
    gpointer value;
    g_hash_table_iter_init(&each, table);
    while (g_hash_table_iter_next(&each, &key, &value)) {
        // Keys and values are copied into std::string before the table is unreffed, because the
        // table owns them.
        fields[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(table);
    return fields;
}

TEST(WaitingPageAddress, CarriesTheFailedAddressWhateverItHoldsAndTheState) {
    // Holds +, an encoded &, =, non-ASCII bytes and a # of its own, so it survives only if
    // waiting_page_address encodes all of them.
    const std::string failed =
        "http://127.0.0.1:4200/admin/orders?q=a+b&x=%26=1&name=Zo\xC3\xAB#top&more";
    const std::string address =
        waiting_page_address("qyn://localhost/waiting.html", failed, "backoff");
    EXPECT_TRUE(address.starts_with("qyn://localhost/waiting.html#address="));
    // find and rfind agree only when there is one #, so the failed address's own # must be
    // escaped.
    EXPECT_EQ(address.find('#'), address.rfind('#')) << "one fragment only: " << address;
    EXPECT_EQ(fragment_fields(address),
              (std::map<std::string, std::string>{{"address", failed}, {"server", "backoff"}}));

    // An empty state leaves the server field out entirely.
    EXPECT_EQ(fragment_fields(waiting_page_address("qyn://localhost/waiting.html", failed, "")),
              (std::map<std::string, std::string>{{"address", failed}}));
}

TEST(ProbeBeat, StartsAfterASecondAndGrowsToAFewSeconds) {
    // Each delay feeds the next call, starting from zero.
    std::vector<long> delays;
    std::chrono::milliseconds delay{0};
    for (int look = 0; look < 7; ++look)
        delays.push_back((delay = next_probe_delay(delay)).count());
    // From zero the first wait is 1000ms, then each is 1.5 times the last: 1500, 2250, 3375. 3375
    // × 1.5 = 5062.5 is held at 5000, which then stays.
    EXPECT_EQ(delays, (std::vector<long>{1000, 1500, 2250, 3375, 5000, 5000, 5000}));
}

/// A real HTTP server on the loopback, answering on the test's main loop.
class HealthServer {
   public:
    // One handler for all paths answers from the public fields, so tests can change the status and
    // body between probes.
    HealthServer() : server_(soup_server_new(nullptr, nullptr)) {
        soup_server_add_handler(server_.get(), nullptr, &HealthServer::answer, this, nullptr);
        GErrorPtr error;
        // Port 0 lets the system pick a free loopback port; IPv4 only, so the address is on
        // 127.0.0.1.
        EXPECT_TRUE(
            soup_server_listen_local(server_.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out()))
            << error.message();
        GSList* uris = soup_server_get_uris(server_.get());
        // The first listening URI is kept; url() drops the path's leading slash, so this URI must
        // end in one.
        address_ = take_string(g_uri_to_string(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    // Disconnecting closes the listener, so a later probe to the same port finds nothing there.
    ~HealthServer() { soup_server_disconnect(server_.get()); }

    std::string url(const std::string& path) const { return address_ + path.substr(1); }

    int status = 200;
    std::string body;
    bool hold = false;  // the answer never comes

   private:
    static void answer(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<HealthServer*>(data);
        // Pausing leaves the request unanswered without closing it, so only the probe's own
        // timeout can end it.
        if (self->hold) {
            soup_server_message_pause(message);
            return;
        }
        soup_server_message_set_status(message, self->status, nullptr);
        // SOUP_MEMORY_COPY copies the body, so changing body later does not change an answer
        // already set.
        soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY,
                                         self->body.data(), self->body.size());
    }

    GObjectPtr<SoupServer> server_;
    std::string address_;
};

/// Runs the main loop until the condition holds; false when the deadline came first.
template <class Condition>
bool run_until(Condition condition, std::chrono::milliseconds deadline = 10s) {
    // Runs one main-loop iteration at a time without blocking, so the server's and the probe's
    // callbacks run on this thread between checks.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

/// Runs the main loop for a while, for "nothing more happens" claims.
void spin(std::chrono::milliseconds duration) {
    // The condition never holds, so this always runs for the full duration.
    run_until([] { return false; }, duration);
}

// Counts the reports, so a second one would show, and keeps the last answer.
struct Heard {
    int calls = 0;
    std::optional<HttpProbe::Answer> answer;
};

// The callback captures heard by reference, so heard must outlive every probe that could still
// report.
HttpProbe::Done record(Heard& heard) {
    return [&heard](std::optional<HttpProbe::Answer> answer) {
        ++heard.calls;
        heard.answer = std::move(answer);
    };
}

/// What one probe reports, run until it has.
Heard probe_once(const std::string& url) {
    // The probe is destroyed on return, so it must have reported by then, which the in_flight
    // check confirms.
    HttpProbe probe;
    Heard heard;
    probe.start(url, 3s, record(heard));
    EXPECT_TRUE(run_until([&] { return heard.calls > 0; })) << "no report from " << url;
    EXPECT_FALSE(probe.in_flight());
    return heard;
}

TEST(HttpProbe, HandsOverTheStatusAndTheBody) {
    HealthServer server;
    for (auto [status, body] : {std::pair(200, std::string(R"({"service":"qyn-shop-server"})")),
                                std::pair(503, std::string(R"({"status":"recovery"})"))}) {
        server.status = status;
        server.body = body;
        // A 503 body is handed over the same way as a 200 body.
        const Heard heard = probe_once(server.url("/api/health"));
        ASSERT_TRUE(heard.answer);
        EXPECT_EQ(heard.answer->status, status);
        EXPECT_EQ(heard.answer->body, body);
    }
}

TEST(HttpProbe, NoAnswerWhenNothingListens) {
    std::string address;
    {
        // The server is destroyed before the probe, so its port has nothing listening.
        HealthServer gone;
        address = gone.url("/api/health");
    }
    const Heard heard = probe_once(address);
    // Exactly one report, and it carries no answer.
    EXPECT_EQ(heard.calls, 1);
    EXPECT_FALSE(heard.answer);
}

TEST(HttpProbe, AnAnswerThatDoesNotComeInTimeIsNone) {
    HealthServer server;
    server.hold = true;
    HttpProbe probe;
    Heard heard;
    // A 200ms timeout against an answer that never comes.
    probe.start(server.url("/api/health"), 200ms, record(heard));
    ASSERT_TRUE(run_until([&] { return heard.calls > 0; }));
    EXPECT_FALSE(heard.answer);
    // The cancelled exchange ends later; it reports nothing more.
    spin(300ms);
    EXPECT_EQ(heard.calls, 1);
}

TEST(HttpProbe, ACancelledOrReplacedOrAbandonedRequestNeverReports) {
    HealthServer server;
    server.body = R"({"service":"qyn-shop-server"})";
    Heard cancelled;
    Heard replaced;
    Heard latest;
    Heard abandoned;
    {
        HttpProbe probe;
        probe.start(server.url("/api/health"), 3s, record(cancelled));
        // Cancelling before any report means this callback must never run.
        probe.cancel();
        probe.start(server.url("/api/health"), 3s, record(replaced));
        // Starting again replaces the request still under way, whose callback must not run either.
        probe.start(server.url("/api/health"), 3s, record(latest));
        ASSERT_TRUE(run_until([&] { return latest.calls > 0; }));

        // A probe destroyed with its request under way must drop its callback as well.
        auto gone = std::make_unique<HttpProbe>();
        gone->start(server.url("/api/health"), 3s, record(abandoned));
        gone.reset();
    }
    // Whatever of them was still under way has ended by now, or at least had its chance.
    spin(300ms);
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(replaced.calls, 0);
    EXPECT_EQ(latest.calls, 1);
    EXPECT_EQ(abandoned.calls, 0);
}

}  // namespace
}  // namespace qyn::desktop::gtk
