// Property values in the form profile sections keep them: one REG_BINARY value per property,
// named by its tag in eight lower-case hex digits, holding the value's bytes little-endian:
// 2 bytes for PT_I2 and PT_BOOLEAN; 4 for PT_LONG, PT_R4 and PT_ERROR; 8 for PT_DOUBLE,
// PT_APPTIME, PT_CURRENCY, PT_I8 and PT_SYSTIME; 16 for PT_CLSID; a PT_STRING8 text and its NUL;
// a PT_UNICODE text in UTF-16 and its NUL; a PT_BINARY's bytes; PT_MV_LONG as its numbers; and
// PT_MV_BINARY, PT_MV_STRING8 and PT_MV_UNICODE as a 4-byte count, then each element as a
// 4-byte length and its bytes (texts without NUL).
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace mapi::host {

// The value name of a tag: "3001001f".
std::string TagValueName(ULONG tag);
// The tag of a value name of eight hex digits; false for any other name.
bool TagFromValueName(const std::string& name, ULONG& tag);

// The stored bytes of a value; MAPI_E_INVALID_TYPE for a type kept in no stored form.
[[nodiscard]] HRESULT EncodeStoredValue(const SPropValue& value, std::vector<BYTE>& stored);

// The value of `tag` from its stored bytes, every out-of-line part allocated with
// MAPIAllocateMore chained to `parent`. MAPI_E_CORRUPT_DATA when the bytes do not fit the type
// (a stored form is read as hostile); MAPI_E_INVALID_TYPE for a type kept in no stored form.
[[nodiscard]] HRESULT DecodeStoredValue(ULONG tag, const std::vector<BYTE>& stored, LPVOID parent,
                                        SPropValue& value);

}  // namespace mapi::host
