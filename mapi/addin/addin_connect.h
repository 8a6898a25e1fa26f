// CConnect: the COM add-in object the host loads. It decides whether the add-in works at all in
// the host (its name, its version level, the provider's store wrapper among the host's stores),
// creates the OutlookHook with its sinks, shows the tray icon, installs the message hook through
// which other threads run work on the host's UI thread, and schedules the address-list job. On
// disconnection it undoes all of it. It also answers the ribbon's callbacks by name and DISPID.
//
// One instance per process: a second creation fails with E_FAIL. Other threads reach the live
// instance only through Instance(), which hands out a counted reference taken under a lock, so
// the instance cannot go while they use it.
//
// UI actions: RequestUIThreadAction(n) from any thread sets pending flag n (atomic) and posts
// thread message 0x1AE0 to the UI thread, whose WH_GETMESSAGE hook runs the pending actions
// there; on the UI thread itself they run at once. 0: the address-list driver (its job cancelled
// when the driver answers 0); 1: the host's Quit; 2: the current folder to the profile context;
// 3: the calendar options check.
//
// Threading: the COM methods run on the host's UI thread; Instance and RequestUIThreadAction on
// any thread. No exception leaves a COM method, the hook procedure or a thread of the add-in.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/addin/outlook_hook.h"
#include "mapi/addin/upgrade_task.h"
#include "mapi/managepermissions/folder_operations.h"
#include "platform/com/class_table.h"
#include "platform/outlook/outlook.h"
#include "platform/ui/window.h"

namespace sorvan {

class ABSyncJob;
class Cron;

inline constexpr CLSID CLSID_Connect = {0x67BAD956, 0xDE55, 0x405B, {0xB8, 0x85, 0x73, 0x4C, 0x18, 0xFB, 0x43, 0x36}};
// The ribbon callbacks' dispinterface.
inline constexpr IID DIID_IRibbonCallback = {
    0xCE895442, 0x9981, 0x4315, {0xAA, 0x85, 0x4B, 0x9A, 0x5C, 0x77, 0x39, 0xD8}};
inline constexpr GUID kAddinAppId = {0xA3B1E0C2, 0x5F44, 0x4D1E, {0x9B, 0x7A, 0x2C, 0x6E, 0x81, 0xD0, 0xF5, 0xA9}};
// The add-in's own member beside the ribbon's: "SorvanReport", a text of what it did.
inline constexpr DISPID kDispidReport = 1000;
// The add-in's second own member, "SorvanServerRules": the rules editor's list, which no command
// of the ribbon or the menus opens.
inline constexpr DISPID kDispidServerRules = 1001;
inline constexpr UINT kUIActionMessage = 0x1AE0;
inline constexpr int kUIActionCount = 4;
inline constexpr DWORD kNoUIThread = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoJob = 0xFFFFFFFF;
inline constexpr char16_t kExplorerRibbonId[] = u"Microsoft.Outlook.Explorer";
// The host's add-in key (under HKEY_LOCAL_MACHINE, or HKEY_CURRENT_USER per user).
inline constexpr char kOutlookAddinsKey[] = "Software\\Microsoft\\Office\\Outlook\\Addins";

// The level of a version text: its first two characters "11", "12", "14", "15", "16" give 0-4;
// anything else 5, after a message box naming the version (text 15010).
int GetOutlookVersionLevel(const std::u16string& version);

// How long after start-up completion the calendar options check is asked, in milliseconds of the
// add-in's cron clock: 15 s, or the whole number from 0 to 3,600,000 that the environment's
// SORVAN_CALENDAR_CHECK_DELAY_MS names (tests that run the add-in for real shorten it); any other
// value is ignored.
std::int64_t CalendarCheckDelayMillis();

// The add-in's coclass and its host key, which the library's class table serves and registers
// beside its other classes.
std::vector<com::ClassEntry> AddinClassEntries();
std::vector<com::ExtraKey> AddinExtraKeys();
// A class table of the add-in's coclass alone.
com::ClassTable& AddinClassTable();

class CConnect final : public outlook::_IDTExtensibility2, public outlook::IRibbonExtensibility {
public:
    // The class table's create function.
    static HRESULT Create(com::ClassTable& table, REFIID riid, void** object);
    // The live instance with a reference for the caller, or null.
    static CConnect* Instance();
    // The cron the address-list job runs on and whose clock the calendar thread waits by (tests:
    // their own; null: the main cron).
    static void SetCron(Cron* cron);

    // ---- IUnknown
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // ---- IDispatch: the ribbon's callbacks, by name (GetIDsOfNames) and DISPID (Invoke).
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;
    // ---- _IDTExtensibility2
    HRESULT OnConnection(IDispatch* application, LONG connectMode, IDispatch* addInInst, void* custom) override;
    HRESULT OnDisconnection(LONG removeMode, void* custom) override;
    HRESULT OnAddInsUpdate(void* custom) override;
    HRESULT OnStartupComplete(void* custom) override;
    HRESULT OnBeginShutdown(void* custom) override;
    // ---- IRibbonExtensibility: the ribbon's document for the explorer of a connected add-in
    // (ribbon.h); S_OK with no document for any other ribbon id or a passive add-in.
    HRESULT GetCustomUI(BSTR ribbonId, BSTR* xml) override;

    OutlookHook* Hook() const { return hook_.get(); }
    DWORD UIThread() const { return uiThread_.load(std::memory_order_acquire); }
    std::uint32_t JobId() const { return jobId_.load(std::memory_order_acquire); }
    bool MessageHookInstalled() const { return messageHook_ != nullptr; }
    // How many times each action ran, for the program's report.
    int ActionRuns(int action) const { return actionRuns_[action].load(); }
    // The level, the sinks, the actions run, the handlers' counts.
    std::u16string Report();

    // Through the live instance: false without one (or disconnected).
    static bool RequestUIThreadAction(int action);
    static void RunPendingUIActions();
    // The UI-action bridge (see the head of the file).
    bool Request(int action);
    void RunPending();
    static LRESULT MessageHookProc(int code, WPARAM wParam, LPARAM lParam);

private:
    explicit CConnect(com::ClassTable& table);
    ~CConnect();
    void FinalRelease();
    HRESULT Connect(IDispatch* application);
    void Disconnect();
    void RunAction(int action);
    void CancelJob();
    // `start`: the milliseconds of `clock` (null: the system's) when start-up completed; `delay`:
    // how many of them to wait.
    void CalendarThreadRun(Cron* clock, std::int64_t start, std::int64_t delay);
    HRESULT InvokeCallback(DISPID member, DISPPARAMS* params, VARIANT* result);
    // UI action 3: the calendar options check; -1 when it did not run.
    int CalendarCheck();
    // The host's restart on a thread of its own (once).
    void StartRestart(const std::string& modulePath);

    mapi::RefCount refs_;
    com::ClassTable& table_;
    std::unique_ptr<OutlookHook> hook_;
    std::atomic<DWORD> uiThread_{kNoUIThread};
    std::array<std::atomic<bool>, kUIActionCount> pending_{};
    std::array<std::atomic<int>, kUIActionCount> actionRuns_{};
    std::atomic<std::uint32_t> jobId_{kNoJob};
    Cron* cron_ = nullptr;
    void* messageHook_ = nullptr;
    // The upgrade task, started once at start-up completion and stopped at disconnection.
    UpgradeThread upgrade_;
    // What the calendar check did (CalendarCheckOutcome), for the report; "not run" before it
    // ran. UI thread only.
    std::string calendarOutcome_ = "not run";
    // The restart thread the calendar check starts; let go at release.
    std::thread restartThread_;
    // The calendar thread: waits 15 s (CalendarCheckDelayMillis) on the cron's clock (ended early
    // when the add-in goes), then asks for action 3.
    std::thread calendarThread_;
    bool calendarStarted_ = false;
    std::mutex calendarLock_;
    std::condition_variable calendarWake_;
    bool calendarStop_ = false;
};

}  // namespace sorvan
