// CSorvanTrayIcon: the product's notification-area icon, one per process (GetInstance). It
// shows the connection's state (the main icon, the offline icon, a connecting and a
// synchronising animation), the balloons that any thread of the provider sends through
// ShowBalloon (cut, filtered by the user's categories, not repeated, paced by three channels on
// the main cron), the last balloon again on a left click, and a menu on a right click: mailbox
// quota (32780), notification settings (32781), resynchronise (32990) and about (32782).
//
// Threading: ShowBalloon may be called on any thread; the window, its timer, its menu and the
// dialogs the commands open run on the thread that added the icon (Outlook's UI thread). The
// last message, the animation state and the icon records are guarded by the icon's lock, which
// is never held while a channel is signalled (the channel's run takes it to show its balloon).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/base/jobs/cron.h"
#include <shared_mutex>
#include "mapi/addin/sys_tray_icon.h"

namespace sorvan {

class CMsgStoreWrapper;

// Icons of the branding library.
inline constexpr UINT kOfflineIconId = 105;
inline constexpr UINT kSyncAnimationFirst = 120;
inline constexpr UINT kSyncAnimationLast = 127;
inline constexpr UINT kConnectAnimationFirst = 129;
inline constexpr UINT kConnectAnimationLast = 136;
// The menu commands.
inline constexpr UINT kCommandQuota = 32780;
inline constexpr UINT kCommandNotifications = 32781;
inline constexpr UINT kCommandAbout = 32782;
inline constexpr UINT kCommandResync = 32990;
// The animations' frame interval.
inline constexpr UINT kAnimationIntervalMs = 100;

class CSorvanTrayIcon : public CSysTrayIcon {
public:
    enum AnimationKind : int { kNoAnimation = 0, kSyncAnimation = 1, kConnectAnimation = 2 };

    // What an icon is made with: the cron of its channels, the library of its icons and the
    // main icon. GetInstance takes the main cron and the branding library's.
    struct Environment {
        Cron* cron = nullptr;
        HMODULE images = nullptr;
        HICON mainIcon = nullptr;
    };

    // The process's icon, made on first use by whichever thread asks first.
    static CSorvanTrayIcon* GetInstance();

    // An icon of its own (tests): its channels are scheduled parked on the environment's cron
    // (a channel that cannot be scheduled leaves its messages to be shown directly).
    explicit CSorvanTrayIcon(const Environment& environment);
    // Cancels the channels.
    ~CSorvanTrayIcon() override;

    // Schedules the three channels parked on `cron` (after cancelling those on a cron attached
    // before); a channel that cannot be scheduled leaves its messages to be shown directly. The
    // provider runtime attaches the main cron once its workers run and detaches it before they
    // stop, so that no channel outlives its cron.
    void AttachCron(Cron* cron);
    void DetachCron();

    // Keeps the store (one reference) and reads the category filter from its profile; ignored
    // when a store is set already or `store` is null.
    void SetStore(CMsgStoreWrapper* store);
    // Lets the store go (the add-in's disconnection): a logoff then ends it.
    void ClearStore();
    // The user's categories (PR_SYSTRAY_MESSAGE_FILTER); tests and the settings command set it.
    DWORD MessageFilter();
    void SetMessageFilter(DWORD filter);

    // Any thread. Returns 1 when the message went to a channel, the shell's result when it was
    // shown directly, 0 when nothing was shown.
    int ShowBalloon(const std::u16string& title, const std::u16string& text, DWORD infoFlags, int category,
                    bool force, int connectionState);
    void EndAnimation();
    // The last message recorded, again (timeout 10 s); nothing before the first.
    void ShowLastBalloon();

    // For tests.
    int AnimationKindNow();
    bool OfflineIconShown();
    struct LastMessage {
        std::u16string title;
        std::u16string text;
        DWORD infoFlags = 0;
    };
    LastMessage LastRecorded();
    std::uint32_t ChannelId(int channel);
    HICON MainIcon() const { return mainIcon_; }
    HICON OfflineIcon() const { return offlineIcon_; }

    void OnRButtonDown(UINT id, POINT point) override;
    void OnLButtonUp(UINT id, POINT point) override;
    void OnCommand(UINT command) override;

    // The commands, on the window's thread.
    void OnQuota();
    void OnNotificationSettings();
    void OnResync();
    void OnAbout();

private:
    // Sends to the channel, else shows directly.
    int SendToChannel(int channel, const std::u16string& title, const std::u16string& text, DWORD infoFlags);
    void StartAnimationKind(AnimationKind kind) REQUIRES(lock_);
    // Whether title and text repeat the last message.
    bool RepeatsLast(const std::u16string& title, const std::u16string& text) REQUIRES(lock_);
    CMsgStoreWrapper* Store();

    void DetachCronLocked();

    // Guards the cron and the channels' ids: shared while a channel is signalled, exclusive
    // while they change.
    std::shared_mutex channelLock_;
    Cron* cron_ = nullptr;
    std::array<std::uint32_t, 3> channelIds_{};
    HICON mainIcon_;
    HICON offlineIcon_ = nullptr;
    std::u16string lastText_ GUARDED_BY(lock_);
    std::u16string lastTitle_ GUARDED_BY(lock_);
    DWORD lastInfoFlags_ GUARDED_BY(lock_) = 0;
    CMsgStoreWrapper* store_ GUARDED_BY(lock_) = nullptr;
    DWORD messageFilter_ GUARDED_BY(lock_) = 0;
    int animationKind_ GUARDED_BY(lock_) = kNoAnimation;
    bool offlineIconShown_ GUARDED_BY(lock_) = false;
};

// The category filter of the store's profile: the service section's PR_SYSTRAY_MESSAGE_FILTER,
// 15 when the section holds none; false (and *filter untouched) when the section cannot be read.
bool ReadMessageFilter(CMsgStoreWrapper* store, DWORD* filter);
// Writes the filter into the store's profile (the service section's nineteen values read, the
// filter set, saved); false on any failure.
bool SaveMessageFilter(CMsgStoreWrapper* store, DWORD filter);

}  // namespace sorvan
