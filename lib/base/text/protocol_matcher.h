// The base of the small matchers that decide whether a text has the form of a protocol element
// (a date and time, the local part or the domain of an address) and record, while deciding,
// where its parts lie: each part found is a capture {start, length} appended to its group.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/base/container/btree_array.h"

namespace sorvan {

struct ProtocolCapture {
    std::int32_t start;   // byte offset in the subject
    std::int32_t length;  // bytes
};

class ProtocolMatcher {
public:
    virtual ~ProtocolMatcher();
    ProtocolMatcher(const ProtocolMatcher&) = delete;
    ProtocolMatcher& operator=(const ProtocolMatcher&) = delete;

    // Runs the matcher over the subject (flags are unused; pass 0). -1 at once, without
    // touching the match state, when no subject is set. Captures are emptied only by
    // SetSubject, so a second run appends a second set.
    virtual std::int32_t Match(std::int32_t flags) = 0;
    // No group of any matcher has a name.
    virtual const char* GroupName(std::int32_t index) const;
    // The name of a state of the matcher's scanner, or null.
    virtual const char* StateName(std::int32_t state) const;

    // The subject is `text` up to its terminator, or `length` bytes at `data`. With `copy` the
    // matcher keeps its own terminated copy; otherwise the caller's memory is read in place and
    // must outlive the matching. Either empties every group and resets the match state to -1.
    void SetSubject(const char* text, bool copy);
    void SetSubject(std::int32_t length, const char* data, bool copy);

    // -1 until a match has run; then the scanner state in which the scan stopped.
    std::int32_t GetMatchState() const { return matchState_; }
    void SetMatchState(std::int32_t state) { matchState_ = state; }

    // The number of captures in the group; -1 (ERROR_BAD_ARGUMENTS) for a group out of range.
    std::int32_t CaptureCount(std::int32_t group) const;
    // Appends a capture. -1 (ERROR_BAD_ARGUMENTS) for a group out of range or a span outside
    // the subject, so that no later query can read past it.
    std::int32_t AddCapture(std::int32_t group, std::int32_t start, std::int32_t length);
    // Capture n of the group as a terminated text in the matcher's buffer, valid until the next
    // GetCapture or the matcher's end. Null (ERROR_BAD_ARGUMENTS) for a group or n out of range.
    const char* GetCapture(std::int32_t group, std::int32_t n);
    // Capture n terminated in place in the subject. Only a subject the matcher copied can be
    // written to: null with ERROR_INVALID_FUNCTION for a subject read in place.
    char* GetCaptureInPlace(std::int32_t group, std::int32_t n);
    // 0 with the capture's start and length, or -1 (ERROR_BAD_ARGUMENTS).
    std::int32_t GetCaptureSpan(std::int32_t group, std::int32_t n, std::int32_t* start,
                                std::int32_t* length) const;
    // A new terminated copy of the capture, or null (ERROR_BAD_ARGUMENTS).
    std::unique_ptr<char[]> DupCapture(std::int32_t group, std::int32_t n) const;

    // The first index whose GroupName (StateName) equals the name exactly, asking 0, 1, 2, ...
    // until a name is null; -1 when none does.
    std::int32_t GroupIndex(const char* name) const;
    std::int32_t StateIndex(const char* name) const;

    void ClearCaptures();

    // False for a null text or one longer than maxLength bytes; otherwise matches the text in
    // place and tells whether the match state is then 1.
    static bool Matches(ProtocolMatcher& matcher, const char* text, std::int32_t maxLength);

protected:
    explicit ProtocolMatcher(std::int32_t groupCount);

    const char* Subject() const { return subject_; }
    std::int32_t SubjectLength() const { return subjectLength_; }

private:
    using NameOf = const char* (ProtocolMatcher::*)(std::int32_t) const;

    std::int32_t IndexOfName(NameOf nameOf, const char* name) const;
    const ProtocolCapture* CaptureAt(std::int32_t group, std::int32_t n) const;

    const char* subject_ = nullptr;
    std::int32_t subjectLength_ = -1;
    std::unique_ptr<char[]> captureBuffer_;
    std::int32_t captureBufferSize_ = 0;
    std::vector<BTreeArray> groups_;
    std::int32_t matchState_ = -1;
    std::unique_ptr<char[]> ownedSubject_;
};

}  // namespace sorvan
