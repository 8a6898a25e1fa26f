// What message completion needs from outside the back end: the calendar mapper, the look-up of a
// named property by number, and the sticky-note colour the user chose. Each is set by the
// provider at start-up and replaced in tests; unset, completion goes without it (no calendar
// import, no named-property fix-ups, the default note colour).
#pragma once

#include <cstdint>
#include <functional>

#include "lib/base/stream/stream.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

class BodyStructurePart;
class NamedPropCache;
class ProfileContext;
class PropValueList;

// Maps a message's iCalendar part into its properties and recipient rows.
class CalendarMapper {
public:
    virtual ~CalendarMapper() = default;
    // `content` reads the part's decoded bytes (the mapper may stop early). `recipients` may be
    // null; `rfc822` says the part is an embedded message. A failure makes the part count as an
    // attachment; it never fails the open.
    [[nodiscard]] virtual HRESULT ImportCalendar(Stream* content, BodyStructurePart& part,
                                                 ITableData* recipients, NamedPropCache* names,
                                                 PropValueList* list, bool untouched, bool rfc822,
                                                 ProfileContext* context) = 0;
};

struct MessageCompletionServices {
    CalendarMapper* calendar = nullptr;
    // The identifier of the numbered named property (`set`, `number`) in the store's mapping,
    // without creating it; false when it has none. Unset: the named-property cache the open was
    // given is asked.
    std::function<bool(const GUID& set, ULONG number, std::uint16_t* id)> findNamedId;
    // The registry's "NoteColor" of the user (the Office 14.0 key, else 12.0); false when neither
    // holds one.
    std::function<bool(DWORD* color)> readNoteColor;
};

}  // namespace sorvan
