// Test support: a folder synchroniser over the two local store files of TwoLocalStores, each of
// its folders decorated by a fault plan of its own, with mapped message pairs made on both sides
// and the client's deletion of a synchronised message as its folder wrapper records it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/two_local_stores.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

// A folder object whose folders are given (their references taken over); the profile its
// download steps consult is the test's.
class PairFolder : public FolderSyncObject {
public:
    PairFolder(IMAPIFolder* local, const std::vector<BYTE>& localId, IMAPIFolder* remote,
               const std::vector<BYTE>& remoteId)
        : FolderSyncObject(static_cast<ULONG>(localId.size()), localId.data(),
                           static_cast<ULONG>(remoteId.size()), remoteId.data(), false, false) {
        localFolder = local;
        remoteFolder = remote;
    }
    ProfileContext* context = nullptr;

protected:
    ProfileContext* JobContext(MsgStoreSyncJob* /*job*/) override { return context; }
};

class FolderPairStores : public TwoLocalStores {
protected:
    static SBinary Bin(const Bytes& id) {
        return SBinary{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
    }

    // A folder object whose folders are decorated by the two plans.
    std::unique_ptr<PairFolder> MakeFolder() {
        local_.folder->AddRef();
        server_.folder->AddRef();
        return std::make_unique<PairFolder>(DecorateFolder(local_.folder.get(), localPlan_), local_.id,
                                            DecorateFolder(server_.folder.get(), serverPlan_), server_.id);
    }

    // A server message and its local copy (with `subject` on both when given), mapped by
    // `folder`: {local ID, server ID}.
    std::pair<Bytes, Bytes> AddPair(FolderSyncObject& folder, const char* subject = nullptr) {
        mapi::localstore::test::Ref<IMessage> remote;
        EXPECT_EQ(server_.folder->CreateMessage(nullptr, 0, &remote), S_OK);
        SaveWith(remote.get(), subject, nullptr);
        const Bytes remoteId = mapi::localstore::test::EntryIdOf(remote.get());
        mapi::localstore::test::Ref<IMessage> local;
        EXPECT_EQ(local_.folder->CreateMessage(nullptr, 0, &local), S_OK);
        SaveWith(local.get(), subject, &remoteId);
        const Bytes localId = mapi::localstore::test::EntryIdOf(local.get());
        EXPECT_EQ(folder.AddContentMapping(nullptr, static_cast<ULONG>(localId.size()), localId.data(),
                                           static_cast<ULONG>(remoteId.size()), remoteId.data(), false),
                  S_OK);
        return {localId, remoteId};
    }

    // What the folder wrapper records when the client deletes a synchronised message: the
    // message goes, its server ID joins the removed-entries list, and the change event queues it.
    void DeleteLocally(FolderSyncObject& folder, const std::pair<Bytes, Bytes>& pair) {
        SBinary bin = Bin(pair.first);
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(local_.folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
        Record(pair.second);
        folder.LocalMsgDeleted(static_cast<ULONG>(pair.first.size()), pair.first.data(),
                               static_cast<ULONG>(pair.second.size()), pair.second.data());
    }
    void Record(const Bytes& serverId) {
        GenericFolderWrapper wrapper(local_.folder.get(), local_.id);
        ASSERT_EQ(wrapper.AddOfflineRmEntry(static_cast<ULONG>(serverId.size()), serverId.data()), S_OK);
        ASSERT_EQ(wrapper.SaveOfflineRmEntries(), S_OK);
    }
    static bool Queued(const EntryIdList& list, const Bytes& id) {
        return list.Find(static_cast<ULONG>(id.size()), id.data());
    }

    FaultPlanPtr localPlan_ = std::make_shared<FaultPlan>();
    FaultPlanPtr serverPlan_ = std::make_shared<FaultPlan>();

private:
    static void SaveWith(IMessage* message, const char* subject, const Bytes* remoteId) {
        SPropValue values[2]{};
        ULONG count = 0;
        if (subject != nullptr) {
            values[count].ulPropTag = PR_SUBJECT_A;
            values[count++].Value.lpszA = const_cast<LPSTR>(subject);
        }
        if (remoteId != nullptr) {
            values[count].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            values[count++].Value.bin = Bin(*remoteId);
        }
        if (count != 0) {
            EXPECT_EQ(message->SetProps(count, values, nullptr), S_OK);
        }
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
};

}  // namespace sorvan::testing
