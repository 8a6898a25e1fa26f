// The way into the account information editor: a launcher over a server session, through which
// the editor fetches the account's vCard ("VYNGETACCOUNTINFO") and runs the account information
// dialog, which stores it ("VYNSETACCOUNTINFO") over the same session.
//
// The service configuration dialog lends it a session it has connected and logged on; the
// launcher never logs out or destroys a lent session. The add-in's command has it make and log on
// a session of its own from the profile's connection settings, which its destructor logs out and
// destroys. Everything runs on the calling (user-interface) thread.
#pragma once

#include <memory>

namespace sorvan {

class CImapStub;
struct ConnectionSettings;

class AccountInfoLauncher {
public:
    // Over a session the caller keeps (logged on); the launcher borrows it.
    explicit AccountInfoLauncher(CImapStub* stub) : stub_(stub) {}
    // Makes and logs on a session of its own over `settings` (null: none). A refused logon leaves
    // the launcher without a session; nothing is shown.
    explicit AccountInfoLauncher(const ConnectionSettings* settings);
    AccountInfoLauncher(const AccountInfoLauncher&) = delete;
    AccountInfoLauncher& operator=(const AccountInfoLauncher&) = delete;
    // Logs out and destroys an own session; leaves a borrowed one as it is.
    ~AccountInfoLauncher();

    // Fetches the vCard and runs the dialog modally: 1 when the dialog ran, 0 without a session or
    // when no vCard came (a message box with text 15002 tells the user). Callers ignore it.
    int EditAccountInformation();

    CImapStub* Stub() const { return stub_; }
    bool OwnsStub() const { return ownsStub_ != 0; }

private:
    CImapStub* stub_ = nullptr;
    int ownsStub_ = 0;  // 1 only for a session the launcher made and logged on itself
};

// The reply to "VYNGETACCOUNTINFO" is bounded: a card beyond this many bytes is refused.
inline constexpr std::size_t kAccountInfoReplyLimit = 16u << 20;

}  // namespace sorvan
