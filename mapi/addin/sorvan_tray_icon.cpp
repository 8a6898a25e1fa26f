/*
 * Drives a notification-area icon for a mail store: it turns sync and connection events into icon
 * changes, animations and balloons, and answers clicks and menu commands. Events enter through
 * ShowBalloon, which decides under lock_ what to show and remember, then hands the text to a Cron
 * job for its channel or shows it directly. Two locks divide the state: lock_ covers the store,
 * filter, animation and last message, while channelLock_ covers the Cron pointer and job ids. The
 * menu commands work on the store given to SetStore, which also loads the user's message filter
 * from the profile; until then they find no store.
 */
#include "mapi/addin/sorvan_tray_icon.h"

#include <cstring>

#include "lib/base/core/log_hook.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/addin/balloon_message.h"
#include "mapi/addin/quota_dialog.h"
#include "mapi/addin/systray_dialog.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/common/profile/service_entry.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/about_dialog.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_library.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr UINT kTrayIconId = 1;
constexpr int kSystrayFilterIndex = 17;  // PR_SYSTRAY_MESSAGE_FILTER among the nineteen
// Categories are bits of the filter and 15 is 1 + 2 + 4 + 8, so this value lets all four bits
// through. A filter of 5 would pass sync (1) and connection (4) but stop a category of 2, because
// 2 & 5 is 0.
constexpr DWORD kAllCategories = 15;

// The channels, by category.
constexpr int kSyncChannel = 0;
constexpr int kConnectionChannel = 1;
constexpr int kOtherChannel = 2;

// Balloon categories and connection states.
constexpr int kCategorySync = 1;
constexpr int kCategoryConnection = 4;
constexpr int kStateConnecting = 1;
constexpr int kStateDisconnected = 2;
constexpr int kStateConnected = 3;

std::u16string ProductCaption() {
    return BrandingTextWide(BrandingText::kProductTitle);
}

}  // namespace

CSorvanTrayIcon* CSorvanTrayIcon::GetInstance() {
    // One instance whichever threads ask first: the language makes the others wait for it.
    static CSorvanTrayIcon* instance = new CSorvanTrayIcon(Environment{Cron::Main(), nullptr, BrandingIcon()});
    return instance;
}

// AttachCron comes last because the jobs it schedules receive this object, whose icons and
// resources are by then in place.
CSorvanTrayIcon::CSorvanTrayIcon(const Environment& environment) : mainIcon_(environment.mainIcon) {
    SetImageLibrary(environment.images);
    // A zero width and height with LR_DEFAULTSIZE ask Windows for its standard icon size. The icon
    // is loaded without LR_SHARED, so this object owns it and the destructor must destroy it;
    // mainIcon_ comes from the caller and is left alone.
    offlineIcon_ = static_cast<HICON>(
        LoadImageW(environment.images != nullptr ? environment.images : BrandingLibrary(), MAKEINTRESOURCEW(kOfflineIconId),
                   IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    RegisterAddinResources();
    AttachCron(environment.cron);
}

CSorvanTrayIcon::~CSorvanTrayIcon() {
    // The jobs hold a pointer to this object, so they are cancelled before anything they could use
    // is torn down.
    DetachCron();
    if (offlineIcon_ != nullptr) {
        DestroyIcon(offlineIcon_);
    }
    RecursiveMutexGuard guard(&lock_);
    if (store_ != nullptr) {
        store_->Release();
        store_ = nullptr;
    }
}

void CSorvanTrayIcon::AttachCron(Cron* cron) {
    std::unique_lock guard(channelLock_);
    // The variant without its own locking is used because channelLock_ is already held here. It
    // also sets each id to 0, which the loop below relies on when scheduling fails.
    DetachCronLocked();
    cron_ = cron;
    if (cron_ == nullptr) {
        return;
    }
    for (std::uint32_t& channel : channelIds_) {
        auto* job = new BalloonMessageJob(this, cron_);
        // Each job is parked at first and runs when SendToChannel signals it.
        const int id = cron_->ScheduleAt(job, kCronParked);
        if (id <= 0) {
            // A job that was not accepted still belongs to this code. Its channel keeps id 0, and
            // SendToChannel then shows that channel's balloons directly.
            delete job;
            continue;
        }
        channel = static_cast<std::uint32_t>(id);
    }
}

void CSorvanTrayIcon::DetachCron() {
    std::unique_lock guard(channelLock_);
    DetachCronLocked();
}

// The caller must hold channelLock_ exclusively. Calling it again is harmless, since ids of 0 are
// skipped.
void CSorvanTrayIcon::DetachCronLocked() {
    for (std::uint32_t& channel : channelIds_) {
        if (channel != 0 && cron_ != nullptr) {
            // Cancel hands the job back, and ownership with it, so it is deleted here.
            delete cron_->Cancel(channel);
        }
        channel = 0;
    }
    cron_ = nullptr;
}

std::uint32_t CSorvanTrayIcon::ChannelId(int channel) {
    std::shared_lock guard(channelLock_);
    return channelIds_[static_cast<std::size_t>(channel)];
}

void CSorvanTrayIcon::ClearStore() {
    CMsgStoreWrapper* store = nullptr;
    {
        RecursiveMutexGuard guard(&lock_);
        // The pointer is taken and cleared in one step, so two threads calling this cannot both
        // release the same reference.
        store = store_;
        store_ = nullptr;
    }
    if (store != nullptr) {
        store->Release();  // outside the lock: a last reference ends the store
    }
}

CMsgStoreWrapper* CSorvanTrayIcon::Store() {
    RecursiveMutexGuard guard(&lock_);
    return store_;
}

DWORD CSorvanTrayIcon::MessageFilter() {
    RecursiveMutexGuard guard(&lock_);
    return messageFilter_;
}

void CSorvanTrayIcon::SetMessageFilter(DWORD filter) {
    RecursiveMutexGuard guard(&lock_);
    messageFilter_ = filter;
}

int CSorvanTrayIcon::AnimationKindNow() {
    RecursiveMutexGuard guard(&lock_);
    return animationKind_;
}

bool CSorvanTrayIcon::OfflineIconShown() {
    RecursiveMutexGuard guard(&lock_);
    return offlineIconShown_;
}

// Returns a copy taken under the lock, so title, text and flags belong to the same message and the
// caller can show them without holding lock_.
CSorvanTrayIcon::LastMessage CSorvanTrayIcon::LastRecorded() {
    RecursiveMutexGuard guard(&lock_);
    return LastMessage{lastTitle_, lastText_, lastInfoFlags_};
}

void CSorvanTrayIcon::SetStore(CMsgStoreWrapper* store) {
    if (store == nullptr) {
        return;
    }
    {
        RecursiveMutexGuard guard(&lock_);
        // The first store wins: a later one is ignored, without taking a reference, until
        // ClearStore has run.
        if (store_ != nullptr) {
            return;
        }
        store->AddRef();
        store_ = store;
    }
    DWORD filter = 0;
    // The profile is read after lock_ has been let go, so other threads are not held up by it. If
    // the read fails, the current filter stays.
    if (ReadMessageFilter(store, &filter)) {
        SetMessageFilter(filter);
    }
}

void CSorvanTrayIcon::EndAnimation() {
    // ShowBalloon calls this while it already holds lock_, which works because the mutex is
    // recursive.
    RecursiveMutexGuard guard(&lock_);
    StopAnimation();
    animationKind_ = kNoAnimation;
}

// Expects lock_ to be held, as it is in ShowBalloon, and any running animation to have been ended
// first.
void CSorvanTrayIcon::StartAnimationKind(AnimationKind kind) {
    if (kind == kSyncAnimation) {
        LoadAnimation(kSyncAnimationFirst, kSyncAnimationLast);
    } else {
        LoadAnimation(kConnectAnimationFirst, kConnectAnimationLast);
    }
    animationKind_ = kind;
    if (!StartAnimation(kAnimationIntervalMs, -1)) {
        // A failed start is recorded as no animation, so the next sync message tries again instead
        // of taking the animation as running.
        animationKind_ = kNoAnimation;
    }
}

// Reads the last message without locking, so the caller must hold lock_. Flags are not compared:
// the same title and text with another icon still count as a repeat.
bool CSorvanTrayIcon::RepeatsLast(const std::u16string& title, const std::u16string& text) {
    return text == lastText_ && title == lastTitle_;
}

// Returns 0 when no balloon is sent, 1 when a channel took it, and otherwise the result of
// ShowInfoTip. Icon and animation changes happen even if the filter blocks the balloon. The force
// flag overrides the repeat check only for categories other than sync and connection.
int CSorvanTrayIcon::ShowBalloon(const std::u16string& titleGiven, const std::u16string& textGiven, DWORD infoFlags,
                                 int category, bool force, int connectionState) {
    // Cutting comes first, so the repeat check compares the same shortened forms that are recorded
    // below.
    const std::u16string title = CutBalloonText(titleGiven, 62, 60);
    const std::u16string text = CutBalloonText(textGiven, 249, 250);
    // Loaded once, on the first call, and kept for the rest of the process.
    static const std::u16string syncFinished = AddinText(kTextSyncFinished);

    int channel = -1;
    {
        // The decisions and the record are one step under the lock: two threads sending the same
        // message at once send it once.
        RecursiveMutexGuard guard(&lock_);
        if (category == kCategorySync) {
            // While the offline icon is up, sync messages are dropped entirely: no animation
            // replaces the icon, and the last recorded message stays as it was.
            if (offlineIconShown_) {
                return 0;
            }
            if (animationKind_ != kSyncAnimation) {
                if (animationKind_ != kNoAnimation) {
                    EndAnimation();
                }
                StartAnimationKind(kSyncAnimation);
            }
            // The finished text is recognised by searching the message for it. The empty check
            // matters because find with an empty string matches at position 0, which would end the
            // animation on every sync message.
            if (!syncFinished.empty() && text.find(syncFinished) != std::u16string::npos) {
                EndAnimation();
            }
            if ((messageFilter_ & kCategorySync) != 0 && !RepeatsLast(title, text)) {
                channel = kSyncChannel;
            }
        } else if (category == kCategoryConnection) {
            switch (connectionState) {
            case kStateDisconnected:
                if (animationKind_ != kNoAnimation) {
                    EndAnimation();
                }
                // The animation is stopped before the icon is set, so that its frames do not
                // replace the offline icon.
                SetIcon(kTrayIconId, offlineIcon_);
                offlineIconShown_ = true;
                break;
            case kStateConnecting:
                if (animationKind_ != kNoAnimation) {
                    EndAnimation();
                }
                StartAnimationKind(kConnectAnimation);
                break;
            case kStateConnected:
                // Only the connecting animation ends here; a sync animation that is running keeps
                // its state.
                if (animationKind_ == kConnectAnimation) {
                    EndAnimation();
                }
                SetIcon(kTrayIconId, mainIcon_);
                offlineIconShown_ = false;
                break;
            default:
                break;
            }
            if ((messageFilter_ & kCategoryConnection) != 0 && !RepeatsLast(title, text)) {
                // Connecting is shown by the animation alone and never gets a balloon.
                if (connectionState == kStateConnecting) {
                    return 0;
                }
                channel = kConnectionChannel;
            }
        } else if ((static_cast<DWORD>(category) & messageFilter_) != 0 && (force || !RepeatsLast(title, text))) {
            channel = kOtherChannel;
        }
        // Messages are recorded even when the filter stopped them, so a click on the icon can
        // still show them. Connecting is left out, so the text from before the attempt stays: a
        // "disconnected" balloon followed by a retry and the same text again counts as a repeat.
        if (connectionState != kStateConnecting) {
            lastTitle_ = title;
            lastText_ = text;
            lastInfoFlags_ = infoFlags;
        }
    }
    // Sending happens after lock_ is released, so channelLock_ is not taken while lock_ is held.
    return channel < 0 ? 0 : SendToChannel(channel, title, text, infoFlags);
}

int CSorvanTrayIcon::SendToChannel(int channel, const std::u16string& title, const std::u16string& text,
                                   DWORD infoFlags) {
    BalloonMessageSignal signal(&title, &text, infoFlags);
    {
        // The shared lock is kept through Signal, so DetachCron cannot cancel the job between
        // reading its id and using it, while several threads may still send at once.
        std::shared_lock guard(channelLock_);
        const std::uint32_t id = channelIds_[static_cast<std::size_t>(channel)];
        if (id != 0 && cron_ != nullptr && cron_->Signal(id, &signal, false) == 0) {
            return 1;
        }
    }
    // Reached when there is no Cron, the channel has no job, or the signal was refused; the
    // balloon is then shown from the calling thread.
    return ShowInfoTip(kTrayIconId, title, text, infoFlags, BalloonMessageJob::kBalloonTimeout);
}

void CSorvanTrayIcon::ShowLastBalloon() {
    LastMessage last = LastRecorded();
    if (!last.title.empty()) {
        ShowInfoTip(kTrayIconId, last.title, last.text, last.infoFlags, BalloonMessageJob::kBalloonTimeout);
    }
}

void CSorvanTrayIcon::OnRButtonDown(UINT /*id*/, POINT point) {
    RegisterAddinResources();
    HMENU menu = ::LoadMenuW(LanguageLibrary(), MAKEINTRESOURCEW(kTrayMenu));
    if (menu == nullptr) {
        return;
    }
    // The window must be in the foreground before the menu opens, or Windows would not close the
    // menu when the user clicks elsewhere. The choice arrives at Window() as WM_COMMAND.
    // DestroyMenu on the loaded menu also frees this popup.
    if (HMENU popup = ::GetSubMenu(menu, 0)) {
        ::SetForegroundWindow(Window());
        ::TrackPopupMenu(popup, TPM_RIGHTBUTTON, point.x, point.y, 0, Window(), nullptr);
    }
    ::DestroyMenu(menu);
}

void CSorvanTrayIcon::OnLButtonUp(UINT /*id*/, POINT /*point*/) {
    // Sync progress appears only with a server connection and an offline store; the last balloon
    // is shown either way.
    if (CMsgStoreWrapper* store = Store(); store != nullptr && store->HasServerConnection() &&
                                           store->Context() != nullptr &&
                                           store->Context()->HasStore(ProfileContext::kOfflineStore)) {
        if (std::shared_ptr<MsgStoreSync> sync = store->Context()->Synchroniser()) {
            sync->ShowSyncProgress(true, false, 0);
        }
    }
    ShowLastBalloon();
}

void CSorvanTrayIcon::OnCommand(UINT command) {
    switch (command) {
    case kCommandQuota: OnQuota(); break;
    case kCommandNotifications: OnNotificationSettings(); break;
    case kCommandResync: OnResync(); break;
    case kCommandAbout: OnAbout(); break;
    default: break;
    }
}

void CSorvanTrayIcon::OnQuota() {
    CMsgStoreWrapper* store = Store();
    IMsgStore* remote = store != nullptr && store->Context() != nullptr
                            ? store->Context()->GetRemoteBackEnd(store->SpoolerSide())
                            : nullptr;
    // The cast gives null both for a missing back end and for one of another type, so a single
    // test covers both. The reference from GetRemoteBackEnd must be released on each path: through
    // remote here, through server after the quota is read.
    auto* server = dynamic_cast<CMsgStore*>(remote);
    if (server == nullptr || server->BackEnd() == nullptr) {
        if (remote != nullptr) {
            remote->Release();
        }
        const std::u16string text = AddinText(kTextNoQuotaConnection);
        const std::u16string caption = ProductCaption();
        (void)::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
        return;
    }
    ULONG used = 0;
    ULONG limit = 0;
    ULONG messages = 0;
    ULONG messageLimit = 0;
    const HRESULT hr = server->BackEnd()->GetQuota("", &used, &limit, &messages, &messageLimit);
    server->Release();
    if (FAILED(hr)) {
        LogWarning("Tray: the quota could not be read (0x%08X)", static_cast<unsigned>(hr));
        return;
    }
    CUsedQuotaDlg dialog(used, limit, messages, messageLimit);
    (void)dialog.DoModal();
}

void CSorvanTrayIcon::OnNotificationSettings() {
    // The dialog edits this local copy, so cancelling leaves the active filter untouched.
    DWORD filter = MessageFilter();
    CSystryDlg dialog(&filter);
    if (dialog.DoModal() != IDOK) {
        return;
    }
    SetMessageFilter(filter);
    if (CMsgStoreWrapper* store = Store()) {
        // Failures are silent: the filter keeps its new value until the process ends.
        (void)SaveMessageFilter(store, filter);
    }
}

void CSorvanTrayIcon::OnResync() {
    CMsgStoreWrapper* store = Store();
    const std::u16string caption = ProductCaption();
    // Without an offline store there is nothing to synchronise again, so the user gets an error
    // before any question is asked.
    if (store == nullptr || store->Context() == nullptr ||
        !store->Context()->HasStore(ProfileContext::kOfflineStore)) {
        const std::u16string text = AddinText(kTextResyncNoOfflineStore);
        (void)::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
        return;
    }
    const std::u16string question = AddinText(kTextResyncQuestion);
    if (::MessageBoxW(nullptr, question.c_str(), caption.c_str(),
                      MB_SYSTEMMODAL | MB_ICONQUESTION | MB_OKCANCEL) != IDOK) {
        return;
    }
    const HRESULT hr = store->Context()->ResyncMailbox();
    if (FAILED(hr)) {
        LogWarning("Tray: the mailbox could not be synchronised again (0x%08X)", static_cast<unsigned>(hr));
    }
    const std::u16string text = AddinText(FAILED(hr) ? kTextResyncFailed : kTextResyncDone);
    (void)::MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                        FAILED(hr) ? MB_SYSTEMMODAL | MB_ICONERROR : MB_SYSTEMMODAL);
}

void CSorvanTrayIcon::OnAbout() {
    CAboutDlg dialog;
    (void)dialog.DoModal();
}

// Returns false and leaves *filter unchanged if the section or its values cannot be read. A
// profile that was read but lacks the property gives true with all categories on.
bool ReadMessageFilter(CMsgStoreWrapper* store, DWORD* filter) {
    LPPROFSECT section = nullptr;
    if (store == nullptr || FAILED(OpenServiceProfileSection(store->OwnerSupport(), &section))) {
        return false;
    }
    LPSPropValue values = nullptr;
    const HRESULT hr = ReadServiceValues(section, &values);
    section->Release();
    if (FAILED(hr) || values == nullptr) {
        MAPIFreeBuffer(values);
        return false;
    }
    // This refers into the MAPI buffer, so the value is copied to *filter before the buffer is
    // freed. The tag is checked because MAPI puts an error tag in the slot of a property it could
    // not return.
    const SPropValue& value = values[kSystrayFilterIndex];
    *filter = value.ulPropTag == PR_SYSTRAY_MESSAGE_FILTER ? static_cast<DWORD>(value.Value.l) : kAllCategories;
    MAPIFreeBuffer(values);
    return true;
}

// Reads the whole set of service values, changes the one slot and writes the set back, so the
// other settings keep their values.
bool SaveMessageFilter(CMsgStoreWrapper* store, DWORD filter) {
    LPPROFSECT section = nullptr;
    if (store == nullptr || FAILED(OpenServiceProfileSection(store->OwnerSupport(), &section))) {
        return false;
    }
    LPSPropValue values = nullptr;
    HRESULT hr = ReadServiceValues(section, &values);
    if (SUCCEEDED(hr) && values != nullptr) {
        values[kSystrayFilterIndex].ulPropTag = PR_SYSTRAY_MESSAGE_FILTER;
        values[kSystrayFilterIndex].Value.l = static_cast<LONG>(filter);
        hr = SetServiceValues(section, values);
        if (SUCCEEDED(hr)) {
            // Changes to a profile section are not permanent until SaveChanges succeeds, so its
            // result decides the return value.
            hr = section->SaveChanges(0);
        }
    } else if (SUCCEEDED(hr)) {
        // A successful read that returned no array saved nothing, so it is turned into a failure.
        hr = E_FAIL;
    }
    MAPIFreeBuffer(values);
    section->Release();
    return SUCCEEDED(hr);
}

}  // namespace sorvan
