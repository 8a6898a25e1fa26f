// CMSProvider without a profile: which store IDs it takes for the same store.
#include "mapi/msgstore/ms_provider.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

// A store ID of the server store: flags, the provider UID, version 2, a store, owner and store.
struct Id {
    // Large enough for the longest size in the table, 40. Bytes the constructor does not set stay
    // zero, among them 22-23 and 32-35.
    BYTE bytes[40] = {};
    Id() {
        std::memcpy(bytes + 4, kStoreProviderUid.ab, 16);
        bytes[20] = 2;
        bytes[21] = 1;
        bytes[24] = 7;
        bytes[28] = 9;
    }
    // Points into this object, so it is valid only as long as the Id is.
    LPENTRYID Entry() { return reinterpret_cast<LPENTRYID>(bytes); }
};

TEST(MSProviderTest, CompareStoreIDsLooksAtTheStoresBytesOnly) {
    struct Case {
        const char* what;
        int changedByte;  // -1: none
        ULONG firstSize;
        ULONG secondSize;
        bool nullSecond;
        HRESULT result;
        ULONG same;
    };
    // The changed bytes sit at the edges of the compared ranges: 3 and 4, 21 and 22, 23 and 24,
    // and 35, so a range off by one fails a case.
    const Case cases[] = {
        {"equal", -1, 36, 36, false, S_OK, TRUE},
        {"flags differ", 0, 36, 36, false, S_OK, TRUE},
        {"flags differ (last byte)", 3, 36, 36, false, S_OK, TRUE},
        {"byte 22 differs", 22, 36, 36, false, S_OK, TRUE},
        {"byte 23 differs", 23, 36, 36, false, S_OK, TRUE},
        {"provider UID differs", 4, 36, 36, false, S_OK, FALSE},
        {"provider UID differs (last byte)", 19, 36, 36, false, S_OK, FALSE},
        {"version differs", 20, 36, 36, false, S_OK, FALSE},
        {"type differs", 21, 36, 36, false, S_OK, FALSE},
        {"owner differs", 24, 36, 36, false, S_OK, FALSE},
        {"store number differs", 31, 36, 36, false, S_OK, FALSE},
        {"last number differs", 35, 36, 36, false, S_OK, FALSE},
        {"a 40-byte ID", -1, 36, 40, false, MAPI_E_UNKNOWN_ENTRYID, FALSE},
        {"a 35-byte ID", -1, 35, 36, false, MAPI_E_UNKNOWN_ENTRYID, FALSE},
        {"a null ID of 36 bytes", -1, 36, 36, true, S_OK, FALSE},
    };
    // The destructor is private, so the provider lives on the heap and ends through Release.
    auto* provider = new CMSProvider(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Id first;
        Id second;
        if (c.changedByte >= 0) {
            // XOR with a nonzero value is certain to change the byte: the version at byte 20 goes
            // from 2 to 0x58.
            second.bytes[c.changedByte] ^= 0x5A;
        }
        // Neither TRUE nor FALSE, so the check below also proves that the result is written when
        // the call fails.
        ULONG same = 99;
        EXPECT_EQ(provider->CompareStoreIDs(c.firstSize, first.Entry(), c.secondSize,
                                            c.nullSecond ? nullptr : second.Entry(), 0, &same),
                  c.result);
        EXPECT_EQ(same, c.same);
    }
    provider->Release();
}

}  // namespace
}  // namespace sorvan
