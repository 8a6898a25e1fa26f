// Values the store and its folders compute alike: a text in the modified UTF-7 of IMAP for a
// narrow request, the entry IDs of the special folders, an object's parent from its property
// list, and the lists of computed tags.
#pragma once

#include <array>
#include <cstddef>

#include "mapi/values/prop_value_list.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class ProfileContext;

// A computed tag list with its SPropTagArray view.
template <std::size_t N>
struct ComputedTagList {
    explicit constexpr ComputedTagList(const std::array<ULONG, N>& tags) : list{static_cast<ULONG>(N), {}} {
        for (std::size_t k = 0; k < N; ++k) {
            list.aulPropTag[k] = tags[k];
        }
    }
    const SPropTagArray& Tags() const { return *reinterpret_cast<const SPropTagArray*>(&list); }

    SizedSPropTagArray<N> list;
};

// `value` (asked as `tag`) becomes an error value carrying `code`; returns `code`.
HRESULT SetErrorValue(SPropValue* value, ULONG tag, HRESULT code);

// The narrow form of a name: its modified UTF-7, in MAPI memory chained to `parent`. The area is
// 4 × length + 4 bytes, room for the longest encoding (a non-ASCII unit between ASCII letters
// takes more than twice its size), so that nothing is cut in the middle of a sequence. A failure
// makes `value` an error value carrying it.
HRESULT FillModifiedUtf7(const char16_t* text, ULONG tag, SPropValue* value, void* parent);

// The 36-byte entry ID of the special folder of a session row: owner the user, bytes 32-35 zero.
StoreEntryId SpecialFolderEntryId(ProfileContext* context, int row);

// PR_PARENT_ENTRYID of a property list; zero when absent or not 36 bytes.
StoreEntryId ParentOf(PropValueList& props);

}  // namespace sorvan
