// The keys of the server search folders whose hits the synchroniser tags in the local store
// (PR_MATCH_SEARCH_FOLDER_LIST), kept under each folder's server entry ID. Keys are handed out in
// order up to kLastKey, each to one folder only: the tags a deleted folder left on local messages
// must never count for another folder. No lock: the owner serialises access (the profile context
// under its own lock). Nothing throws.
#pragma once

#include <cstdint>

#include "mapi/values/entry_id_value_map.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class SearchKeyTable {
public:
    // A key text of the tags is four hexadecimal digits: no key goes beyond them.
    static constexpr std::int32_t kLastKey = 0xFFFF;

    // The first key handed out is `firstKey` (1 in the profile).
    explicit SearchKeyTable(std::int32_t firstKey = 1) : next_(firstKey) {}

    // The folder's key; -1 when it has none.
    std::int32_t Find(ULONG size, const BYTE* serverId) const;
    // The folder's key, the next one when it has none (logged); -1 (logged) when every key is
    // out or the ID cannot be recorded.
    std::int32_t Give(ULONG size, const BYTE* serverId);

private:
    EntryIdValueMap<std::int32_t> keys_;
    std::int32_t next_;
};

}  // namespace sorvan
