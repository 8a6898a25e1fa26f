/*
 * Checks when a submission may name a copy the server already stores, using one table of cases run
 * through FindStoredCopy. Each case gives a Bcc flag and two property values, either of which may
 * be null, with the expected answer and numbers. The good identifiers come from
 * MakeMessageEntryId, so the test also holds that function and the reader to one layout.
 */
#include "mapi/transport/submit/submit_form.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

std::vector<BYTE> ServerMessage(ULONG owner, ULONG folder, ULONG uid) {
    std::vector<BYTE> bytes(kStoreEntryIdSize);
    MakeMessageEntryId(owner, folder, uid, bytes.data());
    return bytes;
}

// The value points into `bytes` and copies nothing, so the vector must outlive it and must not be
// resized afterwards.
SPropValue Binary(ULONG tag, std::vector<BYTE>& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), bytes.data()};
    return value;
}

TEST(FindStoredCopyTest, MessageFormOnlyForAServerCopyWithoutBcc) {
    std::vector<BYTE> server = ServerMessage(7, 44, 1234);
    std::vector<BYTE> remote = ServerMessage(8, 45, 99);
    std::vector<BYTE> local(24, 1);
    // Right length, but the first byte of the provider UID (bytes 4-19) is flipped, so only the
    // UID comparison can turn it down.
    std::vector<BYTE> otherProvider = server;
    otherProvider[4] ^= 0xFF;
    // The first 36 bytes are still a good identifier, so only the exact size check can turn it
    // down.
    std::vector<BYTE> longer = server;
    longer.push_back(0);
    // Same property ID but type PT_ERROR, so the whole tag differs from PR_ENTRYID and the search
    // moves on to the remote value.
    SPropValue missing{};
    missing.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID));

    const SPropValue serverId = Binary(PR_ENTRYID, server);
    const SPropValue remoteId = Binary(PR_REMOTE_OBJECT_ENTRYID, remote);
    const SPropValue localId = Binary(PR_ENTRYID, local);
    const SPropValue otherId = Binary(PR_ENTRYID, otherProvider);
    const SPropValue longerId = Binary(PR_ENTRYID, longer);
    const SPropValue serverAsRemoteTag = Binary(PR_REMOTE_OBJECT_ENTRYID, server);

    struct Case {
        const char* name;
        bool hasBcc;
        const SPropValue* entryId;
        const SPropValue* remote;
        bool message;
        StoredMessage expected;
    };
    const Case cases[] = {
        {"server copy", false, &serverId, nullptr, true, {7, 44, 1234}},
        {"server copy first", false, &serverId, &remoteId, true, {7, 44, 1234}},
        {"local message with a remote copy", false, &localId, &remoteId, true, {8, 45, 99}},
        {"missing entry ID, remote copy", false, &missing, &remoteId, true, {8, 45, 99}},
        {"Bcc", true, &serverId, &remoteId, false, {}},
        {"local only", false, &localId, nullptr, false, {}},
        {"another provider", false, &otherId, nullptr, false, {}},
        {"37 bytes", false, &longerId, nullptr, false, {}},
        {"values under the wrong tags", false, &serverAsRemoteTag, &localId, false, {}},
        {"none", false, nullptr, nullptr, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Distinct nonzero numbers, so that a write to *stored in a case that answers false would
        // show.
        StoredMessage stored{1, 2, 3};
        EXPECT_EQ(FindStoredCopy(c.hasBcc, c.entryId, c.remote, &stored), c.message);
        const StoredMessage expected = c.message ? c.expected : StoredMessage{1, 2, 3};
        EXPECT_EQ(stored.owner, expected.owner);
        EXPECT_EQ(stored.folder, expected.folder);
        EXPECT_EQ(stored.uid, expected.uid);
    }
}

}  // namespace
}  // namespace sorvan
