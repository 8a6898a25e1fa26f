#include "lib/calendar/value.h"

#include <string>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/str_value.h"
#include "platform/win32/error.h"

namespace sorvan::Calendar {

Value::~Value() {
    // Unlinked one by one, so that a long chain cannot exhaust the stack by recursion.
    std::unique_ptr<Value> rest = std::move(next_);
    while (rest) {
        rest = std::move(rest->next_);
    }
}

int Value::WriteRaw(Stream* stream) {
    return Write(stream, nullptr);
}

bool Value::SetNext(Value* value, bool sameKindOnly) {
    if (value != nullptr && sameKindOnly && value->GetType() != GetType()) {
        return false;
    }
    // The value replaced belongs to the caller, who took it from the chain before.
    static_cast<void>(next_.release());
    next_.reset(value);
    return true;
}

int Value::CopyTextTo(StrValue* target) {
    if (target == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    StringStream text;
    if (WriteRaw(&text) != 0) {
        return -1;
    }
    target->Assign(std::string(text.Text()).c_str());
    return 0;
}

Value* Value::CloneChain(Value** lastClone) const {
    std::unique_ptr<Value> first(Clone());
    if (!first) {
        return nullptr;
    }
    Value* last = first.get();
    for (const Value* source = GetNext(); source != nullptr; source = source->GetNext()) {
        Value* clone = source->Clone();
        if (clone == nullptr) {
            return nullptr;
        }
        last->next_.reset(clone);
        last = clone;
    }
    if (lastClone != nullptr) {
        *lastClone = last;
    }
    return first.release();
}

}  // namespace sorvan::Calendar
