#include "lib/base/text/name_matchers.h"

#include <cstring>

namespace sorvan {

namespace {

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAtomCharacter(char c) {
    return IsAsciiAlnum(c) || (c != '\0' && std::strchr("!#$%&'*-/=?^_`{|}~", c) != nullptr);
}

// The length of the longest run of words joined by single dots at `at`; 0 when none.
std::int32_t DotAtomLength(const char* subject, std::int32_t length, std::int32_t at) {
    std::int32_t end = at;
    std::int32_t matched = 0;
    for (;;) {
        std::int32_t word = end;
        while (word < length) {
            if (IsAtomCharacter(subject[word])) {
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
    if (subject == nullptr) {
        return -1;
    }
    const std::int32_t name = DotAtomLength(subject, length, 0);
    if (name == 0) {
        SetMatchState(kNameFailed);
        return -1;
    }
    AddCapture(0, 0, name);
    const bool ends = name == length || subject[name] == '\n';
    SetMatchState(ends ? kNameMatched : kNameFailed);
    return -1;
}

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
        if (at == length || subject[at] == '\n') {
            SetMatchState(kNameMatched);
            return -1;
        }
        if (subject[at] != '.') {
            SetMatchState(kNameFailed);
            return -1;
        }
        ++at;
    }
}

bool IsValidUserName(const char* text, std::int32_t maxLength) {
    if (text == nullptr || maxLength < 0 || std::strlen(text) > static_cast<std::size_t>(maxLength)) {
        return false;
    }
    UsernameMatcher matcher;
    matcher.SetSubject(text, false);
    matcher.Match(0);
    return matcher.GetMatchState() == kNameMatched;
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
    for (std::int32_t k = 0; k < labels; ++k) {
        std::int32_t start = 0;
        std::int32_t length = 0;
        if (matcher.GetCaptureSpan(0, k, &start, &length) != 0 || length > 63) {
            return false;
        }
    }
    return true;
}

}  // namespace sorvan
