// The plain-text companion of a scheduling message: what kind of message a VCALENDAR with a
// METHOD carries (an invitation, an update, a reply, a cancellation ...), for its event, task or
// journal entry, with the start and end times, the location and the description.
#pragma once

#include <cstdint>

namespace sorvan {
class Stream;
}

namespace sorvan::Calendar {

class Component;

// Writes the text to `stream`, each line ending in CR LF (the description, last, without one).
// `component` is a VCALENDAR (its METHOD, PUBLISH when missing, and its first event, task or
// journal entry) or the item itself (PUBLISH). Times are seconds since 1970 in UTC, 0 when
// absent; `dateOnly` shows them without the time of day. 0, or -1 at the first failed write
// (what was written stays); a METHOD above 8 writes nothing.
int WriteITipText(Component* component, std::int64_t start, std::int64_t end, bool dateOnly, Stream* stream);

}  // namespace sorvan::Calendar
