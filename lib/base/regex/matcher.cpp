/*
 * Compiles UTF-8 patterns with PCRE2 and matches them against a given text or a stored copy of
 * one. Compile must succeed before Match can run; MatchSubject passes the copy kept by SetSubject
 * to Match. Each match allocates its own match data, and what outlives it is the match count and,
 * on request, copies of the substrings. Failures return -1 and leave a text in lastMessage_, which
 * points to a literal or into the matcher's own buffer, as well as a code in the thread's last
 * error.
 */
#include "lib/base/regex/matcher.h"

// Needed before the include: it maps the unsuffixed PCRE2 names to the 8-bit functions and types,
// which the header declares forward.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <stdexcept>

#include "lib/base/core/errors.h"

namespace sorvan {

namespace {

constexpr const char* kSubjectNotSet = "Subject not set";
constexpr const char* kCapturesFailed = "Could not build captures";

// The subject buffer grows to the length with its low eight bits set, plus 257, so that a run
// of slightly longer subjects does not reallocate every time.
std::int32_t SubjectCapacityFor(std::int32_t length) {
    // Length 10 gives 255 + 257 = 512, and length 256 gives 511 + 257 = 768. The result exceeds
    // the length by 257 to 512, so the terminator always has room.
    return (length | 0xFF) + 257;
}

bool IsUtf8Error(int result) {
    // The codes are negative and run downwards from ERR1 to ERR21, so ERR1 is the upper bound.
    return result <= PCRE2_ERROR_UTF8_ERR1 && result >= PCRE2_ERROR_UTF8_ERR21;
}

}  // namespace

const char* MatchErrorText(int engineResult) {
    if (engineResult >= 0 || engineResult == PCRE2_ERROR_NOMATCH) {
        return nullptr;
    }
    if (IsUtf8Error(engineResult)) {
        return "Bad UTF8";
    }
    switch (engineResult) {
        case PCRE2_ERROR_NULL:
            return "Null error";
        case PCRE2_ERROR_BADOPTION:
            return "Bad option";
        case PCRE2_ERROR_BADMAGIC:
        case PCRE2_ERROR_BADMODE:
            return "Invalid compiled pattern";
        case PCRE2_ERROR_INTERNAL:
            // An item of the compiled pattern the engine does not know: a damaged pattern.
            return "Unknown node";
        case PCRE2_ERROR_NOMEMORY:
            return "Not enough memory";
        case PCRE2_ERROR_MATCHLIMIT:
            return "Match limit";
        default:
            return "Matching error";
    }
}

const char* Captures::At(std::int32_t index) const {
    if (index < 0 || index >= Count()) {
        return nullptr;
    }
    return texts_[static_cast<std::size_t>(index)].get();
}

void Captures::Append(const char* text, std::size_t length) {
    if (text == nullptr) {
        // The null entry keeps later entries at the index of their group.
        texts_.emplace_back();
        return;
    }
    // Stops at a terminator within the range: for the three characters b, NUL, c only one is
    // copied.
    const std::size_t copied = strnlen(text, length);
    auto copy = std::make_unique<char[]>(copied + 1);
    std::memcpy(copy.get(), text, copied);
    copy[copied] = '\0';
    texts_.push_back(std::move(copy));
}

void Matcher::CodeFree::operator()(pcre2_code* code) const {
    pcre2_code_free(code);
}

void Matcher::MatchDataFree::operator()(pcre2_match_data* data) const {
    pcre2_match_data_free(data);
}

Matcher::Matcher(const char* pattern, bool caseInsensitive) {
    if (pattern == nullptr) {
        // The matcher stays usable, but Match reports "Null error" until Compile has succeeded.
        return;
    }
    if (Compile(pattern, caseInsensitive) != 0) {
        // Passed on before the throw, because lastMessage_ points into this object, which the
        // caller never gets once the constructor fails.
        SetErrorText(lastMessage_);
        throw std::invalid_argument("Invalid matcher pattern");
    }
}

Matcher::~Matcher() = default;

int Matcher::Compile(const char* pattern, bool caseInsensitive) {
    // The old pattern goes first, so a failed Compile leaves no pattern at all. A stored subject
    // is kept.
    compiled_.reset();
    matchCount_ = 0;
    lastMessage_ = nullptr;
    errorOffset_ = 0;
    if (pattern == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The pattern's UTF-8 is checked: compiling unchecked text that is not UTF-8 has no defined
    // behaviour in the engine.
    const std::uint32_t options = PCRE2_UTF | (caseInsensitive ? PCRE2_CASELESS : 0u);
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                                  &error, &offset, nullptr));
    if (compiled_ == nullptr) {
        // A negative result means the engine could not supply its whole message, and a fixed text
        // takes its place.
        if (pcre2_get_error_message(error, reinterpret_cast<PCRE2_UCHAR*>(messageBuffer_),
                                    sizeof messageBuffer_) < 0) {
            std::strcpy(messageBuffer_, "Invalid pattern");
        }
        lastMessage_ = messageBuffer_;
        // Counted in bytes from 0: the stray parenthesis in "ab)" is at 2.
        errorOffset_ = static_cast<std::int32_t>(offset);
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return 0;
}

int Matcher::SetSubject(const char* text, std::int32_t length) {
    if (text == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (length < 0) {
        const std::size_t whole = std::strlen(text);
        // Compared while still a size_t, since narrowing a longer length first could turn it into
        // a small or negative one.
        if (whole > static_cast<std::size_t>(INT32_MAX - 512)) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
        length = static_cast<std::int32_t>(whole);
    }
    // SubjectCapacityFor adds at most 512, so this bound keeps its sum from overflowing.
    if (length > INT32_MAX - 512) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Equality also reallocates, because the terminator needs one byte more than the length. The
    // buffer never shrinks: 600 characters make it 1024 bytes, and shorter subjects reuse those.
    if (length >= subjectCapacity_) {
        subjectCapacity_ = SubjectCapacityFor(length);
        subject_ = std::make_unique<char[]>(static_cast<std::size_t>(subjectCapacity_));
    }
    std::memcpy(subject_.get(), text, static_cast<std::size_t>(length));
    subject_[static_cast<std::size_t>(length)] = '\0';
    subjectLength_ = length;
    // The old count belonged to the previous subject.
    matchCount_ = 0;
    return 0;
}

int Matcher::Match(const char* text, std::int32_t length, Captures* captures) {
    matchCount_ = 0;
    if (text == nullptr || compiled_ == nullptr) {
        lastMessage_ = MatchErrorText(PCRE2_ERROR_NULL);
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // An explicit length may cover zero bytes, which strlen would stop at.
    const std::size_t subjectLength = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    // Match data sized from the pattern has room for every group, so no substring is ever
    // dropped for want of space.
    const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(compiled_.get(), nullptr));
    if (data == nullptr) {
        lastMessage_ = MatchErrorText(PCRE2_ERROR_NOMEMORY);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    // Starts at offset 0 with no options, so a match anywhere in the text counts unless the
    // pattern has its own anchors. The engine also checks the text's UTF-8 here and returns one of
    // its UTF-8 errors for bad input.
    const int result = pcre2_match(compiled_.get(), reinterpret_cast<PCRE2_SPTR>(text), subjectLength, 0, 0,
                                   data.get(), nullptr);
    // Not a failure: the count stays 0, and captures from an earlier match are left as they were.
    if (result == PCRE2_ERROR_NOMATCH) {
        return 0;
    }
    if (result < 0) {
        lastMessage_ = MatchErrorText(result);
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    if (captures != nullptr) {
        try {
            captures->Clear();
            const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
            // The result is the highest group that took part plus one, so trailing unset groups
            // get no entry: "(x)|(y)" on "x" yields two entries, on "y" three.
            for (int i = 0; i < result; ++i) {
                const PCRE2_SIZE start = offsets[2 * i];
                const PCRE2_SIZE end = offsets[2 * i + 1];
                // The unsigned difference end - start is used only when it is positive.
                const bool unsetOrEmpty = start == PCRE2_UNSET || start >= end;
                captures->Append(unsetOrEmpty ? nullptr : text + start, unsetOrEmpty ? 0 : end - start);
            }
        } catch (const std::bad_alloc&) {
            // Drops the entries built so far, so the caller never sees half a set; the match count
            // is still 0.
            captures->Clear();
            lastMessage_ = kCapturesFailed;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
    }
    matchCount_ = result;
    return 1;
}

int Matcher::MatchSubject() {
    // The length starts at -1, so an empty subject of length 0 counts as set and is matched.
    if (subjectLength_ < 0) {
        matchCount_ = 0;
        lastMessage_ = kSubjectNotSet;
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return Match(subject_.get(), subjectLength_, nullptr);
}

}  // namespace sorvan

// The width chose the names of pcre2.h's functions above; no source after this one in a unit
// sees it.
#undef PCRE2_CODE_UNIT_WIDTH
