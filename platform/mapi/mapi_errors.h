// MAPI's result codes with their numeric values. Several are the COM codes under MAPI's names.
#pragma once

#include "platform/mapi/com.h"

// Builds a failure code: the severity bit on top, the interface facility in the middle and `code`
// in the low 16 bits. For example 0x10F gives 0x8004010F, which is negative as a signed SCODE, so
// FAILED is true for it.
[[nodiscard]] constexpr SCODE MakeMapiError(ULONG code) {
    return MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, code);
}
// Has the same layout with the severity bit clear, so 0x380 gives 0x00040380. SUCCEEDED is true
// for such a code although it differs from S_OK; a caller that must notice a warning has to
// compare with the code itself.
[[nodiscard]] constexpr SCODE MakeMapiWarning(ULONG code) {
    return MAKE_SCODE(SEVERITY_SUCCESS, FACILITY_ITF, code);
}

// The same value as S_OK, so the two names can be compared with each other freely.
inline constexpr SCODE SUCCESS_SUCCESS = 0;

// These five are equal to the COM codes, not merely similar: a switch that lists both names of one
// code does not compile, because the case labels would repeat.
inline constexpr SCODE MAPI_E_CALL_FAILED = E_FAIL;
inline constexpr SCODE MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
inline constexpr SCODE MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
inline constexpr SCODE MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;
inline constexpr SCODE MAPI_E_NO_ACCESS = E_ACCESSDENIED;

// The numbers are part of MAPI's binary interface and have gaps, such as 0x104 here; a new name
// must take its platform value, not the next free one.
inline constexpr SCODE MAPI_E_NO_SUPPORT = MakeMapiError(0x102);
inline constexpr SCODE MAPI_E_BAD_CHARWIDTH = MakeMapiError(0x103);
inline constexpr SCODE MAPI_E_STRING_TOO_LONG = MakeMapiError(0x105);
inline constexpr SCODE MAPI_E_UNKNOWN_FLAGS = MakeMapiError(0x106);
inline constexpr SCODE MAPI_E_INVALID_ENTRYID = MakeMapiError(0x107);
inline constexpr SCODE MAPI_E_INVALID_OBJECT = MakeMapiError(0x108);
inline constexpr SCODE MAPI_E_OBJECT_CHANGED = MakeMapiError(0x109);
inline constexpr SCODE MAPI_E_OBJECT_DELETED = MakeMapiError(0x10A);
inline constexpr SCODE MAPI_E_BUSY = MakeMapiError(0x10B);
// Disk, memory and other resources have separate codes, and the memory one is the COM code above,
// so a test for one does not cover the others.
inline constexpr SCODE MAPI_E_NOT_ENOUGH_DISK = MakeMapiError(0x10D);
inline constexpr SCODE MAPI_E_NOT_ENOUGH_RESOURCES = MakeMapiError(0x10E);
inline constexpr SCODE MAPI_E_NOT_FOUND = MakeMapiError(0x10F);
inline constexpr SCODE MAPI_E_VERSION = MakeMapiError(0x110);
inline constexpr SCODE MAPI_E_LOGON_FAILED = MakeMapiError(0x111);
inline constexpr SCODE MAPI_E_SESSION_LIMIT = MakeMapiError(0x112);
inline constexpr SCODE MAPI_E_USER_CANCEL = MakeMapiError(0x113);
inline constexpr SCODE MAPI_E_UNABLE_TO_ABORT = MakeMapiError(0x114);
inline constexpr SCODE MAPI_E_NETWORK_ERROR = MakeMapiError(0x115);
inline constexpr SCODE MAPI_E_DISK_ERROR = MakeMapiError(0x116);
inline constexpr SCODE MAPI_E_TOO_COMPLEX = MakeMapiError(0x117);
inline constexpr SCODE MAPI_E_BAD_COLUMN = MakeMapiError(0x118);
inline constexpr SCODE MAPI_E_EXTENDED_ERROR = MakeMapiError(0x119);
inline constexpr SCODE MAPI_E_COMPUTED = MakeMapiError(0x11A);
// What the local store's value decoder returns for bytes that do not fit their type.
// MAPI_E_CORRUPT_STORE, 0x600, is a different code.
inline constexpr SCODE MAPI_E_CORRUPT_DATA = MakeMapiError(0x11B);
inline constexpr SCODE MAPI_E_UNCONFIGURED = MakeMapiError(0x11C);
inline constexpr SCODE MAPI_E_FAILONEPROVIDER = MakeMapiError(0x11D);
inline constexpr SCODE MAPI_E_UNKNOWN_CPID = MakeMapiError(0x11E);
inline constexpr SCODE MAPI_E_UNKNOWN_LCID = MakeMapiError(0x11F);
inline constexpr SCODE MAPI_E_PASSWORD_CHANGE_REQUIRED = MakeMapiError(0x120);
inline constexpr SCODE MAPI_E_PASSWORD_EXPIRED = MakeMapiError(0x121);
inline constexpr SCODE MAPI_E_INVALID_WORKSTATION_ACCOUNT = MakeMapiError(0x122);
inline constexpr SCODE MAPI_E_INVALID_ACCESS_TIME = MakeMapiError(0x123);
inline constexpr SCODE MAPI_E_ACCOUNT_DISABLED = MakeMapiError(0x124);

inline constexpr SCODE MAPI_E_END_OF_SESSION = MakeMapiError(0x200);
inline constexpr SCODE MAPI_E_UNKNOWN_ENTRYID = MakeMapiError(0x201);
inline constexpr SCODE MAPI_E_MISSING_REQUIRED_COLUMN = MakeMapiError(0x202);
// A warning among errors: the helper, not the number, decides whether FAILED is true, so choosing
// the wrong one would turn a success into a failure.
inline constexpr SCODE MAPI_W_NO_SERVICE = MakeMapiWarning(0x203);

inline constexpr SCODE MAPI_E_BAD_VALUE = MakeMapiError(0x301);
// The value encoder returns this for a type that is not stored, while the decoder reports such a
// type as corrupt data.
inline constexpr SCODE MAPI_E_INVALID_TYPE = MakeMapiError(0x302);
inline constexpr SCODE MAPI_E_TYPE_NO_SUPPORT = MakeMapiError(0x303);
inline constexpr SCODE MAPI_E_UNEXPECTED_TYPE = MakeMapiError(0x304);
// The value encoder's answer to a value above its size limit.
inline constexpr SCODE MAPI_E_TOO_BIG = MakeMapiError(0x305);
inline constexpr SCODE MAPI_E_DECLINE_COPY = MakeMapiError(0x306);
inline constexpr SCODE MAPI_E_UNEXPECTED_ID = MakeMapiError(0x307);
// Returned when a call worked but some values could not be had, as from GetProps; the result is
// still filled in and must still be freed.
inline constexpr SCODE MAPI_W_ERRORS_RETURNED = MakeMapiWarning(0x380);

inline constexpr SCODE MAPI_E_UNABLE_TO_COMPLETE = MakeMapiError(0x400);
inline constexpr SCODE MAPI_E_TIMEOUT = MakeMapiError(0x401);
inline constexpr SCODE MAPI_E_TABLE_EMPTY = MakeMapiError(0x402);
inline constexpr SCODE MAPI_E_TABLE_TOO_BIG = MakeMapiError(0x403);
inline constexpr SCODE MAPI_E_INVALID_BOOKMARK = MakeMapiError(0x405);
// Table calls return this when a bookmark's row has moved or gone: the call succeeded, but the
// position may not be the expected one.
inline constexpr SCODE MAPI_W_POSITION_CHANGED = MakeMapiWarning(0x481);
inline constexpr SCODE MAPI_W_APPROX_COUNT = MakeMapiWarning(0x482);

inline constexpr SCODE MAPI_E_WAIT = MakeMapiError(0x500);
inline constexpr SCODE MAPI_E_CANCEL = MakeMapiError(0x501);
inline constexpr SCODE MAPI_E_NOT_ME = MakeMapiError(0x502);
inline constexpr SCODE MAPI_W_CANCEL_MESSAGE = MakeMapiWarning(0x580);

inline constexpr SCODE MAPI_E_CORRUPT_STORE = MakeMapiError(0x600);
inline constexpr SCODE MAPI_E_NOT_IN_QUEUE = MakeMapiError(0x601);
inline constexpr SCODE MAPI_E_NO_SUPPRESS = MakeMapiError(0x602);
inline constexpr SCODE MAPI_E_COLLISION = MakeMapiError(0x604);
inline constexpr SCODE MAPI_E_NOT_INITIALIZED = MakeMapiError(0x605);
inline constexpr SCODE MAPI_E_NON_STANDARD = MakeMapiError(0x606);
inline constexpr SCODE MAPI_E_NO_RECIPIENTS = MakeMapiError(0x607);
inline constexpr SCODE MAPI_E_SUBMITTED = MakeMapiError(0x608);
// This code and the next tell the caller of DeleteFolder what keeps the folder from being deleted,
// so it can ask again with the matching flag.
inline constexpr SCODE MAPI_E_HAS_FOLDERS = MakeMapiError(0x609);
inline constexpr SCODE MAPI_E_HAS_MESSAGES = MakeMapiError(0x60A);
inline constexpr SCODE MAPI_E_FOLDER_CYCLE = MakeMapiError(0x60B);
// Some items of a bulk operation were done and others were not. SUCCEEDED is true, so code that
// tests only for failure takes it for complete.
inline constexpr SCODE MAPI_W_PARTIAL_COMPLETION = MakeMapiWarning(0x680);

inline constexpr SCODE MAPI_E_AMBIGUOUS_RECIP = MakeMapiError(0x700);

// Fixed points for the helpers, one or more for each severity. The failure values need the cast
// because 0x8004010F does not fit a signed 32-bit integer and is an unsigned literal; the warning
// fits and needs none.
static_assert(MAPI_E_NOT_FOUND == static_cast<SCODE>(0x8004010F));
static_assert(MAPI_E_UNCONFIGURED == static_cast<SCODE>(0x8004011C));
static_assert(MAPI_W_ERRORS_RETURNED == 0x00040380);
static_assert(MAPI_E_FOLDER_CYCLE == static_cast<SCODE>(0x8004060B));
