/*
 * Builds, changes and checks a single filter action. The setters store what they are given within
 * their limits, and only SetKind looks at another field, the target, so the order of calls
 * matters. IsValid is a separate step that judges the finished combination.
 */
#include "lib/filters/action.h"

#include "lib/base/text/ascii_case.h"

namespace sorvan::WMFilters {

namespace {

bool IsTrashFolder(const char* target) {
    return target != nullptr && AsciiEqualIgnoreCase(target, "Trash");
}

}  // namespace

Action::Action(std::int32_t kind, const char* target, std::int32_t days, const char* subject,
               const char* text, bool copy)
    : copy_(copy) {
    // Must come before SetKind, which reads the target: kind 1 with "trash" is then stored as kind
    // 3. A later SetTarget does not revisit the kind.
    SetTarget(target);
    SetKind(kind);
    SetDays(days);
    SetSubject(subject);
    SetText(text);
}

// Copies the kind directly instead of through SetKind, so a file-into that was given "Trash" after
// its kind stays a file-into in the copy.
Action::Action(const Action& other)
    : kind_(other.kind_),
      days_(other.days_),
      attachment_(other.attachment_),
      before_(other.before_),
      copy_(other.copy_),
      markState_(other.markState_) {
    SetTarget(other.GetTarget());
    SetSubject(other.GetSubject());
    SetText(other.GetText());
    for (std::int32_t i = 0; i < other.AddressCount(); ++i) {
        AddAddress(other.Address(i));
    }
}

int Action::SetKind(std::int32_t kind) {
    if (kind < 0 || kind >= kActionKindCount) {
        return -1;
    }
    kind_ = kind == kActionFileInto && IsTrashFolder(GetTarget()) ? kActionTrash : kind;
    return 0;
}

// Takes 64 bits so that a huge number is clamped before it is narrowed.
int Action::SetDays(std::int64_t days) {
    if (days > kMostDays) {
        days_ = kMostDays;
        return -1;
    }
    if (days < kLeastDays) {
        days_ = kLeastDays;
        return -1;
    }
    days_ = static_cast<std::int32_t>(days);
    return 0;
}

int Action::SetMarkState(std::int32_t state) {
    if (state < 0 || state >= kMarkStateCount) {
        return -1;
    }
    markState_ = state;
    return 0;
}

int Action::AddAddress(const char* address) {
    if (address == nullptr) {
        return -1;
    }
    addresses_.Append(StrNDup(address, kMostAddressLength));
    return 0;
}

int Action::RemoveAddress(std::int32_t i) {
    // Take hands the buffer over, so it must be freed here; null means there is no such entry.
    char* address = addresses_.Take(i);
    if (address == nullptr) {
        return -1;
    }
    delete[] address;
    return 0;
}

bool Action::IsValid() const {
    switch (kind_) {
        case kActionFileInto:
        case kActionFileIntoCopy:
        case kActionRedirect:
            return GetTarget() != nullptr;
        case kActionForward:
            return GetTarget() != nullptr || GetText() != nullptr;
        case kActionVacation:
        case kActionReject:
        case kActionReplace:
        case kActionIConfirmation:
            return GetText() != nullptr;
        case kActionDiscard:
            return GetTarget() == nullptr;
        case kActionTagSubject:
            return GetSubject() != nullptr;
        case kActionTrash:
        case kActionAddToAddressbook:
        case kActionRestoreMessage:
        case kActionMarkMessage:
        case kActionStop:
            return true;
        // Covers kActionNone, so a new action is invalid until it gets a kind.
        default:
            return false;
    }
}

}  // namespace sorvan::WMFilters
