// The matchers of the two halves of an e-mail address: the local part (a dot-atom of RFC 5322
// atom characters, '+' among them, where a backslash escapes any byte but a line feed) and a
// host or domain name (labels of letters, digits, hyphens and underscores that begin and end
// with a letter or digit, joined by single dots). Both must end with the subject: any byte after
// the name, a line feed or a blank included, fails the match.
#pragma once

#include <cstdint>
#include <memory>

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
// A new copy of `text` (the caller's) when it is a valid user name of at most 256 bytes; else null.
std::unique_ptr<char[]> CopyIfValidUsername(const char* text);
// True for a text of at most 255 bytes the domain-name matcher accepts, with at least one label
// and no label longer than 63 bytes.
bool IsValidDomainName(const char* text);
// Whether `name` ends with `domain` (bytes compared exactly, case included) at a label boundary:
// false when either is null, `name` is shorter or the ends differ; `allowEqual` when the two are
// equal; otherwise true only when the byte before the common end is a '.'.
bool IsSameOrSubdomain(const char* domain, const char* name, bool allowEqual);

// A valid domain name split into its labels. The empty value (no text, no labels) stands for
// any input that was not a valid name.
class DomainName {
public:
    DomainName() = default;
    DomainName(DomainName&&) noexcept = default;
    DomainName& operator=(DomainName&&) noexcept = default;
    DomainName(const DomainName&) = delete;
    DomainName& operator=(const DomainName&) = delete;

    // The value of a text that passes IsValidDomainName; the empty value otherwise.
    static DomainName FromText(const char* text);
    // `count` texts (1 to 128) joined with '.'. Each must be a domain name shorter than 64 bytes
    // (it may hold dots: all its labels are taken over) and the joined text shorter than 256
    // bytes; the empty value otherwise.
    static DomainName FromLabels(const char* const* labels, std::int32_t count);

    // The name from label `index` on, as a new value; null unless 0 <= index < LabelCount() - 1
    // (a parent keeps at least two labels).
    std::unique_ptr<DomainName> Parent(std::int32_t index) const;
    // A pointer into Text() at label `index` (the rest of the name); null for an index outside
    // the labels.
    const char* LabelSuffix(std::int32_t index) const;
    // Label `index` alone, terminated, in the value's label buffer: valid until the next call of
    // Label or the value's end. Null for an index outside the labels.
    const char* Label(std::int32_t index);

    // Null for the empty value.
    const char* Text() const { return text_.get(); }
    std::int32_t LabelCount() const { return labelCount_; }
    bool Empty() const { return text_ == nullptr; }
    void Clear();

private:
    // Takes over a validated text and the offsets of its labels.
    static DomainName Build(const char* text, std::size_t length);

    std::unique_ptr<char[]> text_;
    std::uint8_t labelCount_ = 0;
    std::unique_ptr<std::uint8_t[]> labelOffsets_;
    std::unique_ptr<char[]> labelBuffer_;
};

}  // namespace sorvan
