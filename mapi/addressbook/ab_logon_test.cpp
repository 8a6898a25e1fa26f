// The address book logon over the harness's support object and a memory store: the identifier
// codecs, CompareEntryIDs, Advise and its connections, OpenEntry's dispatch and container cache
// (eight threads at once too); the table wrapper's PR_ANR and the table sink over real table data.
#include "mapi/addressbook/ab_logon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mapi/addressbook/ab_container.h"
#include "mapi/addressbook/ab_entry_id.h"
#include "mapi/addressbook/ab_table.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

// Copies the bytes as they lie in memory. The two pointers select the vector's range constructor,
// so the result has `size` elements.
std::vector<BYTE> Bytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    return {bytes, bytes + size};
}

// A one-off identifier's header with `flags`, then `strings` (raw bytes).
std::vector<BYTE> OneOff(WORD flags, const std::vector<BYTE>& strings) {
    // 24 bytes of header: the UID goes to bytes 4 to 19 and the flags to 22 and 23, while bytes 0
    // to 3 and 20 to 21 stay zero. The first string therefore starts at offset 24.
    std::vector<BYTE> id(24, 0);
    std::memcpy(id.data() + 4, &MAPI_ONE_OFF_UID, 16);
    std::memcpy(id.data() + 22, &flags, 2);
    id.insert(id.end(), strings.begin(), strings.end());
    return id;
}

// The UTF-16 units in memory order, two bytes each: u"Ann" gives 8 bytes with the terminator and 6
// without. Leaving the terminator out lets a case end in an unfinished string.
std::vector<BYTE> Wide(std::u16string_view text, bool terminator = true) {
    std::vector<BYTE> out = Bytes(text.data(), text.size() * 2);
    if (terminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// The left operand is taken by value, so a chain such as Wide(a) + Wide(b) + Wide(c) grows a copy
// and leaves its operands as they were.
std::vector<BYTE> operator+(std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ABEntryIdTest, OneOffIsBuiltWithItsSizeAndReadBack) {
    BYTE* buffer = nullptr;
    ULONG size = 0;
    // A null buffer pointer makes the builder allocate the identifier; the test then owns it and
    // frees it with MAPIFreeBuffer at its end.
    ASSERT_EQ(BuildOneOffEntryId(u"Ann", u"a@b.c", true, &buffer, &size), 0);
    EXPECT_EQ(size, 54u);  // 30 + 2 x (3 + 4 + 5)
    WORD flags = 0;
    std::memcpy(&flags, buffer + 22, 2);
    EXPECT_EQ(flags, 0x8001);
    EXPECT_EQ(std::memcmp(buffer + 4, &MAPI_ONE_OFF_UID, 16), 0);
    OneOffFields fields;
    ASSERT_TRUE(ParseOneOffEntryId(size, buffer, &fields));
    EXPECT_EQ(fields.displayName, u"Ann");
    // The address type was not passed in: the builder writes SMTP itself, which is the 4 in the
    // size sum above. The 30 there is the 24-byte header and three two-byte terminators.
    EXPECT_EQ(fields.addressType, u"SMTP");
    EXPECT_EQ(fields.address, u"a@b.c");

    // 8-bit input is widened; a caller's buffer is filled when it fits and refused when not.
    BYTE own[64];
    BYTE* into = own;
    ULONG room = sizeof own;
    // The third argument says whether the texts are 16-bit. The 8-bit call must give the same 54
    // bytes as the wide one, flags included, as the comparison below checks.
    ASSERT_EQ(BuildOneOffEntryId("Ann", "a@b.c", false, &into, &room), 0);
    EXPECT_EQ(room, 54u);
    EXPECT_EQ(std::memcmp(own, buffer, 54), 0);
    // One byte too few: the builder returns 1 and leaves the size at 53, so a caller does not
    // learn from it how much room is needed.
    room = 53;
    EXPECT_EQ(BuildOneOffEntryId(u"Ann", u"a@b.c", true, &into, &room), 1);
    EXPECT_EQ(room, 53u);
    EXPECT_EQ(BuildOneOffEntryId(u"Ann", u"a@b.c", true, nullptr, &room), 1);
    MAPIFreeBuffer(buffer);
}

TEST(ABEntryIdTest, OneOffReadingRefusesStringsThatLeaveTheIdentifier) {
    // The three strings take 8 + 10 + 12 = 30 bytes, 54 with the header. The failing cases end the
    // identifier at a different point each: before the first string, between two strings, or
    // inside the last terminator, where 53 bytes leave a single zero byte that does not end a
    // 16-bit string. Three empty strings still pass, because each has its terminator.
    const auto complete = Wide(u"Ann") + Wide(u"SMTP") + Wide(u"a@b.c");
    const struct {
        const char* name;
        std::vector<BYTE> id;
        bool ok;
    } cases[] = {
        {"whole", OneOff(0x8001, complete), true},
        {"header only", OneOff(0x8001, {}), false},
        {"last terminator missing", OneOff(0x8001, Wide(u"Ann") + Wide(u"SMTP") + Wide(u"a@b.c", false)),
         false},
        {"last terminator cut in half",
         OneOff(0x8001, Wide(u"Ann") + Wide(u"SMTP") + Wide(u"a@b.c", false) + std::vector<BYTE>{0}), false},
        {"address type starts at the end", OneOff(0x8001, Wide(u"Ann")), false},
        {"address starts at the end", OneOff(0x8001, Wide(u"Ann") + Wide(u"SMTP")), false},
        {"empty strings", OneOff(0x8001, Wide(u"") + Wide(u"") + Wide(u"")), true},
        {"8-bit", OneOff(0x0001, {'A', 0, 'S', 'M', 'T', 'P', 0, 'a', '@', 'b', 0}), true},
        {"8-bit without terminator", OneOff(0x0001, {'A', 0, 'S', 'M', 'T', 'P', 0, 'a', '@', 'b'}), false},
    };
    for (const auto& c : cases) {
        OneOffFields fields;
        EXPECT_EQ(ParseOneOffEntryId(static_cast<ULONG>(c.id.size()), c.id.data(), &fields), c.ok) << c.name;
    }
    OneOffFields fields;
    // The size alone would cover a header, so this checks that a null identifier is refused before
    // it is read.
    EXPECT_FALSE(ParseOneOffEntryId(40, nullptr, &fields));
    // Without 0x8000 in the flags the strings are read as 8-bit text: 2 + 5 + 4 bytes after the
    // header, 35 in all. The fields still come out as 16-bit text.
    const auto eightBit = OneOff(0x0001, {'A', 0, 'S', 'M', 'T', 'P', 0, 'a', '@', 'b', 0});
    ASSERT_TRUE(ParseOneOffEntryId(static_cast<ULONG>(eightBit.size()), eightBit.data(), &fields));
    EXPECT_EQ(fields.address, u"a@b");
}

TEST(ABEntryIdTest, StoreAndAddressBookFormsDifferInUidAndTypeOnly) {
    // The arguments are owner, folder number, object number and type, as the field checks below
    // show.
    const StoreEntryId user = MakeABEntryId(7, 12, 99, kABMailUserType);
    const StoreEntryId message = ABToStoreEntryId(user);
    EXPECT_EQ(message.type, MAPI_MESSAGE);
    EXPECT_EQ(std::memcmp(&message.providerUid, &kStoreProviderUid, 16), 0);
    EXPECT_EQ(message.owner, 7u);
    EXPECT_EQ(message.objectNumber, 99u);
    EXPECT_EQ(message.folderNumber, 12u);
    const StoreEntryId back = StoreToABEntryId(message);
    // The whole identifier is compared, so the way back must restore the address book UID and the
    // mail user type and leave the other fields untouched.
    EXPECT_EQ(std::memcmp(&back, &user, sizeof back), 0);
    // A container carries its own folder number as the object number and 0 as the folder number.
    // The cache key joins owner, folder and object in that order, each followed by "l", which
    // gives 7l_0l_12l here.
    const StoreEntryId container = MakeABEntryId(7, 0, 12, kABContainerType);
    EXPECT_EQ(ABToStoreEntryId(container).type, MAPI_FOLDER);
    EXPECT_EQ(ContainerKey(container), u"7l_0l_12l");
}

// A sink that counts what it is told.
class CountingSink final : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs_; }
    // The count is kept but never deletes the sink, because the tests place it on the stack. It
    // must therefore outlive its subscriptions.
    ULONG Release() override { return --refs_; }
    // Adds the number of notifications and not of calls, so a batch of two counts as two. The
    // counter is atomic because delivery may come from another thread than the one reading it.
    ULONG OnNotify(ULONG count, LPNOTIFICATION) override {
        calls_ += count;
        return 0;
    }
    int Calls() const { return calls_.load(); }

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<int> calls_{0};
};

// Gives each test a fresh logon over its own host, support object and memory store. No hooks are
// passed, so the logon has no back end, and tests can rely on server lookups being unavailable.
class ABLogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, "demo", pbGlobalProfileSectionGuid,
                                    MAPI_STORE_PROVIDER);
        store_ = mapi::test::MemoryStore::Create();
        logon_ = CABLogon::Create(nullptr, support_, nullptr, store_);
        ASSERT_NE(logon_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp has failed, and then there may be no
        // logon to close.
        if (logon_ != nullptr) {
            EXPECT_EQ(logon_->Logoff(0), S_OK);
            // Close must come before the last Release: each cached container holds a reference of
            // the logon, so without it the logon would stay alive after a test that opened the
            // root.
            logon_->Close();
            logon_->Release();
        }
        // The logon does not count its store, so the store is released only after the logon has
        // gone.
        store_->Release();
        reinterpret_cast<IMAPISupport*>(support_)->Release();
        EXPECT_TRUE(host_.Notifications().Drain(5000));
    }

    mapi::host::MapiHost host_;
    mapi::host::CSupport* support_ = nullptr;
    mapi::test::MemoryStore* store_ = nullptr;
    CABLogon* logon_ = nullptr;
};

TEST_F(ABLogonTest, CompareEntryIdsLooksAtTheFieldsThatNameTheObject) {
    const StoreEntryId base = MakeABEntryId(7, 12, 99, kABMailUserType);
    // Overwrites one byte of a copy of the base identifier. The numbers in the base are small, so
    // changing the lowest byte of a four-byte field is enough: offset 24 turns owner 7 into 8, and
    // offset 32 turns folder 12 into 13.
    const auto changed = [&](std::size_t offset, BYTE value) {
        StoreEntryId id = base;
        reinterpret_cast<BYTE*>(&id)[offset] = value;
        return id;
    };
    // Only the flags at offset 0 and the high bits of the type may differ: 0x40 | 6 still counts
    // as type 6. A change in the UID, version, low type bits, word at 22, owner, object or folder
    // makes the identifiers unequal.
    const struct {
        const char* name;
        StoreEntryId other;
        ULONG expected;
    } cases[] = {
        {"itself", base, TRUE},
        {"other flags", changed(0, 0xFF), TRUE},
        {"high bits of the type", changed(21, 0x40 | kABMailUserType), TRUE},
        {"other type", changed(21, kABDistListType), FALSE},
        {"other UID byte", changed(4, 0), FALSE},
        {"other version", changed(20, 3), FALSE},
        {"other word at 22", changed(22, 1), FALSE},
        {"other owner", changed(24, 8), FALSE},
        {"other message", changed(28, 98), FALSE},
        {"other folder", changed(32, 13), FALSE},
    };
    for (const auto& c : cases) {
        // 2 is neither TRUE nor FALSE, so a call that left the result unwritten would fail the
        // check.
        ULONG result = 2;
        StoreEntryId a = base;
        StoreEntryId b = c.other;
        EXPECT_EQ(logon_->CompareEntryIDs(36, reinterpret_cast<LPENTRYID>(&a), 36,
                                          reinterpret_cast<LPENTRYID>(&b), 0, &result),
                  S_OK)
            << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
    }
    BYTE longer[40] = {};
    StoreEntryId a = base;
    // Starts as TRUE to prove that the result is set to FALSE even though the call returns an
    // error.
    ULONG result = TRUE;
    EXPECT_EQ(logon_->CompareEntryIDs(36, reinterpret_cast<LPENTRYID>(&a), 40,
                                      reinterpret_cast<LPENTRYID>(longer), 0, &result),
              MAPI_E_UNKNOWN_ENTRYID);
    EXPECT_EQ(result, FALSE);
}

TEST_F(ABLogonTest, AdviseTakesOnlyObjectEventsAndKeysOnTheWholeIdentifier) {
    CountingSink sink;
    StoreEntryId id = MakeABEntryId(7, 0, 12, kABContainerType);
    ULONG_PTR connection = 0;
    // One event outside the mask refuses the whole subscription: new mail is 0x02 and modification
    // 0x10, and 0x02 is not in 0x58. No connection is recorded, as the count shows.
    EXPECT_EQ(logon_->Advise(36, reinterpret_cast<LPENTRYID>(&id), fnevNewMail | fnevObjectModified, &sink,
                             &connection),
              MAPI_E_NO_SUPPORT);
    EXPECT_EQ(logon_->ConnectionCount(), 0u);

    // A 100-byte identifier is its own key: a notification on those bytes reaches the sink.
    std::vector<BYTE> longId(100);
    for (std::size_t i = 0; i < longId.size(); ++i) {
        // The factor 7 is odd, so the low bytes of these 100 products all differ, and a key with
        // bytes missing or moved would not match.
        longId[i] = static_cast<BYTE>(i * 7);
    }
    ULONG_PTR longConnection = 0;
    ASSERT_EQ(logon_->Advise(100, reinterpret_cast<LPENTRYID>(longId.data()), fnevObjectModified, &sink,
                             &longConnection),
              S_OK);
    ASSERT_EQ(logon_->Advise(36, reinterpret_cast<LPENTRYID>(&id), 0x58, &sink, &connection), S_OK);
    EXPECT_EQ(logon_->ConnectionCount(), 2u);
    // NOTIFKEY ends in an array of variable length, so the key is built in a byte buffer sized for
    // its header and 100 bytes.
    std::vector<BYTE> keyBytes(CbNewNOTIFKEY(100));
    auto* key = reinterpret_cast<NOTIFKEY*>(keyBytes.data());
    key->cb = 100;
    std::memcpy(key->ab, longId.data(), 100);
    NOTIFICATION n{};
    n.ulEventType = fnevObjectModified;
    // Sent straight to the host and not through the logon, so it arrives only if Advise registered
    // exactly these 100 bytes as the key.
    ASSERT_EQ(host_.Notifications().Notify(key, 1, &n), S_OK);
    ASSERT_TRUE(host_.Notifications().Drain(5000));
    // Both subscriptions use the same sink. A total of 1 shows that the 36-byte one did not react
    // to the long key.
    EXPECT_EQ(sink.Calls(), 1);

    // The container's own notification reaches the 36-byte advise.
    EXPECT_EQ(logon_->NotifyObject(fnevObjectModified, nullptr, id, nullptr), S_OK);
    ASSERT_TRUE(host_.Notifications().Drain(5000));
    EXPECT_EQ(sink.Calls(), 2);

    // The sum is larger than either connection number, so it stands for a connection this logon
    // did not make.
    EXPECT_EQ(logon_->Unadvise(connection + longConnection + 1000), E_FAIL);
    EXPECT_EQ(logon_->Unadvise(longConnection), S_OK);
    // A successful Unadvise takes the connection off the list, so a second one for the same number
    // finds nothing.
    EXPECT_EQ(logon_->Unadvise(longConnection), E_FAIL);
    // Logoff unsubscribes what is left; the list keeps it.
    EXPECT_EQ(logon_->Logoff(0), S_OK);
    // The remaining entry was already unsubscribed, and TearDown calls Logoff again with it still
    // listed: a repeated Logoff has to return S_OK.
    EXPECT_EQ(logon_->ConnectionCount(), 1u);
    EXPECT_EQ(logon_->NotifyObject(fnevObjectModified, nullptr, id, nullptr), S_OK);
    ASSERT_TRUE(host_.Notifications().Drain(5000));
    // Sending to a key without subscribers succeeds, and the unchanged total proves that Logoff
    // ended the subscription. The sink can then leave the stack.
    EXPECT_EQ(sink.Calls(), 2);
}

TEST_F(ABLogonTest, OpenEntryDispatchesOnTheIdentifier) {
    StoreEntryId type5 = MakeABEntryId(7, 12, 99, 5);
    // The store's folder type is 3, while an address book container needs 4: a store-form type is
    // refused even when a container interface is asked for.
    StoreEntryId type3 = MakeABEntryId(7, 0, 12, MAPI_FOLDER);
    // Holds the display name only, 32 bytes in all, so the address type would start at the very
    // end. The last case passes the same buffer with size 24, which leaves the header alone.
    std::vector<BYTE> shortOneOff = OneOff(0x8001, Wide(u"Ann"));
    // The first two cases have no identifier and would open the root, so their error can come only
    // from the interface check. The later ones ask for an accepted interface or none and fail on
    // the identifier.
    const struct {
        const char* name;
        ULONG size;
        void* id;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"IUnknown asked", 0, nullptr, &IID_IUnknown, E_NOINTERFACE},
        {"IMAPITable asked", 0, nullptr, &IID_IMAPITable, E_NOINTERFACE},
        {"type 5", 36, &type5, nullptr, MAPI_E_INVALID_ENTRYID},
        {"type 3", 36, &type3, &IID_IABContainer, MAPI_E_INVALID_ENTRYID},
        {"one-off cut short", static_cast<ULONG>(shortOneOff.size()), shortOneOff.data(), nullptr,
         MAPI_E_INVALID_ENTRYID},
        {"24 bytes", 24, shortOneOff.data(), nullptr, MAPI_E_INVALID_ENTRYID},
    };
    for (const auto& c : cases) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(logon_->OpenEntry(c.size, static_cast<LPENTRYID>(c.id), c.iid, 0, &type, &object),
                  c.expected)
            << c.name;
        EXPECT_EQ(object, nullptr) << c.name;
    }

    // The root, whatever of the five interfaces is asked, is one cached object.
    ULONG type = 0;
    LPUNKNOWN first = nullptr;
    LPUNKNOWN second = nullptr;
    ASSERT_EQ(logon_->OpenEntry(0, nullptr, &IID_IABContainer, 0, &type, &first), S_OK);
    EXPECT_EQ(type, MAPI_ABCONT);
    ASSERT_EQ(logon_->OpenEntry(0, nullptr, &IID_IMailUser, 0, &type, &second), S_OK);
    // The same pointer comes back for different interface identifiers. The caller cannot assume
    // that the object is of the kind it named and has to look at the returned type, MAPI_ABCONT
    // here.
    EXPECT_EQ(first, second);
    EXPECT_EQ(logon_->CachedContainerCount(), 1u);
    // Casts back through IABContainer to the class without taking a reference, so `root` is valid
    // only while `first` or another holder keeps the object.
    auto* root = static_cast<CABContainer*>(static_cast<IABContainer*>(first));
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(root->GetHierarchyTable(0, &table), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(root->GetContentsTable(0, &table), MAPI_E_NO_SUPPORT);
    // No back end: the root's list of folders fails.
    EXPECT_EQ(root->GetRootHierarchyTable(0, &table), E_FAIL);
    EXPECT_EQ(root->SaveChanges(0), S_OK);
    LPSPropValue name = nullptr;
    ASSERT_EQ(HrGetOneProp(root, PR_DISPLAY_NAME_W, &name), S_OK);
    EXPECT_EQ(std::u16string(name->Value.lpszW), u"Sorvan Address Book");
    // HrGetOneProp returns allocated memory that holds the property and its text, so the text must
    // be compared before this call.
    MAPIFreeBuffer(name);
    LPSPropValue flags = nullptr;
    ASSERT_EQ(HrGetOneProp(root, PR_CONTAINER_FLAGS, &flags), S_OK);
    EXPECT_EQ(flags->Value.l, 0x4A);
    MAPIFreeBuffer(flags);
    // Each OpenEntry gave its own reference, even for the cached object, so both are released. The
    // cache's reference goes with Close in TearDown.
    first->Release();
    second->Release();
}

TEST_F(ABLogonTest, WithoutAStoreNothingOpens) {
    // Creation succeeds without a store; the opening is what fails, even for the root.
    CABLogon* orphan = CABLogon::Create(nullptr, support_, nullptr, nullptr);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    EXPECT_EQ(orphan->OpenEntry(0, nullptr, nullptr, 0, &type, &object), E_ACCESSDENIED);
    EXPECT_EQ(orphan->GetNamedPropTag(PS_MAPI, 0x8083001F), 0u);
    // No Close is needed first, because no container was opened and so none in the cache holds the
    // logon.
    orphan->Release();
}

// Eight threads open the root at once: one object is cached and handed to all of them; nothing
// leaks (the sanitizer run) and nothing races (the ThreadSanitizer run).
TEST_F(ABLogonTest, EightThreadsOpeningOneContainerShareOneObject) {
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own element and the vector is
    // never reallocated while they run.
    std::vector<LPUNKNOWN> objects(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop goes on changing it. The other captures are
        // references, which stay valid because all threads are joined before the test ends.
        threads.emplace_back([&, i] {
            ++ready;
            // A starting gate: each thread waits until all eight run, so that the calls overlap.
            // Otherwise the first thread could fill the cache before the last one starts.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            ULONG type = 0;
            EXPECT_EQ(logon_->OpenEntry(0, nullptr, nullptr, 0, &type, &objects[i]), S_OK);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(logon_->CachedContainerCount(), 1u);
    // Every thread received its own reference, so eight are given back although the object is the
    // same.
    for (LPUNKNOWN object : objects) {
        EXPECT_EQ(object, objects[0]);
        if (object != nullptr) {
            object->Release();
        }
    }
}

// A table data of display names with its wrapped view.
class ABTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        SizedSPropTagArray<2> columns = {2, {PR_INSTANCE_KEY, PR_DISPLAY_NAME_W}};
        // PR_INSTANCE_KEY is the index column: HrModifyRow replaces the row with the same key and
        // adds one when the key is new.
        ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, columns.AsTagArray(), &data_),
                  S_OK);
        // The names overlap on purpose: "smith" is found in John Smith and Mary Smithers, "john"
        // in John Smith and Johnny Example, and "mary" and "jörg" in one row each.
        const std::u16string names[] = {u"John Smith", u"Mary Smithers", u"J\u00F6rg Example",
                                        u"Johnny Example"};
        ULONG n = 0;
        for (const auto& name : names) {
            // Raised before use, so the rows get the keys 1 to 4. A repeated key would overwrite
            // an earlier row and break the counts below.
            ++n;
            SPropValue row[2]{};
            row[0].ulPropTag = PR_INSTANCE_KEY;
            row[0].Value.bin.cb = sizeof n;
            row[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&n);
            row[1].ulPropTag = PR_DISPLAY_NAME_W;
            row[1].Value.lpszW = const_cast<WCHAR*>(name.c_str());
            SRow one{0, 2, row};
            ASSERT_EQ(data_->HrModifyRow(&one), S_OK);
        }
        LPMAPITABLE view = nullptr;
        ASSERT_EQ(data_->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        // The wrapper takes over the view's reference: TearDown releases the wrapper and not the
        // view.
        table_ = new CABTable(view);
    }
    void TearDown() override {
        table_->Release();
        data_->Release();
    }

    ULONG Rows() {
        ULONG count = 0;
        EXPECT_EQ(table_->GetRowCount(0, &count), S_OK);
        return count;
    }

    LPTABLEDATA data_ = nullptr;
    CABTable* table_ = nullptr;
};

TEST_F(ABTableTest, AmbiguousNameRestrictsByItsFirstWord) {
    // "  smith  john" must give 2 rows: if the second word counted too, Mary Smithers would drop
    // out and leave 1. Blanks alone restrict nothing and give all 4. "john<tab>smith" gives 2
    // because the tab ends the word; taken as one word it would match no name.
    const struct {
        const char* name;
        ULONG tag;
        std::u16string text;
        ULONG rows;
    } cases[] = {
        {"blanks before and between", PR_ANR_W, u"  smith  john", 2},
        {"blanks only", PR_ANR_W, u"   ", 4},
        {"any type of PR_ANR", CHANGE_PROP_TYPE(PR_ANR_W, PT_BINARY), u"mary", 1},
        {"non-ASCII", PR_ANR_W, u"j\u00F6rg", 1},
        {"control characters end the word", PR_ANR_W, u"john\tsmith", 2},
        {"nothing matches", PR_ANR_W, u"zed", 0},
    };
    for (const auto& c : cases) {
        std::u16string text = c.text;
        SPropValue value{};
        value.ulPropTag = c.tag;
        value.Value.lpszW = text.data();
        SRestriction restriction{};
        restriction.rt = RES_PROPERTY;
        restriction.res.resProperty.relop = RELOP_EQ;
        restriction.res.resProperty.ulPropTag = c.tag;
        restriction.res.resProperty.lpProp = &value;
        // Each call replaces the restriction before it, so the counts do not depend on the order
        // of the cases.
        ASSERT_EQ(table_->Restrict(&restriction, 0), S_OK) << c.name;
        EXPECT_EQ(Rows(), c.rows) << c.name;
        EXPECT_EQ(text, c.text) << c.name;  // the caller's text is left alone
    }
    // Other restrictions, and none, reach the view unchanged.
    std::u16string exact = u"John Smith";
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_W;
    value.Value.lpszW = exact.data();
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_EQ;
    restriction.res.resProperty.ulPropTag = PR_DISPLAY_NAME_W;
    restriction.res.resProperty.lpProp = &value;
    ASSERT_EQ(table_->Restrict(&restriction, 0), S_OK);
    // An ordinary property restriction compares the whole name, so Johnny Example and Mary
    // Smithers do not match.
    EXPECT_EQ(Rows(), 1u);
    ASSERT_EQ(table_->Restrict(nullptr, 0), S_OK);
    EXPECT_EQ(Rows(), 4u);
    // A PR_ANR without its text is refused.
    SPropValue missing{};
    missing.ulPropTag = PR_ANR_W;
    restriction.res.resProperty.ulPropTag = PR_ANR_W;
    restriction.res.resProperty.lpProp = &missing;
    EXPECT_EQ(table_->Restrict(&restriction, 0), E_INVALIDARG);
}

TEST(ABTokenTest, NextUpperTokenWalksTheWords) {
    std::u16string text = u"  smith  john";
    // The cursor is passed by address and moved past each word. After the last word it becomes
    // null, and a call with a null cursor returns null, which ends a loop over the words.
    WCHAR* cursor = text.data();
    EXPECT_EQ(std::u16string(NextUpperToken(&cursor)), u"SMITH");
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(std::u16string(NextUpperToken(&cursor)), u"JOHN");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(NextUpperToken(&cursor), nullptr);
    std::u16string blanks = u"   ";
    cursor = blanks.data();
    // Blanks alone yield one empty word and not null, so a caller must treat an empty first word
    // separately from the end of the text.
    EXPECT_EQ(std::u16string(NextUpperToken(&cursor)), u"");
    EXPECT_EQ(cursor, nullptr);
}

TEST_F(ABTableTest, TheSinkWritesChangedRowsAndRefusesOtherTableEvents) {
    int told = 0;
    CTblAdviseSink::Target target;
    target.modifyRow = [this](LPSRow row) { return data_->HrModifyRow(row); };
    target.notifyModified = [&told] { ++told; };
    auto* sink = new CTblAdviseSink(std::move(target));

    // Key 9 is not among the fixture's keys 1 to 4, so writing this row adds a fifth.
    ULONG n = 9;
    std::u16string name = u"Zoe Smith";
    SPropValue row[2]{};
    row[0].ulPropTag = PR_INSTANCE_KEY;
    row[0].Value.bin.cb = sizeof n;
    row[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&n);
    row[1].ulPropTag = PR_DISPLAY_NAME_W;
    row[1].Value.lpszW = name.data();

    NOTIFICATION deleted{};
    deleted.ulEventType = fnevTableModified;
    deleted.info.tab.ulTableEvent = TABLE_ROW_DELETED;
    deleted.info.tab.row = {0, 2, row};
    // OnNotify returns a ULONG, so the value is cast back to compare it with the signed HRESULT
    // codes. The unchanged row count shows that the refused deletion wrote nothing.
    EXPECT_EQ(static_cast<HRESULT>(sink->OnNotify(1, &deleted)), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(Rows(), 4u);

    // The object event in front is passed over and does not stop the batch: the table event behind
    // it is still written. A modified row is stored without calling notifyModified, so `told`
    // stays 0.
    NOTIFICATION pair[2]{};
    pair[0].ulEventType = fnevObjectModified;
    pair[1].ulEventType = fnevTableModified;
    pair[1].info.tab.ulTableEvent = TABLE_ROW_MODIFIED;
    pair[1].info.tab.row = {0, 2, row};
    EXPECT_EQ(static_cast<HRESULT>(sink->OnNotify(2, pair)), S_OK);
    EXPECT_EQ(Rows(), 5u);
    EXPECT_EQ(told, 0);

    NOTIFICATION added{};
    added.ulEventType = fnevTableModified;
    added.info.tab.ulTableEvent = TABLE_ROW_ADDED;
    added.info.tab.row = {0, 2, row};
    EXPECT_EQ(static_cast<HRESULT>(sink->OnNotify(1, &added)), S_OK);
    // An added row does call notifyModified, once. Its key 9 is already in the table, so the write
    // replaces that row.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(static_cast<HRESULT>(sink->OnNotify(1, nullptr)), E_INVALIDARG);
    sink->Release();
}

}  // namespace
}  // namespace sorvan
