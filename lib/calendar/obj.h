// The root of the calendar object model: components, properties, parameters and values.
#pragma once

#include <string>

namespace sorvan {
class Stream;
}

namespace sorvan::Calendar {

class Obj {
public:
    virtual ~Obj() = default;

    // The kind: a row of the component, property or parameter table, or a value kind.
    virtual int GetType() const = 0;

    // Appends a debug rendering of the object to `out`.
    virtual void PrintTo(std::string* out) const = 0;

    // Writes the object's iCalendar text; 0 when all of it was taken, -1 otherwise. `context` is
    // the name of the parameter a value is written for, null for a property's value. This
    // default fails with ERROR_INVALID_FUNCTION: only the classes that can write override it.
    virtual int Write(Stream* stream, const char* context);

    // The debug rendering, on standard output.
    void Print() const;

protected:
    Obj() = default;
    Obj(const Obj&) = default;
    Obj& operator=(const Obj&) = default;
};

}  // namespace sorvan::Calendar
