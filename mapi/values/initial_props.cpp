/*
 * Builds lists of MAPI property values in one call. The makers for a new folder, message and
 * attachment check their arguments, lay out a fixed table of values beside an equally long table
 * of flags, and give both to NewList, which pairs them by index. AddPropValues works on the
 * caller's list in place instead, so what it stored before a failure stays there. The makers
 * replace whatever list the holder had, but only on success.
 */
#include "mapi/values/initial_props.h"

#include <new>

#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

namespace {

SPropValue Time(ULONG tag, const FILETIME& time) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.ft = time;
    return value;
}

FILETIME Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

// A new list holding `values`, handed over only when every value was stored: a list that came out
// short would be saved without them.
[[nodiscard]] HRESULT NewList(const SPropValue* values, ULONG count, const ULONG* flags,
                              std::unique_ptr<PropValueList>* list) {
    std::unique_ptr<PropValueList> made;
    try {
        made = std::make_unique<PropValueList>();
        // values[i] goes with flags[i], so both arrays need at least `count` entries in the same
        // order.
        for (ULONG i = 0; i < count; ++i) {
            if (made->Set(&values[i], flags[i]) != 0) {
                // Leaving here frees the half-filled list through `made`; the caller's holder
                // keeps what it had before the call.
                return E_FAIL;
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    *list = std::move(made);
    return S_OK;
}

}  // namespace

[[nodiscard]] HRESULT AddPropValues(ULONG count, const SPropValue* values,
                                    std::unique_ptr<PropValueList>* list, ULONG flags) {
    // Null values are accepted with a count of 0; such a call still makes the list when the holder
    // is empty.
    if (list == nullptr || (values == nullptr && count != 0)) {
        return E_INVALIDARG;
    }
    try {
        if (*list == nullptr) {
            *list = std::make_unique<PropValueList>();
        }
        bool refused = false;
        for (ULONG i = 0; i < count; ++i) {
            // An error value is skipped before Set is tried, so it does not count as refused: four
            // values with one PT_ERROR among them can still give S_OK.
            if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR && (*list)->Set(&values[i], flags) != 0) {
                // The loop goes on after a refusal so that later values are stored too; only the
                // result remembers it.
                refused = true;
            }
        }
        return refused ? MAPI_W_ERRORS_RETURNED : S_OK;
    } catch (const std::bad_alloc&) {
        // Values stored before memory ran out stay in the list, since nothing is rolled back.
        return E_OUTOFMEMORY;
    }
}

[[nodiscard]] HRESULT NewFolderProps(ULONG folderType, const WCHAR* displayName, const WCHAR* comment,
                                     std::unique_ptr<PropValueList>* list) {
    if (displayName == nullptr || list == nullptr) {
        return E_INVALIDARG;
    }
    const SPropValue values[] = {
        LongProp(PR_CONTENT_COUNT, 0),
        LongProp(PR_CONTENT_UNREAD, 0),
        LongProp(PR_ASSOC_CONTENT_COUNT, 0),
        BooleanProp(PR_SUBFOLDERS, false),
        LongProp(PR_STATUS, 0),
        LongProp(PR_FOLDER_TYPE, static_cast<LONG>(folderType)),
        LongProp(PR_ACCESS, MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE |
                            MAPI_ACCESS_CREATE_HIERARCHY | MAPI_ACCESS_CREATE_CONTENTS |
                            MAPI_ACCESS_CREATE_ASSOCIATED),
        TextProp(PR_DISPLAY_NAME_W, displayName),
        TextProp(PR_CONTAINER_CLASS_W, u"IPF.Note"),
        TextProp(PR_COMMENT_W, comment),
    };
    // One flag per entry above, by position: the tenth belongs to PR_COMMENT_W. A new entry needs
    // its flag here and higher counts in the call below.
    const ULONG flags[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, kPropChanged};
    // Without a comment the count of 9 stops before the last entry, so the value built from a null
    // pointer never reaches the list. The comment must therefore stay last.
    return NewList(values, comment != nullptr ? 10 : 9, flags, list);
}

[[nodiscard]] HRESULT NewMessageProps(bool associated, const BYTE* searchKey,
                                      std::unique_ptr<PropValueList>* list) {
    if (searchKey == nullptr || list == nullptr) {
        return E_INVALIDARG;
    }
    // The clock is read once, so creation and modification time are exactly equal.
    const FILETIME now = Now();
    SPropValue key{};
    key.ulPropTag = PR_SEARCH_KEY;
    // The length is fixed, not measured: `searchKey` must point to at least kSearchKeySize
    // readable bytes.
    key.Value.bin.cb = kSearchKeySize;
    key.Value.bin.lpb = const_cast<LPBYTE>(searchKey);
    const SPropValue values[] = {
        LongProp(PR_MESSAGE_FLAGS, static_cast<LONG>(MSGFLAG_READ | MSGFLAG_UNMODIFIED |
                                                 (associated ? MSGFLAG_ASSOCIATED : MSGFLAG_UNSENT))),
        Time(PR_CREATION_TIME, now),
        Time(PR_LAST_MODIFICATION_TIME, now),
        BooleanProp(PR_HASATTACH, false),
        LongProp(PR_PRIORITY, 0),
        LongProp(PR_SENSITIVITY, 0),
        LongProp(PR_IMPORTANCE, 1),
        key,
        TextProp(PR_MESSAGE_CLASS_W, u"IPM.Note"),
        LongProp(PR_MSG_STATUS, 0),
    };
    const ULONG flags[] = {kPropChanged, kPropChanged, kPropChanged, kPropChanged, kPropChanged,
                           kPropChanged, kPropChanged, kPropChanged, kPropChanged, kPropChanged};
    // The count must match the length of both tables above, as NewList cannot check it.
    return NewList(values, 10, flags, list);
}

[[nodiscard]] HRESULT NewAttachmentProps(std::unique_ptr<PropValueList>* list) {
    if (list == nullptr) {
        return E_INVALIDARG;
    }
    const FILETIME now = Now();
    const SPropValue values[] = {
        LongProp(PR_ATTACH_METHOD, 0),    LongProp(PR_ATTACH_SIZE, 0),
        Time(PR_CREATION_TIME, now),  Time(PR_LAST_MODIFICATION_TIME, now),
        TextProp(PR_DISPLAY_NAME_W, u""),
    };
    const ULONG flags[] = {0, 0, 0, 0, 0};
    return NewList(values, 5, flags, list);
}

}  // namespace sorvan
