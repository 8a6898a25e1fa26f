/*
 * Checks user names and domain names, and splits domain names into labels. Two scanning helpers
 * measure a dot-atom or a label from a given offset; the matchers turn those lengths into captures
 * and a match state, and the IsValid functions add the length limits the matchers do not know.
 * DomainName values are built from text that has passed these checks, and Build, the byte-sized
 * offsets and the fixed label buffer all rely on that.
 */
#include "lib/base/text/name_matchers.h"

#include <cstring>
#include <string>

namespace sorvan {

namespace {

// Plain range tests keep the result independent of the locale, and bytes above 0x7F fail whether
// char is signed or not.
bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// RFC 5322's atext: '+' included, so plus-addresses ("a+tag") pass.
bool IsAtomCharacter(char c) {
    // strchr also finds the terminator of the list, so without the NUL test a zero byte would
    // count as an atom character.
    return IsAsciiAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// The length of the longest run of words joined by single dots at `at`; 0 when none.
std::int32_t DotAtomLength(const char* subject, std::int32_t length, std::int32_t at) {
    // `end` is where the current word starts and `matched` the length up to the last complete
    // word, so for "john." the result is 4 and the dot stays outside.
    std::int32_t end = at;
    std::int32_t matched = 0;
    for (;;) {
        std::int32_t word = end;
        while (word < length) {
            if (IsAtomCharacter(subject[word])) {
                // A backslash is no atom character itself: it takes the next byte with it, even a
                // dot or '@'. At the end of the subject or before a line feed it ends the word
                // instead.
                ++word;
            } else if (subject[word] == '\\' && word + 1 < length && subject[word + 1] != '\n') {
                word += 2;
            } else {
                break;
            }
        }
        if (word == end) {
            return matched;
        }
        matched = word - at;
        if (word >= length || subject[word] != '.') {
            return matched;
        }
        end = word + 1;
    }
}

// The length of the label at `at`: an alphanumeric, then alphanumerics, hyphens and
// underscores, ending in an alphanumeric; 0 when none.
std::int32_t LabelLength(const char* subject, std::int32_t length, std::int32_t at) {
    if (at >= length || !IsAsciiAlnum(subject[at])) {
        return 0;
    }
    std::int32_t end = at + 1;
    // Trailing hyphens and underscores are left out of the length: "a-.com" gives 1, and the
    // caller then meets '-' where it needs a dot or the end.
    std::int32_t lastAlnum = end;
    while (end < length && (IsAsciiAlnum(subject[end]) || subject[end] == '-' || subject[end] == '_')) {
        if (IsAsciiAlnum(subject[end])) {
            lastAlnum = end + 1;
        }
        ++end;
    }
    return lastAlnum - at;
}

}  // namespace

std::int32_t UsernameMatcher::Match(std::int32_t) {
    const char* subject = Subject();
    const std::int32_t length = SubjectLength();
    // Without a subject the match state stays as it was, so it need not be kNameFailed.
    if (subject == nullptr) {
        return -1;
    }
    const std::int32_t name = DotAtomLength(subject, length, 0);
    if (name == 0) {
        SetMatchState(kNameFailed);
        return -1;
    }
    // The capture is added before the end is checked, so a failed match such as "john." still
    // holds "john"; the state decides, not the capture.
    AddCapture(0, 0, name);
    // Any byte after the name fails it: stopping at a line feed passed "john" LF "Bcc: x@y" as
    // a valid name, carrying a second line into every header or card it was written to.
    SetMatchState(name == length ? kNameMatched : kNameFailed);
    return -1;
}

// Alternates labels and dots until the subject ends. "mail.example.com" yields the captures (0,
// 4), (5, 7) and (13, 3) as start and length.
std::int32_t DomainnameMatcher::Match(std::int32_t) {
    const char* subject = Subject();
    const std::int32_t length = SubjectLength();
    if (subject == nullptr) {
        return -1;
    }
    std::int32_t at = 0;
    for (;;) {
        const std::int32_t label = LabelLength(subject, length, at);
        if (label == 0) {
            SetMatchState(kNameFailed);
            return -1;
        }
        AddCapture(0, at, label);
        at += label;
        // Nothing may follow the last label, a line feed included (see UsernameMatcher::Match).
        if (at == length) {
            SetMatchState(kNameMatched);
            return -1;
        }
        if (subject[at] != '.') {
            SetMatchState(kNameFailed);
            return -1;
        }
        // Past a dot another label is required: in "example.com." the offset now equals the
        // length, LabelLength returns 0 and the match fails.
        ++at;
    }
}

bool IsValidUserName(const char* text, std::int32_t maxLength) {
    // The sign is tested before the cast, since -1 as a size_t would let a text of any length
    // through.
    if (text == nullptr || maxLength < 0 || std::strlen(text) > static_cast<std::size_t>(maxLength)) {
        return false;
    }
    UsernameMatcher matcher;
    matcher.SetSubject(text, false);
    matcher.Match(0);
    return matcher.GetMatchState() == kNameMatched;
}

std::unique_ptr<char[]> CopyIfValidUsername(const char* text) {
    if (!IsValidUserName(text, 256)) {
        return nullptr;
    }
    const std::size_t length = std::strlen(text);
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text, length + 1);
    return copy;
}

bool IsValidDomainName(const char* text) {
    if (text == nullptr || std::strlen(text) > 255) {
        return false;
    }
    DomainnameMatcher matcher;
    matcher.SetSubject(text, false);
    matcher.Match(0);
    if (matcher.GetMatchState() != kNameMatched) {
        return false;
    }
    const std::int32_t labels = matcher.CaptureCount(0);
    if (labels < 1) {
        return false;
    }
    // The matcher puts no limit on a label's length, so the 63-byte limit is applied to its
    // captures here.
    for (std::int32_t k = 0; k < labels; ++k) {
        std::int32_t start = 0;
        std::int32_t length = 0;
        if (matcher.GetCaptureSpan(0, k, &start, &length) != 0 || length > 63) {
            return false;
        }
    }
    return true;
}

bool IsSameOrSubdomain(const char* domain, const char* name, bool allowEqual) {
    if (domain == nullptr || name == nullptr) {
        return false;
    }
    const std::size_t domainLength = std::strlen(domain);
    const std::size_t nameLength = std::strlen(name);
    if (nameLength < domainLength) {
        return false;
    }
    // For "example.com" in "mail.example.com" this is 16 - 11 = 5, and byte 4 is the dot; in
    // "badexample.com" it is 3, and byte 2 is 'd'.
    const std::size_t start = nameLength - domainLength;
    if (std::memcmp(name + start, domain, domainLength) != 0) {
        return false;
    }
    if (start == 0) {
        return allowEqual;
    }
    return name[start - 1] == '.';
}

// Expects a valid name, which need not be terminated. "mail.example.com" has two dots, so it gets
// three labels at offsets 0, 5 and 13.
DomainName DomainName::Build(const char* text, std::size_t length) {
    DomainName value;
    value.text_ = std::make_unique<char[]>(length + 1);
    std::memcpy(value.text_.get(), text, length);
    value.text_[length] = '\0';
    // A name of at most 255 bytes holds at most 128 labels, so the count and offsets fit a byte.
    std::int32_t count = 1;
    for (std::size_t k = 0; k < length; ++k) {
        count += text[k] == '.' ? 1 : 0;
    }
    value.labelCount_ = static_cast<std::uint8_t>(count);
    value.labelOffsets_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(count));
    std::int32_t label = 0;
    value.labelOffsets_[label++] = 0;
    for (std::size_t k = 0; k < length; ++k) {
        if (text[k] == '.') {
            value.labelOffsets_[label++] = static_cast<std::uint8_t>(k + 1);
        }
    }
    return value;
}

DomainName DomainName::FromText(const char* text) {
    if (!IsValidDomainName(text)) {
        return {};
    }
    return Build(text, std::strlen(text));
}

DomainName DomainName::FromLabels(const char* const* labels, std::int32_t count) {
    if (labels == nullptr || count < 1 || count > 128) {
        return {};
    }
    std::string joined;
    for (std::int32_t k = 0; k < count; ++k) {
        const char* label = labels[k];
        // Limiting the whole element to 63 bytes also limits each label inside a dotted one.
        if (label == nullptr || std::strlen(label) >= 64 || !IsValidDomainName(label)) {
            return {};
        }
        if (k > 0) {
            joined += '.';
        }
        joined += label;
        if (joined.size() >= 256) {
            return {};
        }
    }
    // Valid names joined by single dots form a valid name, and the size was checked in the loop,
    // so no second validation is needed.
    return Build(joined.data(), joined.size());
}

std::unique_ptr<DomainName> DomainName::Parent(std::int32_t index) const {
    // With three labels, indexes 0 and 1 have a parent and 2 does not. For the empty value the
    // bound is -1, so every index is refused.
    if (index < 0 || index >= labelCount_ - 1) {
        return nullptr;
    }
    const char* suffix = LabelSuffix(index);
    return std::make_unique<DomainName>(Build(suffix, std::strlen(suffix)));
}

const char* DomainName::LabelSuffix(std::int32_t index) const {
    if (index < 0 || index >= labelCount_) {
        return nullptr;
    }
    // Each suffix runs to the end of the text and shares its terminator, so nothing is copied; the
    // pointer dies with the text.
    return text_.get() + labelOffsets_[index];
}

// Not const, because the first call allocates the buffer that later calls overwrite.
const char* DomainName::Label(std::int32_t index) {
    const char* start = LabelSuffix(index);
    if (start == nullptr) {
        return nullptr;
    }
    const char* dot = std::strchr(start, '.');
    const std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - start) : std::strlen(start);
    if (labelBuffer_ == nullptr) {
        labelBuffer_ = std::make_unique<char[]>(64);
    }
    // Labels of a valid name are at most 63 bytes, so the buffer always holds one.
    std::memcpy(labelBuffer_.get(), start, length);
    labelBuffer_[length] = '\0';
    return labelBuffer_.get();
}

void DomainName::Clear() {
    text_.reset();
    labelOffsets_.reset();
    labelBuffer_.reset();
    // LabelSuffix checks its index against the count alone, so the count must go to 0 along with
    // the arrays it guards.
    labelCount_ = 0;
}

}  // namespace sorvan
