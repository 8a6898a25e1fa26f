// What the tests of the notification parser share: a store that records every notification it is
// handed, and the 36-byte entry ids and 92-byte records they expect.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mapi/protocol/reply/notifications_parser.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan::testing {

inline constexpr MAPIUID kNotificationStoreUid = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

struct SeenNotification {
    ULONG eventType = 0;
    std::vector<BYTE> record;  // extended: the parameters; search complete: entry id + parent id
    ULONG objectType = 0;
};

// Records the notifications in order; the advise data must be the store itself.
class RecordingNotificationStore : public NotificationStore {
public:
    HRESULT Notify(void* adviseData, ULONG count, NOTIFICATION* n, ULONG* flags) override {
        EXPECT_EQ(adviseData, this);
        EXPECT_EQ(count, 1u);
        SeenNotification seen;
        seen.eventType = n->ulEventType;
        if (n->ulEventType == fnevExtended) {
            EXPECT_EQ(n->info.ext.ulEvent, kExtendedEventCode);
            seen.record.assign(n->info.ext.pbEventParameters, n->info.ext.pbEventParameters + n->info.ext.cb);
        } else {
            const BYTE* entry = reinterpret_cast<const BYTE*>(n->info.obj.lpEntryID);
            const BYTE* parent = reinterpret_cast<const BYTE*>(n->info.obj.lpParentID);
            seen.record.assign(entry, entry + n->info.obj.cbEntryID);
            seen.record.insert(seen.record.end(), parent, parent + n->info.obj.cbParentID);
            seen.objectType = n->info.obj.ulObjType;
        }
        notifications.push_back(seen);
        return S_OK;
    }
    MAPIUID ProviderUid() override { return kNotificationStoreUid; }
    std::vector<SeenNotification> notifications;
};

// A 36-byte store entry id of the recording store.
inline std::vector<BYTE> NotificationEntry(BYTE type, std::uint32_t owner, std::uint32_t id, std::uint32_t folder) {
    const StoreEntryId entry = MakeStoreEntryId(kNotificationStoreUid, type, owner, id, folder);
    std::vector<BYTE> bytes(sizeof entry);
    std::memcpy(bytes.data(), &entry, sizeof entry);
    return bytes;
}

// The 92-byte record of an extended notification: the object's and its parent's entry ids,
// sub-flags, event, object type and the two values.
inline std::vector<BYTE> NotificationRecord(const std::vector<BYTE>& object, const std::vector<BYTE>& parent,
                                            ULONG subFlags, ULONG event, ULONG type, ULONG value1, ULONG value2) {
    std::vector<BYTE> record = object;
    record.insert(record.end(), parent.begin(), parent.end());
    for (const ULONG field : {subFlags, event, type, value1, value2}) {
        const BYTE* b = reinterpret_cast<const BYTE*>(&field);
        record.insert(record.end(), b, b + 4);
    }
    EXPECT_EQ(record.size(), kNotificationRecordSize);
    return record;
}

}  // namespace sorvan::testing
