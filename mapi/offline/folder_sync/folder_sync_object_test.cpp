/*
 * Checks how a folder object queues local and server changes of messages, and how it handles
 * errors, rescans and the remote-delete lock. Apply sends one event to a real folder, Model
 * applies the same event to a plain State, and Observe reads the folder's queues back into a State
 * so that the two can be compared. One test sweeps pairs and triples of events this way; the
 * others write their expected results out. TestFolder replaces only the reading of local
 * modification ids. For kLocal and kRemote to count as one message, their mapping must be added
 * before the events are sent.
 */
#include "mapi/offline/folder_sync/folder_sync_object.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mapi/offline/sync/testing/stepped_clock.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

// Local IDs 8 bytes, remote IDs 36 bytes; the number after the flag bytes tells them apart.
Bytes Id(BYTE number, std::size_t size) {
    Bytes id(size, 0);
    // The write is unchecked, so size must be at least 5. Two ids of one size are equal exactly
    // when their numbers are.
    id[4] = number;
    return id;
}
const Bytes kLocal = Id(1, 8);
const Bytes kRemote = Id(1, 36);
const Bytes kSourceMessage = Id(9, 36);
const Bytes kSourceFolder = Id(8, 36);

// A folder object whose local modification ids come from a table instead of an open folder.
class TestFolder : public FolderSyncObject {
public:
    // The Id() temporaries live only until the base constructor returns, so the pointers are good
    // during that call alone. Two test folders that must be told apart need different numbers.
    explicit TestFolder(BYTE number = 50)
        : FolderSyncObject(8, Id(number, 8).data(), 36, Id(number, 36).data(), false, false) {}
    // Keyed by the whole local id. It starts empty, so a test that fills in nothing gets
    // MAPI_E_NOT_FOUND for each lookup.
    std::map<Bytes, ULONG> localModIds;

protected:
    HRESULT ReadLocalPropsModificationId(ULONG size, const BYTE* localId, ULONG* modId) override {
        const auto it = localModIds.find(Bytes(localId, localId + size));
        if (it == localModIds.end()) {
            // modId is left unwritten here; the caller has to go by the result code.
            return MAPI_E_NOT_FOUND;
        }
        *modId = it->second;
        return S_OK;
    }
};

// The id's own length is part of the search, so a list of remote ids must be asked with a 36-byte
// id and a list of local ids with an 8-byte one.
bool Has(const EntryIdList& list, const Bytes& id) {
    return list.Find(static_cast<ULONG>(id.size()), id.data());
}

// What the queues hold of the one message L (local) / R (remote), as a short text.
struct State {
    bool mapped = false;
    bool localNew = false;
    bool localModified = false;
    bool localDel = false;
    bool remoteNew = false;
    bool remoteModified = false;
    bool remoteDel = false;
    bool copy = false;
    // Means something only while copy is true. The comparison below includes it regardless, so
    // whoever clears copy must also set this back to 0, or two equal states would differ.
    std::uint32_t copyFlags = 0;

    bool operator==(const State&) const = default;
    // Joins the names of the set fields with spaces and adds the copy flags as a decimal number: a
    // mapped message with a fresh copy entry gives "mapped copy(0)". The flags of a state without
    // a copy don't show.
    std::string Text() const {
        std::string text;
        const std::pair<bool, const char*> parts[] = {{mapped, "mapped"},
                                                      {localNew, "localNew"},
                                                      {localModified, "localModified"},
                                                      {localDel, "localDel"},
                                                      {remoteNew, "remoteNew"},
                                                      {remoteModified, "remoteModified"},
                                                      {remoteDel, "remoteDel"},
                                                      {copy, "copy"}};
        for (const auto& [set, name] : parts) {
            if (set) {
                text += std::string(text.empty() ? "" : " ") + name;
            }
        }
        if (copy) {
            text += "(" + std::to_string(copyFlags) + ")";
        }
        return text.empty() ? "nothing" : text;
    }
};

// Reads each queue with the kind of id it is keyed by, which is not the side its name suggests: a
// local deletion is looked up by the remote id, as that is what the server knows, while a server
// change or deletion of a mapped message is looked up by the local id.
State Observe(TestFolder& folder) {
    State s;
    s.mapped = folder.eidMap.Contains(EntryIdSide::kLocal, 8, kLocal.data());
    s.localNew = Has(folder.localNewMsg, kLocal);
    s.localModified = Has(folder.localModifiedMsg, kLocal);
    s.localDel = Has(folder.localDelMsg, kRemote);
    s.remoteNew = Has(folder.remoteNewMsg, kRemote);
    s.remoteModified = Has(folder.remoteModifiedMsg, kLocal);
    s.remoteDel = Has(folder.remoteDelMsg, kLocal);
    std::int32_t index = 0;
    s.copy = folder.localCopyMsg.Find(8, kLocal.data(), &index);
    if (s.copy) {
        // ValueAt is reached only after Find has succeeded and filled in the index.
        s.copyFlags = folder.localCopyMsg.ValueAt(index)->flags;
    }
    return s;
}

// The events on the one message, each with what it does to the model of the queues: the rules
// the folder's queues follow, written out for one message.
enum Event {
    // The order must match kEventNames, which is indexed by these values, and kEventCount must
    // stay last because it bounds the loops of the sweep.
    kLocalAdded,
    kLocalModified,
    kLocalCopied,
    kLocalDeleted,
    kLocalDeletedByRemote,
    kRemoteAdded,
    kRemoteModified,
    kRemoteDeleted,
    kEventCount
};
const char* const kEventNames[] = {"localMsgAdded",
                                   "localMsgModified",
                                   "localMsgCopied",
                                   "localMsgDeletedByLocalId",
                                   "localMsgDeletedByRemoteId",
                                   "remoteMsgAdded",
                                   "remoteMsgModified",
                                   "remoteMsgDeleted"};

void Apply(TestFolder& folder, Event event) {
    switch (event) {
        case kLocalAdded:
            folder.LocalMsgAdded(8, kLocal.data());
            break;
        case kLocalModified:
            folder.LocalMsgModified(8, kLocal.data());
            break;
        case kLocalCopied:
            // The last argument says whether the copy was already modified. With false its flags
            // start at 0, which is what the model assumes.
            folder.LocalMsgCopied(8, kLocal.data(), 36, kSourceMessage.data(), 36, kSourceFolder.data(),
                                  false);
            break;
        case kLocalDeleted:
            folder.LocalMsgDeletedByLocalId(8, kLocal.data());
            break;
        case kLocalDeletedByRemote:
            folder.LocalMsgDeletedByRemoteId(36, kRemote.data());
            break;
        case kRemoteAdded:
            folder.RemoteMsgAdded(36, kRemote.data());
            break;
        case kRemoteModified:
            // A modification id of 0 queues the change without regard to the local id, so this
            // event does not depend on localModIds.
            folder.RemoteMsgModified(36, kRemote.data(), 0);
            break;
        case kRemoteDeleted:
            folder.RemoteMsgDeleted(36, kRemote.data());
            break;
        case kEventCount:
            break;
    }
}

// The rules for deleting the local half of a mapped pair, whichever id the deletion came with. The
// order counts: a copy entry is settled first and returns, so no server deletion is queued for it;
// next comes a pair the server has deleted too; only what is left asks for a deletion on the
// server.
void LocalDeletedModel(State& s) {
    s.localNew = s.localModified = s.remoteNew = false;
    if (s.copy) {
        s.remoteModified = false;
        if ((s.copyFlags & LocalCopyData::kRemoteCopyCalled) != 0) {
            // Once the server copy has been asked for, the entry has to stay, marked, so that the
            // deletion is still known when the copy is dealt with.
            s.copyFlags |= LocalCopyData::kLocalDeleted;
        } else {
            s.copy = false;
            s.copyFlags = 0;
        }
        return;
    }
    if (s.remoteDel) {
        // Both sides are gone, so nothing is left to transfer and the mapping goes as well.
        // Example: mapped, then remoteDel, then a local deletion ends as "nothing".
        s.remoteDel = s.localDel = s.mapped = s.remoteModified = false;
        return;
    }
    s.localDel = true;  // a queued server change stays: it is newer than the deletion
}

void Model(State& s, Event event) {
    switch (event) {
        case kLocalAdded:
            // A mapped message is already on the server and a copy has its own entry, so neither
            // may be queued as new as well.
            if (!s.mapped && !s.localModified && !s.copy) {
                s.localNew = true;
            }
            break;
        case kLocalModified:
            // A message still queued as new needs no second mark, and this test comes before the
            // one for a copy. Example: added, copied, modified ends as "localNew copy(0)", with
            // the copy's flags untouched.
            if (s.localNew) {
                break;
            }
            if (s.copy) {
                s.copyFlags |= LocalCopyData::kLocalModified;
                break;
            }
            // The server's deletion wins over a later local change.
            if (s.remoteDel) {
                break;
            }
            // Without a mapping there is no server message to update, so the change becomes a new
            // message. With one, a deletion already queued for the server keeps the change out.
            if (!s.mapped) {
                s.localNew = true;
            } else if (!s.localDel) {
                s.localModified = true;
            }
            break;
        case kLocalCopied:
            // A second copy event keeps the entry and its flags: copied, modified, copied still
            // holds kLocalModified.
            if (!s.copy) {
                s.copy = true;
                s.copyFlags = 0;
            }
            break;
        case kLocalDeleted:
            // With a mapping the remote id is known and the server can be told. Without one only
            // the traces of the local id are removed; localDel stays as it was, and so does
            // remoteNew, which belongs to another message.
            if (s.mapped) {
                LocalDeletedModel(s);
                break;
            }
            s.localNew = s.localModified = s.remoteModified = s.remoteDel = false;
            if (s.copy) {
                if ((s.copyFlags & LocalCopyData::kRemoteCopyCalled) != 0) {
                    s.copyFlags |= LocalCopyData::kLocalDeleted;
                } else {
                    s.copy = false;
                    s.copyFlags = 0;
                }
            }
            break;
        case kLocalDeletedByRemote:
            if (s.mapped) {
                LocalDeletedModel(s);
            } else {
                // The event itself brings the remote id, so the deletion can be queued without a
                // mapping, and a download still waiting for that id is dropped. Example: unmapped,
                // remoteNew, then this event ends as "localDel".
                s.remoteNew = false;
                s.localDel = true;
            }
            break;
        case kRemoteAdded:
            // A queued localDel does not stop this: unmapped, deleted by remote id, then added on
            // the server ends as "localDel remoteNew".
            if (!s.mapped) {
                s.remoteNew = true;
            }
            break;
        case kRemoteModified:
            // The message will be downloaded as new anyway, so a change mark would be a second
            // entry for the same work.
            if (s.remoteNew) {
                break;
            }
            if (!s.mapped) {
                // Only a server deletion keeps the change out; a local deletion does not. Example:
                // mapped, deleted locally, changed on the server ends as "mapped localDel
                // remoteModified".
                s.remoteNew = true;
            } else if (!s.remoteDel) {
                s.remoteModified = true;
            }
            break;
        case kRemoteDeleted:
            if (!s.mapped) {
                s.remoteNew = false;
                break;
            }
            // Waiting changes in either direction are pointless once the server message is gone.
            // The copy entry is not touched.
            s.remoteModified = s.localNew = s.localModified = false;
            // The mirror of the local case: the second side to delete ends the pair, and the first
            // only queues its deletion for the other side.
            if (s.localDel) {
                s.localDel = s.remoteDel = s.mapped = false;
            } else {
                s.remoteDel = true;
            }
            break;
        case kEventCount:
            break;
    }
}

class FolderSyncEventsTest : public testing::MapiMemoryTest {};

// Every ordered pair (and triple) of events on one message, mapped at the start or not: the
// queues end as the model of the rules says after every event. (Unmapped, L and R are two
// messages as far as the folder knows.)
TEST_F(FolderSyncEventsTest, EveryOrderedPairAndTripleOfEventsOnOneMessage) {
    for (const bool mapped : {false, true}) {
        for (int first = 0; first < kEventCount; ++first) {
            for (int second = 0; second < kEventCount; ++second) {
                // The value -1 stands for no third event, so the sweep makes 2 x 8 x 8 x 9 = 1152
                // runs: 128 pairs and 1024 triples.
                for (int third = -1; third < kEventCount; ++third) {
                    std::vector<Event> events{static_cast<Event>(first), static_cast<Event>(second)};
                    if (third >= 0) {
                        events.push_back(static_cast<Event>(third));
                    }
                    // A fresh folder and model for each run, so that no queue entry carries over
                    // from the sequence before.
                    TestFolder folder;
                    // The type must not be kFolderSyncDisabled, or most of these events would
                    // leave the queues alone and the model would not hold.
                    folder.syncType = kFolderSyncProps | kFolderSyncRecipients;
                    State model;
                    if (mapped) {
                        ASSERT_EQ(
                            folder.AddContentMapping(nullptr, 8, kLocal.data(), 36, kRemote.data(), false),
                            S_OK);
                        model.mapped = true;
                    }
                    std::string trace = mapped ? "mapped" : "unmapped";
                    for (const Event event : events) {
                        trace += std::string(" > ") + kEventNames[event];
                        Apply(folder, event);
                        Model(model, event);
                        const State got = Observe(folder);
                        // Compared after each event and fatal on the first difference, so the
                        // trace in the message ends with the event that broke the rule.
                        ASSERT_EQ(got, model)
                            << trace << ": got " << got.Text() << ", expected " << model.Text();
                    }
                }
            }
        }
    }
}

// The cases the rules name, each written out (not through the model).
TEST_F(FolderSyncEventsTest, NamedSequences) {
    struct Case {
        const char* name;
        bool mapped;
        std::vector<Event> events;
        // Fields a case does not name are false or 0, so an entry in a queue the case leaves out
        // fails it too.
        State expected;
    };
    const Case cases[] = {
        {"added then deleted before any upload leaves nothing", false, {kLocalAdded, kLocalDeleted}, {}},
        {"deleted on the server, then locally: the pair goes", true, {kRemoteDeleted, kLocalDeleted}, {}},
        {"deleted locally, then on the server: the pair goes", true, {kLocalDeleted, kRemoteDeleted}, {}},
        {"a server deletion drops a local change (the deletion step keeps such messages)",
         true,
         {kLocalModified, kRemoteDeleted},
         {.mapped = true, .remoteDel = true}},
        {"modified without mapping: uploaded as new", false, {kLocalModified}, {.localNew = true}},
        {"added twice: queued once", false, {kLocalAdded, kLocalAdded}, {.localNew = true}},
        {"server change of a mapped message",
         true,
         {kRemoteModified},
         {.mapped = true, .remoteModified = true}},
        {"server change of an unmapped message: downloaded as new",
         false,
         {kRemoteModified},
         {.remoteNew = true}},
        // the events leave a change on both sides in both queues: the upload and download steps decide
        {"changed on both sides",
         true,
         {kLocalModified, kRemoteModified},
         {.mapped = true, .localModified = true, .remoteModified = true}},
        {"a local change after a server deletion is not queued",
         true,
         {kRemoteDeleted, kLocalModified},
         {.mapped = true, .remoteDel = true}},
        {"a copy modified is marked, not queued",
         false,
         {kLocalCopied, kLocalModified},
         {.copy = true, .copyFlags = LocalCopyData::kLocalModified}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        folder.syncType = 0xF;
        if (c.mapped) {
            ASSERT_EQ(folder.AddContentMapping(nullptr, 8, kLocal.data(), 36, kRemote.data(), false), S_OK);
        }
        for (const Event event : c.events) {
            Apply(folder, event);
        }
        // Checked once, after the last event. Example: mapped, modified locally, deleted on the
        // server sets localModified, then clears it and sets remoteDel, giving "mapped remoteDel".
        // Comparing the texts makes a failure readable.
        EXPECT_EQ(Observe(folder).Text(), c.expected.Text());
    }
}

TEST_F(FolderSyncEventsTest, ACopyDeletedAfterItsServerCopyWasAskedForIsMarkedElseDropped) {
    for (const bool called : {false, true}) {
        TestFolder folder;
        folder.syncType = 0xF;
        // No mapping is added, and the last argument is true, so the copy counts as modified from
        // the start and its flags begin as kLocalModified.
        folder.LocalMsgCopied(8, kLocal.data(), 36, kSourceMessage.data(), 36, kSourceFolder.data(), true);
        EXPECT_TRUE(folder.hasLocalCopyMsg);
        std::int32_t index = 0;
        ASSERT_TRUE(folder.localCopyMsg.Find(8, kLocal.data(), &index));
        LocalCopyData* data = folder.localCopyMsg.ValueAt(index);
        EXPECT_EQ(data->flags, LocalCopyData::kLocalModified);
        EXPECT_EQ(data->sourceMessage, kSourceMessage);
        EXPECT_EQ(data->sourceFolder, kSourceFolder);
        if (called) {
            // Set by hand through the pointer into the queue's own entry, because none of the
            // events in Apply sets this flag.
            data->flags |= LocalCopyData::kRemoteCopyCalled;
        }
        // Don't use data after this call: in the run without the flag its entry is dropped from
        // the queue.
        folder.LocalMsgDeletedByLocalId(8, kLocal.data());
        const State s = Observe(folder);
        EXPECT_EQ(s.copy, called);
        if (called) {
            // The deletion adds its mark to the flags already there instead of replacing them.
            EXPECT_EQ(s.copyFlags, LocalCopyData::kLocalModified | LocalCopyData::kRemoteCopyCalled |
                                       LocalCopyData::kLocalDeleted);
        }
        // Neither run may queue a deletion for the server, since this local id has no remote id
        // mapped to it.
        EXPECT_EQ(folder.localDelMsg.Count(), 0);
    }
}

TEST_F(FolderSyncEventsTest, ServerChangeComparesTheLocalModificationId) {
    struct Case {
        const char* name;
        ULONG modId;
        bool localKnown;
        // Used only if localKnown is true; otherwise the lookup in TestFolder fails with
        // MAPI_E_NOT_FOUND.
        ULONG localModId;
        bool queued;
    };
    const Case cases[] = {
        {"equal ids: nothing to download", 7, true, 7, false},
        {"different ids", 8, true, 7, true},
        {"no local id", 8, false, 0, true},
        {"zero always queues", 0, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        folder.syncType = 0xF;
        // The server event names only the remote id. The mapping leads from it to the local id
        // under which the modification id is stored and the change queued.
        ASSERT_EQ(folder.AddContentMapping(nullptr, 8, kLocal.data(), 36, kRemote.data(), false), S_OK);
        if (c.localKnown) {
            folder.localModIds[kLocal] = c.localModId;
        }
        folder.RemoteMsgModified(36, kRemote.data(), c.modId);
        // 7 against 7 means the change is already here, and nothing is queued; 8 against 7 is
        // queued, and so is 8 with no local id. The pair 0 and 0 is queued although equal, as 0
        // from the server gives nothing to compare.
        EXPECT_EQ(Has(folder.remoteModifiedMsg, kLocal), c.queued);
    }
}

TEST_F(FolderSyncEventsTest, DisabledFolderChangesNothingButLocalDeletionsStillWork) {
    TestFolder folder;
    folder.syncType = kFolderSyncDisabled;
    ASSERT_EQ(folder.AddContentMapping(nullptr, 8, kLocal.data(), 36, kRemote.data(), false), S_OK);
    for (const Event event :
         {kLocalAdded, kLocalModified, kLocalDeleted, kRemoteAdded, kRemoteModified, kRemoteDeleted}) {
        Apply(folder, event);
        // All six events go to the same folder without a reset, so an entry left by one would also
        // fail the checks after it.
        EXPECT_EQ(Observe(folder).Text(), "mapped") << kEventNames[event];
    }
    // The same deletion sent with the local id changed nothing in the loop above; sent with the
    // remote id it is queued even here.
    Apply(folder, kLocalDeletedByRemote);
    EXPECT_EQ(Observe(folder).Text(), "mapped localDel");

    // a search folder's own queues still move
    TestFolder search;
    search.syncType = kFolderSyncDisabled;
    // With a search key set, server events go to the search queues, whatever the sync type.
    search.searchKey = 3;
    search.RemoteMsgAdded(36, kRemote.data());
    EXPECT_TRUE(Has(search.searchNewMsg, kRemote));
    // The deletion is expected to reach searchDelMsg for a message in this map. That queue is
    // searched by remote id, unlike remoteDelMsg.
    ASSERT_EQ(search.searchMsgMap.Add(8, kLocal.data(), 36, kRemote.data(), false), S_OK);
    search.RemoteMsgDeleted(36, kRemote.data());
    EXPECT_FALSE(Has(search.searchNewMsg, kRemote));
    EXPECT_TRUE(Has(search.searchDelMsg, kRemote));
    EXPECT_EQ(search.remoteNewMsg.Count() + search.remoteDelMsg.Count(), 0);
}

TEST_F(FolderSyncEventsTest, MappingTwiceCollidesUnlessForced) {
    TestFolder folder;
    const Bytes otherLocal = Id(2, 8);
    ASSERT_EQ(folder.AddContentMapping(nullptr, 8, kLocal.data(), 36, kRemote.data(), false), S_OK);
    // The remote id is already paired with another local id. Without the force argument the call
    // must refuse and leave the old pair in place.
    EXPECT_EQ(folder.AddContentMapping(nullptr, 8, otherLocal.data(), 36, kRemote.data(), false),
              MAPI_E_COLLISION);
    EXPECT_EQ(folder.AddContentMapping(nullptr, 8, otherLocal.data(), 36, kRemote.data(), true), S_OK);
    // Forcing replaces the pair and doesn't add a second one, so the old local id must lose its
    // mapping too; otherwise two local messages would point at one server message.
    EXPECT_FALSE(folder.eidMap.Contains(EntryIdSide::kLocal, 8, kLocal.data()));
    ULONG size = 0;
    BYTE* out = nullptr;
    ASSERT_EQ(folder.MapRemoteToLocal(36, kRemote.data(), &size, &out, nullptr), 0);
    EXPECT_EQ(Bytes(out, out + size), otherLocal);
    // The id comes back in a buffer that the caller has to free. The lookup below finds nothing
    // and returns -1, so there is no second buffer to free.
    MAPIFreeBuffer(out);
    EXPECT_EQ(folder.MapLocalToRemote(8, kLocal.data(), &size, &out, nullptr), -1);
}

TEST_F(FolderSyncEventsTest, FlagsTextScanStatesAndFigures) {
    FolderSyncObject fresh(8, Id(1, 8).data(), 36, Id(1, 36).data(), false, true);
    // A new object starts with both first-sync marks set. The names are joined by colons, and
    // "none" stands for no flag at all.
    EXPECT_EQ(fresh.FlagsText(), "isReceiveFolder:firstPropertySync:firstContentSync");
    fresh.firstPropertySync = false;
    fresh.firstContentSync = false;
    fresh.downloadError = true;
    EXPECT_EQ(fresh.FlagsText(), "isReceiveFolder:downloadError");
    FolderSyncObject none(8, Id(1, 8).data(), 36, Id(1, 36).data(), false, false);
    none.firstPropertySync = none.firstContentSync = false;
    EXPECT_EQ(none.FlagsText(), "none");
    EXPECT_EQ(none.GetPendingLocalChanges(), 0u);
    EXPECT_EQ(none.GetPendingRemoteChanges(), 0u);
    EXPECT_TRUE(none.IsSyncIdle());
    EXPECT_TRUE(none.IsRemovable());
    RootFolderSyncObject root(8, Id(2, 8).data(), 36, Id(2, 36).data(), true, false);
    EXPECT_FALSE(root.IsRemovable());
    // The cast goes down from the generic base to FolderSyncObject and must also accept an object
    // of the derived root type.
    EXPECT_EQ(CastTo<FolderSyncObject>(static_cast<GenericSyncObject*>(&root)), &root);

    const std::pair<std::uint32_t, bool> remoteScanned[] = {
        {0x200, true}, {0, true}, {0x400, false}, {0x40F, false}, {0xFFFFFFFF, false}, {0xF, true}};
    for (const auto& [type, scanned] : remoteScanned) {
        none.syncType = type;
        // The three types that don't count as scanned on the server share the bit 0x400, the mark
        // for an update still to run: 0x40F is 0xF with that mark. Of these only 0xFFFFFFFF also
        // counts as not scanned locally.
        EXPECT_EQ(none.IsRemoteScanned(), scanned) << std::hex << type;
        EXPECT_EQ(none.IsLocalScanned(), type != 0xFFFFFFFF) << std::hex << type;
    }

    FolderSyncObject unconfigured(8, Id(1, 8).data(), 0, nullptr, false, false);
    // Starts at 1 so that the 0 expected below proves the failing call wrote the size.
    ULONG size = 1;
    const BYTE* id = nullptr;
    EXPECT_EQ(unconfigured.GetRemoteEntryId(&size, &id), -1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(unconfigured.GetLocalEntryId(&size, &id), 0);
    EXPECT_EQ(size, 8u);
}

TEST_F(FolderSyncEventsTest, ChangeKindsResetsAndRescans) {
    TestFolder folder;
    folder.syncType = 0xF;
    EXPECT_TRUE(folder.CheckLocal(nullptr, static_cast<int>(OfflineChange::kCreated), 8, kLocal.data()));
    EXPECT_TRUE(Has(folder.localNewMsg, kLocal));
    // A close is answered with true while the message waits as new, and with false below, once the
    // deletion has taken it out of the queue.
    EXPECT_TRUE(folder.CheckLocal(nullptr, static_cast<int>(OfflineChange::kClosed), 8, kLocal.data()));
    EXPECT_TRUE(folder.CheckLocal(nullptr, static_cast<int>(OfflineChange::kDeleted), 8, kLocal.data()));
    EXPECT_FALSE(folder.CheckLocal(nullptr, static_cast<int>(OfflineChange::kClosed), 8, kLocal.data()));
    EXPECT_FALSE(folder.CheckLocal(nullptr, static_cast<int>(OfflineChange::kSelected), 8, kLocal.data()));
    EXPECT_TRUE(folder.CheckRemote(nullptr, static_cast<int>(OfflineChange::kCreated), 36, kRemote.data()));
    EXPECT_TRUE(Has(folder.remoteNewMsg, kRemote));
    EXPECT_FALSE(
        folder.CheckRemote(nullptr, static_cast<int>(OfflineChange::kContentModified), 36, kRemote.data()));

    // a failed download runs the update from the server again; a failed upload starts over
    folder.downloadError = true;
    folder.SyncRetryStarting(nullptr, false);
    // 0xF | 0x400 = 0x40F: the finished types are kept and only the update mark is added. The
    // queued server message stays as well, unlike in the reset below.
    EXPECT_EQ(folder.syncType, 0x40Fu);
    EXPECT_TRUE(folder.contentCountRequested);
    EXPECT_TRUE(Has(folder.remoteNewMsg, kRemote));
    folder.uploadError = true;
    folder.downloadError = true;
    // Gives the reset a mapping to drop. After a failed upload the folder forgets its type,
    // mappings and queues, so the next pass has to build them again.
    ASSERT_EQ(folder.AddContentMapping(nullptr, 8, kLocal.data(), 36, kRemote.data(), false), S_OK);
    folder.ResetSyncErrors();
    EXPECT_EQ(folder.syncType, kFolderSyncNotScanned);
    EXPECT_EQ(folder.eidMap.Count(), 0);
    EXPECT_EQ(folder.remoteNewMsg.Count(), 0);
    EXPECT_FALSE(folder.uploadError || folder.downloadError);

    folder.syncType = kFolderSyncDisabled;
    // A disabled folder does not take note of the request; the same call with type 0xF does.
    folder.RescanLocal();
    EXPECT_FALSE(folder.needContentScan);
    folder.syncType = 0xF;
    folder.RescanLocal();
    EXPECT_TRUE(folder.needContentScan);
}

// Types that need no local pass and no server: a folder without any sync type keeps only its
// update mark; a local folder that cannot be read fails the pass as an upload error.
TEST_F(FolderSyncEventsTest, SyncTypesWithoutAServer) {
    TestFolder folder;
    folder.syncType = 0x40F;
    EXPECT_EQ(folder.UpdateSyncType(nullptr, 0), kSyncFinished);  // every bit of 0 is there: no pass
    // 0x40F cut down to the requested 0 leaves just the mark 0x400.
    EXPECT_EQ(folder.syncType, 0x400u);
    folder.syncType = 0xF;
    EXPECT_EQ(folder.UpdateSyncType(nullptr, 0x3), kSyncFinished);
    // 0x3 lies within 0xF, so the type shrinks without reading the local folder.
    EXPECT_EQ(folder.syncType, 0x3u);
    EXPECT_EQ(folder.UpdateSyncType(nullptr, 0xF), kSyncError);  // asks for more: the local folder is read
    EXPECT_TRUE(folder.uploadError);
    EXPECT_TRUE(folder.downloadError);
    // The bits 0xC were asked for but not reached, so the old type stays. Storing 0xF here would
    // claim a pass that failed.
    EXPECT_EQ(folder.syncType, 0x3u);
}

// A refusal of one object is not a lost connection: the answers the server store gives for a
// message gone (E_INVALIDARG), a refused right (E_ACCESSDENIED) and a NO reply (an interface
// error) count as the object's; a dropped connection (MAPI_E_NETWORK_ERROR) and any other system
// code count as the connection's or the store's.
TEST(FolderSyncErrorsTest, SystemOrConnectionErrors) {
    // The facility part of the code does not decide alone. 0x80041006 and MAPI_E_NETWORK_ERROR
    // both have facility 4 but opposite answers, as do E_INVALIDARG and 0x8007006D with facility
    // 7. Success codes, warnings included, are never errors here.
    const std::pair<HRESULT, bool> cases[] = {
        {S_OK, false},
        {MAPI_W_ERRORS_RETURNED, false},
        {E_INVALIDARG, false},       // an expunged message
        {E_ACCESSDENIED, false},     // a refused right
        {MAPI_E_CALL_FAILED, true},  // a generic failure: not an interface answer
        {MAPI_E_NO_ACCESS, false},
        {MAPI_E_NOT_FOUND, false},
        {static_cast<HRESULT>(0x80041006), false},  // a NO or BAD reply of the server
        {MAPI_E_NETWORK_ERROR, true},               // a dropped connection
        {kConnectionLost, true},                    // the server store's lost connection
        {MAPI_E_CORRUPT_DATA, true},
        {E_OUTOFMEMORY, true},
        {E_FAIL, true},
        {static_cast<HRESULT>(0x8007006D), true},  // a broken pipe
    };
    for (const auto& [hr, expected] : cases) {
        EXPECT_EQ(IsSystemOrConnectionError(hr), expected) << std::hex << static_cast<ULONG>(hr);
    }
}

// The remote-delete lock: a folder whose remote deletes are disabled looks at the pool again only
// 300 s after the last look; a folder that may hold a pending copy locks the others, and when it
// signals that its work is done every disabled folder is enabled and queued.
TEST_F(FolderSyncEventsTest, RemoteDeleteLockOnTheClock) {
    // Declared before the engine, so it is in place when the folders are made and is destroyed
    // after the engine.
    testing::SteppedClock clock;
    SyncEngine engine(nullptr);
    auto* moving = new TestFolder(60);
    auto* target = new TestFolder(61);
    ASSERT_EQ(engine.pool.Add(moving, false), 0);
    ASSERT_EQ(engine.pool.Add(target, false), 0);
    moving->syncType = 0xF;
    target->syncType = 0xF;
    ASSERT_EQ(target->localNewMsg.Add(8, kLocal.data()), S_OK);  // an unmatched new message

    // False means the remote deletes must wait. One call changes both folders: the asking one is
    // disabled and the one with the unmatched message becomes the locker.
    EXPECT_FALSE(moving->CheckPendingCopy(&engine));
    EXPECT_TRUE(moving->remoteDelDisabled);
    EXPECT_TRUE(target->isRemoteDelLocker);

    (void)target->localNewMsg.Remove(8, kLocal.data());
    // The cause of the lock is already gone, but after 120 s the folder keeps its old answer.
    // Another 180 s makes 300, and the pool is looked at again.
    clock.AdvanceSeconds(120);
    EXPECT_FALSE(moving->CheckPendingCopy(&engine));  // not looked at again yet
    EXPECT_TRUE(moving->remoteDelDisabled);
    clock.AdvanceSeconds(180);  // 300 s after the last look
    EXPECT_TRUE(moving->CheckPendingCopy(&engine));
    EXPECT_FALSE(moving->remoteDelDisabled);

    // the locker's own signal enables the disabled folders at once and queues them
    target->needContentScan = true;
    // A content scan still to be done on the other folder locks too, since a copy might yet turn
    // up there. The clock has not moved since the last look: the wait holds only for a folder that
    // is already disabled.
    EXPECT_FALSE(moving->CheckPendingCopy(&engine));
    target->needContentScan = false;
    moving->SignalNoPendingCopy(&engine);  // not a locker: nothing
    EXPECT_TRUE(moving->remoteDelDisabled);
    // Enables the other folder without any clock step and puts it in both queues, so that its
    // held-back deletes get their turn.
    target->SignalNoPendingCopy(&engine);
    EXPECT_FALSE(target->isRemoteDelLocker);
    EXPECT_FALSE(moving->remoteDelDisabled);
    EXPECT_EQ(engine.contentQueue.InOrder(), (std::vector<GenericSyncObject*>{moving}));
    EXPECT_EQ(engine.hierarchyQueue.InOrder(), (std::vector<GenericSyncObject*>{moving}));
}

// The job hears of the lock through the folder objects' answers: a folder leaving the job that
// held the lock marks the job's check, another does not; a held-back folder's mark is cleared once.
TEST_F(FolderSyncEventsTest, TheJobSeesTheLockThroughTheFolders) {
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, nullptr, nullptr);
    auto* plain = new TestFolder(62);
    auto* locker = new TestFolder(63);
    locker->isRemoteDelLocker = true;
    // Ties the folder to the job, which is how the job learns of its end. The job must therefore
    // outlive both folders, and they are deleted here while it still exists.
    plain->AddContainer(&job);
    locker->AddContainer(&job);
    delete plain;
    EXPECT_FALSE(job.remoteDeletesCheck);
    delete locker;
    EXPECT_TRUE(job.remoteDeletesCheck);

    TestFolder held;
    EXPECT_FALSE(held.ReleaseRemoteDeletes());
    held.remoteDelDisabled = true;
    // True only for the call that clears the mark, so a caller can tell which folders were really
    // held back.
    EXPECT_TRUE(held.ReleaseRemoteDeletes());
    EXPECT_FALSE(held.remoteDelDisabled);
    EXPECT_FALSE(held.ReleaseRemoteDeletes());
}

}  // namespace
}  // namespace sorvan
