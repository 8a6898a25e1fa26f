// MAPI's data structures, with the layout they have in a 64-bit Windows process: 32-bit ULONG
// and LONG, 8-byte pointers, natural alignment. Stored forms (flat property records, stored
// restrictions and rows) embed these layouts, so the sizes are checked below.
#pragma once

#include <cstddef>

#include "platform/mapi/com.h"

// The declared length of MAPI's variable-length trailing arrays; the real length is in the
// structure's count and the allocation is sized with the Cb... helpers. The arrays spell it as
// the literal 1: compilers know a trailing [1] as a variable-length array, where a named bound
// makes clang warn at every constant index past it.
inline constexpr ULONG MAPI_DIM = 1;

// Narrow text: the program is built without UNICODE, so MAPI's TCHAR strings are 8-bit (a
// MAPI_UNICODE flag on a call says that they carry UTF-16 instead).
using LPTSTR = LPSTR;
using LPCTSTR = LPCSTR;

// ---- Property types and tags

inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
// PT_SHORT and PT_I2 are the same number, as are the other paired names here, so a switch may list
// only one name of a pair; both would be a duplicate case.
inline constexpr ULONG PT_SHORT = PT_I2;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_I4 = PT_LONG;
inline constexpr ULONG PT_R4 = 0x0004;
inline constexpr ULONG PT_FLOAT = PT_R4;
inline constexpr ULONG PT_DOUBLE = 0x0005;
inline constexpr ULONG PT_R8 = PT_DOUBLE;
inline constexpr ULONG PT_CURRENCY = 0x0006;
inline constexpr ULONG PT_APPTIME = 0x0007;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_LONGLONG = PT_I8;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_CLSID = 0x0048;
inline constexpr ULONG PT_SVREID = 0x00FB;
inline constexpr ULONG PT_SRESTRICT = 0x00FD;
inline constexpr ULONG PT_ACTIONS = 0x00FE;
inline constexpr ULONG PT_BINARY = 0x0102;

// This bit turns a base type into its array form: 0x1000 | 0x0003 gives PT_MV_LONG, 0x1003. No
// base type above uses the 0x1000 or 0x2000 bit, so the flags can be tested and removed without
// touching the base type.
inline constexpr ULONG MV_FLAG = 0x1000;
inline constexpr ULONG MV_INSTANCE = 0x2000;
// Both bits together, 0x3000, mark a table column that shows a multi-valued property one value to
// a row.
inline constexpr ULONG MVI_FLAG = MV_FLAG | MV_INSTANCE;

inline constexpr ULONG PT_MV_I2 = MV_FLAG | PT_I2;
inline constexpr ULONG PT_MV_SHORT = PT_MV_I2;
inline constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
inline constexpr ULONG PT_MV_R4 = MV_FLAG | PT_R4;
inline constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
inline constexpr ULONG PT_MV_CURRENCY = MV_FLAG | PT_CURRENCY;
inline constexpr ULONG PT_MV_APPTIME = MV_FLAG | PT_APPTIME;
inline constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;
inline constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
inline constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
inline constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
inline constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
inline constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;

// A tag keeps its type in the low 16 bits and its identifier in the high 16: 0x0037001F is
// identifier 0x0037 with type PT_UNICODE.
inline constexpr ULONG PROP_TYPE_MASK = 0x0000FFFF;
inline constexpr ULONG PROP_ID_NULL = 0;
inline constexpr ULONG PROP_ID_INVALID = 0xFFFF;
// PROP_TAG(PT_NULL, PROP_ID_NULL): a placeholder column, a "first row" prior in notifications.
inline constexpr ULONG PR_NULL = 0x00000001;

constexpr ULONG PROP_TYPE(ULONG tag) {
    return tag & PROP_TYPE_MASK;
}
// ULONG is unsigned, so the shift brings in zeros and high identifiers stay positive: 0x80010003
// gives 0x8001.
constexpr ULONG PROP_ID(ULONG tag) {
    return tag >> 16;
}
// The type is not masked, so it must fit in 16 bits; a larger one would spill into the identifier.
// PROP_TAG(PT_UNICODE, 0x0037) is 0x0037001F.
constexpr ULONG PROP_TAG(ULONG type, ULONG id) {
    return (id << 16) | type;
}
// Keeps the identifier and replaces the whole type, flags included: 0x0037001F with PT_STRING8
// becomes 0x0037001E. The new type must fit in 16 bits here too.
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) {
    return (tag & 0xFFFF0000) | type;
}
// Only sets bits, so the base type survives and a second application changes nothing: 0x8001001F
// becomes 0x8001301F.
constexpr ULONG MVI_PROP(ULONG tag) {
    return tag | MVI_FLAG;
}

// ---- Property values

union CURRENCY {
    // The two halves overlay int64 in little-endian order, so Lo comes first and the sign is in
    // Hi. The amount is scaled by 10,000: 1.5 is held as 15000.
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

// cb counts bytes. The pointer needs 8-byte alignment, so four bytes of padding follow cb and the
// structure takes 16 bytes, not 12.
struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};
using LPSBinary = SBinary*;

// In this and the array structures after it, cValues counts elements, not bytes, and the pointer
// lies at offset 8. PropCopyMore relies on that shared shape to copy several array types through
// one member.
struct SShortArray {
    ULONG cValues;
    short* lpi;
};
struct SLongArray {
    ULONG cValues;
    LONG* lpl;
};
struct SRealArray {
    ULONG cValues;
    float* lpflt;
};
struct SDoubleArray {
    ULONG cValues;
    double* lpdbl;
};
struct SCurrencyArray {
    ULONG cValues;
    CURRENCY* lpcur;
};
// Same layout as SDoubleArray; only the property type in the tag tells the two apart.
struct SAppTimeArray {
    ULONG cValues;
    double* lpat;
};
struct SDateTimeArray {
    ULONG cValues;
    FILETIME* lpft;
};
struct SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
};
using LPSBinaryArray = SBinaryArray*;
// Two levels of memory: an array of pointers, then one string behind each. A deep copy has to
// duplicate both, which is why PropCopyMore treats strings apart from number arrays.
struct SLPSTRArray {
    ULONG cValues;
    LPSTR* lppszA;
};
struct SWStringArray {
    ULONG cValues;
    LPWSTR* lppszW;
};
// The GUIDs lie in the array itself, 16 bytes each, whereas a single PT_CLSID value is a pointer
// to one GUID.
struct SGuidArray {
    ULONG cValues;
    GUID* lpguid;
};
struct SLargeIntegerArray {
    ULONG cValues;
    LARGE_INTEGER* lpli;
};

// Every union below begins with a member as wide as the union, so that `{}` clears all of it:
// an aggregate initialiser sets only the first member, and stored forms must not carry the
// bytes it would leave.
union PV {
    // Two 8-byte words span the 16 bytes of the widest members, such as bin with its count,
    // padding and pointer. A wider member added to the union would need a longer raw.
    ULONGLONG raw[2];
    short i;
    LONG l;
    ULONG ul;
    float flt;
    double dbl;
    unsigned short b;
    CURRENCY cur;
    double at;
    FILETIME ft;
    LPSTR lpszA;
    SBinary bin;
    LPWSTR lpszW;
    LPGUID lpguid;
    LARGE_INTEGER li;
    SShortArray MVi;
    SLongArray MVl;
    SRealArray MVflt;
    SDoubleArray MVdbl;
    SCurrencyArray MVcur;
    SAppTimeArray MVat;
    SDateTimeArray MVft;
    SBinaryArray MVbin;
    SLPSTRArray MVszA;
    SWStringArray MVszW;
    SGuidArray MVguid;
    SLargeIntegerArray MVli;
    // Holds the reason when the tag's type is PT_ERROR; HrGetOneProp turns it into its own return
    // code.
    SCODE err;
    LONG x;
};

struct SPropValue {
    ULONG ulPropTag;
    // Value is 8-byte aligned, so these four bytes would exist anyway. Naming them makes them a
    // member, which `{}` sets to zero, instead of padding.
    ULONG dwAlignPad;
    PV Value;
};
using LPSPropValue = SPropValue*;

// The fixed-size forms below (SizedSPropTagArray, SizedSSortOrderSet) are passed as these types
// through a cast, and read through them: may_alias keeps the optimiser's type-based alias
// analysis from assuming that such a read cannot see the fixed-size object's stores.
struct [[gnu::may_alias]] SPropTagArray {
    // The number of tags in use, which may be lower than the number allocated: HrAddColumnsEx
    // allocates for the largest case and sets the count afterwards.
    ULONG cValues;
    ULONG aulPropTag[1];  // MAPI_DIM
};
using LPSPropTagArray = SPropTagArray*;

// A tag array of a fixed number of tags, laid out as SPropTagArray; pass it with AsTagArray.
template <ULONG N>
struct SizedSPropTagArray {
    // The member order and types must stay those of SPropTagArray, since the cast below reads this
    // object through that type. N does not set cValues; the initialiser has to.
    ULONG cValues;
    ULONG aulPropTag[N];

    // Returns a view of this object, not a copy: it is valid only as long as the object lives, and
    // must not be passed to a freeing routine.
    LPSPropTagArray AsTagArray() { return reinterpret_cast<LPSPropTagArray>(this); }
};

// Counts from the array's offset, because sizeof already includes one element: three tags take 4 +
// 3 * 4 = 16 bytes. The arithmetic is in size_t, so a large count does not wrap at 32 bits;
// callers that narrow the result to ULONG must bound the count.
constexpr std::size_t CbNewSPropTagArray(ULONG count) {
    return offsetof(SPropTagArray, aulPropTag) + std::size_t{count} * sizeof(ULONG);
}
// Reads the count from the array, so `tags` must not be null and its cValues must already be set.
inline std::size_t CbSPropTagArray(const SPropTagArray* tags) {
    return CbNewSPropTagArray(tags->cValues);
}

// One property that a call could not handle: ulIndex is its position in the array the caller
// passed, and scode says why it failed.
struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];  // MAPI_DIM
};
using LPSPropProblemArray = SPropProblemArray*;

// A problem is three 4-byte fields, so two of them take 4 + 2 * 12 = 28 bytes.
constexpr std::size_t CbNewSPropProblemArray(ULONG count) {
    return offsetof(SPropProblemArray, aProblem) + std::size_t{count} * sizeof(SPropProblem);
}

// ---- Identifiers

struct MAPIUID {
    // Plain bytes have no alignment need, so the structure can be laid over any position in a
    // larger identifier.
    BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;

// An entry identifier does not record its own length; it travels with a separate byte count, such
// as cbEntryID in the notifications below. After the four flag bytes, the content is the
// provider's own.
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];  // MAPI_DIM
};
using LPENTRYID = ENTRYID*;

// `size` is the length of ab alone, without the four flag bytes: 20 gives 24.
constexpr std::size_t CbNewENTRYID(ULONG size) {
    return offsetof(ENTRYID, ab) + size;
}

using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = ENTRYLIST*;

// Values of MAPINAMEID's ulKind: MNID_ID selects lID, MNID_STRING selects lpwstrName.
inline constexpr ULONG MNID_ID = 0;
inline constexpr ULONG MNID_STRING = 1;

// A named property is identified by a property set GUID plus a number or a name. Reading the Kind
// member that ulKind does not select would take a number for a pointer.
struct MAPINAMEID {
    LPGUID lpguid;
    ULONG ulKind;
    union {
        // lID covers only half of the union; starting with an 8-byte member lets `{}` clear the
        // other half as well.
        ULONGLONG raw;
        LONG lID;
        LPWSTR lpwstrName;
    } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;

// ---- Errors

inline constexpr ULONG MAPI_ERROR_VERSION = 0;

// The two strings are 8-bit or UTF-16 depending on the MAPI_UNICODE flag of the call that produced
// them; the structure itself does not say which.
struct MAPIERROR {
    ULONG ulVersion;
    LPTSTR lpszError;
    LPTSTR lpszComponent;
    ULONG ulLowLevelError;
    ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;

// ---- Restrictions

inline constexpr ULONG RES_AND = 0;
// The RES_ values are consecutive codes for SRestriction's rt, not bits, so they cannot be
// combined.
inline constexpr ULONG RES_OR = 1;
inline constexpr ULONG RES_NOT = 2;
inline constexpr ULONG RES_CONTENT = 3;
inline constexpr ULONG RES_PROPERTY = 4;
inline constexpr ULONG RES_COMPAREPROPS = 5;
inline constexpr ULONG RES_BITMASK = 6;
inline constexpr ULONG RES_SIZE = 7;
inline constexpr ULONG RES_EXIST = 8;
inline constexpr ULONG RES_SUBRESTRICTION = 9;
inline constexpr ULONG RES_COMMENT = 10;
inline constexpr ULONG RES_COUNT = 11;
inline constexpr ULONG RES_ANNOTATION = 12;

// In a comparison the property is the left operand: RELOP_LT matches when the property is less
// than the given value.
inline constexpr ULONG RELOP_LT = 0;
inline constexpr ULONG RELOP_LE = 1;
inline constexpr ULONG RELOP_GT = 2;
inline constexpr ULONG RELOP_GE = 3;
inline constexpr ULONG RELOP_EQ = 4;
inline constexpr ULONG RELOP_NE = 5;
inline constexpr ULONG RELOP_RE = 6;

// The low 16 bits choose one way of matching and the high 16 hold options that can be added:
// FL_SUBSTRING | FL_IGNORECASE is 0x00010001. FL_FULLSTRING is zero, so it has to be tested by
// comparing the low half, not with a mask.
inline constexpr ULONG FL_FULLSTRING = 0x00000000;
inline constexpr ULONG FL_SUBSTRING = 0x00000001;
inline constexpr ULONG FL_PREFIX = 0x00000002;
inline constexpr ULONG FL_IGNORECASE = 0x00010000;
inline constexpr ULONG FL_IGNORENONSPACE = 0x00020000;
inline constexpr ULONG FL_LOOSE = 0x00040000;

// BMR_EQZ matches when the property ANDed with ulMask is zero, BMR_NEZ when any masked bit is set.
inline constexpr ULONG BMR_EQZ = 0;
inline constexpr ULONG BMR_NEZ = 1;

// Declared ahead because restrictions form a tree: the structures below point to SRestriction,
// which in turn contains them.
struct SRestriction;
using LPSRestriction = SRestriction*;

// lpRes points to cRes restrictions lying one after another, not to an array of pointers.
struct SAndRestriction {
    ULONG cRes;
    LPSRestriction lpRes;
};
struct SOrRestriction {
    ULONG cRes;
    LPSRestriction lpRes;
};
// Negates exactly one restriction. The reserved field stands where AND and OR keep their count, so
// the pointer has the same offset in all three.
struct SNotRestriction {
    ULONG ulReserved;
    LPSRestriction lpRes;
};
// ulPropTag names the property to search, while lpProp carries the text or bytes to look for under
// a tag of its own.
struct SContentRestriction {
    ULONG ulFuzzyLevel;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
// Compares two properties of the same object, so there is no value pointer.
struct SComparePropsRestriction {
    ULONG relop;
    ULONG ulPropTag1;
    ULONG ulPropTag2;
};
struct SBitMaskRestriction {
    ULONG relBMR;
    ULONG ulPropTag;
    ULONG ulMask;
};
// Compares the size of the property's value in bytes with cb; the value itself is not looked at.
struct SSizeRestriction {
    ULONG relop;
    ULONG ulPropTag;
    ULONG cb;
};
struct SExistRestriction {
    ULONG ulReserved1;
    ULONG ulPropTag;
    ULONG ulReserved2;
};
// ulSubObject is the tag of a message's recipient or attachment table, and lpRes is applied to
// that table's rows.
struct SSubRestriction {
    ULONG ulSubObject;
    LPSRestriction lpRes;
};
// cValues counts the properties at lpProp, not restrictions; lpRes is a single one. With its two
// pointers this member needs 24 bytes, which sets the length of raw in SRestriction.
struct SCommentRestriction {
    ULONG cValues;
    LPSRestriction lpRes;
    LPSPropValue lpProp;
};
struct SCountRestriction {
    ULONG ulCount;
    LPSRestriction lpRes;
};

// rt selects the member of res. The pointers inside res force it to offset 8, so 8 + 24 gives the
// 32 bytes checked below.
struct SRestriction {
    ULONG rt;
    union {
        ULONGLONG raw[3];
        SComparePropsRestriction resCompareProps;
        SAndRestriction resAnd;
        SOrRestriction resOr;
        SNotRestriction resNot;
        SContentRestriction resContent;
        SPropertyRestriction resProperty;
        SBitMaskRestriction resBitMask;
        SSizeRestriction resSize;
        SExistRestriction resExist;
        SSubRestriction resSub;
        SCommentRestriction resComment;
        SCountRestriction resCount;
    } res;
};

// ---- Sort orders

inline constexpr ULONG TABLE_SORT_ASCEND = 0x00000000;
// Ascending is zero, so a key is ascending when this bit is absent; test for descending, not for
// ascending.
inline constexpr ULONG TABLE_SORT_DESCEND = 0x00000001;
inline constexpr ULONG TABLE_SORT_COMBINE = 0x00000002;
inline constexpr ULONG TABLE_SORT_CATEG_MAX = 0x00000004;
inline constexpr ULONG TABLE_SORT_CATEG_MIN = 0x00000008;

struct SSortOrder {
    ULONG ulPropTag;
    ULONG ulOrder;
};
// Keys are listed by importance. The first cCategories of them group the rows and the first
// cExpanded groups start open, so cExpanded <= cCategories <= cSorts.
struct [[gnu::may_alias]] SSortOrderSet {
    ULONG cSorts;
    ULONG cCategories;
    ULONG cExpanded;
    SSortOrder aSort[1];  // MAPI_DIM
};
using LPSSortOrderSet = SSortOrderSet*;

// A sort order set of a fixed number of keys, laid out as SSortOrderSet.
template <ULONG N>
struct SizedSSortOrderSet {
    // These three counts and the keys must mirror SSortOrderSet. All three have to be set by the
    // initialiser, as N fills in none of them.
    ULONG cSorts;
    ULONG cCategories;
    ULONG cExpanded;
    SSortOrder aSort[N];

    // A view of this object under the variable-length type, with no copy made; the object must
    // outlive the call it is passed to.
    LPSSortOrderSet AsSortOrderSet() { return reinterpret_cast<LPSSortOrderSet>(this); }
};

// Two keys take 12 + 2 * 8 = 28 bytes; zero keys give just the three counts.
constexpr std::size_t CbNewSSortOrderSet(ULONG count) {
    return offsetof(SSortOrderSet, aSort) + std::size_t{count} * sizeof(SSortOrder);
}

// ---- Rows and address lists

struct SRow {
    // Stands where ADRENTRY has ulReserved1, which gives a row and an address list entry the same
    // layout.
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
using LPSRow = SRow*;

// Each row's lpProps is an allocation of its own, so freeing only the set would leak the values;
// FreeProws releases both.
struct SRowSet {
    ULONG cRows;
    SRow aRow[1];  // MAPI_DIM
};
using LPSRowSet = SRowSet*;

// The pointer inside SRow moves aRow to offset 8, so two rows take 8 + 2 * 16 = 40 bytes, not 36.
constexpr std::size_t CbNewSRowSet(ULONG count) {
    return offsetof(SRowSet, aRow) + std::size_t{count} * sizeof(SRow);
}

struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;

// Entries own their rgPropVals separately, as rows do; FreePadrlist frees them together with the
// list.
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];  // MAPI_DIM
};
using LPADRLIST = ADRLIST*;

constexpr std::size_t CbNewADRLIST(ULONG count) {
    return offsetof(ADRLIST, aEntries) + std::size_t{count} * sizeof(ADRENTRY);
}

// ResolveNames' state of each address list entry.
struct FlagList {
    // The flags run parallel to the address list: ulFlag[i] is the state of aEntries[i], so both
    // counts should agree.
    ULONG cFlags;
    ULONG ulFlag[1];  // MAPI_DIM
};
using LPFlagList = FlagList*;

constexpr std::size_t CbNewFlagList(ULONG count) {
    return offsetof(FlagList, ulFlag) + std::size_t{count} * sizeof(ULONG);
}

inline constexpr ULONG MAPI_UNRESOLVED = 0x00000000;
inline constexpr ULONG MAPI_AMBIGUOUS = 0x00000001;
inline constexpr ULONG MAPI_RESOLVED = 0x00000002;

// ---- Notifications

inline constexpr ULONG fnevCriticalError = 0x00000001;
// Each event is one bit, so a subscriber can combine several in its mask; ulEventType in a
// NOTIFICATION then tells which one occurred.
inline constexpr ULONG fnevNewMail = 0x00000002;
inline constexpr ULONG fnevObjectCreated = 0x00000004;
inline constexpr ULONG fnevObjectDeleted = 0x00000008;
inline constexpr ULONG fnevObjectModified = 0x00000010;
inline constexpr ULONG fnevObjectMoved = 0x00000020;
inline constexpr ULONG fnevObjectCopied = 0x00000040;
inline constexpr ULONG fnevSearchComplete = 0x00000080;
inline constexpr ULONG fnevTableModified = 0x00000100;
inline constexpr ULONG fnevStatusObjectModified = 0x00000200;
inline constexpr ULONG fnevReservedForMapi = 0x40000000;
inline constexpr ULONG fnevExtended = 0x80000000;

// Codes for ulTableEvent. Unlike the fnev values they are consecutive numbers, so compare them for
// equality: TABLE_ROW_ADDED is 3, which shares bits with 1 and 2.
inline constexpr ULONG TABLE_CHANGED = 1;
inline constexpr ULONG TABLE_ERROR = 2;
inline constexpr ULONG TABLE_ROW_ADDED = 3;
inline constexpr ULONG TABLE_ROW_DELETED = 4;
inline constexpr ULONG TABLE_ROW_MODIFIED = 5;
inline constexpr ULONG TABLE_SORT_DONE = 6;
inline constexpr ULONG TABLE_RESTRICT_DONE = 7;
inline constexpr ULONG TABLE_SETCOL_DONE = 8;
inline constexpr ULONG TABLE_RELOAD = 9;

struct ERROR_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    SCODE scode;
    ULONG ulFlags;
    LPMAPIERROR lpMAPIError;
};

struct NEWMAIL_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG ulFlags;
    LPTSTR lpszMessageClass;
    ULONG ulMessageFlags;
};

// The old identifiers matter for moves and copies, where they name the source. Each identifier has
// its own byte count just before it in the structure.
struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG cbOldID;
    LPENTRYID lpOldID;
    ULONG cbOldParentID;
    LPENTRYID lpOldParentID;
    LPSPropTagArray lpPropTagArray;
};

// propIndex identifies the affected row and propPrior the row before it; a propPrior tag of
// PR_NULL means that the row is now the first.
struct TABLE_NOTIFICATION {
    ULONG ulTableEvent;
    HRESULT hResult;
    SPropValue propIndex;
    SPropValue propPrior;
    SRow row;
    ULONG ulPad;
};

struct EXTENDED_NOTIFICATION {
    ULONG ulEvent;
    ULONG cb;
    LPBYTE pbEventParameters;
};

struct STATUS_OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG cValues;
    LPSPropValue lpPropVals;
};

// ulEventType selects the member of info, and for fnevTableModified the member tab has a second
// selector of its own, ulTableEvent.
struct NOTIFICATION {
    ULONG ulEventType;
    ULONG ulAlignPad;
    union {
        // Ten words are 80 bytes, the size of TABLE_NOTIFICATION, the largest member. If a member
        // outgrows that, raw must grow too, or `{}` stops clearing the whole union.
        ULONGLONG raw[10];
        ERROR_NOTIFICATION err;
        NEWMAIL_NOTIFICATION newmail;
        OBJECT_NOTIFICATION obj;
        TABLE_NOTIFICATION tab;
        EXTENDED_NOTIFICATION ext;
        STATUS_OBJECT_NOTIFICATION statobj;
    } info;
};
using LPNOTIFICATION = NOTIFICATION*;

// ---- Object types, flags and the allocation routines' signatures

inline constexpr ULONG MAPI_STORE = 0x00000001;
// Object types are numbers, not bits: MAPI_FOLDER is 3, the OR of the two before it.
inline constexpr ULONG MAPI_ADDRBOOK = 0x00000002;
inline constexpr ULONG MAPI_FOLDER = 0x00000003;
inline constexpr ULONG MAPI_ABCONT = 0x00000004;
inline constexpr ULONG MAPI_MESSAGE = 0x00000005;
inline constexpr ULONG MAPI_MAILUSER = 0x00000006;
inline constexpr ULONG MAPI_ATTACH = 0x00000007;
inline constexpr ULONG MAPI_DISTLIST = 0x00000008;
inline constexpr ULONG MAPI_PROFSECT = 0x00000009;
inline constexpr ULONG MAPI_STATUS = 0x0000000A;
inline constexpr ULONG MAPI_SESSION = 0x0000000B;
inline constexpr ULONG MAPI_FORMINFO = 0x0000000C;

inline constexpr ULONG MAPI_UNICODE = 0x80000000;
// Flag values are reused between calls: MAPI_MODIFY and MAPI_NO_STRINGS are both 1, MAPI_CREATE
// and MAPI_NO_IDS both 2. A flag has its meaning only in the call it was defined for.
inline constexpr ULONG MAPI_MODIFY = 0x00000001;
inline constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
inline constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
inline constexpr ULONG MAPI_ASSOCIATED = 0x00000040;
inline constexpr ULONG MAPI_CREATE = 0x00000002;
inline constexpr ULONG MAPI_NO_STRINGS = 0x00000001;
inline constexpr ULONG MAPI_NO_IDS = 0x00000002;

inline constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
inline constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
inline constexpr ULONG FORCE_SAVE = 0x00000004;

// IMessage::ModifyRecipients flags (0 replaces the whole list).
inline constexpr ULONG MODRECIP_ADD = 0x00000002;
inline constexpr ULONG MODRECIP_MODIFY = 0x00000004;
inline constexpr ULONG MODRECIP_REMOVE = 0x00000008;

inline constexpr ULONG FOLDER_ROOT = 0x00000000;
inline constexpr ULONG FOLDER_GENERIC = 0x00000001;
inline constexpr ULONG FOLDER_SEARCH = 0x00000002;

// CopyMessages, DeleteMessages and CopyFolder flags; DoProgressDialog's MAPI_TOP_LEVEL.
inline constexpr ULONG MESSAGE_MOVE = 0x00000001;
// Here too the meaning depends on the call: bit 2 asks for a dialog in both copy calls, while bit
// 1 is a move when copying and DEL_MESSAGES when deleting a folder.
inline constexpr ULONG MESSAGE_DIALOG = 0x00000002;
inline constexpr ULONG FOLDER_MOVE = 0x00000001;
inline constexpr ULONG FOLDER_DIALOG = 0x00000002;
inline constexpr ULONG COPY_SUBFOLDERS = 0x00000010;
inline constexpr ULONG DEL_MESSAGES = 0x00000001;
inline constexpr ULONG DEL_FOLDERS = 0x00000004;
inline constexpr ULONG DEL_ASSOCIATED = 0x00000008;
inline constexpr ULONG MAPI_TOP_LEVEL = 0x00000001;

// Search-folder criteria flags (SetSearchCriteria, GetSearchCriteria).
inline constexpr ULONG STOP_SEARCH = 0x00000001;
inline constexpr ULONG RESTART_SEARCH = 0x00000002;
inline constexpr ULONG RECURSIVE_SEARCH = 0x00000004;
inline constexpr ULONG SHALLOW_SEARCH = 0x00000008;
// GetSearchCriteria's search states.
inline constexpr ULONG SEARCH_RUNNING = 0x00000001;
// The states are not the criteria flags read back: 8 is SEARCH_FOREGROUND here but SHALLOW_SEARCH
// when setting criteria, so a returned state must not be passed on as flags.
inline constexpr ULONG SEARCH_REBUILD = 0x00000002;
inline constexpr ULONG SEARCH_RECURSIVE = 0x00000004;
inline constexpr ULONG SEARCH_FOREGROUND = 0x00000008;

// PR_MESSAGE_FLAGS bits.
inline constexpr ULONG MSGFLAG_READ = 0x00000001;
inline constexpr ULONG MSGFLAG_UNMODIFIED = 0x00000002;
inline constexpr ULONG MSGFLAG_SUBMIT = 0x00000004;
inline constexpr ULONG MSGFLAG_UNSENT = 0x00000008;
inline constexpr ULONG MSGFLAG_HASATTACH = 0x00000010;
inline constexpr ULONG MSGFLAG_FROMME = 0x00000020;
inline constexpr ULONG MSGFLAG_ASSOCIATED = 0x00000040;

// PR_ACCESS bits.
inline constexpr ULONG MAPI_ACCESS_MODIFY = 0x00000001;
inline constexpr ULONG MAPI_ACCESS_READ = 0x00000002;
inline constexpr ULONG MAPI_ACCESS_DELETE = 0x00000004;
inline constexpr ULONG MAPI_ACCESS_CREATE_HIERARCHY = 0x00000008;
inline constexpr ULONG MAPI_ACCESS_CREATE_CONTENTS = 0x00000010;
inline constexpr ULONG MAPI_ACCESS_CREATE_ASSOCIATED = 0x00000020;
// This flag and the next are not PR_ACCESS bits: OPEN_IF_EXISTS goes with creating a folder,
// CONVENIENT_DEPTH with opening a hierarchy table.
inline constexpr ULONG OPEN_IF_EXISTS = 0x00000001;
inline constexpr ULONG CONVENIENT_DEPTH = 0x00000001;

inline constexpr ULONG MAPI_ORIG = 0;
inline constexpr ULONG MAPI_TO = 1;
inline constexpr ULONG MAPI_CC = 2;
inline constexpr ULONG MAPI_BCC = 3;

// PR_ATTACH_METHOD values.
inline constexpr ULONG NO_ATTACHMENT = 0;
inline constexpr ULONG ATTACH_BY_VALUE = 1;
inline constexpr ULONG ATTACH_BY_REFERENCE = 2;
inline constexpr ULONG ATTACH_BY_REF_RESOLVE = 3;
inline constexpr ULONG ATTACH_BY_REF_ONLY = 4;
inline constexpr ULONG ATTACH_EMBEDDED_MSG = 5;
inline constexpr ULONG ATTACH_OLE = 6;

// TBL_ALL_COLUMNS, TBL_NOADVANCE and TBL_ASYNC share the value 1 and belong to different table
// calls. TBL_BATCH lets the table put off the work until its result is needed.
inline constexpr ULONG TBL_ALL_COLUMNS = 0x00000001;
inline constexpr ULONG TBL_NOADVANCE = 0x00000001;
inline constexpr ULONG TBL_BATCH = 0x00000002;
inline constexpr ULONG TBL_ASYNC = 0x00000001;

using BOOKMARK = ULONG_PTR;
// The three predefined positions; other bookmark values are handles that a table gives out.
inline constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
inline constexpr BOOKMARK BOOKMARK_CURRENT = 1;
inline constexpr BOOKMARK BOOKMARK_END = 2;

using ALLOCATEBUFFER = SCODE(ULONG cbSize, LPVOID* lppBuffer);
using ALLOCATEMORE = SCODE(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
using FREEBUFFER = ULONG(LPVOID lpBuffer);
using LPALLOCATEBUFFER = ALLOCATEBUFFER*;
using LPALLOCATEMORE = ALLOCATEMORE*;
using LPFREEBUFFER = FREEBUFFER*;

// The layouts stored forms rely on.
static_assert(sizeof(SBinary) == 16 && offsetof(SBinary, lpb) == 8);
static_assert(sizeof(PV) == 16 && alignof(PV) == 8);
static_assert(sizeof(SPropValue) == 24 && offsetof(SPropValue, Value) == 8);
static_assert(sizeof(MAPINAMEID) == 24 && offsetof(MAPINAMEID, Kind) == 16);
static_assert(sizeof(MAPIERROR) == 32);
static_assert(sizeof(SRestriction) == 32 && offsetof(SRestriction, res) == 8);
static_assert(sizeof(SRow) == 16 && offsetof(SRowSet, aRow) == 8);
static_assert(sizeof(ADRENTRY) == 16 && offsetof(ADRLIST, aEntries) == 8);
// A sort key holds only ULONGs, so aSort follows its three counts without padding, unlike the
// pointer-bearing rows above.
static_assert(sizeof(SSortOrder) == 8 && offsetof(SSortOrderSet, aSort) == 12);
static_assert(offsetof(SPropTagArray, aulPropTag) == 4);
static_assert(sizeof(MAPIUID) == 16 && offsetof(ENTRYID, ab) == 4);
// Ties the largest notification to the 80 bytes of raw in NOTIFICATION.
static_assert(sizeof(TABLE_NOTIFICATION) == 80);
static_assert(sizeof(NOTIFICATION) == 88 && offsetof(NOTIFICATION, info) == 8);
