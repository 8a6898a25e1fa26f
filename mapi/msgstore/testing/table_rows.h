// Test support: every row of an open table view read from its start, a batch at a time, and a
// folder's long value, under the store's back-end lock (the view's table data and the folder's
// values change under that lock when pushes come).
#pragma once

#include <functional>

#include "mapi/common/backend/back_end.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan::testing {

// Calls `row` for each row of `view` in the view's order; false when the view cannot be read from
// its start.
inline bool ForEachRow(CBackEnd* backEnd, LPMAPITABLE view, const std::function<void(const SRow&)>& row) {
    CBackEnd::ScopedLock lock(backEnd);
    if (view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr) != S_OK) {
        return false;
    }
    for (;;) {
        LPSRowSet rows = nullptr;
        if (view->QueryRows(1000, 0, &rows) != S_OK || rows == nullptr || rows->cRows == 0) {
            FreeProws(rows);
            return true;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            row(rows->aRow[r]);
        }
        FreeProws(rows);
    }
}

// A long, 64-bit or boolean property of `folder` as a number; -1 when it has none.
inline LONGLONG FolderNumber(CBackEnd* backEnd, IMAPIFolder* folder, ULONG tag) {
    CBackEnd::ScopedLock lock(backEnd);
    SizedSPropTagArray<1> tags{1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    LONGLONG result = -1;
    if (SUCCEEDED(folder->GetProps(tags.AsTagArray(), 0, &count, &values)) && count == 1 &&
        values[0].ulPropTag == tag) {
        switch (PROP_TYPE(tag)) {
            case PT_I8:
                result = values[0].Value.li.QuadPart;
                break;
            case PT_BOOLEAN:
                result = values[0].Value.b;
                break;
            default:
                result = values[0].Value.l;
                break;
        }
    }
    MAPIFreeBuffer(values);
    return result;
}

// A long property of `folder`; -1 when it has none.
inline LONG FolderLong(CBackEnd* backEnd, IMAPIFolder* folder, ULONG tag) {
    return static_cast<LONG>(FolderNumber(backEnd, folder, tag));
}

}  // namespace sorvan::testing
