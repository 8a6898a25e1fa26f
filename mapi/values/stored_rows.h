// The rows of a table stored in one PT_MV_BINARY property (PR_RECIPIENTS_DATA for a message's
// recipients, PR_RECEIVE_FOLDER_DATA for the store's receive folders): one element per row, in
// the table's order, each the serialised form (without tag) of a PT_MV_BINARY value whose
// elements are the row's property values serialised with their tags.
#pragma once

#include "mapi/values/prop_value.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

inline constexpr ULONG PR_RECIPIENTS_DATA = 0x66051102;
inline constexpr ULONG PR_RECEIVE_FOLDER_DATA = 0x66061102;

// Tables with more rows than this keep only their blind-copy recipients.
inline constexpr ULONG kStoredRowsLimit = 100;

// Writes the rows of `table` into `out` as a PT_MV_BINARY value with `tag`. A table of more than
// kStoredRowsLimit rows stores only the rows whose PR_RECIPIENT_TYPE is MAPI_BCC; when it has
// none, MAPI_E_NOT_FOUND (the caller then stores nothing). A value that cannot be serialised is
// left out of its row. On failure `out` is untouched.
[[nodiscard]] HRESULT SerializeRecipientTable(ITableData* table, ULONG tag, PropValue* out);

// Adds the rows stored in `stored` to `target` when it has no rows (S_OK and no change when it
// has). Elements that do not read as rows are skipped; a row holding a value that does not decode
// ends the restore with 1, keeping the rows added so far; HrModifyRow's failure ends it too.
[[nodiscard]] HRESULT RestoreRecipientTable(const SPropValue* stored, ITableData* target);

}  // namespace sorvan
