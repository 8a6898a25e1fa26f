/*
 * Looks up and hands out the numeric keys of server search folders, kept in a map by entry ID; a
 * folder already on record gets its old key back, and only a new one draws the next number.
 */
#include "mapi/protocol/runtime/search_key_table.h"

#include "lib/base/core/log_hook.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {

std::int32_t SearchKeyTable::Find(ULONG size, const BYTE* serverId) const {
    std::int32_t index = 0;
    return keys_.Find(size, serverId, &index) ? keys_.ValueAt(index) : -1;
}

std::int32_t SearchKeyTable::Give(ULONG size, const BYTE* serverId) {
    std::int32_t index = 0;
    if (keys_.Find(size, serverId, &index)) {
        return keys_.ValueAt(index);
    }
    const std::uint32_t shortId = HashEntryId(size, serverId);
    // Once 0xFFFF is given, `next_` is 0x10000 and every new folder is refused.
    if (next_ < 0 || next_ > kLastKey) {
        LogWarning("GiveSearchKey[FREID=%08X]: every search key is out; the folder gets none", shortId);
        return -1;
    }
    if (const HRESULT hr = keys_.Add(size, serverId, next_, false); FAILED(hr)) {
        LogError("GiveSearchKey[FREID=%08X]: unable to record a search key: %s", shortId, GetErrorName(hr));
        return -1;
    }
    LogInfo("GiveSearchKey[FREID=%08X]: search key %04X given", shortId, static_cast<unsigned>(next_));
    // `next_` moves on only after the key is recorded, so a failed Add uses up no number.
    return next_++;
}

}  // namespace sorvan
