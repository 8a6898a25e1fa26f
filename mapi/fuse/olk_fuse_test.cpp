/*
 * Runs the drive's naming functions and an unmounted drive engine over in-memory stores, and
 * compares directory listings and file texts with exact expected strings. A fixture attaches
 * stores to a profile context, builds the engine on it and holds the tree lock for the length of a
 * test. Tests change the stores, step a shared fake clock, list directories from the root
 * downwards and then read files, so reuse times are checked to the second. A derived fixture adds
 * a server store and a recording synchroniser, for the synchronisation lines of the status files
 * and for the describer of entry identifiers.
 */
#include "mapi/fuse/olk_fuse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/thread/object_pool.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/protocol/runtime/entry_id_names.h"
#include "mapi/fuse/testing/drive_entries.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/runtime/known_properties.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using mapi::test::MemoryAttach;
using mapi::test::MemoryFolder;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;

// The platform clock, stepped by the test in whole seconds.
std::atomic<std::int64_t> clockSeconds{1800000000};
// Installed with win32::SetClock while a view test runs. Time stands still between calls to
// Advance, so a listing cannot expire because a test ran slowly. The counter is atomic because one
// test advances it from a second thread.
ULONGLONG ReadClock() {
    // The result counts 100-nanosecond ticks, ten million to a second. At the starting value of
    // 1800000000 seconds it is 116444736000000000 + 18000000000000000 = 134444736000000000, and
    // Advance(3) adds 30000000 to it.
    return 116444736000000000ULL + static_cast<ULONGLONG>(clockSeconds.load()) * 10000000ULL;
}

// Eight upper-case digits with leading zeros, the form the drive uses for numbers and hashes in
// names: 300 becomes 0000012C. Callers that need a single byte take the last two digits.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Builds a repeatable identifier of any length without a store. Id(6, 1) gives 01 08 0F 16 1D 24,
// so neighbouring bytes differ and a number read from the wrong offset or in the wrong byte order
// shows up in the expected name.
std::vector<BYTE> Id(std::size_t size, BYTE seed) {
    std::vector<BYTE> id(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the low eight bits, so long identifiers wrap: Id(60, 9) has 9 + 35 * 7 =
        // 254 at index 35 and 5 at index 36.
        id[i] = static_cast<BYTE>(seed + i * 7);
    }
    return id;
}

// Pins the two name formatters for each identifier length they treat differently. Full-size
// identifiers and those of 24 bytes (folders) or 20 bytes (messages) give a number and a hash, 6
// bytes give the hash alone, and 4 bytes give eight zeros.
TEST(OlkFuseNamesTest, FolderAndMessageNamesKeepTheirNumbers) {
    BYTE folderId[kStoreEntryIdSize];
    // The 5 is the number that must come out as 00000005 in the folder names below.
    MakeFolderEntryId(1, 5, folderId);
    const std::string folderHash = Hex(HashEntryId(sizeof folderId, folderId));
    BYTE messageId[kStoreEntryIdSize];
    // For a message the third number is the one shown: 300 appears as 0000012C, while the folder
    // number 5 does not appear in the name as a field of its own.
    MakeMessageEntryId(1, 5, 300, messageId);
    const std::string messageHash = Hex(HashEntryId(sizeof messageId, messageId));
    // The short identifiers carry their number in the last four bytes, low byte first. Id(24, 3)
    // ends in 8F 96 9D A4 and so shows A49D968F; Id(20, 9) ends in 79 80 87 8E and shows 8E878079.
    const std::vector<BYTE> id24 = Id(24, 3), id20 = Id(20, 9), id6 = Id(6, 1), id4 = Id(4, 2);
    // Both long names lie over the limit once prefix and numbers are added. "FLD_" takes 4
    // characters and "_00000005_" with the eight-digit hash takes 18, which leaves 255 - 4 - 18 =
    // 233 for the display name. The display name is what gets cut, so the number and the hash that
    // tell folders apart survive.
    const std::string long300(300, 'x');
    const std::string long255(255, 'y');

    // Characters such as '/', ':' and '?' turn into one space each, so "Q/A: Z?" becomes "Q A  Z "
    // with its length kept, and each of the two bytes above 0x7F becomes a question mark. A null
    // display name gives "FLDUnknown" with no underscore after "FLD".
    const struct {
        const BYTE* id;
        std::size_t size;
        const char* display;  // null: no name
        std::string expected;
    } kFolders[] = {
        {folderId, sizeof folderId, "Inbox", "FLD_Inbox_00000005_" + folderHash},
        {folderId, sizeof folderId, "Q/A: Z?", "FLD_Q A  Z _00000005_" + folderHash},
        {folderId, sizeof folderId, "Caf\xE9\x81", "FLD_Caf??_00000005_" + folderHash},
        {folderId, sizeof folderId, nullptr, "FLDUnknown_00000005_" + folderHash},
        {id24.data(), id24.size(), "A",
         "FLD_A_" + Hex(id24[20] | id24[21] << 8 | id24[22] << 16 | id24[23] << 24) + "_" +
             Hex(HashEntryId(24, id24.data()))},
        {id6.data(), id6.size(), "B", "FLD_B_" + Hex(HashEntryId(6, id6.data()))},
        {id4.data(), id4.size(), "C", "FLD_C_00000000"},
        {folderId, sizeof folderId, long300.c_str(),
         "FLD_" + std::string(255 - 4 - 18, 'x') + "_00000005_" + folderHash},
        {folderId, sizeof folderId, long255.c_str(),
         "FLD_" + std::string(255 - 4 - 18, 'y') + "_00000005_" + folderHash},
    };
    // The size handed over is the real size of the buffer, and the same bound is checked on the
    // result: 255 characters and a terminator are the most a name may take, whatever the display
    // name's length.
    for (const auto& c : kFolders) {
        char name[kOlkFuseNameBuffer];
        FormatFolderDirName(static_cast<ULONG>(c.size), c.id, c.display, name, sizeof name);
        EXPECT_EQ(name, c.expected) << (c.display != nullptr ? c.display : "(none)");
        EXPECT_LE(std::strlen(name), 255u);
    }

    // Associated messages differ from normal ones by a leading 'A' and nothing else, so both kinds
    // can share a directory without clashing. A null identifier of length zero is accepted and
    // named like one that is too short.
    const struct {
        const BYTE* id;
        std::size_t size;
        bool associated;
        std::string expected;
    } kMessages[] = {
        {messageId, sizeof messageId, false, "MSG_0000012C_" + messageHash},
        {messageId, sizeof messageId, true, "AMSG_0000012C_" + messageHash},
        {id20.data(), id20.size(), false,
         "MSG_" +
             Hex(id20[16] | id20[17] << 8 | id20[18] << 16 | static_cast<std::uint32_t>(id20[19]) << 24) +
             "_" + Hex(HashEntryId(20, id20.data()))},
        {id6.data(), id6.size(), false, "MSG_" + Hex(HashEntryId(6, id6.data()))},
        {id4.data(), id4.size(), false, "MSG_00000000"},
        {nullptr, 0, true, "AMSG_00000000"},
    };
    // A message name has no display part, so the rows vary the identifier's length and the
    // associated flag alone.
    for (const auto& c : kMessages) {
        char name[kOlkFuseNameBuffer];
        OlkFuseMessageDirName(static_cast<ULONG>(c.size), c.id, c.associated, name, sizeof name);
        EXPECT_EQ(name, c.expected);
    }
    // A buffer smaller than the name still ends within it.
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the name "MSG_0000012C_..." is cut
    // to "MSG_000" and nothing is written past the buffer.
    OlkFuseMessageDirName(sizeof messageId, messageId, false, small, sizeof small);
    EXPECT_STREQ(small, "MSG_000");
}

// The words come in a fixed alphabetical order and not in bit order, with bits that have no name
// gathered in one UNKNOWN at the end. Status and search files print this text, so a change of
// order changes them too.
TEST(OlkFuseNamesTest, SearchStateTexts) {
    char text[kSearchStateTextSize];
    EXPECT_STREQ(SearchStateText(0, text), "");
    // 0x0D is 8 + 4 + 1: foreground, recursive and running. The 0x0F case below adds bit 2, and
    // its word REBUILD lands between the first two.
    EXPECT_STREQ(SearchStateText(0x0D, text), "SEARCH_FOREGROUND SEARCH_RECURSIVE SEARCH_RUNNING");
    // 0x11 is 0x10 + 0x01. The running bit is named and the bit 0x10, which has no name, becomes
    // UNKNOWN.
    EXPECT_STREQ(SearchStateText(0x11, text), "SEARCH_RUNNING UNKNOWN");
    EXPECT_STREQ(SearchStateText(0x0F, text),
                 "SEARCH_FOREGROUND SEARCH_REBUILD SEARCH_RECURSIVE SEARCH_RUNNING");
}

// A profile's stores in memory under a drive engine that is not mounted: the test lists
// directories and reads files the way the callbacks do, under the tree lock.
class OlkFuseViewTest : public ::testing::Test {
protected:
    // The allocators come first because the stores and the engine hand MAPI buffers to each other,
    // and the clock is set before the engine can note a time. The wrapper store is attached before
    // the root is created. The tree lock is then held by the test's thread, which stands in for
    // the lock the callbacks would take.
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        // The counter is a global of the process, so an earlier test may have left it advanced.
        // Resetting it gives each test the same start.
        clockSeconds = 1800000000;
        win32::SetClock(&ReadClock);
        wrapper_ = MemoryStore::Create(kStoreEntryIdSize);
        context_.AttachStore(ProfileContext::kStoreSideWrapper, wrapper_);
        engine_ = std::make_unique<OlkFuseEngine>(context_);
        ASSERT_TRUE(engine_->CreateRoot());
        engine_->LockTree();
    }
    // Undoes SetUp in reverse: the engine goes while its stores are still attached, then the slots
    // are emptied, and the stores are released last. The allocators stay in place until nothing is
    // left that could free a buffer through them.
    void TearDown() override {
        // A test may already have unlocked the tree and destroyed the engine to see what happens
        // afterwards. The lock has to be given back before the engine that owns it goes.
        if (engine_ != nullptr) {
            engine_->UnlockTree();
            engine_.reset();
        }
        // Clears the slots a test never filled as well, so a test may attach to whichever slot it
        // likes without tidying up.
        for (int slot = 0; slot < ProfileContext::kStoreSlotCount; ++slot) {
            context_.AttachStore(static_cast<ProfileContext::StoreSlot>(slot), nullptr);
        }
        wrapper_->Release();
        for (MemoryStore* store : others_) {
            store->Release();
        }
        win32::SetClock(nullptr);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // Stores made here belong to others_ and are released once, in TearDown. A test must not
    // release one itself, and may detach or replace it in the context at any time without losing
    // the object.
    MemoryStore* NewStore() {
        MemoryStore* store = MemoryStore::Create(kStoreEntryIdSize);
        others_.push_back(store);
        return store;
    }
    // Moves the time and rebuilds nothing by itself; a change shows at the next listing or read. A
    // negative step is allowed and stands for a system clock that was set back.
    static void Advance(std::int64_t seconds) { clockSeconds += seconds; }

    static std::vector<std::string> List(Rido::Entry* directory) { return testing::ListEntries(directory); }
    Rido::Entry* At(const std::string& path) { return testing::EntryAt(*engine_, path); }
    static std::string Read(Rido::Entry* entry) { return testing::ReadEntry(entry); }
    // Builds the expected name with the formatter that the names test pins, because the hash part
    // depends on identifiers the memory store chooses. `display` must be the name the folder holds
    // at that moment, or null for a folder without one, and the result is copied out of the local
    // buffer.
    static std::string FolderName(MemoryFolder* folder, const char* display) {
        char name[kOlkFuseNameBuffer];
        const auto id = folder->EntryId();
        return FormatFolderDirName(static_cast<ULONG>(id.size()), id.data(), display, name, sizeof name);
    }
    // Covers normal messages, as the associated flag is fixed to false. Tests that expect an
    // "AMSG_" name call the formatter themselves.
    static std::string MessageName(MemoryMessage* message) {
        char name[kOlkFuseNameBuffer];
        const auto id = message->EntryId();
        return OlkFuseMessageDirName(static_cast<ULONG>(id.size()), id.data(), false, name, sizeof name);
    }
    // Needed next to AddFolder, which takes a UTF-16 name: the memory store does not convert
    // between string widths, and this sets the 8-bit property the expected directory names are
    // built from. The ASSERT leaves this helper only, so a failure here is recorded but does not
    // stop the test.
    static void SetName(MemoryFolder* folder, const char* name) {
        SPropValue value{};
        value.ulPropTag = PR_DISPLAY_NAME_A;
        value.Value.lpszA = const_cast<char*>(name);
        ASSERT_EQ(folder->Props().Set(value), S_OK);
    }
    static bool Has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Declared before engine_, which is built over it, so that even without TearDown the engine
    // would be destroyed first.
    ProfileContext context_;
    MemoryStore* wrapper_ = nullptr;
    std::vector<MemoryStore*> others_;
    std::unique_ptr<OlkFuseEngine> engine_;
};

// Follows the root directory as stores come and go. An empty root is tried again at once, while a
// filled one is reused for three seconds before the context is asked for its stores again.
TEST_F(OlkFuseViewTest, RootFollowsTheServerStoreOnItsCadences) {
    // No wrapper store: an empty root, tried again at the next request.
    context_.AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
    // Listed without a clock step before the next listing, which already shows four entries:
    // having found no store is not remembered for the reuse time.
    EXPECT_TRUE(List(engine_->Root()).empty());
    context_.AttachStore(ProfileContext::kStoreSideWrapper, wrapper_);
    EXPECT_EQ(List(engine_->Root()),
              (std::vector<std::string>{"MsgStoreSync", "WrapperMsgStore", "knownProperties", "status.txt"}));
    // Kept as a whole string because the same text must come back two seconds later, although a
    // server store has been attached by then.
    const std::string status = Read(At("status.txt"));
    EXPECT_NE(status.find("Working mode        : Offline\r\n"), std::string::npos) << status;

    // A server store connected now shows only after the 3-second reuse.
    MemoryStore* server = NewStore();
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server);
    Advance(2);
    EXPECT_EQ(List(engine_->Root()).size(), 4u);
    EXPECT_EQ(Read(At("status.txt")), status);
    // Five seconds have passed since the first full listing, so the stores are read again. The
    // server store brings its own directory and both spooler directories, which takes the root
    // from four entries to seven.
    Advance(3);
    EXPECT_EQ(List(engine_->Root()),
              (std::vector<std::string>{"MsgStoreSync", "SorvanMsgStore", "SorvanSpooler", "WrapperMsgStore",
                                        "WrapperSpooler", "knownProperties", "status.txt"}));
    EXPECT_NE(Read(At("status.txt")).find("Online non-cached"), std::string::npos);
    // Counted where the stores are handed out: a listing within 3 s reads none of them.
    const int serverReads = server->AddRefCalls();
    const int wrapperReads = wrapper_->AddRefCalls();
    // The last listing is two seconds old here and three seconds old after the next step.
    // Unchanged AddRef counts show that the stores were not even fetched; the count rising at
    // exactly three shows that the limit itself already counts as expired.
    Advance(2);
    List(engine_->Root());
    EXPECT_EQ(server->AddRefCalls(), serverReads);
    EXPECT_EQ(wrapper_->AddRefCalls(), wrapperReads);
    Advance(1);
    List(engine_->Root());
    EXPECT_GT(server->AddRefCalls(), serverReads);
    // The spooler directories without a store list their status alone.
    EXPECT_EQ(List(At("SorvanSpooler")), (std::vector<std::string>{"status.txt"}));
    // The status of a spooler without a store is still a complete text. The property lines keep
    // S_OK, and the missing object shows in the GenericWrapper line.
    EXPECT_EQ(Read(At("WrapperSpooler\\status.txt")),
              "Sorvan Outlook Connector Message Store unavailable\r\n"
              "ObjectStoreType       : WrapperSpooler\r\n"
              "Properties            : 00000000 (S_OK)\r\n"
              "NamedProperties       : 00000000 (S_OK)\r\n"
              "GenericWrapper        : 80040108 (MAPI_E_INVALID_OBJECT)\r\n");

    // Another server store: the old directory leaves for a new one over the new store.
    Rido::Entry* before = At("SorvanMsgStore");
    MemoryStore* again = NewStore();
    context_.AttachStore(ProfileContext::kStoreSideServerStore, again);
    Advance(3);
    List(engine_->Root());
    Rido::Entry* after = At("SorvanMsgStore");
    ASSERT_NE(after, nullptr);
    // `before` is compared as an address and not read through, since its directory has left the
    // tree. The cast on the next line also checks that the new entry really is a store directory.
    EXPECT_NE(after, before);
    EXPECT_EQ(sorvan::CastTo<OlkFuseMsgStore>(after)->Store(), again);
}

// A store directory looks for its root folder at its first listing and keeps that result, found or
// not. The offline store shows the case that works, the server store the one that fails first.
TEST_F(OlkFuseViewTest, StoreListsItsRootFolderOnce) {
    MemoryStore* offline = NewStore();
    SetName(offline->Root(), "Root: of?");
    context_.AttachStore(ProfileContext::kOfflineStore, offline);
    // The server store's root folder does not open on its first listing.
    MemoryStore* server = NewStore();
    BYTE missing[kStoreEntryIdSize];
    MakeFolderEntryId(9, 9, missing);
    SPropValue parent{};
    // The root folder is reached through the parent identifier of the IPM subtree. Pointing it at
    // a folder that does not exist makes the opening fail while the store itself works.
    parent.ulPropTag = PR_PARENT_ENTRYID;
    parent.Value.bin = {sizeof missing, missing};
    ASSERT_EQ(server->IpmSubtree()->Props().Set(parent), S_OK);
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server);

    const auto root = List(engine_->Root());
    EXPECT_TRUE(Has(root, "OfflineMsgStore"));
    EXPECT_NE(Read(At("status.txt")).find("Online cached"), std::string::npos);
    // "Root: of?" becomes "Root  of ": the colon, the space after it and the question mark make
    // three spaces in all. The 14 characters compared below are "FLD_", these nine and the
    // underscore that follows.
    const std::string rootName = FolderName(offline->Root(), "Root  of ");
    EXPECT_EQ(List(At("OfflineMsgStore")),
              (std::vector<std::string>{rootName, "namedProperties", "properties", "status.txt"}));
    EXPECT_EQ(rootName.substr(0, 14), "FLD_Root  of _");
    EXPECT_EQ(List(At("SorvanMsgStore")),
              (std::vector<std::string>{"namedProperties", "properties", "status.txt"}));
    // The folder becomes available: the directory keeps what its first listing made.
    const auto ipm = server->IpmSubtree()->EntryId();
    const auto rootId = server->Root()->EntryId();
    // Now the subtree's parent is the real root folder, so opening it would succeed if it were
    // tried again.
    parent.Value.bin = {static_cast<ULONG>(rootId.size()), const_cast<BYTE*>(rootId.data())};
    ASSERT_EQ(server->IpmSubtree()->Props().Set(parent), S_OK);
    // Four seconds is past the root's reuse of three, so an unchanged listing is not merely a
    // cached one.
    Advance(4);
    EXPECT_EQ(List(At("SorvanMsgStore")),
              (std::vector<std::string>{"namedProperties", "properties", "status.txt"}));
    (void)ipm;
    const std::string storeStatus = Read(At("OfflineMsgStore\\status.txt"));
    EXPECT_NE(storeStatus.find("ObjectStoreType       : OfflineStore\r\n"), std::string::npos) << storeStatus;
    EXPECT_EQ(storeStatus.find("GenericWrapper"), std::string::npos);
}

// Covers a folder's paging through its tables, the counts in its status, and the ten-second reuse
// of its listing. The listing has a longer reuse than the status files because it reads whole
// tables.
TEST_F(OlkFuseViewTest, FolderListsSubfoldersAndMessagesEveryTenSeconds) {
    MemoryFolder* inbox = wrapper_->AddFolder(wrapper_->Root(), u"Inbox");
    SetName(inbox, "Inbox");
    SetName(wrapper_->Root(), "Root");
    // 600 is more than two full batches of 256 and not a multiple of it, so full batches, a
    // partial one and the empty end all occur.
    for (int i = 0; i < 600; ++i) {
        wrapper_->AddMessage(inbox);
    }
    std::vector<LONG> batches;
    inbox->CountQueryRows(&batches);
    List(engine_->Root());
    const std::string store = "WrapperMsgStore\\";
    const std::string rootPath = store + FolderName(wrapper_->Root(), "Root");
    const auto top = List(At(rootPath));
    EXPECT_TRUE(Has(top, FolderName(inbox, "Inbox")));
    EXPECT_TRUE(Has(top, "status.txt"));
    const std::string inboxPath = rootPath + "\\" + FolderName(inbox, "Inbox");
    auto listed = List(At(inboxPath));
    // Each of the two contents tables read 256 rows a call: 256, 256, 88 and the empty end.
    EXPECT_EQ(batches, std::vector<LONG>(8, 256));
    List(At(inboxPath));
    EXPECT_EQ(batches.size(), 8u) << "a listing within 10 s reads no table";
    // (The memory folder answers its normal contents for the associated table too: those are the
    // AMSG_ directories.)
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& n) { return n.rfind("MSG_", 0) == 0; }),
              600);
    for (MemoryMessage* message : inbox->Messages()) {
        EXPECT_TRUE(Has(listed, MessageName(message)));
    }
    // The head of the status names the directory itself, so the text can be matched to its folder
    // without its path.
    const std::string status = Read(At(inboxPath + "\\status.txt"));
    EXPECT_NE(status.find("Sorvan Outlook Connector Folder " + FolderName(inbox, "Inbox") + " status\r\n"),
              std::string::npos)
        << status;
    // The memory store's rows carry no PR_MESSAGE_SIZE: counted, nothing added to the size.
    EXPECT_NE(status.find("MessagesCount         : 600\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("MessagesSize          : 0\r\n"), std::string::npos);
    EXPECT_NE(status.find("Messages              : 00000000 (S_OK)\r\n"), std::string::npos);
    // The memory folder has no search criteria to give here, and the call's own result is shown.
    // The state then stays zero and its text is empty between the brackets.
    EXPECT_NE(status.find("SearchCriteria        : 80004001"), std::string::npos);
    EXPECT_NE(status.find("SearchState           : 00000000 ()\r\n"), std::string::npos);
    EXPECT_EQ(status.find("SearchFldRestr"), std::string::npos);

    // A new message and a renamed subfolder show after the 10-second reuse only.
    MemoryMessage* added = wrapper_->AddMessage(inbox);
    MemoryFolder* sub = wrapper_->AddFolder(inbox, u"Sub");
    SetName(sub, "Sub");
    // Nine seconds keep the old listing and the tenth ends it, the same inclusive limit as at the
    // root. The renamed subfolder then shows under its new name alone: the name comes from the
    // display name, and the entry under the old one goes.
    Advance(9);
    listed = List(At(inboxPath));
    EXPECT_FALSE(Has(listed, MessageName(added)));
    Advance(1);
    listed = List(At(inboxPath));
    EXPECT_TRUE(Has(listed, MessageName(added)));
    EXPECT_TRUE(Has(listed, FolderName(sub, "Sub")));
    SetName(sub, "Renamed");
    Advance(10);
    listed = List(At(inboxPath));
    EXPECT_FALSE(Has(listed, FolderName(sub, "Sub")));
    EXPECT_TRUE(Has(listed, FolderName(sub, "Renamed")));
    // A clock set back counts as expired.
    Advance(-100);
    // The clock now stands before the time of the last listing. Were a negative age taken for a
    // fresh listing, the folder would stay unchanged until the clock had caught up, so the new
    // folder must show at once.
    MemoryFolder* later = wrapper_->AddFolder(inbox, u"Later");
    SetName(later, "Later");
    EXPECT_TRUE(Has(List(At(inboxPath)), FolderName(later, "Later")));
}

// Store tables may list a folder below itself. A walk down the drive would then never end, so a
// directory leaves out folders that are already on its own path.
TEST_F(OlkFuseViewTest, FolderCycleIsListedOnce) {
    // The store's root folder listed again below a subfolder: the subfolder does not list it.
    MemoryFolder* inbox = wrapper_->AddFolder(wrapper_->Root(), u"Inbox");
    SetName(inbox, "Inbox");
    SetName(wrapper_->Root(), "Root");
    MemoryFolder* sub = wrapper_->AddFolder(inbox, u"Sub");
    SetName(sub, "Sub");
    sub->AddChild(wrapper_->Root());
    // The shortest cycle, a folder that is its own child; the line before makes a longer one
    // through the root folder.
    sub->AddChild(sub);
    List(engine_->Root());
    const std::string subPath = "WrapperMsgStore\\" + FolderName(wrapper_->Root(), "Root") + "\\" +
                                FolderName(inbox, "Inbox") + "\\" + FolderName(sub, "Sub");
    // Cutting the path at its last backslash gives the parent, which has to be listed before its
    // child can be looked up.
    List(At(subPath.substr(0, subPath.rfind('\\'))));
    EXPECT_EQ(List(At(subPath)), (std::vector<std::string>{"properties", "status.txt"}));
    // Leaving out a repeated folder is not a failed read, so the status line still reports S_OK.
    EXPECT_NE(Read(At(subPath + "\\status.txt")).find("Subfolders            : 00000000 (S_OK)"),
              std::string::npos);
}

// Three messages show where body files come from: streams for text and HTML, a compressed RTF
// stream that also yields the unpacked text, and plain property values when the store gives no
// streams. A body that is missing gets no file.
TEST_F(OlkFuseViewTest, MessageBodies) {
    MemoryFolder* inbox = wrapper_->AddFolder(wrapper_->Root(), u"Inbox");
    SetName(inbox, "Inbox");
    SetName(wrapper_->Root(), "Root");
    MemoryMessage* plain = wrapper_->AddMessage(inbox);
    SPropValue body{};
    body.ulPropTag = PR_BODY_A;
    body.Value.lpszA = const_cast<char*>("Hello\r\nworld");
    ASSERT_EQ(plain->Props().Set(body), S_OK);
    BYTE html[] = "<p>Hi</p>";
    SPropValue htmlValue{};
    htmlValue.ulPropTag = PR_HTML;
    // One less than the array leaves out the terminating zero, so the file holds the nine
    // characters of the markup and no more.
    htmlValue.Value.bin = {sizeof html - 1, html};
    ASSERT_EQ(plain->Props().Set(htmlValue), S_OK);

    MemoryMessage* rtfOnly = wrapper_->AddMessage(inbox);
    const std::string rtf = "{\\rtf1\\ansi Hello RTF}";
    // CompressRtf allocates this buffer, and it is freed at the end of the test. It must live that
    // long because a later message takes its value from the same pointer and the expected file
    // content is built from it.
    char* compressed = nullptr;
    std::int32_t compressedLength = 0;
    ASSERT_EQ(CompressRtf(&compressed, &compressedLength, rtf.data(), static_cast<std::uint32_t>(rtf.size()),
                          false),
              0);
    SPropValue rtfValue{};
    rtfValue.ulPropTag = PR_RTF_COMPRESSED;
    rtfValue.Value.bin = {static_cast<ULONG>(compressedLength), reinterpret_cast<BYTE*>(compressed)};
    ASSERT_EQ(rtfOnly->Props().Set(rtfValue), S_OK);

    List(engine_->Root());
    // Ends in a backslash so that message names can be appended; where the folder itself is
    // listed, the last character is cut off again.
    const std::string inboxPath =
        "WrapperMsgStore\\" + FolderName(wrapper_->Root(), "Root") + "\\" + FolderName(inbox, "Inbox") + "\\";
    List(At(inboxPath.substr(0, inboxPath.size() - 1)));
    const std::string plainPath = inboxPath + MessageName(plain);
    EXPECT_EQ(List(At(plainPath)),
              (std::vector<std::string>{"body.html", "body.txt", "properties", "status.txt"}));
    EXPECT_EQ(Read(At(plainPath + "\\body.txt")), "Hello\r\nworld");
    EXPECT_EQ(Read(At(plainPath + "\\body.html")), "<p>Hi</p>");
    const std::string status = Read(At(plainPath + "\\status.txt"));
    EXPECT_EQ(status.substr(0, status.find("\r\n")),
              "Sorvan Outlook Connector Message " + MessageName(plain) + " status");
    EXPECT_NE(status.find("TextBody              : 00000000 (S_OK)\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("RtfCompressBody       : 8004010F (MAPI_E_NOT_FOUND)\r\n"), std::string::npos);

    const std::string rtfPath = inboxPath + MessageName(rtfOnly);
    EXPECT_EQ(List(At(rtfPath)),
              (std::vector<std::string>{"body.rtf", "body.rtfcompressed", "properties", "status.txt"}));
    // The length is given because compressed bytes may contain zeros, at which a plain C string
    // would end.
    EXPECT_EQ(Read(At(rtfPath + "\\body.rtfcompressed")), std::string(compressed, compressedLength));
    EXPECT_EQ(Read(At(rtfPath + "\\body.rtf")), rtf);

    // A store that hands out values but no streams: the bodies are copies of the values, the
    // text's with its terminating zero byte, and the compressed RTF alone.
    MemoryMessage* byValue = wrapper_->AddMessage(inbox);
    body.Value.lpszA = const_cast<char*>("Plain");
    ASSERT_EQ(byValue->Props().Set(body), S_OK);
    ASSERT_EQ(byValue->Props().Set(htmlValue), S_OK);
    ASSERT_EQ(byValue->Props().Set(rtfValue), S_OK);
    // From here on opening a property as a stream fails for this message while reading its value
    // still works, which sends the engine down its second way of getting a body.
    byValue->FailOpenProperty(MAPI_E_NO_SUPPORT);
    // The message was added after the folder had been listed, so the folder's ten-second reuse
    // must run out before the message has a directory.
    Advance(10);
    List(At(inboxPath.substr(0, inboxPath.size() - 1)));
    const std::string valuePath = inboxPath + MessageName(byValue);
    EXPECT_EQ(List(At(valuePath)), (std::vector<std::string>{"body.html", "body.rtfcompressed", "body.txt",
                                                             "properties", "status.txt"}));
    // Six bytes, the five letters and the zero that ends the value. The stream case above has no
    // such byte, so the two ways differ by one for the same kind of text.
    EXPECT_EQ(Read(At(valuePath + "\\body.txt")), std::string("Plain\0", 6));
    EXPECT_EQ(Read(At(valuePath + "\\body.html")), "<p>Hi</p>");
    EXPECT_EQ(Read(At(valuePath + "\\body.rtfcompressed")), std::string(compressed, compressedLength));
    body.Value.lpszA = const_cast<char*>("Hello\r\nworld");

    // A changed body: the listed file keeps its content while its entry lives.
    body.Value.lpszA = const_cast<char*>("Changed");
    ASSERT_EQ(plain->Props().Set(body), S_OK);
    // Three seconds let the message directory refresh. Its body file is still the same entry and
    // serves the text it was listed with, so a reader does not see a file change under its hands.
    Advance(3);
    List(At(plainPath));
    EXPECT_EQ(Read(At(plainPath + "\\body.txt")), "Hello\r\nworld");
    // Matches the allocation made by CompressRtf; the last use of the bytes is in the comparisons
    // above.
    MemFree(compressed);
}

// Recipients become files and attachments become directories, both numbered by position so that
// equal or missing names cannot clash. The attachment rows each take another way to the name of
// the data file.
TEST_F(OlkFuseViewTest, RecipientsAndAttachments) {
    // Recipient texts print property names from this table; without it a tag prints as UNKNOWN, as
    // the search test shows. It is global, so the test frees it at its end.
    BuildKnownPropertyTable();
    MemoryFolder* inbox = wrapper_->AddFolder(wrapper_->Root(), u"Inbox");
    SetName(inbox, "Inbox");
    SetName(wrapper_->Root(), "Root");
    MemoryMessage* message = wrapper_->AddMessage(inbox);
    auto text = [](ULONG tag, const char* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(value);
        return v;
    };
    BYTE entryId[30] = {1, 2, 3};
    SPropValue id{};
    id.ulPropTag = PR_ENTRYID;
    id.Value.bin = {sizeof entryId, entryId};
    const SPropValue first[] = {text(PR_DISPLAY_NAME_A, "a/b:c")};
    // Has an address but no display name, and the address does not take its place: the file is
    // called by its number alone.
    const SPropValue nameless[] = {text(PR_EMAIL_ADDRESS_A, "x@example.org")};
    const SPropValue ann[] = {text(PR_DISPLAY_NAME_A, "Ann Lee"), text(PR_EMAIL_ADDRESS_A, "ann@example.org"),
                              id};
    message->AddRecipient(first, 1);
    // Three equal recipients take positions 1 to 3 and push the full one to position 4. The gap in
    // the names checked below therefore comes from the position and not from a count of named
    // recipients.
    message->AddRecipient(nameless, 1);
    message->AddRecipient(nameless, 1);
    message->AddRecipient(nameless, 1);
    message->AddRecipient(ann, 3);

    struct Attachment {
        const char* display;
        const char* file;
        const char* extension;
        LONG method;
    };
    // Names in order of preference: the file name if there is one, else "unknown" with the
    // extension, else "unknown" alone. "Status.TXT" would clash with the directory's own
    // status.txt when case is ignored, so it gets a prefix. The extension ".pdf" brings its own
    // dot, hence "unknown..pdf".
    const Attachment attachments[] = {{"report.pdf", "report.pdf", nullptr, ATTACH_BY_VALUE},
                                      {"Status", "Status.TXT", nullptr, ATTACH_BY_VALUE},
                                      {"scan", nullptr, ".pdf", ATTACH_BY_VALUE},
                                      {nullptr, nullptr, nullptr, ATTACH_BY_VALUE},
                                      {"mail", nullptr, nullptr, 5},
                                      {"q:a", "q:a.txt", nullptr, ATTACH_BY_VALUE}};
    std::vector<MemoryAttach*> made;
    BYTE data[] = "payload";
    for (const Attachment& a : attachments) {
        MemoryAttach* attach = message->AddAttachment();
        made.push_back(attach);
        if (a.display != nullptr) {
            ASSERT_EQ(attach->Props().Set(text(PR_DISPLAY_NAME_A, a.display)), S_OK);
        }
        if (a.file != nullptr) {
            ASSERT_EQ(attach->Props().Set(text(PR_ATTACH_FILENAME_A, a.file)), S_OK);
        }
        if (a.extension != nullptr) {
            ASSERT_EQ(attach->Props().Set(text(PR_ATTACH_EXTENSION_A, a.extension)), S_OK);
        }
        SPropValue method{};
        method.ulPropTag = PR_ATTACH_METHOD;
        method.Value.l = a.method;
        ASSERT_EQ(attach->Props().Set(method), S_OK);
        // Data is set on each attachment, also on the one with method 5. That this one shows no
        // data file is therefore decided by its method and not by missing data.
        SPropValue bin{};
        bin.ulPropTag = PR_ATTACH_DATA_BIN;
        bin.Value.bin = {sizeof data - 1, data};
        ASSERT_EQ(attach->Props().Set(bin), S_OK);
    }
    made[3]->FailOpenProperty(MAPI_E_NO_SUPPORT);  // its data read as a value

    List(engine_->Root());
    const std::string inboxPath =
        "WrapperMsgStore\\" + FolderName(wrapper_->Root(), "Root") + "\\" + FolderName(inbox, "Inbox");
    List(At(inboxPath));
    const std::string path = inboxPath + "\\" + MessageName(message);
    const auto names = List(At(path));
    for (const char* name :
         {"RCPT_000_a b c", "RCPT_001", "RCPT_004_Ann Lee", "ATTACH_000_report.pdf", "ATTACH_001_Status",
          "ATTACH_002_scan", "ATTACH_003_Unknown", "ATTACH_004_mail", "ATTACH_005_q a"}) {
        EXPECT_TRUE(Has(names, name)) << name << " in " << ::testing::PrintToString(names);
    }
    // Names are padded to 43 columns before the colon: PR_DISPLAY_NAME has 15 characters and needs
    // 28 spaces, PR_ENTRYID has 10 and needs 33.
    const std::string recipient = Read(At(path + "\\RCPT_004_Ann Lee"));
    EXPECT_NE(recipient.find(std::string("PR_DISPLAY_NAME") + std::string(43 - 15, ' ') + ": Ann Lee\r\n"),
              std::string::npos)
        << recipient;
    EXPECT_EQ(recipient.find("PR_SMTP_ADDRESS"), std::string::npos);
    // A binary over several lines, each indented below its name.
    EXPECT_NE(recipient.find("PR_ENTRYID" + std::string(43 - 10, ' ') + ":\r\n    Pointer   : "),
              std::string::npos)
        << recipient;
    // The identifier is 30 bytes long with three of them set, so the zero after 03 belongs to the
    // value and is shown.
    EXPECT_NE(recipient.find("\r\n    HexView   : 01 02 03 00"), std::string::npos);

    struct Expected {
        const char* directory;
        std::vector<std::string> entries;
    };
    const Expected expected[] = {
        {"ATTACH_000_report.pdf", {"properties", "report.pdf", "status.txt"}},
        {"ATTACH_001_Status", {"ATTACH_Status.TXT", "properties", "status.txt"}},
        {"ATTACH_002_scan", {"properties", "status.txt", "unknown..pdf"}},
        {"ATTACH_003_Unknown", {"properties", "status.txt", "unknown"}},
        {"ATTACH_004_mail", {"properties", "status.txt"}},
        {"ATTACH_005_q a", {"properties", "q a.txt", "status.txt"}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.directory);
        const std::string directory = path + "\\" + e.directory;
        EXPECT_EQ(List(At(directory)), e.entries);
        // Three entries mean there is a data file beside the two fixed ones; the attachment with
        // method 5 has two and is skipped.
        if (e.entries.size() == 3) {
            // Picks the entry that is neither "properties" nor "status.txt" from a sorted list.
            // Capitals sort first, so "ATTACH_Status.TXT" is at 0; "report.pdf" and "q a.txt" lie
            // between the fixed names at 1; "unknown" comes after them at 2.
            const std::string& file = e.entries[0] == "properties"
                                          ? e.entries[2] == "status.txt" ? e.entries[1] : e.entries[2]
                                          : e.entries[0];
            EXPECT_EQ(Read(At(directory + "\\" + file)), "payload");
        }
    }
    const std::string status = Read(At(path + "\\ATTACH_003_Unknown\\status.txt"));
    EXPECT_NE(status.find("AttachObject          : 00000000 (S_OK)\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("GenericWrapper        : "), std::string::npos);

    // New data after 3 s under the same name and entry, its name made an entry name first.
    Rido::Entry* before = At(path + "\\ATTACH_005_q a\\q a.txt");
    BYTE changed[] = "changed data";
    SPropValue bin{};
    bin.ulPropTag = PR_ATTACH_DATA_BIN;
    bin.Value.bin = {sizeof changed - 1, changed};
    ASSERT_EQ(made[5]->Props().Set(bin), S_OK);
    // Two seconds keep the old bytes, the third lets the listing read the data again. Unlike a
    // message body, the file keeps its entry and takes the new content, so the earlier pointer
    // still reads it.
    Advance(2);
    EXPECT_EQ(Read(At(path + "\\ATTACH_005_q a\\q a.txt")), "payload");
    Advance(1);
    List(At(path + "\\ATTACH_005_q a"));
    EXPECT_EQ(At(path + "\\ATTACH_005_q a\\q a.txt"), before);
    EXPECT_EQ(Read(before), "changed data");
    FreeKnownPropertyTable();
}

// Covers both sources of search data: the criteria a folder answers on request, rebuilt after
// three seconds, and the restriction a local folder keeps as a stored property.
TEST_F(OlkFuseViewTest, SearchFiles) {
    MemoryStore* offline = NewStore();
    SetName(offline->Root(), "Local");
    context_.AttachStore(ProfileContext::kOfflineStore, offline);
    MemoryFolder* inbox = wrapper_->AddFolder(wrapper_->Root(), u"Inbox");
    SetName(inbox, "Inbox");
    SetName(wrapper_->Root(), "Root");
    MemoryFolder* finder = wrapper_->AddFolder(wrapper_->Root(), u"Finder");
    SetName(finder, "Finder");
    // First neither containers nor a restriction, then two containers (one gone) and an AND.
    bool full = false;
    const auto inboxId = inbox->EntryId();
    // The answer depends on `full`, which is captured by reference. Switching it later changes
    // what the same folder says without installing a new callback.
    finder->AnswerSearchCriteria([&](LPSRestriction* restriction, LPENTRYLIST* containers, ULONG* state) {
        *restriction = nullptr;
        *containers = nullptr;
        *state = full ? 0x0D : 0;
        if (!full) {
            return S_OK;
        }
        void* block = nullptr;
        // One allocation holds the list header, two SBinary records, the inbox identifier and
        // three more bytes, so the receiver frees the containers with a single call. The order
        // matters for alignment: the structures come first and the loose bytes last.
        EXPECT_EQ(MAPIAllocateBuffer(sizeof(ENTRYLIST) + 2 * sizeof(SBinary) + inboxId.size() + 3, &block),
                  S_OK);
        auto* list = static_cast<LPENTRYLIST>(block);
        auto* ids = reinterpret_cast<SBinary*>(list + 1);
        auto* bytes = reinterpret_cast<BYTE*>(ids + 2);
        std::memcpy(bytes, inboxId.data(), inboxId.size());
        bytes[inboxId.size()] = 0xAB;
        bytes[inboxId.size() + 1] = 0xCD;
        bytes[inboxId.size() + 2] = 0xEF;
        ids[0] = {static_cast<ULONG>(inboxId.size()), bytes};
        // The second container is the three bytes AB CD EF, which open nothing. It must still be
        // listed, under an unknown name, and must not end the list.
        ids[1] = {3, bytes + inboxId.size()};
        *list = {2, ids};
        *containers = list;
        // The AND node and its two children lie in one block, with the children starting at nodes
        // + 1. Freeing the first node frees them all.
        EXPECT_EQ(MAPIAllocateBuffer(3 * sizeof(SRestriction), &block), S_OK);
        auto* nodes = static_cast<LPSRestriction>(block);
        // The reserved fields of the EXIST node are printed, so they are zeroed to match the
        // RESERVED1=0 and RESERVED2=0 expected below.
        std::memset(nodes, 0, 3 * sizeof(SRestriction));
        nodes[0].rt = RES_AND;
        nodes[0].res.resAnd = {2, nodes + 1};
        nodes[1].rt = RES_EXIST;
        nodes[1].res.resExist.ulPropTag = 0x0E070003;
        // A type the formatter has no name for. It prints the number and goes on, so the closing
        // bracket still follows.
        nodes[2].rt = 13;
        *restriction = nodes;
        return S_OK;
    });
    List(engine_->Root());
    const std::string rootPath = "WrapperMsgStore\\" + FolderName(wrapper_->Root(), "Root");
    List(At(rootPath));
    const std::string path = rootPath + "\\" + FolderName(finder, "Finder");
    EXPECT_TRUE(Has(List(At(path)), "searchCriteria.txt"));
    // The inbox was given no criteria to answer, so it gets no search file; the file's presence
    // tells a search folder from a normal one.
    EXPECT_FALSE(Has(List(At(rootPath + "\\" + FolderName(inbox, "Inbox"))), "searchCriteria.txt"));
    std::string text = Read(At(path + "\\searchCriteria.txt"));
    // Everything up to the first line break is a heading that this test leaves unchecked; the
    // comparison starts two characters after the break.
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
              "SearchState           : 00000000 ()\r\n"
              "ContainerList         : empty\r\n"
              "Restriction           : empty\r\n");
    full = true;
    // The file text is reused for three seconds, so without this step the empty answer would be
    // read again.
    Advance(3);
    text = Read(At(path + "\\searchCriteria.txt"));
    std::string containers;
    for (BYTE b : inboxId) {
        // Hex gives eight digits and the last two are the byte: 0xAB becomes 000000AB and then
        // "AB". Each byte brings a space in front, and with the three in the expected text the
        // line is indented by four, like the one for AB CD EF.
        containers += " " + Hex(b).substr(6);
    }
    char unknown[kOlkFuseNameBuffer];
    const BYTE gone[] = {0xAB, 0xCD, 0xEF};
    // The expected name of the container that is gone: no display name can be read, so the
    // formatter gets null and the name starts with "FLDUnknown".
    FormatFolderDirName(3, gone, nullptr, unknown, sizeof unknown);
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
              "SearchState           : 0000000D (SEARCH_FOREGROUND SEARCH_RECURSIVE SEARCH_RUNNING)\r\n"
              "ContainerList         :\r\n"
              "   " +
                  containers + ": " + FolderName(inbox, "Inbox") +
                  "\r\n"
                  "    AB CD EF: " +
                  std::string(unknown) +
                  "\r\n"
                  "Restriction           :\r\n"
                  "  AND (\r\n"
                  "      EXIST (PROP_TAG=UNKNOWN [0E070003], RESERVED1=0, RESERVED2=0)\r\n"
                  "      UNKNOWN_RESTRICTION_TYPE (13)\r\n"
                  "  )\r\n");
    EXPECT_EQ(std::string(unknown).rfind("FLDUnknown", 0), 0u);
    // The folder's status shows what the file last learnt.
    EXPECT_NE(Read(At(path + "\\status.txt")).find("SearchCriteria        : 00000000 (S_OK)"),
              std::string::npos);

    // A local store's folder keeps its stored restriction: 1,024 elements (the reader's bound), an
    // AND of 1,023 EXIST nodes, listed whole.
    std::vector<std::vector<BYTE>> records(1024, std::vector<BYTE>(16, 0));
    // Each stored record has 16 bytes with the type in its first one. Here bytes 4 and 5 hold the
    // AND's number of children, low byte first: FF 03 is 0x03FF = 1023, so root and children use
    // up the 1,024 records.
    records[0][0] = RES_AND;
    records[0][4] = 0xFF;
    records[0][5] = 0x03;
    for (std::size_t i = 1; i < records.size(); ++i) {
        records[i][0] = RES_EXIST;
        records[i][8] = 0x1F;
        records[i][10] = 0x37;  // PR_SUBJECT, little-endian 0x0037001F
    }
    // The SBinary entries point into the buffers of `records`, which must not be resized until the
    // property has been set.
    std::vector<SBinary> elements;
    for (auto& record : records) {
        elements.push_back({16, record.data()});
    }
    SPropValue stored{};
    stored.ulPropTag = 0x32E11102;
    // One value per node, in the order written above, with the parent before its children.
    stored.Value.MVbin = {static_cast<ULONG>(elements.size()), elements.data()};
    ASSERT_EQ(offline->Root()->Props().Set(stored), S_OK);
    Advance(3);
    List(engine_->Root());
    const std::string localPath = "OfflineMsgStore\\" + FolderName(offline->Root(), "Local");
    List(At("OfflineMsgStore"));
    EXPECT_TRUE(Has(List(At(localPath)), "searchFolderRestriction.txt"));
    const std::string kept = Read(At(localPath + "\\searchFolderRestriction.txt"));
    EXPECT_EQ(
        kept.rfind("PR_SEARCH_FOLDER_RESTRICTION:\r\n  AND (\r\n      EXIST (PROP_TAG=UNKNOWN [0037001F]", 0),
        0u)
        << kept.substr(0, 200);
    std::size_t exists = 0;
    // Counts the nodes by their text, moving on one character after each find. 1,023 hits together
    // with the closing bracket checked below show that nothing was cut from the end.
    for (std::size_t at = kept.find("EXIST ("); at != std::string::npos; at = kept.find("EXIST (", at + 1)) {
        ++exists;
    }
    EXPECT_EQ(exists, 1023u);
    EXPECT_EQ(kept.substr(kept.size() - 5), "  )\r\n");
}

// Walks the property directories of a message, the store and the known-property table. File names
// carry the property's name, its tag in hex and its type, so one property can appear several times
// without a clash.
TEST_F(OlkFuseViewTest, PropertyDirectories) {
    BuildKnownPropertyTable();
    MemoryFolder* inbox = wrapper_->AddFolder(wrapper_->Root(), u"Inbox");
    SetName(inbox, "Inbox");
    SetName(wrapper_->Root(), "Root");
    MemoryMessage* message = wrapper_->AddMessage(inbox);
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_A;
    subject.Value.lpszA = const_cast<char*>("Hi");
    ASSERT_EQ(message->Props().Set(subject), S_OK);
    BYTE first[] = {1, 2, 3};
    BYTE second[] = {4};
    // Two elements of different lengths, three bytes and one, so an element read with its
    // neighbour's size would give the wrong content.
    SBinary elements[] = {{sizeof first, first}, {sizeof second, second}};
    SPropValue special{};
    special.ulPropTag = 0x36D81102;
    special.Value.MVbin = {2, elements};
    ASSERT_EQ(message->Props().Set(special), S_OK);

    List(engine_->Root());
    const std::string inboxPath =
        "WrapperMsgStore\\" + FolderName(wrapper_->Root(), "Root") + "\\" + FolderName(inbox, "Inbox");
    List(At(inboxPath));
    const std::string path = inboxPath + "\\" + MessageName(message) + "\\properties";
    // The message directory has to be listed before "properties" can be found below it; the path
    // on the line above is just a string until then.
    List(At(inboxPath + "\\" + MessageName(message)));
    const auto names = List(At(path));
    // A string in both widths (the memory store does not convert: the other width is its error);
    // a binary raw and described; a multi-valued binary as a directory of both per element.
    EXPECT_TRUE(Has(names, "PR_SUBJECT.0037001E.string8")) << ::testing::PrintToString(names);
    EXPECT_TRUE(Has(names, "PR_SUBJECT.0037000A.error"));
    EXPECT_TRUE(Has(names, "PR_ENTRYID.0FFF0102.binary"));
    EXPECT_TRUE(Has(names, "PR_ENTRYID.0FFF0102.binary.txt"));
    EXPECT_TRUE(Has(names, "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.mv_binary"));
    EXPECT_EQ(Read(At(path + "\\PR_SUBJECT.0037001E.string8")), "Hi");
    // The same value in decimal and in hex: 0x8004010F is 2147746063. The error form has type 000A
    // in its tag in place of a string type, which keeps its name apart from the string that was
    // found.
    EXPECT_EQ(Read(At(path + "\\PR_SUBJECT.0037000A.error")), "2147746063 / 8004010F (MAPI_E_NOT_FOUND)\r\n");
    const std::string mv = path + "\\PR_ADDITIONAL_REN_ENTRYIDS.36D81102.mv_binary";
    EXPECT_EQ(List(At(mv)), (std::vector<std::string>{"PR_ADDITIONAL_REN_ENTRYIDS.36D81102.000.binary",
                                                      "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.000.binary.txt",
                                                      "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.001.binary",
                                                      "PR_ADDITIONAL_REN_ENTRYIDS.36D81102.001.binary.txt"}));
    // The length is given so that the comparison works on raw bytes; the element is the single
    // byte 04.
    EXPECT_EQ(Read(At(mv + "\\PR_ADDITIONAL_REN_ENTRYIDS.36D81102.001.binary")), std::string("\x04", 1));
    const std::string view = Read(At(mv + "\\PR_ADDITIONAL_REN_ENTRYIDS.36D81102.001.binary.txt"));
    EXPECT_NE(view.find("HexView   : 04\r\n"), std::string::npos) << view;
    // The element holds only the byte 04, which opens no folder. The description therefore comes
    // from its index 1 in the multi-valued property and not from the identifier.
    EXPECT_NE(view.find("SpecialFolder         : sync issues folder\r\n"), std::string::npos) << view;

    // Listed again within 10 s: the same entries; after it, new ones, with new values; a file
    // read before keeps its content.
    Rido::Entry* before = At(path + "\\PR_SUBJECT.0037001E.string8");
    subject.Value.lpszA = const_cast<char*>("Changed");
    ASSERT_EQ(message->Props().Set(subject), S_OK);
    // Within ten seconds the same entry object answers, which an equal address shows. The next
    // step makes it 13 seconds, and both the message directory and this one are listed again to
    // get the new entries.
    Advance(9);
    List(At(path));
    EXPECT_EQ(At(path + "\\PR_SUBJECT.0037001E.string8"), before);
    Advance(4);
    List(At(inboxPath + "\\" + MessageName(message)));
    List(At(path));
    EXPECT_NE(At(path + "\\PR_SUBJECT.0037001E.string8"), before);
    EXPECT_EQ(Read(At(path + "\\PR_SUBJECT.0037001E.string8")), "Changed");
    // Reads through the pointer to the entry that was replaced, so the test relies on that entry
    // outliving its place in the listing. It serves the bytes of its first read.
    EXPECT_EQ(Read(before), "Hi");

    // A store's properties; its named properties: a store that lists none is asked for the
    // identifiers 0x8000 to 0x81FF, each a file (none of them named here).
    EXPECT_TRUE(Has(List(At("WrapperMsgStore\\properties")), "PR_IPM_SUBTREE_ENTRYID.35E00102.binary"));
    const int callsBefore = wrapper_->NamesFromIdsCalls();
    const auto probed = List(At("WrapperMsgStore\\namedProperties"));
    // 0x81FF - 0x8000 + 1 = 512 identifiers are asked for in two calls, not one by one. A store
    // may be slow to answer, so the number of calls is part of what is tested.
    EXPECT_EQ(wrapper_->NamesFromIdsCalls() - callsBefore, 2);
    EXPECT_EQ(probed.size(), 512u);
    EXPECT_TRUE(Has(probed, "NAMED.80000000.unspecified"));
    EXPECT_TRUE(Has(probed, "NAMED.81FF0000.unspecified"));
    EXPECT_FALSE(Has(probed, "NAMED.82000000.unspecified"));
    EXPECT_EQ(Read(At("WrapperMsgStore\\namedProperties\\NAMED.81FF0000.unspecified")),
              "Sorvan Outlook Connector Named Property 81FF0000\r\n  No description available\r\n");
    EXPECT_NE(Read(At("WrapperMsgStore\\status.txt")).find("NamedProperties       : 00040380"),
              std::string::npos)
        << "the probe's answer: some names missing";

    // Once the store has names, the next listing after the reuse shows them, each with its
    // property set and kind, and probes no more.
    const std::u16string keyword = u"Keywords";
    MAPINAMEID byId{const_cast<LPGUID>(&PS_PUBLIC_STRINGS), MNID_ID, {}};
    // 0x8501 is 34049, the number the file text shows in decimal.
    byId.Kind.lID = 0x8501;
    MAPINAMEID byName{const_cast<LPGUID>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    byName.Kind.lpwstrName = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(keyword.c_str()));
    LPMAPINAMEID asked[] = {&byId, &byName};
    LPSPropTagArray made = nullptr;
    // MAPI_CREATE makes the store assign identifiers to names it does not know yet. It gives them
    // out in the order asked, which is why the two files below are 8000 for the number and 8001
    // for the string.
    ASSERT_EQ(wrapper_->GetIDsFromNames(2, asked, MAPI_CREATE, &made), S_OK);
    MAPIFreeBuffer(made);
    // Nine seconds keep the 512 probed files although the store has names now; the next two pass
    // the ten-second limit.
    Advance(9);
    EXPECT_EQ(List(At("WrapperMsgStore\\namedProperties")).size(), 512u);
    Advance(2);
    EXPECT_EQ(List(At("WrapperMsgStore\\namedProperties")),
              (std::vector<std::string>{"NAMED.80000000.unspecified", "NAMED.80010000.unspecified"}));
    const std::string idText = Read(At("WrapperMsgStore\\namedProperties\\NAMED.80000000.unspecified"));
    EXPECT_NE(idText.find("Kind                  : 0 (MNID_ID)\r\nID                    : 34049\r\n"),
              std::string::npos)
        << idText;
    EXPECT_NE(idText.find("GUID                  : 00020329 0000 0000 C0 00 00 00 00 00 00 46"),
              std::string::npos)
        << idText;
    // The name is written as raw UTF-16 with the low byte first, so each letter is followed by a
    // zero byte: "K\0e\0" and so on. The cast to char is enough because the keyword is plain
    // ASCII.
    std::string nameLine = "NAME                  : ";
    for (const char16_t unit : keyword) {
        nameLine += {static_cast<char>(unit), '\0'};
    }
    EXPECT_NE(Read(At("WrapperMsgStore\\namedProperties\\NAMED.80010000.unspecified"))
                  .find("Kind                  : 1 (MNID_STRING)\r\n" + nameLine + "\r\n"),
              std::string::npos);

    // The known-property table: no error forms; a row without a description has four lines.
    const auto known = List(At("knownProperties"));
    EXPECT_TRUE(Has(known, "PR_SUBJECT.0037001F.unicode"));
    EXPECT_TRUE(Has(known, "PR_SUBJECT.0037001E.string8"));
    EXPECT_TRUE(std::none_of(known.begin(), known.end(),
                             [](const std::string& n) { return n.find(".error") != std::string::npos; }));
    EXPECT_EQ(Read(At("knownProperties\\PR_SUBJECT.0037001F.unicode")),
              "PropertyName          : PR_SUBJECT\r\n"
              "PropertyId            : 0x0037\r\n"
              "PropertyType          : 0x001F\r\n"
              "PropertyTag           : 0x0037001F\r\n");
    // A row that has a description gets it as a further line; the exact comparison above shows the
    // four lines of a row without one.
    EXPECT_NE(Read(At("knownProperties\\PR_FOLDER_SYNC_DATE.32EF0014.i8"))
                  .find("PropertyDesc          : Date of last folder synchronization (UTC64).\r\n"),
              std::string::npos);
    FreeKnownPropertyTable();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// A local store beside a server store, as a cached profile holds them: the synchronisation
// sections of the status files read the local objects' private properties and the server's
// copies, and the describer names identifiers of both.
// The same tables run over a real cached profile on the mailbox test server
// (olk_fuse_mailbox_test.cpp); these keep the rows the real stores cannot give: a failed read of
// the private properties, a stream number in a server identifier, real identifiers and
// modification numbers of the test's choosing, a store that does not say what it opened.
class OlkFuseCachedViewTest : public OlkFuseViewTest {
protected:
    // Builds on the base fixture, which already holds the tree lock, and then puts an offline
    // store and a server store side by side. The server objects get chosen identifiers, so the
    // expected numbers and names are known beforehand.
    void SetUp() override {
        OlkFuseViewTest::SetUp();
        sync_ = std::make_shared<sorvan::testing::RecordingSync>();
        // The session key that a folder's PR_PROP_SYNC_KEY is compared with; the folder status
        // test uses a missing key, zero and this value.
        sync_->sessionKey = 0x1234;
        context_.SetSynchroniser(sync_);
        // Local identifiers are not of a server store's size, as the local store's are not.
        offline_ = MemoryStore::Create(24);
        // Made directly because NewStore fixes the identifier size; adding it to the list gives
        // TearDown the job of releasing it.
        others_.push_back(offline_);
        SetName(offline_->Root(), "Root");
        inbox_ = offline_->AddFolder(offline_->Root(), u"Inbox");
        SetName(inbox_, "Inbox");
        server_ = NewStore();
        remote_ = server_->AddFolder(server_->Root(), u"Remote");
        SetName(remote_, "Remote");
        // Replaces the identifier the memory store chose, so the folder number is 7 and the hash
        // in its name follows from known bytes. The message below gets folder 7 and number 300 in
        // the same way.
        MakeFolderEntryId(1, 7, remoteId_);
        SetBinary(remote_, PR_ENTRYID, remoteId_, sizeof remoteId_);
        remoteMessage_ = server_->AddMessage(remote_);
        MakeMessageEntryId(1, 7, 300, remoteMessageId_);
        SetBinary(remoteMessage_, PR_ENTRYID, remoteMessageId_, sizeof remoteMessageId_);
        context_.AttachStore(ProfileContext::kOfflineStore, offline_);
        context_.AttachStore(ProfileContext::kStoreSideServerStore, server_);
        inboxPath_ =
            "OfflineMsgStore\\" + FolderName(offline_->Root(), "Root") + "\\" + FolderName(inbox_, "Inbox");
        // Lists each level down to the parent of the inbox, so a test can look up inboxPath_ at
        // once. The server store's directory is left for the tests that need it.
        List(engine_->Root());
        List(At("OfflineMsgStore"));
        List(At("OfflineMsgStore\\" + FolderName(offline_->Root(), "Root")));
    }
    // The synchroniser is taken out while engine and context still exist; the base class then
    // takes down the rest.
    void TearDown() override {
        context_.SetSynchroniser(nullptr);
        OlkFuseViewTest::TearDown();
    }
    template <typename Object>
    static void SetBinary(Object* object, ULONG tag, const BYTE* bytes, std::size_t size) {
        SPropValue value{};
        value.ulPropTag = tag;
        // SBinary has no const form, hence the cast; the helper itself does not write to the
        // bytes.
        value.Value.bin = {static_cast<ULONG>(size), const_cast<BYTE*>(bytes)};
        ASSERT_EQ(object->Props().Set(value), S_OK);
    }
    template <typename Object>
    static void SetLong(Object* object, ULONG tag, LONG number) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.l = number;
        ASSERT_EQ(object->Props().Set(value), S_OK);
    }
    template <typename Object>
    static void SetI8(Object* object, ULONG tag, std::int64_t number) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.li.QuadPart = number;
        ASSERT_EQ(object->Props().Set(value), S_OK);
    }
    // One row of a table shared by the folder and message tests. `present` holds whole lines,
    // while `absent` holds fragments that must not occur anywhere, so a short fragment rules out
    // more. The folder test leaves `submit` at zero.
    struct StatusCase {
        const char* what;
        const BYTE* id;  // PR_REMOTE_OBJECT_ENTRYID
        std::size_t size;
        bool connected;  // the server store is there
        LONG submit;     // PR_OFFLINE_SUBMIT of a message
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Gives `object` the case's remote identifier, connects the server store or not, and checks
    // the lines of the text rebuilt at `path`.
    template <typename Object>
    void ExpectStatus(Object* object, const std::string& path, const StatusCase& c) {
        SCOPED_TRACE(c.what);
        SetBinary(object, PR_REMOTE_OBJECT_ENTRYID, c.id, c.size);
        // The choice outlasts the row: a test that goes on after its table must attach the server
        // store again if the last row left it detached.
        context_.AttachStore(ProfileContext::kStoreSideServerStore, c.connected ? server_ : nullptr);
        const std::string status = ReadAgain(path);
        for (const std::string& line : c.present) {
            EXPECT_TRUE(HasLine(status, line)) << line << "\n" << status;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(status.find(text), std::string::npos) << text << "\n" << status;
        }
    }
    // The text rebuilt: past the 3-second reuse of the last one.
    std::string ReadAgain(const std::string& path) {
        // Steps exactly to the reuse limit, which already counts as expired, so each call sees the
        // current properties.
        Advance(3);
        return Read(At(path));
    }
    static bool HasLine(const std::string& text, const std::string& line) {
        // The text gets a line break in front so that its first line can match too. Asking for a
        // break on both sides keeps "RemoteObject" from matching inside a longer line.
        return ("\r\n" + text).find("\r\n" + line + "\r\n") != std::string::npos;
    }
    static std::string Line(const char* label, const std::string& value) {
        // The label is padded to 22 columns and followed by a colon and a space, 24 characters in
        // all, as in the status files.
        char head[32];
        std::snprintf(head, sizeof head, "%-22s: ", label);
        return head + value;
    }
    // Prints three little-endian numbers of a server identifier, from offsets 24, 32 and 28 in
    // that order. The last two are swapped against their place in memory. The message test sets
    // them as the real owner, mailbox and message numbers.
    static std::string Numbers(const BYTE* id) {
        const auto at = [&](int offset) {
            return Hex(static_cast<std::uint32_t>(id[offset] | id[offset + 1] << 8 | id[offset + 2] << 16 |
                                                  static_cast<std::uint32_t>(id[offset + 3]) << 24));
        };
        return at(24) + ":" + at(32) + ":" + at(28);
    }

    // Shared with the context, so the test can set its session key directly while the engine asks
    // through the profile.
    std::shared_ptr<sorvan::testing::RecordingSync> sync_;
    MemoryStore* offline_ = nullptr;
    MemoryFolder* inbox_ = nullptr;
    MemoryStore* server_ = nullptr;
    MemoryFolder* remote_ = nullptr;
    MemoryMessage* remoteMessage_ = nullptr;
    // Both identifiers are members and not locals because the tests keep comparing with them and
    // pass pointers to them long after SetUp has returned.
    BYTE remoteId_[kStoreEntryIdSize];
    BYTE remoteMessageId_[kStoreEntryIdSize];
    std::string inboxPath_;
};

// Goes through the synchronisation lines of a local folder: nothing known, bad or unreachable
// remote identifiers, then matching and differing keys, and at last an object whose properties
// cannot be read.
TEST_F(OlkFuseCachedViewTest, FolderStatusShowsTheSynchronisationState) {
    const std::string path = inboxPath_ + "\\status.txt";
    // Without any private property: the identifier missing, the server parts unavailable.
    std::string status = Read(At(path));
    EXPECT_NE(status.find(Line("SearchFldRestr", "")), std::string::npos) << status;
    EXPECT_TRUE(HasLine(status, Line("RemoteObjectEID", "8004010F (MAPI_E_NOT_FOUND)"))) << status;
    // The two spaces after the label matter: they match the padded "RemoteObject" line and not
    // "RemoteObjectEID", which is present.
    EXPECT_EQ(status.find("RemoteObject  "), std::string::npos) << status;
    EXPECT_TRUE(HasLine(status, Line("FolderSyncKey",
                                     "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: "
                                     "unavailable")))
        << status;
    EXPECT_TRUE(HasLine(status, Line("RemoteAccess",
                                     "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: "
                                     "unavailable")))
        << status;
    // This label occurs twice, first with the result of reading the key and then with what follows
    // from it. A missing key is not dirty but still needs synchronising.
    EXPECT_TRUE(HasLine(status, Line("PropSyncKey", "8004010F (MAPI_E_NOT_FOUND)")));
    EXPECT_TRUE(HasLine(status, Line("PropSyncKey", "isDirty=no, needsSync=yes")));

    BYTE messageType[kStoreEntryIdSize];
    std::memcpy(messageType, remoteId_, sizeof messageType);
    // Byte 21 is read as the object type. The value 5 is refused for a folder, but the numbers are
    // still printed on a second line with the same label.
    messageType[21] = 5;
    BYTE streamed[kStoreEntryIdSize];
    std::memcpy(streamed, remoteId_, sizeof streamed);
    // Byte 22 is read as the stream number, which must be zero here; 2 gives a line of its own.
    // The copies leave remoteId_ itself unchanged for the later steps.
    streamed[22] = 2;
    const std::vector<BYTE> short24 = Id(24, 5);
    const std::string remoteName = FolderName(remote_, "Remote");
    const StatusCase cases[] = {
        {"server folder",
         remoteId_,
         sizeof remoteId_,
         true,
         0,
         {Line("RemoteObjectEID", Numbers(remoteId_)), Line("RemoteObject", remoteName)},
         {"Invalid"}},
        {"no connection",
         remoteId_,
         sizeof remoteId_,
         false,
         0,
         {Line("RemoteObjectEID", Numbers(remoteId_)), Line("RemoteObject", "No remote connection"),
          Line("FolderSyncKey", "offline: 00000000_00000005; remote: unavailable")},
         {}},
        {"24 bytes",
         short24.data(),
         short24.size(),
         true,
         0,
         {Line("RemoteObjectEID", "Invalid size (24)")},
         {"RemoteObject  "}},
        {"message type",
         messageType,
         sizeof messageType,
         true,
         0,
         {Line("RemoteObjectEID", "Invalid object type (00000005)"),
          Line("RemoteObjectEID", Numbers(messageType))},
         {}},
        {"stream number",
         streamed,
         sizeof streamed,
         true,
         0,
         {Line("RemoteObjectEID", "Invalid stream id (00000002)")},
         {}},
    };
    // Equal keys on both sides, so the rows differ by the identifier and the connection alone. A
    // 64-bit key is shown as two halves: 5 is 00000000_00000005.
    SetI8(inbox_, PR_FOLDER_SYNC_KEY, 5);
    SetI8(remote_, PR_FOLDER_SYNC_KEY, 5);
    for (const StatusCase& c : cases) {
        ExpectStatus(inbox_, path, c);
    }
    // The "Invalid object type" line comes before the numbers.
    SetBinary(inbox_, PR_REMOTE_OBJECT_ENTRYID, messageType, sizeof messageType);
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server_);
    status = ReadAgain(path);
    // The rows above check that both lines exist; this adds their order, so the reason is read
    // before the numbers it is about.
    EXPECT_LT(status.find("Invalid object type"), status.find(Numbers(messageType)));

    // The server's copy read: keys and access compared, synchronisation keys against the session.
    SetBinary(inbox_, PR_REMOTE_OBJECT_ENTRYID, remoteId_, sizeof remoteId_);
    SetLong(inbox_, PR_REMOTE_OBJECT_ACCESS, 0x3F);
    SetLong(remote_, PR_ACCESS, 0x3F);
    // A key of zero counts as dirty and in need of synchronising, unlike the missing key above,
    // which is not dirty.
    SetLong(inbox_, PR_PROP_SYNC_KEY, 0);
    status = ReadAgain(path);
    EXPECT_TRUE(HasLine(status, Line("FolderSyncKey",
                                     "offline: 00000000_00000005; remote: 00000000_00000005 "
                                     "synchronized")))
        << status;
    EXPECT_NE(status.find("RemoteAccess          : offline: 0000003F ("), std::string::npos) << status;
    EXPECT_NE(status.find(") synchronized\r\n"), std::string::npos) << status;
    EXPECT_TRUE(HasLine(status, Line("PropSyncKey", "isDirty=yes, needsSync=yes"))) << status;
    // The server's key moves to 6 against the local 5, which must read as unsynchronized. The next
    // line sets the property key to the session's 0x1234, which clears both of its flags.
    SetI8(remote_, PR_FOLDER_SYNC_KEY, 6);
    SetLong(inbox_, PR_PROP_SYNC_KEY, 0x1234);
    // Within 3 seconds the text stays as it was built.
    Advance(2);
    EXPECT_EQ(Read(At(path)), status);
    status = ReadAgain(path);
    EXPECT_TRUE(HasLine(status, Line("FolderSyncKey",
                                     "offline: 00000000_00000005; remote: 00000000_00000006 "
                                     "unsynchronized")))
        << status;
    EXPECT_TRUE(HasLine(status, Line("PropSyncKey", "isDirty=no, needsSync=no"))) << status;
    // No values at all: the read's own result.
    inbox_->FailGetProps(MAPI_E_NO_ACCESS);
    // When the whole read fails there is one line with its result and none of the synchronisation
    // lines, so no old or half-read values are shown. The failure is switched off again before the
    // checks.
    status = ReadAgain(path);
    inbox_->FailGetProps(S_OK);
    EXPECT_TRUE(HasLine(status, Line("SyncPropsFailed", OlkFuseErrorText(MAPI_E_NO_ACCESS)))) << status;
    EXPECT_EQ(status.find("RemoteObjectEID"), std::string::npos);
}

// A folder of the server store has no remote copy to be compared with, so its status ends after
// the search lines.
TEST_F(OlkFuseCachedViewTest, ServerFolderStatusShowsTheHeadAlone) {
    List(At("SorvanMsgStore"));
    const std::string status =
        Read(At("SorvanMsgStore\\" + FolderName(server_->Root(), nullptr) + "\\status.txt"));
    ASSERT_FALSE(status.empty());
    const std::string last = Line("SearchState", "00000000 ()") + "\r\n";
    // The distance from the last match to the end equals the line's own length, so nothing follows
    // it.
    EXPECT_EQ(status.size() - status.rfind(last), last.size()) << status;
    EXPECT_EQ(status.find("SearchFldRestr"), std::string::npos);
    EXPECT_EQ(status.find("GenericWrapper"), std::string::npos);
}

// The message counterpart of the folder test. It adds the source and real identifiers, the
// modification numbers of properties, body and recipients, and where a submitted message stands.
TEST_F(OlkFuseCachedViewTest, MessageStatusShowsTheSynchronisationState) {
    MemoryMessage* local = offline_->AddMessage(inbox_);
    const auto inboxId = inbox_->EntryId();
    // The parents are set by hand because the status names the parent folder from this property,
    // and the remote one must lead to the identifier chosen in SetUp.
    SetBinary(local, PR_PARENT_ENTRYID, inboxId.data(), inboxId.size());
    SetBinary(remoteMessage_, PR_PARENT_ENTRYID, remoteId_, sizeof remoteId_);
    List(At(inboxPath_));
    const std::string path = inboxPath_ + "\\" + MessageName(local) + "\\status.txt";
    List(At(inboxPath_ + "\\" + MessageName(local)));

    // Without a remote identifier the server's copy is not read.
    std::string status = Read(At(path));
    for (const std::string& line :
         {Line("RemoteObjectEID", "8004010F (MAPI_E_NOT_FOUND)"),
          Line("SourceObjectEID", "8004011C (MAPI_E_UNCONFIGURED)"), Line("RealOwnerId", "unavailable"),
          Line("RealMboxId", "unavailable"), Line("RealMessageId", "unavailable"),
          Line("MsgModId", "remote: unavailable; source: unavailable"),
          Line("HasAttachments", "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: unavailable")}) {
        EXPECT_TRUE(HasLine(status, line)) << line << "\n" << status;
    }
    EXPECT_EQ(status.find("RealObjectEID"), std::string::npos) << status;

    char name[kOlkFuseNameBuffer];
    const std::string remoteName =
        OlkFuseMessageDirName(sizeof remoteMessageId_, remoteMessageId_, false, name, sizeof name);
    // A size that is not a server identifier's. It is refused before any number is taken from it,
    // so no RemoteObject line follows.
    const std::vector<BYTE> id35 = Id(35, 1);
    const StatusCase cases[] = {
        {"no connection",
         remoteMessageId_,
         sizeof remoteMessageId_,
         false,
         0,
         {Line("RemoteObjectEID", Numbers(remoteMessageId_)),
          Line("RemoteObject", remoteName + " - no remote connection"),
          Line("RemoteParent", "No remote connection"), Line("OfflineSubmit", "no")},
         {"RealObjectEID"}},
        {"35 bytes",
         id35.data(),
         id35.size(),
         true,
         1,
         {Line("RemoteObjectEID", "Invalid size (35)"), Line("OfflineSubmit", "local")},
         {"RemoteObject  "}},
        {"connected",
         remoteMessageId_,
         sizeof remoteMessageId_,
         true,
         2,
         {Line("RemoteObject", remoteName), Line("RemoteParent", FolderName(remote_, "Remote")),
          Line("OfflineSubmit", "local and remote"), Line("SourceObject", remoteName),
          Line("SourceParent", FolderName(remote_, "Remote")),
          Line("RealObjectEID", Numbers(remoteMessageId_) + " (RemoteObjectEID)"),
          Line("MsgModId", "remote: 00000009; source: error 8004010F (MAPI_E_NOT_FOUND)"),
          Line("PropsModId", "00000009 synchronized"), Line("BodyModId", "00000008 not synchronized"),
          Line("RCPTModId", "error 8004010F (MAPI_E_NOT_FOUND)"),
          Line("MessageSize",
               "offline: error 8004010F (MAPI_E_NOT_FOUND); remote: 120 vs 120 (synchronized)")},
         {"open error", "unavailable"}},
    };
    SetBinary(local, PR_REMOTE_PARENT_ENTRYID, remoteId_, sizeof remoteId_);
    // The local numbers are compared with the server's message modification number, 9. Properties
    // at 9 are synchronized, the body at 8 is not, and the recipients' number is left unset and
    // shows as an error. The equal sizes of 120 give "120 vs 120 (synchronized)".
    SetLong(local, PR_PROPS_MODIFICATION_ID, 9);
    SetLong(local, PR_BODY_MODIFICATION_ID, 8);
    SetLong(local, PR_REMOTE_OBJECT_SIZE, 120);
    SetLong(remoteMessage_, PR_MESSAGE_MODIFICATION_ID, 9);
    SetLong(remoteMessage_, PR_MESSAGE_SID_MODIFICATION_ID, 7);
    SetLong(remoteMessage_, PR_MESSAGE_SIZE, 120);
    SetBinary(remoteMessage_, PR_SOURCE_ENTRYID, remoteMessageId_, sizeof remoteMessageId_);
    // Reads the identifier in the same byte order as Numbers, so the three real numbers set below
    // agree with the remote identifier and the line can say "(RemoteObjectEID)".
    const auto number = [&](int offset) {
        return static_cast<LONG>(remoteMessageId_[offset] | remoteMessageId_[offset + 1] << 8 |
                                 remoteMessageId_[offset + 2] << 16 | remoteMessageId_[offset + 3] << 24);
    };
    SetLong(remoteMessage_, PR_REAL_OWNER_ID, number(24));
    SetLong(remoteMessage_, PR_REAL_MBOX_ID, number(32));
    SetLong(remoteMessage_, PR_REAL_MESSAGE_ID, number(28));
    for (const StatusCase& c : cases) {
        // The rows use 0, 1 and 2, shown as "no", "local" and "local and remote".
        SetLong(local, PR_OFFLINE_SUBMIT, c.submit);
        ExpectStatus(local, path, c);
    }
    // A real identifier that is not the remote one.
    SetLong(remoteMessage_, PR_REAL_MESSAGE_ID, number(28) + 1);
    status = ReadAgain(path);
    EXPECT_NE(status.find("(not RemoteObjectEID)\r\n"), std::string::npos) << status;
    // The properties unreadable: the read's result alone.
    local->FailGetProps(MAPI_E_NO_ACCESS);
    status = ReadAgain(path);
    local->FailGetProps(S_OK);
    EXPECT_TRUE(HasLine(status, Line("SyncPropsFailed", OlkFuseErrorText(MAPI_E_NO_ACCESS)))) << status;
    EXPECT_EQ(status.find("RemoteObjectEID"), std::string::npos);
}

// Reads a server message through the whole path of folders and checks the shape of its status,
// nine lines, where a local message would go on with the synchronisation part.
TEST_F(OlkFuseCachedViewTest, ServerMessageStatusShowsTheHeadAlone) {
    const std::string rootPath = "SorvanMsgStore\\" + FolderName(server_->Root(), nullptr);
    List(At("SorvanMsgStore"));
    List(At(rootPath));
    const std::string folderPath = rootPath + "\\" + FolderName(remote_, "Remote");
    List(At(folderPath));
    char name[kOlkFuseNameBuffer];
    const std::string messagePath =
        folderPath + "\\" +
        OlkFuseMessageDirName(sizeof remoteMessageId_, remoteMessageId_, false, name, sizeof name);
    List(At(messagePath));
    const std::string status = Read(At(messagePath + "\\status.txt"));
    std::vector<std::string> labels;
    // Splits the text into lines and keeps up to 22 characters of each, the width of a label. Each
    // line has to end with a carriage return and line feed, since the next start is taken two
    // characters past the end found. The heading is cut the same way, to "Sorvan Outlook Connect".
    for (std::size_t start = 0; start < status.size();) {
        const std::size_t end = status.find("\r\n", start);
        labels.push_back(status.substr(start, std::min<std::size_t>(22, end - start)));
        start = end + 2;
    }
    ASSERT_EQ(labels.size(), 9u) << status;
    EXPECT_EQ(labels[0], "Sorvan Outlook Connect");
    EXPECT_EQ(labels[1], "ObjectStoreType       ");
    EXPECT_EQ(labels[8], "RtfBody               ");
    EXPECT_TRUE(HasLine(status, Line("ObjectStoreType", "VynStore"))) << status;
}

// Checks the text for each kind of identifier the describer tells apart, then its errors, the
// lifetime of a cached folder name, and what the dumps print once the engine has gone.
TEST_F(OlkFuseCachedViewTest, DescriberNamesObjectsByTheirPlaceOnTheDrive) {
    const std::vector<BYTE> offlineStoreId = Id(40, 3);
    SetBinary(offline_, PR_STORE_ENTRYID, offlineStoreId.data(), offlineStoreId.size());
    const std::vector<BYTE> serverStoreId = Id(60, 9);
    SetBinary(server_, PR_STORE_ENTRYID, serverStoreId.data(), serverStoreId.size());
    // A copy of the store's identifier with bytes changed among the first four. It must still be
    // taken for the same store, so those bytes play no part in the comparison.
    std::vector<BYTE> otherFlags = offlineStoreId;
    otherFlags[0] ^= 0xFF;
    otherFlags[3] = 7;
    std::vector<BYTE> serverOtherFlags = serverStoreId;
    serverOtherFlags[1] = 0x10;
    MemoryMessage* local = offline_->AddMessage(inbox_);
    MemoryMessage* associated = server_->AddMessage(remote_);
    BYTE associatedId[kStoreEntryIdSize];
    // The identifier does not say that the message is associated; the flag set on the object does.
    // The describer has to open it to choose the "AMSG_" form.
    MakeMessageEntryId(1, 7, 301, associatedId);
    SetBinary(associated, PR_ENTRYID, associatedId, sizeof associatedId);
    SetLong(associated, PR_MESSAGE_FLAGS, MSGFLAG_ASSOCIATED | MSGFLAG_READ);
    BYTE missing[kStoreEntryIdSize];
    MakeFolderEntryId(1, 99, missing);
    const auto inboxId = inbox_->EntryId();
    const auto localId = local->EntryId();
    char name[kOlkFuseNameBuffer];
    const std::string messageName =
        OlkFuseMessageDirName(sizeof remoteMessageId_, remoteMessageId_, false, name, sizeof name);
    const std::string associatedName =
        OlkFuseMessageDirName(sizeof associatedId, associatedId, true, name, sizeof name);
    const std::string localName =
        OlkFuseMessageDirName(static_cast<ULONG>(localId.size()), localId.data(), false, name, sizeof name);
    struct Case {
        const char* what;
        const BYTE* id;
        std::size_t size;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", remoteId_, 0, "No entry id"},
        {"offline store", otherFlags.data(), otherFlags.size(), "OfflineMsgStore"},
        {"server store", serverOtherFlags.data(), serverOtherFlags.size(), "RemoteMsgStore"},
        {"server folder", remoteId_, sizeof remoteId_, FolderName(remote_, "Remote")},
        {"local folder", inboxId.data(), inboxId.size(), FolderName(inbox_, "Inbox")},
        {"server message", remoteMessageId_, sizeof remoteMessageId_, messageName},
        {"associated message", associatedId, sizeof associatedId, associatedName},
        {"local message", localId.data(), localId.size(), localName},
        {"missing", missing, sizeof missing, "Open error 8004010F (MAPI_E_NOT_FOUND)"},
    };
    // The profile and buffer stay the same from row to row, so a text left over from an earlier
    // row would show up as a wrong answer. The trace names the row that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[512];
        EXPECT_EQ(std::string(OlkFuseDescribeEntryId(static_cast<ULONG>(c.size), c.id, &context_, buffer,
                                                     sizeof buffer)),
                  c.expected);
    }
    char buffer[512];
    // Length zero is answered before the identifier or the profile is used, so both may be null.
    EXPECT_STREQ(OlkFuseDescribeEntryId(0, nullptr, nullptr, buffer, sizeof buffer), "No entry id");
    // A store that does not say what it opened.
    offline_->ReportObjectTypes(false);
    EXPECT_STREQ(OlkFuseDescribeEntryId(static_cast<ULONG>(inboxId.size()), inboxId.data(), &context_, buffer,
                                        sizeof buffer),
                 "Unknonw object type: 0");
    offline_->ReportObjectTypes(true);

    // A server folder's name is kept 300 seconds: the folder is opened once in that time.
    BYTE other[kStoreEntryIdSize];
    MakeFolderEntryId(1, 8, other);
    MemoryFolder* cached = server_->AddFolder(server_->Root(), u"Cached");
    SetName(cached, "Cached");
    SetBinary(cached, PR_ENTRYID, other, sizeof other);
    const std::string cachedName = FolderName(cached, "Cached");
    // The first description opens the folder and stores its name. The AddRef count taken next is
    // the mark for telling whether it is opened again.
    EXPECT_EQ(OlkFuseDescribeEntryId(sizeof other, other, &context_, buffer, sizeof buffer), cachedName);
    const int opens = cached->AddRefCalls();
    SetName(cached, "Renamed");
    // At exactly 300 seconds the kept name still holds, and one second later it does not. This
    // limit differs from the listings, where reaching the limit already counts as expired.
    Advance(300);
    EXPECT_EQ(OlkFuseDescribeEntryId(sizeof other, other, &context_, buffer, sizeof buffer), cachedName);
    EXPECT_EQ(cached->AddRefCalls(), opens);
    Advance(1);
    EXPECT_EQ(OlkFuseDescribeEntryId(sizeof other, other, &context_, buffer, sizeof buffer),
              FolderName(cached, "Renamed"));
    EXPECT_GT(cached->AddRefCalls(), opens);

    // The wrappers' dumps reach the describer while an engine exists, else show the bytes.
    EXPECT_EQ(EntryIdDumpText(sizeof remoteId_, remoteId_, &context_), FolderName(remote_, "Remote"));
    // Without a server store a server identifier has no store to open in.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    EXPECT_STREQ(OlkFuseDescribeEntryId(sizeof missing, missing, &context_, buffer, sizeof buffer),
                 "No message store");
    // The offline store is still attached here, yet with neither the wrapper nor the server store
    // the local identifier cannot be opened.
    context_.AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
    EXPECT_STREQ(OlkFuseDescribeEntryId(static_cast<ULONG>(inboxId.size()), inboxId.data(), &context_, buffer,
                                        sizeof buffer),
                 "No message store");
    context_.AttachStore(ProfileContext::kStoreSideWrapper, wrapper_);
    // Taken down early to see the process without an engine. TearDown allows for a null engine_
    // and does not unlock a second time.
    engine_->UnlockTree();
    engine_.reset();
    EXPECT_EQ(GetEntryIdDescriber(), nullptr);
    const BYTE bytes[] = {0x00, 0x01, 0xAB};
    // With no describer registered the dump falls back to the bytes in hex, two digits each and
    // separated by spaces.
    EXPECT_EQ(EntryIdDumpText(sizeof bytes, bytes, &context_), "00 01 AB");
}

// Two profiles' drives: the describer's cache is one for the process and stays while either
// engine exists, so stopping the first while the second's dumps describe folders is safe.
TEST_F(OlkFuseCachedViewTest, TheDescriberOutlivesTheFirstOfTwoEngines) {
    // Shares the stores of the first profile, so the two engines differ in their contexts alone.
    // The second engine needs no root directory, because its existence is what keeps the describer
    // registered.
    ProfileContext second;
    second.AttachStore(ProfileContext::kStoreSideWrapper, wrapper_);
    second.AttachStore(ProfileContext::kStoreSideServerStore, server_);
    auto secondEngine = std::make_unique<OlkFuseEngine>(second);
    std::vector<MemoryFolder*> folders;
    std::vector<std::array<BYTE, kStoreEntryIdSize>> ids(32);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Numbers 100 to 131 under a first number of 2, so none of them meets an identifier made
        // in SetUp. Thirty-two names keep the cache busy while the first engine goes.
        MakeFolderEntryId(2, static_cast<ULONG>(100 + i), ids[i].data());
        MemoryFolder* folder = server_->AddFolder(server_->Root(), u"F");
        SetBinary(folder, PR_ENTRYID, ids[i].data(), ids[i].size());
        folders.push_back(folder);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> named{0};
    // Describes the folders without pause while the main thread destroys engines. It counts the
    // texts that start with "FLD", since a dump of raw bytes means that no describer was reached.
    std::thread dumper([&] {
        while (!stop.load()) {
            for (const auto& id : ids) {
                const std::string text = EntryIdDumpText(kStoreEntryIdSize, id.data(), &second, 512);
                if (text.rfind("FLD", 0) == 0) {
                    ++named;
                }
            }
            Advance(301);  // every round opens and stores again
        }
    });
    // Bounded waits: a describer gone with the first engine names nothing more.
    const auto namedAtLeast = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends at the count or after 30 seconds of real time. The steady clock is used because the
        // test's own clock is being advanced by the other thread.
        while (named.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return named.load() >= count;
    };
    // These checks are EXPECT and not ASSERT: leaving the test early would destroy a thread that
    // has not been joined, which ends the process.
    EXPECT_TRUE(namedAtLeast(64));
    engine_->UnlockTree();
    engine_.reset();
    // The present count plus 64 asks for two rounds' worth of new names after the first engine has
    // gone, more than a round already under way could still deliver.
    EXPECT_TRUE(namedAtLeast(named.load() + 64));
    EXPECT_EQ(GetEntryIdDescriber(), &OlkFuseDescribeEntryId);
    // The last engine goes while the thread is still describing, which is the harder case. After
    // that its dumps are plain bytes and no longer counted, so the thread is stopped without
    // waiting for a number.
    secondEngine.reset();
    stop = true;
    dumper.join();
    EXPECT_EQ(GetEntryIdDescriber(), nullptr);
    // The second context is local to the test, so its slots are emptied here; TearDown clears
    // those of the fixture's own context and then releases the stores both have used.
    for (int slot = 0; slot < ProfileContext::kStoreSlotCount; ++slot) {
        second.AttachStore(static_cast<ProfileContext::StoreSlot>(slot), nullptr);
    }
}

}  // namespace
}  // namespace sorvan
