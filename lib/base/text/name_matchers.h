// The matchers of the two halves of an e-mail address: the local part (a dot-atom of RFC 2822
// atom characters, where a backslash escapes any byte but a line feed) and a host or domain
// name (labels of letters, digits, hyphens and underscores that begin and end with a letter or
// digit, joined by single dots). Both stop at a line feed: what follows it is not read.
#pragma once

#include <cstdint>

#include "lib/base/text/protocol_matcher.h"

namespace sorvan {

// Scanner states of both matchers, which Match leaves as the match state.
enum NameMatchState : std::int32_t {
    kNameStart = 0,
    kNameMatched = 1,
    kNameFailed = 2,
};

// Group 0: the user name (one capture).
class UsernameMatcher : public ProtocolMatcher {
public:
    UsernameMatcher() : ProtocolMatcher(1) {}
    // -1 in every case; the match state tells: kNameMatched or kNameFailed.
    std::int32_t Match(std::int32_t flags) override;
};

// Group 0: the labels, one capture each, in order.
class DomainnameMatcher : public ProtocolMatcher {
public:
    DomainnameMatcher() : ProtocolMatcher(1) {}
    // -1 in every case; the match state tells: kNameMatched or kNameFailed.
    std::int32_t Match(std::int32_t flags) override;
};

// False for null, for a text longer than `maxLength` bytes, or one the user-name matcher refuses.
bool IsValidUserName(const char* text, std::int32_t maxLength);
// True for a text of at most 255 bytes the domain-name matcher accepts, with at least one label
// and no label longer than 63 bytes.
bool IsValidDomainName(const char* text);

}  // namespace sorvan
