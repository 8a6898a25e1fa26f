// The command line's dialog runners; the logon dialog on a pseudo-terminal: the password typed
// without echo lands in the values and logs on to the mailbox test server; an empty line, EOF, an
// overlong line or no terminal cancel; the terminal's settings come back on every path.
#include "tools/sorvan/logon_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "lib/base/testing/mailbox_peer.h"
#include "mapi/common/profile/logon_test.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

// Must match the text PromptLogonPassword builds from the user and server set in MakeValues; if
// they differ, Terminal::Run never sees its prompt and types nothing.
constexpr char kPrompt[] = "Password for alice on 127.0.0.1: ";

// The nineteen values of alice at 127.0.0.1:`port` with an empty password (MAPI memory).
LPSPropValue MakeValues(std::uint16_t port) {
    SPropValue values[kServicePropCount]{};
    for (int i = 0; i < kServicePropCount; ++i) {
        values[i].ulPropTag = kServicePropTags[i];
        // Zero-initialising leaves the string pointers null, so string values get a literal first;
        // the assignments below replace it where a test needs more.
        if (PROP_TYPE(kServicePropTags[i]) == PT_UNICODE) {
            values[i].Value.lpszW = const_cast<LPWSTR>(u"");
        }
    }
    values[kServerName].Value.lpszW = const_cast<LPWSTR>(u"127.0.0.1");
    values[kServerPorts].Value.ul = port;
    values[kServerSslConnection].Value.ul = 1;
    values[kUserAccountName].Value.lpszW = const_cast<LPWSTR>(u"alice");
    values[kSecureAuth].Value.b = 1;
    LPSPropValue copy = nullptr;
    // The array above is local, so callers get this copy and release it with MAPIFreeBuffer; a
    // typed password is linked to it and goes with the same call.
    EXPECT_EQ(CopyPropArray(values, kServicePropCount, &copy, nullptr), S_OK);
    return copy;
}

std::string Password(const SPropValue* values) {
    return win32::Utf16ToUtf8(win32::WideView(values[kUserPassword].Value.lpszW));
}

// A pseudo-terminal whose user types once the prompt is shown.
class Terminal {
public:
    Terminal() { ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0; }
    ~Terminal() {
        CloseMaster();
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }
    bool Ok() const { return ok_; }
    int Slave() const { return slave_; }

    // Runs the prompt on the terminal, types `input` after the prompt appeared; the prompt's
    // result. `shown` gets all the terminal showed.
    HRESULT Prompt(LPSPropValue values, const std::string& input, std::string* shown) {
        // The slave side is both input and output, as on a real terminal, so an echoed password
        // would come out of the master together with the prompt.
        return Run([&] { return PromptLogonPassword(slave_, slave_, values); }, input, shown);
    }

    // As Prompt, with `asking` asking on the terminal.
    HRESULT Run(const std::function<HRESULT()>& ask, const std::string& input, std::string* shown) {
        HRESULT result = E_FAIL;
        // The prompt blocks until a line arrives, so it runs on its own thread while this one
        // plays the user. `result` is read only after the join.
        std::thread asking([&] { result = ask(); });
        // Typing waits for the prompt: input sent earlier could meet a terminal that still echoes,
        // and the password would show up in `shown`.
        const bool prompted = ReadUntil(kPrompt, shown);
        if (prompted) {
            (void)::write(master_, input.data(), input.size());
        } else {
            // Without this hang-up the asking thread could wait for input for ever, and the join
            // below with it.
            CloseMaster();  // the read on the terminal ends
        }
        asking.join();
        // Collects the output that follows the typing, up to a line end, so that the callers'
        // search for an echoed password has something to find.
        if (master_ >= 0) {
            (void)ReadUntil("\n", shown);
        }
        EXPECT_TRUE(prompted) << "shown: " << *shown;
        return result;
    }

private:
    // Reads what the terminal shows until `wanted` is in it; at most 20 s of silence.
    bool ReadUntil(const std::string& wanted, std::string* shown) {
        // Only text added by this call counts, so an earlier match cannot end the wait. The search
        // covers all of the new text, which also finds a match split over two reads.
        const std::size_t from = shown->size();
        while (shown->find(wanted, from) == std::string::npos) {
            pollfd ready{master_, POLLIN, 0};
            // The 20000 ms start again with each chunk, so they limit the silence and not the
            // whole wait.
            if (::poll(&ready, 1, 20000) <= 0) {
                return false;
            }
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            shown->append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void CloseMaster() {
        if (master_ >= 0) {
            ::close(master_);
            // Marks the descriptor as gone: Run may close it early, and the destructor must not
            // close the same number again.
            master_ = -1;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    bool ok_ = false;
};

// Standard input and error on `fd` while it lives.
class StandardStreamsOn {
public:
    // The originals are duplicated in the initialisers, before the body's dup2 calls replace them;
    // afterwards they could no longer be saved.
    explicit StandardStreamsOn(int fd) : input_(::dup(STDIN_FILENO)), error_(::dup(STDERR_FILENO)) {
        (void)::dup2(fd, STDIN_FILENO);
        (void)::dup2(fd, STDERR_FILENO);
    }
    ~StandardStreamsOn() {
        (void)::dup2(input_, STDIN_FILENO);
        (void)::dup2(error_, STDERR_FILENO);
        ::close(input_);
        ::close(error_);
    }
    // A copy would restore the streams and close the two saved descriptors a second time.
    StandardStreamsOn(const StandardStreamsOn&) = delete;
    StandardStreamsOn& operator=(const StandardStreamsOn&) = delete;

private:
    int input_;
    int error_;
};

class LogonPromptTest : public ::testing::Test {
protected:
    void SetUp() override { InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
};

TEST_F(LogonPromptTest, TypedLinesOnATerminal) {
    struct Case {
        const char* name;
        std::string typed;
        HRESULT result;
        std::string password;  // in the values afterwards
    };
    // The typed bytes pass through the terminal as keys: \x04 is Ctrl-D, its usual end-of-file
    // key. The limit leaves out the line's end: 1024 characters and a newline are accepted, 1025
    // are refused.
    const Case cases[] = {
        {"a password", "s3cret pw\n", S_OK, "s3cret pw"},
        {"ended by CR", "crpass\r", S_OK, "crpass"},
        {"UTF-8", "p\xC3\xA4ss\n", S_OK, "p\xC3\xA4ss"},
        {"empty line", "\n", MAPI_E_USER_CANCEL, ""},
        {"EOF", "\x04", MAPI_E_USER_CANCEL, ""},
        {"overlong line", std::string(kMaxPasswordLine + 1, 'x') + "\n", MAPI_E_USER_CANCEL, ""},
        {"longest line", std::string(kMaxPasswordLine, 'y') + "\n", S_OK, std::string(kMaxPasswordLine, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new terminal for each case, so that unread input, such as the rest of an overlong
        // line, cannot reach the next one.
        Terminal terminal;
        ASSERT_TRUE(terminal.Ok());
        termios before{};
        ASSERT_EQ(::tcgetattr(terminal.Slave(), &before), 0);
        // Echo has to be on beforehand, or the check for an echoed password would prove nothing.
        ASSERT_NE(before.c_lflag & ECHO, 0u);
        LPSPropValue values = MakeValues(993);
        std::string shown;
        EXPECT_EQ(terminal.Prompt(values, c.typed, &shown), c.result);
        EXPECT_EQ(Password(values), c.password);
        EXPECT_EQ(values[kUserPassword].ulPropTag, PR_USER_PASSWORD);
        // Searching for an empty string succeeds at position 0, so the cancelled cases have to
        // skip this check.
        if (!c.password.empty()) {
            EXPECT_EQ(shown.find(c.password), std::string::npos) << "echoed: " << shown;
        }
        termios after{};
        ASSERT_EQ(::tcgetattr(terminal.Slave(), &after), 0);
        // ECHO is one of these local flags, so a terminal left silent would fail here, after
        // cancelled prompts too.
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        MAPIFreeBuffer(values);
    }
}

TEST_F(LogonPromptTest, WithoutATerminalNobodyIsAsked) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    (void)::write(pipeEnds[1], "alicepw\n", 8);
    LPSPropValue values = MakeValues(993);
    // Input and output are the two ends of one pipe: a prompt would add to the 8 bytes waiting
    // there, and reading would take from them, so the single read below checks both.
    EXPECT_EQ(PromptLogonPassword(pipeEnds[0], pipeEnds[1], values), MAPI_E_USER_CANCEL);
    EXPECT_EQ(Password(values), "");
    char left[16];
    EXPECT_EQ(::read(pipeEnds[0], left, sizeof left), 8);  // nothing read, no prompt written
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    MAPIFreeBuffer(values);
}

TEST_F(LogonPromptTest, TheCommandLineRunners) {
    LPSPropValue values = MakeValues(993);
    ServiceUIContext ui;
    ui.values = &values;
    CommandLineDialogs dialogs;
    // The configuration dialog keeps the values once, then gives up (a failed test ends).
    EXPECT_EQ(dialogs.ShowServiceConfigDialog(ui), S_OK);
    // The same object has to be asked twice, since the answer depends on its earlier run.
    EXPECT_EQ(dialogs.ShowServiceConfigDialog(ui), MAPI_E_USER_CANCEL);
    {
        // No terminal: cancelled, nothing asked.
        const int nothing = ::open("/dev/null", O_RDWR);
        ASSERT_GE(nothing, 0);
        // dup2 gives the streams descriptors of their own, so `nothing` may be closed before this
        // object restores them.
        StandardStreamsOn streams(nothing);
        EXPECT_EQ(dialogs.ShowServiceLogonDialog(ui), MAPI_E_USER_CANCEL);
        ::close(nothing);
    }
    EXPECT_EQ(Password(values), "");
    {
        Terminal terminal;
        ASSERT_TRUE(terminal.Ok());
        // Declared after `terminal`, so the real streams are back before the pseudo-terminal
        // closes.
        StandardStreamsOn streams(terminal.Slave());
        std::string shown;
        EXPECT_EQ(terminal.Run([&] { return dialogs.ShowServiceLogonDialog(ui); }, "typed\n", &shown), S_OK);
    }
    EXPECT_EQ(Password(values), "typed");
    ServiceUIContext empty;
    // A context that was given no values cancels as well.
    EXPECT_EQ(dialogs.ShowServiceLogonDialog(empty), MAPI_E_USER_CANCEL);
    MAPIFreeBuffer(values);
}

TEST_F(LogonPromptTest, TheTypedPasswordLogsOn) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    // Any message box is answered with its default button, so the test never waits for a person;
    // the previous policy is put back at the end.
    const ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([](const ui::MessageBoxRequest& box) {
        return ui::DefaultButton(box.type);
    });
    struct Case {
        const char* typed;
        bool logsOn;
    };
    for (const Case& c : {Case{"alicepw\n", true}, Case{"wrong\n", false}}) {
        SCOPED_TRACE(c.typed);
        Terminal terminal;
        ASSERT_TRUE(terminal.Ok());
        LPSPropValue values = MakeValues(peer.ImapsPort());
        std::string shown;
        // The wrong password is S_OK here too: the prompt only stores what was typed, and the
        // logon below judges it.
        ASSERT_EQ(terminal.Prompt(values, c.typed, &shown), S_OK);
        ProfileContext context;
        // The settings are made from the values, so this has to follow the prompt for the typed
        // password to count.
        ConnectionSettings settings = LogonTestSettings(context, values);
        settings.trust = {peer.Certificate(), ""};
        CImapStub stub(&context, settings);
        // Starts as a failure, so the good password passes only if the call really reports
        // success.
        HRESULT result = E_FAIL;
        EXPECT_EQ(LogonWithPasswordPrompt(0, context, values, stub, false, &result), c.logsOn);
        EXPECT_EQ(SUCCEEDED(result), c.logsOn);
        MAPIFreeBuffer(values);
    }
    ui::SetMessageBoxPolicy(previous);
}

}  // namespace
}  // namespace sorvan::cli
