// Which items of a row fetch (table_header_fields.h) fill a contents-table column, as the FETCH
// reply parser builds a row: a view asks for the items of its columns rather than for all a row
// may hold. A column the mapping does not know asks for everything, so no column comes back
// empty that a fetch of everything fills.
#pragma once

#include "mapi/protocol/session/table_header_fields.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The items of the column `tag` (its identifier counts, not its type).
TableFetchItems TableFetchItemsOf(ULONG tag);

}  // namespace sorvan
