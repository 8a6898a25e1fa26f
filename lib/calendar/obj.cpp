/*
 * Gives the object model its base behaviour: writing fails until a subclass overrides it, and
 * printing goes through the virtual PrintTo.
 */
#include "lib/calendar/obj.h"

#include <cstdio>

#include "platform/win32/error.h"

namespace sorvan::Calendar {

int Obj::Write(Stream* /*stream*/, const char* /*context*/) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

void Obj::Print() const {
    std::string text;
    PrintTo(&text);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace sorvan::Calendar
