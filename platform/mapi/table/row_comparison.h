// The comparison rules of the table engine (listed in table_data.h): finding a row's value for a
// tag, checking and evaluating restrictions, checking sort orders and comparing sort keys.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace mapi::table {

// The row's value for the tag: the value with the tag's identifier whose type is the tag's, or
// its narrow/wide string twin; PT_UNSPECIFIED takes any type. Null when there is none.
const SPropValue* FindValue(const SPropValue* values, ULONG count, ULONG tag);

// S_OK when the restriction can be evaluated; MAPI_E_TOO_COMPLEX for what the rules refuse
// (and for a tree deeper than 1024 nodes); MAPI_E_INVALID_PARAMETER for a null node pointer
// where one is needed.
[[nodiscard]] HRESULT CheckRestriction(const SRestriction* restriction);
// Whether the row satisfies a restriction that CheckRestriction accepted. Null: every row.
bool Matches(const SRestriction* restriction, const SPropValue* values, ULONG count);

// S_OK; MAPI_E_NO_SUPPORT for categories; MAPI_E_TOO_COMPLEX for MVI_FLAG keys and types
// without an order; MAPI_E_INVALID_PARAMETER for an order other than ascending or descending.
[[nodiscard]] HRESULT CheckSortOrder(const SSortOrderSet* order);
// Compares two values found for one sort key (either may be null: missing sorts first).
int CompareSortValues(const SPropValue* a, const SPropValue* b);

}  // namespace mapi::table
