// Test support for the session: recorders of the add-in's balloons and of message boxes, the
// profile a session is made from, and the scripted server's steps of a whole logon.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/message_notifier.h"
#include "mapi/runtime/process_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"

namespace sorvan::testing {

struct BalloonRecord {
    std::string title;
    std::string text;
    int icon;
    int category;
    bool force;
    int phase;
};

// The add-in while it lives: records balloons, reports `level` as the Outlook version and computes
// the quota percentage as the default does.
class RecordingAddin : public AddinServices {
public:
    RecordingAddin() : previous_(SetAddinServices(this)) {}
    ~RecordingAddin() override { SetAddinServices(previous_); }

    void ShowBalloon(const std::string& title, const std::string& text, int icon, int category, bool force,
                     int phase) override {
        std::lock_guard lock(mutex_);
        balloons_.push_back({title, text, icon, category, force, phase});
    }
    std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) override {
        return DefaultQuotaPercent(used, limit, text);
    }
    int OutlookVersionLevel() override { return level; }

    std::vector<BalloonRecord> Balloons() const {
        std::lock_guard lock(mutex_);
        return balloons_;
    }
    std::vector<BalloonRecord> BalloonsOf(int category) const {
        std::vector<BalloonRecord> out;
        for (const BalloonRecord& balloon : Balloons()) {
            if (balloon.category == category) {
                out.push_back(balloon);
            }
        }
        return out;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        balloons_.clear();
    }

    int level = kOutlookVersionUnknown;

private:
    AddinServices* previous_;
    mutable std::mutex mutex_;
    std::vector<BalloonRecord> balloons_;
};

struct BoxRecord {
    HWND owner;
    std::uint32_t textId;
    std::string text;
    std::string caption;
    UINT icon;
};

// The message boxes shown while it lives.
class RecordingNotifier : public MessageNotifier {
public:
    RecordingNotifier() : previous_(SetMessageNotifier(this)) {}
    ~RecordingNotifier() override { SetMessageNotifier(previous_); }

    void ShowMessageBox(HWND owner, std::uint32_t textId, const std::string& text, const std::string& caption,
                        UINT icon) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({owner, textId, text, caption, icon});
    }
    std::vector<BoxRecord> Boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::uint32_t> TextIds() const {
        std::vector<std::uint32_t> ids;
        for (const BoxRecord& box : Boxes()) {
            ids.push_back(box.textId);
        }
        return ids;
    }

private:
    MessageNotifier* previous_;
    mutable std::mutex mutex_;
    std::vector<BoxRecord> boxes_;
};

// Settings of an account on 127.0.0.1:`port`.
inline ConnectionSettings SessionSettings(ProfileContext* context, std::uint16_t port,
                                          std::int16_t method = kAuthLogin,
                                          const std::u16string& user = u"alice",
                                          const std::u16string& password = u"alicepw") {
    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"127.0.0.1";
    settings.port = port;
    settings.user = user;
    settings.password = password;
    settings.authenticationMethod = method;
    return settings;
}

// One client command (the tag captured) and its reply lines, the last one the completion.
inline Script Exchange(const std::string& command, const std::vector<std::string>& untagged,
                       const std::string& completion = "OK done") {
    Script steps;
    steps.Cmd(command);
    for (const std::string& line : untagged) {
        steps.Line(line);
    }
    return steps.Line("${tag} " + completion);
}

// "VYNSTART <client version> (" of the request.
inline std::string VynStartHead() {
    const ClientVersion& version = GetClientVersion();
    return FormatToString("VYNSTART %u.%u.%u (", version[0], version[1], version[2]);
}

// The reply lines of a session start of the short form.
struct ShortStart {
    std::string version = "* VYNVERSION 8.1.3.0";
    std::string status = "* PASSWDSTATUS 0";
    std::string validity = "* PASSWDVALIDITY 0";
    std::string completion = "OK started";
};

// The steps of the short session start.
inline Script ShortStartSteps(const ShortStart& start = {}) {
    return Exchange(VynStartHead() + "PASSWDSTATUS PASSWDVALIDITY VALIDATEFLDS (\"MAPI_STORE\" (\\Hidden)))",
                    {start.version, start.status, start.validity, "* FOLDERID 1 Exists"}, start.completion);
}

// The steps of a LOGIN logon: the user agent, the capabilities, LOGIN with the two literals, the
// short session start and the quota.
struct LoginLogon {
    std::string user = "alice";
    std::string password = "alicepw";
    std::string capability = "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN";
    ShortStart start;
    std::string quota = "* QUOTA \"\" (STORAGE 10 1000 MESSAGE 1 0)";
};

inline Script UserAgentSteps() {
    return Script().CmdRe("VYNSETUSERAGENTINFO \"[^\"]*\"").Line("${tag} OK agent noted");
}

// The logon's steps up to the accepted LOGIN: the user agent, the capabilities and LOGIN.
inline Script LoginSteps(const LoginLogon& logon = {}) {
    return UserAgentSteps()
        .Then(Exchange("CAPABILITY", {logon.capability}))
        .Cmd(FormatToString("LOGIN {%u+}", static_cast<unsigned>(logon.user.size())))
        .Expect(logon.user + FormatToString(" {%u+}", static_cast<unsigned>(logon.password.size())))
        .Expect(logon.password)
        .Line("${tag} OK logged in");
}

// The quota query after the session start.
inline Script QuotaSteps(const LoginLogon& logon = {}) {
    return Exchange("GETQUOTA \"\"", {logon.quota});
}

inline Script LoginLogonSteps(const LoginLogon& logon = {}) {
    return LoginSteps(logon).Then(ShortStartSteps(logon.start)).Then(QuotaSteps(logon));
}

// Dovecot's name in its log of the mechanism a method uses (a LOGIN command authenticates as
// PLAIN).
inline const char* DovecotMechanism(std::int16_t method) {
    switch (method) {
        case kAuthCramMd5:
            return "CRAM-MD5";
        case kAuthDigestMd5:
            return "DIGEST-MD5";
        default:
            return "PLAIN";
    }
}

// A suite of logon tests against a throwaway Dovecot (`Suite` is the suite's own fixture): the
// first-logon flag is set before each test, balloons and message boxes are recorded.
template <typename Suite>
class LogonDovecotSuite : public DovecotSuite<Suite> {
protected:
    void SetUp() override {
        DovecotSuite<Suite>::SetUp();
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
            return;
        }
        SetFirstLogonFlag(true);
    }

    ProfileContext context_;
    RecordingAddin addin_;
    RecordingNotifier notifier_;
};

// A UID list holding `uids` in stored order.
inline UidArray MakeUids(const std::vector<std::uint32_t>& uids) {
    UidArray array;
    for (const std::uint32_t uid : uids) {
        array.Add(uid);
    }
    return array;
}

// The entry identifier of folder `folder` of owner `owner`.
inline StoreEntryId Folder(ULONG owner, ULONG folder, bool associated = false) {
    BYTE bytes[kStoreEntryIdSize];
    MakeFolderEntryId(owner, folder, bytes);
    StoreEntryId id;
    std::memcpy(&id, bytes, sizeof id);
    if (associated) {
        id.type |= kEntryIdAssociated;
    }
    return id;
}

// The entry identifier of message `uid` (part `part`) in folder 44 of owner 7.
inline StoreEntryId Message(ULONG uid, WORD part = 0) {
    BYTE bytes[kStoreEntryIdSize];
    MakeMessageEntryId(7, 44, uid, bytes);
    StoreEntryId id;
    std::memcpy(&id, bytes, sizeof id);
    id.attachmentNumber = part;
    return id;
}

// An entry list of the messages with `uids` in folder 44 of owner 7.
class EntryList {
public:
    explicit EntryList(const std::vector<std::uint32_t>& uids) : ids_(uids.size()), bins_(uids.size()) {
        for (std::size_t k = 0; k < uids.size(); ++k) {
            MakeMessageEntryId(7, 44, uids[k], ids_[k].data());
            bins_[k] = {kStoreEntryIdSize, ids_[k].data()};
        }
        list_ = {static_cast<ULONG>(uids.size()), bins_.data()};
    }
    const ENTRYLIST* get() const { return &list_; }
    SBinary& entry(std::size_t k) { return bins_[k]; }

private:
    std::vector<std::array<BYTE, kStoreEntryIdSize>> ids_;
    std::vector<SBinary> bins_;
    ENTRYLIST list_{};
};

// In the lines of a CommandCase: a line starting with kBytes is bytes without line framing (a
// literal's data holding a bare LF).
inline const std::string kBytes = "\x01";

// One command of a golden table: the call, and what the server must receive.
struct CommandCase {
    const char* name;
    std::function<HRESULT(CImapStub&)> call;
    // The command after its tag, then the lines that follow it (a literal's bytes and the rest).
    // Empty when nothing may be sent.
    std::vector<std::string> lines;
    HRESULT expected = S_OK;
    // Whether the method reads the reply itself; otherwise the test reads it.
    bool reads = false;
};

// Runs every case on one connection to the scripted server, each command answered "OK done";
// the server fails the test when a byte differs or an extra line arrives.
inline void RunCommandCases(ProfileContext* context, const std::vector<CommandCase>& cases) {
    Script script;
    for (const CommandCase& c : cases) {
        if (c.lines.empty()) {
            continue;
        }
        script.Cmd(c.lines[0]);
        for (std::size_t k = 1; k < c.lines.size(); ++k) {
            if (c.lines[k].starts_with(kBytes)) {
                script.ExpectBytes(c.lines[k].substr(kBytes.size()));
            } else {
                script.Expect(c.lines[k]);
            }
        }
        script.Line("${tag} OK done");
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(context);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(stub), c.expected);
        if (!c.lines.empty() && !c.reads) {
            EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
        }
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// An account of the IMAP peers (the Dovecot peer and the mailbox test server have the same).
struct PeerAccount {
    const char* user;
    std::u16string password;
};

// Passwords beyond ASCII included: carol's fits the ANSI code page (and the servers keep it in
// its bytes), dmitri's does not (kept in UTF-8).
inline const PeerAccount kPeerAccounts[] = {
    {"alice", u"alicepw"},
    {"bob", u"bob secret"},
    {"carol", u"p\u00e4ssw\u00f6rd"},
    {"dmitri", u"\u043f\u0430\u0440\u043e\u043b\u044c"},
};

// Whether a line of `level` containing `text` was logged.
inline bool Logged(const ScopedLogCapture& log, int level, const std::string& text) {
    for (const CapturedLine& line : log.Lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace sorvan::testing
