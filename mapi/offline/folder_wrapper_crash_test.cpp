// Crash rounds through folder wrappers: a child process creates, renames, copies, moves and
// deletes folders through the folder wrappers of a cached store wrapper over a local store file,
// synchronised ones among them (stamped with server entry IDs of the user's own mailbox), and
// announces each operation that returned. It is killed with SIGKILL at a seeded time or inside
// the local store's commit. After each round, over the reopened store: every announced operation
// is in the store, and every synchronised folder of the rounds that is gone has its server entry
// ID in the store's removed-folders record (a lost record would let the server bring it back).
// A second child deletes, moves and empties synchronised messages (stamped with server entry IDs)
// through the folder wrappers, killed the same ways: every such message gone from its folder has
// its server entry ID in that folder's removed-entries record, and what returned is in the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/testing/crash_rounds.h"
#include "mapi/offline/testing/wrapper_session.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::DescriptorsOf;
using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using test::WrapperSession;
using win32::test::Announcer;
using win32::test::CrashRound;
using win32::test::CrashRoundOptions;

// Sessions are opened with this user number and the stamped server entry IDs are built from it, so
// the stamps name objects of the session's own mailbox. That matters for the delete: DeleteFolder
// records a removed folder only for an own folder and needs a server connection for a foreign one.
constexpr std::uint32_t kUser = 3;

// The ID depends on the round alone, so the parent rebuilds what the child stamped without any
// message between the processes. Round 2 gives folder number 1002.
std::vector<BYTE> ServerId(int round) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    MakeFolderEntryId(kUser, 1000 + static_cast<ULONG>(round), id.data());
    return id;
}

// Names carry the round because all rounds share one store: round 2 uses r2-a for the created
// folder, r2-b after its rename, r2-s for the synchronised one and r2-c for the copy.
std::string Name(int round, const char* what) {
    return "r" + std::to_string(round) + "-" + what;
}

// The child of `parent` named `name` (a wrapper when `parent` is one); null when there is none.
LPMAPIFOLDER Child(LPMAPIFOLDER parent, const std::string& name) {
    // Widens character by character, which is right only for plain ASCII names such as those Name
    // builds.
    const std::u16string wide(name.begin(), name.end());
    MapiFolderPtr child;
    if (FAILED(child.OpenChildByName(parent, reinterpret_cast<const WCHAR*>(wide.c_str()), MAPI_MODIFY))) {
        return nullptr;
    }
    LPMAPIFOLDER folder = child.Get();
    // The holder drops its own reference when it goes out of scope, so the caller gets one of its
    // own and must release it.
    folder->AddRef();
    return folder;
}

// The pointer is only compared with null after the release, not followed.
bool Exists(LPMAPIFOLDER parent, const std::string& name) {
    LPMAPIFOLDER folder = Child(parent, name);
    if (folder != nullptr) {
        folder->Release();
    }
    return folder != nullptr;
}

// The child's work: one round's operations, each announced once it returned.
void RunOperations(const std::string& path, const std::vector<BYTE>& topId, int round, Announcer& announcer) {
    WrapperSession session;
    // Every failing step leaves through _exit with a code of its own, 21 to 30 here, without
    // unwinding. The parent prints that code, which tells which step failed.
    if (!session.Open(path, 20000, kUser)) {
        ::_exit(21);
    }
    LPMAPIFOLDER top = nullptr;
    if (FAILED(session.OpenFolder(topId, &top))) {
        ::_exit(22);
    }
    LPMAPIFOLDER made = nullptr;
    // An own folder never synchronised, renamed.
    if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(Name(round, "a").c_str()), nullptr,
                                 nullptr, 0, &made))) {
        ::_exit(23);
    }
    // An announcement follows the call it reports, so a kill between the two leaves work that is
    // done but not announced. The checks in the parent therefore let an unannounced step have
    // happened or not.
    announcer.Announce("created");
    SPropValue rename{};
    rename.ulPropTag = PR_DISPLAY_NAME_A;
    // Kept in a named string because the property value only points at the characters until
    // SetProps has run.
    const std::string renamed = Name(round, "b");
    rename.Value.lpszA = const_cast<LPSTR>(renamed.c_str());
    if (FAILED(made->SetProps(1, &rename, nullptr)) || FAILED(made->SaveChanges(KEEP_OPEN_READWRITE))) {
        ::_exit(24);
    }
    announcer.Announce("renamed");
    // The entry ID is copied out before the release, as the copy below names the folder by ID and
    // no longer through this pointer.
    const std::vector<BYTE> plainId = EntryIdOf(made);
    made->Release();
    // An own synchronised folder (its server entry ID stamped as the synchroniser writes it).
    if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(Name(round, "s").c_str()), nullptr,
                                 nullptr, 0, &made))) {
        ::_exit(25);
    }
    // The bytes must outlive SetProps, since the stamp below only points into this vector.
    const std::vector<BYTE> serverId = ServerId(round);
    SPropValue stamp{};
    stamp.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    stamp.Value.bin.cb = static_cast<ULONG>(serverId.size());
    stamp.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
    if (FAILED(made->SetProps(1, &stamp, nullptr)) || FAILED(made->SaveChanges(KEEP_OPEN_READWRITE))) {
        ::_exit(26);
    }
    // From here on the parent demands that this folder is either present or in the removed-folders
    // record.
    announcer.Announce("synchronised");
    const std::vector<BYTE> syncedId = EntryIdOf(made);
    // The plain folder copied into it, then the copy moved up beside it.
    if (FAILED(top->CopyFolder(static_cast<ULONG>(plainId.size()),
                               reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(plainId.data())),
                               &IID_IMAPIFolder, made, const_cast<LPTSTR>(Name(round, "c").c_str()), 0,
                               nullptr, 0))) {
        ::_exit(27);
    }
    announcer.Announce("copied");
    // Opened through the wrapper of the synchronised folder, where the copy was just placed. Its
    // entry ID is new, so the move below can't reuse the plain folder's ID.
    LPMAPIFOLDER copy = Child(made, Name(round, "c"));
    if (copy == nullptr) {
        ::_exit(28);
    }
    const std::vector<BYTE> copyId = EntryIdOf(copy);
    copy->Release();
    // The call goes to the copy's present parent with the top folder as destination. A null name
    // keeps the name "c", and the move saves the copy from the delete of its old parent that
    // follows.
    if (FAILED(made->CopyFolder(static_cast<ULONG>(copyId.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(copyId.data())),
                                &IID_IMAPIFolder, top, nullptr, 0, nullptr, FOLDER_MOVE))) {
        ::_exit(29);
    }
    announcer.Announce("moved");
    // The wrapper is let go before its folder is deleted; the delete works from the entry ID saved
    // earlier.
    made->Release();
    // The synchronised folder deleted.
    if (FAILED(top->DeleteFolder(static_cast<ULONG>(syncedId.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(syncedId.data())), 0, nullptr,
                                 DEL_FOLDERS | DEL_MESSAGES))) {
        ::_exit(30);
    }
    announcer.Announce("deleted");
    top->Release();
}

// The removed-entries record of a store (its folders) or of a folder (its messages).
std::set<std::vector<BYTE>> RemovedEntries(LPMAPIPROP local) {
    std::set<std::vector<BYTE>> removed;
    LPSPropValue value = nullptr;
    // A store or folder that never lost a synchronised object may have no such property; the set
    // then stays empty. Being a set, it also hides duplicates, so a count of 1 in the checks means
    // only that the ID is recorded.
    if (SUCCEEDED(HrGetOneProp(local, PR_OFFLINE_REMOVED_ENTRYIDS, &value)) &&
        value->ulPropTag == PR_OFFLINE_REMOVED_ENTRYIDS) {
        for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
            const SBinary& id = value->Value.MVbin.lpbin[i];
            removed.emplace(id.lpb, id.lpb + id.cb);
        }
    }
    MAPIFreeBuffer(value);
    return removed;
}

// All rounds run on one store file, and after each round the operations of every round so far are
// checked again. Damage that a later crash does to earlier, finished work is caught this way too.
TEST(FolderWrapperCrashTest, KilledFolderOperationsKeepWhatReturnedAndRecordEveryDeletedSynchronisedFolder) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MemoryFolder directory;
    const std::string path = directory / "folders.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261216);
    const int rounds = win32::test::CrashRounds(12);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    std::mt19937 random(seed);
    std::vector<BYTE> topId;
    {
        // The store is created and closed again before the first child runs. Only the top folder's
        // entry ID is kept, and both processes use it to find the folder.
        LPMDB local = nullptr;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local, &top), S_OK);
        topId = EntryIdOf(top);
        top->Release();
        local->Release();
    }
    // What each round's child reported, kept for the whole test because later rounds check it
    // again.
    std::map<int, std::set<std::string>> announced;
    int killedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        const CrashRoundOptions options = testing::CommitOrKillRound(round, 10, 300);
        SCOPED_TRACE(testing::CrashRoundTrace(round, options));
        // Nothing of the store file may still be open in this process when the child starts. The
        // session of the previous pass has closed by then, as it lives inside the loop body.
        ASSERT_EQ(DescriptorsOf(path), std::vector<std::string>{});
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) { RunOperations(path, topId, round, announcer); }, options);
        ASSERT_FALSE(result.timedOut);
        // A child that was not killed must have finished cleanly. A nonzero code means that an
        // operation returned an error, which is a failure of its own and not a crash effect.
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        announced[round].insert(result.announced.begin(), result.announced.end());

        WrapperSession session;
        ASSERT_TRUE(session.Open(path, 5000, kUser));
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(session.OpenFolder(topId, &top), S_OK);
        // Read from the local store itself and not through the wrapper, so the check sees the
        // record as stored.
        const std::set<std::vector<BYTE>> removed = RemovedEntries(session.Local());
        for (int earlier = 0; earlier <= round; ++earlier) {
            SCOPED_TRACE("operations of round " + std::to_string(earlier));
            const std::set<std::string>& done = announced[earlier];
            // The later step is tested first, as a rename that returned settles both names. With
            // only "created" announced, the rename may have landed just before the kill, so either
            // name is accepted.
            if (done.count("renamed") != 0) {
                EXPECT_TRUE(Exists(top, Name(earlier, "b")));
                EXPECT_FALSE(Exists(top, Name(earlier, "a")));
            } else if (done.count("created") != 0) {
                EXPECT_TRUE(Exists(top, Name(earlier, "a")) || Exists(top, Name(earlier, "b")));
            }
            if (done.count("moved") != 0) {
                EXPECT_TRUE(Exists(top, Name(earlier, "c"))) << "the moved copy is beside its old parent";
            }
            // Null when the folder is gone; otherwise a counted reference, released below once its
            // children have been looked at.
            LPMAPIFOLDER synced = Child(top, Name(earlier, "s"));
            if (done.count("deleted") != 0) {
                // With "copied" but not "moved" announced, the kill may have come on either side
                // of the move, so the copy may be in the synchronised folder or already beside it.
                EXPECT_EQ(synced, nullptr);
            } else if (done.count("copied") != 0 && done.count("moved") == 0 && synced != nullptr) {
                EXPECT_TRUE(Exists(synced, Name(earlier, "c")) || Exists(top, Name(earlier, "c")));
            }
            if (synced != nullptr) {
                // The record is required for any vanished folder, also when its delete was never
                // announced. The reverse is not checked: a folder still present may have a record,
                // because DeleteFolder writes the record before it deletes.
                synced->Release();
            } else if (done.count("synchronised") != 0) {
                EXPECT_EQ(removed.count(ServerId(earlier)), 1u)
                    << "a synchronised folder is gone without its record";
            }
        }
        top->Release();
        // Later rounds would only repeat the same failure on a damaged store, so the test stops at
        // the first bad one.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Without a single kill the rounds would have shown nothing about crashes, so such a run
    // fails.
    EXPECT_GT(killedRounds, 0);
}

// ---- Messages

// A message's server entry ID: the round's source folder (k 0 to 2) or emptied folder (3, 4).
std::vector<BYTE> ServerMessageId(int round, int k) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    // Round 2 with k 3 gives folder number 2002 and message number 4. Adding 1 keeps message
    // numbers from starting at zero.
    MakeMessageEntryId(kUser, 2000 + static_cast<ULONG>(round), 1 + static_cast<ULONG>(k), id.data());
    return id;
}

std::vector<BYTE> ServerFolderOf(int round, int which) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    // Four numbers are set aside per round and three are used, so rounds can't overlap: round 2
    // has 3008 for the source, 3009 for the destination and 3010 for the emptied folder, and round
    // 3 starts at 3012.
    MakeFolderEntryId(kUser, 3000 + static_cast<ULONG>(round) * 4 + static_cast<ULONG>(which), id.data());
    return id;
}

// The local folder `name` below the top (made when missing) stamped with its server copy, opened
// in the local store itself; its entry ID.
std::vector<BYTE> StampedFolder(LPMAPIFOLDER top, const std::string& name,
                                const std::vector<BYTE>& serverId) {
    LPMAPIFOLDER made = nullptr;
    if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name.c_str()), nullptr, nullptr,
                                 OPEN_IF_EXISTS, &made))) {
        ::_exit(41);
    }
    SPropValue stamp{};
    stamp.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    stamp.Value.bin.cb = static_cast<ULONG>(serverId.size());
    stamp.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
    if (FAILED(made->SetProps(1, &stamp, nullptr)) || FAILED(made->SaveChanges(KEEP_OPEN_READWRITE))) {
        ::_exit(42);
    }
    // Taken before the release; the folder is opened again by this ID in the child and in the
    // checks.
    std::vector<BYTE> id = EntryIdOf(made);
    made->Release();
    return id;
}

// The server entry IDs of the messages in a local folder (read in the local store itself).
std::set<std::vector<BYTE>> ServerIdsIn(LPMAPIFOLDER folder) {
    std::set<std::vector<BYTE>> ids;
    LPMAPITABLE table = nullptr;
    if (FAILED(folder->GetContentsTable(0, &table))) {
        ADD_FAILURE() << "no contents table";
        return ids;
    }
    SizedSPropTagArray<1> columns{1, {PR_REMOTE_OBJECT_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    table->Release();
    for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
        const SPropValue& value = rows->aRow[i].lpProps[0];
        // A message without a stamp has an error value in this column and is left out, so the set
        // holds stamped messages only.
        if (value.ulPropTag == PR_REMOTE_OBJECT_ENTRYID) {
            ids.emplace(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
        }
    }
    FreeProws(rows);
    return ids;
}

// The round's folders: its source, the move's destination and the folder emptied.
struct RoundFolders {
    // These are entry IDs of the local store, used to open the folders; the server IDs are only
    // stamped on them.
    std::vector<BYTE> source;
    std::vector<BYTE> destination;
    std::vector<BYTE> emptied;
};

// The child's work on messages: the round's folders and synchronised messages made in the local
// store (announced), then one deleted, one moved and a folder emptied through the wrappers, each
// announced once it returned.
void RunMessageOperations(const std::string& path, const RoundFolders& folders, int round,
                          Announcer& announcer) {
    WrapperSession session;
    if (!session.Open(path, 20000, kUser)) {
        ::_exit(21);
    }
    // The index fixes each message's fate: 0 is deleted, 1 is moved, 2 stays untouched, and 3 and
    // 4 go when their folder is emptied.
    std::vector<BYTE> local[5];
    for (int k = 0; k < 5; ++k) {
        MapiFolderPtr folder;
        const std::vector<BYTE>& where = k < 3 ? folders.source : folders.emptied;
        // Opened in the local store itself, so making and stamping the messages does not pass
        // through the wrappers under test.
        if (FAILED(folder.OpenFromStore(session.Local(), static_cast<ULONG>(where.size()),
                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(where.data())),
                                        MAPI_MODIFY))) {
            ::_exit(43);
        }
        LPMESSAGE message = nullptr;
        if (FAILED(folder.Get()->CreateMessage(nullptr, 0, &message))) {
            ::_exit(44);
        }
        const std::vector<BYTE> serverId = ServerMessageId(round, k);
        SPropValue stamp{};
        stamp.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
        stamp.Value.bin.cb = static_cast<ULONG>(serverId.size());
        stamp.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
        if (FAILED(message->SetProps(1, &stamp, nullptr)) ||
            FAILED(message->SaveChanges(KEEP_OPEN_READWRITE))) {
            ::_exit(45);
        }
        local[k] = EntryIdOf(message);
        message->Release();
    }
    // Announced once, after all five messages are saved. A child killed earlier leaves an unknown
    // number of them, and the parent skips that round's checks.
    announcer.Announce("made");
    LPMAPIFOLDER source = nullptr;
    LPMAPIFOLDER destination = nullptr;
    LPMAPIFOLDER emptied = nullptr;
    if (FAILED(session.OpenFolder(folders.source, &source)) ||
        FAILED(session.OpenFolder(folders.destination, &destination)) ||
        FAILED(session.OpenFolder(folders.emptied, &emptied))) {
        ::_exit(46);
    }
    // The list only points at the entry ID bytes held in the array, which lives until the end of
    // the function.
    SBinary first{static_cast<ULONG>(local[0].size()), local[0].data()};
    ENTRYLIST deleted{1, &first};
    if (FAILED(source->DeleteMessages(&deleted, 0, nullptr, 0))) {
        ::_exit(47);
    }
    announcer.Announce("deleted");
    SBinary second{static_cast<ULONG>(local[1].size()), local[1].data()};
    ENTRYLIST moved{1, &second};
    // The move is also a removal from the source, so the source folder must record the server ID
    // although the message lives on in the destination.
    if (FAILED(source->CopyMessages(&moved, &IID_IMAPIFolder, destination, 0, nullptr, MESSAGE_MOVE))) {
        ::_exit(48);
    }
    announcer.Announce("moved");
    if (FAILED(emptied->EmptyFolder(0, nullptr, 0))) {
        ::_exit(49);
    }
    announcer.Announce("emptied");
    emptied->Release();
    destination->Release();
    source->Release();
}

TEST(FolderWrapperCrashTest, KilledMessageOperationsRecordEveryRemovedSynchronisedMessage) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MemoryFolder directory;
    const std::string path = directory / "messages.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261217);
    const int rounds = win32::test::CrashRounds(10);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    srandom(seed);
    std::vector<RoundFolders> folders(static_cast<std::size_t>(rounds));
    {
        LPMDB local = nullptr;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local, &top), S_OK);
        // The folders of all rounds are made and stamped before the first child starts, so no
        // crash can hit their creation and the checks can count on opening them.
        for (int round = 0; round < rounds; ++round) {
            RoundFolders& f = folders[static_cast<std::size_t>(round)];
            f.source = StampedFolder(top, Name(round, "src"), ServerFolderOf(round, 0));
            f.destination = StampedFolder(top, Name(round, "dst"), ServerFolderOf(round, 1));
            f.emptied = StampedFolder(top, Name(round, "emp"), ServerFolderOf(round, 2));
        }
        top->Release();
        local->Release();
    }
    std::map<int, std::set<std::string>> announced;
    int killedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        const CrashRoundOptions options = testing::CommitOrKillRound(round, 12, 200);
        SCOPED_TRACE(testing::CrashRoundTrace(round, options));
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) {
                RunMessageOperations(path, folders[static_cast<std::size_t>(round)], round, announcer);
            },
            options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        announced[round].insert(result.announced.begin(), result.announced.end());

        WrapperSession session;
        ASSERT_TRUE(session.Open(path, 5000, kUser));
        // Earlier rounds are checked again after each crash, as in the folder test.
        for (int earlier = 0; earlier <= round; ++earlier) {
            SCOPED_TRACE("operations of round " + std::to_string(earlier));
            const std::set<std::string>& done = announced[earlier];
            if (done.count("made") == 0) {
                continue;  // the messages may never have been there
            }
            const RoundFolders& f = folders[static_cast<std::size_t>(earlier)];
            MapiFolderPtr source;
            MapiFolderPtr destination;
            MapiFolderPtr emptied;
            for (auto [holder, id] : {std::pair{&source, &f.source}, std::pair{&destination, &f.destination},
                                      std::pair{&emptied, &f.emptied}}) {
                ASSERT_EQ(
                    holder->OpenFromStore(session.Local(), static_cast<ULONG>(id->size()),
                                          reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id->data())), 0),
                    S_OK);
            }
            const std::set<std::vector<BYTE>> inSource = ServerIdsIn(source.Get());
            const std::set<std::vector<BYTE>> inDestination = ServerIdsIn(destination.Get());
            const std::set<std::vector<BYTE>> inEmptied = ServerIdsIn(emptied.Get());
            const std::set<std::vector<BYTE>> sourceRemoved = RemovedEntries(source.Get());
            const std::set<std::vector<BYTE>> emptiedRemoved = RemovedEntries(emptied.Get());
            for (int k = 0; k < 5; ++k) {
                SCOPED_TRACE("message " + std::to_string(k));
                const std::vector<BYTE> id = ServerMessageId(earlier, k);
                const bool inSourceFolder = k < 3;
                // Each message is looked for in the folder it started in. The moved message
                // therefore counts as gone from the source, even though it is found in the
                // destination.
                const bool present = (inSourceFolder ? inSource : inEmptied).count(id) != 0;
                // Only absence asks for a record. Whether the removal was announced plays no part,
                // since the kill may fall between the commit and the announcement.
                if (!present) {
                    EXPECT_EQ((inSourceFolder ? sourceRemoved : emptiedRemoved).count(id), 1u)
                        << "a synchronised message is gone without its record";
                }
            }
            // Message 2 shares the source folder with the deleted and the moved one; its presence
            // shows that those calls took only what they were given.
            EXPECT_EQ(inSource.count(ServerMessageId(earlier, 2)), 1u) << "the untouched message stays";
            if (done.count("deleted") != 0) {
                EXPECT_EQ(inSource.count(ServerMessageId(earlier, 0)), 0u);
            }
            if (done.count("moved") != 0) {
                EXPECT_EQ(inSource.count(ServerMessageId(earlier, 1)), 0u);
                // The stamp is how the destination is searched, so this checks both that the
                // message arrived and that it kept its server ID.
                EXPECT_EQ(inDestination.count(ServerMessageId(earlier, 1)), 1u)
                    << "the moved message keeps its stamp";
            }
            if (done.count("emptied") != 0) {
                EXPECT_TRUE(inEmptied.empty());
            }
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(killedRounds, 0);
}

}  // namespace
}  // namespace sorvan
