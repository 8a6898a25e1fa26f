// Publishing the server and wrapper stores of a profile context over recording hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::test::MemoryStore;

// The reference count of `store` without changing it.
ULONG CountOf(IMsgStore* store) {
    store->AddRef();
    return store->Release();
}

// A context with service values, settings and a wrapped store entry ID, and hooks that count
// their calls and hand out one memory store each.
class ProfileContextStoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        services_.buildWrappedStoreEntryId = [](std::vector<BYTE>* wrapped) {
            *wrapped = {9, 8, 7, 6};
            return S_OK;
        };
        services_.openRemoteStore = [this](ProfileContext& context, const ConnectionSettings& settings,
                                           LPMAPISUP, LPSPropValue props, bool spoolerSide,
                                           IMsgStore** store) -> HRESULT {
            ++opened_;
            EXPECT_EQ(&context, context_.get());
            EXPECT_EQ(settings.user, u"ann");
            EXPECT_NE(props, nullptr);
            lastSpoolerSide_ = spoolerSide;
            *store = MemoryStore::Create();
            return S_OK;
        };
        services_.makeWrapperStore = [this](ProfileContext&, LPSPropValue props, LPMAPISUP,
                                            IMsgStore* offline, const ConnectionSettings& settings,
                                            bool spoolerSide, IMsgStore** wrapper) -> HRESULT {
            ++wrapped_;
            EXPECT_NE(props, nullptr);
            EXPECT_EQ(offline, nullptr) << "no offline store in non-cached mode";
            EXPECT_EQ(settings.host, u"imap.example");
            lastSpoolerSide_ = spoolerSide;
            *wrapper = MemoryStore::Create();
            return S_OK;
        };
        SetProfileServices(services_);
        context_ = std::make_unique<ProfileContext>(this, "ann");
        SPropValue values[kServicePropCount]{};
        for (int i = 0; i < kServicePropCount; ++i) {
            values[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[i]));
            values[i].Value.err = MAPI_E_NOT_FOUND;
        }
        LPSPropValue copy = nullptr;
        ASSERT_EQ(CopyPropArray(values, kServicePropCount, &copy, nullptr), S_OK);
        context_->SetRemoteServiceProps(copy);
        settings_.context = context_.get();
        settings_.host = u"imap.example";
        settings_.port = 143;
        settings_.user = u"ann";
        settings_.password = u"secret";
        context_->SetConnectionSettings(settings_);
    }
    void TearDown() override {
        context_.reset();
        SetProfileServices({});
    }
    // Replaces the hooks (after changing services_).
    void Install() { SetProfileServices(services_); }

    ProfileServices services_;
    ConnectionSettings settings_;
    std::unique_ptr<ProfileContext> context_;
    std::atomic<int> opened_{0};
    std::atomic<int> wrapped_{0};
    std::atomic<bool> lastSpoolerSide_{false};
};

TEST_F(ProfileContextStoresTest, ConnectBackEndTwiceOpensOnce) {
    for (const bool spooler : {false, true}) {
        SCOPED_TRACE(spooler ? "spooler side" : "store side");
        opened_ = 0;
        ASSERT_EQ(context_->ConnectBackEnd(nullptr, spooler), S_OK);
        EXPECT_EQ(lastSpoolerSide_.load(), spooler);
        IMsgStore* store = context_->GetRemoteBackEnd(spooler);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(context_->ConnectBackEnd(nullptr, spooler), S_OK);
        EXPECT_EQ(opened_.load(), 1) << "the second call finds the store";
        IMsgStore* again = context_->GetRemoteBackEnd(spooler);
        EXPECT_EQ(again, store);
        again->Release();
        store->Release();
    }
    EXPECT_EQ(context_->LockState(), 0);
}

TEST_F(ProfileContextStoresTest, TwoThreadsConnectingMakeOneConnection) {
    std::atomic<bool> inHook{false};
    std::atomic<bool> release{false};
    auto open = services_.openRemoteStore;
    services_.openRemoteStore = [&, open](ProfileContext& context, const ConnectionSettings& settings,
                                          LPMAPISUP support, LPSPropValue props, bool side,
                                          IMsgStore** store) {
        inHook = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!release && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return open(context, settings, support, props, side, store);
    };
    Install();
    HRESULT results[2] = {E_FAIL, E_FAIL};
    std::thread first([&] { results[0] = context_->ConnectBackEnd(nullptr, false); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!inHook && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(inHook.load());
    std::thread second([&] { results[1] = context_->ConnectBackEnd(nullptr, false); });
    // The second caller waits on the context while the first one connects.
    while (context_->Waiting().waiters == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(context_->Waiting().waiters, 1);
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    EXPECT_EQ(opened_.load(), 1);
}

// Every way the hook can fail leaves no store, Busy cleared (a later call works) and what the
// hook built released.
TEST_F(ProfileContextStoresTest, AFailingHookLeavesNothingAndClearsBusy) {
    enum class How { kRuntimeError, kBadAlloc, kSuccessWithoutStore, kFailureWithStore, kServerFailure };
    struct Case {
        const char* name;
        How how;
        HRESULT expected;
    };
    const Case cases[] = {
        {"throws a runtime error", How::kRuntimeError, MAPI_E_CALL_FAILED},
        {"throws bad_alloc", How::kBadAlloc, MAPI_E_NOT_ENOUGH_MEMORY},
        {"S_OK without a store", How::kSuccessWithoutStore, E_FAIL},
        {"a failure with a store", How::kFailureWithStore, MAPI_E_NETWORK_ERROR},
        {"a server failure", How::kServerFailure, SORVAN_E_FAILED_VYNSTART},
    };
    IMsgStore* handed = MemoryStore::Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto good = services_.openRemoteStore;
        services_.openRemoteStore = [&](ProfileContext&, const ConnectionSettings&, LPMAPISUP, LPSPropValue,
                                        bool, IMsgStore** store) -> HRESULT {
            switch (c.how) {
                case How::kRuntimeError:
                    throw std::runtime_error("copy failed");
                case How::kBadAlloc:
                    throw std::bad_alloc();
                case How::kSuccessWithoutStore:
                    return S_OK;
                case How::kFailureWithStore:
                    handed->AddRef();
                    *store = handed;
                    return MAPI_E_NETWORK_ERROR;
                case How::kServerFailure:
                    return SORVAN_E_FAILED_VYNSTART;
            }
            return E_FAIL;
        };
        Install();
        EXPECT_EQ(context_->ConnectBackEnd(nullptr, true), c.expected);
        EXPECT_EQ(context_->GetRemoteBackEnd(true), nullptr);
        EXPECT_EQ(CountOf(handed), 1u) << "a store handed out with a failure is released";
        services_.openRemoteStore = good;
        Install();
        opened_ = 0;
        EXPECT_EQ(context_->ConnectBackEnd(nullptr, true), S_OK) << "Busy was cleared";
        EXPECT_EQ(opened_.load(), 1);
        context_->AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
    }
    handed->Release();
    EXPECT_EQ(context_->LockState(), 0);
}

TEST_F(ProfileContextStoresTest, MissingSettingsRefuseBeforeTheHook) {
    struct Case {
        const char* name;
        void (*change)(ConnectionSettings&);
        HRESULT backEnd;
        HRESULT logon;
    };
    const Case cases[] = {
        {"no password", [](ConnectionSettings& s) { s.password.clear(); }, MAPI_E_UNCONFIGURED, S_OK},
        {"port 0", [](ConnectionSettings& s) { s.port = 0; }, MAPI_E_UNCONFIGURED, MAPI_E_UNCONFIGURED},
        {"no account", [](ConnectionSettings& s) { s.user.clear(); }, MAPI_E_UNCONFIGURED,
         MAPI_E_UNCONFIGURED},
        {"no server", [](ConnectionSettings& s) { s.host.clear(); }, MAPI_E_UNCONFIGURED,
         MAPI_E_UNCONFIGURED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSettings changed = settings_;
        c.change(changed);
        context_->SetConnectionSettings(changed);
        opened_ = 0;
        wrapped_ = 0;
        EXPECT_EQ(context_->ConnectBackEnd(nullptr, false), c.backEnd);
        EXPECT_EQ(opened_.load(), 0);
        EXPECT_EQ(context_->ConnectLogon(nullptr, false), c.logon);
        EXPECT_EQ(wrapped_.load(), c.logon == S_OK ? 1 : 0);
        context_->AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
    }
}

TEST_F(ProfileContextStoresTest, WithoutServiceValuesOrEntryIdNothingIsOpened) {
    context_->SetRemoteServiceProps(nullptr);
    EXPECT_EQ(context_->ConnectBackEnd(nullptr, false), MAPI_E_UNCONFIGURED);
    EXPECT_EQ(context_->ConnectLogon(nullptr, false), MAPI_E_UNCONFIGURED);

    services_.buildWrappedStoreEntryId = nullptr;
    Install();
    ProfileContext bare(this, "bare");
    EXPECT_TRUE(bare.WrappedStoreEntryId().empty());
    EXPECT_EQ(bare.ConnectBackEnd(nullptr, false), E_FAIL);
    EXPECT_EQ(bare.ConnectLogon(nullptr, false), E_FAIL);
    EXPECT_EQ(opened_.load() + wrapped_.load(), 0);
}

TEST_F(ProfileContextStoresTest, WithoutHooksTheStoresAreNotSupported) {
    ProfileServices withoutHooks;
    withoutHooks.buildWrappedStoreEntryId = services_.buildWrappedStoreEntryId;
    SetProfileServices(withoutHooks);
    EXPECT_EQ(context_->ConnectBackEnd(nullptr, false), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->ConnectLogon(nullptr, false), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->GetLogonObject(false), nullptr);
}

TEST_F(ProfileContextStoresTest, ConnectLogonPublishesEachSideOnce) {
    for (const bool spooler : {false, true}) {
        SCOPED_TRACE(spooler ? "spooler side" : "store side");
        wrapped_ = 0;
        ASSERT_EQ(context_->ConnectLogon(nullptr, spooler), S_OK);
        EXPECT_EQ(lastSpoolerSide_.load(), spooler);
        EXPECT_EQ(context_->ConnectLogon(nullptr, spooler), S_OK);
        EXPECT_EQ(wrapped_.load(), 1);
        IMsgStore* wrapper = context_->GetLogonObject(spooler);
        ASSERT_NE(wrapper, nullptr);
        wrapper->Release();
    }
    EXPECT_EQ(opened_.load(), 0) << "the wrapper opens no server store itself";
}

// The offline store through the hook: nothing without a path; a store that cannot be opened
// leaves the context without one and the transition free for the next try; one store kept.
TEST_F(ProfileContextStoresTest, TheOfflineStoreIsOpenedOnceThroughTheHook) {
    win32::test::TemporaryDirectory directory;
    const std::string file = directory / "made/ann.db";
    int calls = 0;
    bool fail = true;
    services_.openOfflineStore = [&](const std::string& profile, const std::string& display,
                                     const std::string& path) -> IMsgStore* {
        ++calls;
        EXPECT_EQ(profile, "ann");
        EXPECT_EQ(display, "imap.example-143-ann");
        EXPECT_EQ(path, file);
        return fail ? nullptr : MemoryStore::Create();
    };
    Install();
    EXPECT_EQ(context_->EnsureOfflineStore(), MAPI_E_UNCONFIGURED) << "no path";
    EXPECT_EQ(calls, 0);
    context_->SetPstFilePath(std::u16string(file.begin(), file.end()));
    EXPECT_EQ(context_->EnsureOfflineStore(), E_FAIL);
    EXPECT_EQ(context_->GetOfflineMsgStore(), nullptr);
    fail = false;
    EXPECT_EQ(context_->EnsureOfflineStore(), S_OK) << "the failed try left nothing in the way";
    EXPECT_EQ(context_->EnsureOfflineStore(), S_OK);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(context_->Flag(ProfileContext::kPstIsNew));
    EXPECT_TRUE(context_->Flag(ProfileContext::kPstNotBound)) << "a store without PR_REMOTE_OBJECT_ENTRYID";
    IMsgStore* store = context_->GetOfflineMsgStore();
    ASSERT_NE(store, nullptr);
    store->Release();
    EXPECT_EQ(context_->LockState(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(directory / "made")) << "the store's folder is made";
}

}  // namespace
}  // namespace sorvan
