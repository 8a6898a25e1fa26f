#include "platform/mapi/table/row_comparison.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace mapi::table {
namespace {

constexpr int kMaxDepth = 1024;

bool IsString(ULONG type) {
    return type == PT_STRING8 || type == PT_UNICODE;
}

ULONG BaseType(ULONG type) {
    return type & ~MVI_FLAG;
}

bool IsMulti(ULONG type) {
    return (type & MV_FLAG) != 0;
}

// Two single-valued types whose values compare with each other.
bool Comparable(ULONG a, ULONG b) {
    return a == b || (IsString(a) && IsString(b));
}

// A multi-valued value's element count, and element i as a single value of the element type.
ULONG ElementCount(const SPropValue& value) {
    return value.Value.MVi.cValues;
}

PV ElementAt(const SPropValue& value, ULONG i) {
    PV element{};
    switch (BaseType(PROP_TYPE(value.ulPropTag)) & ~MV_FLAG) {
        case PT_I2:
            element.i = value.Value.MVi.lpi[i];
            break;
        case PT_LONG:
            element.l = value.Value.MVl.lpl[i];
            break;
        case PT_R4:
            element.flt = value.Value.MVflt.lpflt[i];
            break;
        case PT_DOUBLE:
        case PT_APPTIME:
            element.dbl = value.Value.MVdbl.lpdbl[i];
            break;
        case PT_CURRENCY:
            element.cur = value.Value.MVcur.lpcur[i];
            break;
        case PT_I8:
            element.li = value.Value.MVli.lpli[i];
            break;
        case PT_SYSTIME:
            element.ft = value.Value.MVft.lpft[i];
            break;
        case PT_CLSID:
            element.lpguid = &value.Value.MVguid.lpguid[i];
            break;
        case PT_STRING8:
            element.lpszA = value.Value.MVszA.lppszA[i];
            break;
        case PT_UNICODE:
            element.lpszW = value.Value.MVszW.lppszW[i];
            break;
        case PT_BINARY:
            element.bin = value.Value.MVbin.lpbin[i];
            break;
        default:
            break;
    }
    return element;
}

template <typename T>
int Order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Narrow text is read byte for byte as code points, so narrow against narrow is a byte order.
icu::UnicodeString TextOf(ULONG type, const PV& value) {
    if (type == PT_UNICODE) {
        return value.lpszW == nullptr ? icu::UnicodeString()
                                      : icu::UnicodeString(reinterpret_cast<const UChar*>(value.lpszW));
    }
    icu::UnicodeString text;
    if (value.lpszA != nullptr) {
        // Widened in one buffer: a body of 10 KiB appended a character at a time cost more than
        // the search in it.
        const auto length = static_cast<std::int32_t>(
            std::min<std::size_t>(std::strlen(value.lpszA), std::numeric_limits<std::int32_t>::max()));
        UChar* buffer = text.getBuffer(length);
        if (buffer != nullptr) {
            for (std::int32_t i = 0; i < length; ++i) {
                buffer[i] = static_cast<UChar>(static_cast<unsigned char>(value.lpszA[i]));
            }
            text.releaseBuffer(length);
        }
    }
    return text;
}

int CompareText(ULONG typeA, const PV& a, ULONG typeB, const PV& b) {
    if (typeA == PT_STRING8 && typeB == PT_STRING8) {
        const char* x = a.lpszA != nullptr ? a.lpszA : "";
        const char* y = b.lpszA != nullptr ? b.lpszA : "";
        const int c = std::strcmp(x, y);
        return Order(c, 0);
    }
    if (typeA == PT_UNICODE && typeB == PT_UNICODE) {
        const UChar* x = a.lpszW != nullptr ? reinterpret_cast<const UChar*>(a.lpszW) : u"";
        const UChar* y = b.lpszW != nullptr ? reinterpret_cast<const UChar*>(b.lpszW) : u"";
        return Order(u_strCompare(x, -1, y, -1, true), 0);
    }
    return Order(static_cast<int>(TextOf(typeA, a).compareCodePointOrder(TextOf(typeB, b))), 0);
}

int CompareBytes(const SBinary& a, const SBinary& b) {
    const ULONG common = a.cb < b.cb ? a.cb : b.cb;
    if (common != 0) {
        const int c = std::memcmp(a.lpb, b.lpb, common);
        if (c != 0) {
            return Order(c, 0);
        }
    }
    return Order(a.cb, b.cb);
}

ULONGLONG FileTimeValue(const FILETIME& ft) {
    return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// Compares two single values of comparable types.
int CompareSingle(ULONG typeA, const PV& a, ULONG typeB, const PV& b) {
    if (IsString(typeA)) {
        return CompareText(typeA, a, typeB, b);
    }
    switch (typeA) {
        case PT_I2:
            return Order(a.i, b.i);
        case PT_LONG:
            return Order(a.l, b.l);
        case PT_R4:
            return Order(a.flt, b.flt);
        case PT_DOUBLE:
        case PT_APPTIME:
            return Order(a.dbl, b.dbl);
        case PT_CURRENCY:
            return Order(a.cur.int64, b.cur.int64);
        case PT_I8:
            return Order(a.li.QuadPart, b.li.QuadPart);
        case PT_BOOLEAN:
            return Order(a.b != 0 ? 1 : 0, b.b != 0 ? 1 : 0);
        case PT_SYSTIME:
            return Order(FileTimeValue(a.ft), FileTimeValue(b.ft));
        case PT_CLSID:
            return Order(std::memcmp(a.lpguid, b.lpguid, sizeof(GUID)), 0);
        case PT_BINARY:
            return CompareBytes(a.bin, b.bin);
        default:
            return 0;
    }
}

bool RelationHolds(ULONG relop, int comparison) {
    switch (relop) {
        case RELOP_LT:
            return comparison < 0;
        case RELOP_LE:
            return comparison <= 0;
        case RELOP_GT:
            return comparison > 0;
        case RELOP_GE:
            return comparison >= 0;
        case RELOP_EQ:
            return comparison == 0;
        case RELOP_NE:
            return comparison != 0;
        default:
            return false;
    }
}

bool RelopSupported(ULONG relop) {
    return relop <= RELOP_NE;
}

// Holds `test` for the row value (any element of a multi-valued one)?
template <typename Test>
bool AnyElement(const SPropValue& value, Test test) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (!IsMulti(type)) {
        return test(type, value.Value);
    }
    const ULONG elementType = type & ~MV_FLAG;
    for (ULONG i = 0; i < ElementCount(value); ++i) {
        if (test(elementType, ElementAt(value, i))) {
            return true;
        }
    }
    return false;
}

// ---- Content matching

icu::UnicodeString Prepare(icu::UnicodeString text, ULONG fuzzy) {
    if ((fuzzy & FL_IGNORENONSPACE) != 0) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString decomposed = nfd->normalize(text, status);
            if (U_SUCCESS(status)) {
                icu::UnicodeString kept;
                for (int32_t i = 0; i < decomposed.length();) {
                    const UChar32 c = decomposed.char32At(i);
                    if (u_charType(c) != U_NON_SPACING_MARK) {
                        kept.append(c);
                    }
                    i += U16_LENGTH(c);
                }
                text = kept;
            }
        }
    }
    if ((fuzzy & (FL_IGNORECASE | FL_LOOSE)) != 0) {
        text.foldCase();
    }
    return text;
}

bool ContentHolds(ULONG fuzzy, ULONG type, const PV& rowValue, ULONG patternType, const PV& pattern) {
    const ULONG level = fuzzy & 0xFFFF;
    if (type == PT_BINARY) {
        const SBinary& hay = rowValue.bin;
        const SBinary& needle = pattern.bin;
        if (level == FL_FULLSTRING) {
            return CompareBytes(hay, needle) == 0;
        }
        if (needle.cb > hay.cb) {
            return false;
        }
        if (needle.cb == 0) {
            return true;
        }
        if (level == FL_PREFIX) {
            return std::memcmp(hay.lpb, needle.lpb, needle.cb) == 0;
        }
        for (ULONG start = 0; start + needle.cb <= hay.cb; ++start) {
            if (std::memcmp(hay.lpb + start, needle.lpb, needle.cb) == 0) {
                return true;
            }
        }
        return false;
    }
    const icu::UnicodeString hay = Prepare(TextOf(type, rowValue), fuzzy);
    const icu::UnicodeString needle = Prepare(TextOf(patternType, pattern), fuzzy);
    if (level == FL_FULLSTRING) {
        return hay == needle;
    }
    if (needle.isEmpty()) {
        return true;  // ICU finds an empty text nowhere; it is a prefix and part of every text
    }
    if (level == FL_PREFIX) {
        return hay.startsWith(needle);
    }
    return hay.indexOf(needle) >= 0;
}

// ---- Sizes

ULONG SingleSize(ULONG type, const PV& value) {
    switch (type) {
        case PT_I2:
        case PT_BOOLEAN:
            return 2;
        case PT_LONG:
        case PT_R4:
        case PT_ERROR:
            return 4;
        case PT_CLSID:
            return sizeof(GUID);
        case PT_STRING8:
            return value.lpszA == nullptr ? 0 : static_cast<ULONG>(std::strlen(value.lpszA) + 1);
        case PT_UNICODE:
            return value.lpszW == nullptr
                       ? 0
                       : static_cast<ULONG>((std::char_traits<char16_t>::length(value.lpszW) + 1) * 2);
        case PT_BINARY:
            return value.bin.cb;
        default:
            return 8;
    }
}

ULONG ValueSize(const SPropValue& value) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (!IsMulti(type)) {
        return SingleSize(type, value.Value);
    }
    ULONG total = 0;
    for (ULONG i = 0; i < ElementCount(value); ++i) {
        total += SingleSize(type & ~MV_FLAG, ElementAt(value, i));
    }
    return total;
}

// ---- Checking

// The value of a RES_PROPERTY or RES_CONTENT must be a single value comparable with the tag's
// (element) type.
bool ValueFitsTag(ULONG tag, const SPropValue* value) {
    if (value == nullptr) {
        return false;
    }
    const ULONG tagType = PROP_TYPE(tag);
    const ULONG valueType = PROP_TYPE(value->ulPropTag);
    if ((tagType & MV_INSTANCE) != 0 || IsMulti(valueType)) {
        return false;
    }
    return Comparable(tagType & ~MV_FLAG, valueType) && HasOwnValue(valueType);
}

[[nodiscard]] HRESULT Check(const SRestriction* r, int depth) {
    if (r == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (depth > kMaxDepth) {
        return MAPI_E_TOO_COMPLEX;
    }
    switch (r->rt) {
        case RES_AND:
        case RES_OR: {
            const ULONG count = r->res.resAnd.cRes;
            if (count != 0 && r->res.resAnd.lpRes == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            for (ULONG i = 0; i < count; ++i) {
                const HRESULT hr = Check(&r->res.resAnd.lpRes[i], depth + 1);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            return S_OK;
        }
        case RES_NOT:
            return Check(r->res.resNot.lpRes, depth + 1);
        case RES_COMMENT:
            return r->res.resComment.lpRes == nullptr ? S_OK : Check(r->res.resComment.lpRes, depth + 1);
        case RES_PROPERTY:
            if (!RelopSupported(r->res.resProperty.relop)) {
                return MAPI_E_TOO_COMPLEX;
            }
            return ValueFitsTag(r->res.resProperty.ulPropTag, r->res.resProperty.lpProp) ? S_OK
                                                                                         : MAPI_E_TOO_COMPLEX;
        case RES_CONTENT: {
            const ULONG level = r->res.resContent.ulFuzzyLevel & 0xFFFF;
            if (level > FL_PREFIX || !ValueFitsTag(r->res.resContent.ulPropTag, r->res.resContent.lpProp)) {
                return MAPI_E_TOO_COMPLEX;
            }
            const ULONG type = PROP_TYPE(r->res.resContent.lpProp->ulPropTag);
            return IsString(type) || type == PT_BINARY ? S_OK : MAPI_E_TOO_COMPLEX;
        }
        case RES_COMPAREPROPS: {
            const ULONG a = PROP_TYPE(r->res.resCompareProps.ulPropTag1);
            const ULONG b = PROP_TYPE(r->res.resCompareProps.ulPropTag2);
            if (!RelopSupported(r->res.resCompareProps.relop) || IsMulti(a) || IsMulti(b) ||
                !Comparable(a, b) || !HasOwnValue(a)) {
                return MAPI_E_TOO_COMPLEX;
            }
            return S_OK;
        }
        case RES_BITMASK:
            if (r->res.resBitMask.relBMR > BMR_NEZ || PROP_TYPE(r->res.resBitMask.ulPropTag) != PT_LONG) {
                return MAPI_E_TOO_COMPLEX;
            }
            return S_OK;
        case RES_SIZE:
            return RelopSupported(r->res.resSize.relop) ? S_OK : MAPI_E_TOO_COMPLEX;
        case RES_EXIST:
            return S_OK;
        default:
            // RES_SUBRESTRICTION needs sub-objects a table row does not have; RES_COUNT and the
            // later types are not evaluated here.
            return MAPI_E_TOO_COMPLEX;
    }
}

}  // namespace

const SPropValue* FindValue(const SPropValue* values, ULONG count, ULONG tag) {
    const ULONG id = PROP_ID(tag);
    const ULONG type = PROP_TYPE(tag);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG storedTag = values[i].ulPropTag;
        if (PROP_ID(storedTag) != id) {
            continue;
        }
        const ULONG storedType = PROP_TYPE(storedTag);
        if (type == PT_UNSPECIFIED || storedType == type) {
            return &values[i];
        }
        if (IsMulti(storedType) == IsMulti(type) && Comparable(storedType & ~MV_FLAG, type & ~MVI_FLAG)) {
            return &values[i];
        }
    }
    return nullptr;
}

[[nodiscard]] HRESULT CheckRestriction(const SRestriction* restriction) {
    return restriction == nullptr ? S_OK : Check(restriction, 0);
}

bool Matches(const SRestriction* r, const SPropValue* values, ULONG count) {
    if (r == nullptr) {
        return true;
    }
    switch (r->rt) {
        case RES_AND:
            for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
                if (!Matches(&r->res.resAnd.lpRes[i], values, count)) {
                    return false;
                }
            }
            return true;
        case RES_OR:
            for (ULONG i = 0; i < r->res.resOr.cRes; ++i) {
                if (Matches(&r->res.resOr.lpRes[i], values, count)) {
                    return true;
                }
            }
            return false;
        case RES_NOT:
            return !Matches(r->res.resNot.lpRes, values, count);
        case RES_COMMENT:
            return Matches(r->res.resComment.lpRes, values, count);
        case RES_PROPERTY: {
            const SPropValue* value = FindValue(values, count, r->res.resProperty.ulPropTag);
            if (value == nullptr) {
                return false;
            }
            const SPropValue& pattern = *r->res.resProperty.lpProp;
            const ULONG relop = r->res.resProperty.relop;
            return AnyElement(*value, [&](ULONG type, const PV& element) {
                return RelationHolds(
                    relop, CompareSingle(type, element, PROP_TYPE(pattern.ulPropTag), pattern.Value));
            });
        }
        case RES_CONTENT: {
            const SPropValue* value = FindValue(values, count, r->res.resContent.ulPropTag);
            if (value == nullptr) {
                return false;
            }
            const SPropValue& pattern = *r->res.resContent.lpProp;
            const ULONG fuzzy = r->res.resContent.ulFuzzyLevel;
            return AnyElement(*value, [&](ULONG type, const PV& element) {
                return ContentHolds(fuzzy, type, element, PROP_TYPE(pattern.ulPropTag), pattern.Value);
            });
        }
        case RES_COMPAREPROPS: {
            const SPropValue* a = FindValue(values, count, r->res.resCompareProps.ulPropTag1);
            const SPropValue* b = FindValue(values, count, r->res.resCompareProps.ulPropTag2);
            if (a == nullptr || b == nullptr) {
                return false;
            }
            return RelationHolds(
                r->res.resCompareProps.relop,
                CompareSingle(PROP_TYPE(a->ulPropTag), a->Value, PROP_TYPE(b->ulPropTag), b->Value));
        }
        case RES_BITMASK: {
            const SPropValue* value = FindValue(values, count, r->res.resBitMask.ulPropTag);
            if (value == nullptr) {
                return false;
            }
            const bool zero = (value->Value.ul & r->res.resBitMask.ulMask) == 0;
            return r->res.resBitMask.relBMR == BMR_EQZ ? zero : !zero;
        }
        case RES_SIZE: {
            const SPropValue* value = FindValue(values, count, r->res.resSize.ulPropTag);
            if (value == nullptr) {
                return false;
            }
            return RelationHolds(r->res.resSize.relop, Order(ValueSize(*value), r->res.resSize.cb));
        }
        case RES_EXIST:
            return FindValue(values, count, r->res.resExist.ulPropTag) != nullptr;
        default:
            return false;
    }
}

[[nodiscard]] HRESULT CheckSortOrder(const SSortOrderSet* order) {
    if (order == nullptr) {
        return S_OK;
    }
    if (order->cCategories != 0) {
        return MAPI_E_NO_SUPPORT;
    }
    for (ULONG i = 0; i < order->cSorts; ++i) {
        const ULONG type = PROP_TYPE(order->aSort[i].ulPropTag);
        if ((type & MV_INSTANCE) != 0 || !HasOwnValue(type & ~MV_FLAG)) {
            return MAPI_E_TOO_COMPLEX;
        }
        if (order->aSort[i].ulOrder != TABLE_SORT_ASCEND && order->aSort[i].ulOrder != TABLE_SORT_DESCEND) {
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    return S_OK;
}

int CompareSortValues(const SPropValue* a, const SPropValue* b) {
    if (a == nullptr || b == nullptr) {
        return Order(a != nullptr ? 1 : 0, b != nullptr ? 1 : 0);
    }
    const ULONG typeA = PROP_TYPE(a->ulPropTag);
    const ULONG typeB = PROP_TYPE(b->ulPropTag);
    if (!IsMulti(typeA)) {
        return CompareSingle(typeA, a->Value, typeB, b->Value);
    }
    const ULONG countA = ElementCount(*a);
    const ULONG countB = ElementCount(*b);
    for (ULONG i = 0; i < countA && i < countB; ++i) {
        const int c = CompareSingle(typeA & ~MV_FLAG, ElementAt(*a, i), typeB & ~MV_FLAG, ElementAt(*b, i));
        if (c != 0) {
            return c;
        }
    }
    return Order(countA, countB);
}

}  // namespace mapi::table
