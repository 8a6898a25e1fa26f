// The way into the account information editor: a launcher over a server session, through which
// the editor fetches and stores the account's vCard. The service configuration dialog lends it a
// session it has connected and logged on; the launcher never logs out or destroys a lent session.
//
// Until the editor is built EditAccountInformation shows nothing and answers 0.
#pragma once

namespace sorvan {

class CImapStub;

class AccountInfoLauncher {
public:
    // Over a session the caller keeps (logged on); the launcher borrows it.
    explicit AccountInfoLauncher(CImapStub* stub) : stub_(stub) {}
    AccountInfoLauncher(const AccountInfoLauncher&) = delete;
    AccountInfoLauncher& operator=(const AccountInfoLauncher&) = delete;
    // Leaves a borrowed session as it is.
    ~AccountInfoLauncher();

    // Runs the editor modally over the session: 1 when it ran, 0 when it could not. Callers
    // ignore the result.
    int EditAccountInformation();

    CImapStub* Stub() const { return stub_; }
    bool OwnsStub() const { return ownsStub_ != 0; }

private:
    CImapStub* stub_ = nullptr;
    int ownsStub_ = 0;  // 1 only for a session the launcher made itself (not built yet)
};

}  // namespace sorvan
