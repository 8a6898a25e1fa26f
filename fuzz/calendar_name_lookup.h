// Named-property look-ups for the calendar targets: the input's mask says which names the store
// knows; each known name gets an identifier from a hash of the name.
#pragma once

#include <cstdint>

#include "mapi/common/calendar/calendar_mapper.h"

namespace sorvan::fuzz {

inline bool HashedNameLookup(std::uint8_t known, const CalendarMapping::NamedName& name, std::uint16_t* id) {
    const std::uint32_t hash = name.number * 2654435761u + (name.string != nullptr ? 7 : 0) + name.set->Data1;
    if ((known & (1u << (hash % 8))) == 0) {
        return false;
    }
    *id = static_cast<std::uint16_t>(0x8000 + hash % 0x7000);
    return true;
}

}  // namespace sorvan::fuzz
