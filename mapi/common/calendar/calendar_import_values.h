// The import's readers of calendar values: a property's first value as text, as a date, and the
// numbers the export writes into X- properties.
#pragma once

#include <cstdint>

#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/str_value.h"

namespace sorvan::CalendarMapping {

// The iTIP methods of a root's METHOD, as the calendar model codes them.
enum ItipMethod : std::uint8_t {
    kItipNone = 0,
    kItipPublish = 1,
    kItipRequest = 2,
    kItipReply = 3,
    kItipAdd = 4,
    kItipCancel = 5,
    kItipRefresh = 6,
    kItipCounter = 7,
    kItipDeclineCounter = 8,
};

// The value when it is of a text kind (CAL-ADDRESS, TEXT, quoted or relaxed text), else null.
inline const Calendar::StrValue* TextOf(const Calendar::Value* value) {
    if (value == nullptr || !Calendar::IsTextKind(value->GetType())) {
        return nullptr;
    }
    return static_cast<const Calendar::StrValue*>(value);
}

inline const Calendar::DateTimeValue* DateOf(const Calendar::Value* value) {
    return Calendar::AsDateTimeValue(value);
}

// The first property of a custom name, its first value as text.
inline const Calendar::StrValue* CustomText(Calendar::Component* component, const char* name) {
    return TextOf(component->GetCustomPropertyValue(name));
}

// The unsigned decimal number of a custom property (its text, or an INTEGER value kept as
// such): the leading digits, read into at most 32 bits. A text without digits, and one whose
// number needs more than 32 bits (which would wrap or clamp unseen), give 0, the latter logged.
// False when the property is missing or holds neither.
bool CustomNumber32(Calendar::Component* component, const char* name, std::uint32_t* out);

}  // namespace sorvan::CalendarMapping
