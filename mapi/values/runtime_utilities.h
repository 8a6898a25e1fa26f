// Small services the store, the transport and the back end share: growing an address list for
// MAPI, the property conversions between 8-bit and UTF-16 strings, and the folder-name check made
// before creating or renaming a folder.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// Replaces *list with a zero-filled list of *count + `add` entries (CbNewADRLIST), the old
// header and entries copied and cEntries the old count, frees the old list with `freeBuffer` and
// adds `add` to *count. The allocation's result; on failure (a total above MAPI's 32-bit sizes
// is MAPI_E_NOT_ENOUGH_MEMORY) nothing changes. A null *list counts as an empty one.
[[nodiscard]] HRESULT GrowAddressList(LPADRLIST* list, ULONG add, ULONG* count, LPALLOCATEBUFFER allocateBuffer,
                                      LPFREEBUFFER freeBuffer);

// PT_UNICODE to PT_STRING8 and PT_MV_UNICODE to PT_MV_STRING8 (the property ID kept), the texts
// converted to `codePage` into MAPI memory chained to `parent`, or with none to a new root (for
// a multi-valued value, the pointer array, with every string chained to it). Other types are
// copied to *out as they are, S_OK. A failed size query, allocation or conversion fails the
// whole value: *out is left as it was, and a half-built array is freed (with no parent) or its
// pointers zeroed (with one, whose memory goes with the parent); the failure's HRESULT.
[[nodiscard]] HRESULT PropValueToString8(LPSPropValue out, const SPropValue* in, void* parent, UINT codePage);
// The mirror image: PT_STRING8 to PT_UNICODE and PT_MV_STRING8 to PT_MV_UNICODE.
[[nodiscard]] HRESULT PropValueToUnicode(LPSPropValue out, const SPropValue* in, void* parent, UINT codePage);

// True when `name` is a valid folder name: the mailbox-name check accepts it and it holds no
// '/'. With a negative `flag` the name is first written in IMAP's modified UTF-7 (at most 1023
// bytes; a longer one is not valid); otherwise its UTF-16 units are checked as they are, a unit
// above 0x7F making it invalid.
bool IsValidFolderName(const WCHAR* name, int flag);

}  // namespace sorvan
