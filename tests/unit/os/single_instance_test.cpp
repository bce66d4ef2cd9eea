// One running copy per user and executable on the platform at hand: the first claim runs, a
// later one, from this process or another, hands its start over exactly, a peer that sends
// anything else changes nothing, and a copy that has gone leaves nothing that keeps the next
// one from running.
#include "qyn/os/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.hpp"
#include "process_support.hpp"
#include "qyn/base/system.hpp"
#include "qyn/os/process.hpp"

namespace qyn::os {

void PrintTo(SingleInstance::Claim claim, std::ostream* out) {
    *out << (claim == SingleInstance::Claim::first ? "first" : "handed_over");
}

void PrintTo(const SecondStart& start, std::ostream* out) {
    *out << "{argv:";
    for (const auto& arg : start.argv) *out << " [" << arg << "]";
    *out << ", cwd: [" << start.cwd << "], token: [" << start.activation_token << "]}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view executable = "qyn-test";

/// The starts a running copy was handed, in order, waited for.
class HandedOver {
   public:
    std::function<void(SecondStart)> handler() {
        return [this](SecondStart start) {
            std::lock_guard lock(lock_);
            starts_.push_back(std::move(start));
            arrived_.notify_all();
        };
    }

    /// The next start not yet looked at; nothing when none comes within a generous time.
    std::optional<SecondStart> next() {
        std::unique_lock lock(lock_);
        if (!arrived_.wait_for(lock, 20s, [&] { return starts_.size() > taken_; })) {
            return std::nullopt;
        }
        return starts_[taken_++];
    }

    std::size_t count() {
        std::lock_guard lock(lock_);
        return starts_.size();
    }

   private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<SecondStart> starts_;
    std::size_t taken_ = 0;
};

/// A copy of the test binary that starts under wine can take a while.
template <class Condition>
bool eventually(Condition&& condition) {
    return test::eventually(std::forward<Condition>(condition), 20s);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ProcessSpec helper(std::string_view mode, std::vector<std::string> args) {
    args.insert(args.begin(), std::string(mode));
    return {executable_path().value().string(), std::move(args), {}, std::nullopt};
}

/// A slot of the test's own: an identifier no other test (or test run) uses, in a place that
/// goes with the test.
class SingleInstanceTest : public ::testing::Test {
   protected:
    SingleInstance open_slot() {
        auto opened = SingleInstance::open(identifier_, executable);
        if (!opened) throw std::runtime_error("cannot open the slot: " + opened.error());
        return std::move(opened).value();
    }

    /// A slot that has claimed the running copy's place and answers later starts.
    SingleInstance running_copy(HandedOver& handed_over) {
        SingleInstance running = open_slot();
        const auto claimed = running.claim({{"qyn-test"}, "/", ""});
        if (!claimed) throw std::runtime_error("the first claim failed: " + claimed.error());
        if (claimed.value() != SingleInstance::Claim::first) {
            throw std::runtime_error("the first claim found another copy");
        }
        if (!running.serve(handed_over.handler())) throw std::runtime_error("cannot serve");
        return running;
    }

    Result<SingleInstance::Claim> claim_later(const SecondStart& start) {
        return open_slot().claim(start);
    }

    static fs::path scratch(const std::string& name) {
        const fs::path folder = fs::temp_directory_path() / ("qyn-os-tests-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        return folder;
    }

    test::PrivateSlots slots_;
    std::string identifier_ =
        "app.qyn.test-" + std::to_string(next_serial()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

   private:
    static int next_serial() {
        static std::atomic<int> serial{0};
        return ++serial;
    }
};

TEST_F(SingleInstanceTest, TheFirstClaimRunsAndALaterOneHandsItsStartOverExactly) {
    HandedOver handed_over;
    SingleInstance running = running_copy(handed_over);

    const SecondStart start{
        {"qyn-test", "two words", "", "quote\"inside", "K\xC3\xA4sse \xE2\x82\xAC"},
        "/srv/shop",
        "launcher-token-42"};
    const auto later = claim_later(start);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), SingleInstance::Claim::handed_over);
    EXPECT_EQ(handed_over.next(), start);

    // Each later start is handed over on its own, in turn.
    const SecondStart another{{"qyn-test", "--again"}, "/", ""};
    ASSERT_TRUE(claim_later(another));
    EXPECT_EQ(handed_over.next(), another);
    EXPECT_EQ(handed_over.count(), 2u);
}

// The shell claims on one thread and lives on others: the slot stays taken whichever thread
// made the claim, for as long as the running copy is there.
TEST_F(SingleInstanceTest, AClaimMadeOnAThreadThatHasEndedStillHolds) {
    HandedOver handed_over;
    std::optional<SingleInstance> running;
    std::thread([&] {
        running.emplace(open_slot());
        const auto claimed = running->claim({{"qyn-test"}, "/", ""});
        EXPECT_TRUE(claimed && claimed.value() == SingleInstance::Claim::first);
    }).join();
    ASSERT_TRUE(running->serve(handed_over.handler()));

    const auto later = claim_later({{"qyn-test"}, "/", "after-the-thread"});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), SingleInstance::Claim::handed_over);
    EXPECT_EQ(handed_over.next(), (SecondStart{{"qyn-test"}, "/", "after-the-thread"}));
}

// A folder named in Latin-1 and an argument a script made are bytes that are not UTF-8: they
// arrive replaced instead of failing the later start.
TEST_F(SingleInstanceTest, BytesThatAreNotUtf8ArriveReplaced) {
    HandedOver handed_over;
    SingleInstance running = running_copy(handed_over);
    const auto later = claim_later({{"qyn-test", "caf\xE9"}, "/srv/Kasse-\xE4", "t\xFF"});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), SingleInstance::Claim::handed_over);
    EXPECT_EQ(handed_over.next(),
              (SecondStart{{"qyn-test", "caf\uFFFD"}, "/srv/Kasse-\uFFFD", "t\uFFFD"}));
}

TEST_F(SingleInstanceTest, AStartOfAnotherProcessIsHandedOver) {
    HandedOver handed_over;
    SingleInstance running = running_copy(handed_over);
    const fs::path folder = scratch("second-start");

    ProcessSpec request =
        helper(test::child_second_start, {identifier_, "token-7", "--from-child", "two words"});
    request.working_dir = folder.string();
    auto child = start_process(request);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child.value().wait_for_exit(), 0) << "the later start did not hand over";

    const auto start = handed_over.next();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->argv, (std::vector<std::string>{"qyn-test", "--from-child", "two words"}));
    EXPECT_TRUE(fs::equivalent(start->cwd, folder)) << start->cwd;
    EXPECT_EQ(start->activation_token, "token-7");
}

TEST_F(SingleInstanceTest, ADifferentExecutableOrIdentifierIsADifferentSlot) {
    HandedOver handed_over;
    SingleInstance running = running_copy(handed_over);
    for (const auto& [identifier, other_executable] :
         {std::pair{identifier_, std::string("qyn-tv")},
          std::pair{identifier_ + ".other", std::string(executable)}}) {
        auto other = SingleInstance::open(identifier, other_executable);
        ASSERT_TRUE(other) << other.error();
        const auto claimed = other.value().claim({{other_executable}, "/", ""});
        ASSERT_TRUE(claimed) << claimed.error();
        EXPECT_EQ(claimed.value(), SingleInstance::Claim::first)
            << identifier << " " << other_executable;
    }
    EXPECT_EQ(handed_over.count(), 0u);
}

// The running copy may end normally, or be killed, which leaves whatever it had made behind.
TEST_F(SingleInstanceTest, AfterTheRunningCopyHasGoneTheNextClaimRuns) {
    {
        HandedOver handed_over;
        SingleInstance running = running_copy(handed_over);
    }
    HandedOver handed_over;
    SingleInstance next = running_copy(handed_over);  // throws unless it runs
    const auto later = claim_later({{"qyn-test"}, "/", "after-end"});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), SingleInstance::Claim::handed_over);
    EXPECT_EQ(handed_over.next(), (SecondStart{{"qyn-test"}, "/", "after-end"}));
}

TEST_F(SingleInstanceTest, AfterTheRunningCopyWasKilledTheNextClaimRuns) {
    const fs::path folder = scratch("killed-copy");
    const fs::path ready = folder / "ready";
    const fs::path received = folder / "received";
    ProcessJob job;
    auto child = job.start(
        helper(test::child_running_copy, {identifier_, ready.string(), received.string()}));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << "the copy did not start";

    // The other process runs: a start of this one goes there.
    const auto handed = claim_later({{"qyn-test"}, "/", "to-the-child"});
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(handed.value(), SingleInstance::Claim::handed_over);
    EXPECT_TRUE(eventually([&] { return read_text(received) == "to-the-child\n"; }))
        << read_text(received);

    child.value().end();
    child.value().wait_for_exit();
    child.value().wait_until_gone();
    HandedOver handed_over;
    SingleInstance next = running_copy(handed_over);
    const auto later = claim_later({{"qyn-test"}, "/", "after-kill"});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), SingleInstance::Claim::handed_over);
    EXPECT_EQ(handed_over.next(), (SecondStart{{"qyn-test"}, "/", "after-kill"}));
}

struct PeerCase {
    std::string name;
    std::string message;
    /// The start the running copy takes from it; nothing for a message it drops.
    std::optional<SecondStart> taken;

    friend void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }
};

class WhatAPeerSends : public SingleInstanceTest, public ::testing::WithParamInterface<PeerCase> {};

// Whatever a peer sends, the running copy goes on: it takes a start and answers it, drops
// anything else without an answer, and serves the next start.
TEST_P(WhatAPeerSends, IsTakenOrDroppedAndTheNextStartIsServed) {
    HandedOver handed_over;
    SingleInstance running = running_copy(handed_over);

    const auto answer = test::send_to_running_copy(running.address(), GetParam().message);
    ASSERT_TRUE(answer) << "the running copy could not be reached at " << running.address();
    if (GetParam().taken) {
        EXPECT_EQ(*answer, "ok");
        EXPECT_EQ(handed_over.next(), *GetParam().taken);
    } else {
        EXPECT_EQ(*answer, "");
    }

    const SecondStart next{{"qyn-test", "--next"}, "/", "next"};
    const auto later = claim_later(next);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value(), SingleInstance::Claim::handed_over);
    EXPECT_EQ(handed_over.next(), next);
    EXPECT_EQ(handed_over.count(), GetParam().taken ? 2u : 1u);
}

std::string too_long_start() {
    // A start in every other way, longer than any command line.
    return R"({"argv":[")" + std::string((1 << 20) + 1, 'x') + R"("],"cwd":"/"})";
}

const PeerCase peer_cases[] = {
    // What a copy of before activation tokens travelled sends.
    {"a_start_without_a_token", R"({"argv":["qyn-tv"],"cwd":"/"})",
     SecondStart{{"qyn-tv"}, "/", ""}},
    {"a_start_with_a_field_of_a_later_copy",
     R"({"argv":["qyn-tv"],"cwd":"/","activationToken":"t","later":[1,2]})",
     SecondStart{{"qyn-tv"}, "/", "t"}},
    {"nothing", "", std::nullopt},
    {"bytes_that_are_no_json", std::string("\x00\xFF\x01{\"argv\"\n\x7F", 10), std::nullopt},
    {"cut_json", R"({"argv":["qyn-tv"],"cwd":)", std::nullopt},
    {"a_json_array", R"(["qyn-tv","/"])", std::nullopt},
    {"no_working_folder", R"({"argv":["qyn-tv"]})", std::nullopt},
    {"arguments_that_are_no_list", R"({"argv":"qyn-tv","cwd":"/"})", std::nullopt},
    {"an_argument_that_is_no_text", R"({"argv":["qyn-tv",5],"cwd":"/"})", std::nullopt},
    {"a_token_that_is_no_text", R"({"argv":[],"cwd":"/","activationToken":{}})", std::nullopt},
    {"a_start_longer_than_a_megabyte", too_long_start(), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, WhatAPeerSends, ::testing::ValuesIn(peer_cases),
                         [](const auto& info) { return info.param.name; });

TEST_F(SingleInstanceTest, AClaimWhileTheRunningCopyDoesNotAnswerFailsAndSaysSo) {
    SingleInstance silent = open_slot();  // claims, but never serves
    const auto claimed = silent.claim({{"qyn-test"}, "/", ""});
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed.value(), SingleInstance::Claim::first);

    SingleInstance later = open_slot();
    const auto refused = later.claim({{"qyn-test"}, "/", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another copy is running but does not answer on " + later.address());
}

}  // namespace
}  // namespace qyn::os
