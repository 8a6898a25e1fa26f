// The per-profile state the providers share: the connection settings and the connect-cancelled
// flag the server connection needs, and what the session learns at logon (the account's
// identifiers, the password state, the user's texts and aliases).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/thread/rw_object.h"
#include "mapi/protocol/runtime/connection_settings.h"

namespace sorvan {

// The account's identifiers that the full session start reports, in the order the server sends
// them. 0 means unknown.
enum class ProfileId : int {
    kUser = 0,
    kContainer,
    kSharedOwner,
    kSharedContainer,
    kPublicOwner,
    kPublicContainer,
    kNameSignature,
    kDomainContacts,
    kPublicContacts,
};
inline constexpr int kProfileIdCount = 9;

// Readers and writers take the object's lock without a time limit. The lock belongs to the
// thread system's stripes: use the object only while the thread system runs. Every accessor below
// takes the lock itself; a thread that holds the write lock (to change several values as one)
// may call them, since the lock is recursive for its holder.
class ProfileContext : public RWObject {
public:
    // The longest user texts kept, in bytes.
    static constexpr std::size_t kFirstUserTextLimit = 255;
    static constexpr std::size_t kSecondUserTextLimit = 511;
    // Password validity: no expiry to report, and expired.
    static constexpr std::int32_t kPasswordValidityNone = -1;
    static constexpr std::int32_t kPasswordExpired = -2;

    ProfileContext() = default;

    // Stores a copy of `settings` under the write lock.
    void SetConnectionSettings(const ConnectionSettings& settings);
    // A fresh copy taken under the read lock; null when none was ever stored.
    std::unique_ptr<ConnectionSettings> GetConnectionSettings();

    // Set while the user has cancelled connecting: a pending connect gives up with
    // MAPI_E_USER_CANCEL.
    bool IsConnectCancelled() const { return connectCancelled_.load(std::memory_order_acquire); }
    void SetConnectCancelled(bool cancelled) {
        connectCancelled_.store(cancelled, std::memory_order_release);
    }

    // The profile's name, for log lines.
    std::string ProfileName();
    void SetProfileName(std::string_view name);

    // Whether the profile keeps an offline store (cached mode): the session then shows no
    // connection balloons, and the user agent says "cache on".
    bool HasOfflineStore();
    void SetHasOfflineStore(bool present);

    // The account's identifiers (0 when unknown).
    std::uint32_t Identifier(ProfileId id);
    void SetIdentifier(ProfileId id, std::uint32_t value);
    // The id of the store's root folder.
    std::uint32_t RootFolderId();
    void SetRootFolderId(std::uint32_t id);
    // The four special folders (0 to 3) by which the folder listing corrects parents: a folder
    // that is the second and lies under the first is shown under the second itself, one under
    // the third under the fourth, and the fourth always has subfolders. 0 when unknown.
    static constexpr int kSpecialFolderCount = 4;
    std::uint32_t SpecialFolderId(int index);
    void SetSpecialFolderId(int index, std::uint32_t id);
    // The folders the full session start validates or creates, by their place in its request
    // (the store, the hidden MAPI tree, the calendar ... the spam folder): the identifiers the
    // server reported, 0 when unknown. The session start's request names the order.
    static constexpr int kSessionFolderCount = 17;
    std::uint32_t SessionFolderId(int row);
    // Stores all of them at once, so that a reader never sees half a session start.
    void SetSessionFolderIds(const std::uint32_t (&ids)[kSessionFolderCount]);
    // Whether the server supports access rights (ACL).
    bool ServerSupportsAcl();
    void SetServerSupportsAcl(bool supported);

    // Whether the server took the password in UTF-8 where the ANSI code page writes it otherwise
    // (a server that keeps passwords in UTF-8): later logons send that form first.
    bool PasswordInUtf8();
    void SetPasswordInUtf8(bool utf8);

    // The password state of the last session start: the validity (days left, or
    // kPasswordValidityNone, kPasswordExpired) and the two flags.
    struct PasswordState {
        std::int32_t validity = kPasswordValidityNone;
        std::uint32_t firstFlag = 0;
        std::uint32_t secondFlag = 0;
    };
    PasswordState Password();
    void SetPassword(const PasswordState& state);

    // The user's display name and e-mail address as the server reports them, cut to
    // kFirstUserTextLimit and kSecondUserTextLimit bytes (never inside a UTF-8 sequence).
    std::string FirstUserText();
    void SetFirstUserText(std::string_view text);
    std::string SecondUserText();
    void SetSecondUserText(std::string_view text);

    // The user's aliases: addresses separated by blanks.
    void SetAliases(std::string_view aliases);
    std::string Aliases();
    // The user's primary address (the second user text) when `address` is one of the aliases
    // (compared without regard to ASCII case), else `address` itself.
    std::string MapAliasToPrimaryAddress(std::string_view address);

private:
    std::unique_ptr<ConnectionSettings> settings_;
    std::atomic<bool> connectCancelled_{false};
    std::string profileName_;
    bool offlineStore_ = false;
    std::uint32_t identifiers_[kProfileIdCount] = {};
    std::uint32_t rootFolderId_ = 0;
    std::uint32_t specialFolders_[kSpecialFolderCount] = {};
    std::uint32_t sessionFolders_[kSessionFolderCount] = {};
    bool serverSupportsAcl_ = false;
    bool passwordInUtf8_ = false;
    PasswordState password_;
    std::string firstUserText_;
    std::string secondUserText_;
    std::string aliases_;
};

}  // namespace sorvan
