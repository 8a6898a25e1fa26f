// The local store's encoding of one property value (README.md, "Value encoding"): the bytes of
// the `value` column, read back by the property type kept beside them. The decoder treats its
// input as hostile: a length or count that does not fit the bytes, a text with a NUL inside or
// an odd number of UTF-16 bytes, or a type the store does not keep is MAPI_E_CORRUPT_DATA.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace mapi::localstore {

// The 32-bit fields of the store's encodings, little-endian: appended to `out`, read from the four
// bytes at `p`.
void PutU32(std::vector<BYTE>& out, std::uint32_t v);
std::uint32_t GetU32(const BYTE* p);

// Whether the store keeps values of this type: the single-valued types with a value of their own
// and their multi-valued forms.
bool IsStorableType(ULONG type);

// Appends the encoding of `value` (whose type is PROP_TYPE of its tag) to `out`. MAPI_E_INVALID_TYPE
// for a type the store does not keep, MAPI_E_INVALID_PARAMETER for a null pointer where data is
// due, MAPI_E_TOO_BIG for a value of more than 2^31 bytes. `out` is left as it was on failure.
[[nodiscard]] HRESULT EncodeValue(const SPropValue& value, std::vector<BYTE>& out);

// Fills `value` (its tag set to PROP_TAG(type, id)) from `bytes`; out-of-line data is allocated
// with MAPIAllocateMore on `parent`. On failure `value` is untouched (blocks already chained to
// `parent` go with it).
[[nodiscard]] HRESULT DecodeValue(ULONG tag, std::span<const BYTE> bytes, LPVOID parent, SPropValue& value);

// Only checks that `bytes` decode as `type` (no allocation).
[[nodiscard]] HRESULT CheckEncoding(ULONG type, std::span<const BYTE> bytes);

}  // namespace mapi::localstore
