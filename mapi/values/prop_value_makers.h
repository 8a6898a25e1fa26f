// Single SPropValue makers for tables of values given to a call (a service entry's values, an
// object's initial properties). The values own nothing: a text points at the caller's string,
// which must outlive the value.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

inline SPropValue TextProp(ULONG tag, const WCHAR* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<LPWSTR>(text);
    return value;
}

inline SPropValue LongProp(ULONG tag, ULONG number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.ul = number;
    return value;
}

inline SPropValue Text8Prop(ULONG tag, const char* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszA = const_cast<char*>(text);
    return value;
}

inline SPropValue LargeProp(ULONG tag, std::uint64_t number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.li.QuadPart = static_cast<LONGLONG>(number);
    return value;
}

inline SPropValue BinaryProp(ULONG tag, ULONG size, const BYTE* bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {size, const_cast<BYTE*>(bytes)};
    return value;
}

inline SPropValue BooleanProp(ULONG tag, bool on) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.b = on ? 1 : 0;
    return value;
}

}  // namespace sorvan
