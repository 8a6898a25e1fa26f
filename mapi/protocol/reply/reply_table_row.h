// The table row a reply reader writes for one object: every value of its property list, then the
// row's own columns (whose tags are taken out of the list first, so that no column appears twice).
#pragma once

#include "platform/mapi/mapi_types.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

class PropValueList;

// Writes the row with `table`'s HrModifyRow; a list that cannot be read gives the own columns
// alone. Returns HrModifyRow's result.
HRESULT ModifyRowWithList(ITableData* table, PropValueList* list, const SRow* own);

}  // namespace sorvan
