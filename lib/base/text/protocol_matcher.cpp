/*
 * Holds a subject text and, for each group, the spans that a derived class's Match records in it.
 * SetSubject starts a round by dropping the old copy, captures and state; Match then reads the
 * subject and calls AddCapture, which admits only spans inside it. The capture readers find their
 * span through CaptureAt, and GetCapture and DupCapture copy from the subject at that moment. A
 * subject read in place must therefore live until its last capture has been fetched, not just
 * until Match returns.
 */
#include "lib/base/text/protocol_matcher.h"

#include <cstring>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int32_t kGroupFanOut = 64;

}  // namespace

ProtocolMatcher::ProtocolMatcher(std::int32_t groupCount) {
    // The count must not be negative: cast to size_t it would exceed what reserve accepts.
    groups_.reserve(static_cast<std::size_t>(groupCount));
    for (std::int32_t i = 0; i < groupCount; ++i) {
        groups_.emplace_back(kGroupFanOut, static_cast<std::int32_t>(sizeof(ProtocolCapture)));
    }
}

ProtocolMatcher::~ProtocolMatcher() = default;

const char* ProtocolMatcher::GroupName(std::int32_t) const {
    return nullptr;
}

const char* ProtocolMatcher::StateName(std::int32_t) const {
    return nullptr;
}

void ProtocolMatcher::SetSubject(const char* text, bool copy) {
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    SetSubject(text == nullptr || length > INT32_MAX - 1 ? -1 : static_cast<std::int32_t>(length), text,
               copy);
}

void ProtocolMatcher::SetSubject(std::int32_t length, const char* data, bool copy) {
    // `data` must not point into the matcher's own copy, such as a result of GetCaptureInPlace,
    // because that copy is freed here before `data` is read.
    ownedSubject_.reset();
    subject_ = nullptr;
    subjectLength_ = -1;
    ClearCaptures();
    matchState_ = -1;
    // Length 0 is a real, empty subject. A refused one leaves length -1, with which AddCapture
    // rejects every span.
    if (data == nullptr || length < 0) {
        return;
    }
    if (copy) {
        ownedSubject_ = std::make_unique<char[]>(static_cast<std::size_t>(length) + 1);
        std::memcpy(ownedSubject_.get(), data, static_cast<std::size_t>(length));
        ownedSubject_[static_cast<std::size_t>(length)] = '\0';
        data = ownedSubject_.get();
    }
    subject_ = data;
    subjectLength_ = length;
}

std::int32_t ProtocolMatcher::CaptureCount(std::int32_t group) const {
    if (group < 0 || group >= static_cast<std::int32_t>(groups_.size())) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return groups_[static_cast<std::size_t>(group)].Count();
}

std::int32_t ProtocolMatcher::AddCapture(std::int32_t group, std::int32_t start, std::int32_t length) {
    // Subtracting avoids the overflow that start + length could cause. In a subject of 6 bytes,
    // start 5 with length 1 passes and with length 2 fails; start 6 with length 0 is an empty
    // capture at the end; start 7 makes the right side -1, which no valid length meets.
    const bool inSubject =
        start >= 0 && length >= 0 && subjectLength_ >= 0 && length <= subjectLength_ - start;
    if (group < 0 || group >= static_cast<std::int32_t>(groups_.size()) || !inSubject) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    auto* capture = static_cast<ProtocolCapture*>(groups_[static_cast<std::size_t>(group)].Append());
    capture->start = start;
    capture->length = length;
    return 0;
}

const ProtocolCapture* ProtocolMatcher::CaptureAt(std::int32_t group, std::int32_t n) const {
    if (group < 0 || group >= static_cast<std::int32_t>(groups_.size()) || n < 0 ||
        n >= groups_[static_cast<std::size_t>(group)].Count()) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    return static_cast<const ProtocolCapture*>(groups_[static_cast<std::size_t>(group)].At(n));
}

const char* ProtocolMatcher::GetCapture(std::int32_t group, std::int32_t n) {
    const ProtocolCapture* capture = CaptureAt(group, n);
    if (capture == nullptr) {
        return nullptr;
    }
    // The comparison is >= because the terminator needs a byte too. The new size is the next
    // multiple of 16 above the length: 15 gives 16, 16 gives 32. Even an empty capture allocates
    // on the first call, as the size starts at 0.
    if (capture->length >= captureBufferSize_) {
        captureBufferSize_ = (capture->length | 15) + 1;
        captureBuffer_ = std::make_unique<char[]>(static_cast<std::size_t>(captureBufferSize_));
    }
    std::memcpy(captureBuffer_.get(), subject_ + capture->start, static_cast<std::size_t>(capture->length));
    captureBuffer_[static_cast<std::size_t>(capture->length)] = '\0';
    return captureBuffer_.get();
}

char* ProtocolMatcher::GetCaptureInPlace(std::int32_t group, std::int32_t n) {
    const ProtocolCapture* capture = CaptureAt(group, n);
    if (capture == nullptr) {
        return nullptr;
    }
    // Writing a terminator into the caller's text would change (or overrun) memory the matcher
    // was only lent; the owned copy has room for one after its last byte.
    if (ownedSubject_ == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    char* start = ownedSubject_.get() + capture->start;
    // This overwrites the subject byte after the capture, so a capture read later that covers that
    // byte finds a zero there.
    start[capture->length] = '\0';
    return start;
}

std::int32_t ProtocolMatcher::GetCaptureSpan(std::int32_t group, std::int32_t n, std::int32_t* start,
                                             std::int32_t* length) const {
    const ProtocolCapture* capture = CaptureAt(group, n);
    if (capture == nullptr) {
        return -1;
    }
    *start = capture->start;
    *length = capture->length;
    return 0;
}

std::unique_ptr<char[]> ProtocolMatcher::DupCapture(std::int32_t group, std::int32_t n) const {
    const ProtocolCapture* capture = CaptureAt(group, n);
    if (capture == nullptr) {
        return nullptr;
    }
    auto copy = std::make_unique<char[]>(static_cast<std::size_t>(capture->length) + 1);
    std::memcpy(copy.get(), subject_ + capture->start, static_cast<std::size_t>(capture->length));
    copy[static_cast<std::size_t>(capture->length)] = '\0';
    return copy;
}

std::int32_t ProtocolMatcher::GroupIndex(const char* name) const {
    return IndexOfName(&ProtocolMatcher::GroupName, name);
}

std::int32_t ProtocolMatcher::StateIndex(const char* name) const {
    return IndexOfName(&ProtocolMatcher::StateName, name);
}

std::int32_t ProtocolMatcher::IndexOfName(NameOf nameOf, const char* name) const {
    if (name == nullptr) {
        return -1;
    }
    for (std::int32_t i = 0;; ++i) {
        // The call through the member pointer is still virtual, so a derived class's override
        // answers. Such an override must return null past its last index, since nothing else ends
        // an unsuccessful search.
        const char* candidate = (this->*nameOf)(i);
        if (candidate == nullptr) {
            return -1;
        }
        if (std::strcmp(candidate, name) == 0) {
            return i;
        }
    }
}

void ProtocolMatcher::ClearCaptures() {
    for (BTreeArray& group : groups_) {
        group.Clear();
    }
}

bool ProtocolMatcher::Matches(ProtocolMatcher& matcher, const char* text, std::int32_t maxLength) {
    // Looking at one byte more than the limit is enough to tell a text that is too long, and once
    // this test passes, a terminator is known to lie within reach of SetSubject's strlen.
    if (text == nullptr || maxLength < 0 ||
        strnlen(text, static_cast<std::size_t>(maxLength) + 1) > static_cast<std::size_t>(maxLength)) {
        return false;
    }
    matcher.SetSubject(text, false);
    matcher.Match(0);
    // Match's own result can be ignored: SetSubject has put the state to -1, so a run that gives
    // up without setting it counts as no match.
    return matcher.GetMatchState() == 1;
}

}  // namespace sorvan
