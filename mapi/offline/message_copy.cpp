#include "mapi/offline/message_copy.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "mapi/values/exception_result.h"
#include "mapi/values/interface_ptr.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

constexpr ULONG kAttachLongPathnameTag = 0x370D001F;
constexpr ULONG kRowsPerQuery = 100;

// The shortest name that can still be appended: "; " and one character.
constexpr std::size_t kShortestEntry = 3;

// Whether `needle` occurs in `text`. Boyer-Moore with its good-suffix rule stops at the first
// match in time linear in the two lengths, where a plain search of crafted names ("aaa...ab")
// takes their product.
bool Contains(std::u16string_view text, std::u16string_view needle) {
    if (needle.empty()) {
        return true;  // even in the empty text, where a search finds no position
    }
    if (needle.size() > text.size()) {
        return false;
    }
    const std::boyer_moore_searcher searcher(needle.begin(), needle.end());
    return std::search(text.begin(), text.end(), searcher) != text.end();
}

// Appends the row's names that the text lacks; false once no further name could fit.
bool AppendRowNames(const SRow& row, const ULONG (&columns)[6], std::u16string* text) {
    // A row without all six columns is not an attachment the table describes whole.
    if (row.cValues != std::size(columns) || row.lpProps == nullptr) {
        return true;
    }
    for (ULONG i = 0; i < row.cValues; ++i) {
        const SPropValue& value = row.lpProps[i];
        // A missing column comes back as an error value of the same identifier.
        if (value.ulPropTag != columns[i] || value.Value.lpszW == nullptr) {
            continue;
        }
        const std::u16string_view name(value.Value.lpszW);
        // Bounded, so that a message with any number of attachments costs at most one search of
        // kAttachNamesLimit characters per name.
        if (text->size() + 2 + name.size() > kAttachNamesLimit || Contains(*text, name)) {
            continue;
        }
        text->append(u"; ").append(name);
    }
    return text->size() + kShortestEntry <= kAttachNamesLimit;
}

HRESULT CollectNames(LPMESSAGE message, std::u16string* text) {
    LPMAPITABLE raw = nullptr;
    if (HRESULT hr = message->GetAttachmentTable(0, &raw); FAILED(hr)) {
        return hr;
    }
    InterfacePtr table;
    table.Attach(raw, false);
    SizedSPropTagArray<6> columns = {6,
                                     {PR_ATTACH_FILENAME_W, PR_ATTACH_EXTENSION_W, PR_ATTACH_LONG_FILENAME_W,
                                      PR_ATTACH_PATHNAME_W, kAttachLongPathnameTag, PR_DISPLAY_NAME_W}};
    if (HRESULT hr = raw->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
        return hr;
    }
    bool room = true;
    while (room) {
        LPSRowSet rows = nullptr;
        // A failed read ends the scan; the names read so far still make the text.
        if (FAILED(raw->QueryRows(kRowsPerQuery, 0, &rows))) {
            break;
        }
        const ULONG count = rows == nullptr ? 0 : rows->cRows;
        for (ULONG k = 0; k < count && room; ++k) {
            room = AppendRowNames(rows->aRow[k], columns.aulPropTag, text);
        }
        FreeProws(rows);
        if (count == 0) {
            break;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT UpdateAttachmentNames(LPMESSAGE message) {
    if (message == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return CatchAndMap("UpdateAttachmentNames", [&]() -> HRESULT {
        std::u16string text;
        if (HRESULT hr = CollectNames(message, &text); FAILED(hr)) {
            return hr;
        }
        SPropValue value{};
        value.ulPropTag = kAttachNamesTag;
        value.Value.lpszW = text.data();
        return HrSetOneProp(message, &value);
    });
}

}  // namespace sorvan
