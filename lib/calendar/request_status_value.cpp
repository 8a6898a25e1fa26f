/*
 * Builds, copies, writes and prints a value made of three text parts, of which only the last may
 * be absent. The constructors fill in the first two even when given null, so Write and PrintTo use
 * them unchecked and test only the third. Clone runs the copy constructor, which deep-copies the
 * parts, so a clone shares no text with its source.
 */
#include "lib/calendar/request_status_value.h"

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// For the copy constructor, which reports exhaustion by throwing (NewOrNull turns it into null).
StrValueRestricted* ClonePart(const StrValueRestricted* part) {
    if (part == nullptr) {
        return nullptr;
    }
    Value* clone = part->Clone();
    // A null part means absent, but a null clone means memory ran out. Throwing keeps a failed
    // copy from passing for a value that has no extra part.
    if (clone == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<StrValueRestricted*>(clone);
}

}  // namespace

RequestStatusValue::RequestStatusValue(StrValueRestricted* code, StrValueRestricted* description,
                                       StrValueRestricted* extra)
    : code_(PartOrEmpty(code)), description_(PartOrEmpty(description)), extra_(extra) {}

RequestStatusValue::RequestStatusValue(const char* codeText, const char* descriptionText,
                                       const char* extraText)
    : code_(new StrValueRestricted(codeText)),
      description_(new StrValueRestricted(descriptionText)),
      extra_(extraText != nullptr ? new StrValueRestricted(extraText) : nullptr) {}

RequestStatusValue::RequestStatusValue(const RequestStatusValue& other)
    : Value(other),
      code_(ClonePart(other.code_.get())),
      description_(ClonePart(other.description_.get())),
      extra_(ClonePart(other.extra_.get())) {}

int RequestStatusValue::GetType() const {
    return kValueRequestStatus;
}

Value* RequestStatusValue::Clone() const {
    return NewOrNull<RequestStatusValue>(*this);
}

int RequestStatusValue::Write(Stream* stream, const char* /*context*/) {
    // Stops at the first piece that fails, leaving earlier pieces in the stream. The separators go
    // out bare while a semicolon inside a part gets a backslash, so a reader can still tell the
    // parts apart.
    if (code_->WriteEscaped(stream) != 0 || WriteBytes(stream, ";") != 0 ||
        description_->WriteEscaped(stream) != 0) {
        return -1;
    }
    if (extra_ == nullptr) {
        return 0;
    }
    if (WriteBytes(stream, ";") != 0) {
        return -1;
    }
    return extra_->WriteEscaped(stream);
}

void RequestStatusValue::PrintTo(std::string* out) const {
    code_->PrintTo(out);
    out->append(" / ");
    description_->PrintTo(out);
    if (extra_ != nullptr) {
        out->append(" / ");
        extra_->PrintTo(out);
    }
}

}  // namespace sorvan::Calendar
