/*
 * Takes the identifiers from MakeMessageId apart with Split and checks both halves: the domain
 * after trimming and filtering, the range of the number, and that no identifier repeats across
 * threads. The expected domain texts keep the closing ">", because Split cuts at the first '@' and
 * nowhere else.
 */
#include "lib/mail/message_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/time/clock.h"

namespace sorvan {
namespace {

// "<number@domain>" split at its first '@': the number and the rest.
struct Parts {
    std::uint64_t number = 0;
    std::string rest;
};

// A '.' in the pattern does not match a line break, so an identifier that holds CR or LF fails
// here too. The failure is recorded and an empty Parts returned, which lets the calling test go
// on.
Parts Split(const std::string& id) {
    static const std::regex form("<([0-9]{1,20})@(.*)");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(id, match, form)) << id;
    if (match.empty()) {
        return {};
    }
    return Parts{std::stoull(match[1].str()), match[2].str()};
}

// "<@abc" keeps its '@' because the '@' is looked for before the '<'. The null row needs a process
// in which no host name was set up.
TEST(MessageIdTest, DomainForms) {
    const struct {
        const char* domain;
        const char* rest;
    } cases[] = {
        {"abc", "abc>"},         {"@abc", "abc>"},   {"<abc>", "abc>"},
        {"@<abc>", "abc>"},      {"<@abc", "@abc>"}, {"", "unknown>"},
        {"@", "unknown>"},       {"<>", "unknown>"}, {"example.org", "example.org>"},
        {nullptr, "localhost>"},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<char[]> id = MakeMessageId(c.domain);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(Split(id.get()).rest, c.rest) << (c.domain != nullptr ? c.domain : "(null)");
    }
}

// The first row loses CR, LF and the blank but keeps ':' and the second '@'. The literal with \x7f
// is split because the hex escape would take the following "b" as another digit.
TEST(MessageIdTest, NothingInTheDomainEndsTheFieldOrTheIdentifier) {
    const struct {
        const char* domain;
        const char* rest;
    } cases[] = {
        {"evil.org\r\nBcc: victim@example.org", "evil.orgBcc:victim@example.org>"},
        {"a b\tc", "abc>"},
        {"x>y<z", "xyz>"},
        {"\r\n\r\n", "unknown>"},
        {"a\x01\x7f"
         "b",
         "ab>"},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<char[]> id = MakeMessageId(c.domain);
        EXPECT_EQ(Split(id.get()).rest, c.rest);
    }
}

TEST(MessageIdTest, NumberIsTheTimeInMicrosecondsTimesAThousand) {
    const std::uint64_t before = static_cast<std::uint64_t>(CurrentTimeMicros()) * 1000;
    const Parts parts = Split(MakeMessageId("x").get());
    const std::uint64_t after = static_cast<std::uint64_t>(CurrentTimeMicros()) * 1000 + 999;
    EXPECT_GE(parts.number, before);
    // Numbers handed out before may have pushed this one up by a few.
    EXPECT_LE(parts.number, after + 100000);
}

TEST(MessageIdTest, UniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills its own vector, and the outer one is sized beforehand, so no lock is
        // needed.
        threads.emplace_back([&made, t] {
            made[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) {
                made[t].emplace_back(MakeMessageId("example.org").get());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> seen;
    for (const auto& ids : made) {
        seen.insert(ids.begin(), ids.end());
    }
    // A set drops duplicates, so its size reaches 160000 only when the identifiers all differ.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace sorvan
