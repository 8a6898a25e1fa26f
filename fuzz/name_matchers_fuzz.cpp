// The user-name and domain-name matchers and the address check over any bytes: no read past the
// subject, a valid result never holds a byte outside the names' classes (no line break above
// all), and the checks agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/base/text/email_address.h"
#include "lib/base/text/name_matchers.h"

using namespace sorvan;
using fuzz::Check;

namespace {

bool HasLineBreakOrBlank(const std::string& text) {
    return text.find_first_of("\r\n \t") != std::string::npos;
}

// Hands over the bytes with their count, so a NUL among them is part of the subject and does not
// end it.
void MatchCounted(ProtocolMatcher& matcher, const std::string& bytes) {
    matcher.SetSubject(static_cast<std::int32_t>(bytes.size()), bytes.data(), false);
    // Match answers -1 whether or not the name fits; the outcome is read from the match state.
    Check(matcher.Match(0) == -1);
    const std::int32_t state = matcher.GetMatchState();
    Check(state == kNameMatched || state == kNameFailed);
    const std::int32_t captures = matcher.CaptureCount(0);
    for (std::int32_t k = 0; k < captures; ++k) {
        std::int32_t start = 0;
        std::int32_t length = 0;
        Check(matcher.GetCaptureSpan(0, k, &start, &length) == 0);
        // The start is known not to be negative before it is cast, so the sum cannot wrap and the
        // span lies inside the subject. Empty captures are not accepted.
        Check(start >= 0 && length > 0 && static_cast<std::size_t>(start) + length <= bytes.size());
        Check(matcher.GetCapture(0, k) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    UsernameMatcher user;
    MatchCounted(user, bytes);
    DomainnameMatcher domain;
    MatchCounted(domain, bytes);

    // The functions from here on stop at the first NUL, so they may judge a shorter text than the
    // matchers did.
    const char* text = bytes.c_str();
    const bool validUser = IsValidUserName(text, 256);
    const bool validDomain = IsValidDomainName(text);
    if (validDomain) {
        Check(!HasLineBreakOrBlank(text));
        DomainName name = DomainName::FromText(text);
        Check(!name.Empty() && std::strcmp(name.Text(), text) == 0);
        for (std::int32_t k = 0; k < name.LabelCount(); ++k) {
            const char* label = name.Label(k);
            // A label has 1 to 63 characters, the limit of the DNS.
            Check(label != nullptr && std::strlen(label) > 0 && std::strlen(label) < 64);
            // The domain must count as equal to, or below, each suffix made from its own labels.
            Check(IsSameOrSubdomain(name.LabelSuffix(k), text, true));
        }
        if (name.LabelCount() > 1) {
            // With four labels the index is 2 and two labels remain; with two labels it is 0 and
            // both remain.
            const std::unique_ptr<DomainName> parent = name.Parent(name.LabelCount() - 2);
            Check(parent != nullptr && parent->LabelCount() == 2);
        }
    } else {
        Check(DomainName::FromText(text).Empty());
    }
    const std::unique_ptr<char[]> copy = CopyIfValidUsername(text);
    // The copy must exist exactly when the check accepts the name and it has no more than 256
    // characters.
    Check((copy != nullptr) == (validUser && std::strlen(text) <= 256));
    if (validUser) {
        // Escapes may hold blanks and CRs but never a line feed.
        Check(std::strchr(text, '\n') == nullptr);
    }
    if (IsValidEmailAddress(text)) {
        Check(std::strchr(text, '\n') == nullptr);
        // The last '@' is the separator, because a quoted part before it may hold one too.
        const char* at = std::strrchr(text, '@');
        Check(at != nullptr && IsValidDomainName(at + 1));
    }
    return 0;
}
