// What a filter does to a message: one action of a kind (filter_names.h) with the texts and flags
// that kind uses. Results: 0 for success, -1 for a refusal that changes nothing (SetDays stores a
// clamped value and still answers -1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/text/owned_string.h"
#include "lib/filters/filter_list.h"
#include "lib/filters/filter_names.h"

namespace sorvan {
class Stream;
}

namespace sorvan::WMFilters {

// Vacation days: 1 to 70, 7 for a new action.
inline constexpr std::int32_t kLeastDays = 1;
inline constexpr std::int32_t kMostDays = 70;
inline constexpr std::int32_t kDefaultDays = 7;
// A vacation address keeps at most this many characters.
inline constexpr std::size_t kMostAddressLength = 256;

class Action {
public:
    Action() = default;
    // Kind through SetKind (after the target), days through SetDays.
    Action(std::int32_t kind, const char* target, std::int32_t days, const char* subject, const char* text,
           bool copy);
    Action(const Action& other);
    Action& operator=(const Action&) = delete;

    // Refused outside 0 to 15. A file-into (kind 1) whose target is "Trash" (any case) becomes kind 3.
    int SetKind(std::int32_t kind);
    void SetTarget(const char* target) { AssignText(target_, target); }
    // 1 to 70 stored as they are (0). Above 70 stores 70, 0 or below stores 1; both answer -1.
    int SetDays(std::int64_t days);
    void SetSubject(const char* subject) { AssignText(subject_, subject); }
    void SetText(const char* text) { AssignText(text_, text); }
    void SetAttachment(bool attachment) { attachment_ = attachment; }
    void SetBefore(bool before) { before_ = before; }
    void SetCopy(bool copy) { copy_ = copy; }
    // Refused outside 0 to 4: the writer has no name for another state.
    int SetMarkState(std::int32_t state);

    std::int32_t GetKind() const { return kind_; }
    const char* GetTarget() const { return target_.Get(); }
    std::int32_t GetDays() const { return days_; }
    const char* GetSubject() const { return subject_.Get(); }
    const char* GetText() const { return text_.Get(); }
    bool GetAttachment() const { return attachment_; }
    bool GetBefore() const { return before_; }
    bool GetCopy() const { return copy_; }
    std::int32_t GetMarkState() const { return markState_; }
    // The state's name, "" for a state outside 0 to 4.
    const char* MarkStateName() const { return WMFilters::MarkStateName(markState_); }

    // The vacation addresses.
    std::int32_t AddressCount() const { return addresses_.Count(); }
    const char* Address(std::int32_t i) const { return addresses_.At(i); }
    // Keeps at most the first 256 characters; a missing address is refused.
    int AddAddress(const char* address);
    int RemoveAddress(std::int32_t i);
    void ClearAddresses() { addresses_.Clear(); }

    // Whether the kind has what it needs: a target for file-into and redirect, a target or a text
    // for forward, a text for vacation, reject, replace and confirmation, no target for discard, a
    // subject for the subject tag.
    bool IsValid() const;

    // The action's text after the filter's prefix; -1 when a write fails.
    int Write(Stream& stream) const;

private:
    std::int32_t kind_ = kActionNone;
    OwnedString target_;
    std::int32_t days_ = kDefaultDays;
    OwnedString subject_;
    OwnedString text_;
    bool attachment_ = false;
    bool before_ = false;
    TextList addresses_{kTextFanOut};
    bool copy_ = false;
    std::int32_t markState_ = kMarkRead;
};

// The table name of the action's kind.
inline const char* ActionNameOf(const Action& action) {
    return ActionName(action.GetKind());
}

}  // namespace sorvan::WMFilters
