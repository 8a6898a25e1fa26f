// The entry-ID describer and its folder-name cache.
#include "mapi/fuse/olk_fuse_describe.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/protocol/runtime/entry_id_names.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

constexpr std::int64_t kCachedNameSeconds = 300;

struct CachedName {
    std::int64_t stored = 0;
    std::string name;
};

// The cache and the count of engines that keep it; both only under `mutex`, which is taken
// without any other lock held and released before any MAPI call. Another engine's last detach
// therefore cannot free the cache while a describer reads it.
struct NameCache {
    std::mutex mutex;
    int engines = 0;
    std::unique_ptr<std::map<std::string, CachedName>> names;
};

NameCache& Cache() {
    static NameCache* cache = new NameCache();  // outlives every engine, also at exit
    return *cache;
}

std::string Key(ULONG size, const BYTE* entryId) {
    return std::string(reinterpret_cast<const char*>(entryId), size);
}

// The cached name of a folder, unless the cache is gone or the name is older than 300 seconds
// (or stored in the future), when it is dropped.
bool FindCachedName(const std::string& key, std::int64_t now, char* buffer, std::size_t bufferSize) {
    NameCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (cache.names == nullptr) {
        return false;
    }
    const auto found = cache.names->find(key);
    if (found == cache.names->end()) {
        return false;
    }
    if (!OlkFuseFresh(found->second.stored, now, kCachedNameSeconds + 1)) {
        cache.names->erase(found);
        return false;
    }
    std::snprintf(buffer, bufferSize, "%s", found->second.name.c_str());
    return true;
}

void StoreCachedName(std::string key, std::int64_t now, const char* name) {
    NameCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (cache.names != nullptr) {
        (*cache.names)[std::move(key)] = CachedName{now, name};
    }
}

// Whether `entryId` equals the store's PR_STORE_ENTRYID apart from the four flag bytes.
bool IsStoreEntryId(IMsgStore* store, ULONG size, const BYTE* entryId) {
    if (store == nullptr) {
        return false;
    }
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(store, PR_STORE_ENTRYID, &value)) || value == nullptr) {
        return false;
    }
    const SBinary& id = value->Value.bin;
    const bool same = PROP_TYPE(value->ulPropTag) == PT_BINARY && id.cb == size && id.lpb != nullptr &&
                      std::memcmp(id.lpb + 4, entryId + 4, size - 4) == 0;
    MAPIFreeBuffer(value);
    return same;
}

const char* Format(char* buffer, std::size_t bufferSize, const char* format, const char* text) {
    std::snprintf(buffer, bufferSize, format, text);
    return buffer;
}

}  // namespace

void OlkFuseDescriberAttach() {
    NameCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (cache.engines++ == 0) {
        cache.names = std::make_unique<std::map<std::string, CachedName>>();
        SetEntryIdDescriber(&OlkFuseDescribeEntryId);
    }
}

void OlkFuseDescriberDetach() {
    NameCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (cache.engines > 0 && --cache.engines == 0) {
        SetEntryIdDescriber(nullptr);
        cache.names.reset();
    }
}

const char* OlkFuseDescribeEntryId(ULONG size, const BYTE* entryId, ProfileContext* context, char* buffer,
                                   std::size_t bufferSize) {
    if (size == 0 || entryId == nullptr) {
        return "No entry id";
    }
    if (context == nullptr || buffer == nullptr || bufferSize == 0) {
        return "No message store";
    }
    buffer[0] = '\0';
    using HeldStore = Holder<IMsgStore>;
    HeldStore wrapper(context->GetLogonObject(false));
    if (wrapper == nullptr) {
        return "No message store";
    }
    HeldStore offline(context->GetOfflineMsgStore());
    HeldStore server(context->GetRemoteBackEnd(false));
    if (size > 3) {
        if (IsStoreEntryId(offline.get(), size, entryId)) {
            return "OfflineMsgStore";
        }
        if (IsStoreEntryId(server.get(), size, entryId)) {
            return "RemoteMsgStore";
        }
    }
    const bool serverId = size == kStoreEntryIdSize;
    const bool cacheable = serverId && (entryId[21] & 0x0F) == 3;
    const std::int64_t now = OlkFuseNow();
    if (cacheable && FindCachedName(Key(size, entryId), now, buffer, bufferSize)) {
        return buffer;
    }
    IMsgStore* store = serverId ? server.get() : offline.get();
    if (store == nullptr) {
        return "No message store";
    }
    ULONG type = 0;
    Holder<IMAPIProp> object;
    {
        LPUNKNOWN opened = nullptr;
        const HRESULT hr = store->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)),
                                            &IID_IMAPIProp, 0, &type, &opened);
        // Asked for IID_IMAPIProp, the object comes as that interface.
        object.reset(reinterpret_cast<LPMAPIPROP>(opened));
        if (FAILED(hr) || opened == nullptr) {
            return Format(buffer, bufferSize, "Open error %s",
                          OlkFuseErrorText(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).c_str());
        }
    }
    if (type == MAPI_FOLDER) {
        void* face = nullptr;
        Holder<IMAPIFolder> folder;
        if (SUCCEEDED(object->QueryInterface(IID_IMAPIFolder, &face))) {
            folder.reset(static_cast<IMAPIFolder*>(face));
        }
        OlkFuseFolderDirName(size, entryId, folder.get(), buffer, bufferSize);
        if (cacheable) {
            StoreCachedName(Key(size, entryId), now, buffer);
        }
        return buffer;
    }
    if (type == MAPI_MESSAGE) {
        LPSPropValue flags = nullptr;
        const bool read = SUCCEEDED(HrGetOneProp(object.get(), PR_MESSAGE_FLAGS, &flags)) && flags != nullptr;
        const bool associated = read && (flags->Value.l & MSGFLAG_ASSOCIATED) != 0;
        MAPIFreeBuffer(flags);
        return OlkFuseMessageDirName(size, entryId, associated, buffer, bufferSize);
    }
    std::snprintf(buffer, bufferSize, "Unknonw object type: %u", static_cast<unsigned>(type));
    return buffer;
}

}  // namespace sorvan
