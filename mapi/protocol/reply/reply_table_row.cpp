#include "mapi/protocol/reply/reply_table_row.h"

#include <vector>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/prop_value_list.h"

namespace sorvan {

HRESULT ModifyRowWithList(ITableData* table, PropValueList* list, const SRow* own) {
    const ULONG ownCount = own != nullptr ? own->cValues : 0;
    SPropValue* values = nullptr;
    ULONG count = 0;
    if (list != nullptr) {
        for (ULONG i = 0; i < ownCount; ++i) {
            (void)list->Delete(own->lpProps[i].ulPropTag, nullptr, kDeleteRemove);
        }
        if (FAILED(list->GetAll(&values, &count))) {
            values = nullptr;
            count = 0;
        }
    }
    std::vector<SPropValue> columns;
    columns.reserve(count + ownCount);
    for (ULONG i = 0; i < count; ++i) {
        if (values[i].ulPropTag != 0) {
            columns.push_back(values[i]);
        }
    }
    for (ULONG i = 0; i < ownCount; ++i) {
        columns.push_back(own->lpProps[i]);
    }
    SRow row{};
    row.cValues = static_cast<ULONG>(columns.size());
    row.lpProps = columns.data();
    const HRESULT result = table->HrModifyRow(&row);
    HeapFreeBlock(&values);
    return result;
}

}  // namespace sorvan
