/*
 * Grows MAPI address lists, converts string properties between 8-bit and UTF-16, and checks folder
 * names. Both public conversions run through ConvertPropValue, which chooses by property type
 * between ConvertText for one string and ConvertValues for an array, and the latter calls
 * ConvertText for each element. List growth and conversion share one order: build the new block
 * completely, then write the caller's variables, so a failure leaves those as they were. Address
 * lists use the caller's allocator pair, conversions use PrivMAPIAllocate.
 */
#include "mapi/values/runtime_utilities.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/base/codec/mailbox_name.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

// A non-null *list must have room for *count entries, because that many are copied. The copy is
// shallow: property pointers inside the entries move to the new list and must not be freed through
// the old one.
[[nodiscard]] HRESULT GrowAddressList(LPADRLIST* list, ULONG add, ULONG* count, LPALLOCATEBUFFER allocateBuffer,
                                      LPFREEBUFFER freeBuffer) {
    if (list == nullptr || count == nullptr || allocateBuffer == nullptr || freeBuffer == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 gives 0x100000010 and
    // is refused, where 32 bits would give 0x10 and a block far too small.
    const std::uint64_t entries = std::uint64_t{*count} + add;
    const std::uint64_t size = offsetof(ADRLIST, aEntries) + entries * sizeof(ADRENTRY);
    if (entries > UINT32_MAX || size > UINT32_MAX) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    void* block = nullptr;
    const HRESULT allocated = allocateBuffer(static_cast<ULONG>(size), &block);
    if (FAILED(allocated)) {
        return allocated;
    }
    auto* grown = static_cast<LPADRLIST>(block);
    // Zeroing comes before the copy, so that only the added entries stay empty.
    std::memset(grown, 0, static_cast<std::size_t>(size));
    if (*list != nullptr) {
        std::memcpy(grown, *list, CbNewADRLIST(*count));
        freeBuffer(*list);
    }
    // cEntries counts the entries in use and *count the capacity. Growing 10 by 2 leaves cEntries
    // at 10 and *count at 12, and the caller raises cEntries as it fills the new entries.
    grown->cEntries = *count;
    *list = grown;
    *count += add;
    return allocated;
}

namespace {

// One text converted into MAPI memory chained to `anchor` (or a new root when null).
template <typename From, typename To>
[[nodiscard]] HRESULT ConvertText(const From* text, void* anchor, UINT codePage, To** out) {
    // A null string is an error, not an empty text, so one null element makes ConvertValues fail
    // the whole array.
    if (text == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The conversion runs twice: with a null output it only reports the size needed, then it fills
    // a block of that size.
    ULONG size = 0;
    HRESULT result = S_OK;
    if constexpr (sizeof(To) == 1) {
        result = ConvertToMultiByte(nullptr, &size, text, codePage);
    } else {
        result = ConvertToWide(nullptr, &size, text, codePage);
    }
    if (FAILED(result)) {
        return result;
    }
    void* block = nullptr;
    result = PrivMAPIAllocate(size, &block, anchor);
    if (FAILED(result)) {
        return result;
    }
    if constexpr (sizeof(To) == 1) {
        result = ConvertToMultiByte(static_cast<LPSTR>(block), &size, text, codePage);
    } else {
        result = ConvertToWide(static_cast<LPWSTR>(block), &size, text, codePage);
    }
    if (FAILED(result)) {
        // Chained blocks go with their anchor; a root of our own is freed now.
        if (anchor == nullptr) {
            MAPIFreeBufferAndNull(&block);
        }
        return result;
    }
    *out = static_cast<To*>(block);
    return S_OK;
}

template <typename From, typename To>
[[nodiscard]] HRESULT ConvertValues(ULONG count, From* const* texts, void* parent, UINT codePage, To*** out) {
    const std::uint64_t size = std::uint64_t{count} * sizeof(To*);
    if (size > UINT32_MAX) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (count != 0 && texts == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    // An empty array still gets a block of one pointer, so success always yields a block that is
    // freed in the usual way.
    HRESULT result = PrivMAPIAllocate(static_cast<ULONG>(size == 0 ? sizeof(To*) : size), &block, parent);
    if (FAILED(result)) {
        return result;
    }
    auto** array = static_cast<To**>(block);
    // MAPI chains blocks to a root only. With a parent the array is itself a chained block, so the
    // strings hang on the parent; without one the array is the root.
    void* anchor = parent != nullptr ? parent : block;
    for (ULONG i = 0; i < count; ++i) {
        result = ConvertText<From, To>(texts[i], anchor, codePage, &array[i]);
        if (FAILED(result)) {
            // No half-built array leaves: without a parent it is freed with its strings; with
            // one its memory stays chained there, so its pointers are cleared.
            if (parent == nullptr) {
                MAPIFreeBufferAndNull(&block);
            } else {
                std::memset(array, 0, static_cast<std::size_t>(size));
            }
            return result;
        }
    }
    *out = array;
    return S_OK;
}

template <typename From, typename To>
[[nodiscard]] HRESULT ConvertPropValue(LPSPropValue out, const SPropValue* in, void* parent, UINT codePage,
                                       ULONG fromType, ULONG toType) {
    if (out == nullptr || in == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Work is done on a copy, so `out` may be the same value as `in`. For types that are not
    // converted the copy is shallow, and a binary value still points at the source's bytes.
    SPropValue converted = *in;
    HRESULT result = S_OK;
    if (PROP_TYPE(in->ulPropTag) == fromType) {
        To* text = nullptr;
        if constexpr (sizeof(From) == 1) {
            result = ConvertText<From, To>(in->Value.lpszA, parent, codePage, &text);
            converted.Value.lpszW = text;
        } else {
            result = ConvertText<From, To>(in->Value.lpszW, parent, codePage, &text);
            converted.Value.lpszA = text;
        }
        // Only the type half of the tag changes: 0x0037001F becomes 0x0037001E.
        converted.ulPropTag = CHANGE_PROP_TYPE(in->ulPropTag, toType);
    } else if (PROP_TYPE(in->ulPropTag) == (fromType | MV_FLAG)) {
        To** texts = nullptr;
        if constexpr (sizeof(From) == 1) {
            result = ConvertValues<char, To>(in->Value.MVszA.cValues, in->Value.MVszA.lppszA, parent, codePage,
                                             &texts);
            converted.Value.MVszW = SWStringArray{in->Value.MVszA.cValues, texts};
        } else {
            result = ConvertValues<WCHAR, To>(in->Value.MVszW.cValues, in->Value.MVszW.lppszW, parent, codePage,
                                              &texts);
            converted.Value.MVszA = SLPSTRArray{in->Value.MVszW.cValues, texts};
        }
        // MV_FLAG is kept with the new type, so 0x8001101F becomes 0x8001101E.
        converted.ulPropTag = CHANGE_PROP_TYPE(in->ulPropTag, toType | MV_FLAG);
    }
    if (FAILED(result)) {
        return result;
    }
    *out = converted;
    return S_OK;
}

}  // namespace

// The code page matters only for the two PT_UNICODE forms; a number may be passed with code page
// 0.
[[nodiscard]] HRESULT PropValueToString8(LPSPropValue out, const SPropValue* in, void* parent, UINT codePage) {
    return ConvertPropValue<WCHAR, char>(out, in, parent, codePage, PT_UNICODE, PT_STRING8);
}

[[nodiscard]] HRESULT PropValueToUnicode(LPSPropValue out, const SPropValue* in, void* parent, UINT codePage) {
    return ConvertPropValue<char, WCHAR>(out, in, parent, codePage, PT_STRING8, PT_UNICODE);
}

// Both routes reduce the name to a narrow string, and the same two checks then judge it.
bool IsValidFolderName(const WCHAR* name, int flag) {
    if (name == nullptr) {
        return false;
    }
    constexpr int kEncodedCapacity = 1024;
    std::string narrow;
    if (flag < 0) {
        char encoded[kEncodedCapacity];
        // A name whose encoding does not fit the buffer fails here and is invalid rather than cut
        // short.
        if (FAILED(EncodeModifiedUtf7(name, encoded, kEncodedCapacity))) {
            return false;
        }
        narrow = encoded;
    } else {
        // This route takes names already in encoded form: "Entw&APw-rfe" goes on to the checks,
        // while a plain ü (0xFC) is refused.
        for (const WCHAR* unit = name; *unit != 0; ++unit) {
            if (*unit > 0x7F) {
                return false;
            }
            narrow.push_back(static_cast<char>(*unit));
        }
    }
    // The length is passed on as a signed 32-bit number, which a longer name would overflow.
    if (narrow.size() >= static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    return narrow.find('/') == std::string::npos &&
           IsValidMailboxName(narrow.c_str(), static_cast<std::int32_t>(narrow.size()));
}

}  // namespace sorvan
