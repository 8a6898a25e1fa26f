// A cached store wrapper over a real local store file with an Inbox, and the small helpers the
// table and advise-sink wrapper tests share: messages saved into the Inbox, a recording advise
// sink, row values by tag.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/notify_functions.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::test {

// The value of `tag` in a row, or null.
inline const SPropValue* RowValue(const SRow& row, ULONG tag) {
    // The whole tag is compared, type included, so a property returned with an error type counts
    // as missing. The result points into the row and is valid only until the row is freed.
    for (ULONG i = 0; i < row.cValues; ++i) {
        if (row.lpProps[i].ulPropTag == tag) {
            return &row.lpProps[i];
        }
    }
    return nullptr;
}

// A PT_LONG property, or -1 when it cannot be read.
inline long long LongOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    long long read = -1;
    // Checking the returned tag rejects a value that came back with another type, such as an
    // error.
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        // Read as unsigned, so 0xFFFFFFFF gives 4294967295 and cannot be mistaken for the -1 that
        // means unreadable.
        read = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return read;
}

// A binary property's bytes (empty when it cannot be read).
inline std::vector<BYTE> BinaryOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> bytes;
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK) {
        // The type is not checked, so `tag` must name a binary property. The bytes are copied
        // before their buffer is freed.
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

// The wrapper of type Wrapper behind an object the wrapper store handed out (asked through
// IID_GenericWrapper; no reference kept), or null.
template <class Wrapper>
Wrapper* WrapperOf(IUnknown* object) {
    void* base = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(IID_GenericWrapper, &base))) {
        return nullptr;
    }
    // The reference the query added is dropped at once, so the result lives only as long as the
    // caller's own reference to the object.
    static_cast<GenericWrapper*>(base)->Release();
    // A wrapper of a different type gives null instead of a wrongly typed pointer.
    return dynamic_cast<Wrapper*>(static_cast<GenericWrapper*>(base));
}

// Frees a row set with its rows.
inline void FreeRows(LPSRowSet rows) {
    if (rows == nullptr) {
        return;
    }
    // Each row's properties are a block of their own, and the set holds the only pointers to them,
    // so they are freed before it.
    for (ULONG i = 0; i < rows->cRows; ++i) {
        MAPIFreeBuffer(rows->aRow[i].lpProps);
    }
    MAPIFreeBuffer(rows);
}

// One OnNotify as the recording sink saw it.
struct SeenBatch {
    std::thread::id thread;
    // Stays null when copying failed. Copies of this struct share the block, which the sink frees.
    LPNOTIFICATION copy = nullptr;  // a deep copy (one MAPI block)
    ULONG count = 0;
};

// Keeps a copy of every batch it is given, and which thread gave it; `onNotify` (when set) runs
// inside OnNotify.
class RecordingSink final : public IMAPIAdviseSink {
public:
    ~RecordingSink() {
        for (SeenBatch& batch : batches_) {
            MAPIFreeBuffer(batch.copy);
        }
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            AddRef();
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The new count is kept in a local because no member may be read after the delete. Since
        // the sink deletes itself, it has to be created with new.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        SeenBatch batch;
        batch.thread = std::this_thread::get_id();
        batch.count = count;
        ULONG size = 0;
        void* block = nullptr;
        // Measures, allocates, then deep-copies, as the caller's notifications need not outlive
        // the call. An empty size still asks for one byte. If a step fails, the batch is recorded
        // with its count but no copy.
        if (SUCCEEDED(ScCountNotifications(static_cast<int>(count), notifications, &size)) &&
            SUCCEEDED(MAPIAllocateBuffer(size == 0 ? 1 : size, &block)) &&
            SUCCEEDED(ScCopyNotifications(static_cast<int>(count), notifications, block, &size))) {
            batch.copy = static_cast<LPNOTIFICATION>(block);
        } else {
            MAPIFreeBuffer(block);
        }
        // Runs before the mutex is taken, so the callback may itself call Count or Batches. The
        // batch is counted only after the callback returns, so WaitFor does not wake before then.
        if (onNotify) {
            onNotify(count, notifications);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        batches_.push_back(batch);
        seen_.notify_all();
        return answer;
    }
    // Waits (bounded) until `n` batches have come.
    bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // `n` is the total since the sink was made; batches that came before this call count too.
        // Returns false when the time runs out.
        return seen_.wait_for(lock, limit, [&] { return batches_.size() >= n; });
    }
    std::vector<SeenBatch> Batches() {
        std::lock_guard<std::mutex> guard(mutex_);
        return batches_;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return batches_.size();
    }

    // Read without the mutex, like `answer`, so both are to be set before notifications can
    // arrive.
    std::function<void(ULONG, LPNOTIFICATION)> onNotify;
    ULONG answer = 0;

private:
    // Starts at 1, the creator's own reference.
    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable seen_;
    std::vector<SeenBatch> batches_;
};

// Builds a store wrapper over a fresh local store for each test. A fatal failure in SetUp skips
// the test body but still runs TearDown, so the objects that may not exist yet are checked for
// null there.
class CachedWrapperFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, so the allocators are in place before the steps below create any MAPI
        // objects.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        support_ = host_->NewSupport(mapi::host::SupportKind::kStore, "demo", pbGlobalProfileSectionGuid,
                                     MAPI_STORE_PROVIDER);
        settings_.context = &context_;
        settings_.host = u"imap.example";
        settings_.port = 143;
        settings_.user = u"ann";
        settings_.password = u"secret";
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "local.db", storeOptions_, &local_), S_OK);
        context_.AttachStore(ProfileContext::kOfflineStore, local_);
        LPSPropValue subtree = nullptr;
        ASSERT_EQ(HrGetOneProp(local_, PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
        // The ID is copied out because its buffer is freed before the folder is opened.
        std::vector<BYTE> subtreeId(subtree->Value.bin.lpb, subtree->Value.bin.lpb + subtree->Value.bin.cb);
        MAPIFreeBuffer(subtree);
        LPMAPIFOLDER top = OpenFolder(subtreeId);
        ASSERT_NE(top, nullptr);
        // The name is UTF-16, which MAPI_UNICODE announces; the cast only satisfies the parameter
        // type.
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")),
                                    nullptr, nullptr, MAPI_UNICODE, &inbox_),
                  S_OK);
        top->Release();
        wrapper_ = CMsgStoreWrapper::Create(nullptr, support_, local_, settings_, false);
        ASSERT_NE(wrapper_, nullptr);
    }
    void TearDown() override {
        if (wrapper_ != nullptr) {
            wrapper_->Release();
        }
        if (inbox_ != nullptr) {
            inbox_->Release();
        }
        // The context is detached before the store is released, so it does not keep a pointer to a
        // closed store. The two server slots are cleared for tests that filled them.
        context_.AttachStore(ProfileContext::kOfflineStore, nullptr);
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
        if (local_ != nullptr) {
            local_->Release();
        }
        support_->Release();
    }
    LPMAPIFOLDER OpenFolder(std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN folder = nullptr;
        // MAPI_MODIFY is needed because SetUp creates the Inbox inside the folder opened here. On
        // failure the result is null; otherwise the caller releases it.
        EXPECT_EQ(local_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                    &IID_IMAPIFolder, MAPI_MODIFY, &type, &folder),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(folder);
    }
    // Saves a message into the Inbox with these values; its entry ID.
    std::vector<BYTE> SaveMessage(std::vector<SPropValue> values, ULONG createFlags = 0) {
        LPMESSAGE message = nullptr;
        EXPECT_EQ(inbox_->CreateMessage(nullptr, createFlags, &message), S_OK);
        if (message == nullptr) {
            return {};
        }
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        // The message stays open after saving so that its entry ID can be read from it below.
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPSPropValue id = nullptr;
        std::vector<BYTE> bytes;
        if (SUCCEEDED(HrGetOneProp(message, PR_ENTRYID, &id)) && id != nullptr) {
            bytes.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        }
        MAPIFreeBuffer(id);
        message->Release();
        return bytes;
    }
    static SPropValue Long(ULONG tag, ULONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        // The cast keeps the bit pattern, so 0xFFFFFFFF is stored as -1 and reads back unchanged
        // as unsigned.
        v.Value.l = static_cast<LONG>(value);
        return v;
    }
    static SPropValue Text(ULONG tag, const char* text) {
        SPropValue v{};
        v.ulPropTag = tag;
        // Only the pointer is stored, so the text must outlive the property; the tests pass
        // literals. The tag must be of the 8-bit string type.
        v.Value.lpszA = const_cast<char*>(text);
        return v;
    }

    // Set before SetUp: how the local store is opened (the PR_MESSAGE_FLAGS rule among them).
    mapi::localstore::LocalStoreOptions storeOptions_;
    std::unique_ptr<mapi::host::MapiHost> host_ = std::make_unique<mapi::host::MapiHost>();
    ProfileContext context_;
    ConnectionSettings settings_;
    mapi::host::CSupport* support_ = nullptr;
    // Destroyed with the fixture after TearDown, by which time the fixture has released its
    // reference to the store kept in this directory.
    win32::test::TemporaryDirectory directory_;
    LPMDB local_ = nullptr;
    LPMAPIFOLDER inbox_ = nullptr;
    CMsgStoreWrapper* wrapper_ = nullptr;
};

}  // namespace sorvan::test
