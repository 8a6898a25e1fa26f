/*
 * Builds an identifier from a process-wide number and a cleaned copy of the domain. MakeMessageId
 * trims the marks around the domain, drops the characters that BelongsInDomain refuses and falls
 * back to a fixed word when nothing is left. The number comes from NextNumber, which threads share
 * through one atomic.
 */
#include "lib/mail/message_id.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/core/process_info.h"
#include "lib/base/text/format.h"
#include "lib/base/text/random.h"
#include "lib/base/time/clock.h"

namespace sorvan {

namespace {

std::atomic<std::uint64_t> lastNumber{0};

// Two identifiers made in the same microsecond would share their number one time in a thousand;
// a number is therefore never handed out twice.
std::uint64_t NextNumber() {
    const std::uint64_t drawn =
        static_cast<std::uint64_t>(CurrentTimeMicros()) * 1000u + RandomInRange(0, 999);
    std::uint64_t previous = lastNumber.load(std::memory_order_relaxed);
    std::uint64_t chosen;
    do {
        // With 5000 handed out last and 4200 drawn, the result is 5001. A failed exchange reloads
        // previous, so the choice is made again against the newer number.
        chosen = drawn > previous ? drawn : previous + 1;
    } while (!lastNumber.compare_exchange_weak(previous, chosen, std::memory_order_relaxed));
    return chosen;
}

// Bytes of 0x80 and above are kept; without the cast they would be negative where char is signed,
// and be dropped.
bool BelongsInDomain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F && c != '<' && c != '>';
}

}  // namespace

std::unique_ptr<char[]> MakeMessageId(const char* domain) {
    std::string_view rest;
    if (domain != nullptr) {
        rest = domain;
    } else {
        rest = ShortHostName();
        if (rest.empty()) {
            rest = "localhost";
        }
    }
    if (rest.starts_with('@')) {
        rest.remove_prefix(1);
    }
    if (rest.starts_with('<')) {
        rest.remove_prefix(1);
    }
    if (rest.ends_with('>')) {
        rest.remove_suffix(1);
    }
    std::string clean;
    for (const char c : rest) {
        if (BelongsInDomain(c)) {
            clean.push_back(c);
        }
    }
    if (clean.empty()) {
        clean = "unknown";
    }
    const std::string text = FormatToString("<%I64u@%s>", NextNumber(), clean.c_str());
    auto result = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(result.get(), text.c_str(), text.size() + 1);
    return result;
}

}  // namespace sorvan
