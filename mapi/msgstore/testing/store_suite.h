// Test support for the server store over the fake back end: the MAPI host with a store-side
// support object, a profile context with the session's numbers, the named-property load answered,
// and stores made and released by the fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/notify_functions.h"

namespace sorvan::testing {

// The session's numbers the fixture's context holds.
inline constexpr ULONG kUser = 13;
inline constexpr ULONG kStoreFolder = 100;
inline constexpr ULONG kMapiRoot = 101;
inline constexpr ULONG kIpmSubtree = 105;
inline constexpr ULONG kInbox = 112;
inline constexpr ULONG kContainer = 50;

// An entry ID of this store: `type` 3 (folder) or 5 (message), owner kUser.
inline StoreEntryId StoreObject(BYTE type, ULONG number, ULONG folder = 0) {
    return MakeStoreEntryId(kStoreProviderUid, type, kUser, number, folder);
}

inline LPENTRYID AsEntryId(StoreEntryId& id) {
    return reinterpret_cast<LPENTRYID>(&id);
}

// Entry IDs of this store and the ENTRYLIST over them.
class EntryIdList {
public:
    explicit EntryIdList(std::vector<StoreEntryId> entries) : entries_(std::move(entries)) {
        for (StoreEntryId& entry : entries_) {
            bins_.push_back(SBinary{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&entry)});
        }
        list_ = ENTRYLIST{static_cast<ULONG>(bins_.size()), bins_.data()};
    }
    LPENTRYLIST get() { return &list_; }
    std::vector<SBinary>& Bins() { return bins_; }

private:
    std::vector<StoreEntryId> entries_;
    std::vector<SBinary> bins_;
    ENTRYLIST list_{};
};

// The messages `uids` of folder `folder`.
inline std::vector<StoreEntryId> Messages(ULONG folder, std::initializer_list<ULONG> uids, BYTE type = 5) {
    std::vector<StoreEntryId> entries;
    for (const ULONG uid : uids) {
        entries.push_back(StoreObject(type, uid, folder));
    }
    return entries;
}

// One object notification as a sink heard it: the event, the object type, the object number of
// a 36-byte entry identifier (0 for another) and the first changed tag (0 for none).
struct HeardEvent {
    ULONG event = 0;
    ULONG objectType = 0;
    ULONG number = 0;
    ULONG firstTag = 0;
    bool operator==(const HeardEvent&) const = default;
};

// An advise sink that keeps what it hears, from any thread.
class RecordingSink {
public:
    RecordingSink() { EXPECT_EQ(HrAllocAdviseSink(&RecordingSink::OnNotify, this, &sink_), S_OK); }
    ~RecordingSink() {
        if (sink_ != nullptr) {
            sink_->Release();
        }
    }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    LPMAPIADVISESINK Sink() const { return sink_; }
    std::vector<HeardEvent> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    static LONG OnNotify(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
        auto* self = static_cast<RecordingSink*>(context);
        std::lock_guard lock(self->mutex_);
        for (ULONG k = 0; k < count; ++k) {
            const OBJECT_NOTIFICATION& object = notifications[k].info.obj;
            HeardEvent heard;
            heard.event = notifications[k].ulEventType;
            heard.objectType = object.ulObjType;
            if (object.cbEntryID == kStoreEntryIdSize && object.lpEntryID != nullptr) {
                heard.number = reinterpret_cast<const StoreEntryId*>(object.lpEntryID)->objectNumber;
            }
            if (object.lpPropTagArray != nullptr && object.lpPropTagArray->cValues != 0) {
                heard.firstTag = object.lpPropTagArray->aulPropTag[0];
            }
            self->events_.push_back(heard);
        }
        return 0;
    }

    mutable std::mutex mutex_;
    std::vector<HeardEvent> events_;
    LPMAPIADVISESINK sink_ = nullptr;
};

// The nineteen service values with only the server and the account set (as Unicode).
class ServiceValues {
public:
    ServiceValues(std::u16string server, std::u16string account)
        : server_(std::move(server)), account_(std::move(account)) {
        for (int k = 0; k < kServicePropCount; ++k) {
            values_[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[k]));
            values_[k].Value.err = MAPI_E_NOT_FOUND;
        }
        values_[kServerName].ulPropTag = PR_SERVER_NAME;
        values_[kServerName].Value.lpszW = reinterpret_cast<LPWSTR>(server_.data());
        values_[kUserAccountName].ulPropTag = PR_USER_ACCOUNT_NAME;
        values_[kUserAccountName].Value.lpszW = reinterpret_cast<LPWSTR>(account_.data());
    }
    SPropValue* Values() { return values_; }

private:
    std::u16string server_;
    std::u16string account_;
    SPropValue values_[kServicePropCount] = {};
};

class StoreSuite : public ::testing::Test {
protected:
    StoreSuite() {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ =
            host_.NewSupport(mapi::host::SupportKind::kStore, "demo", kStoreProviderUid, MAPI_STORE_PROVIDER);
        fake_ = FakeBackEnd::Create();
        context_.SetIdentifier(ProfileId::kUser, kUser);
        context_.SetIdentifier(ProfileId::kContainer, kContainer);
        std::uint32_t ids[ProfileContext::kSessionFolderCount] = {};
        ids[0] = kStoreFolder;
        ids[1] = kMapiRoot;
        ids[5] = kIpmSubtree;
        ids[12] = kInbox;
        context_.SetSessionFolderIds(ids);
    }
    ~StoreSuite() override {
        for (CMsgStore* store : stores_) {
            store->Release();
        }
        (void)host_.Notifications().Drain(5000);
        fake_->Release();
        support_->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // Answers the named-property cache's load of the next store.
    void AnswerNameLoad() {
        fake_->ScriptGetNamedPropIds([](ULONG count, const ULONG* positions, const MAPINAMEID* const*,
                                        SPropTagArray* tags, ULONG* mapping, ULONG) {
            for (ULONG k = 0; k < count; ++k) {
                tags->aulPropTag[positions[k]] = PROP_TAG(0, 0x8100 + k);
            }
            *mapping = 7;
            return S_OK;
        });
    }

    // A store the fixture releases at the end; its own reference stays with the fixture.
    // Empty dynamic table data keyed by PR_INSTANCE_KEY, for a message made without a table.
    static CTableData* EmptyTable() {
        CTableData* table = nullptr;
        EXPECT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                  nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &table, 0),
                  S_OK);
        return table;
    }

    CMsgStore* MakeStore(bool spoolerSide = false, const std::u16string& server = u"mail.example.com",
                         const std::u16string& account = u"alice", ULONG access = 0x3F,
                         std::unique_ptr<StoreWatcher> watcher = nullptr) {
        AnswerNameLoad();
        ServiceValues values(server, account);
        CMsgStore::Params params;
        params.context = &context_;
        params.support = support_;
        params.serviceProps = values.Values();
        params.wrappedStoreEntryId = kWrapped;
        params.backEnd = fake_;
        params.access = access;
        params.spoolerSide = spoolerSide;
        params.watcher = std::move(watcher);
        auto* store = new CMsgStore(std::move(params));
        stores_.push_back(store);
        return store;
    }

    // The fixture no longer releases `store` (the test gives its reference away).
    void Forget(CMsgStore* store) { std::erase(stores_, store); }

    // Waits (at most 10 s) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done) {
        for (int k = 0; k < 2000; ++k) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Scripts the next `count` OpenObject calls: each records the entry ID it was asked for and
    // answers with a property list holding `parent` as PR_PARENT_ENTRYID.
    void ScriptOpens(int count, StoreEntryId parent = StoreObject(3, kInbox)) {
        for (int k = 0; k < count; ++k) {
            fake_->ScriptOpenObject([this, parent](ULONG flags, const StoreEntryId& entryId, NamedPropCache*,
                                                   PropValueList* props, ULONG* access, CTableData**,
                                                   BodyStructurePart**, bool) {
                opened_.push_back(entryId);
                openFlags_.push_back(flags);
                SPropValue value{};
                value.ulPropTag = PR_PARENT_ENTRYID;
                value.Value.bin.cb = kStoreEntryIdSize;
                value.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&parent));
                EXPECT_EQ(props->Set(&value, 0), 0);
                if (access != nullptr) {
                    *access = 0x3F;
                }
                return S_OK;
            });
        }
    }

    // The next OpenObject answers `values` (and its parent, the IPM subtree) with full access.
    void ScriptFolderOpen(std::vector<SPropValue> values) {
        fake_->ScriptOpenObject([values](ULONG, const StoreEntryId&, NamedPropCache*, PropValueList* props,
                                         ULONG* access, CTableData**, BodyStructurePart**, bool) {
            StoreEntryId parent = StoreObject(3, kIpmSubtree);
            SPropValue parentValue{};
            parentValue.ulPropTag = PR_PARENT_ENTRYID;
            parentValue.Value.bin = {kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&parent)};
            EXPECT_EQ(props->Set(&parentValue, 0), 0);
            for (const SPropValue& value : values) {
                EXPECT_EQ(props->Set(&value, 0), 0);
            }
            if (access != nullptr) {
                *access = 0x3F;
            }
            return S_OK;
        });
    }
    static inline const std::vector<BYTE> kWrapped = {0, 0, 0, 0, 0x38, 0xA1, 0xBB, 0x10, 1, 2, 3, 4, 5, 6};

    mapi::host::MapiHost host_;
    mapi::host::CSupport* support_ = nullptr;
    FakeBackEnd* fake_ = nullptr;
    ProfileContext context_;
    std::vector<CMsgStore*> stores_;
    std::vector<StoreEntryId> opened_;
    std::vector<ULONG> openFlags_;
};

}  // namespace sorvan::testing
