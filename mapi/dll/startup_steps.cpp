// The start-up steps of the provider runtime, registered when the library is loaded, in the
// order they run; the shut-down runs their stops the other way round. A step with nothing to do
// on this platform (the private heap, OpenSSL's locking, which OpenSSL 3 does itself) or whose
// piece is not built yet is listed for its place and does nothing.
#include <cstdint>
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "lib/base/thread/listener_registry.h"
#include "lib/base/thread/thread.h"
#include "mapi/addin/tray_services.h"
#include "mapi/common/connection/connection_checker.h"
#include "mapi/common/log/log_service.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/common/profile/service_dialogs.h"
#include "mapi/freebusy/freebusy_server.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/store_sync/store_sync_parts.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/known_properties.h"
#include "mapi/runtime/language_library.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/mapi_stub.h"
#include "platform/mapi/mlang.h"
#include "platform/ui/com_init.h"
#include "platform/ui/message_box.h"
#include "platform/win32/resource.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr int kCronWorkers = 10;
constexpr int kThreadWaitMs = 5000;
// The slots of the notification-listener registry (the I/O progress dialog is one listener).
constexpr std::uint32_t kListenerSlots = 64;

// Set and cleared only by the thread that starts or stops the runtime (the counter keeps every
// other thread out meanwhile).
bool g_comInitialised = false;
HMODULE g_branding = nullptr;
HICON g_brandingIcon = nullptr;
Cron* g_mainCron = nullptr;

bool Nothing() {
    return true;
}

bool StartCom() {
    g_comInitialised = SUCCEEDED(CoInitialize(nullptr));
    return true;  // whatever the result, as the component library's users expect
}
void StopCom() {
    if (g_comInitialised) {
        CoUninitialize();
        g_comInitialised = false;
    }
}

// The charset engine that every code-page conversion of the runtime uses (the process keeps it;
// nothing to release). One that cannot even tell UTF-8 is no engine (its conversion tables are
// missing): the runtime does not start without it, and the user is told, since nothing else would
// say why every entry fails.
bool StartMultiLanguage() {
    IMultiLanguage2* engine = mapi::MultiLanguage();
    MIMECSETINFO info{};
    if (engine != nullptr && engine->GetCharsetInfo(u"utf-8", &info) == S_OK &&
        info.uiInternetEncoding == 65001) {
        return true;
    }
    LogError("Provider start-up: the charset engine is not available");
    (void)MessageBoxW(nullptr, u"The charset engine cannot be started.", nullptr, MB_OK);
    return false;
}

bool StartLanguageLibrary() {
    return LanguageLibrary() != nullptr;
}

bool BindMapi() {
    return mapi::host::BindMapiStub();
}

std::string BrandingPath() {
    const std::string install = GetInstallPath();
    return install.empty() ? std::string(kBrandingLibrary) : install + "/lang/" + kBrandingLibrary;
}

void StopBranding();

bool StartBranding() {
    const std::u16string path = win32::Utf8ToUtf16(BrandingPath());
    g_branding = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (g_branding == nullptr) {
        return false;
    }
    g_brandingIcon = ExtractIconW(nullptr, path.c_str(), 0);
    if (g_brandingIcon == nullptr || g_brandingIcon == reinterpret_cast<HICON>(1) ||
        !LoadBrandingTexts(g_branding)) {
        StopBranding();
        return false;
    }
    SetBrandingIcon(g_brandingIcon);
    SetBrandingLibrary(g_branding);
    return true;
}
void StopBranding() {
    SetBrandingLibrary(nullptr);
    SetBrandingIcon(nullptr);
    FreeBrandingTexts();
    if (g_brandingIcon != nullptr && g_brandingIcon != reinterpret_cast<HICON>(1)) {
        DestroyIcon(g_brandingIcon);
    }
    g_brandingIcon = nullptr;
    if (g_branding != nullptr) {
        FreeLibrary(g_branding);
        g_branding = nullptr;
    }
}

bool StartThreadSystem() {
    InitThreadSystem();
    return true;
}

// The registry through which the I/O progress dialog hears the waiting read.
bool StartListenerRegistry() {
    if (NotificationListenerBase::CreateRegistry(kListenerSlots) != 0) {
        LogError("Provider start-up: the notification-listener registry cannot be created (error %lu)",
                 static_cast<unsigned long>(GetLastError()));
        return false;
    }
    return true;
}
void StopListenerRegistry() {
    (void)NotificationListenerBase::DestroyRegistry();
}

bool BuildPropertyNames() {
    BuildKnownPropertyTable();
    return true;
}

bool MakeMainCron() {
    g_mainCron = new Cron();
    return true;
}
void DestroyMainCron() {
    delete g_mainCron;
    g_mainCron = nullptr;
    // Threads that outlive the cron end on the thread system's stop flag; give them the time.
    (void)Thread::WaitForThreads(0, kThreadWaitMs);
}

// The profile registry with the configuration UI's named mutex; the profile context's services
// of the message service's configuration, its dialogs, the store provider's opening of server
// stores, the wrapper stores and the connection checker every context starts, with the mailbox
// drive's engine.
bool CreateProfiles() {
    ProfileContext::CreateProfileRegistry();
    RegisterProfileServices();
    InstallServiceDialogRunner();
    RegisterStoreServices();
    RegisterWrapperServices();
    RegisterSynchroniserServices();
    RegisterConnectionChecker(&MakeOlkFuseEngine);
    return ProfileContext::GetServiceConfigMutex() != nullptr;
}
void DestroyProfiles() {
    SetServiceDialogs(nullptr);
    SetProfileServices({});
    ProfileContext::DestroyProfileRegistry();
}

bool InstallAllocators() {
    const ProviderAllocationRoutines routines = StartedAllocationRoutines();
    InstallMapiAllocators(routines.allocateBuffer, routines.allocateMore, routines.freeBuffer);
    return true;
}
void UninstallAllocators() {
    InstallMapiAllocators(nullptr, nullptr, nullptr);
}

bool StartLogService() {
    MAPILogService::Start();
    return true;
}
void StopLogService() {
    (void)MAPILogService::Shutdown();
}

bool StartMainCron() {
    return g_mainCron != nullptr && g_mainCron->Start(kCronWorkers) != -1;
}
void StopMainCron() {
    (void)g_mainCron->Stop();
}

// The add-in's side of the protocol client's services: balloons reach the tray icon, whose
// channels run on the main cron.
bool StartAddinServices() {
    InstallTrayServices();
    return true;
}

const bool g_registered = [] {
    RegisterStartupStep({"component library", StartCom, StopCom});
    RegisterStartupStep({"code-page object", StartMultiLanguage, nullptr});
    RegisterStartupStep({"language library", StartLanguageLibrary, FreeLanguageLibrary});
    RegisterStartupStep({"MAPI functions", BindMapi, nullptr});
    RegisterStartupStep({"branding library", StartBranding, StopBranding});
    RegisterStartupStep({"private heap", Nothing, nullptr});
    RegisterStartupStep({"thread system", StartThreadSystem, ShutdownThreadSystem});
    RegisterStartupStep({"TLS locking", Nothing, nullptr});
    RegisterStartupStep({"listener registry", StartListenerRegistry, StopListenerRegistry});
    RegisterStartupStep({"main cron", MakeMainCron, DestroyMainCron});
    // Before the profile registry, so that they are still there when its stop destroys the
    // contexts: a context's destruction joins its connection checker, whose connect in progress
    // may still hold a store wrapper, and that wrapper and the context's maps give their blocks
    // back through these routines.
    RegisterStartupStep({"allocation routines", InstallAllocators, UninstallAllocators});
    RegisterStartupStep({"profile registry", CreateProfiles, DestroyProfiles});
    RegisterStartupStep({"property-name table", BuildPropertyNames, FreeKnownPropertyTable});
    RegisterStartupStep({"log service", StartLogService, StopLogService});
    RegisterStartupStep({"main cron workers", StartMainCron, StopMainCron});
    RegisterStartupStep({"add-in services", StartAddinServices, RemoveTrayServices});
    RegisterStartupStep({"free/busy server", StartFreeBusyServer, StopFreeBusyServer});
    return true;
}();

}  // namespace

}  // namespace sorvan
