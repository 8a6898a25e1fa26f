// Opening and publishing the profile's stores: the offline store of cached mode, and the server
// store and the wrapper store of each side.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/file.h"

namespace sorvan {

namespace {

// The service values copied for a transition, freed on every path.
struct PropsHolder {
    LPSPropValue values = nullptr;
    PropsHolder() = default;
    PropsHolder(const PropsHolder&) = delete;
    PropsHolder& operator=(const PropsHolder&) = delete;
    ~PropsHolder() { MAPIFreeBuffer(values); }
};

// UTF-16 in the ANSI code page (a character it lacks becomes '?': a display name only).
std::string AnsiText(const std::u16string& text) {
    std::string out;
    (void)ConvertToMultiByteText(text, CP_ACP, false, &out);
    return out;
}

}  // namespace

HRESULT ProfileContext::EnsureOfflineStore() {
    return CatchAndMap("ProfileContext::EnsureOfflineStore", [&]() -> HRESULT {
        std::string profile;
        std::string displayName;
        std::string path;
        {
            ScopedProfileLock lock(*this, true);
            while (stores_[kOfflineStore] == nullptr && busy_) {
                (void)Wait(-1);
            }
            if (stores_[kOfflineStore] != nullptr) {
                return S_OK;
            }
            if (pstPath_.empty() || settings_ == nullptr || settings_->user.empty() ||
                settings_->host.empty()) {
                return MAPI_E_UNCONFIGURED;
            }
            if (!pstPathExact_) {
                // The ANSI form names another file than the one configured: never open that one.
                LogError(
                    "EnsureOfflineStore(): the offline store path %s is not the configured one in the ANSI "
                    "code page; cached mode is not used",
                    pstPath_.c_str());
                return MAPI_E_UNCONFIGURED;
            }
            profile = profileName_;
            path = pstPath_;
            displayName = AnsiText(settings_->host) + "-" + std::to_string(settings_->port) + "-" +
                          AnsiText(settings_->user);
            busy_ = true;
        }
        struct BusyClearer {
            ProfileContext& context;
            ~BusyClearer() { context.EndTransition(); }
        } clearer{*this};

        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            SetFlag(kPstIsNew, true);
            // The store makes its file, not the folders above it (a default path's included).
            std::error_code failed;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), failed);
            if (failed) {
                LogWarning("EnsureOfflineStore(): the folder of %s cannot be made: %s", path.c_str(),
                           failed.message().c_str());
            }
        }
        ProfileServices services = GetProfileServices();
        InterfacePtr opened;
        if (services.openOfflineStore) {
            opened.Attach(services.openOfflineStore(profile, displayName, path), false);
        }
        IMsgStore* store = opened.As<IMsgStore>();
        if (store == nullptr) {
            return E_FAIL;
        }
        LPSPropValue remote = nullptr;
        if (FAILED(HrGetOneProp(store, kRemoteObjectEntryIdTag, &remote))) {
            SetFlag(kPstNotBound, true);
        }
        MAPIFreeBuffer(remote);
        ScopedProfileLock lock(*this, true);
        IMsgStore* previous = std::exchange(stores_[kOfflineStore], opened.Detach<IMsgStore>());
        if (previous != nullptr) {
            previous->Release();
        }
        return S_OK;
    });
}

template <typename Build>
HRESULT ProfileContext::PublishStore(StoreSlot slot, bool needPassword, Build&& build) {
    PropsHolder props;
    std::unique_ptr<ConnectionSettings> settings;
    {
        ScopedProfileLock lock(*this, true);
        while (stores_[slot] == nullptr && busy_) {
            (void)Wait(-1);
        }
        if (stores_[slot] != nullptr) {
            return S_OK;
        }
        if (wrappedStoreEntryId_.empty()) {
            return E_FAIL;
        }
        if (serviceProps_ == nullptr || settings_ == nullptr || settings_->user.empty() ||
            settings_->host.empty() || settings_->port == 0 ||
            (needPassword && settings_->password.empty())) {
            return MAPI_E_UNCONFIGURED;
        }
        const HRESULT copied =
            CopyPropArrayTransformed(serviceProps_, kServicePropCount, &props.values, nullptr, nullptr);
        if (FAILED(copied)) {
            return copied;
        }
        settings = std::make_unique<ConnectionSettings>(*settings_);
        busy_ = true;
    }
    // Without this a throwing step would leave Busy set, and every later logon of the profile
    // would wait for ever.
    struct BusyClearer {
        ProfileContext& context;
        ~BusyClearer() { context.EndTransition(); }
    } clearer{*this};

    IMsgStore* made = nullptr;
    HRESULT result =
        CatchAndMap("ProfileContext::PublishStore", [&] { return build(*settings, props.values, &made); });
    InterfacePtr built;  // whatever was made is released unless published, even after a failure
    built.Attach(made, false);
    if (SUCCEEDED(result) && made == nullptr) {
        result = E_FAIL;
    }
    if (FAILED(result)) {
        return result;
    }
    ScopedProfileLock lock(*this, true);
    // Another thread may have published one meanwhile (the context was changed outside the
    // transition rule): the first stays, the new one is released by the holder.
    if (stores_[slot] == nullptr) {
        stores_[slot] = built.Detach<IMsgStore>();
    }
    return S_OK;
}

HRESULT ProfileContext::ConnectBackEnd(LPMAPISUP support, bool spoolerSide) {
    return CatchAndMap("ProfileContext::ConnectBackEnd", [&] {
        return PublishStore(spoolerSide ? kSpoolerSideServerStore : kStoreSideServerStore, true,
                            [&](const ConnectionSettings& settings, LPSPropValue props, IMsgStore** store) {
                                return OpenRemoteStore(settings, support, props, spoolerSide, store);
                            });
    });
}

HRESULT ProfileContext::OpenRemoteStore(const ConnectionSettings& settings, LPMAPISUP support,
                                        LPSPropValue serviceProps, bool spoolerSide, IMsgStore** store) {
    if (store == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *store = nullptr;
    ProfileServices services = GetProfileServices();
    if (!services.openRemoteStore) {
        return MAPI_E_NO_SUPPORT;
    }
    IMsgStore* made = nullptr;
    const HRESULT result = CatchAndMap("ProfileContext::OpenRemoteStore", [&] {
        return services.openRemoteStore(*this, settings, support, serviceProps, spoolerSide, &made);
    });
    InterfacePtr opened;  // a store handed out with a failure is released by the holder
    opened.Attach(made, false);
    if (FAILED(result)) {
        return result;
    }
    *store = opened.Detach<IMsgStore>();
    return result;
}

HRESULT ProfileContext::ConnectLogon(LPMAPISUP support, bool spoolerSide) {
    return CatchAndMap("ProfileContext::ConnectLogon", [&] {
        return PublishStore(spoolerSide ? kSpoolerSideWrapper : kStoreSideWrapper, false,
                            [&](const ConnectionSettings& settings, LPSPropValue props, IMsgStore** wrapper) {
                                ProfileServices services = GetProfileServices();
                                if (!services.makeWrapperStore) {
                                    return MAPI_E_NO_SUPPORT;
                                }
                                InterfacePtr offline;
                                offline.Attach(GetOfflineMsgStore(), false);
                                return services.makeWrapperStore(*this, props, support,
                                                                 offline.As<IMsgStore>(), settings,
                                                                 spoolerSide, wrapper);
                            });
    });
}

}  // namespace sorvan
