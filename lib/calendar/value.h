// The base of the typed values that properties and parameters hold. The values of one property
// or parameter form a chain through their next pointers; a value owns the rest of its chain.
#pragma once

#include <memory>

#include "lib/calendar/obj.h"

namespace sorvan::Calendar {

class StrValue;

class Value : public Obj {
public:
    // Destroys the rest of the chain too.
    ~Value() override;

    // The value's iCalendar text. `context` is the name of the parameter the value belongs to,
    // or null for a property's value; text values protect the line and parameter structure
    // according to it.
    int Write(Stream* stream, const char* context) override = 0;

    // A new value of the same kind with equal contents and no next value; null (with
    // ERROR_NOT_ENOUGH_MEMORY) when memory is exhausted.
    virtual Value* Clone() const = 0;

    // The value as plain text for a reader rather than for an iCalendar line: text values come
    // out as they are (line breaks kept), every other kind as its iCalendar text.
    virtual int WriteRaw(Stream* stream);

    Value* GetNext() const { return next_.get(); }

    // Stores `value` as the next value and returns true. With `sameKindOnly`, a value of another
    // kind is refused (false, nothing changed). The value replaced is not destroyed: it belongs
    // to the caller from now on. A null value clears the link.
    bool SetNext(Value* value, bool sameKindOnly);

    // Assigns the plain text of this value (WriteRaw) to `target`. 0, or -1 for a null target or
    // a failed write.
    int CopyTextTo(StrValue* target);

    // Clones this value and every value after it, linked the same way; `lastClone` receives the
    // last clone. Null when memory is exhausted (nothing is left allocated).
    Value* CloneChain(Value** lastClone = nullptr) const;

protected:
    Value() = default;
    // A copy is not linked to anything.
    Value(const Value& /*other*/) : Obj() {}
    Value& operator=(const Value& /*other*/) { return *this; }

private:
    std::unique_ptr<Value> next_;
};

}  // namespace sorvan::Calendar
