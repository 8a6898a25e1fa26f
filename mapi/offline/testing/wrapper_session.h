// Test support: what one process needs to work through a cached store wrapper over a local store
// file (the crash rounds' children and their checks): the host with its support object, a
// profile and the wrapper. Released in reverse order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan::test {

// What one process needs to work through a cached wrapper over the store file: the host (support
// object and notification thread), the profile and the wrapper. Released in reverse order.
class WrapperSession {
public:
    // `user` (0: none) is the profile's user, whose server entry IDs are its own.
    bool Open(const std::string& path, int busyMilliseconds, std::uint32_t user = 0) {
        mapi::localstore::LocalStoreOptions options;
        options.busyMilliseconds = busyMilliseconds;
        if (FAILED(mapi::localstore::OpenLocalStore(path, options, &local_))) {
            return false;
        }
        host_ = std::make_unique<mapi::host::MapiHost>();
        support_ = host_->NewSupport(mapi::host::SupportKind::kStore, "crash", pbGlobalProfileSectionGuid,
                                     MAPI_STORE_PROVIDER);
        context_.AttachStore(ProfileContext::kOfflineStore, local_);
        if (user != 0) {
            context_.SetIdentifier(ProfileId::kUser, user);
        }
        ConnectionSettings settings;
        settings.context = &context_;
        settings.host = u"imap.example";
        settings.user = u"ann";
        wrapper_ = CMsgStoreWrapper::Create(nullptr, support_, local_, settings, false);
        return wrapper_ != nullptr && wrapper_->OfflineStore() == local_;
    }
    ~WrapperSession() {
        if (wrapper_ != nullptr) {
            wrapper_->Release();
        }
        context_.AttachStore(ProfileContext::kOfflineStore, nullptr);
        if (support_ != nullptr) {
            support_->Release();
        }
        host_.reset();
        if (local_ != nullptr) {
            local_->Release();
        }
    }
    // The folder of `id` opened through the wrapper store, for writing.
    HRESULT OpenFolder(const std::vector<BYTE>& id, LPMAPIFOLDER* folder) {
        ULONG type = 0;
        return wrapper_->OpenEntry(
            static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
            &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(folder));
    }
    // The folder's contents table as the client gets it (wrapped once).
    HRESULT Contents(LPMAPIFOLDER folder, LPMAPITABLE* table) {
        HRESULT hr = folder->GetContentsTable(0, table);
        if (FAILED(hr)) {
            return hr;
        }
        void* base = nullptr;
        if (SUCCEEDED((*table)->QueryInterface(IID_GenericWrapper, &base))) {
            static_cast<GenericWrapper*>(base)->Release();  // the folder wrapped it already
            return S_OK;
        }
        return wrapper_->WrapLocalTable(hr, table, false, 0xFFFFFFFF, nullptr);
    }
    CMsgStoreWrapper* Wrapper() const { return wrapper_; }
    IMsgStore* Local() const { return local_; }
    ProfileContext& Context() { return context_; }

private:
    LPMDB local_ = nullptr;
    std::unique_ptr<mapi::host::MapiHost> host_;
    mapi::host::CSupport* support_ = nullptr;
    ProfileContext context_;
    CMsgStoreWrapper* wrapper_ = nullptr;
};

}  // namespace sorvan::test
