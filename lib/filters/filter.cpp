/*
 * Builds, copies and checks a filter, the owner of a list of tests and a list of actions. The Add
 * methods refuse bad arguments before they allocate, then pass a new object to AddExpression or
 * AppendAction, which enforce the size limits and take ownership. Adding does not prove that an
 * entry is complete: IsValid decides that for the whole filter.
 */
#include "lib/filters/filter.h"

#include <cstring>
#include <memory>
#include <string>

namespace sorvan::WMFilters {

// The auxiliary text is not copied. Tests copy themselves through CopyInto because a group has to
// rebuild its children too.
Filter::Filter(const Filter& source, bool keepId, std::int32_t id)
    : enabled_(source.enabled_), id_(keepId ? source.id_ : id), mode_(source.mode_) {
    SetName(source.GetName());
    for (std::int32_t i = 0; i < source.TestCount(); ++i) {
        source.Test(i)->CopyInto(*this, nullptr);
    }
    for (std::int32_t i = 0; i < source.ActionCount(); ++i) {
        actions_.Append(new Action(*source.ActionAt(i)));
    }
}

// Set the auxiliary text after the id, since a new id discards it.
void Filter::SetId(std::int32_t id) {
    id_ = id;
    auxiliary_.Free();
}

void Filter::SetSanitizedName(const char* name) {
    if (name == nullptr) {
        name_.Free();
        return;
    }
    // strnlen stops at the limit, so a name of 300 bytes is cut to 255 without reading the rest.
    std::string clean(name, strnlen(name, kMostReadNameLength));
    for (char& c : clean) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed.
        if (!IsNameChar(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    AssignText(name_, clean.c_str());
}

// A single test beside a group of three gives 4, while TestCount gives 2. The walk visits the
// whole list, so its cost grows with each test added.
std::int32_t Filter::ConditionCount() const {
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < tests_.Count(); ++i) {
        count += tests_.At(i)->TestCount();
    }
    return count;
}

// A filter without tests can be valid, but one without actions or without a name cannot.
bool Filter::IsValid() const {
    const char* name = GetName();
    if (name == nullptr) {
        return false;
    }
    for (const char* at = name; *at != '\0'; ++at) {
        if (!IsNameChar(static_cast<unsigned char>(*at))) {
            return false;
        }
    }
    for (std::int32_t i = 0; i < tests_.Count(); ++i) {
        if (!tests_.At(i)->IsValid()) {
            return false;
        }
    }
    if (actions_.Count() == 0) {
        return false;
    }
    for (std::int32_t i = 0; i < actions_.Count(); ++i) {
        if (!actions_.At(i)->IsValid()) {
            return false;
        }
    }
    return true;
}

int Filter::AddCondition(std::int32_t field, std::int32_t directive, std::int64_t notAndOperator,
                         const char* value, AllofAnyofExpression* group) {
    // The operator sits in the high half: operator 2 with negation 1 arrives as 2 * 2^32 + 1, and
    // the shift gives back 2. The checks below run left to right, so a negative or too large
    // operator is refused before the cast to 32 bits.
    const std::int64_t op = notAndOperator >> 32;
    if (ConditionCount() >= kMostTests || field < 0 || field >= kFieldCount || directive < 0 ||
        directive > 9 || notAndOperator < 0 || op >= kOperatorCount || value == nullptr ||
        !IsValidPair(field, static_cast<std::int32_t>(op))) {
        return -1;
    }
    return AddExpression(new Expression(field, directive, notAndOperator, value), group);
}

int Filter::AddHeaderCondition(const char* headerName, std::int64_t notAndOperator, const char* value,
                               AllofAnyofExpression* group) {
    const std::int64_t op = notAndOperator >> 32;
    if (ConditionCount() >= kMostTests || notAndOperator < 0 || op >= kOperatorCount || value == nullptr ||
        !IsValidPair(kFieldCustomHeader, static_cast<std::int32_t>(op))) {
        return -1;
    }
    return AddExpression(new Expression(headerName, notAndOperator, value), group);
}

bool Filter::RemoveTest(std::int32_t i) {
    // The pointer frees the entry on return. Pointers from Test(i), and a group kept for later
    // adds, are dead after that.
    std::unique_ptr<ExpressionBase> taken(tests_.Take(i));
    return taken != nullptr;
}

bool Filter::RemoveAction(std::int32_t i) {
    std::unique_ptr<Action> taken(actions_.Take(i));
    return taken != nullptr;
}

int Filter::AddExpression(ExpressionBase* test, AllofAnyofExpression* group) {
    // Owned from the first line, so a refusal frees the test; the caller must not touch it after a
    // -1.
    std::unique_ptr<ExpressionBase> owned(test);
    if (owned == nullptr || ConditionCount() >= kMostTests) {
        return -1;
    }
    if (group != nullptr) {
        group->Add(owned.release());
    } else {
        tests_.Append(owned.release());
    }
    return 0;
}

int Filter::AppendAction(Action* action) {
    std::unique_ptr<Action> owned(action);
    if (owned == nullptr || actions_.Count() >= kMostActions) {
        return -1;
    }
    actions_.Append(owned.release());
    return 0;
}

int Filter::AddAction(std::int32_t kind, const char* target, bool copy) {
    const bool kindAllowed = (kind >= kActionFileInto && kind <= kActionForward) || kind == kActionDiscard;
    // Only trash and discard may lack a target. A discard that is given one is stored, but
    // Action::IsValid then rejects it.
    if (!kindAllowed || (target == nullptr && kind != kActionTrash && kind != kActionDiscard)) {
        return -1;
    }
    auto action = std::make_unique<Action>();
    // The kind before the target: a file-into to "Trash" stays a file-into here.
    action->SetKind(kind);
    action->SetTarget(target);
    action->SetCopy(copy);
    return AppendAction(action.release());
}

int Filter::AddRedirectAction(const char* address) {
    if (address == nullptr) {
        return -1;
    }
    auto action = std::make_unique<Action>();
    action->SetKind(kActionRedirect);
    action->SetTarget(address);
    return AppendAction(action.release());
}

int Filter::AddForwardAction(const char* address, const char* text, bool attachment) {
    // Stricter than Action::IsValid, which accepts a forward with either the address or the text.
    if (address == nullptr || text == nullptr) {
        return -1;
    }
    auto action = std::make_unique<Action>();
    action->SetKind(kActionForward);
    action->SetTarget(address);
    action->SetText(text);
    action->SetAttachment(attachment);
    return AppendAction(action.release());
}

int Filter::AddVacationAction(std::int32_t days, const char* subject, const char* text) {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionVacation);
    // Zero is replaced first, because SetDays would turn it into 1. Its -1 is ignored on purpose
    // of clamping: 100 is stored as 70.
    action->SetDays(days == 0 ? kDefaultDays : days);
    action->SetSubject(subject);
    action->SetText(text);
    return AppendAction(action.release());
}

// A null text is not refused here, but the filter then fails IsValid.
int Filter::AddRejectAction(const char* text) {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionReject);
    action->SetText(text);
    return AppendAction(action.release());
}

int Filter::AddReplaceAction(const char* text) {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionReplace);
    action->SetText(text);
    return AppendAction(action.release());
}

int Filter::AddTagSubjectAction(bool before, const char* text) {
    if (text == nullptr) {
        return -1;
    }
    auto action = std::make_unique<Action>();
    action->SetKind(kActionTagSubject);
    action->SetBefore(before);
    // The tag goes into the subject, the field IsValid requires for this kind.
    action->SetSubject(text);
    return AppendAction(action.release());
}

int Filter::AddAddToAddressbookAction() {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionAddToAddressbook);
    return AppendAction(action.release());
}

int Filter::AddRestoreMessageAction(const char* folder) {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionRestoreMessage);
    action->SetTarget(folder);
    return AppendAction(action.release());
}

int Filter::AddMarkMessageAction(const char* stateName) {
    // The name is resolved first, so an unknown state adds nothing.
    const std::int32_t state = MarkStateIndex(stateName);
    if (state < 0) {
        return -1;
    }
    auto action = std::make_unique<Action>();
    action->SetKind(kActionMarkMessage);
    action->SetMarkState(state);
    return AppendAction(action.release());
}

int Filter::AddIConfirmationAction(const char* subject, const char* text) {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionIConfirmation);
    action->SetSubject(subject);
    action->SetText(text);
    return AppendAction(action.release());
}

// The kind alone makes a stop valid, so this fails only when the action list is full.
int Filter::AddStopAction() {
    auto action = std::make_unique<Action>();
    action->SetKind(kActionStop);
    return AppendAction(action.release());
}

}  // namespace sorvan::WMFilters
