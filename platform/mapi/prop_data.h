// MAPI's property data object (CreateIProp): an IMAPIProp that keeps its properties in memory,
// for providers whose objects have no store behind them (address book containers and users,
// dialogs' property sets). IMAPIPropData adds the access control of the object and of each
// property.
//
// Contract of the object CreateIProp makes:
// - Values are deep copies, each in its own block of the allocators given to CreateIProp; what
//   GetProps, GetPropList and HrGetPropAccess return is one block of the same allocators (the
//   values' data chained to it), which the caller frees with the matching free routine.
// - One value per property identifier: SetProps of a tag whose identifier is held replaces the
//   value whatever its type; the order of GetPropList is the order in which properties were
//   first set.
// - GetProps of a tag whose identifier is not held, or whose type differs from the value's (no
//   conversion between 8-bit and Unicode text is done), gives PT_ERROR / MAPI_E_NOT_FOUND in that
//   slot and MAPI_W_ERRORS_RETURNED; PT_UNSPECIFIED takes the value whatever its type.
// - SetProps and DeleteProps on an object made read-only (HrSetObjAccess(IPROP_READONLY)) are
//   MAPI_E_NO_ACCESS and change nothing. Per property, a read-only property, a tag of type
//   PT_ERROR, PT_NULL, PT_UNSPECIFIED or PT_OBJECT, identifier 0, or a value that cannot be copied
//   is a problem of that property (the others are set). Copies are made before anything is
//   changed, so running out of memory changes nothing.
// - SaveChanges has nothing to store (S_OK); OpenProperty, GetNamesFromIDs, GetIDsFromNames and
//   HrAddObjProps are MAPI_E_NO_SUPPORT; GetLastError gives no error text (S_OK, null).
// - CopyTo and CopyProps set the chosen values on an IMAPIProp destination; MAPI_NOREPLACE keeps
//   what the destination holds, MAPI_MOVE deletes the copied properties here afterwards.
// - The object serialises its own calls; it does not call out while holding its lock except to
//   the allocators.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

inline constexpr IID IID_IMAPIPropData = MakeOleGuid(0x0002031A);

// Access of the object (HrSetObjAccess) and of each property (HrSetPropAccess: one of the first
// two with one of the last two).
inline constexpr ULONG IPROP_READONLY = 0x00000001;
inline constexpr ULONG IPROP_READWRITE = 0x00000002;
inline constexpr ULONG IPROP_CLEAN = 0x00010000;
inline constexpr ULONG IPROP_DIRTY = 0x00020000;

// Flags of IMAPIProp::CopyTo and CopyProps.
inline constexpr ULONG MAPI_MOVE = 0x00000001;
inline constexpr ULONG MAPI_NOREPLACE = 0x00000002;
inline constexpr ULONG MAPI_DECLINE_OK = 0x00000004;
inline constexpr ULONG MAPI_DIALOG = 0x00000008;

struct IMAPIPropData : public IMAPIProp {
    [[nodiscard]] virtual HRESULT HrSetObjAccess(ULONG ulAccess) = 0;
    [[nodiscard]] virtual HRESULT HrSetPropAccess(LPSPropTagArray lpPropTagArray, ULONG* rgulAccess) = 0;
    [[nodiscard]] virtual HRESULT HrGetPropAccess(LPSPropTagArray* lppPropTagArray, ULONG** lprgulAccess) = 0;
    [[nodiscard]] virtual HRESULT HrAddObjProps(LPSPropTagArray lppPropTagArray,
                                                LPSPropProblemArray* lprgulProblems) = 0;
};
using LPPROPDATA = IMAPIPropData*;

// A new, empty, writable property object with one reference. `lpInterface` null or
// IID_IMAPIPropData (else MAPI_E_INTERFACE_NOT_SUPPORTED); the three allocators are required
// (MAPI_E_INVALID_PARAMETER). HrSetPropAccess names properties the object holds; an absent one
// is skipped. Access values that are not one of IPROP_READONLY/IPROP_READWRITE (with, per
// property, one of IPROP_CLEAN/IPROP_DIRTY) are MAPI_E_INVALID_PARAMETER and change nothing.
[[nodiscard]] SCODE CreateIProp(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                                LPFREEBUFFER lpFreeBuffer, LPVOID lpvReserved, LPPROPDATA* lppPropData);
