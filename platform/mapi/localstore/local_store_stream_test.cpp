// What the local store holds in memory: a 64 MiB attachment written and read back through its
// streams a chunk at a time, the process never holding it whole; a contents table of many messages,
// which holds none of their bodies. A program of its own without peers, so that the optimised tree
// runs it too: only there, without a sanitizer's quarantine, does the resident size say what the
// store holds.
#if defined(__SANITIZE_ADDRESS__)
#define LOCAL_STORE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOCAL_STORE_UNDER_ASAN 1
#endif
#endif

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef LOCAL_STORE_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore {
namespace {

#ifdef LOCAL_STORE_UNDER_ASAN
constexpr bool kUnderAddressSanitizer = true;
// The bytes of the heap's live blocks.
std::size_t AllocatedBytes() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
constexpr bool kUnderAddressSanitizer = false;
std::size_t AllocatedBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Releases a MAPI object at the end of its scope.
struct Releaser {
    void operator()(IUnknown* object) const {
        if (object != nullptr) {
            object->Release();
        }
    }
};

std::vector<BYTE> EntryIdOf(IMAPIProp* object) {
    LPSPropValue value = nullptr;
    EXPECT_EQ(HrGetOneProp(object, PR_ENTRYID, &value), S_OK);
    std::vector<BYTE> id;
    if (value != nullptr) {
        id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return id;
}

TEST(LocalStoreStreamTest, ABigStreamRoundTripsWithoutHoldingTheValue) {
    constexpr std::size_t kSize = 64u << 20;
    constexpr std::size_t kChunk = 1u << 20;
    std::vector<BYTE> chunk(kChunk);
    auto fill = [&](std::size_t offset) {
        for (std::size_t i = 0; i < kChunk; i += 4) {
            const std::uint32_t v = static_cast<std::uint32_t>((offset + i) * 2654435761u);
            std::memcpy(chunk.data() + i, &v, 4);
        }
    };
    win32::test::TemporaryDirectory directory;
    LPMDB storeObject = nullptr;
    ASSERT_EQ(OpenLocalStore(directory / "local.db", {}, &storeObject), S_OK);
    std::unique_ptr<IMsgStore, Releaser> store(storeObject);
    IMAPIFolder* folderObject = nullptr;
    ASSERT_EQ(test::OpenSubtree(store.get(), &folderObject), S_OK);
    std::unique_ptr<IMAPIFolder, Releaser> folder(folderObject);
    IMessage* messageObject = nullptr;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &messageObject), S_OK);
    std::unique_ptr<IMessage, Releaser> message(messageObject);

    const long before = ResidentBytes();
    long peak = before;
    {
        IStream* streamObject = nullptr;
        ASSERT_EQ(message->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(&streamObject)),
                  S_OK);
        std::unique_ptr<IStream, Releaser> stream(streamObject);
        for (std::size_t at = 0; at < kSize; at += kChunk) {
            fill(at);
            ASSERT_EQ(stream->Write(chunk.data(), kChunk, nullptr), S_OK);
        }
        ASSERT_EQ(stream->Commit(0), S_OK);
    }
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    peak = std::max(peak, ResidentBytes());

    const std::vector<BYTE> id = EntryIdOf(message.get());
    ULONG type = 0;
    IMessage* reopenedObject = nullptr;
    ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                               nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&reopenedObject)),
              S_OK);
    std::unique_ptr<IMessage, Releaser> reopened(reopenedObject);
    EXPECT_EQ(type, static_cast<ULONG>(MAPI_MESSAGE));
    // Too big to come whole as a property value: it comes only as a stream.
    LPSPropValue value = nullptr;
    EXPECT_EQ(HrGetOneProp(reopened.get(), PR_ATTACH_DATA_BIN, &value), MAPI_E_NOT_ENOUGH_MEMORY);
    MAPIFreeBuffer(value);
    IStream* streamObject = nullptr;
    ASSERT_EQ(reopened->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&streamObject)),
              S_OK);
    std::unique_ptr<IStream, Releaser> stream(streamObject);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, kSize);
    std::vector<BYTE> read(kChunk);
    for (std::size_t at = 0; at < kSize; at += kChunk) {
        ULONG got = 0;
        ASSERT_EQ(stream->Read(read.data(), kChunk, &got), S_OK);
        ASSERT_EQ(got, kChunk);
        fill(at);
        ASSERT_EQ(read, chunk) << "at " << at;
    }
    peak = std::max(peak, ResidentBytes());
    // Without a sanitizer's quarantine, the process never held the value whole.
    if (!kUnderAddressSanitizer) {
        EXPECT_LT(peak - before, static_cast<long>(kSize / 2));
    }
}

// What a contents table of many messages with 20 KiB bodies holds grows by much less than the
// bodies: they stay in the file, and a row asked for one reads it from there.
TEST(LocalStoreStreamTest, AContentsTableOfManyMessagesHoldsNoneOfTheirBodies) {
    win32::test::TemporaryDirectory directory;
    test::Ref<IMsgStore> store;
    ASSERT_EQ(OpenLocalStore(directory / "local.db", {}, &store), S_OK);
    test::Ref<IMAPIFolder> top;
    ASSERT_EQ(test::OpenSubtree(store.get(), &top), S_OK);
    constexpr int kMessages = 200;
    constexpr std::size_t kBodyBytes = 20 * 1024;
    const std::string text(kBodyBytes, 'b');
    for (int i = 0; i < kMessages; ++i) {
        test::Ref<IMessage> message;
        ASSERT_EQ(top->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<LPSTR>("a message");
        values[1].ulPropTag = PR_BODY_A;
        values[1].Value.lpszA = const_cast<LPSTR>(text.c_str());
        ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    const auto open = [&](test::Ref<IMAPITable>& table) {
        ASSERT_EQ(top->GetContentsTable(0, &table), S_OK);
        ULONG count = 0;
        ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
        ASSERT_EQ(count, static_cast<ULONG>(kMessages));
    };
    {
        test::Ref<IMAPITable> warm;  // the file's pages cached, the statements prepared
        ASSERT_NO_FATAL_FAILURE(open(warm));
    }
    const std::size_t before = AllocatedBytes();
    test::Ref<IMAPITable> table;
    ASSERT_NO_FATAL_FAILURE(open(table));
    const std::size_t after = AllocatedBytes();
    const std::size_t held = after > before ? after - before : 0;
    EXPECT_LT(held, kMessages * kBodyBytes / 4) << held << " bytes held by the table";

    SizedSPropTagArray<1> bodyColumn{1, {PR_BODY_A}};
    ASSERT_EQ(table->SetColumns(bodyColumn.AsTagArray(), 0), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PR_BODY_A);
    if (rows->aRow[0].lpProps[0].ulPropTag == PR_BODY_A) {
        EXPECT_EQ(std::string(rows->aRow[0].lpProps[0].Value.lpszA), text);
    }
    FreeProws(rows);
}

}  // namespace
}  // namespace mapi::localstore
