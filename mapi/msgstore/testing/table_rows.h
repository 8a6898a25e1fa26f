// Test support: every row of an open table view read from its start, a batch at a time, under
// the store's back-end lock (the view's table data changes under that lock when pushes come).
#pragma once

#include <functional>

#include "mapi/common/backend/back_end.h"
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

}  // namespace sorvan::testing
