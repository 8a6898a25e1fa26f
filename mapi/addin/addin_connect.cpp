/*
 * Implements the COM object that Outlook loads as an add-in, from its class registration to its
 * teardown. OnConnection decides whether the add-in becomes active; if not, hook_ stays null and
 * the other entry points do little or nothing. OnStartupComplete then starts the upgrade task and
 * the calendar thread, and OnDisconnection undoes the connection. Work that must run on the UI
 * thread travels as a flag in pending_ plus a posted thread message, which the message hook turns
 * into RunPending. Other threads reach the object through Instance, which hands out a counted
 * reference or null.
 */
#include "mapi/addin/addin_connect.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/time/clock.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/addin/address_book_sync.h"
#include "mapi/addin/calendar_options_check.h"
#include "mapi/addin/outlook_restart.h"
#include "mapi/addin/ribbon.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/addin/tray_services.h"
#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_library.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr char16_t kVersionCaption[] = u"Outlook Sorvan Addin";
constexpr int kTextUnsupportedVersion = 15010;
constexpr int kFirstJobRunSeconds = 10;
// The calendar thread's wait, measured on the add-in's cron clock (tests move it), looked at every
// poll interval; the longest the environment may set.
constexpr std::int64_t kCalendarDelayMs = 15'000;
constexpr std::int64_t kLongestCalendarDelayMs = 3'600'000;
constexpr auto kCalendarPoll = std::chrono::milliseconds(100);

// Guards the pointer below, which holds no reference of its own. FinalRelease must take this lock
// to clear the pointer before the object is deleted, so whoever reads it under the lock sees live
// memory.
Monitor g_instanceLock;
CConnect* g_instance GUARDED_BY(g_instanceLock) = nullptr;
// Null stands for the process's main cron; see AddinCron.
std::atomic<Cron*> g_cron{nullptr};

// The ribbon callbacks by DISPID.
struct RibbonCallback {
    DISPID id;
    const char16_t* name;
};
// GetIDsOfNames answers from this table, while RibbonCommand and InvokeCallback act on the ids, so
// a new row needs a matching case there. Ids 1 to 17 go to InvokeCallback, which refuses others;
// the last two rows are handled earlier, in Invoke.
constexpr RibbonCallback kRibbonCallbacks[] = {
    {1, u"OnOpenOtherUsersRbn"},
    {2, u"OnCloseUsersRbn"},
    {3, u"OnManageGlobalPermRbn"},
    {4, u"OnServerSideRulesRbn"},
    {5, u"OnEditAccountInformationRbn"},
    {6, u"OnChangePasswordRbn"},
    {7, u"OnAboutSorvanRbn"},
    {8, u"GetImage"},
    {9, u"OnFolderPropertiesFld"},
    {10, u"OnFolderOpenUsersFld"},
    {11, u"OnFoldeCloseUsersFld"},
    {12, u"GetIsConnected"},
    {13, u"GetIsMACLEnabled"},
    {14, u"GetIsAllowedToChangePassword"},
    {15, u"GetIsFolderPropertiesEnabled"},
    {16, u"RibbonLoaded"},
    {17, u"OnNewMailFilter"},
    {kDispidReport, u"SorvanReport"},
    {kDispidServerRules, u"SorvanServerRules"},
};

// Maps the callbacks that run a command, so that a ribbon button and its folder menu twin, such as
// 1 and 10, share one. False leaves *command untouched and means that InvokeCallback must answer
// the id itself, as for 8 and 12 to 16.
bool RibbonCommand(DISPID id, AddinCommand* command) {
    switch (id) {
        case 1:
        case 10:
            *command = AddinCommand::kOpenOtherUsers;
            return true;
        case 2:
        case 11:
            *command = AddinCommand::kCloseOtherUsers;
            return true;
        case 3:
            *command = AddinCommand::kManageGlobalPermissions;
            return true;
        case 4:
            *command = AddinCommand::kServerSideRules;
            return true;
        case 5:
            *command = AddinCommand::kEditAccountInformation;
            return true;
        case 6:
            *command = AddinCommand::kChangePassword;
            return true;
        case 7:
            *command = AddinCommand::kAbout;
            return true;
        case 9:
            *command = AddinCommand::kFolderProperties;
            return true;
        case 17:
            *command = AddinCommand::kNewMailFilter;
            return true;
        default:
            return false;
    }
}

Cron* AddinCron() {
    Cron* cron = g_cron.load();
    return cron != nullptr ? cron : Cron::Main();
}

// A cron's clock in milliseconds (the system's when there is no cron).
std::int64_t NowMillisOf(Cron* cron) {
    return cron != nullptr ? cron->NowMillis() : CurrentTimeMillis();
}

}  // namespace

// The environment value counts only if all of it is a decimal number from 0 to 3600000; otherwise
// the default of 15000 applies. "500" gives 500 and "0" makes the check due at the first poll, but
// "500ms", " 500" and "3600001" all give 15000.
std::int64_t CalendarCheckDelayMillis() {
    const char* named = std::getenv("SORVAN_CALENDAR_CHECK_DELAY_MS");
    if (named == nullptr) {
        return kCalendarDelayMs;
    }
    const char* end = named + std::strlen(named);
    std::int64_t delay = -1;
    const auto [stop, error] = std::from_chars(named, end, delay);
    if (end == named || error != std::errc() || stop != end || delay < 0 || delay > kLongestCalendarDelayMs) {
        return kCalendarDelayMs;
    }
    return delay;
}

// The level is the index of the version's first two characters in the table: "16.0" gives 4 and
// "11.0" gives 0. An empty text, which Connect passes when the version cannot be read, matches
// nothing and takes the same path as an unknown version: a message box, which blocks until it is
// closed, then kLevelUnsupported.
int GetOutlookVersionLevel(const std::u16string& version) {
    static constexpr const char16_t* kPrefixes[] = {u"11", u"12", u"14", u"15", u"16"};
    const std::u16string prefix = version.substr(0, 2);
    for (int level = 0; level < 5; ++level) {
        if (prefix == kPrefixes[level]) {
            return level;
        }
    }
    const std::u16string text = AddinText(kTextUnsupportedVersion) + u" " + version;
    (void)MessageBoxW(nullptr, text.c_str(), kVersionCaption, MB_ICONERROR);
    return kLevelUnsupported;
}

// Callable from any thread. The counted reference keeps the object alive through Request even if
// the host lets go of it meanwhile. False means that there is no add-in object or that the request
// was not delivered.
bool CConnect::RequestUIThreadAction(int action) {
    CConnect* instance = CConnect::Instance();
    if (instance == nullptr) {
        return false;
    }
    const bool delivered = instance->Request(action);
    instance->Release();
    return delivered;
}

void CConnect::RunPendingUIActions() {
    CConnect* instance = CConnect::Instance();
    if (instance != nullptr) {
        instance->RunPending();
        instance->Release();
    }
}

// The lock is held from the test to the return, so two callers cannot both create an object, and
// none can see one whose creation then fails. Once FinalRelease has cleared g_instance, a new
// object may be made.
HRESULT CConnect::Create(com::ClassTable& table, REFIID riid, void** object) {
    MonitorGuard guard(&g_instanceLock);
    if (g_instance != nullptr) {
        return E_FAIL;  // one add-in object per process
    }
    auto* made = new (std::nothrow) CConnect(table);
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    g_instance = made;
    void* answered = nullptr;
    const HRESULT hr = static_cast<outlook::_IDTExtensibility2*>(made)->QueryInterface(riid, &answered);
    if (FAILED(hr)) {
        // The pointer is cleared before the delete, still under the lock. The object is deleted
        // directly because Release would lead to FinalRelease, which asks for the lock held here.
        g_instance = nullptr;
        made->calendarStop_ = true;
        delete made;
        return hr;
    }
    made->refs_.Release();  // the creator's reference: the answered interface holds one
    *object = answered;
    return S_OK;
}

// The caller must Release what it gets. A count that has already reached zero cannot be revived:
// between the last Release and FinalRelease's clearing of g_instance the pointer is still set, and
// AddRef answering 0 turns that case into null.
CConnect* CConnect::Instance() {
    MonitorGuard guard(&g_instanceLock);
    if (g_instance != nullptr && g_instance->refs_.AddRef() != 0) {
        return g_instance;
    }
    return nullptr;
}

// Null goes back to the main cron. A job that is already scheduled stays with the cron that
// Connect kept in cron_, so CancelJob still asks the right one.
void CConnect::SetCron(Cron* cron) {
    g_cron.store(cron);
}

CConnect::CConnect(com::ClassTable& table) : table_(table) {
    table_.Lock();
}

CConnect::~CConnect() {
    table_.Unlock();
}

// IUnknown is answered with the same pointer each time, as COM's identity rule demands. The ribbon
// callback interface shares the IDispatch pointer because its calls arrive through Invoke.
HRESULT CConnect::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == outlook::IID__IDTExtensibility2 ||
        riid == DIID_IRibbonCallback) {
        *object = static_cast<outlook::_IDTExtensibility2*>(this);
    } else if (riid == outlook::IID_IRibbonExtensibility) {
        *object = static_cast<outlook::IRibbonExtensibility*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    refs_.AddRef();
    return S_OK;
}

ULONG CConnect::AddRef() {
    return refs_.AddRef();
}

// FinalRelease runs before the delete, so the threads are dealt with while the members they use
// still exist. The count is kept in a local, which can be returned after the object is gone.
ULONG CConnect::Release() {
    const ULONG left = refs_.Release();
    if (left == 0) {
        FinalRelease();
        delete this;
    }
    return left;
}

// Unpublishes the object first, so no thread can gain a new reference, then stops and collects the
// threads. The instance lock is given up before the join because the calendar thread takes it in
// Instance; holding it here could block both for ever. Each joinable thread must be joined or
// detached, since destroying a joinable std::thread ends the process.
void CConnect::FinalRelease() {
    {
        MonitorGuard guard(&g_instanceLock);
        if (g_instance == this) {
            g_instance = nullptr;
        }
    }
    {
        // The flag changes under the lock that the waiting thread tests it with, so the wake-up
        // cannot fall between its test and its sleep.
        std::lock_guard guard(calendarLock_);
        calendarStop_ = true;
    }
    calendarWake_.notify_all();
    // The restart thread uses nothing of the add-in, and its close request waits for this (the
    // UI) thread: joining it here could wait for ever. It ends by itself.
    if (restartThread_.joinable()) {
        restartThread_.detach();
    }
    if (calendarThread_.joinable()) {
        // The calendar thread may itself drop the last reference, in which case this runs on it,
        // and a thread cannot join itself.
        if (calendarThread_.get_id() == std::this_thread::get_id()) {
            calendarThread_.detach();  // its last use of the instance was this release
        } else {
            calendarThread_.join();  // bounded: the thread waits on calendarWake_
        }
    }
}

HRESULT CConnect::GetTypeInfoCount(UINT* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return S_OK;
}

HRESULT CConnect::GetTypeInfo(UINT, LCID, ITypeInfo**) {
    return E_NOTIMPL;
}

// Only the first name can be a method; the others would be argument names and are answered as
// unknown. The loop goes on after a failure so that each id gets a value.
HRESULT CConnect::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (names == nullptr || ids == nullptr) {
        return E_POINTER;
    }
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        if (i > 0 || names[i] == nullptr) {
            hr = DISP_E_UNKNOWNNAME;  // no named arguments
            continue;
        }
        for (const RibbonCallback& callback : kRibbonCallbacks) {
            if (std::u16string_view(names[i]) == callback.name) {  // exact, as the document names it
                ids[i] = callback.id;
            }
        }
        if (ids[i] == DISPID_UNKNOWN) {
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

// No exception may cross the COM boundary into the host, so each becomes an HRESULT here. The two
// ids outside the ribbon's range are dealt with first because InvokeCallback would refuse them.
HRESULT CConnect::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                         UINT*) {
    try {
        if (member == kDispidReport) {
            if (result == nullptr) {
                return E_POINTER;
            }
            VariantInit(result);
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(Report().c_str());
            return S_OK;
        }
        if (member == kDispidServerRules) {
            // A passive add-in accepts the call and does nothing.
            if (hook_ != nullptr) {
                hook_->RunCommand(AddinCommand::kServerRulesEditor, nullptr);
            }
            return S_OK;
        }
        return InvokeCallback(member, params, result);
    } catch (const _com_error& error) {
        LogWarning("Add-in: ribbon callback %d failed (0x%08X)", static_cast<int>(member),
                   static_cast<unsigned>(error.Error()));
        return error.Error();
    } catch (...) {
        LogError("Add-in: ribbon callback %d failed", static_cast<int>(member));
        return E_FAIL;
    }
}

// Automation passes arguments in reverse, so the first one is rgvarg[cArgs - 1]. For a callback of
// (control, visible) cArgs is 2: the control is rgvarg[1] and visible is rgvarg[0].
HRESULT CConnect::InvokeCallback(DISPID member, DISPPARAMS* params, VARIANT* result) {
    if (member < 1 || member > 17) {
        return DISP_E_MEMBERNOTFOUND;
    }
    AddinCommand command{};
    if (RibbonCommand(member, &command)) {
        IDispatch* control = nullptr;
        if (params != nullptr && params->cArgs > 0 && params->rgvarg != nullptr &&
            params->rgvarg[params->cArgs - 1].vt == VT_DISPATCH) {
            // Borrowed from the caller's arguments for the length of this call, so it is not
            // released here.
            control = params->rgvarg[params->cArgs - 1].pdispVal;
        }
        if (hook_ != nullptr) {
            hook_->RunCommand(command, control);
        }
        return S_OK;
    }
    switch (member) {
        case kRibbonGetImage: {
            // The image name; the picture is the method's result.
            const VARIANT* name = params != nullptr && params->cArgs > 0 && params->rgvarg != nullptr
                                      ? &params->rgvarg[params->cArgs - 1]
                                      : nullptr;
            if (name == nullptr || name->vt != VT_BSTR) {
                return E_INVALIDARG;
            }
            IDispatch* picture = nullptr;
            const HRESULT hr =
                RibbonImage(name->bstrVal != nullptr ? std::u16string(name->bstrVal) : u"", &picture);
            if (result != nullptr) {
                VariantInit(result);
                // The picture's reference moves into the result, and clearing the pointer keeps
                // the release below from giving it back twice. When the caller wants no result,
                // that release frees it.
                if (picture != nullptr) {
                    result->vt = VT_DISPATCH;
                    result->pdispVal = picture;
                    picture = nullptr;
                }
            }
            if (picture != nullptr) {
                picture->Release();
            }
            return hr;
        }
        case kRibbonGetIsConnected:
        case kRibbonGetIsMACLEnabled:
        case kRibbonGetIsAllowedToChangePassword:
        case kRibbonGetIsFolderPropertiesEnabled: {
            // (control, out visible): the second argument, by reference.
            VARIANT* visible = params != nullptr && params->cArgs > 1 && params->rgvarg != nullptr
                                   ? &params->rgvarg[params->cArgs - 2]
                                   : nullptr;
            // An argument of another shape is left alone, and the call still succeeds. With a
            // passive add-in the store passed to RibbonVisible is null.
            if (visible != nullptr && visible->vt == (VT_BYREF | VT_BOOL) && visible->pboolVal != nullptr) {
                const bool shown = RibbonVisible(member, hook_ != nullptr ? hook_->Store() : nullptr);
                *visible->pboolVal = shown ? VARIANT_TRUE : VARIANT_FALSE;
            }
            return S_OK;
        }
        default:
            // RibbonLoaded: the ribbon object is not kept (the add-in never invalidates it).
            return S_OK;
    }
}

HRESULT CConnect::OnConnection(IDispatch* application, LONG, IDispatch*, void*) {
    try {
        return Connect(application);
    } catch (const _com_error& error) {
        LogWarning("Add-in: connection failed (0x%08X)", static_cast<unsigned>(error.Error()));
        return error.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        LogError("Add-in: connection failed");
        return E_FAIL;
    }
}

// Every early S_OK before hook_ is set leaves the add-in loaded but passive: no application,
// another host, an unsupported version or no store of this provider. After that the order matters:
// the sinks need the objects obtained just before them, and the job comes last because its action
// works through hook_.
HRESULT CConnect::Connect(IDispatch* applicationArgument) {
    // Remembered first, because Request compares threads with it and posts to it. The host calls
    // this on its UI thread.
    uiThread_.store(GetCurrentThreadId(), std::memory_order_release);
    if (applicationArgument == nullptr) {
        return S_OK;
    }
    ComHeld<outlook::_Application> application;
    if (FAILED(applicationArgument->QueryInterface(outlook::IID__Application,
                                                   reinterpret_cast<void**>(application.Out()))) ||
        !application) {
        return S_OK;
    }
    com::BStr name;
    if (FAILED(application->get_Name(name.Out())) || name.Text() != u"Outlook") {
        return S_OK;  // another host: passive
    }
    com::BStr version;
    const std::u16string versionText =
        SUCCEEDED(application->get_Version(version.Out())) ? version.Text() : u"";
    // Kept in a local until the level and the store are known, so that a return in between leaves
    // hook_ null, which the other methods read as passive.
    auto hook = std::make_unique<OutlookHook>();
    hook->SetLevel(GetOutlookVersionLevel(versionText));
    if (hook->Level() == kLevelUnsupported) {
        return S_OK;
    }
    CMsgStoreWrapper* wrapper = FindStoreWrapper(application.Get());
    if (wrapper == nullptr) {
        LogInfo("Add-in: the profile has no store of this provider; the add-in stays passive");
        return S_OK;
    }
    hook->SetStore(wrapper);
    hook_ = std::move(hook);
    OutlookHook* hook_ptr = hook_.get();

    ConnectTrayIcon(CSorvanTrayIcon::GetInstance(), wrapper);
    hook_ptr->SetOnlineCache(wrapper->HasServerConnection());
    hook_ptr->SetApplication(application.Get());
    // Hosts up to this level get command bars and three more sinks. Disconnect tests the same
    // level, so the two conditions must stay alike.
    const bool old = hook_ptr->Level() <= kLevel2007;
    HRESULT hr = S_OK;
    if (old) {
        if (FAILED(hr = hook_ptr->Advise(3, application.Get())) ||
            FAILED(hr = hook_ptr->Advise(15, application.Get()))) {
            return hr;
        }
    }
    if (FAILED(hr = hook_ptr->Advise(16, application.Get()))) {
        return hr;
    }
    if (old) {
        if (FAILED(hr = hook_ptr->BuildCommandBars())) {
            return hr;
        }
        if (hook_ptr->CommandBars() != nullptr && FAILED(hr = hook_ptr->Advise(1, hook_ptr->CommandBars()))) {
            return hr;
        }
    }
    ComHeld<outlook::_NameSpace> session;
    CheckCom(application->get_Session(session.Out()), outlook::IID__Application);
    hook_ptr->SetNameSpace(session.Get());
    if (FAILED(hr = hook_ptr->Advise(4, session.Get()))) {
        return hr;
    }
    ComHeld<outlook::_Explorer> explorer;
    CheckCom(application->ActiveExplorer(explorer.Out()), outlook::IID__Application);
    if (!explorer) {
        return S_FALSE;  // no explorer: no message hook, no job
    }
    hook_ptr->SetExplorer(explorer.Get());
    if (FAILED(hr = hook_ptr->Advise(2, explorer.Get()))) {
        return hr;
    }
    // Thread messages belong to no window, so the host's own loop would drop them undelivered;
    // this hook sees them as they are taken from the queue. If it cannot be installed the
    // connection goes on, but a posted request then waits until one made on the UI thread runs
    // everything pending.
    messageHook_ = SetWindowsHookExW(WH_GETMESSAGE, &CConnect::MessageHookProc, nullptr, UIThread());
    if (messageHook_ == nullptr) {
        LogWarning("Add-in: the message hook cannot be installed (%u)",
                   static_cast<unsigned>(GetLastError()));
    }
    // Kept for CancelJob, since the job id means something only to the cron that gave it.
    cron_ = AddinCron();
    Cron* cron = cron_;
    // The job captures no pointer to this object: each run goes through RequestUIThreadAction,
    // which finds the instance or returns false.
    auto* job = new ABSyncJob([] { return RequestUIThreadAction(0); }, [cron] { return cron->Now(); });
    const int id = cron->ScheduleAt(job, cron->Now() + kFirstJobRunSeconds);
    // A refused job still belongs to this method. An accepted one belongs to the cron until Cancel
    // hands it back.
    if (id <= 0) {
        delete job;
    } else {
        jobId_.store(static_cast<std::uint32_t>(id), std::memory_order_release);
    }
    return hr;
}

HRESULT CConnect::OnDisconnection(LONG, void*) {
    try {
        Disconnect();
    } catch (...) {
        LogError("Add-in: disconnection failed");
    }
    return S_OK;
}

// Takes the connection down from the outside in: first the message hook and the job, which bring
// in new work, then the upgrade task, then the sinks and hook_ that the work uses. Steps for
// things never set up are skipped, so a passive add-in passes through as well.
void CConnect::Disconnect() {
    if (messageHook_ != nullptr) {
        (void)UnhookWindowsHookEx(static_cast<HHOOK>(messageHook_));
        messageHook_ = nullptr;
    }
    // Only the add-in's own job: the providers still use the process's cron.
    CancelJob();
    // The task holds its own wrapper reference; it must not outlive the connection it serves.
    upgrade_.Stop();
    if (hook_ != nullptr) {
        if (hook_->Level() <= kLevel2007) {
            hook_->ReleaseCommandBars();
            hook_->Unadvise(3, hook_->Application());
            hook_->Unadvise(15, hook_->Application());
        }
        // The sinks go before hook_ is reset because hook_ supplies the objects they were advised
        // on.
        hook_->Unadvise(16, hook_->Application());
        hook_->Unadvise(2, hook_->Explorer());
        hook_->Unadvise(4, hook_->NameSpace());
        hook_.reset();
        CSorvanTrayIcon::GetInstance()->ClearStore();
    }
    // From here Request refuses, and a calendar thread that is still waiting will post nothing.
    // That thread itself is stopped later, in FinalRelease.
    uiThread_.store(kNoUIThread, std::memory_order_release);
}

// Called by Disconnect and by action 0; the exchange lets just one of them have the id, so the job
// is deleted once. Waiting for a run does not lock up the UI thread, because the job's request
// from another thread posts its message and does not wait for an answer.
void CConnect::CancelJob() {
    const std::uint32_t id = jobId_.exchange(kNoJob);
    if (id == kNoJob || cron_ == nullptr) {
        return;
    }
    // Waits for a run in progress; the job is then the caller's.
    SignalableCronJob* job = cron_->Cancel(id);
    delete job;
}

HRESULT CConnect::OnAddInsUpdate(void*) {
    return S_OK;
}

HRESULT CConnect::OnBeginShutdown(void*) {
    return S_OK;
}

HRESULT CConnect::OnStartupComplete(void*) {
    try {
        if (hook_ == nullptr) {
            return S_OK;
        }
        if (!upgrade_.Running()) {
            UpgradeOptions options;
            options.product = BrandingTextUtf8(BrandingText::kBrandName);
            options.installFolder = GetInstallPath();
            options.level = hook_->Level();
            // Quitting is asked for as UI action 1, so the upgrade task does not touch the
            // application object from its own thread.
            options.quit = [] { (void)RequestUIThreadAction(1); };
            (void)upgrade_.Start(hook_->Store(), options);
        }
        // The flag is not reset on disconnection, so an object starts this thread once; assigning
        // to a std::thread that is still joinable would end the process.
        if (hook_->HasServerConnection() && !calendarStarted_) {
            calendarStarted_ = true;
            Cron* clock = AddinCron();
            // Taken before the thread starts, so the time needed to start it counts towards the
            // delay.
            const std::int64_t start = NowMillisOf(clock);
            const std::int64_t delay = CalendarCheckDelayMillis();
            calendarThread_ =
                std::thread([this, clock, start, delay] { CalendarThreadRun(clock, start, delay); });
        }
    } catch (...) {
        LogError("Add-in: start-up completion failed");
    }
    return S_OK;
}

// Waits in steps of 100 ms, because the cron's clock may move apart from real time and has to be
// read again. With a start of 1000000 and a delay of 15000, the check is due once the clock reads
// 1015000. No reference is held during the wait, so this thread does not keep the add-in alive.
void CConnect::CalendarThreadRun(Cron* clock, std::int64_t start, std::int64_t delay) {
    try {
        for (;;) {
            {
                std::unique_lock lock(calendarLock_);
                // The wait answers with the predicate's value: true for a stop, false for a poll
                // interval that simply ran out.
                if (calendarWake_.wait_for(lock, kCalendarPoll, [this] { return calendarStop_; })) {
                    return;  // the add-in goes
                }
            }
            const std::int64_t waited = NowMillisOf(clock) - start;
            // A clock set back ends the wait too, rather than stretching it.
            if (waited >= delay || waited < 0) {
                break;
            }
        }
        // The reference is taken just for the hand-over. Null means that the last one is gone and
        // FinalRelease is waiting for this thread to return.
        CConnect* instance = Instance();
        if (instance == nullptr) {
            return;
        }
        const DWORD ui = instance->UIThread();
        if (ui != kNoUIThread) {
            // The flag goes up before the message is posted, so the UI thread finds it when the
            // message arrives. The check itself runs there as action 3.
            instance->pending_[3].store(true);
            (void)PostThreadMessageW(ui, kUIActionMessage, 0, 0);
        }
        instance->Release();  // may be the last: nothing of the instance is used after it
    } catch (...) {
        LogError("Add-in: the calendar thread failed");
    }
}

HRESULT CConnect::GetCustomUI(BSTR ribbonId, BSTR* xml) {
    if (xml == nullptr) {
        return E_POINTER;
    }
    try {
        // Only the explorer's ribbon of an actively connected add-in; inspectors get nothing.
        if (hook_ == nullptr || hook_->Store() == nullptr || ribbonId == nullptr ||
            std::u16string(ribbonId) != kExplorerRibbonId) {
            return S_OK;
        }
        std::u16string document;
        // The document depends on the host's level and on whether the account may be edited. The
        // allocated string passes to the caller.
        if (LoadRibbonXml(AddinModule(), hook_->Level(), hook_->Store()->GetNoEditAccountInfo() != 0,
                          &RibbonText, &document)) {
            *xml = document.empty() ? nullptr
                                    : SysAllocStringLen(document.data(), static_cast<UINT>(document.size()));
        }
    } catch (...) {
        LogError("Add-in: the ribbon's document could not be made");
    }
    return S_OK;
}

// Gives the add-in's state as one line of text, reached through kDispidReport. The buffer is
// fixed, and snprintf cuts a longer text short instead of writing past it.
std::u16string CConnect::Report() {
    char text[480];
    if (hook_ == nullptr) {
        std::snprintf(text, sizeof text, "level %d; passive", static_cast<int>(kLevelUnsupported));
    } else {
        OutlookHook::Counters& counts = hook_->Count();
        std::snprintf(text, sizeof text,
                      "level %d; sinks %d; actions %d %d %d %d; selection changes %d; commands %d; pulls %d; "
                      "pushes %d; job %s; calendar check %s",
                      hook_->Level(), hook_->ConnectedSinks(), ActionRuns(0), ActionRuns(1), ActionRuns(2),
                      ActionRuns(3), counts.selectionChanges.load(), counts.commands.load(),
                      counts.pulls.load(), counts.pushes.load(), JobId() != kNoJob ? "scheduled" : "none",
                      calendarOutcome_.c_str());
    }
    return win32::Utf8ToUtf16(text);
}

// Each action has one flag, not a queue: two requests made before the UI thread gets to them lead
// to one run. Off the UI thread true means just that the message was posted; on it, this action
// and any others pending have been run before the return. If posting fails, the flag stays up and
// a later RunPending takes it.
bool CConnect::Request(int action) {
    if (action < 0 || action >= kUIActionCount) {
        return false;
    }
    const DWORD ui = UIThread();
    if (ui == kNoUIThread) {
        return false;
    }
    pending_[action].store(true, std::memory_order_release);
    if (GetCurrentThreadId() != ui) {
        return PostThreadMessageW(ui, kUIActionMessage, 0, 0) != FALSE;
    }
    RunPending();
    return true;
}

// Runs what is flagged in order of action number, not of request. Each flag is cleared before its
// action starts, so a request arriving during the run is kept, and an action that pumps messages
// is not entered again for the same request. A failing action is logged and the next one still
// runs.
void CConnect::RunPending() {
    if (GetCurrentThreadId() != UIThread()) {
        return;
    }
    for (int action = 0; action < kUIActionCount; ++action) {
        if (!pending_[action].exchange(false, std::memory_order_acq_rel)) {
            continue;
        }
        try {
            RunAction(action);
        } catch (const _com_error& error) {
            LogWarning("Add-in: UI action %d failed (0x%08X)", action, static_cast<unsigned>(error.Error()));
        } catch (...) {
            LogError("Add-in: UI action %d failed", action);
        }
    }
}

void CConnect::RunAction(int action) {
    // Counted before the work, so the report's numbers include runs that failed or found no hook.
    actionRuns_[action].fetch_add(1);
    switch (action) {
        case 0:
            // An answer of 0 ends the repeating job; other answers leave it scheduled.
            if (hook_ != nullptr && hook_->SyncAddressBookFolders() == 0) {
                CancelJob();
            }
            break;
        case 1: {
            outlook::_Application* application =
                hook_ != nullptr ? hook_->GetApplicationOnUIThread() : nullptr;
            if (application != nullptr) {
                const HRESULT hr = application->Quit();
                // Released before the result is looked at, so the reference is given back whatever
                // Quit answered.
                application->Release();
                CheckCom(hr, outlook::IID__Application);
            }
            break;
        }
        case 2:
            if (hook_ != nullptr) {
                hook_->RefreshCurrentSelectedFolder();
            }
            break;
        case 3:
            (void)CalendarCheck();
            break;
        default:
            break;
    }
}

// Returns -1 when there is no hook, store, server or settings, 0 when the account has switched the
// check off, and otherwise what RunCalendarOptionsCheck answers. The -1 paths leave
// calendarOutcome_ as it was, so the report keeps the earlier outcome.
int CConnect::CalendarCheck() {
    if (hook_ == nullptr || hook_->Store() == nullptr) {
        return -1;
    }
    CMsgStoreWrapper* wrapper = hook_->Store();
    ProfileContext* context = wrapper->Context();
    IMsgStore* server = context != nullptr ? context->GetRemoteBackEnd(wrapper->SpoolerSide()) : nullptr;
    if (server == nullptr) {
        return -1;
    }
    const bool off = CalendarCheckSwitchedOff(server);
    server->Release();
    if (off) {
        calendarOutcome_ = "switched off";
        return 0;  // the account's settings switched the check off
    }
    std::unique_ptr<ConnectionSettings> settings = context->GetConnectionSettings();
    if (settings == nullptr) {
        return -1;
    }
    settings->context = context;
    CalendarCheckReport report;
    // Found from the address of a function in this module, which gives the add-in's own path and
    // not that of the host's executable.
    const std::string module = com::ModulePathOf(reinterpret_cast<const void*>(&RestartHostThread));
    // The host's calendar: its server ids, and in cached mode its local folder, whose view
    // messages go when the server's options are taken.
    CalendarFolder calendar;
    outlook::MAPIFolder* hostCalendar = nullptr;
    outlook::_NameSpace* nameSpace = hook_->NameSpace();
    if (nameSpace != nullptr &&
        SUCCEEDED(nameSpace->GetDefaultFolder(outlook::olFolderCalendar, &hostCalendar)) &&
        hostCalendar != nullptr) {
        if (GetServerFolderIds(wrapper, hostCalendar, &calendar.owner, &calendar.folder, nullptr, nullptr) !=
            0) {
            // A failed lookup may have filled one id and not the other, so both go back to zero.
            calendar.owner = calendar.folder = 0;
        }
        if (wrapper->OfflineStore() != nullptr) {
            calendar.local = OpenHostFolder(wrapper, hostCalendar, MAPI_MODIFY);
        }
        hostCalendar->Release();
    }
    const int result = RunCalendarOptionsCheck(
        *settings, hook_->Level(), calendar, [this, module] { StartRestart(module); }, &report);
    // The folder must stay open until the check has returned, so it is released only here.
    if (calendar.local != nullptr) {
        calendar.local->Release();
    }
    calendarOutcome_ = CalendarCheckOutcome(result, report);
    return result;
}

// The path is copied into the thread, and nothing of this object is captured, because FinalRelease
// detaches the thread and it may outlive the add-in. A finished thread still counts as joinable,
// so a second request is ignored even then.
void CConnect::StartRestart(const std::string& modulePath) {
    if (restartThread_.joinable()) {
        return;  // one restart a connection
    }
    restartThread_ = std::thread([modulePath] {
        try {
            RestartHostThread(modulePath);
        } catch (...) {
            LogError("Add-in: the restart thread failed");
        }
    });
}

LRESULT CConnect::MessageHookProc(int code, WPARAM wParam, LPARAM lParam) {
    try {
        const auto* message = reinterpret_cast<const MSG*>(lParam);
        // wParam is nonzero when the message is being removed from the queue. A mere peek shows
        // the same message again later, so it is passed over.
        if (code == HC_ACTION && message != nullptr && wParam != 0 && message->message == kUIActionMessage) {
            RunPendingUIActions();
        }
    } catch (...) {
        LogError("Add-in: the message hook's actions failed");
    }
    // Called in each case, after an error too, so that other hooks on this thread still see the
    // message.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// COM makes the object through CConnect::Create. The "Apartment" model keeps its interface calls
// on the thread that created it, which is why hook_ is used without a lock.
std::vector<com::ClassEntry> AddinClassEntries() {
    return {com::ClassEntry{CLSID_Connect, "Connect Class", "tarnid.Connect.1", "tarnid.Connect", "Apartment",
                            true, &CConnect::Create, ""}};
}

// The key's last part must equal the version-independent name in AddinClassEntries, because
// Outlook uses it to find the class to load.
std::vector<com::ExtraKey> AddinExtraKeys() {
    return {com::ExtraKey{std::string(kOutlookAddinsKey) + "\\tarnid.Connect",
                          {com::RegistryValue{"Description", REG_SZ, "Sorvan Add-in", 0},
                           com::RegistryValue{"FriendlyName", REG_SZ, "Sorvan Outlook Connector Add-in", 0},
                           com::RegistryValue{"LoadBehavior", REG_DWORD, "", 3}}}};
}

// Made on first use and never deleted, so an add-in object that is destroyed late can still call
// Unlock on it.
com::ClassTable& AddinClassTable() {
    static auto* table = new com::ClassTable(AddinClassEntries(), kAddinAppId, "tarnid", AddinExtraKeys());
    return *table;
}

}  // namespace sorvan
