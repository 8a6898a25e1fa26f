// The address book through a logged-on wrapper store against the mailbox test server, whose
// Contacts the control port seeds with the extras: the root's folder list, the contents in both
// column sets (the skipped IPM.Contact.Special still counting), ResolveNames (ambiguous, merged,
// a non-ASCII name in both column sets), the SMTP lookup online and offline, the rows against the
// vCards a plain IMAP client reads, and eight threads opening one folder container.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/addressbook/ab_container.h"
#include "mapi/addressbook/ab_entry_id.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/addressbook/ab_mail_user.h"
#include "mapi/common/address/ab_entry_address.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/runtime/language_library.h"
#include "mapi/values/common_text.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/display_table.h"
#include "platform/mapi/testing/directory_book.h"
#include "platform/win32/testing/clock_ahead.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::LogonOutputs;

// Adds the seeding of Contacts and the helpers that climb from a store logon to the address book,
// its root and the Contacts container. The tests share one server mailbox, and the names and
// counts they expect rest on the seeded messages, so a test that changes that mailbox has to put
// it back.
class ABMailboxTest : public testing::MailboxStoreLogonSuite<ABMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        // A skip or fatal failure inside the base set-up returns from that function alone, so it
        // has to be tested here before the server is asked for anything.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The flag is static because gtest creates a new fixture object for each test: the first
        // test to get here seeds, and later ones in the same process reuse the messages.
        static bool seeded = false;
        if (!seeded) {
            // Once: a lost answer does not mean the server did not seed (a second seed doubles).
            seeded = true;
            const std::string answer = peer_->Control(R"({"op": "extras", "user": "alice", "seed": 1})");
            ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        }
    }

    // The address book logon of a store-side logon of `profile`.
    CABLogon* LogOn(LogonOutputs& logon, const std::string& profile) {
        // The logon returned is borrowed from the store wrapper: no reference is added and the
        // tests do not release it, so the LogonOutputs passed in must outlive its use. The cast
        // relies on the store being the wrapper class, which is how this suite logs on.
        Logon(logon, profile);
        EXPECT_EQ(logon.hr, S_OK);
        if (logon.store == nullptr) {
            return nullptr;
        }
        return static_cast<CMsgStoreWrapper*>(logon.store)->AddressBookLogon();
    }

    // The identifier of the root's only folder, Contacts.
    StoreEntryId ContactsId(CABLogon* ab) {
        // Climbs from the root: an empty identifier opens the root container, whose hierarchy
        // table must have exactly one row, and that row's entry identifier is copied out. When a
        // step fails the expectation is recorded and the zeroed identifier is returned, so callers
        // that depend on it should check it or what they open with it.
        StoreEntryId id{};
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(ab->OpenEntry(0, nullptr, &IID_IABContainer, 0, &type, &object), S_OK);
        if (object == nullptr) {
            return id;
        }
        // The object arrives as the interface that was asked for, so the cast goes through
        // IABContainer before it reaches the class; casting straight from IUnknown would skip a
        // step the compiler checks. GetRootHierarchyTable is called on the class.
        auto* root = static_cast<CABContainer*>(static_cast<IABContainer*>(object));
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(root->GetRootHierarchyTable(MAPI_UNICODE, &table), S_OK);
        if (table != nullptr) {
            LPSRowSet rows = nullptr;
            EXPECT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
            EXPECT_EQ(rows != nullptr ? rows->cRows : 0u, 1u);
            if (rows != nullptr && rows->cRows == 1) {
                const SRow& row = rows->aRow[0];
                EXPECT_EQ(row.cValues, 13u);
                const SPropValue* name = PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W);
                EXPECT_EQ(std::u16string(name->Value.lpszW), u"Contacts");
                const SPropValue* entry = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
                EXPECT_EQ(entry->Value.bin.cb, kStoreEntryIdSize);
                // Copied out before FreeProws, which frees the memory the binary value points
                // into.
                std::memcpy(&id, entry->Value.bin.lpb, sizeof id);
                const SPropValue* access = PpropFindProp(row.lpProps, row.cValues, PR_ACCESS);
                EXPECT_EQ(access->Value.l, static_cast<LONG>(MAPI_ACCESS_READ));
            }
            FreeProws(rows);
            table->Release();
        }
        object->Release();
        return id;
    }

    // The identifier is taken by value because OpenEntry wants a mutable pointer. The container
    // comes back with one reference, which the caller has to release or put in a Holder; null is
    // returned when the open failed.
    CABContainer* OpenContainer(CABLogon* ab, StoreEntryId id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(ab->OpenEntry(sizeof id, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type, &object),
                  S_OK);
        EXPECT_EQ(type, MAPI_ABCONT);
        return object != nullptr ? static_cast<CABContainer*>(static_cast<IABContainer*>(object)) : nullptr;
    }
};

// A copy of the columns the tests compare, so that it stays valid after the row set is freed.
// Columns that a row lacks keep the defaults given here.
struct Row {
    std::u16string name;
    std::u16string address;
    ULONG instance = 0;
    LONG objectType = 0;
    std::string searchKey;
};

// Reads the table to its end and keeps the order of the rows, which the tests compare by index. It
// serves both column sets: the wide name is tried first and the 8-bit one when that is absent. The
// table itself remains the caller's to release.
std::vector<Row> ReadRows(LPMAPITABLE table) {
    std::vector<Row> out;
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG r = 0; rows != nullptr && r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        Row one;
        if (const auto* v = PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W)) {
            one.name = v->Value.lpszW;
        } else if (const auto* a = PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_A)) {
            // The bytes as they are, one character each.
            for (const char* c = a->Value.lpszA; *c != 0; ++c) {
                // Without the cast to unsigned char, a byte above 0x7F would be negative where
                // char is signed: 0xF6 would widen to U+FFF6 and not to U+00F6.
                one.name.push_back(static_cast<unsigned char>(*c));
            }
        }
        if (const auto* v = PpropFindProp(row.lpProps, row.cValues, PR_EMAIL_ADDRESS_W)) {
            one.address = v->Value.lpszW;
        }
        // The key is read as a number only when it has exactly four bytes; with another length
        // instance stays 0 and a comparison with the expected count fails.
        if (const auto* v = PpropFindProp(row.lpProps, row.cValues, PR_INSTANCE_KEY);
            v != nullptr && v->Value.bin.cb == 4) {
            std::memcpy(&one.instance, v->Value.bin.lpb, 4);
        }
        if (const auto* v = PpropFindProp(row.lpProps, row.cValues, PR_OBJECT_TYPE)) {
            one.objectType = v->Value.l;
        }
        if (const auto* v = PpropFindProp(row.lpProps, row.cValues, PR_SEARCH_KEY)) {
            // The length is passed explicitly because the search key ends in a zero byte that
            // belongs to it and has to be kept for the comparison.
            one.searchKey.assign(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
        }
        out.push_back(one);
    }
    FreeProws(rows);
    return out;
}

// Runs the container through its life in one logon: lookups before the contents are read, both
// column sets, the same lookups again, then name resolution. The order is part of the test, since
// reading the contents table changes how later lookups are answered.
TEST_F(ABMailboxTest, ContactsAreListedResolvedAndFound) {
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book");
    ASSERT_NE(ab, nullptr);
    const StoreEntryId contactsId = ContactsId(ab);
    ASSERT_EQ(contactsId.type, kABContainerType);
    CABContainer* contacts = OpenContainer(ab, contactsId);
    ASSERT_NE(contacts, nullptr);

    // Before the contents are read the lookup asks the server; afterwards it searches the rows.
    const std::u16string addresses[] = {
        u"bob@localhost",          u"joerg@example.de",         u"alice@localhost",
        u"john.smith@example.com", u"Johnny.Mixed@Example.COM", u"johnny.mixed@example.com",
        u"sam@example.com",        u"nobody@example.com"};
    // One entry per address, in the order of the addresses; an empty vector records that nothing
    // was found. The identifiers are copied so that each buffer can be freed at once and the
    // second pass can compare bytes.
    std::vector<std::vector<BYTE>> online;
    for (const auto& address : addresses) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        const bool found = contacts->FindContactEntryBySmtp(address, u"SMTP", &size, &id);
        online.push_back(
            found ? std::vector<BYTE>(reinterpret_cast<BYTE*>(id), reinterpret_cast<BYTE*>(id) + size)
                  : std::vector<BYTE>{});
        MAPIFreeBuffer(id);
    }

    LPMAPITABLE table = nullptr;
    ASSERT_EQ(contacts->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    const std::vector<Row> rows = ReadRows(table);
    table->Release();
    std::vector<std::u16string> names;
    for (const Row& row : rows) {
        names.push_back(row.name);
    }
    // The whole list is compared in order, so this pins the sorting by name as well as the choice
    // of rows.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alice Example", u"Bob Example", u"Carol", u"John Smith",
                                                  u"Johnny Mixed", u"J\u00F6rg M\u00FCller", u"Team List"}));
    // Sam Special (the fourth message) is not listed, yet counted: Alice Example, the fifth, has 5.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].instance, 5u);
    // Carol is a contact without an address and is listed all the same, with an empty text. Team
    // List is reported as a distribution list and not as a mail user.
    EXPECT_EQ(rows[2].address, u"");
    EXPECT_EQ(rows[6].objectType, static_cast<LONG>(MAPI_DISTLIST));

    // The 8-bit column set has its own rows, in the ANSI code page (Latin-1 here).
    ASSERT_EQ(contacts->GetContentsTable(0, &table), S_OK);
    const std::vector<Row> narrow = ReadRows(table);
    table->Release();
    ASSERT_EQ(narrow.size(), 7u);
    // ReadRows widens each byte to one character, and the Latin-1 bytes equal the first 256
    // Unicode code points: 0xF6 and 0xFC become the two umlauts. The expected text can therefore
    // be the same as in the wide set.
    EXPECT_EQ(narrow[5].name, u"J\u00F6rg M\u00FCller");

    // Asks the same questions now that the rows are there. Both ways have to give the same
    // identifier byte for byte, or both nothing.
    for (std::size_t i = 0; i < std::size(addresses); ++i) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        const bool found = contacts->FindContactEntryBySmtp(addresses[i], u"SMTP", &size, &id);
        const std::vector<BYTE> offline =
            found ? std::vector<BYTE>(reinterpret_cast<BYTE*>(id), reinterpret_cast<BYTE*>(id) + size)
                  : std::vector<BYTE>{};
        MAPIFreeBuffer(id);
        const char16_t* address = addresses[i].c_str();
        EXPECT_EQ(online[i], offline) << std::string(address, address + addresses[i].size());
    }
    // The comparison above would also hold if both ways found nothing at all. These two checks
    // rule that out: the last address is unknown and must be missing, the first belongs to Bob and
    // must be found.
    EXPECT_TRUE(online.back().empty());
    EXPECT_FALSE(online.front().empty());

    // ResolveNames: the default columns and the 8-bit ones.
    const struct {
        const char* name;
        bool wide;
    } sets[] = {{"Unicode", true}, {"8-bit", false}};
    // Runs the same five names twice. The names are wide in both rounds; the column list decides
    // whether the columns added to an entry are wide or 8-bit.
    for (const auto& set : sets) {
        // The five names cover the outcomes: an ambiguous one, a part of a non-ASCII name, one in
        // other letter case, an unknown one and a part of a list's name. Their order is the order
        // of the flags checked below.
        const std::u16string wanted[] = {u"john smith", u"J\u00F6rg", u"carol", u"Nobody", u"Team"};
        constexpr ULONG kCount = std::size(wanted);
        LPADRLIST list = nullptr;
        ASSERT_EQ(
            MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(kCount)), reinterpret_cast<void**>(&list)),
            S_OK);
        list->cEntries = kCount;
        // Each entry gets a property block of its own, separate from the list. MAPI requires that,
        // because ResolveNames may replace an entry's block and FreePadrlist frees the blocks one
        // by one before the list.
        for (ULONG i = 0; i < kCount; ++i) {
            void* block = nullptr;
            ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), &block), S_OK);
            auto* value = static_cast<SPropValue*>(block);
            void* text = nullptr;
            // The text is chained to the block, so freeing the block frees both. The size counts
            // the terminator at two bytes a character: carol takes (5 + 1) * 2 = 12 bytes.
            ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>((wanted[i].size() + 1) * 2), block, &text), S_OK);
            std::memcpy(text, wanted[i].c_str(), (wanted[i].size() + 1) * 2);
            value->ulPropTag = PR_DISPLAY_NAME_W;
            value->Value.lpszW = static_cast<WCHAR*>(text);
            list->aEntries[i] = {0, 1, value};
        }
        // FlagList ends in an array of variable length, so it is laid over a byte buffer sized by
        // CbNewFlagList for five flags. The flags begin as unresolved, since ResolveNames leaves
        // entries marked otherwise alone.
        std::vector<BYTE> flagBytes(CbNewFlagList(kCount));
        auto* flags = reinterpret_cast<FlagList*>(flagBytes.data());
        flags->cFlags = kCount;
        std::fill(flags->ulFlag, flags->ulFlag + kCount, MAPI_UNRESOLVED);
        SizedSPropTagArray<3> narrowColumns = {3, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A}};
        ASSERT_EQ(contacts->ResolveNames(set.wide ? nullptr : narrowColumns.AsTagArray(), 0, list, flags),
                  S_OK)
            << set.name;
        // A row is named exactly John Smith, letter case aside, yet the answer must be ambiguous:
        // an exact name does not win over other matches.
        EXPECT_EQ(flags->ulFlag[0], MAPI_AMBIGUOUS) << set.name;
        EXPECT_EQ(flags->ulFlag[1], MAPI_RESOLVED) << set.name;
        EXPECT_EQ(flags->ulFlag[2], MAPI_RESOLVED) << set.name;
        EXPECT_EQ(flags->ulFlag[3], MAPI_UNRESOLVED) << set.name;
        EXPECT_EQ(flags->ulFlag[4], MAPI_RESOLVED) << set.name;
        // The entry's own value first, then the other columns from the row.
        const ADRENTRY& jorg = list->aEntries[1];
        EXPECT_EQ(jorg.rgPropVals[0].ulPropTag, PR_DISPLAY_NAME_W);
        // In the 8-bit round the entry holds its own wide name and the three columns asked for, 1
        // + 3 = 4. The default columns add eight, which makes 9. The wide name stays in first
        // place in both rounds, as the check above shows.
        EXPECT_EQ(jorg.cValues, set.wide ? 9u : 4u) << set.name;
        EXPECT_EQ(jorg.rgPropVals[1].ulPropTag, PR_ENTRYID) << set.name;
        const SPropValue* address =
            PpropFindProp(jorg.rgPropVals, jorg.cValues, set.wide ? PR_EMAIL_ADDRESS_W : PR_EMAIL_ADDRESS_A);
        ASSERT_NE(address, nullptr) << set.name;
        if (set.wide) {
            EXPECT_EQ(std::u16string(address->Value.lpszW), u"joerg@example.de");
        } else {
            EXPECT_STREQ(address->Value.lpszA, "joerg@example.de");
        }
        // Frees the five property blocks, with whatever ResolveNames put in their place, and then
        // the list.
        FreePadrlist(list);
    }
    contacts->Release();
}

// The container's rows, row for row, against what a plain IMAP client reads from the same
// messages: imaplib fetching each one and vobject reading its vCard (vcard_rows.py), the classes
// other than contacts and lists left out. A contact without an address has the search key
// "SMTP:" alone (with its terminator).
TEST_F(ABMailboxTest, ContactsRowsMatchTheVCardsAnImapClientReads) {
    // The helper script gets the server's port, the folder and the login as one line of input and
    // answers with one JSON text per listed message. Seven matches the number of rows the table
    // test expects.
    const std::vector<std::string> cards = sorvan::testing::RunPythonPeer(
        SORVAN_PYTHON3, SORVAN_VCARD_ROWS, std::to_string(peer_->ImapPort()) + " Contacts alice alicepw\n");
    ASSERT_EQ(cards.size(), 7u);
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-vcards");
    ASSERT_NE(ab, nullptr);
    CABContainer* contacts = OpenContainer(ab, ContactsId(ab));
    ASSERT_NE(contacts, nullptr);
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(contacts->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    const std::vector<Row> rows = ReadRows(table);
    table->Release();
    contacts->Release();
    // An assertion and not an expectation, because the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), cards.size());
    bool bare = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which the object check then reports along with the text.
        const auto card = nlohmann::json::parse(cards[i], nullptr, false);
        ASSERT_TRUE(card.is_object()) << cards[i];
        SCOPED_TRACE(cards[i]);
        // A field missing from the card is taken as an empty text, so a contact without an address
        // may have the field empty or absent.
        EXPECT_EQ(win32::Utf16ToUtf8(rows[i].name), card.value("name", ""));
        EXPECT_EQ(win32::Utf16ToUtf8(rows[i].address), card.value("address", ""));
        EXPECT_EQ(rows[i].instance, card.value("instance", 0u));
        EXPECT_EQ(rows[i].objectType,
                  static_cast<LONG>(card.value("list", false) ? MAPI_DISTLIST : MAPI_MAILUSER));
        // The script's key has no terminator, so one is added. It is built from a count and a
        // character because a string made from the literal alone would end at the zero byte and be
        // empty.
        EXPECT_EQ(rows[i].searchKey, card.value("search", "") + std::string(1, '\0'));
        // The defaults lean towards not counting: a card without the address field yields x and
        // one without the list field yields true, so bare is set for a card that states both. The
        // length 6 in the check covers the five characters of SMTP: and the terminator, which a
        // plain literal would lose.
        if (card.value("address", "x").empty() && !card.value("list", true)) {
            bare = true;
            EXPECT_EQ(rows[i].searchKey, std::string("SMTP:\0", 6));
        }
    }
    // Without this, the check for a missing address could go unused if the seeded messages
    // changed, and the test would still pass.
    EXPECT_TRUE(bare) << "a contact without an address among them";
}

// Eight threads open one folder container at once: one object is cached and handed to all.
TEST_F(ABMailboxTest, EightThreadsOpeningOneFolderContainerShareOneObject) {
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-threads");
    ASSERT_NE(ab, nullptr);
    StoreEntryId id = ContactsId(ab);
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes a slot of its own and the vector is
    // not resized while they run.
    std::vector<LPUNKNOWN> objects(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // A start gate: each thread reports itself and spins until all eight have, so that the
            // opens overlap. Started without it, early threads could be done before the last one
            // exists.
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            ULONG type = 0;
            // OpenEntry takes a mutable pointer, so each thread passes its own copy of the
            // identifier and not the shared one.
            StoreEntryId own = id;
            EXPECT_EQ(
                ab->OpenEntry(sizeof own, reinterpret_cast<LPENTRYID>(&own), nullptr, 0, &type, &objects[i]),
                S_OK);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the joins, when no open can still be running. ContactsId opened the root on this
    // logon earlier, which is why it is counted with Contacts.
    EXPECT_EQ(ab->CachedContainerCount(), 2u);  // the root and Contacts
    for (LPUNKNOWN object : objects) {
        // The pointers must be identical, but each open gave out a reference of its own, so the
        // one object is released eight times.
        EXPECT_EQ(object, objects[0]);
        if (object != nullptr) {
            object->Release();
        }
    }
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// Identifier 0x3A08, the business telephone number, is one of those copied from a contact to its
// mail user, so its presence shows whether the copying took place.
constexpr ULONG kBusinessPhoneTag = 0x3A08001F;

// The Contacts rows' identifiers by display name.
std::map<std::u16string, std::vector<BYTE>> EntryIdsByName(CABContainer* contacts) {
    // The identifiers are copied, so the map stays usable after the table and the container are
    // released. Rows without a name or an identifier are left out, and if two rows shared a name
    // the later one would replace the earlier.
    std::map<std::u16string, std::vector<BYTE>> out;
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(contacts->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    if (table == nullptr) {
        return out;
    }
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG r = 0; rows != nullptr && r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        const auto* name = PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W);
        const auto* id = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
        if (name != nullptr && id != nullptr) {
            out[name->Value.lpszW].assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        }
    }
    FreeProws(rows);
    table->Release();
    return out;
}

// A one-off identifier of three UTF-16 texts.
std::vector<BYTE> OneOff(const std::u16string& name, const std::u16string& type,
                         const std::u16string& address) {
    // Two calls: with a null buffer and size 0 the first must fail with E_OUTOFMEMORY and report
    // the length needed, and the second fills a buffer of exactly that length.
    ULONG size = 0;
    EXPECT_EQ(CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(name.c_str()),
                                  reinterpret_cast<const WCHAR*>(type.c_str()),
                                  reinterpret_cast<const WCHAR*>(address.c_str()), &size, nullptr),
              E_OUTOFMEMORY);
    std::vector<BYTE> bytes(size);
    EXPECT_EQ(CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(name.c_str()),
                                  reinterpret_cast<const WCHAR*>(type.c_str()),
                                  reinterpret_cast<const WCHAR*>(address.c_str()), &size, bytes.data()),
              S_OK);
    return bytes;
}

// The identifier is passed by value because OpenEntry takes a mutable pointer. The caller gets one
// reference to release, or null after a recorded failure, and type receives the object type.
LPUNKNOWN OpenById(CABLogon* ab, std::vector<BYTE> id, ULONG* type, const IID* iid = nullptr) {
    LPUNKNOWN object = nullptr;
    EXPECT_EQ(ab->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), iid, 0,
                            type, &object),
              S_OK);
    return object;
}

// Anything but a Unicode text gives an empty string, so an error value can be compared without
// following its union as a pointer. An expected empty text therefore matches both an empty
// property and a missing one.
std::u16string TextOf(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr ? value.Value.lpszW : u"";
}

// Built with the length, so zero bytes inside or at the end of the value are kept.
std::string BytesOf(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_BINARY
               ? std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb)
               : std::string();
}

// Mail users of contacts and of one-off identifiers, and a distribution list, opened through the
// logon: what each reports, which contact properties it carries, its details table.
TEST_F(ABMailboxTest, MailUsersAndListsOpenThroughTheLogon) {
    // The details page's labels come from the English language library of the source tree.
    FreeLanguageLibrary();
    // Comes before the logon and the details tables, whose label texts are compared in English
    // below. The library loaded earlier is freed first, so that the next use loads the recorded
    // one.
    RecordLanguageDll(kEnglishLibrary, SORVAN_ENGLISH_TEXTS);
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-users");
    ASSERT_NE(ab, nullptr);
    CABContainer* contacts = OpenContainer(ab, ContactsId(ab));
    ASSERT_NE(contacts, nullptr);
    // The map owns its bytes, which lets the container be released before the mail users are
    // opened.
    const auto ids = EntryIdsByName(contacts);
    contacts->Release();
    ASSERT_EQ(ids.count(u"Bob Example"), 1u);

    // Each case names an identifier and what the opened user must report. The contacts use
    // identifiers of table rows; the one-offs are built here, one with an address the server knows
    // and one it does not.
    const struct Case {
        const char* label;
        std::vector<BYTE> id;
        std::u16string name;
        std::u16string address;
        std::string searchKey;
        bool phone;     // PR_BUSINESS_TELEPHONE_NUMBER copied from the contact
        bool original;  // PR_ORIGINAL_ENTRYID found in a container
    } cases[] = {
        {"contact", ids.at(u"Bob Example"), u"Bob Example", u"bob@localhost",
         std::string("SMTP:BOB@LOCALHOST\0", 19), true, true},
        {"contact without Email1Address", ids.at(u"Carol"), u"Carol", u"", std::string("SMTP:\0", 6), false,
         false},
        {"mixed-case address", ids.at(u"Johnny Mixed"), u"Johnny Mixed", u"Johnny.Mixed@Example.COM",
         std::string("SMTP:JOHNNY.MIXED@EXAMPLE.COM\0", 30), false, true},
        // The server does not know the address: the identifier's own texts, served as SMTP.
        {"X400 one-off", OneOff(u"Zed", u"X400", u"zed@example.org"), u"Zed", u"zed@example.org",
         std::string("SMTP:ZED@EXAMPLE.ORG\0", 21), false, false},
        // The server's primary address and name of a user's address typed otherwise.
        {"one-off of a server user", OneOff(u"typed", u"SMTP", u"BOB@localhost"), u"Bob Example",
         u"bob@localhost", std::string("SMTP:BOB@LOCALHOST\0", 19), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ULONG type = 0;
        // Asks for IMailUser, so the pointer returned can be cast to that interface directly.
        LPUNKNOWN object = OpenById(ab, c.id, &type, &IID_IMailUser);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(type, static_cast<ULONG>(MAPI_MAILUSER));
        auto* user = static_cast<IMailUser*>(object);
        // The answers come back in the order of this list and are read by index below, so a tag
        // inserted here shifts the indexes that follow it.
        SizedSPropTagArray<12> tags = {
            12,
            {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W, PR_SEARCH_KEY, PR_RECORD_KEY,
             PR_SMTP_ADDRESS_W, kBusinessPhoneTag, PR_SUBJECT_W, PR_ORIGINAL_ENTRYID, PR_STORE_SUPPORT_MASK,
             PR_MDB_PROVIDER, PR_OBJECT_TYPE}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        // The warning is expected in each case because the subject is asked for and is not among
        // the properties a mail user carries. At least one of the twelve answers is then an error.
        EXPECT_EQ(user->GetProps(tags.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
        ASSERT_EQ(count, 12u);
        EXPECT_EQ(TextOf(values[0]), c.name);
        EXPECT_EQ(TextOf(values[1]), c.address);
        EXPECT_EQ(TextOf(values[2]), u"SMTP");
        EXPECT_EQ(BytesOf(values[3]), c.searchKey);
        EXPECT_EQ(BytesOf(values[4]), c.searchKey);
        EXPECT_EQ(TextOf(values[5]), c.address);
        // Equality of two truths: a number must be there when the case says so and must be missing
        // when it does not.
        EXPECT_EQ(values[6].ulPropTag == kBusinessPhoneTag, c.phone);
        EXPECT_EQ(PROP_TYPE(values[7].ulPropTag), static_cast<ULONG>(PT_ERROR));
        // The identifier is looked up by address, so Carol, who has none, gets none. The one-off
        // of the server user gets the identifier of Bob's contact, 36 bytes long, although it was
        // opened from a one-off identifier.
        EXPECT_EQ(values[8].ulPropTag == PR_ORIGINAL_ENTRYID, c.original);
        if (c.original) {
            EXPECT_EQ(values[8].Value.bin.cb, kStoreEntryIdSize);
        }
        EXPECT_EQ(values[9].Value.l, static_cast<LONG>(kMailUserStoreSupport));
        EXPECT_EQ(BytesOf(values[10]), std::string(reinterpret_cast<const char*>(&kABProviderUid), 16));
        EXPECT_EQ(values[11].Value.l, static_cast<LONG>(MAPI_MAILUSER));
        MAPIFreeBuffer(values);

        LPUNKNOWN table = nullptr;
        // The first call has the right property and the wrong interface, the second the reverse;
        // each must fail in its own way. Neither leaves a table to release, so the same pointer is
        // used for the call that succeeds.
        EXPECT_EQ(user->OpenProperty(PR_DETAILS_TABLE, &IID_IMAPIProp, 0, 0, &table), E_NOINTERFACE);
        EXPECT_EQ(user->OpenProperty(PR_DISPLAY_NAME_W, &IID_IMAPITable, 0, 0, &table), MAPI_E_NO_SUPPORT);
        ASSERT_EQ(user->OpenProperty(PR_DETAILS_TABLE, &IID_IMAPITable, 0, 0, &table), S_OK);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(static_cast<LPMAPITABLE>(table), nullptr, nullptr, nullptr, 0, &rows), S_OK);
        ASSERT_NE(rows, nullptr);
        // One row for each control of the page: the page itself, three edit fields and three
        // labels.
        EXPECT_EQ(rows->cRows, 7u);
        // The labels are the language library's texts of their item numbers.
        std::vector<std::u16string> labels;
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SRow& row = rows->aRow[r];
            const auto* kind = PpropFindProp(row.lpProps, row.cValues, PR_CONTROL_TYPE);
            const auto* structure = PpropFindProp(row.lpProps, row.cValues, PR_CONTROL_STRUCTURE);
            // Skips rows that are not labels, and labels whose structure is too short to hold the
            // fixed part copied next.
            if (kind == nullptr || kind->Value.l != static_cast<LONG>(DTCT_LABEL) || structure == nullptr ||
                structure->Value.bin.cb < sizeof(DTBLLABEL)) {
                continue;
            }
            DTBLLABEL label{};
            std::memcpy(&label, structure->Value.bin.lpb, sizeof label);
            std::u16string text;
            // The label name is an offset in bytes from the start of the structure, with 0 meaning
            // no text. The loop moves two bytes per character and tests at + 1, so both bytes of a
            // character lie inside the value; at the value's last byte it stops. The copy avoids
            // reading a character at an odd address.
            for (ULONG at = label.ulbLpszLabelName; at != 0 && at + 1 < structure->Value.bin.cb; at += 2) {
                char16_t c = 0;
                std::memcpy(&c, structure->Value.bin.lpb + at, 2);
                if (c == 0) {
                    break;
                }
                text.push_back(c);
            }
            labels.push_back(text);
        }
        // The order is that of the labels on the page, name, type and address, although their item
        // numbers run 1231, 1233, 1232. A mix-up of the numbers would show here as swapped texts.
        EXPECT_EQ(labels,
                  (std::vector<std::u16string>{u"Display name:", u"E-mail type:", u"E-mail address:"}));
        FreeProws(rows);
        table->Release();
        void* other = nullptr;
        EXPECT_EQ(user->QueryInterface(IID_IDistList, &other), E_NOINTERFACE);
        // Contacts have identifiers of the fixed store size, so this picks the one-offs, which
        // allow modification. For a contact the answer depends on the access its message reports,
        // and it is not checked.
        if (c.id.size() != kStoreEntryIdSize) {
            EXPECT_EQ(user->SaveChanges(0), S_OK);
        }
        user->Release();
    }

    // A list answers nothing: no property, no members.
    ULONG type = 0;
    // Opened without naming an interface; the logon picks the class from the identifier and
    // reports the type as a list.
    LPUNKNOWN object = OpenById(ab, ids.at(u"Team List"), &type);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(type, static_cast<ULONG>(MAPI_DISTLIST));
    auto* list = static_cast<IDistList*>(object);
    SizedSPropTagArray<3> tags = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_SMTP_ADDRESS_W}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // The property object of a list is empty, so each tag comes back as an error and the call as a
    // whole with the warning.
    EXPECT_EQ(list->GetProps(tags.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(PROP_TYPE(values[i].ulPropTag), static_cast<ULONG>(PT_ERROR));
    }
    MAPIFreeBuffer(values);
    LPMAPITABLE members = nullptr;
    EXPECT_EQ(list->GetContentsTable(0, &members), MAPI_E_NO_SUPPORT);
    LPUNKNOWN contents = nullptr;
    // With the table interface the call reaches the contents getter and returns its answer; with
    // another interface it is turned away before that. The two results tell the two paths apart.
    EXPECT_EQ(list->OpenProperty(PR_CONTAINER_CONTENTS, &IID_IMAPITable, 0, 0, &contents), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(list->OpenProperty(PR_CONTAINER_CONTENTS, &IID_IMAPIProp, 0, 0, &contents), E_NOINTERFACE);
    EXPECT_EQ(list->SaveChanges(0), E_ACCESSDENIED);
    list->Release();

    // A contact identifier whose message is not there opens nothing.
    std::vector<BYTE> gone = ids.at(u"Bob Example");
    // Changing bits of one byte keeps the length and the rest of the identifier, so the open gets
    // as far as looking for a message that is not there. The object pointer must stay null, since
    // the caller has nothing to release.
    gone[28] ^= 0x7F;
    LPUNKNOWN none = nullptr;
    EXPECT_EQ(ab->OpenEntry(static_cast<ULONG>(gone.size()), reinterpret_cast<LPENTRYID>(gone.data()),
                            nullptr, 0, &type, &none),
              MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(none, nullptr);
}

// The refresh of a message's recipient rows: one-offs take the server's view of the user, an
// address book identifier's row is left as it was, and a row gains no column.
TEST_F(ABMailboxTest, RecipientRowsAreRefreshedFromTheServer) {
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-refresh");
    ASSERT_NE(ab, nullptr);
    // A null table must be refused as an argument error before any row is looked at.
    EXPECT_EQ(ab->RefreshRecipientTable(nullptr), E_INVALIDARG);
    CABContainer* contacts = OpenContainer(ab, ContactsId(ab));
    ASSERT_NE(contacts, nullptr);
    const auto ids = EntryIdsByName(contacts);
    contacts->Release();

    SizedSPropTagArray<5> columns = {
        5, {PR_ROWID, PR_ENTRYID, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_SEARCH_KEY}};
    LPTABLEDATA data = nullptr;
    // Rows are indexed by PR_ROWID, which lets each one be fetched by its number after the
    // refresh.
    ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                          TBLTYPE_DYNAMIC, PR_ROWID, columns.AsTagArray(), &data),
              S_OK);
    // A local type that hides the Row used for the contents tables. It holds the identifier put
    // into a row and the texts that row must show afterwards.
    const struct Row {
        const char* label;
        std::vector<BYTE> id;
        bool searchKeyColumn;
        std::u16string nameAfter;
        std::u16string addressAfter;
        std::string keyAfter;
    } rows[] = {
        {"one-off of a server user", OneOff(u"Bobby", u"SMTP", u"BOB@localhost"), true, u"Bob Example",
         u"bob@localhost", std::string("SMTP:BOB@LOCALHOST\0", 19)},
        {"address book identifier", ids.at(u"Carol"), true, u"typed", u"typed@example.org", "typed key"},
        {"no search key column", OneOff(u"Bobby", u"SMTP", u"bob@localhost"), false, u"Bob Example",
         u"bob@localhost", ""},
        {"unknown address", OneOff(u"Zed", u"SMTP", u"zed@example.org"), true, u"Zed", u"zed@example.org",
         std::string("SMTP:ZED@EXAMPLE.ORG\0", 21)},
    };
    const std::string typedKey = "typed key";
    // Each row starts with the same typed name, address and key, so a value that differs
    // afterwards comes from the refresh. The unknown address shows where it takes its texts from:
    // the row said typed, the identifier says Zed, and Zed is expected.
    for (ULONG i = 0; i < std::size(rows); ++i) {
        SPropValue values[5]{};
        values[0].ulPropTag = PR_ROWID;
        values[0].Value.l = static_cast<LONG>(i);
        values[1].ulPropTag = PR_ENTRYID;
        values[1].Value.bin.cb = static_cast<ULONG>(rows[i].id.size());
        values[1].Value.bin.lpb = const_cast<BYTE*>(rows[i].id.data());
        values[2].ulPropTag = PR_DISPLAY_NAME_W;
        values[2].Value.lpszW = const_cast<WCHAR*>(u"typed");
        values[3].ulPropTag = PR_EMAIL_ADDRESS_W;
        values[3].Value.lpszW = const_cast<WCHAR*>(u"typed@example.org");
        values[4].ulPropTag = PR_SEARCH_KEY;
        values[4].Value.bin.cb = static_cast<ULONG>(typedKey.size());
        values[4].Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(typedKey.data()));
        // The search key is the last of the five values, so a count of 4 leaves out that column
        // and nothing else.
        SRow row{0, rows[i].searchKeyColumn ? 5u : 4u, values};
        // HrModifyRow adds a row when none has the same index value, which is how the table is
        // filled here.
        ASSERT_EQ(data->HrModifyRow(&row), S_OK);
    }
    EXPECT_EQ(ab->RefreshRecipientTable(data), S_OK);
    for (ULONG i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].label);
        SPropValue key{};
        // HrQueryRow finds a row by its index column, so the key must carry the same PR_ROWID the
        // row was stored with.
        key.ulPropTag = PR_ROWID;
        key.Value.l = static_cast<LONG>(i);
        LPSRow row = nullptr;
        ASSERT_EQ(data->HrQueryRow(&key, &row, nullptr), S_OK);
        const auto* name = PpropFindProp(row->lpProps, row->cValues, PR_DISPLAY_NAME_W);
        const auto* address = PpropFindProp(row->lpProps, row->cValues, PR_EMAIL_ADDRESS_W);
        const auto* search = PpropFindProp(row->lpProps, row->cValues, PR_SEARCH_KEY);
        ASSERT_NE(name, nullptr);
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(TextOf(*name), rows[i].nameAfter);
        EXPECT_EQ(TextOf(*address), rows[i].addressAfter);
        // A missing search key reads as an empty text, so the third case passes only if the
        // refresh added no such column. For the address book identifier the typed key must still
        // be there.
        EXPECT_EQ(search != nullptr ? BytesOf(*search) : std::string(), rows[i].keyAfter);
        const auto* id = PpropFindProp(row->lpProps, row->cValues, PR_ENTRYID);
        ASSERT_NE(id, nullptr);
        // The refresh changes what a row shows and not whom it names: the identifier has to stay
        // byte for byte the same, also for the one-off whose address was corrected to lower case.
        EXPECT_EQ(std::vector<BYTE>(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb), rows[i].id);
        // The row is one allocation including its values, so a single free is enough.
        MAPIFreeBuffer(row);
    }
    data->Release();
}

// Eight threads read one mail user's computed properties while another reads its details table.
TEST_F(ABMailboxTest, EightThreadsReadOneMailUser) {
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-user-threads");
    ASSERT_NE(ab, nullptr);
    CABContainer* contacts = OpenContainer(ab, ContactsId(ab));
    ASSERT_NE(contacts, nullptr);
    const auto ids = EntryIdsByName(contacts);
    contacts->Release();
    ULONG type = 0;
    LPUNKNOWN object = OpenById(ab, ids.at(u"Bob Example"), &type);
    ASSERT_NE(object, nullptr);
    auto* user = static_cast<IMailUser*>(object);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            // Waits for nine, the eight readers and the thread below that opens the details table,
            // so that reading the properties and building the page overlap.
            while (ready.load() < kThreads + 1) {
                std::this_thread::yield();
            }
            // Three of these are computed during the call and written to the shared property
            // object, which makes the readers writers as well. Bob has all four, so the result
            // must be S_OK and not the warning; a value lost between threads would show up here.
            SizedSPropTagArray<4> tags = {
                4, {PR_STORE_SUPPORT_MASK, PR_MDB_PROVIDER, PR_ORIGINAL_ENTRYID, PR_DISPLAY_NAME_W}};
            ULONG count = 0;
            LPSPropValue values = nullptr;
            EXPECT_EQ(user->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
            EXPECT_EQ(count, 4u);
            MAPIFreeBuffer(values);
        });
    }
    // Opening the details table takes the same lock as the readers. The rows are read to the end,
    // because that is when the edit fields and labels are used.
    threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads + 1) {
            std::this_thread::yield();
        }
        LPUNKNOWN table = nullptr;
        EXPECT_EQ(user->OpenProperty(PR_DETAILS_TABLE, &IID_IMAPITable, 0, 0, &table), S_OK);
        if (table != nullptr) {
            LPSRowSet rows = nullptr;
            EXPECT_EQ(HrQueryAllRows(static_cast<LPMAPITABLE>(table), nullptr, nullptr, nullptr, 0, &rows),
                      S_OK);
            FreeProws(rows);
            table->Release();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // One reference served all nine threads, so it may be given back only after the joins.
    user->Release();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The contact lookup over the Contacts folder as the store opens it: letter case aside, the name
// cut to the buffer, a one-off identifier of the address searched.
TEST_F(ABMailboxTest, ContactsAreLookedUpInAFolderByAddress) {
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-lookup");
    ASSERT_NE(ab, nullptr);
    // The address book and the store use different identifiers for the same folder; the conversion
    // gives the one the store's OpenEntry accepts.
    StoreEntryId folderId = ABToStoreEntryId(ContactsId(ab));
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(logon.store->OpenEntry(sizeof folderId, reinterpret_cast<LPENTRYID>(&folderId), nullptr,
                                     MAPI_BEST_ACCESS, &type, &object),
              S_OK);
    // No interface was named in the call, and the object is treated as an IMAPIProp first and as a
    // folder from there.
    auto* folder = static_cast<LPMAPIFOLDER>(static_cast<IMAPIProp*>(object));
    // nameSize counts characters with the terminator: a limit of 4 leaves room for three, so Bob
    // Example is cut to Bob and the lookup still succeeds.
    const struct {
        std::u16string address;
        ULONG nameSize;
        HRESULT result;
        std::u16string name;
    } cases[] = {
        {u"johnny.mixed@example.com", 64, S_OK, u"Johnny Mixed"},
        {u"BOB@LOCALHOST", 64, S_OK, u"Bob Example"},
        {u"bob@localhost", 4, S_OK, u"Bob"},
        {u"nobody@example.com", 64, MAPI_E_NOT_FOUND, u""},
        {u"bob.example@localhost", 64, MAPI_E_NOT_FOUND, u""},  // an alias, not Email1Address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.address));
        WCHAR name[64] = {};
        std::vector<BYTE> id(4096);
        // Goes in as the room in the buffer and comes back as the length of the identifier, so it
        // has to be set again for each case.
        ULONG size = static_cast<ULONG>(id.size());
        EXPECT_EQ(LookupContactInFolder(c.address, folder, c.nameSize, name, &size,
                                        reinterpret_cast<LPENTRYID>(id.data())),
                  c.result);
        // A failed lookup promises nothing about the name and identifier, so they are not
        // examined.
        if (c.result != S_OK) {
            continue;
        }
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), c.name);
        // The identifier returned is a one-off and not the contact's own. It carries the address
        // as it was asked for: BOB@LOCALHOST stays in capitals although the contact has it in
        // lower case.
        OneOffFields fields;
        ASSERT_TRUE(ParseOneOffEntryId(size, id.data(), &fields));
        EXPECT_EQ(fields.address, c.address);
        EXPECT_EQ(fields.addressType, u"SMTP");
    }
    // The address of the logon's own entries through an address book: a mail user's, and the
    // property error (not 1) of a list that has no address.
    CABContainer* contacts = OpenContainer(ab, ContactsId(ab));
    ASSERT_NE(contacts, nullptr);
    const auto ids = EntryIdsByName(contacts);
    contacts->Release();
    // The book stands in for a full address book: it maps identifier bytes to the opened objects,
    // so the function under test can open entries through it.
    auto* book = new mapi::test::DirectoryBook();
    std::vector<IMAPIProp*> entries;  // the book does not hold them
    for (const char16_t* entry : {u"Bob Example", u"Team List"}) {
        LPUNKNOWN opened = OpenById(ab, ids.at(entry), &type);
        ASSERT_NE(opened, nullptr);
        void* prop = nullptr;
        // The query adds a reference of its own, so the first one can be released. The second is
        // kept in entries until the book is gone, since the book adds none.
        ASSERT_EQ(opened->QueryInterface(IID_IMAPIProp, &prop), S_OK);
        opened->Release();
        const std::vector<BYTE>& id = ids.at(entry);
        book->Add(std::string(id.begin(), id.end()), static_cast<IMAPIProp*>(prop));
        entries.push_back(static_cast<IMAPIProp*>(prop));
    }
    std::string address;
    std::u16string shown;
    MapiPropPtr key;
    // A copy, because the call takes a mutable identifier pointer and the map is const.
    std::vector<BYTE> bob = ids.at(u"Bob Example");
    EXPECT_EQ(GetABEntryAddress(book, static_cast<ULONG>(bob.size()), reinterpret_cast<LPENTRYID>(bob.data()),
                                &address, &shown, &key),
              S_OK);
    EXPECT_EQ(address, "bob@localhost");
    EXPECT_EQ(shown, u"Bob Example");
    std::vector<BYTE> team = ids.at(u"Team List");
    EXPECT_EQ(GetABEntryAddress(book, static_cast<ULONG>(team.size()),
                                reinterpret_cast<LPENTRYID>(team.data()), &address),
              MAPI_E_NOT_FOUND);
    // The book goes first: it still refers to the entries, which are released after it.
    book->Release();
    for (IMAPIProp* entry : entries) {
        entry->Release();
    }

    // Without a domain folder of owner 0xFFFFFFFD below the IPM subtree there is nothing to find.
    WCHAR name[8] = {};
    ULONG size = 0;
    // Nothing is found here, so the null context and the null identifier buffer with size 0
    // suffice for this call.
    EXPECT_EQ(LookupContactBySmtpAddress(u"bob@localhost", logon.store, nullptr, 8, name, &size, nullptr),
              MAPI_E_NOT_FOUND);
    folder->Release();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The store's Inbox of a logon, opened for writing.
Holder<IMAPIFolder> OpenInbox(IMsgStore* store) {
    // A null message class asks for the default receive folder. MAPI allocates the identifier, so
    // it is freed here once the folder is open, and the Holder takes over the folder's reference.
    ULONG size = 0;
    LPENTRYID inboxId = nullptr;
    EXPECT_EQ(store->GetReceiveFolder(nullptr, 0, &size, &inboxId, nullptr), S_OK);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    EXPECT_EQ(store->OpenEntry(size, inboxId, &IID_IMAPIFolder, MAPI_MODIFY, &type, &object), S_OK);
    MAPIFreeBuffer(inboxId);
    return Holder<IMAPIFolder>(static_cast<IMAPIFolder*>(object));
}

// A new message of `messageClass` in `folder` with one To recipient typed as a one-off of
// "Rob <rob@localhost>" (bob's alias).
Holder<IMessage> MessageToRob(IMAPIFolder* folder, const char16_t* messageClass) {
    // The message is not saved here, so a caller that drops it without saving leaves the folder
    // unchanged. The Holder takes the reference before anything else is done with the message.
    LPMESSAGE message = nullptr;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    Holder<IMessage> held(message);
    if (message == nullptr) {
        return held;
    }
    SPropValue values[2]{};
    values[0].ulPropTag = PR_MESSAGE_CLASS_W;
    values[0].Value.lpszW = const_cast<WCHAR*>(messageClass);
    values[1].ulPropTag = PR_SUBJECT_W;
    values[1].Value.lpszW = const_cast<WCHAR*>(u"recipients");
    EXPECT_EQ(message->SetProps(2, values, nullptr), S_OK);
    const std::vector<BYTE> typed = OneOff(u"Rob", u"SMTP", u"rob@localhost");
    LPADRLIST list = nullptr;
    EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
    list->cEntries = 1;
    SPropValue* row = nullptr;
    EXPECT_EQ(MAPIAllocateBuffer(5 * sizeof(SPropValue), reinterpret_cast<void**>(&row)), S_OK);
    void* id = nullptr;
    // The identifier is chained to the row block because the vector it comes from ends with this
    // function. The texts below point at literals, which need no freeing; FreePadrlist releases
    // the row block and the list.
    EXPECT_EQ(MAPIAllocateMore(static_cast<ULONG>(typed.size()), row, &id), S_OK);
    std::memcpy(id, typed.data(), typed.size());
    row[0].ulPropTag = PR_RECIPIENT_TYPE;
    row[0].Value.l = MAPI_TO;
    row[1].ulPropTag = PR_ENTRYID;
    row[1].Value.bin.cb = static_cast<ULONG>(typed.size());
    row[1].Value.bin.lpb = static_cast<LPBYTE>(id);
    row[2].ulPropTag = PR_DISPLAY_NAME_W;
    row[2].Value.lpszW = const_cast<WCHAR*>(u"Rob");
    row[3].ulPropTag = PR_EMAIL_ADDRESS_W;
    row[3].Value.lpszW = const_cast<WCHAR*>(u"rob@localhost");
    row[4].ulPropTag = PR_ADDRTYPE_W;
    row[4].Value.lpszW = const_cast<WCHAR*>(u"SMTP");
    // Five values, the number filled in above; the count has to follow when a column is added.
    list->aEntries[0] = {0, 5, row};
    EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    FreePadrlist(list);
    return held;
}

// The display names and addresses of a message's recipient rows, as its table shows them.
std::vector<std::pair<std::u16string, std::u16string>> Recipients(IMessage* message) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(message->GetRecipientTable(MAPI_UNICODE, &table), S_OK);
    if (table == nullptr) {
        return out;
    }
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    // The row set is an allocation of its own, so the table can be released before the rows are
    // read.
    table->Release();
    for (ULONG r = 0; rows != nullptr && r < rows->cRows; ++r) {
        const SRow& got = rows->aRow[r];
        const auto* name = PpropFindProp(got.lpProps, got.cValues, PR_DISPLAY_NAME_W);
        const auto* address = PpropFindProp(got.lpProps, got.cValues, PR_EMAIL_ADDRESS_W);
        // A row that lacks a column gives an empty text, so it shows up in a comparison and is not
        // skipped.
        out.emplace_back(name != nullptr ? TextOf(*name) : u"", address != nullptr ? TextOf(*address) : u"");
    }
    FreeProws(rows);
    return out;
}

// Through the store: a one-off recipient typed as bob's alias is shown with his primary address
// and the server's name on a message that is not a note; a note's recipient stays as typed.
TEST_F(ABMailboxTest, RecipientTablesOfOtherClassesShowTheServersView) {
    // The alias has to be known to the server before the messages are made; otherwise
    // rob@localhost would be an unknown address and the appointment would show it as typed.
    ASSERT_NE(peer_->Control(R"({"op": "set_user", "user": "bob", "aliases": "rob@localhost"})")
                  .find("\"ok\": true"),
              std::string::npos);
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-recipients");
    ASSERT_NE(ab, nullptr);
    Holder<IMAPIFolder> inbox = OpenInbox(logon.store);
    ASSERT_NE(inbox, nullptr);
    const struct {
        const char16_t* messageClass;
        std::u16string name;
        std::u16string address;
    } cases[] = {
        {u"IPM.Appointment", u"Bob Example", u"bob@localhost"},
        {u"IPM.Note", u"Rob", u"rob@localhost"},
    };
    // The two messages differ in class alone and have the same typed recipient, so the difference
    // in the expected rows comes from the class. The comparison covers the whole list: one
    // recipient must give one row.
    for (const auto& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.messageClass));
        Holder<IMessage> message = MessageToRob(inbox.get(), c.messageClass);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(Recipients(message.get()),
                  (std::vector<std::pair<std::u16string, std::u16string>>{{c.name, c.address}}));
    }
}

// The server's answer about a user is kept five minutes: a saved appointment opened again within
// them asks nothing (the server's command log), shows bob's old name after the control port
// renamed him, and his new one once the back end's clock has passed the five minutes.
TEST_F(ABMailboxTest, RecipientNamesFollowARenameOnceTheUserInformationIsFiveMinutesOld) {
    ASSERT_NE(peer_->Control(R"({"op": "set_user", "user": "bob", "aliases": "rob@localhost"})")
                  .find("\"ok\": true"),
              std::string::npos);
    // Bob's name and the clock are the suite's again however the test ends.
    struct Restore {
        const testing::MailboxPeer* peer;
        // Runs when the test leaves early through an assertion as well, so the other tests still
        // find Bob Example on the server.
        ~Restore() {
            static_cast<void>(
                peer->Control(R"({"op": "set_user", "user": "bob", "display_name": "Bob Example"})"));
        }
    } restore{peer_.get()};
    win32::test::ClockAhead clock;
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-user-cache");
    ASSERT_NE(ab, nullptr);
    Holder<IMAPIFolder> inbox = OpenInbox(logon.store);
    ASSERT_NE(inbox, nullptr);
    std::vector<BYTE> id;
    {
        // The block closes the message before it is opened again by identifier, so the later opens
        // work from what was saved and not from this object.
        Holder<IMessage> message = MessageToRob(inbox.get(), u"IPM.Appointment");
        ASSERT_NE(message, nullptr);
        // An appointment is stored as a calendar item: it needs its start and end.
        static const GUID kAppointment = MakeOleGuid(0x00062002);
        MAPINAMEID names[2] = {{const_cast<GUID*>(&kAppointment), MNID_ID, {0x820D}},
                               {const_cast<GUID*>(&kAppointment), MNID_ID, {0x820E}}};
        // GetIDsFromNames takes an array of pointers to names, and its answers keep the order of
        // that array: start first, then end.
        LPMAPINAMEID pointers[2] = {&names[0], &names[1]};
        LPSPropTagArray tags = nullptr;
        ASSERT_EQ(message->GetIDsFromNames(2, pointers, MAPI_CREATE, &tags), S_OK);
        SPropValue times[2]{};
        for (ULONG k = 0; k < 2; ++k) {
            // The tags returned carry no type, so the identifier is taken out and combined with
            // the time type.
            times[k].ulPropTag = PROP_TAG(PT_SYSTIME, PROP_ID(tags->aulPropTag[k]));
            // 2026-03-04 05:06 UTC, for an hour.
            const ULONGLONG time = 134170743600000000ULL + k * 36000000000ULL;
            times[k].Value.ft.dwLowDateTime = static_cast<DWORD>(time);
            times[k].Value.ft.dwHighDateTime = static_cast<DWORD>(time >> 32);
        }
        MAPIFreeBuffer(tags);
        ASSERT_EQ(message->SetProps(2, times, nullptr), S_OK);
        // Saving gives the message its identifier; it is kept open so that the identifier can be
        // read from it next.
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPSPropValue value = nullptr;
        ASSERT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &value), S_OK);
        id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        MAPIFreeBuffer(value);
    }
    // The names and addresses of the saved appointment's recipient rows when it is opened again
    // (the row typed, and the stored calendar's attendee row of the same person).
    const auto shown = [&] {
        // A set, because the same person may appear in two rows: rows with equal name and address
        // count once, while a row that still showed another name would stand out as a second
        // element.
        std::set<std::pair<std::u16string, std::u16string>> out;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(
            logon.store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                   nullptr, MAPI_BEST_ACCESS, &type, &object),
            S_OK);
        if (object != nullptr) {
            Holder<IMessage> message(static_cast<IMessage*>(static_cast<IMAPIProp*>(object)));
            for (const auto& row : Recipients(message.get())) {
                out.insert(row);
            }
        }
        return out;
    };
    // Counts the requests for user information in the server's command log from its beginning. Two
    // counts taken around an open tell whether that open asked the server.
    const auto asked = [&] {
        const std::string log = win32::test::ReadTextFile(peer_->LogPath());
        std::size_t count = 0;
        for (std::size_t at = log.find("\"command\": \"VYNGETUSERINFO\""); at != std::string::npos;
             at = log.find("\"command\": \"VYNGETUSERINFO\"", at + 1)) {
            ++count;
        }
        return count;
    };
    using Shown = std::set<std::pair<std::u16string, std::u16string>>;
    const Shown bob{{u"Bob Example", u"bob@localhost"}};
    EXPECT_EQ(shown(), bob);
    // Taken after the first open, which may itself have asked; from here on an unchanged count
    // means the kept answer was used.
    const std::size_t before = asked();
    EXPECT_EQ(shown(), bob);
    EXPECT_EQ(asked(), before) << "a second open within the five minutes asks the server again";

    ASSERT_NE(peer_->Control(R"({"op": "set_user", "user": "bob", "display_name": "Robert Example"})")
                  .find("\"ok\": true"),
              std::string::npos);
    // 240 seconds lie inside the 300 the answer is kept, with 60 to spare. The server has the new
    // name by now, so seeing the old one together with an unchanged count shows that the kept
    // answer is in use.
    clock.Set(240);  // the real seconds the test takes well inside the rest
    EXPECT_EQ(shown(), bob);
    EXPECT_EQ(asked(), before);
    // One second past the 300. The new name must appear and the count must have grown; by how much
    // is left open, since one open may ask more than once.
    clock.Set(301);
    EXPECT_EQ(shown(), (Shown{{u"Robert Example", u"bob@localhost"}}));
    EXPECT_GT(asked(), before);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// ResolveNames of one display name in `container`: its resolution flag and, when resolved, the
// entry's identifier and address.
struct Resolution {
    // The defaults describe a name that was not found: unresolved, with no identifier and no
    // address.
    ULONG flag = MAPI_UNRESOLVED;
    std::vector<BYTE> id;
    std::u16string address;
};
Resolution ResolveOne(CABContainer* container, const std::u16string& wanted) {
    Resolution out;
    LPADRLIST list = nullptr;
    EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
    list->cEntries = 1;
    void* block = nullptr;
    // The entry needs a block separate from the list, with the text chained to it, because
    // ResolveNames may replace the block and FreePadrlist frees the two separately.
    EXPECT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), &block), S_OK);
    auto* value = static_cast<SPropValue*>(block);
    void* text = nullptr;
    EXPECT_EQ(MAPIAllocateMore(static_cast<ULONG>((wanted.size() + 1) * 2), block, &text), S_OK);
    std::memcpy(text, wanted.c_str(), (wanted.size() + 1) * 2);
    value->ulPropTag = PR_DISPLAY_NAME_W;
    value->Value.lpszW = static_cast<WCHAR*>(text);
    list->aEntries[0] = {0, 1, value};
    std::vector<BYTE> flagBytes(CbNewFlagList(1));
    auto* flags = reinterpret_cast<FlagList*>(flagBytes.data());
    flags->cFlags = 1;
    flags->ulFlag[0] = MAPI_UNRESOLVED;
    // The call succeeds whether or not the name is found; the flag alone tells the outcome.
    EXPECT_EQ(container->ResolveNames(nullptr, 0, list, flags), S_OK);
    out.flag = flags->ulFlag[0];
    // Read from the list after the call and not through value, which may point to a block that has
    // been replaced and freed.
    const ADRENTRY& entry = list->aEntries[0];
    if (const auto* id = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID)) {
        out.id.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    }
    if (const auto* address = PpropFindProp(entry.rgPropVals, entry.cValues, PR_EMAIL_ADDRESS_W)) {
        out.address = TextOf(*address);
    }
    FreePadrlist(list);
    return out;
}

// A contact saved into Contacts through the store resolves at once in the address book of the
// next logon (a logon's container keeps the contents it read first), and its mail user carries
// the body and phone it was saved with, not its subject.
TEST_F(ABMailboxTest, AContactSavedThroughTheStoreResolvesAtOnce) {
    LogonOutputs logon;
    CABLogon* ab = LogOn(logon, "book-saved-contact");
    ASSERT_NE(ab, nullptr);
    const StoreEntryId contactsId = ContactsId(ab);
    Holder<CABContainer> contacts(OpenContainer(ab, contactsId));
    ASSERT_NE(contacts, nullptr);
    // Establishes that no Zelda is there beforehand, so the later match must come from the contact
    // saved here. It also makes this logon's container read its contents, which is why a second
    // logon is used for the check.
    EXPECT_EQ(ResolveOne(contacts.get(), u"Zelda").flag, static_cast<ULONG>(MAPI_UNRESOLVED));
    contacts.reset();

    // The same folder by its store identifier, opened with MAPI_MODIFY because a message is
    // created and later deleted in it.
    StoreEntryId folderId = ABToStoreEntryId(contactsId);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(logon.store->OpenEntry(sizeof folderId, reinterpret_cast<LPENTRYID>(&folderId),
                                     &IID_IMAPIFolder, MAPI_MODIFY, &type, &object),
              S_OK);
    Holder<IMAPIFolder> folder(static_cast<IMAPIFolder*>(object));
    LPMESSAGE created = nullptr;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &created), S_OK);
    Holder<IMessage> contact(created);
    static const GUID kAddress = MakeOleGuid(0x00062004);
    // The first email address is a named property: 0x8083 in the address property set, the same
    // name the mail user asks its logon for. The identifier assigned to it may be another number,
    // so the tag is built from the answer.
    MAPINAMEID name{const_cast<GUID*>(&kAddress), MNID_ID, {0x8083}};
    LPMAPINAMEID names[1] = {&name};
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(contact->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    const ULONG email1 = PROP_TAG(PT_UNICODE, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    // Name, body, telephone and address should reach the mail user. The subject is set too, so
    // that its absence there shows the filter at work and not a missing value.
    const std::pair<ULONG, const char16_t*> texts[] = {
        {PR_MESSAGE_CLASS_W, u"IPM.Contact"}, {PR_DISPLAY_NAME_W, u"Zelda Newcomer"},
        {PR_SUBJECT_W, u"Zelda Newcomer"},    {PR_BODY_W, u"Met at the fair."},
        {kBusinessPhoneTag, u"+1 555 0100"},  {email1, u"zelda@example.net"},
    };
    std::vector<SPropValue> values;
    for (const auto& [tag, text] : texts) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = const_cast<WCHAR*>(text);
        values.push_back(value);
    }
    ASSERT_EQ(contact->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    ASSERT_EQ(contact->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    // The first logon stays open, because the folder and the contact made through it are needed
    // for the clean-up at the end.
    LogonOutputs next;
    CABLogon* book = LogOn(next, "book-saved-contact-next");
    ASSERT_NE(book, nullptr);
    contacts.reset(OpenContainer(book, contactsId));
    ASSERT_NE(contacts, nullptr);
    const Resolution zelda = ResolveOne(contacts.get(), u"Zelda");
    EXPECT_EQ(zelda.flag, static_cast<ULONG>(MAPI_RESOLVED));
    EXPECT_EQ(zelda.address, u"zelda@example.net");
    // Checked before the identifier is used: a contact has one of the fixed store size, while a
    // one-off would have another length.
    ASSERT_EQ(zelda.id.size(), kStoreEntryIdSize);
    LPUNKNOWN opened = OpenById(book, zelda.id, &type, &IID_IMailUser);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(type, static_cast<ULONG>(MAPI_MAILUSER));
    Holder<IMailUser> user(static_cast<IMailUser*>(opened));
    SizedSPropTagArray<4> wanted = {4, {PR_BODY_W, kBusinessPhoneTag, PR_SUBJECT_W, PR_EMAIL_ADDRESS_W}};
    ULONG count = 0;
    LPSPropValue got = nullptr;
    // Three of the four are there and the subject is not, which gives the warning. The answers
    // keep the order of the request, so index 2 is the subject.
    EXPECT_EQ(user->GetProps(wanted.AsTagArray(), 0, &count, &got), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(TextOf(got[0]), u"Met at the fair.");
    EXPECT_EQ(TextOf(got[1]), u"+1 555 0100");
    EXPECT_EQ(PROP_TYPE(got[2].ulPropTag), static_cast<ULONG>(PT_ERROR));
    EXPECT_EQ(TextOf(got[3]), u"zelda@example.net");
    MAPIFreeBuffer(got);

    // The suite's Contacts as they were.
    LPSPropValue entry = nullptr;
    ASSERT_EQ(HrGetOneProp(contact.get(), PR_ENTRYID, &entry), S_OK);
    // Borrows the identifier from entry, which is therefore freed after the deletion. If the
    // contact stayed, tests that count seven rows in Contacts would find eight.
    ENTRYLIST gone{1, &entry->Value.bin};
    EXPECT_EQ(folder->DeleteMessages(&gone, 0, nullptr, 0), S_OK);
    MAPIFreeBuffer(entry);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// With the domain's folders in the user's tree (owner 0xFFFFFFFD, as the lookup looks for them): a
// message alice saves into bob's folder is sent on his behalf under the name his domain contact
// has, with a one-off identifier of it; the lookup finds the contact in any letter case. Without
// them nothing is found and the sender is named by the address.
TEST_F(ABMailboxTest, ASenderFoundInTheDomainContactsIsNamedAfterTheContact) {
    // Sends a request that must succeed: an answer that is not JSON, or one without a true ok
    // field, is recorded as a failure with the request's text. The parsed answer is returned so
    // that the caller can read further fields.
    const auto answered = [](const std::string& request) {
        const auto answer = nlohmann::json::parse(peer_->Control(request), nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << request;
        return answer;
    };
    const auto created = answered(R"({"op": "create_folder", "user": "bob", "path": "Team Calendar"})");
    // The value falls back to 0 when the field is missing, and the assertion below stops the test
    // there, before the number becomes part of an identifier.
    const ULONG bobFolder = created.is_object() ? created.value("id", 0u) : 0u;
    ASSERT_NE(bobFolder, 0u);
    answered(R"({"op": "set_acl", "owner": "bob", "path": "Team Calendar", "identifier": "alice",
                 "rights": "lrswite"})");
    // The suite's mailbox as it was however the test ends.
    struct Restore {
        const testing::MailboxPeer* peer;
        // Turns the domain folders off and cuts the rights on bob's folder back, also when an
        // assertion ends the test early. The lookup test above relies on the domain folders being
        // absent.
        ~Restore() {
            static_cast<void>(peer->Control(R"({"op": "domain_in_tree", "on": false})"));
            static_cast<void>(peer->Control(
                R"({"op": "set_acl", "owner": "bob", "path": "Team Calendar", "identifier": "alice", "rights": "lr"})"));
        }
    } restore{peer_.get()};

    // What the sender properties of the saved note say: the displayed name, the address and the
    // fields taken out of the one-off identifier.
    struct Saved {
        std::u16string name;
        std::u16string address;
        OneOffFields entry;
    };
    // A note saved into bob's folder through a new logon of `profile`, as alice sent it.
    const auto save = [&](const std::string& profile, HRESULT lookup) {
        // Returned as it stands when a step fails, so the comparisons after the call report empty
        // texts. The lookup argument is the result expected from searching the domain contacts in
        // the current state of the server.
        Saved out;
        LogonOutputs logon;
        CABLogon* ab = LogOn(logon, profile);
        EXPECT_NE(ab, nullptr);
        if (ab == nullptr) {
            return out;
        }
        ProfileContext* context = static_cast<CMsgStoreWrapper*>(logon.store)->Context();
        WCHAR name[64] = {};
        ULONG size = 0;
        // The address is written in other letter case than the contact's, so success also shows
        // that case is ignored. The 64 is the number of characters the name buffer holds.
        EXPECT_EQ(
            LookupContactBySmtpAddress(u"BOB@localhost", logon.store, context, 64, name, &size, nullptr),
            lookup);
        // Starts from the identifier of alice's Contacts and replaces owner and folder number, so
        // the rest of it is right for this store and it points at bob's folder.
        StoreEntryId folderId = ABToStoreEntryId(ContactsId(ab));
        folderId.owner = 102;
        folderId.objectNumber = bobFolder;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(logon.store->OpenEntry(sizeof folderId, reinterpret_cast<LPENTRYID>(&folderId),
                                         &IID_IMAPIFolder, MAPI_MODIFY, &type, &object),
                  S_OK);
        if (object == nullptr) {
            return out;
        }
        Holder<IMAPIFolder> folder(static_cast<IMAPIFolder*>(object));
        LPMESSAGE made = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &made), S_OK);
        if (made == nullptr) {
            return out;
        }
        Holder<IMessage> message(made);
        SPropValue values[4]{};
        values[0].ulPropTag = PR_MESSAGE_CLASS_W;
        values[0].Value.lpszW = const_cast<WCHAR*>(u"IPM.Note");
        values[1].ulPropTag = PR_SUBJECT_W;
        values[1].Value.lpszW = const_cast<WCHAR*>(u"on bob's behalf");
        // The message names alice as the sender represented, in 8-bit texts. The values read back
        // after saving are expected to name bob, the owner of the folder, so these must have been
        // replaced.
        values[2].ulPropTag = PR_SENT_REPRESENTING_ADDRTYPE_A;
        values[2].Value.lpszA = const_cast<char*>("SMTP");
        values[3].ulPropTag = PROP_TAG(PT_STRING8, PROP_ID(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W));
        values[3].Value.lpszA = const_cast<char*>("alice@localhost");
        EXPECT_EQ(message->SetProps(4, values, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        SizedSPropTagArray<3> tags = {3,
                                      {PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
                                       PR_SENT_REPRESENTING_ENTRYID}};
        ULONG count = 0;
        LPSPropValue got = nullptr;
        // S_OK and not the warning: name, address and identifier must all be there after the save.
        EXPECT_EQ(message->GetProps(tags.AsTagArray(), 0, &count, &got), S_OK);
        if (got != nullptr && count == 3) {
            out.name = TextOf(got[0]);
            out.address = TextOf(got[1]);
            EXPECT_TRUE(ParseOneOffEntryId(got[2].Value.bin.cb, got[2].Value.bin.lpb, &out.entry));
        }
        MAPIFreeBuffer(got);
        // The note is removed again, so that the second run starts from the same folder. The
        // identifier must stay allocated until DeleteMessages has used it.
        LPSPropValue entry = nullptr;
        if (SUCCEEDED(HrGetOneProp(message.get(), PR_ENTRYID, &entry))) {
            ENTRYLIST gone{1, &entry->Value.bin};
            EXPECT_EQ(folder->DeleteMessages(&gone, 0, nullptr, 0), S_OK);
            MAPIFreeBuffer(entry);
        }
        return out;
    };

    // Runs before the domain folders are switched on: the lookup must find nothing, and the
    // address then serves as the name.
    const Saved plain = save("book-sender-plain", MAPI_E_NOT_FOUND);
    EXPECT_EQ(plain.name, u"bob@localhost");
    EXPECT_EQ(plain.address, u"bob@localhost");

    answered(R"({"op": "domain_in_tree"})");
    // A new profile and logon after the switch. The same steps now give the contact's name in the
    // property and in the identifier, while the address stays the one from the first run.
    const Saved found = save("book-sender-domain", S_OK);
    EXPECT_EQ(found.name, u"Bob Example");
    EXPECT_EQ(found.address, u"bob@localhost");
    EXPECT_EQ(found.entry.displayName, u"Bob Example");
    EXPECT_EQ(found.entry.addressType, u"SMTP");
    EXPECT_EQ(found.entry.address, u"bob@localhost");
}

}  // namespace
}  // namespace sorvan
