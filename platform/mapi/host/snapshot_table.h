// Snapshot tables of a few rows, for the MAPI side and for providers alike.
#pragma once

#include <vector>

#include "platform/mapi/mapi_interfaces.h"

namespace mapi::host {

// A snapshot table of the rows (values copied), with the columns given and `indexTag` (which
// every row carries, unique) as its index: a view of MAPI's table data, one reference, the
// caller's.
[[nodiscard]] HRESULT MakeSnapshotTable(LPSPropTagArray columns, ULONG indexTag,
                                        const std::vector<std::vector<SPropValue>>& rows, LPMAPITABLE* table);

}  // namespace mapi::host
