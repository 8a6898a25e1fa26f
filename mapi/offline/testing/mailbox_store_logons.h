// Test support: the store logons of both sides through CMSProvider, the wrappers and the real
// server store against the mailbox test server, as alice with a plain logon over TLS. A suite
// derives from it with itself as `Suite` (one server a suite) and may add hooks of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mapi/msgstore/ms_provider.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan::testing {

using win32::test::ThreadCount;

template <typename Suite>
class MailboxStoreLogonSuite : public MailboxSuite<Suite> {
protected:
    using Base = MailboxSuite<Suite>;

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) {
            return;
        }
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        liveBlocks_ = mapi::test::LiveBlockCount();
        RegisterStoreServices();
        RegisterWrapperServices();
        ProfileServices services = GetProfileServices();
        const std::string certificate = Base::peer_->Certificate();
        port_ = Base::peer_->ImapsPort();
        services.openServiceAndLogon = [this](ProfileContext& context, LPMAPISUP, ULONG_PTR, bool, bool,
                                              LPSPropValue* values) {
            ProfileServiceValues profile;
            profile.Text(kServerName, u"127.0.0.1");
            const auto other = otherPorts_.find(context.ProfileName());
            profile.values[kServerPorts].Value.ul = other != otherPorts_.end() ? other->second : port_;
            profile.values[kServerSslConnection].Value.ul = 1;
            profile.Text(kUserAccountName, u"alice");
            profile.Text(kUserPassword, u"alicepw");
            profile.values[kSecureAuth].Value.b = 0;  // LOGIN
            *values = profile.Copy();
            return *values != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
        };
        services.profileTrust = [this, certificate](std::string_view profile) {
            const auto other = otherCertificates_.find(std::string(profile));
            return TeskelSSL::TrustSettings{other != otherCertificates_.end() ? other->second : certificate,
                                            ""};
        };
        AddServices(services);
        SetProfileServices(services);
        threadsBeforeHost_ = ThreadCount();
        StartHost();
        provider_ = new CMSProvider(reinterpret_cast<HINSTANCE>(this));
    }
    void TearDown() override {
        if (provider_ != nullptr) {
            provider_->Release();
        }
        EndHost();
        SetProfileServices({});
        ProfileContext::DestroyProfileRegistry();
    }
    // The host and its supports; a logon starts them again after EndLogons.
    void StartHost() {
        if (host_ != nullptr) {
            return;
        }
        host_ = std::make_unique<mapi::host::MapiHost>();
        storeSupport_ = host_->NewSupport(mapi::host::SupportKind::kStore, "demo", pbGlobalProfileSectionGuid,
                                          MAPI_STORE_PROVIDER);
        spoolerSupport_ = host_->NewSupport(mapi::host::SupportKind::kSpooler, "demo",
                                            pbGlobalProfileSectionGuid, MAPI_SPOOLER);
    }
    void EndHost() {
        if (storeSupport_ != nullptr) {
            storeSupport_->Release();
        }
        if (spoolerSupport_ != nullptr) {
            spoolerSupport_->Release();
        }
        storeSupport_ = spoolerSupport_ = nullptr;
        host_.reset();
    }
    // Hooks of the suite's own, added to the table before it is installed.
    virtual void AddServices(ProfileServices& services) {}

    void Logon(LogonOutputs& out, const std::string& profile) {
        StartHost();
        out.hr =
            provider_->Logon(storeSupport_, 0, const_cast<LPTSTR>(profile.c_str()), 0, nullptr, 0, nullptr,
                             &out.securitySize, &out.security, &out.error, &out.logon, &out.store);
    }
    void SpoolerLogon(LogonOutputs& out, const std::string& profile) {
        StartHost();
        out.hr = provider_->SpoolerLogon(spoolerSupport_, 0, const_cast<LPTSTR>(profile.c_str()), 0, nullptr,
                                         0, nullptr, 0, nullptr, &out.error, &out.logon, &out.store);
    }
    // A cached profile's stores: the logon of `profile` (its server store), the local store file
    // at `path` as its offline store with `sync` as its synchroniser, and the cached wrapper over
    // that file. Fails the test (fatally) when one cannot be had; the caller checks
    // HasFatalFailure. CloseCachedStores lets them go.
    struct CachedStores {
        LogonOutputs logon;
        ProfileContext* context = nullptr;
        IMsgStore* server = nullptr;
        LPMDB local = nullptr;
        CMsgStoreWrapper* wrapper = nullptr;
    };
    void OpenCachedStores(const std::string& profile, const std::string& path,
                          const mapi::localstore::LocalStoreOptions& options,
                          const std::shared_ptr<MsgStoreSync>& sync, CachedStores& out) {
        Logon(out.logon, profile);
        ASSERT_EQ(out.logon.hr, S_OK);
        out.context = ProfileContext::FindOrCreate(this, profile);
        ASSERT_NE(out.context, nullptr);
        out.context->SetSynchroniser(sync);
        out.server = out.context->GetRemoteBackEnd(false);
        ASSERT_NE(out.server, nullptr);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, options, &out.local), S_OK);
        out.context->AttachStore(ProfileContext::kOfflineStore, out.local);
        out.context->SetHasOfflineStore(true);
        ConnectionSettings settings;
        settings.context = out.context;
        settings.host = u"127.0.0.1";
        settings.user = u"alice";
        out.wrapper = CMsgStoreWrapper::Create(nullptr, storeSupport_, out.local, settings, false);
        ASSERT_NE(out.wrapper, nullptr);
    }
    // The wrapper first, then the server store, the profile's offline store and synchroniser, the
    // local store and the logon.
    static void CloseCachedStores(CachedStores& stores) {
        if (stores.wrapper != nullptr) {
            stores.wrapper->Release();
            stores.wrapper = nullptr;
        }
        if (stores.server != nullptr) {
            stores.server->Release();
            stores.server = nullptr;
        }
        if (stores.context != nullptr) {
            stores.context->AttachStore(ProfileContext::kOfflineStore, nullptr);
            stores.context->SetSynchroniser(nullptr);
        }
        if (stores.local != nullptr) {
            stores.local->Release();
            stores.local = nullptr;
        }
        stores.logon.Release();
    }

    // Ends the provider's logons (a new provider takes its place) and the host (the next logon
    // starts another), and waits until their threads are gone. The provider keeps each profile's
    // stores, with their threads and connections, past the release of the logon, and the host's
    // notification hub has a thread of its own: a crash round's child, forked beside them, could
    // find a lock one of them held taken for ever, share a connection with the parent, or wait on a
    // hub whose thread it does not have. After this the child's logon makes its own.
    void EndLogons() {
        ShutDownEverything();
        provider_ = new CMSProvider(reinterpret_cast<HINSTANCE>(this));
        EXPECT_TRUE(win32::test::WaitForThreads(threadsBeforeHost_, 10000))
            << ThreadCount() << " threads, " << threadsBeforeHost_ << " before the host";
    }

    // Shuts the provider down, destroys the profiles and MAPI's side: afterwards every MAPI
    // block must be back. The logons' outputs are released first.
    void ShutDownEverything() {
        ULONG flags = 0;
        EXPECT_EQ(provider_->Shutdown(&flags), S_OK);
        provider_->Release();
        provider_ = nullptr;
        ProfileContext::DestroyProfileRegistry();
        EndHost();  // the status table's rows go with it
    }

    // The server's port for the profiles not named in otherPorts_ (read by the logon's hook),
    // and the other servers' certificates by profile.
    unsigned port_ = 0;
    std::map<std::string, unsigned> otherPorts_;
    std::map<std::string, std::string> otherCertificates_;
    std::int64_t liveBlocks_ = 0;
    std::size_t threadsBeforeHost_ = 0;
    std::unique_ptr<mapi::host::MapiHost> host_;
    mapi::host::CSupport* storeSupport_ = nullptr;
    mapi::host::CSupport* spoolerSupport_ = nullptr;
    CMSProvider* provider_ = nullptr;
};

}  // namespace sorvan::testing
