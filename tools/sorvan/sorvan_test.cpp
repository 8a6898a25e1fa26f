// sorvan run as a child process, in a temporary home per test: exit statuses, profile verbs,
// logons against the mailbox server (embedded, and named with its certificate or a wrong pin),
// a wrong password, and Dovecot, which lacks the server's own commands; the provider library
// started from the installation folder the registry names, and refused when that folder lacks
// a piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/testing/dovecot_peer.h"
#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/freebusy/testing/libical_periods.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using win32::test::TemporaryDirectory;

struct Outcome {
    int exit = -1;
    std::string output;  // standard output and error together
};

// A shell command's exit status and output (standard output and error together).
Outcome Shell(const std::string& command) {
    Outcome outcome;
    std::FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return outcome;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        outcome.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The standard output of a shell command that must succeed.
std::string CommandOutput(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        EXPECT_EQ(pclose(pipe), 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    return out;
}

class SorvanTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The home's embedded server, when one still runs (it would stop by itself once unused).
        if (std::filesystem::exists(home_ / "server/supervisor.pid")) {
            const std::string stop = std::string(SORVAN_PYTHON3) + " " +
                                     Quoted(std::string(SORVAN_TESTS_DIR) + "/server/mailbox_server.py") +
                                     " stop " + Quoted(home_ / "server") + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(stop.c_str()), 0);
        }
    }

    // The shell's prefix of a sorvan command: a temporary folder outside the home (the logs go
    // under the home whatever it says), the embedded server stopping as soon as its last command
    // ends (unless `linger` or the fixture's linger_ says how many seconds it stays), `environment`
    // ("NAME=value ..."), the time bound.
    // `timeout` bounds the command unless `bounded` is false: then sorvan itself is the process
    // the command starts (a verb with a bound of its own, whose pid a test signals).
    std::string Prefix(const std::string& environment = "", const std::string& linger = "",
                       bool bounded = true) {
        std::filesystem::create_directories(home_ / "elsewhere");
        return "env TMPDIR=" + Quoted(home_ / "elsewhere") +
               " SORVAN_SERVER_LINGER=" + (linger.empty() ? linger_ : linger) + " " + environment +
               (bounded ? " timeout 120 " : " ") + Quoted(SORVAN_BINARY) + " --home " + Quoted(home_.Path());
    }

    Outcome Run(const std::vector<std::string>& arguments, const std::string& environment = "") {
        std::string command = Prefix(environment);
        for (const std::string& argument : arguments) {
            command += " " + Quoted(argument);
        }
        return Shell(command);
    }

    static int CountOf(const std::string& text, const std::string& part) {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    // The profile "plain" for alice over plain IMAP on the loopback port; the command's exit status.
    int CreatePlainProfile(std::uint16_t port) {
        return Run({"profile", "create", "plain", "--server", "127.0.0.1:" + std::to_string(port), "--user",
                    "alice", "--password", "alicepw"})
            .exit;
    }

    // The profile `name` for alice on the embedded server, created and put through the service's
    // logon test; the test's outcome.
    Outcome CreateTestedProfile(const std::string& name) {
        EXPECT_EQ(Run({"profile", "create", name, "--user", "alice", "--password", "alicepw"}).exit, 0);
        return Run({"profile", "test", name});
    }
    // The logon test could not start the embedded server (not built in this tree).
    // Whether a run failed because this machine cannot start the embedded server (a tree
    // without it, no openssl command): a reason to skip outside CI; under CI (CI=true) such a
    // failure fails the test like any other.
    static bool NoEmbeddedServer(const Outcome& tested) {
        return std::getenv("CI") == nullptr && tested.exit != 0 &&
               tested.output.find("embedded") != std::string::npos;
    }
    static bool NoOpenssl(const Outcome& tested) {
        return std::getenv("CI") == nullptr &&
               tested.output.find("the openssl command is not installed") != std::string::npos;
    }

    // A registry file naming `folder` as the installation folder.
    void SetInstallPath(const std::filesystem::path& folder) {
        win32::test::WriteTextFile(home_ / "registry.reg",
                                   "Windows Registry Editor Version 5.00\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sorvan Raruderiz\\Tarnid]\n"
                                   "\"InstallPath\"=\"" +
                                       folder.string() + "/\"\n");
    }

    // The mailbox the home's embedded server seeds at its first command (mailbox_server.py seed
    // --extras on an empty folder), made once for the test program: its mailbox.sqlite3, or an empty
    // path when the seeding failed. Seeding took a second and a half of processor time a home
    // under the sanitizers; what the tests read of it is the same.
    static std::filesystem::path SeededMailboxFile() {
        static const TemporaryDirectory seeded;
        static const bool made = [] {
            const std::string seed = std::string(SORVAN_PYTHON3) + " " +
                                     Quoted(std::string(SORVAN_TESTS_DIR) + "/server/mailbox_server.py") +
                                     " seed " + Quoted(seeded / "server") + " --extras >/dev/null 2>&1";
            return std::system(seed.c_str()) == 0;
        }();
        return made ? std::filesystem::path(seeded / "server/mailbox.sqlite3") : std::filesystem::path();
    }

    // The home's embedded server finds the mailbox its first command would seed: the seeding's
    // own result (SeededMailboxFile, and the marker sorvan leaves after it) copied into the home.
    void UseSeededMailbox() {
        const std::filesystem::path seeded = SeededMailboxFile();
        // Without it the first command seeds as it always did.
        if (!seeded.empty()) {
            std::filesystem::create_directories(home_ / "server");
            std::filesystem::copy_file(seeded, home_ / "server/mailbox.sqlite3");
            win32::test::WriteTextFile(home_ / "server/seeded", "seeded extras\n");
        }
    }

    TemporaryDirectory home_;
    // Seconds the embedded server stays after its last command when a command names none: the
    // commands of a test share one server (its start is most of a command's time under the
    // sanitizers), and TearDown stops it.
    std::string linger_ = "60";
};

// The commands' tests in six suites, so that ctest runs them side by side: each suite's commands
// start sorvan and often a server, and one suite of thirty took six minutes under the sanitizers.
class SorvanUsageTest : public SorvanTest {};   // usage, profiles, the home's files and flags
class SorvanLogonTest : public SorvanTest {};   // logons to the embedded, a named and a foreign server
class SorvanReadTest : public SorvanTest {};    // show and draft, read back as Python reads them
class SorvanFolderTest : public SorvanTest {};  // folders, list and the folder and message verbs
class SorvanSendTest : public SorvanTest {};    // send and what it tells
class SorvanWatchTest : public SorvanTest {};   // watch
// the add-in in the host stand-in and the tray's commands
class SorvanAddinTest : public SorvanTest {
protected:
    void SetUp() override { UseSeededMailbox(); }
};

constexpr char kProvidersStarted[] =
    "libtarnid.so loaded, MSProviderInit ok, XPProviderInit ok, ABProviderInit ok";

TEST_F(SorvanUsageTest, ExitStatusesOfUsageAndOfWhatIsNotBuilt) {
    struct Case {
        std::vector<std::string> arguments;
        int exit;
        const char* says;
    };
    const Case cases[] = {
        {{"help"}, 0, "profile create NAME"},
        {{}, 2, "usage: sorvan"},
        {{"fly"}, 2, "unknown verb fly"},
        {{"--bogus", "logon"}, 2, "unknown option --bogus"},
        {{"logon", "--profile"}, 2, "--profile needs a value"},
        {{"list"}, 2, "list needs FOLDER"},
        {{"show", "INBOX"}, 2, "show needs N"},
        {{"draft", "--to", "bob@example.com"}, 2, "draft needs --subject and --body"},
        {{"draft", "--subject", "s", "--body", "b", "--to"}, 2, "--to needs a value"},
        {{"draft", "extra", "--subject", "s", "--body", "b"}, 2, "draft takes no arguments, not also extra"},
        // A word in brackets is one word, not a list.
        {{"draft", "[a,b]", "--subject", "s", "--body", "b"}, 2, "draft takes no arguments, not also [a,b]"},
        {{"[fly]"}, 2, "unknown verb [fly]"},
        {{"addin", "run", "--calendar", "later"}, 2, "--calendar takes keep-outlook, take-server or cancel"},
        {{"profile", "create", "x", "--user", "u"}, 2, "profile create needs a password"},
        {{"profile", "create", "x", "--password", "p"}, 2, "profile create needs --user"},
        {{"profile", "create", "x", "--user", "u", "--password", "p", "--server", "host:"}, 2, "HOST[:PORT]"},
        {{"profile", "create", "x", "--user", "u", "--password", "p", "--server", "host:70000"},
         2,
         "--server"},
        {{"profile", "create", "x", "--user", "u", "--password", "p", "--server", "h", "--port", "0"},
         2,
         "--port"},
        {{"profile", "create", "x", "--user", "u", "--password", "p", "--cached"}, 2, "go with --server"},
        {{"profile", "create", "x", "--user", "u", "--password", "p", "--server", "h", "--tls", "--no-tls"},
         2,
         "contradicts"},
        {{"profile", "edit"}, 2, "profile edit needs NAME"},
        {{"profile", "create", "x", "--user", "u", "--password", "p", "--pin", "ab"}, 2, "go with --server"},
        {{"watch", "Inbox", "Drafts"}, 2, "watch takes [FOLDER], not also Drafts"},
        {{"watch", "--seconds", "0"}, 2, "--seconds takes whole seconds from 1 to 86400"},
        {{"watch", "--seconds", "86401"}, 2, "--seconds takes whole seconds"},
        {{"watch", "--for", "1e3"}, 2, "--for takes whole seconds"},
        {{"watch", "--for"}, 2, "--for needs a value"},
        {{"send", "--json"}, 2, "send needs --to, --subject and --body"},
        {{"send", "--subject", "s", "--body", "b"}, 2, "send needs --to"},
        {{"send", "extra", "--to", "bob@localhost", "--subject", "s", "--body", "b"},
         2,
         "send takes no arguments"},
        {{"log"}, 1, "no log of profile demo"},
        {{"move", "INBOX", "1"}, 2, "move needs DEST"},
        {{"move", "INBOX", "0", "Sent"}, 2, "move's N is a message's position"},
        {{"delete", "INBOX"}, 2, "delete needs N"},
        {{"folder", "rename", "A"}, 2, "folder rename needs NAME"},
        {{"folder", "frob", "A"}, 2, "unknown folder verb frob"},
        {{"folder", "move", "A"}, 2, "folder move needs DEST"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exit, c.exit) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
    }
}

TEST_F(SorvanUsageTest, ProfilesAreMadeListedShownAndDeleted) {
    EXPECT_EQ(Run({"profile", "create", "work", "--server", "mail.example:993", "--user", "ann", "--password",
                   "pw", "--pin", "AB:CD"})
                  .exit,
              0);
    EXPECT_EQ(Run({"profile", "create", "home", "--user", "bob", "--password", "secret"}).exit, 0);
    const Outcome again = Run({"profile", "create", "work", "--user", "ann", "--password", "pw"});
    EXPECT_EQ(again.exit, 1);
    EXPECT_NE(again.output.find("a profile named work exists"), std::string::npos) << again.output;

    EXPECT_EQ(Run({"profile", "list", "--json"}).output, "{\"ok\":true,\"profiles\":[\"home\",\"work\"]}\n");
    const Outcome shown = Run({"profile", "show", "work", "--json"});
    EXPECT_EQ(
        shown.output,
        "{\"ok\":true,\"profile\":\"work\",\"server\":\"mail.example:993\",\"user\":\"ann\",\"tls\":true,"
        "\"ca_file\":\"\",\"pin\":\"AB:CD\",\"display_name\":\"\",\"address\":\"\",\"aliases\":\"   \","
        "\"service_name\":\"ann - Sorvan Outlook Connector\",\"port\":993,\"auth\":\"digest-md5\","
        "\"remember_password\":true,\"cached\":false,\"sync_interval\":1,\"pst\":\"\",\"pst_exists\":false}"
        "\n");
    EXPECT_EQ(Run({"profile", "show", "home"}).output.find("secret"), std::string::npos)
        << "no password shown";
    // The settings and the MAPI profile live in the home's registry file.
    const std::string registry = win32::test::ReadTextFile(home_ / "registry.reg");
    EXPECT_NE(registry.find("[HKEY_CURRENT_USER\\Software\\Sorvan Raruderiz\\Tarnid\\Profiles\\work]"),
              std::string::npos);
    EXPECT_NE(
        registry.find("[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\work\\"),
        std::string::npos);
    EXPECT_NE(registry.find("\"InstallPath\"="), std::string::npos);

    EXPECT_EQ(Run({"profile", "delete", "work"}).exit, 0);
    EXPECT_EQ(Run({"profile", "delete", "work"}).exit, 1);
    EXPECT_EQ(Run({"profile", "list"}).output, "home\n");
}

// The service's fields set without a dialog: TLS moves the standard port, cached mode takes the
// default offline store in local application data, and a value the settings dialog refuses
// exits 2 naming its flag and changes nothing.
TEST_F(SorvanUsageTest, ProfileEditSetsTheServiceFieldsTheDialogWouldAccept) {
    // Local application data is the home's, whatever the shell says.
    win32::test::ScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", home_ / "data");
    ASSERT_EQ(Run({"profile", "create", "lab", "--server", "127.0.0.1:143", "--user", "alice", "--password",
                   "alicepw"})
                  .exit,
              0);
    const Outcome edited = Run({"profile", "edit", "lab", "--tls", "--cached"});
    ASSERT_EQ(edited.exit, 0) << edited.output;
    const Outcome shown = Run({"profile", "show", "lab"});
    for (const std::string& line :
         std::vector<std::string>{"server: 127.0.0.1:993\n", "port: 993\n", "tls: yes\n", "cached: yes\n",
                                  "offline store: " + (home_ / "appdata") +
                                      "/Microsoft/Outlook/sorvan-alice-lab.pst (not made yet)\n"}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line << shown.output;
    }
    struct Case {
        std::vector<std::string> arguments;
        const char* flag;
    };
    const Case refusals[] = {
        {{"--port", "70000"}, "--port"},
        {{"--port", "x"}, "--port"},
        {{"--server", "127.0.0.1:0"}, "--port"},
        {{"--user", ""}, "--user"},
        {{"--sync-interval", "5m"}, "--sync-interval"},
        {{"--pst", ""}, "--pst"},
        {{"--auth", "ntlm"}, "--auth"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.flag);
        std::vector<std::string> arguments = {"profile", "edit", "lab"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Outcome refused = Run(arguments);
        EXPECT_EQ(refused.exit, 2) << refused.output;
        EXPECT_NE(refused.output.find(std::string(c.flag) + " is refused"), std::string::npos)
            << refused.output;
        EXPECT_EQ(Run({"profile", "show", "lab"}).output, shown.output);
    }
    const Outcome plain = Run({"profile", "edit", "lab", "--no-tls", "--no-cached", "--sync-interval", "15",
                               "--auth", "login", "--no-remember-password", "--json"});
    ASSERT_EQ(plain.exit, 0) << plain.output;
    const Outcome json = Run({"profile", "show", "lab", "--json"});
    for (const char* field :
         {"\"server\":\"127.0.0.1:143\"", "\"tls\":false", "\"port\":143", "\"auth\":\"login\"",
          "\"remember_password\":false", "\"cached\":false", "\"sync_interval\":15"}) {
        EXPECT_NE(json.output.find(field), std::string::npos) << field << json.output;
    }
    EXPECT_EQ(Run({"profile", "edit", "nosuch", "--tls"}).exit, 1);
    ASSERT_EQ(Run({"profile", "edit", "lab", "--pin", "AB:CD"}).exit, 0);
    EXPECT_NE(Run({"profile", "show", "lab"}).output.find("trust: pin AB:CD\n"), std::string::npos);
    // A pin and a CA file contradict each other even when the file is there (a missing file is
    // named first, exit 1).
    const std::string caFile = home_ / "ca.pem";
    std::ofstream(caFile) << "not read\n";
    EXPECT_EQ(Run({"profile", "edit", "lab", "--pin", "AB", "--ca-file", caFile}).exit, 2);
    EXPECT_EQ(Run({"profile", "edit", "lab", "--pin", "AB", "--ca-file", "x.pem"}).exit, 1);
}

// The default profile is made on first use by profile edit too, with its service, so a new home
// becomes cached in one command; another unknown name is still refused and nothing is made.
TEST_F(SorvanUsageTest, ProfileEditMakesTheDefaultProfileOnFirstUse) {
    const Outcome edited = Run({"profile", "edit", "demo", "--cached"});
    ASSERT_EQ(edited.exit, 0) << edited.output;
    EXPECT_NE(edited.output.find("made profile demo for the embedded server (user alice)\n"),
              std::string::npos)
        << edited.output;
    const Outcome shown = Run({"profile", "show", "demo"});
    EXPECT_NE(shown.output.find("cached: yes\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("/Microsoft/Outlook/sorvan-alice-demo.pst"), std::string::npos)
        << shown.output;
    const Outcome unknown = Run({"profile", "edit", "nosuch", "--cached"});
    EXPECT_EQ(unknown.exit, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("nosuch"), std::string::npos) << unknown.output;
    EXPECT_EQ(Run({"profile", "list"}).output, "demo\n");
}

TEST_F(SorvanUsageTest, ADamagedRegistryFileIsNamedAndKept) {
    const std::string damaged =
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\x]\n\"a\"=dword:\n";
    win32::test::WriteTextFile(home_ / "registry.reg", damaged);
    const Outcome outcome = Run({"profile", "list"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_NE(outcome.output.find("line 3"), std::string::npos) << outcome.output;
    EXPECT_EQ(win32::test::ReadTextFile(home_ / "registry.reg"), damaged);
}

// A stored server text names its port in decimal digits: a blank, a sign or a number that wraps
// round to a port is no port, and the verb says so instead of connecting somewhere.
TEST_F(SorvanUsageTest, AStoredServerWhosePortIsNotDigitsIsRefused) {
    ASSERT_EQ(CreatePlainProfile(143), 0);
    const std::string registry = win32::test::ReadTextFile(home_ / "registry.reg");
    const std::string stored = "\"Server\"=\"127.0.0.1:143\"";
    const std::size_t at = registry.find(stored);
    ASSERT_NE(at, std::string::npos) << registry;
    for (const std::string server : {"127.0.0.1: 143", "127.0.0.1:+143", "127.0.0.1:-18446744073709551473"}) {
        SCOPED_TRACE(server);
        std::string changed = registry;
        changed.replace(at, stored.size(), "\"Server\"=\"" + server + "\"");
        win32::test::WriteTextFile(home_ / "registry.reg", changed);
        const Outcome tested = Run({"profile", "test", "plain"});
        EXPECT_EQ(tested.exit, 1) << tested.output;
        EXPECT_NE(tested.output.find("the profile's server is not HOST:PORT: " + server), std::string::npos)
            << tested.output;
    }
}

// The default profile is made on first use and logs on to the embedded server, which keeps its
// mailbox in the home: a second run finds the same folders.
TEST_F(SorvanLogonTest, LogonToTheEmbeddedServerStartsTheSession) {
    // The one test of these suites whose home's server seeds its mailbox itself, at the first
    // command; the others find the seeding's result in place (UseSeededMailbox).
    const Outcome first = Run({"logon", "--json"});
    if (NoOpenssl(first)) {
        GTEST_SKIP() << first.output;
    }
    ASSERT_EQ(first.exit, 0) << first.output;
    EXPECT_NE(first.output.find("\"profile\":\"demo\""), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("\"embedded\":true"), std::string::npos);
    const size_t folders = first.output.find("\"folders\":[");
    ASSERT_NE(folders, std::string::npos);
    const std::string list = first.output.substr(folders, first.output.find(']', folders) - folders);
    EXPECT_EQ(CountOf(list, ","), 16) << "seventeen folder ids: " << list;
    EXPECT_EQ(list.find("[0,"), std::string::npos);
    EXPECT_EQ(list.find(",0,"), std::string::npos);
    EXPECT_EQ(first.output.find("\"user_id\":0,"), std::string::npos);

    EXPECT_NE(first.output.find(std::string("\"providers\":\"") + kProvidersStarted + "\""),
              std::string::npos)
        << first.output;

    const Outcome second = Run({"logon", "--json"});
    ASSERT_EQ(second.exit, 0) << second.output;
    EXPECT_NE(second.output.find(list), std::string::npos) << "the same folders: " << second.output;
}

// The store's logon through MAPI after the session: Logon and SpoolerLogon of the provider
// library, the store's status row, and the provider's log lines that `log` prints.
TEST_F(SorvanLogonTest, TheStoreLogsOnThroughMapiAndLogsIt) {
    UseSeededMailbox();
    const Outcome logon = Run({"logon"});
    if (NoOpenssl(logon)) {
        GTEST_SKIP() << logon.output;
    }
    ASSERT_EQ(logon.exit, 0) << logon.output;
    const Outcome log = Run({"log"});
    ASSERT_EQ(log.exit, 0) << log.output;
    EXPECT_NE(log.output.find("MSProv::Logon(profile=demo, MSPEID="), std::string::npos) << log.output;
    // The log opens naming the provider library's version, the product's.
    EXPECT_NE(log.output.find(std::string("MAPILogService initialized; tarnid.dll version: ") +
                              SORVAN_PRODUCT_VERSION + "\r\n"),
              std::string::npos)
        << log.output;
    EXPECT_NE(log.output.find("[auth=digest-md5]: non-cached mode configured"), std::string::npos)
        << log.output;
    EXPECT_NE(log.output.find("MSProv::Shutdown(flags=00000000): ok"), std::string::npos) << log.output;
    EXPECT_NE(logon.output.find("store logon: Logon, SpoolerLogon ok; status Available"), std::string::npos)
        << logon.output;
    EXPECT_NE(log.output.find("MSProv::SpoolerLogon(profile=demo, MSPEID="), std::string::npos) << log.output;
    EXPECT_NE(log.output.find("]: ok"), std::string::npos) << log.output;

    EXPECT_NE(log.output.find("StoreLogoff: ok - non cached mode"), std::string::npos) << log.output;
    EXPECT_NE(logon.output.find("transport logon: "), std::string::npos) << logon.output;

    // Each run's logon opens its stores anew.
    const Outcome json = Run({"logon", "--json"});
    EXPECT_EQ(json.exit, 0) << json.output;
    EXPECT_NE(json.output.find("\"store_logon\":true,\"status\":\"Available\""), std::string::npos)
        << json.output;
}

// Cached mode's local store: made by the first logon inside the home; with --offline the profile
// logs on from it without reaching the server; a profile without one, and the verbs that reach the
// server, refuse --offline with MAPI_E_NETWORK_ERROR.
TEST_F(SorvanLogonTest, ACachedProfileOpensItsLocalStoreAndLogsOnOffline) {
    UseSeededMailbox();
    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "alicepw"}).exit, 0);
    const Outcome edited = Run({"profile", "edit", "off", "--cached"});
    ASSERT_EQ(edited.exit, 0) << edited.output;
    const std::string store = (home_ / "appdata") + "/Microsoft/Outlook/sorvan-alice-off.pst";
    const Outcome online = Run({"logon", "--profile", "off"});
    if (NoEmbeddedServer(online)) {
        GTEST_SKIP() << "no embedded server in this tree";
    }
    ASSERT_EQ(online.exit, 0) << online.output;
    const Outcome shown = Run({"profile", "show", "off", "--json"});
    EXPECT_NE(shown.output.find("\"pst\":\"" + store + "\",\"pst_exists\":true"), std::string::npos)
        << shown.output;
    EXPECT_TRUE(std::filesystem::exists(store));
    // A home named relative to the folder sorvan runs in: the local store is the same file, not
    // one in the user's shared data folder.
    const std::filesystem::path homePath(home_.Path());
    const Outcome relative =
        Shell("cd " + Quoted(homePath.parent_path().string()) + " && timeout 120 " + Quoted(SORVAN_BINARY) +
              " --home " + Quoted(homePath.filename().string()) + " profile show off --json");
    EXPECT_NE(relative.output.find("\"pst\":\"" + store + "\",\"pst_exists\":true"), std::string::npos)
        << relative.output;

    const std::string log = home_ / "server/commands.log";
    const auto lines = [&] {
        std::ifstream in(log);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    const auto before = lines();
    const Outcome offline = Run({"logon", "--profile", "off", "--offline"});
    EXPECT_EQ(offline.exit, 0) << offline.output;
    EXPECT_NE(offline.output.find("local store: " + store + "\n"), std::string::npos) << offline.output;
    EXPECT_EQ(lines(), before) << "the server is not reached";
    EXPECT_EQ(offline.output.find("SSL"), std::string::npos) << offline.output;

    ASSERT_EQ(Run({"profile", "create", "online", "--user", "alice", "--password", "alicepw"}).exit, 0);
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } refusals[] = {
        {{"logon", "--profile", "online", "--offline"}, "not cached"},
        {{"folders", "--profile", "online", "--offline"}, "not cached"},
        {{"freebusy", "alice@localhost", "--profile", "online", "--offline"}, "not cached"},
    };
    for (const auto& refusal : refusals) {
        const Outcome refused = Run(refusal.arguments);
        EXPECT_EQ(refused.exit, 1) << refused.output;
        EXPECT_NE(refused.output.find(refusal.says), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("MAPI_E_NETWORK_ERROR"), std::string::npos) << refused.output;
    }
    EXPECT_EQ(lines(), before);
}

// The folder `name` directly below the IPM subtree of the local store of `path` (the store and
// the tree made when missing), opened for writing; null with a test failure when a step fails.
LPMAPIFOLDER LocalTopFolder(const std::string& path, const char16_t* name) {
    using sorvan::Holder;
    LPMDB opened = nullptr;
    mapi::localstore::LocalStoreOptions options;
    EXPECT_EQ(mapi::localstore::OpenLocalStore(path, options, &opened), S_OK);
    if (opened == nullptr) {
        return nullptr;
    }
    const Holder<IMsgStore> store(opened);
    ULONG count = 0;
    LPSPropValue made = nullptr;
    EXPECT_EQ(HrValidateIPMSubtree(store.get(), 0, &count, &made, nullptr), S_OK);
    MAPIFreeBuffer(made);
    LPSPropValue subtree = nullptr;
    EXPECT_EQ(HrGetOneProp(store.get(), PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
    if (subtree == nullptr) {
        return nullptr;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT top =
        store->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                         &IID_IMAPIFolder, MAPI_MODIFY, &type, &object);
    MAPIFreeBuffer(subtree);
    EXPECT_EQ(top, S_OK);
    if (object == nullptr) {
        return nullptr;
    }
    const Holder<IMAPIFolder> parent(static_cast<IMAPIFolder*>(object));
    LPMAPIFOLDER folder = nullptr;
    EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name)),
                                   nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &folder),
              S_OK);
    return folder;
}

// The local store of `path` (made when missing) given the IPM tree and, in its Inbox, two
// messages through the local store's own interface: "Kept offline" from Ann (2024-03-01 12:00
// UTC), unread, and "Read offline" from Bob a day later, read, as the wrapped flags (0x32D8) the
// synchroniser writes beside the store's own say; the store's own read flags say the opposite,
// and the client sees the wrapped ones. False with a test failure when a step fails.
bool SeedLocalInbox(const std::string& path) {
    using sorvan::Holder;
    LPMAPIFOLDER inboxMade = LocalTopFolder(path, u"Inbox");
    if (inboxMade == nullptr) {
        return false;
    }
    const Holder<IMAPIFolder> inbox(inboxMade);
    constexpr ULONG kWrappedMessageFlags = 0x32D80003;
    const struct {
        const char16_t* subject;
        const char16_t* from;
        std::uint64_t unixSeconds;
        ULONG wrappedFlags;  // the store's own flags are the opposite
    } seeded[] = {
        {u"Kept offline", u"Ann", 1709294400, 0},
        {u"Read offline", u"Bob", 1709380800, MSGFLAG_READ},
    };
    for (const auto& one : seeded) {
        LPMESSAGE messageMade = nullptr;
        EXPECT_EQ(inbox->CreateMessage(nullptr, 0, &messageMade), S_OK);
        if (messageMade == nullptr) {
            return false;
        }
        const Holder<IMessage> message(messageMade);
        const std::uint64_t delivered = (one.unixSeconds + 11644473600ULL) * 10000000ULL;
        SPropValue values[6] = {};
        values[0].ulPropTag = PR_SUBJECT_W;
        values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(one.subject));
        values[1].ulPropTag = PR_SENT_REPRESENTING_NAME_W;
        values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(one.from));
        values[2].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
        values[2].Value.ft.dwLowDateTime = static_cast<DWORD>(delivered);
        values[2].Value.ft.dwHighDateTime = static_cast<DWORD>(delivered >> 32);
        values[3].ulPropTag = PR_MESSAGE_CLASS_W;
        values[3].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"IPM.Note"));
        values[4].ulPropTag = PR_MESSAGE_FLAGS;
        values[4].Value.l = static_cast<LONG>(one.wrappedFlags ^ MSGFLAG_READ);
        values[5].ulPropTag = kWrappedMessageFlags;
        values[5].Value.l = static_cast<LONG>(one.wrappedFlags);
        EXPECT_EQ(message->SetProps(6, values, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
    }
    return !::testing::Test::HasFailure();
}

// Whether a process holds an flock on `path` (read from /proc/locks, without touching it).
bool LockHeld(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return false;
    }
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(file.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether one process's synchroniser log below `folder` has the job finding the store locked
// ("ipcLocked") and, after it, taking the lock.
bool WaitedAndTookOver(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::size_t waited = text.find("(ipcLocked)");
        if (waited != std::string::npos && text.find("PST lock acquired", waited) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// sync and status on a cached profile: the logon of both sides has the connection checker start
// the synchroniser; a pass cut short by --seconds exits 1 naming what is pending (the logoff stops
// the synchroniser where it is), a whole pass exits 0 with its counts (beside it a second process's
// status and sync, which waits and takes over), and status lists every
// folder of the local store with the synchroniser's view of it, from this process, which owns the
// store. A profile without a local store, --offline and a bad --seconds are refused first.
TEST_F(SorvanLogonTest, SyncAndStatusOfACachedProfile) {
    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "alicepw"}).exit, 0);
    const auto json = [](const Outcome& outcome) {
        const std::size_t at = outcome.output.rfind("{\"ok\"");
        return nlohmann::json::parse(at == std::string::npos ? std::string() : outcome.output.substr(at), nullptr,
                                     false);
    };
    const struct {
        std::vector<std::string> arguments;
        bool cached;
        int exit;
        const char* says;
    } refusals[] = {
        {{"sync", "--profile", "off"}, false, 1, "keeps no local store"},
        {{"status", "--profile", "off"}, false, 1, "keeps no local store"},
        {{"sync", "--profile", "off", "--seconds", "0"}, false, 2, "--seconds"},
        {{"sync", "--profile", "off", "--offline"}, true, 2, "needs the server"},
    };
    for (const auto& refusal : refusals) {
        if (refusal.cached) {
            ASSERT_EQ(Run({"profile", "edit", "off", "--cached"}).exit, 0);
        }
        const Outcome refused = Run(refusal.arguments);
        EXPECT_EQ(refused.exit, refusal.exit) << refused.output;
        EXPECT_NE(refused.output.find(refusal.says), std::string::npos) << refused.output;
    }

    const Outcome cut = Run({"sync", "--profile", "off", "--seconds", "1", "--json"});
    if (NoEmbeddedServer(cut)) {
        GTEST_SKIP() << "no embedded server in this tree";
    }
    EXPECT_EQ(cut.exit, 1) << cut.output;
    const auto pending = json(cut);
    ASSERT_TRUE(pending.is_object()) << cut.output;
    EXPECT_FALSE(pending.value("complete", true));
    EXPECT_FALSE(pending.value("pending", std::string()).empty()) << cut.output;

    // The Inbox's messages of other classes than mail come down one retry round after the round
    // that found them (half a minute): the pass bounds itself (--seconds), not the command line's
    // two minutes.
    // A second process beside the one whose pass holds the store's lock: its status answers at
    // once from its own idle synchroniser and says so; its sync waits ("ipcLocked" in its log),
    // takes the store over when the first process ends and completes a pass of its own.
    const std::string store = (home_ / "appdata") + "/Microsoft/Outlook/sorvan-alice-off.pst";
    const std::string passCommand = Prefix("", "", false) + " sync --profile off --json --seconds 240";
    std::future<Outcome> first = std::async(std::launch::async, [&] { return Shell(passCommand); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < until &&
           first.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        held = LockHeld(store + ".sync.lock");
    }
    ASSERT_TRUE(held) << "the pass's process never held the store's lock";
    std::future<Outcome> second = std::async(std::launch::async, [&] { return Shell(passCommand); });
    const Outcome beside = Run({"status", "--profile", "off", "--json"});
    EXPECT_EQ(beside.exit, 0) << beside.output;
    const auto local = json(beside);
    ASSERT_TRUE(local.is_object()) << beside.output;
    EXPECT_EQ(local.value("owner", ""), "another process") << beside.output;
    EXPECT_EQ(local.value("view", ""), "local") << beside.output;
    EXPECT_FALSE(local.contains("retries_waiting")) << beside.output;
    const Outcome whole = first.get();
    EXPECT_EQ(whole.exit, 0) << whole.output;
    const Outcome after = second.get();
    EXPECT_EQ(after.exit, 0) << after.output;
    EXPECT_TRUE(json(after).value("complete", false)) << after.output;
    EXPECT_TRUE(WaitedAndTookOver(store + ".syncLogs")) << "no process's log has ipcLocked, then the lock";
    const auto done = json(whole);
    ASSERT_TRUE(done.is_object()) << whole.output;
    EXPECT_TRUE(done.value("complete", false));
    EXPECT_GT(done.value("full_rounds", 0), 1);
    EXPECT_EQ(done.value("retries_waiting", -1), 0) << whole.output;
    for (const char* count : {"uploaded", "downloaded", "deleted", "conflict_copies"}) {
        EXPECT_TRUE(done["counts"].contains(count)) << whole.output;
    }

    const Outcome status = Run({"status", "--profile", "off", "--json"});
    EXPECT_EQ(status.exit, 0) << status.output;
    const auto state = json(status);
    ASSERT_TRUE(state.is_object()) << status.output;
    EXPECT_TRUE(state.value("running", false)) << status.output;
    EXPECT_EQ(state.value("owner", ""), "this process") << status.output;
    const auto listed = json(Run({"folders", "--profile", "off", "--offline", "--json"}));
    ASSERT_TRUE(listed.is_object());
    std::vector<std::string> paths;
    for (const auto& folder : listed["folders"]) {
        paths.push_back(folder.value("path", ""));
    }
    std::vector<std::string> reported;
    for (const auto& folder : state["folders"]) {
        reported.push_back(folder.value("path", ""));
        EXPECT_TRUE(folder.contains("sync_type") && folder.contains("last_sync") && folder.contains("queues") &&
                    folder.contains("local_changes") && folder.contains("error"))
            << folder.dump();
    }
    EXPECT_EQ(reported, paths);
    EXPECT_FALSE(reported.empty());
    // The pass stamped the Inbox (the store keeps seconds since 1970; shown as a date of now).
    for (const auto& folder : state["folders"]) {
        if (folder.value("path", "") == "Inbox") {
            const std::string last = folder.value("last_sync", "");
            EXPECT_GE(std::atoi(last.substr(0, 4).c_str()), 2020) << folder.dump();
        }
    }
    // The client's folders made at the logon are paired with the server's of the same kind: one
    // of each, none brought down a second time under a free name.
    for (const char* folder : {"Calendar", "Contacts", "Drafts", "Journal", "Notes", "Tasks"}) {
        EXPECT_EQ(std::count(paths.begin(), paths.end(), folder), 1) << folder << ": " << listed.dump();
    }
    for (const std::string& path : paths) {
        EXPECT_EQ(path.find("_1"), std::string::npos) << path;
    }
    EXPECT_EQ(state.value("retries_waiting", -1), 0) << status.output;
}

// A cached profile with --offline works on its local store through the store MAPI hands the
// client: a folder is made and renamed, folders and list print the local Inbox's rows (read and
// unread as the wrapped flags say), and no server is started or reached.
// The local store is filled through its own interface before the runs.
TEST_F(SorvanLogonTest, ACachedProfileListsItsLocalStoreOffline) {
    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "alicepw"}).exit, 0);
    const Outcome edited = Run({"profile", "edit", "off", "--cached"});
    ASSERT_EQ(edited.exit, 0) << edited.output;
    const std::string store = (home_ / "appdata") + "/Microsoft/Outlook/sorvan-alice-off.pst";
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    ASSERT_TRUE(SeedLocalInbox(store));

    // A folder made offline through the folder wrapper of the store's top folder.
    const Outcome created = Run({"folder", "create", "Projects", "--profile", "off", "--offline"});
    EXPECT_EQ(created.exit, 0) << created.output;
    const Outcome folders = Run({"folders", "--profile", "off", "--offline"});
    EXPECT_EQ(folders.exit, 0) << folders.output;
    EXPECT_NE(folders.output.find("Inbox  (2, 1 unread)\n"), std::string::npos) << folders.output;
    EXPECT_NE(folders.output.find("Projects  (0, 0 unread)\n"), std::string::npos) << folders.output;
    // Renamed offline through the folder's own wrapper (SetProps, SaveChanges).
    const Outcome renamed = Run({"folder", "rename", "Projects", "Plans", "--profile", "off", "--offline"});
    EXPECT_EQ(renamed.exit, 0) << renamed.output;
    const Outcome after = Run({"folders", "--profile", "off", "--offline"});
    EXPECT_NE(after.output.find("Plans  (0, 0 unread)\n"), std::string::npos) << after.output;
    EXPECT_EQ(after.output.find("Projects"), std::string::npos) << after.output;
    const Outcome listed = Run({"list", "Inbox", "--profile", "off", "--offline"});
    EXPECT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("Inbox: 2 messages\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("     1  2024-03-02 12:00  Bob                       Read offline\n"),
              std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find("*    2  2024-03-01 12:00  Ann                       Kept offline\n"),
              std::string::npos)
        << listed.output;
    EXPECT_FALSE(std::filesystem::exists(home_ / "server/supervisor.pid")) << "no server started";
}

// A server entry ID of the user's own mailbox (the 36-byte form the server store hands out):
// a folder (type 3) or a message (type 5) with its folder.
std::vector<BYTE> ServerEntryId(BYTE type, std::uint32_t number, std::uint32_t folder) {
    constexpr std::uint32_t kOwner = 101;
    constexpr BYTE kProvider[16] = {0x16, 0x53, 0xD5, 0x8E, 0x4C, 0xD1, 0x4B, 0x68,
                                    0xAE, 0x4A, 0xB6, 0x34, 0x28, 0xD8, 0x31, 0xEB};
    std::vector<BYTE> id(36, 0);
    std::memcpy(id.data() + 4, kProvider, sizeof kProvider);
    id[20] = 2;
    id[21] = type;
    for (int k = 0; k < 4; ++k) {
        id[24 + k] = static_cast<BYTE>(kOwner >> (8 * k));
        id[28 + k] = static_cast<BYTE>(number >> (8 * k));
        id[32 + k] = static_cast<BYTE>(folder >> (8 * k));
    }
    return id;
}

std::string Hex(const std::vector<BYTE>& bytes) {
    std::string text;
    char two[3];
    for (const BYTE b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// The local store of `path` as the synchroniser leaves it after its first run with the mailbox:
// its start's full folder tree (HrValidateIPMSubtree), its pairing's Drafts (named on the Inbox,
// as a local store names it) and Projects, each folder stamped with its server copy, and two
// messages brought down into Drafts (stamped with their server entry IDs, delivered a minute
// apart). The messages' server entry IDs in *synced, newest first; false with a test failure
// when a step fails.
bool SeedSynchronisedStore(const std::string& path, std::vector<std::vector<BYTE>>* synced) {
    using sorvan::Holder;
    LPMDB opened = nullptr;
    EXPECT_EQ(mapi::localstore::OpenLocalStore(path, {}, &opened), S_OK);
    if (opened == nullptr) {
        return false;
    }
    const Holder<IMsgStore> store(opened);
    EXPECT_EQ(HrValidateIPMSubtree(store.get(), MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr), S_OK);
    const auto open = [&](const SBinary& id) -> LPMAPIFOLDER {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &IID_IMAPIFolder, MAPI_MODIFY,
                                   &type, &object),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(object);
    };
    const auto stamp = [](LPMAPIPROP object, const std::vector<BYTE>& serverId) {
        SPropValue value{};
        value.ulPropTag = 0x32FF0102;  // the server copy's entry ID
        value.Value.bin.cb = static_cast<ULONG>(serverId.size());
        value.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
        EXPECT_EQ(object->SetProps(1, &value, nullptr), S_OK);
        EXPECT_EQ(object->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    };
    const auto entryId = [](LPMAPIPROP object) {
        LPSPropValue value = nullptr;
        std::vector<BYTE> id;
        if (SUCCEEDED(HrGetOneProp(object, PR_ENTRYID, &value))) {
            id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        }
        MAPIFreeBuffer(value);
        return id;
    };
    std::vector<Holder<IMAPIFolder>> held;
    std::uint32_t number = 1;
    for (const ULONG tag : {PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID,
                            PR_IPM_WASTEBASKET_ENTRYID}) {
        LPSPropValue value = nullptr;
        EXPECT_EQ(HrGetOneProp(store.get(), tag, &value), S_OK);
        if (value == nullptr) {
            return false;
        }
        held.emplace_back(open(value->Value.bin));
        MAPIFreeBuffer(value);
        stamp(held.back().get(), ServerEntryId(3, number++, 0));
    }
    ULONG inboxSize = 0;
    LPENTRYID inboxId = nullptr;
    EXPECT_EQ(store->GetReceiveFolder(nullptr, 0, &inboxSize, &inboxId, nullptr), S_OK);
    const Holder<IMAPIFolder> inbox(open(SBinary{inboxSize, reinterpret_cast<BYTE*>(inboxId)}));
    MAPIFreeBuffer(inboxId);
    stamp(inbox.get(), ServerEntryId(3, number++, 0));
    LPMAPIFOLDER made = nullptr;
    EXPECT_EQ(held[0]->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Projects"), nullptr, nullptr,
                                    OPEN_IF_EXISTS, &made),
              S_OK);
    const Holder<IMAPIFolder> projects(made);
    stamp(projects.get(), ServerEntryId(3, number++, 0));
    EXPECT_EQ(held[0]->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Drafts"), nullptr, nullptr,
                                    OPEN_IF_EXISTS, &made),
              S_OK);
    const Holder<IMAPIFolder> drafts(made);
    const std::uint32_t draftsNumber = number++;
    stamp(drafts.get(), ServerEntryId(3, draftsNumber, 0));
    const std::vector<BYTE> draftsId = entryId(drafts.get());
    SPropValue named{};
    named.ulPropTag = PR_IPM_DRAFTS_ENTRYID;
    named.Value.bin.cb = static_cast<ULONG>(draftsId.size());
    named.Value.bin.lpb = const_cast<BYTE*>(draftsId.data());
    EXPECT_EQ(inbox->SetProps(1, &named, nullptr), S_OK);
    EXPECT_EQ(inbox->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    for (std::uint32_t uid : {2u, 1u}) {
        LPMESSAGE message = nullptr;
        EXPECT_EQ(drafts->CreateMessage(nullptr, 0, &message), S_OK);
        if (message == nullptr) {
            return false;
        }
        const Holder<IMessage> held(message);
        const std::uint64_t delivered = (1709294400ULL + 60 * uid + 11644473600ULL) * 10000000ULL;
        const std::string subject = "Synced " + std::to_string(uid);
        SPropValue values[5] = {};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
        values[1].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
        values[1].Value.ft.dwLowDateTime = static_cast<DWORD>(delivered);
        values[1].Value.ft.dwHighDateTime = static_cast<DWORD>(delivered >> 32);
        values[2].ulPropTag = PR_MESSAGE_CLASS_A;
        values[2].Value.lpszA = const_cast<LPSTR>("IPM.Note");
        values[3].ulPropTag = PR_MESSAGE_FLAGS;
        values[3].Value.l = MSGFLAG_READ;
        values[4].ulPropTag = 0x32D80003;  // the flags the client sees, written beside the store's
        values[4].Value.l = MSGFLAG_READ;
        EXPECT_EQ(message->SetProps(5, values, nullptr), S_OK);
        synced->push_back(ServerEntryId(5, uid, draftsNumber));
        stamp(message, synced->back());
    }
    return !::testing::Test::HasFailure();
}

// A new cached profile used offline before any synchronisation: its first logon makes the local
// store with the mail client's default folders (list Inbox shows it empty), so a draft saved
// offline lands in Drafts, and
// list and show of Drafts, offline, find it; no server is started.
TEST_F(SorvanLogonTest, ADraftSavedOfflineOnANewCachedProfileIsInDrafts) {
    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "alicepw"}).exit, 0);
    ASSERT_EQ(Run({"profile", "edit", "off", "--cached"}).exit, 0);
    // The Inbox is there, empty until a synchronisation fills it.
    const Outcome inbox = Run({"list", "Inbox", "--profile", "off", "--offline"});
    EXPECT_EQ(inbox.exit, 0) << inbox.output;
    EXPECT_NE(inbox.output.find("Inbox: 0 messages\n"), std::string::npos) << inbox.output;
    const Outcome saved = Run({"draft", "--to", "bob@localhost", "--subject", "Offline plans", "--body",
                               "written on the train", "--profile", "off", "--offline"});
    ASSERT_EQ(saved.exit, 0) << saved.output;
    const Outcome listed = Run({"list", "Drafts", "--profile", "off", "--offline"});
    EXPECT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("Drafts: 1 messages\n"), std::string::npos) << listed.output;
    const Outcome shown = Run({"show", "Drafts", "1", "--profile", "off", "--offline"});
    EXPECT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(shown.output.find("Subject: Offline plans\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("To: bob@localhost\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("written on the train"), std::string::npos) << shown.output;
    EXPECT_FALSE(std::filesystem::exists(home_ / "server/supervisor.pid")) << "no server started";
}

// A cached profile offline, its local store as the synchroniser left it: two drafts saved, the
// newest synchronised message moved to Projects and the next deleted (into Deleted Items), a
// message sent (made and submitted in the local Outbox, where it waits); every run exits 0, list
// shows the drafts and the queued message, and the file (read by the independent reader) has the
// moved and deleted messages where they went and both their server entry IDs in Drafts'
// removed-entries record.
TEST_F(SorvanLogonTest, ACachedProfileMovesDeletesAndQueuesOffline) {
    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "alicepw"}).exit, 0);
    ASSERT_EQ(Run({"profile", "edit", "off", "--cached"}).exit, 0);
    const std::string store = (home_ / "appdata") + "/Microsoft/Outlook/sorvan-alice-off.pst";
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    std::vector<std::vector<BYTE>> synced;
    ASSERT_TRUE(SeedSynchronisedStore(store, &synced));

    const std::vector<std::vector<std::string>> runs = {
        {"draft", "--subject", "First draft", "--body", "one"},
        {"draft", "--subject", "Second draft", "--body", "two"},
        {"move", "Drafts", "1", "Projects"},
        {"delete", "Drafts", "1"},
        {"send", "--to", "bob@localhost", "--subject", "S", "--body", "T"},
    };
    for (std::vector<std::string> run : runs) {
        run.insert(run.end(), {"--profile", "off", "--offline"});
        const Outcome done = Run(run);
        EXPECT_EQ(done.exit, 0) << run[0] << ": " << done.output;
        if (run[0] == "send") {
            EXPECT_NE(done.output.find("waits in the Outbox"), std::string::npos) << done.output;
        }
    }
    const struct {
        const char* folder;
        std::vector<const char*> rows;
    } expected[] = {
        {"Drafts", {"First draft", "Second draft"}},
        {"Outbox", {"S  (queued to send)\n"}},
    };
    for (const auto& folder : expected) {
        const Outcome listed = Run({"list", folder.folder, "--profile", "off", "--offline"});
        EXPECT_EQ(listed.exit, 0) << listed.output;
        EXPECT_NE(listed.output.find(std::string(folder.folder) + ": " + std::to_string(folder.rows.size()) +
                                     " messages\n"),
                  std::string::npos)
            << listed.output;
        for (const char* row : folder.rows) {
            EXPECT_NE(listed.output.find(row), std::string::npos) << folder.folder << ": " << listed.output;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home_ / "server/supervisor.pid")) << "no server started";

    // The file as the independent reader finds it: the moved and the deleted message where they
    // went, Drafts' record of both.
    const nlohmann::json dump = sorvan::testing::ReadLocalStoreFile("dump", store);
    const auto text = [](const nlohmann::json& props, const char* wide, const char* narrow) {
        return props.contains(wide) ? props[wide].get<std::string>() : props.value(narrow, std::string());
    };
    std::map<std::string, std::string> folderOf;  // node number -> folder name
    for (const auto& [number, node] : dump["nodes"].items()) {
        if (node["kind"] == 3) {
            folderOf[number] = text(node["props"], "3001001F", "3001001E");
        }
    }
    std::vector<std::string> removed;
    std::map<std::string, std::string> placeOf;  // subject -> folder name
    for (const auto& [number, node] : dump["nodes"].items()) {
        const nlohmann::json& props = node["props"];
        if (node["kind"] == 5) {
            placeOf[text(props, "0037001F", "0037001E")] =
                folderOf[std::to_string(node["parent"].get<long long>())];
        } else if (node["kind"] == 3 && folderOf[number] == "Drafts") {
            for (const auto& id : props.value("32FA1102", nlohmann::json::array())) {
                removed.push_back(id.get<std::string>());
            }
        }
    }
    EXPECT_EQ(placeOf["Synced 2"], "Projects");
    EXPECT_EQ(placeOf["Synced 1"], "Deleted Items");
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> wanted{Hex(synced[0]), Hex(synced[1])};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(removed, wanted);
}

TEST_F(SorvanLogonTest, NamedServerWithItsCertificateWrongPasswordAndWrongPin) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    const std::string server = "127.0.0.1:" + std::to_string(peer.ImapsPort());
    ASSERT_EQ(Run({"profile", "create", "good", "--server", server, "--user", "alice", "--password",
                   "alicepw", "--ca-file", peer.Certificate()})
                  .exit,
              0);
    ASSERT_EQ(Run({"profile", "create", "wrong", "--server", server, "--user", "alice", "--password", "nope",
                   "--ca-file", peer.Certificate()})
                  .exit,
              0);
    ASSERT_EQ(Run({"profile", "create", "pinned", "--server", server, "--user", "alice", "--password",
                   "alicepw", "--pin", std::string(64, 'a')})
                  .exit,
              0);
    const Outcome good = Run({"logon", "--profile", "good"});
    EXPECT_EQ(good.exit, 0) << good.output;
    EXPECT_NE(good.output.find("server: " + server + " (TLS)"), std::string::npos) << good.output;

    const Outcome wrong = Run({"logon", "--profile", "wrong"});
    EXPECT_EQ(wrong.exit, 1);
    EXPECT_NE(wrong.output.find("80040111 (MAPI_E_LOGON_FAILED)"), std::string::npos) << wrong.output;

    const Outcome pinned = Run({"logon", "--profile", "pinned", "--json"});
    EXPECT_EQ(pinned.exit, 1);
    EXPECT_NE(pinned.output.find("\"name\":\""), std::string::npos) << pinned.output;
    EXPECT_EQ(pinned.output.find("\"name\":\"\""), std::string::npos) << "refused by name: " << pinned.output;
}

// show against the mailbox server: the last message of a corpus Python appended, its headers,
// recipients and attachment equal to what Python's email reads, the attachment written with
// --save, the message "\\Seen" afterwards for imaplib; --keep-unread leaves the next one unseen.
TEST_F(SorvanReadTest, ShowReadsAMessageAsPythonDoesAndMarksItRead) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    const std::string account = " " + std::to_string(peer.ImapPort()) + " alice alicepw";
    const std::vector<std::string> corpus =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MESSAGE_PEER, "append" + account + "\n");
    // The last block: "A big attachment" with one 5 MiB attachment; the one before it "HTML only".
    std::string uid;
    std::string sha;
    std::size_t lastMessage = 0;
    for (std::size_t k = 0; k < corpus.size(); ++k) {
        if (corpus[k].rfind("message ", 0) == 0) {
            lastMessage = k;
        }
    }
    ASSERT_LT(lastMessage + 1, corpus.size());
    uid = corpus[lastMessage].substr(8, corpus[lastMessage].find(' ', 8) - 8);
    for (std::size_t k = lastMessage; k < corpus.size(); ++k) {
        if (corpus[k].rfind("attach ", 0) == 0) {
            sha = corpus[k].substr(corpus[k].rfind(' ') + 1);
        }
    }
    ASSERT_EQ(sha.size(), 64u);
    const std::string previousUid = std::to_string(std::stoul(uid) - 1);

    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    // N as list numbers the messages.
    const Outcome listed = Run({"list", "Inbox", "--profile", "plain", "--json"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    const auto positionOf = [&](const std::string& subject) {
        const std::size_t at = listed.output.find(",\"subject\":\"" + subject + "\"");
        const std::size_t n = listed.output.rfind("{\"n\":", at);
        return at == std::string::npos || n == std::string::npos ? std::string("0")
                                                                 : listed.output.substr(n + 5, at - n - 5);
    };
    const std::string big = positionOf("A big attachment");
    const std::string html = positionOf("HTML only");
    ASSERT_NE(big, "0") << listed.output;
    ASSERT_NE(html, "0") << listed.output;
    const std::filesystem::path saved = home_ / "saved";
    const Outcome shown =
        Run({"show", "Inbox", big, "--profile", "plain", "--json", "--save", saved.string()});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    for (const std::string& part :
         {std::string("\"subject\":\"A big attachment\""), std::string("\"address\":\"sender@example.com\""),
          std::string("\"to\":[{\"name\":"), std::string("\"address\":\"bob@example.com\""),
          std::string("\"cc\":[{\"name\":"), std::string("\"address\":\"carol@example.com\""),
          std::string("\"body\":\"See the archive.\""), std::string("\"name\":\"archive.bin\""),
          std::string("\"size\":5242880"), "\"sha256\":\"" + sha + "\""}) {
        EXPECT_NE(shown.output.find(part), std::string::npos) << part << " in " << shown.output;
    }
    EXPECT_EQ(std::filesystem::file_size(saved / "archive.bin"), 5242880u);
    EXPECT_EQ(sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MESSAGE_PEER,
                                             "flags" + account + " " + uid + "\n"),
              (std::vector<std::string>{"flags \\Seen"}));

    const Outcome kept = Run({"show", "Inbox", html, "--profile", "plain", "--keep-unread"});
    ASSERT_EQ(kept.exit, 0) << kept.output;
    EXPECT_NE(kept.output.find("Subject: HTML only"), std::string::npos) << kept.output;
    EXPECT_NE(kept.output.find("(HTML)"), std::string::npos) << kept.output;
    EXPECT_EQ(sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MESSAGE_PEER,
                                             "flags" + account + " " + previousUid + "\n"),
              (std::vector<std::string>{"flags "}));

    const Outcome missing = Run({"show", "Nowhere", "1", "--profile", "plain"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.output.find("no folder Nowhere"), std::string::npos) << missing.output;
    const Outcome beyond = Run({"show", "Inbox", "9999", "--profile", "plain"});
    EXPECT_EQ(beyond.exit, 1);
    EXPECT_NE(beyond.output.find("no message 9999 in Inbox"), std::string::npos) << beyond.output;
    EXPECT_EQ(Run({"show", "Inbox", "0"}).exit, 2);
    EXPECT_EQ(Run({"show", "Inbox", "x1"}).exit, 2);
}

// draft saves into Drafts on the mailbox server; show reads back the subject and the text as
// given (UTF-8 and line breaks included), and the draft is a draft ("\\Draft") the user has seen.
TEST_F(SorvanReadTest, DraftSavesAMessageShowReadsBack) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    const Outcome saved = Run({"draft", "--subject", "Gr\xc3\xbc\xc3\x9f\x65 aus Bern", "--body",
                               "Line one\nline two", "--profile", "plain", "--json"});
    ASSERT_EQ(saved.exit, 0) << saved.output;
    EXPECT_NE(saved.output.find("{\"ok\":true,\"uid\":"), std::string::npos) << saved.output;
    const Outcome listed = Run({"list", "Drafts", "--profile", "plain", "--json"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("\"n\":1,\"subject\":\"Gr\xc3\xbc\xc3\x9f\x65 aus Bern\""),
              std::string::npos)
        << listed.output;
    const Outcome shown = Run({"show", "Drafts", "1", "--profile", "plain", "--json"});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(shown.output.find("\"body\":\"Line one\\nline two"), std::string::npos) << shown.output;
}

// draft with recipients of each kind and a file: show reads back the same recipients, text and
// file (saved byte for byte).
TEST_F(SorvanReadTest, DraftWithRecipientsAndAFileShowReadsBack) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    const std::filesystem::path file = home_ / "notes.bin";
    std::string bytes;
    for (int k = 0; k < 70000; ++k) {
        bytes.push_back(static_cast<char>((k * 7919) >> 3));
    }
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    const Outcome saved = Run({"draft", "--to", "bob@example.com", "--cc", "carol@example.com", "--bcc",
                               "dave@example.com", "--subject", "With a file", "--body", "See attached.",
                               "--attach", file.string(), "--profile", "plain", "--json"});
    ASSERT_EQ(saved.exit, 0) << saved.output;
    const std::filesystem::path into = home_ / "out";
    const Outcome shown =
        Run({"show", "Drafts", "1", "--profile", "plain", "--json", "--save", into.string()});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    for (const std::string& part :
         {std::string("\"subject\":\"With a file\""), std::string("\"address\":\"bob@example.com\""),
          std::string("\"address\":\"carol@example.com\""), std::string("\"address\":\"dave@example.com\""),
          std::string("\"body\":\"See attached."), std::string("\"name\":\"notes.bin\"")}) {
        EXPECT_NE(shown.output.find(part), std::string::npos) << part << " in " << shown.output;
    }
    std::ifstream back(into / "notes.bin", std::ios::binary);
    const std::string read((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read == bytes, true) << read.size() << " bytes read back";
}

// A draft is from the profile's user: the account at its server while the profile has no address
// of its own, the address the service's logon test filled in once it has one.
TEST_F(SorvanReadTest, ADraftIsFromTheProfilesUser) {
    UseSeededMailbox();
    // The "sender" object of show's JSON.
    const auto senderOf = [](const std::string& shown) {
        const std::size_t at = shown.find("\"sender\":{");
        return at == std::string::npos ? std::string("(none)")
                                       : shown.substr(at, shown.find('}', at) - at + 1);
    };
    {
        sorvan::testing::MailboxPeer peer;
        if (!peer.Start()) {
            GTEST_SKIP() << peer.SkipReason();
        }
        ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
        // The draft verb logs on through MAPI as a client does, and the provider's logon keeps
        // the server's names of the user in the profile: the draft is from them.
        ASSERT_EQ(Run({"draft", "--subject", "s", "--body", "b", "--profile", "plain"}).exit, 0);
        const Outcome shown = Run({"show", "Drafts", "1", "--profile", "plain", "--json"});
        ASSERT_EQ(shown.exit, 0) << shown.output;
        EXPECT_EQ(senderOf(shown.output),
                  "\"sender\":{\"name\":\"Alice Example\",\"address\":\"alice@localhost\"}")
            << shown.output;
        const Outcome kept = Run({"profile", "show", "plain", "--json"});
        EXPECT_NE(kept.output.find("\"address\":\"alice@localhost\""), std::string::npos) << kept.output;
    }

    const Outcome tested = CreateTestedProfile("ann");
    if (NoEmbeddedServer(tested)) {
        GTEST_SKIP() << tested.output;
    }
    ASSERT_EQ(tested.exit, 0) << tested.output;
    const Outcome profile = Run({"profile", "show", "ann", "--json"});
    const std::size_t at = profile.output.find("\"address\":\"");
    ASSERT_NE(at, std::string::npos) << profile.output;
    const std::string address = profile.output.substr(at + 11, profile.output.find('"', at + 11) - at - 11);
    ASSERT_NE(address, "") << profile.output;
    ASSERT_EQ(Run({"draft", "--subject", "s", "--body", "b", "--profile", "ann"}).exit, 0);
    const Outcome shown = Run({"show", "Drafts", "1", "--profile", "ann", "--json"});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(senderOf(shown.output).find("\"address\":\"" + address + "\"}"), std::string::npos)
        << shown.output;
}

// Every message of the read-path corpus (alternatives, HTML only, nested multiparts, messages in
// messages, encoded names, calendar and vCard parts, a 5 MiB attachment, hostile header lines)
// shown with --json equals what Python's email reads from the same message fetched by imaplib
// (tests/peers/show_reference.py), as show_json_check.py compares them.
TEST_F(SorvanReadTest, ShowJsonEqualsPythonsReadingOfTheReadCorpus) {
    TemporaryDirectory mailbox;
    const std::string seed = std::string(SORVAN_PYTHON3) + " " +
                             Quoted(SORVAN_TESTS_DIR + "/server/mailbox_server.py") + " seed " +
                             Quoted((mailbox / "mbx")) + " --read-corpus >/dev/null 2>&1";
    ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start({"--dir", (mailbox / "mbx")})) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    const Outcome listed = Run({"list", "Inbox", "--profile", "plain", "--json"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    const int count = CountOf(listed.output, "{\"n\":");
    ASSERT_GE(count, 20) << listed.output;
    std::string requests = std::to_string(peer.ImapPort()) + " INBOX alice alicepw\n";
    for (int n = 1; n <= count; ++n) {
        const Outcome shown =
            Run({"show", "Inbox", std::to_string(n), "--profile", "plain", "--json", "--keep-unread"});
        ASSERT_EQ(shown.exit, 0) << n << ": " << shown.output;
        EXPECT_EQ(CountOf(shown.output, "\n"), 1) << n << ": " << shown.output;
        requests += shown.output;
    }
    const std::vector<std::string> compared =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SHOW_CHECK, requests);
    ASSERT_FALSE(compared.empty());
    EXPECT_EQ(compared.back(), "compared " + std::to_string(count));
    for (const std::string& line : compared) {
        EXPECT_TRUE(line.rfind("same ", 0) == 0 || line.rfind("compared ", 0) == 0) << line;
    }
}

// export writes a seeded calendar item as iCalendar and an Inbox message as MIME (through the
// provider library's MAPIToMIMEFile); an item that cannot take the ending, and an ending export
// does not write, exit 2 and leave no file. import stores the .eml as it is. show --html gives the
// HTML body in place of the text.
TEST_F(SorvanReadTest, ExportWritesByTheEndingAndShowGivesTheHtml) {
    TemporaryDirectory mailbox;
    const std::filesystem::path seeded = SeededMailboxFile();
    ASSERT_FALSE(seeded.empty()) << "mailbox_server.py seed --extras failed";
    std::filesystem::create_directories(mailbox / "mbx");
    std::filesystem::copy_file(seeded, mailbox / "mbx/mailbox.sqlite3");
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start({"--dir", (mailbox / "mbx")})) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_NE(
        peer.Control(R"({"op": "deliver", "user": "alice", "folder": "INBOX", "filters": false, "mime": )"
                     R"("Subject: Styled\r\nFrom: Bob <bob@localhost>\r\nMIME-Version: 1.0\r\n)"
                     R"(Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <b>there</b></p>\r\n"})")
            .find("\"ok\": true"),
        std::string::npos);
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    const std::filesystem::path out = home_ / "out";
    std::filesystem::create_directories(out);
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    const Outcome listed = Run({"list", "Calendar", "--profile", "plain", "--json"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    const Outcome ics = Run({"export", "Calendar", "1", (out / "item.ics").string(), "--profile", "plain"});
    ASSERT_EQ(ics.exit, 0) << ics.output;
    const std::string calendar = read(out / "item.ics");
    EXPECT_EQ(calendar.rfind("BEGIN:VCALENDAR\r\n", 0), 0u) << calendar;
    EXPECT_NE(calendar.find("BEGIN:VEVENT\r\n"), std::string::npos) << calendar;
    const std::size_t subject = listed.output.find("\"subject\":\"");
    ASSERT_NE(subject, std::string::npos) << listed.output;
    const std::string first =
        listed.output.substr(subject + 11, listed.output.find('"', subject + 11) - subject - 11);
    EXPECT_NE(calendar.find("SUMMARY:" + first + "\r\n"), std::string::npos) << first << " in " << calendar;

    const Outcome eml = Run({"export", "Inbox", "1", (out / "styled.eml").string(), "--profile", "plain"});
    ASSERT_EQ(eml.exit, 0) << eml.output;
    const std::string mime = read(out / "styled.eml");
    EXPECT_EQ(mime.rfind("MIME-Version: 1.0\r\n", 0), 0u) << mime.substr(0, 300);
    EXPECT_NE(mime.find("\r\nSubject: Styled\r\n"), std::string::npos) << mime.substr(0, 600);

    const Outcome card = Run({"export", "Calendar", "1", (out / "item.vcf").string(), "--profile", "plain"});
    EXPECT_EQ(card.exit, 2) << card.output;
    EXPECT_NE(card.output.find("IPM.Appointment"), std::string::npos) << card.output;
    EXPECT_NE(card.output.find(".vcf"), std::string::npos) << card.output;
    EXPECT_EQ(Run({"export", "Inbox", "1", (out / "note.txt").string(), "--profile", "plain"}).exit, 2);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"item.ics", "styled.eml"}));

    // import stores the exported file as it is: the Inbox holds the message twice. A .vcf file is
    // never read, and --offline refuses before anything is read.
    const Outcome imported = Run({"import", (out / "styled.eml").string(), "--profile", "plain"});
    ASSERT_EQ(imported.exit, 0) << imported.output;
    const Outcome twice = Run({"list", "Inbox", "--profile", "plain", "--json"});
    EXPECT_EQ(CountOf(twice.output, "\"subject\":\"Styled\""), 2) << twice.output;
    EXPECT_EQ(Run({"import", (out / "item.vcf").string(), "--profile", "plain"}).exit, 2);
    const Outcome offline = Run({"import", (out / "styled.eml").string(), "--profile", "plain", "--offline"});
    EXPECT_EQ(offline.exit, 1) << offline.output;
    EXPECT_NE(offline.output.find("MAPI_E_NETWORK_ERROR"), std::string::npos) << offline.output;
    EXPECT_EQ(
        CountOf(Run({"list", "Inbox", "--profile", "plain", "--json"}).output, "\"subject\":\"Styled\""), 2);

    const Outcome html = Run({"show", "Inbox", "1", "--profile", "plain", "--html", "--keep-unread"});
    ASSERT_EQ(html.exit, 0) << html.output;
    EXPECT_NE(html.output.find("<p>Hello <b>there</b></p>"), std::string::npos) << html.output;
    const Outcome plain = Run({"show", "Calendar", "1", "--profile", "plain", "--html", "--keep-unread"});
    EXPECT_EQ(plain.exit, 1) << plain.output;
    EXPECT_NE(plain.output.find("no HTML body"), std::string::npos) << plain.output;

    // A contact's .vcf reads in vobject to the contact's name and address.
    const Outcome contacts = Run({"list", "Contacts", "--profile", "plain", "--json"});
    ASSERT_EQ(contacts.exit, 0) << contacts.output;
    const nlohmann::json contactList = nlohmann::json::parse(contacts.output, nullptr, false);
    ASSERT_TRUE(contactList.is_object() && !contactList["messages"].empty()) << contacts.output;
    std::size_t bobAt = 0;
    for (std::size_t i = 0; i < contactList["messages"].size(); ++i) {
        if (contactList["messages"][i].value("subject", std::string()) == "Bob Example") {
            bobAt = i;
        }
    }
    const Outcome vcard = Run({"export", "Contacts", std::to_string(bobAt + 1),
                               (out / "contact.vcf").string(), "--profile", "plain"});
    ASSERT_EQ(vcard.exit, 0) << vcard.output;
    const auto cardRead = sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_FILES_CHECK,
                                                         "vcf " + (out / "contact.vcf").string() + "\n");
    ASSERT_EQ(cardRead.size(), 1u);
    const nlohmann::json cardValue = nlohmann::json::parse(cardRead[0], nullptr, false);
    const nlohmann::json& shownContact = contactList["messages"][bobAt];
    ASSERT_TRUE(cardValue.is_object() && cardValue["fn"].is_string() && shownContact["subject"].is_string())
        << cardRead[0] << " for " << contacts.output << " of " << read(out / "contact.vcf");
    EXPECT_EQ(cardValue["fn"].get<std::string>(), shownContact["subject"].get<std::string>()) << cardRead[0];
    ASSERT_TRUE(cardValue["emails"].is_array()) << cardRead[0];
    EXPECT_EQ(cardValue["emails"], nlohmann::json::array({"bob@localhost"})) << cardRead[0];

    // import of a .ics: the corpus's meeting (a master and its moved occurrence) is one
    // appointment of Calendar; written back it reads in icalendar as the corpus file does, and
    // export -> import -> export gives the same text but for DTSTAMP, PRODID and UID.
    const std::string meeting = SORVAN_TESTS_DIR + "/corpus/meeting.ics";
    const auto calendarSubjects = [this] {
        const Outcome listing = Run({"list", "Calendar", "--profile", "plain", "--json"});
        std::vector<std::string> subjects;
        const nlohmann::json value = nlohmann::json::parse(listing.output, nullptr, false);
        if (value.is_object() && value["messages"].is_array()) {
            for (const auto& row : value["messages"]) {
                subjects.push_back(row.value("subject", std::string()));
            }
        }
        return subjects;
    };
    const auto positionOf = [](const std::vector<std::string>& subjects, std::size_t skip) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            if (subjects[i] == "Weekly review" && seen++ == skip) {
                return std::to_string(i + 1);
            }
        }
        return std::string("0");
    };
    const std::size_t calendarBefore = calendarSubjects().size();
    const Outcome made = Run({"import", meeting, "--profile", "plain"});
    ASSERT_EQ(made.exit, 0) << made.output;
    EXPECT_NE(made.output.find("made appointment \"Weekly review\" in Calendar"), std::string::npos)
        << made.output;
    EXPECT_EQ(CountOf(made.output, "made "), 1) << made.output;
    const std::vector<std::string> afterOne = calendarSubjects();
    ASSERT_EQ(afterOne.size(), calendarBefore + 1);
    const Outcome firstExport = Run({"export", "Calendar", positionOf(afterOne, 0),
                                     (out / "meeting1.ics").string(), "--profile", "plain"});
    ASSERT_EQ(firstExport.exit, 0) << firstExport.output;
    const auto events =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_FILES_CHECK,
                                       "ics " + meeting + "\nics " + (out / "meeting1.ics").string() + "\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], events[0]) << read(out / "meeting1.ics");

    const Outcome again = Run({"import", (out / "meeting1.ics").string(), "--profile", "plain", "--json"});
    ASSERT_EQ(again.exit, 0) << again.output;
    const std::vector<std::string> afterTwo = calendarSubjects();
    ASSERT_EQ(afterTwo.size(), calendarBefore + 2);
    // The list puts the newest first: the second import.
    const Outcome second = Run({"export", "Calendar", positionOf(afterTwo, 0),
                                (out / "meeting2.ics").string(), "--profile", "plain"});
    ASSERT_EQ(second.exit, 0) << second.output;
    const auto comparable = [&read](const std::filesystem::path& path) {
        std::string unfolded;
        const std::string text = read(path);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 3, "\r\n ") == 0) {
                i += 2;
                continue;
            }
            unfolded += text[i];
        }
        std::string kept;
        std::istringstream lines(unfolded);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("DTSTAMP", 0) != 0 && line.rfind("PRODID", 0) != 0 && line.rfind("UID", 0) != 0) {
                kept += line + "\n";
            }
        }
        return kept;
    };
    EXPECT_EQ(comparable(out / "meeting2.ics"), comparable(out / "meeting1.ics"));

    // Input that does not read names the file and line, and nothing is made; FOLDER overrides.
    {
        std::ofstream broken(out / "broken.ics", std::ios::binary);
        broken << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:One\r\n"
                  "DTSTART:20270105T100000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\n"
                  "DTSTART:2027-not-a-date\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    }
    const Outcome refused = Run({"import", (out / "broken.ics").string(), "--profile", "plain"});
    EXPECT_EQ(refused.exit, 1) << refused.output;
    EXPECT_NE(refused.output.find("broken.ics:8"), std::string::npos) << refused.output;
    EXPECT_EQ(calendarSubjects().size(), calendarBefore + 2);
    const Outcome intoTasks = Run({"import", meeting, "Tasks", "--profile", "plain"});
    EXPECT_EQ(intoTasks.exit, 0) << intoTasks.output;
    EXPECT_NE(intoTasks.output.find("in Tasks"), std::string::npos) << intoTasks.output;
    EXPECT_EQ(calendarSubjects().size(), calendarBefore + 2);

    // More components than the reader keeps in memory at once (free/busy ones, which make no
    // item) and two items: read through the reader's callback.
    {
        std::ofstream many(out / "many.ics", std::ios::binary);
        many << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
        for (int i = 0; i < 300; ++i) {
            many << "BEGIN:VFREEBUSY\r\nUID:busy-" << i << "\r\nEND:VFREEBUSY\r\n";
        }
        many << "BEGIN:VTIMEZONE\r\nTZID:Zone299\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
        many << "BEGIN:VEVENT\r\nUID:many-1\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:Zoned\r\n"
                "DTSTART;TZID=Zone299:20270105T100000\r\nDTEND;TZID=Zone299:20270105T110000\r\nEND:VEVENT\r\n"
                "BEGIN:VTODO\r\nUID:many-2\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:Todo\r\nEND:VTODO\r\n"
                "END:VCALENDAR\r\n";
    }
    const Outcome manyMade = Run({"import", (out / "many.ics").string(), "--profile", "plain"});
    EXPECT_EQ(manyMade.exit, 0) << manyMade.output;
    EXPECT_NE(manyMade.output.find("made appointment \"Zoned\" in Calendar"), std::string::npos)
        << manyMade.output;
    EXPECT_NE(manyMade.output.find("made task \"Todo\" in Tasks"), std::string::npos) << manyMade.output;
}

// The service's logon test against the embedded server: names taken from the server, a refused
// password told by its box (kept only when the user says so).
TEST_F(SorvanLogonTest, TheServicesLogonTestAgainstTheEmbeddedServer) {
    UseSeededMailbox();
    const Outcome tested = CreateTestedProfile("ann");
    if (NoEmbeddedServer(tested)) {
        GTEST_SKIP() << tested.output;
    }
    EXPECT_EQ(tested.exit, 0) << tested.output;
    const Outcome shown = Run({"profile", "show", "ann", "--json"});
    EXPECT_NE(shown.output.find("\"address\":\"alice@"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(" - "), std::string::npos) << "the service's name: " << shown.output;

    ASSERT_EQ(Run({"profile", "create", "bad", "--user", "alice", "--password", "nope"}).exit, 0);
    const Outcome refused = Run({"profile", "test", "bad"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(CountOf(refused.output, "[Sorvan Raruderiz] The server refused"), 1) << refused.output;
    EXPECT_EQ(Run({"profile", "test", "bad", "--yes"}).exit, 0) << "the user keeps the settings";
    EXPECT_EQ(Run({"profile", "test", "nobody"}).exit, 1);
}

TEST_F(SorvanLogonTest, DovecotLacksTheSessionStart) {
    sorvan::testing::DovecotPeer dovecot;
    if (!dovecot.Start()) {
        GTEST_SKIP() << dovecot.SkipReason();
    }
    ASSERT_EQ(
        Run({"profile", "create", "dovecot", "--server", "127.0.0.1:" + std::to_string(dovecot.ImapPort()),
             "--user", "alice", "--password", "alicepw"})
            .exit,
        0);
    const Outcome outcome = Run({"logon", "--profile", "dovecot"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_NE(outcome.output.find("SORVAN_E_FAILED_VYNSTART"), std::string::npos) << outcome.output;
}

// The build installs the provider library, its service file and the language files beside sorvan,
// which names its own folder on first run; the demo starts both providers from there.
TEST_F(SorvanUsageTest, DemoStartsTheProvidersFromTheInstallationFolder) {
    const Outcome outcome = Run({"demo"});
    if (NoOpenssl(outcome)) {
        GTEST_SKIP() << outcome.output;
    }
    EXPECT_EQ(outcome.exit, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(std::string("providers: ") + kProvidersStarted + "\n"), std::string::npos)
        << outcome.output;
    // It ends with the corpus's meeting imported and written back.
    EXPECT_NE(outcome.output.find("made appointment \"Weekly review\" in Calendar"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("SUMMARY:Weekly review\r\n"), std::string::npos) << outcome.output;
    // Then its cached pass: two complete passes, the second carrying up the draft written offline.
    const std::size_t cached = outcome.output.find("profile edit demo --cached:\n");
    ASSERT_NE(cached, std::string::npos) << outcome.output;
    const std::string pass = outcome.output.substr(cached);
    for (const char* step :
         {"\nsync:\ncomplete\n", "saved the draft in the local store\n",
          "\nsync (the draft goes up):\ncomplete\nuploaded: 1\n", "\nstatus:\nsynchroniser: running"}) {
        EXPECT_NE(pass.find(step), std::string::npos) << step << pass;
    }
    // With --json its steps (logon, folders, list) are one object.
    const Outcome json = Run({"demo", "--json"});
    EXPECT_EQ(json.exit, 0) << json.output;
    const nlohmann::json value = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(value.is_object()) << json.output;
    EXPECT_EQ(value.value("ok", false), true) << value;
    ASSERT_EQ(value["steps"].size(), 3u) << value;
    EXPECT_EQ(value["steps"][2].value("folder", std::string()), "INBOX") << value;
}

// The address book of the embedded server's seeded Contacts (its extras make Contacts the address
// book folder) through MAPI's logon: the root with its one container and count, the container's
// entries by name with the list marked, the same in JSON, and a container that is none.
TEST_F(SorvanFolderTest, AddressBookOfTheEmbeddedServer) {
    UseSeededMailbox();
    const Outcome book = Run({"ab"});
    if (NoOpenssl(book)) {
        GTEST_SKIP() << book.output;
    }
    ASSERT_EQ(book.exit, 0) << book.output;
    // The first verb of the home makes its profile and says so first.
    const std::size_t title = book.output.find("Sorvan Address Book\n");
    ASSERT_NE(title, std::string::npos) << book.output;
    EXPECT_EQ(book.output.substr(title), "Sorvan Address Book\n  Contacts  (7 entries)\n");
    const Outcome list = Run({"ab", "list", "Contacts"});
    ASSERT_EQ(list.exit, 0) << list.output;
    EXPECT_EQ(list.output,
              "Alice Example  <alice@localhost>\nBob Example  <bob@localhost>\nCarol\n"
              "John Smith  <john.smith@example.com>\nJohnny Mixed  <Johnny.Mixed@Example.COM>\n"
              "J\u00F6rg M\u00FCller  <joerg@example.de>\nTeam List  [list]\n");
    const Outcome json = Run({"ab", "list", "contacts", "--json"});
    ASSERT_EQ(json.exit, 0) << json.output;
    const auto value = nlohmann::json::parse(json.output);
    ASSERT_EQ(value["entries"].size(), 7u) << value;
    EXPECT_EQ(value["entries"][6]["type"], "list") << value;
    EXPECT_EQ(value["entries"][0]["address"], "alice@localhost") << value;
    const Outcome none = Run({"ab", "list", "Nothing"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_NE(none.output.find("no address book container Nothing"), std::string::npos) << none.output;
    EXPECT_EQ(Run({"ab", "list"}).exit, 2);
}

// The folder tree and a folder's messages from the embedded server: its seeded inbox, newest
// first with the unread ones marked, and a folder asked for that does not exist.
TEST_F(SorvanFolderTest, FoldersAndListAgainstTheEmbeddedServer) {
    UseSeededMailbox();
    const Outcome folders = Run({"folders", "--json"});
    if (NoOpenssl(folders)) {
        GTEST_SKIP() << folders.output;
    }
    ASSERT_EQ(folders.exit, 0) << folders.output;
    EXPECT_NE(folders.output.find("{\"name\":\"INBOX\",\"path\":\"INBOX\",\"depth\":1,\"count\":"),
              std::string::npos)
        << folders.output;
    EXPECT_EQ(folders.output.find("MAPI_STORE"), std::string::npos) << "the hidden tree stays hidden";

    const Outcome list = Run({"list", "inbox", "--json"});
    ASSERT_EQ(list.exit, 0) << list.output;
    // The dates, in the order listed, never rise.
    std::vector<std::string> dates;
    for (size_t at = list.output.find("\"date\":\""); at != std::string::npos;
         at = list.output.find("\"date\":\"", at + 1)) {
        dates.push_back(list.output.substr(at + 8, 16));
    }
    ASSERT_GE(dates.size(), 2u) << list.output;
    EXPECT_TRUE(std::is_sorted(dates.rbegin(), dates.rend())) << list.output;
    EXPECT_NE(list.output.find("\"unread\":true"), std::string::npos);
    EXPECT_NE(list.output.find("\"unread\":false"), std::string::npos);

    const Outcome text = Run({"list", "INBOX"});
    ASSERT_EQ(text.exit, 0) << text.output;
    EXPECT_NE(text.output.find("INBOX: " + std::to_string(dates.size()) + " messages\n"), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("\n*    "), std::string::npos) << "an unread one marked: " << text.output;

    const Outcome missing = Run({"list", "Nope"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.output.find("no folder Nope"), std::string::npos) << missing.output;
}

// The folder and message verbs against the embedded server: a folder made, a message moved into
// it and found there, the folder refused for deletion while it holds mail and deleted with it.
TEST_F(SorvanFolderTest, FolderAndMessageVerbsAgainstTheEmbeddedServer) {
    UseSeededMailbox();
    const Outcome created = Run({"folder", "create", "Reports"});
    if (NoOpenssl(created)) {
        GTEST_SKIP() << created.output;
    }
    ASSERT_EQ(created.exit, 0) << created.output;
    const auto count = [&](const std::string& folder) {
        const Outcome listed = Run({"list", folder});
        const std::string head = folder + ": ";
        const std::size_t at = listed.output.find(head);
        return at == std::string::npos ? -1 : std::atoi(listed.output.c_str() + at + head.size());
    };
    const int before = count("INBOX");
    ASSERT_GT(before, 0);
    const Outcome inbox = Run({"list", "INBOX", "--json"});
    const std::size_t subject = inbox.output.find("\"subject\":");
    ASSERT_NE(subject, std::string::npos) << inbox.output;
    const std::string newest =
        inbox.output.substr(subject, inbox.output.find(",\"from\"", subject) - subject);

    const Outcome moved = Run({"move", "INBOX", "1", "Reports"});
    ASSERT_EQ(moved.exit, 0) << moved.output;
    const Outcome listed = Run({"list", "Reports", "--json"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find(newest), std::string::npos) << listed.output;
    EXPECT_EQ(count("Reports"), 1);
    EXPECT_EQ(count("INBOX"), before - 1) << "moved, not copied";
    // Retitled, as a user types over the subject of the opened message and saves.
    const Outcome retitled = Run({"edit", "Reports", "1", "--subject", "Retitled in Reports"});
    ASSERT_EQ(retitled.exit, 0) << retitled.output;
    EXPECT_NE(Run({"list", "Reports"}).output.find("Retitled in Reports"), std::string::npos);
    EXPECT_EQ(Run({"edit", "Reports", "1"}).exit, 2) << "no --subject";
    const Outcome beyond = Run({"edit", "Reports", "2", "--subject", "none"});
    EXPECT_EQ(beyond.exit, 1);
    EXPECT_NE(beyond.output.find("no message 2 in Reports"), std::string::npos) << beyond.output;

    const Outcome refused = Run({"folder", "delete", "Reports"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.output.find("MAPI_E_HAS_MESSAGES"), std::string::npos) << refused.output;
    const Outcome deleted = Run({"folder", "delete", "Reports", "--with-messages"});
    EXPECT_EQ(deleted.exit, 0) << deleted.output;
    EXPECT_EQ(Run({"folders"}).output.find("Reports"), std::string::npos);
    // A name in brackets is the name, brackets and comma included.
    const Outcome bracketed = Run({"folder", "create", "[Work, old]"});
    EXPECT_EQ(bracketed.exit, 0) << bracketed.output;
    EXPECT_NE(Run({"folders"}).output.find("[Work, old]"), std::string::npos);

    // A folder with a message moved below another one, and the message deleted there.
    ASSERT_EQ(Run({"folder", "create", "Archive"}).exit, 0);
    ASSERT_EQ(Run({"folder", "create", "Old"}).exit, 0);
    ASSERT_EQ(Run({"move", "INBOX", "1", "Old"}).exit, 0);
    const Outcome folderMoved = Run({"folder", "move", "Old", "Archive"});
    ASSERT_EQ(folderMoved.exit, 0) << folderMoved.output;
    const Outcome below = Run({"list", "Archive/Old"});
    EXPECT_EQ(below.exit, 0) << below.output;
    EXPECT_NE(below.output.find("Archive/Old: 1 messages"), std::string::npos) << below.output;
    // delete moves to Deleted Items (the server's Trash), and deletes for good from there or with
    // --permanent.
    const int trash = count("Trash");
    const Outcome binned = Run({"delete", "Archive/Old", "1"});
    EXPECT_EQ(binned.exit, 0) << binned.output;
    EXPECT_NE(binned.output.find("moved to Deleted Items"), std::string::npos) << binned.output;
    EXPECT_NE(Run({"list", "Archive/Old"}).output.find("Archive/Old: 0 messages"), std::string::npos);
    EXPECT_EQ(count("Trash"), trash + 1);
    const Outcome gone = Run({"delete", "Trash", "1"});
    EXPECT_NE(gone.output.find("deleted for good"), std::string::npos) << gone.output;
    EXPECT_EQ(count("Trash"), trash);
    ASSERT_EQ(Run({"move", "INBOX", "1", "Archive/Old"}).exit, 0);
    EXPECT_EQ(Run({"delete", "Archive/Old", "1", "--permanent"}).exit, 0);
    EXPECT_EQ(count("Archive/Old"), 0);
    EXPECT_EQ(count("Trash"), trash) << "--permanent passes Deleted Items by";
    // A folder that is none, named with the nearest there are.
    const Outcome typo = Run({"list", "Inbx"});
    EXPECT_EQ(typo.exit, 1);
    EXPECT_NE(typo.output.find("no folder Inbx; the nearest: INBOX"), std::string::npos) << typo.output;
    const Outcome far = Run({"list", "Archiv/Olt"});
    EXPECT_NE(far.output.find("no folder Archiv/Olt; the nearest: Archive/Old"), std::string::npos)
        << far.output;

    // A folder emptied: its message and its subfolder gone, the folder itself kept.
    ASSERT_EQ(Run({"move", "INBOX", "1", "Archive"}).exit, 0);
    EXPECT_EQ(count("Archive"), 1);
    const Outcome emptied = Run({"folder", "empty", "Archive"});
    ASSERT_EQ(emptied.exit, 0) << emptied.output;
    EXPECT_EQ(count("Archive"), 0);
    const std::string tree = Run({"folders"}).output;
    EXPECT_NE(tree.find("Archive"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Old"), std::string::npos) << tree;
    EXPECT_EQ(count("INBOX"), before - 4) << "the other folders untouched";
    EXPECT_NE(tree.find("Projects"), std::string::npos) << "the seeded tree kept: " << tree;
}

// Against a named server over plain IMAP: a subfolder found by its path, its messages newest
// first, and the counts after another client delivered and flagged.
TEST_F(SorvanFolderTest, FoldersAndListOverPlainImapFollowAnotherClient) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    const auto control = [&](const std::string& request) {
        EXPECT_NE(peer.Control(request).find("\"ok\": true"), std::string::npos) << request;
    };
    control(R"({"op": "create_folder", "user": "alice", "path": "Projects/Alpha"})");
    control(
        R"({"op": "deliver", "user": "alice", "folder": "Projects/Alpha", "mime": "Subject: first\r\nFrom: Ann <a@example.com>\r\n\r\nx\r\n", "date": 1700000000})");
    control(
        R"({"op": "deliver", "user": "alice", "folder": "Projects/Alpha", "mime": "Subject: second\r\nFrom: Bob <b@example.com>\r\n\r\nx\r\n", "date": 1700003600, "flags": ["\\Seen"]})");
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);

    const Outcome folders = Run({"folders", "--profile", "plain"});
    ASSERT_EQ(folders.exit, 0) << folders.output;
    EXPECT_NE(folders.output.find("Projects  (0, 0 unread)\n  Alpha  (2, 1 unread)\n"), std::string::npos)
        << folders.output;

    const Outcome list = Run({"list", "Projects/Alpha", "--profile", "plain", "--json"});
    ASSERT_EQ(list.exit, 0) << list.output;
    EXPECT_NE(
        list.output.find("\"folder\":\"Projects/Alpha\",\"messages\":["
                         "{\"n\":1,\"subject\":\"second\",\"from\":\"Bob\",\"date\":\"2023-11-14 23:13\","
                         "\"unread\":false},"
                         "{\"n\":2,\"subject\":\"first\",\"from\":\"Ann\",\"date\":\"2023-11-14 22:13\","
                         "\"unread\":true}]"),
        std::string::npos)
        << list.output;

    control(R"({"op": "flag", "user": "alice", "folder": "Projects/Alpha", "uid": 1, "add": ["\\Seen"]})");
    control(
        R"({"op": "deliver", "user": "alice", "folder": "Projects/Alpha", "mime": "Subject: third\r\n\r\nx\r\n"})");
    const Outcome after = Run({"folders", "--profile", "plain"});
    EXPECT_NE(after.output.find("  Alpha  (3, 1 unread)\n"), std::string::npos) << after.output;
}

// Recipients by name: the address book's search box, an entry shown as the logon opens it, and
// send resolving a name as a typed one is resolved (one entry sends, several or none exit 2 with
// nothing sent).
TEST_F(SorvanSendTest, RecipientsByNameAreResolvedThroughTheAddressBook) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_NE(peer.Control(R"({"op": "extras", "user": "alice", "seed": 1})").find("\"ok\": true"),
              std::string::npos);
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    ASSERT_EQ(Run({"profile", "create", "bob", "--server", "127.0.0.1:" + std::to_string(peer.ImapPort()),
                   "--user", "bob", "--password", "bob secret"})
                  .exit,
              0);
    const Outcome search = Run({"ab", "search", "exam", "--profile", "plain", "--json"});
    ASSERT_EQ(search.exit, 0) << search.output;
    EXPECT_EQ(CountOf(search.output, "\"name\":"), 2) << search.output;
    EXPECT_NE(search.output.find("\"name\":\"Alice Example\""), std::string::npos) << search.output;
    EXPECT_NE(search.output.find("\"name\":\"Bob Example\""), std::string::npos) << search.output;

    const Outcome shown = Run({"ab", "show", "Bob Example", "--profile", "plain", "--json"});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    for (const char* part :
         {"\"address\":\"bob@localhost\"", "\"PR_SEARCH_KEY\":\"534D54503A424F42404C4F43414C484F535400\"",
          "\"original_entryid\":", "\"edit PR_EMAIL_ADDRESS\""}) {
        EXPECT_NE(shown.output.find(part), std::string::npos) << part << "\n" << shown.output;
    }
    const Outcome list = Run({"ab", "show", "Team List", "--profile", "plain", "--json"});
    EXPECT_EQ(list.exit, 0) << list.output;
    EXPECT_NE(list.output.find("\"type\":\"list\""), std::string::npos) << list.output;
    EXPECT_EQ(list.output.find("\"properties\""), std::string::npos) << list.output;

    const struct {
        const char* to;
        std::vector<std::string> parts;
    } refused[] = {
        {"Example",
         {"\"Example\" is ambiguous", "Alice Example <alice@localhost>", "Bob Example <bob@localhost>"}},
        {"nobody", {"no address book entry matches \"nobody\""}},
    };
    for (const auto& c : refused) {
        const Outcome sent =
            Run({"send", "--profile", "plain", "--to", c.to, "--subject", "Never", "--body", "x"});
        EXPECT_EQ(sent.exit, 2) << sent.output;
        for (const std::string& part : c.parts) {
            EXPECT_NE(sent.output.find(part), std::string::npos) << part << "\n" << sent.output;
        }
        EXPECT_NE(sent.output.find("nothing was sent or saved"), std::string::npos) << sent.output;
    }
    const Outcome sent = Run(
        {"send", "--profile", "plain", "--to", "Bob Example", "--subject", "By name", "--body", "Hello Bob"});
    ASSERT_EQ(sent.exit, 0) << sent.output;
    const Outcome inbox = Run({"list", "Inbox", "--profile", "bob", "--json"});
    EXPECT_EQ(CountOf(inbox.output, "\"subject\":\"By name\""), 1) << inbox.output;
    EXPECT_EQ(CountOf(inbox.output, "\"subject\":\"Never\""), 0) << inbox.output;

    // An imported appointment whose one-off attendee is bob's alias shows his primary address
    // and the server's name for him.
    ASSERT_NE(
        peer.Control(R"({"op": "set_user", "user": "bob", "aliases": "rob@localhost"})").find("\"ok\": true"),
        std::string::npos);
    const std::filesystem::path ics = std::filesystem::path(home_.Path()) / "elsewhere" / "rob.ics";
    std::filesystem::create_directories(ics.parent_path());
    {
        std::ofstream file(ics, std::ios::binary);
        file
            << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:rob-1\r\n"
               "DTSTAMP:20270101T000000Z\r\nSUMMARY:With Rob\r\nDTSTART:20270105T100000Z\r\n"
               "DTEND:20270105T110000Z\r\nORGANIZER;CN=Alice Example:mailto:alice@localhost\r\n"
               "ATTENDEE;CN=Rob;ROLE=REQ-PARTICIPANT:mailto:rob@localhost\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    }
    const Outcome imported = Run({"import", ics.string(), "--profile", "plain"});
    ASSERT_EQ(imported.exit, 0) << imported.output;
    // The newest item of the folder comes first.
    const Outcome appointment = Run({"show", "Calendar", "1", "--profile", "plain", "--json"});
    ASSERT_EQ(appointment.exit, 0) << appointment.output;
    EXPECT_NE(appointment.output.find(R"("to":[{"name":"Bob Example","address":"bob@localhost"})"),
              std::string::npos)
        << appointment.output;
    EXPECT_EQ(appointment.output.find("rob@localhost"), std::string::npos) << appointment.output;
}

// send through both of MAPI's logons against a named server: the message with a file reaches
// bob's Inbox and alice's Sent Items; a submission the server refuses exits 1 with the server's
// text as the transport's box words it, and the message stays in the Outbox.
TEST_F(SorvanSendTest, SendDeliversToBobAndARefusalExitsWithTheServersText) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    ASSERT_EQ(Run({"profile", "create", "bob", "--server", "127.0.0.1:" + std::to_string(peer.ImapPort()),
                   "--user", "bob", "--password", "bob secret"})
                  .exit,
              0);
    win32::test::WriteTextFile(home_ / "notes.txt", "a file to send\n");
    const Outcome sent =
        Run({"send", "--profile", "plain", "--to", "bob@localhost", "--subject", "From the command line",
             "--body", "Hello Bob", "--attach", home_ / "notes.txt"});
    ASSERT_EQ(sent.exit, 0) << sent.output;
    EXPECT_NE(sent.output.find("in Sent Items"), std::string::npos) << sent.output;
    const Outcome inSent = Run({"list", "Sent", "--profile", "plain", "--json"});
    EXPECT_EQ(CountOf(inSent.output, "\"subject\":\"From the command line\""), 1) << inSent.output;
    const Outcome inbox = Run({"list", "Inbox", "--profile", "bob", "--json"});
    EXPECT_EQ(CountOf(inbox.output, "\"subject\":\"From the command line\""), 1) << inbox.output;
    const Outcome shown = Run({"show", "Inbox", "1", "--profile", "bob", "--json"});
    EXPECT_NE(shown.output.find("notes.txt"), std::string::npos) << shown.output;

    // The server's text holds what would set the terminal's title: none of it reaches the terminal.
    ASSERT_NE(peer.Control(R"({"op": "fault", "kind": "refuse", "command": "VYNSUBMIT", "status": "NO", )"
                           R"("text": "VYNSUBMIT failed: the mailbox of bob is full\u001b]0;owned\u0007"})")
                  .find("\"ok\": true"),
              std::string::npos);
    const Outcome refused =
        Run({"send", "--profile", "plain", "--to", "bob@localhost", "--subject", "Refused", "--body", "x"});
    EXPECT_EQ(refused.exit, 1) << refused.output;
    EXPECT_NE(refused.output.find(
                  "The mail server did not send the message \"Refused\": the mailbox of bob is full"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find_first_of("\x1b\x07"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("80040502 (MAPI_E_NOT_ME)"), std::string::npos) << refused.output;
    EXPECT_EQ(
        CountOf(Run({"list", "Outbox", "--profile", "plain", "--json"}).output, "\"subject\":\"Refused\""),
        1);
    EXPECT_EQ(CountOf(Run({"list", "Inbox", "--profile", "bob", "--json"}).output, "\"subject\":\"Refused\""),
              0);
}

// A home whose installation folder was removed since (the program now runs from another folder)
// names this program's folder again; a folder that is there, however incomplete, is kept (below).
TEST_F(SorvanUsageTest, AnInstallationFolderThatIsGoneIsReplacedByTheProgramsOwn) {
    const std::filesystem::path gone = home_ / "removed-install";
    SetInstallPath(gone);
    EXPECT_EQ(Run({"profile", "list"}).exit, 0);
    const std::string registry = win32::test::ReadTextFile(home_ / "registry.reg");
    const std::string installed = std::filesystem::path(SORVAN_BINARY).parent_path().string() + "/";
    EXPECT_EQ(registry.find(gone.string()), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"InstallPath\"=\"" + installed + "\""), std::string::npos) << registry;
}

// The default profile is made on first use, but not over a MAPI profile of its name that has no
// settings of ours (a run stopped half way through making it): the command says so, before any
// server is started, and how to remove it; the removal works.
TEST_F(SorvanUsageTest, AHalfMadeDefaultProfileIsNamedNotMadeAgain) {
    win32::test::WriteTextFile(
        home_ / "registry.reg",
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\demo]\n");
    const Outcome half = Run({"folders"});
    EXPECT_EQ(half.exit, 1) << half.output;
    EXPECT_NE(
        half.output.find("the profile demo has no settings of sorvan's (left half made?); remove it with: "
                         "profile delete demo"),
        std::string::npos)
        << half.output;
    EXPECT_EQ(half.output.find("server"), std::string::npos) << half.output;
    EXPECT_EQ(Run({"profile", "delete", "demo"}).exit, 0);
    EXPECT_EQ(Run({"profile", "list"}).output, "");
}

// An installation folder missing one piece refuses the logon before any server is asked, naming
// what failed.
TEST_F(SorvanUsageTest, AnIncompleteInstallationRefusesTheLogon) {
    const std::filesystem::path installed = std::filesystem::path(SORVAN_BINARY).parent_path();
    struct Case {
        const char* name;
        std::vector<std::string> copied;  // from the build's installation folder
        const char* says;
    };
    const Case cases[] = {
        {"no service file", {"libtarnid.so", "lang/tarnid32_enu", "lang/tarnidRes32"}, "no service file"},
        {"no library", {"mapisvc.inf", "lang/tarnid32_enu", "lang/tarnidRes32"}, "cannot load"},
        {"no branding file",
         {"mapisvc.inf", "libtarnid.so", "lang/tarnid32_enu"},
         "libtarnid.so loaded, MSProviderInit failed with 80004005 (MAPI_E_CALL_FAILED), XPProviderInit "
         "failed with "
         "80004005 (MAPI_E_CALL_FAILED), ABProviderInit failed with 80004005 (MAPI_E_CALL_FAILED)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        std::filesystem::create_directories(folder / "lang");
        for (const std::string& file : c.copied) {
            std::filesystem::copy_file(installed / file, folder / file);
        }
        SetInstallPath(folder.Path());
        const Outcome outcome = Run({"logon"});
        EXPECT_EQ(outcome.exit, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(std::string("the providers did not start: ")), std::string::npos)
            << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("server:"), std::string::npos) << outcome.output;
    }
}

// A watch running as a child while the mailbox server's control port works on alice's Inbox:
// each delivery prints one new-mail line with the message's class and its flags (read or not as
// delivered), and the open contents table's row added; a read mark made elsewhere prints the row
// modified, an expunge the row deleted. Ctrl-C ends the watch at once, with the closing line
// counting what was printed, and exit status 0.
TEST_F(SorvanWatchTest, WatchPrintsWhatTheServerDoesToTheOpenFolder) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    std::filesystem::create_directories(home_ / "tmp");
    // The shell names its process, which exec turns into the watch's time bound: its id for the
    // interrupt. In the foreground mode the bound hands an interrupt to the watch once; otherwise it
    // sends it again to its whole process group, and a second one arriving after the watch has put
    // back the default handler would kill it.
    const std::string command =
        "TMPDIR=" + Quoted(home_ / "tmp") + " exec sh -c 'echo $$; exec timeout --foreground 120 " +
        std::string(SORVAN_BINARY) + " --home \"$0\" watch --profile plain --for 90 --json'" + " " +
        Quoted(home_.Path()) + " 2>&1 </dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    // Reads lines until `done` holds or the child's output ends (its own time bounds this).
    const auto readUntil = [&](const std::function<bool()>& done) {
        char buffer[4096];
        while (!done() && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        return done();
    };
    const auto count = [&](const std::string& part) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    };
    const auto joined = [&] {
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        return all;
    };
    ASSERT_TRUE(readUntil([&] { return !lines.empty(); }));
    const pid_t child = static_cast<pid_t>(std::stol(lines[0]));
    const auto finish = [&] {
        ::kill(child, SIGINT);
        readUntil([] { return false; });
        return ::pclose(pipe);
    };
    if (!readUntil([&] { return count("{\"event\":\"watching\",\"folder\":") == 1; })) {
        finish();
        FAIL() << joined();
    }
    // The server has the Inbox watched: a delivery from now on is pushed. The watch verb keeps the
    // folder list read before the watch open until the Inbox is open: the Inbox, added when that
    // list named it, is never taken out of the watched set in between (a delivery in such a gap
    // would never be pushed).
    const std::string inbox = peer.Control(R"({"op": "create_folder", "user": "alice", "path": "INBOX"})");
    ASSERT_NE(inbox.find("\"created\": false"), std::string::npos) << inbox;
    const std::size_t idAt = inbox.find("\"id\": ");
    ASSERT_NE(idAt, std::string::npos) << inbox;
    const unsigned long inboxId = std::stoul(inbox.substr(idAt + 6));
    // The signs of the Inbox's changes in the server's watched set so far, in order.
    const auto inboxChanges = [&] {
        const std::string log = win32::test::ReadTextFile(peer.LogPath());
        const std::string key = "\"idle_line\": \"";
        std::string signs;
        for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
            // "+ OWNER FOLDER" or "- OWNER FOLDER"
            const std::size_t sign = at + key.size();
            const std::size_t folder = log.find(' ', sign + 2);
            if (folder != std::string::npos && folder + 1 < log.size() &&
                std::strtoul(log.c_str() + folder + 1, nullptr, 10) == inboxId) {
                signs += log[sign];
            }
        }
        return signs;
    };
    const auto watched = [&] { return !inboxChanges().empty(); };
    for (int k = 0; k < 2000 && !watched(); ++k) {
        ::usleep(10000);
    }
    ASSERT_TRUE(watched()) << joined();

    const auto control = [&](const std::string& request) {
        return peer.Control(request).find("\"ok\": true") != std::string::npos;
    };
    const std::string seen = peer.Control(
        R"({"op": "deliver", "user": "alice", "mime": "Subject: seen\r\n\r\nx\r\n", "flags": ["\\Seen"]})");
    ASSERT_TRUE(control(R"({"op": "deliver", "user": "alice", "mime": "Subject: fresh\r\n\r\nx\r\n"})"));
    const std::size_t uidAt = seen.find("\"uid\": ");
    ASSERT_NE(uidAt, std::string::npos) << seen;
    const std::string uid = std::to_string(std::stoul(seen.substr(uidAt + 7)));
    const bool delivered = readUntil(
        [&] { return count("\"event\":\"new_mail\"") == 2 && count("\"change\":\"row_added\"") == 2; });
    EXPECT_TRUE(delivered) << joined();
    // MSGFLAG_READ for the message delivered read, not for the other; both unmodified and unsent.
    EXPECT_EQ(count(R"({"event":"new_mail","class":"IPM.Note","flags":)"), 2) << joined();
    int read = 0;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("\"flags\":");
        read += line.find("new_mail") != std::string::npos && at != std::string::npos &&
                        (std::stoul(line.substr(at + 8)) & 1u) != 0
                    ? 1
                    : 0;
    }
    EXPECT_EQ(read, 1) << joined();
    EXPECT_EQ(count(R"({"event":"created","object":"message"})"), 2) << joined();

    ASSERT_TRUE(control(R"({"op": "flag", "user": "alice", "folder": "INBOX", "uid": )" + uid +
                        R"(, "remove": ["\\Seen"]})"));
    EXPECT_TRUE(readUntil([&] { return count("\"change\":\"row_modified\"") >= 1; })) << joined();
    ASSERT_TRUE(control(R"({"op": "delete", "user": "alice", "folder": "INBOX", "uid": )" + uid + "}"));
    EXPECT_TRUE(readUntil([&] {
        return count("\"change\":\"row_deleted\"") == 1 &&
               count(R"({"event":"deleted","object":"message"})") == 1;
    })) << joined();

    // Added once, never taken out while the watch ran.
    EXPECT_EQ(inboxChanges(), "+") << joined();
    const int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << joined();
    EXPECT_EQ(WEXITSTATUS(status), 0) << joined();
    ASSERT_FALSE(lines.empty());
    // Every line but the pid and the start is a notification; the closing line counts them.
    const std::size_t notifications = lines.size() - 3;
    EXPECT_EQ(lines.back(), "{\"ok\":true,\"notifications\":" + std::to_string(notifications) + "}")
        << joined();
    EXPECT_EQ(count("\"ok\":false"), 0) << joined();
}

// What a file flag names is checked before anything is made or asked of a server: a folder given
// as a file, a missing file and a file given as a folder are named, exit 1, and nothing escapes as
// a crash.
TEST_F(SorvanUsageTest, FileFlagsAreCheckedBeforeAnythingIsDone) {
    std::filesystem::create_directories(home_ / "a folder");
    win32::test::WriteTextFile(home_ / "a file", "x");
    struct Case {
        std::vector<std::string> arguments;
        const char* says;
    };
    const Case cases[] = {
        {{"draft", "--subject", "s", "--body", "b", "--attach", home_ / "a folder"},
         "is a folder, not a file"},
        {{"send", "--to", "bob@localhost", "--subject", "s", "--body", "b", "--attach", home_ / "missing"},
         "no such file"},
        {{"show", "Inbox", "1", "--save", home_ / "a file"}, "is a file, not a folder"},
        {{"profile", "create", "x", "--server", "h", "--user", "u", "--password", "p", "--ca-file",
          home_ / "a folder"},
         "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exit, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_EQ(CountOf(outcome.output, "\n"), 1) << "one line: " << outcome.output;
    }
    EXPECT_FALSE(std::filesystem::exists(home_ / "server")) << "no server was started";
}

// Profile names that would name files or registry keys outside the profile's own are refused as
// usage, before anything is written.
TEST_F(SorvanUsageTest, ProfileNamesThatLeaveTheHomeAreRefused) {
    for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string(".."),
                                    std::string("."), std::string("a\\b"), std::string("")}) {
        SCOPED_TRACE(name);
        const Outcome created = Run({"profile", "create", name, "--user", "u", "--password", "p"});
        EXPECT_EQ(created.exit, 2) << created.output;
        EXPECT_NE(created.output.find("a profile name is"), std::string::npos) << created.output;
        const Outcome logon = Run({"logon", "--profile", name});
        EXPECT_EQ(logon.exit, 2) << logon.output;
    }
    EXPECT_EQ(Run({"profile", "list"}).output, "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home_.Path()).parent_path() / "x.syncLogs"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "x.syncLogs"));
}

// A recipient that is no address is named before anything is made: nothing reaches the Outbox.
TEST_F(SorvanUsageTest, ARecipientThatIsNoAddressIsNamedAndNothingIsMade) {
    const Outcome refused =
        Run({"send", "--to", "bob@localhost", "--cc", "not an@address", "--subject", "s", "--body", "b"});
    EXPECT_EQ(refused.exit, 2) << refused.output;
    EXPECT_NE(refused.output.find("--cc \"not an@address\" is not an e-mail address"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("nothing was sent or saved"), std::string::npos) << refused.output;
    EXPECT_FALSE(std::filesystem::exists(home_ / "server")) << "no server was started";
}

// Failures name themselves in one line; the libraries' log lines go to the log, which `log`
// prints from the home whatever the temporary folder, and to standard error only with --verbose.
TEST_F(SorvanUsageTest, AFailureIsOneLineAndTheLogLinesGoToTheLog) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(Run({"profile", "create", "wrong", "--server", "127.0.0.1:" + std::to_string(peer.ImapPort()),
                   "--user", "alice", "--password", "nope"})
                  .exit,
              0);
    const Outcome wrong = Run({"folders", "--profile", "wrong"});
    EXPECT_EQ(wrong.exit, 1) << wrong.output;
    EXPECT_EQ(CountOf(wrong.output, "\n"), 1) << wrong.output;
    EXPECT_NE(wrong.output.find("sorvan: logon to 127.0.0.1"), std::string::npos) << wrong.output;
    EXPECT_NE(wrong.output.find("(MAPI_E_LOGON_FAILED)"), std::string::npos) << wrong.output;
    const Outcome verbose = Run({"folders", "--profile", "wrong", "--verbose"});
    EXPECT_EQ(verbose.exit, 1);
    EXPECT_GT(CountOf(verbose.output, "\n"), 1) << verbose.output;
    // The failure's log lines: the command line's own.
    const Outcome wrongLog = Run({"log", "--profile", "wrong"});
    ASSERT_EQ(wrongLog.exit, 0) << wrongLog.output;
    EXPECT_NE(wrongLog.output.find("ERR  sorvan: "), std::string::npos) << wrongLog.output;
    // A logon's: the provider library's, in the home whatever the temporary folder.
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    ASSERT_EQ(Run({"logon", "--profile", "plain"}).exit, 0);
    const Outcome log = Run({"log", "--profile", "plain"});
    ASSERT_EQ(log.exit, 0) << log.output;
    EXPECT_NE(log.output.find("MSProv::Logon(profile=plain"), std::string::npos) << log.output;
    EXPECT_TRUE(std::filesystem::exists(home_ / "tmp/plain.syncLogs"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "elsewhere/plain.syncLogs"));
}

// send waits for its own message among every message of Sent Items, not among the first rows the
// folder's table hands out: Sent Items of 0, 21, 22 and 10,000 messages (seeded by the server's
// seed command), each send exits 0 at once with the message there. Its seconds go to the seeding
// of 10,000 messages and four sends: the size that showed the fault.
TEST_F(SorvanSendTest, SendFindsItsMessageInSentItemsOfAnySize) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    ASSERT_EQ(Run({"logon", "--profile", "plain"}).exit, 0);  // the special folders made
    // Sent Items' row of the folder list: its path, and its count as the store gives it (a
    // listing of its 10,001 rows can outlast a command's two-minute bound on a loaded machine).
    const auto sentRow = [&] {
        const Outcome folders = Run({"folders", "--profile", "plain", "--json"});
        const std::size_t at = folders.output.rfind("{\"ok\"");
        const nlohmann::json parsed = nlohmann::json::parse(
            at == std::string::npos ? std::string() : folders.output.substr(at), nullptr, false);
        if (parsed.is_object() && parsed.contains("folders") && parsed.at("folders").is_array()) {
            for (const auto& folder : parsed.at("folders")) {
                if (folder.value("name", std::string()).rfind("Sent", 0) == 0) {
                    return folder;
                }
            }
        }
        ADD_FAILURE() << "no Sent Items: exit " << folders.exit << "\n" << folders.output;
        return nlohmann::json::object();
    };
    const auto sentCount = [&] {
        const nlohmann::json row = sentRow();
        EXPECT_TRUE(row.contains("count")) << row.dump();
        return row.value("count", -1);
    };
    const std::string sent = sentRow().value("path", std::string());
    ASSERT_FALSE(sent.empty());
    const auto seedSent = [&](int messages, int seed) {
        const std::string command = std::string(SORVAN_PYTHON3) + " " +
                                    Quoted(std::string(SORVAN_TESTS_DIR) + "/server/mailbox_server.py") +
                                    " seed " + Quoted(peer.Directory()) + " --folder " + Quoted(sent) +
                                    " --messages " + std::to_string(messages) + " --seed " +
                                    std::to_string(seed) + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    int expected = 0;
    for (const int before : {0, 21, 22, 10000}) {
        SCOPED_TRACE(before);
        if (before > expected) {
            seedSent(before - expected, before);
            expected = before;
        }
        const std::string subject = "Sent among " + std::to_string(before);
        const Outcome outcome =
            Run({"send", "--profile", "plain", "--to", "bob@localhost", "--subject", subject, "--body", "x"});
        EXPECT_EQ(outcome.exit, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("sent; the message is in Sent Items"), std::string::npos)
            << outcome.output;
        ++expected;
    }
    EXPECT_EQ(sentCount(), expected);
}

// A connection lost after the submission's last byte: the transport cannot know whether the
// server took the message. send says so with its own exit status and words, the message stays in
// the Outbox, and the next send's spooler asks the server before it submits it again: taken (the
// reply was lost), it is finished as sent; not taken (the command never ran), it is sent. Either
// way bob gets it once.
TEST_F(SorvanSendTest, AnUnknownOutcomeIsCheckedBeforeTheMessageIsSentAgain) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    ASSERT_EQ(Run({"profile", "create", "bob", "--server", "127.0.0.1:" + std::to_string(peer.ImapPort()),
                   "--user", "bob", "--password", "bob secret"})
                  .exit,
              0);
    struct Case {
        const char* name;
        const char* rule;
        bool taken;  // the server ran the command
    };
    const Case cases[] = {
        {"reply lost", R"({"op": "fault", "kind": "drop", "command": "VYNSUBMIT", "after_bytes": 0})", true},
        {"command read, never run", R"({"op": "fault", "kind": "drop_before_run", "command": "VYNSUBMIT"})",
         false},
    };
    const auto count = [&](const std::string& folder, const std::string& profile,
                           const std::string& subject) {
        return CountOf(Run({"list", folder, "--profile", profile, "--json"}).output,
                       "\"subject\":\"" + subject + "\"");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject = std::string("In doubt: ") + c.name;
        ASSERT_NE(peer.Control(c.rule).find("\"ok\": true"), std::string::npos);
        const Outcome doubt =
            Run({"send", "--profile", "plain", "--to", "bob@localhost", "--subject", subject, "--body", "x"});
        EXPECT_EQ(doubt.exit, 3) << doubt.output;
        EXPECT_NE(
            doubt.output.find("the server may have the message; it stays in the Outbox and is checked before "
                              "any resend"),
            std::string::npos)
            << doubt.output;
        EXPECT_EQ(CountOf(doubt.output, "\n"), 1) << doubt.output;
        EXPECT_EQ(count("Outbox", "plain", subject), 1);
        EXPECT_EQ(count("Inbox", "bob", subject), c.taken ? 1 : 0);

        const std::string next = std::string("After: ") + c.name;
        const Outcome after =
            Run({"send", "--profile", "plain", "--to", "bob@localhost", "--subject", next, "--body", "x"});
        EXPECT_EQ(after.exit, 0) << after.output;
        EXPECT_EQ(count("Inbox", "bob", subject), 1) << "delivered once, checked before the resend";
        EXPECT_EQ(count("Inbox", "bob", next), 1);
        EXPECT_EQ(count("Outbox", "plain", subject), 0);
        EXPECT_EQ(count("Sent", "plain", subject), 1);
    }
}

// A watch whose server goes away says so at once and, never hearing it again, ends failed with
// the cause; one whose connection is dropped and comes back says both and ends well.
TEST_F(SorvanWatchTest, AWatchThatLosesItsServerSaysSo) {
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "dropped and back" : "gone");
        sorvan::testing::MailboxPeer peer;
        if (!peer.Start()) {
            GTEST_SKIP() << peer.SkipReason();
        }
        static_cast<void>(Run({"profile", "delete", "plain"}));  // the last round's
        ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
        const std::string command = "exec sh -c 'echo $$; exec " + Prefix("SORVAN_WATCHER_RETRY_MS=200") +
                                    " watch --profile plain --for 6 --json' 2>&1 </dev/null";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string all;
        char buffer[4096];
        const auto readUntil = [&](const std::string& part) {
            while (all.find(part) == std::string::npos &&
                   std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
                all += buffer;
            }
            return all.find(part) != std::string::npos;
        };
        ASSERT_TRUE(readUntil("{\"event\":\"watching\"")) << all;
        if (comesBack) {
            // The server closes the watcher's idle connection; the watcher connects again.
            for (int k = 0;
                 k < 100 && peer.Control(R"({"op": "drop_idle", "user": "alice"})").find("\"dropped\": 0") !=
                                std::string::npos;
                 ++k) {
                ::usleep(50000);
            }
            EXPECT_TRUE(readUntil("{\"event\":\"connection_lost\"}")) << all;
            EXPECT_TRUE(readUntil("{\"event\":\"connection_restored\"}")) << all;
        } else {
            peer.Stop();
            EXPECT_TRUE(readUntil("{\"event\":\"connection_lost\"}")) << all;
        }
        readUntil("\n\n");  // to the end
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << all;
        if (comesBack) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << all;
            EXPECT_NE(all.find("{\"ok\":true,\"notifications\":"), std::string::npos) << all;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << all;
            EXPECT_NE(all.find("\"ok\":false"), std::string::npos) << all;
            EXPECT_NE(all.find("did not come back"), std::string::npos) << all;
        }
    }
}

// The processes of the home's embedded server: its supervisor and its serving child, found by
// the home in their command lines.
int ServerProcesses(const std::filesystem::path& home) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string line = win32::test::ReadTextFile(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find("mailbox") != std::string::npos &&
            line.find((home / "server").string()) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

// Commands of one home share one embedded server: three at once all succeed on it; a watch in one
// "terminal" hears mail another sends to it; a watch killed with SIGKILL leaves no server behind
// once the linger is over. Several commands and the server's starts and stops: some seconds.
TEST_F(SorvanLogonTest, CommandsOfOneHomeShareOneEmbeddedServer) {
    UseSeededMailbox();
    linger_ = "0";
    const Outcome first = Run({"logon"});
    if (NoOpenssl(first)) {
        GTEST_SKIP() << first.output;
    }
    ASSERT_EQ(first.exit, 0) << first.output;
    const auto serverGone = [&] {
        // The server's own stop after its last user, bounded.
        for (int k = 0; k < 300 && ServerProcesses(home_.Path()) != 0; ++k) {
            ::usleep(100000);
        }
        return ServerProcesses(home_.Path()) == 0;
    };
    EXPECT_TRUE(serverGone()) << "without linger the server goes with its command";

    // Each logon sets the embedded server's trust beside the profile for its time: the six at
    // once count their holds, so none finds it put back under it, and the last puts back what
    // was there before.
    std::vector<std::FILE*> lists;
    for (int k = 0; k < 6; ++k) {
        lists.push_back(::popen((Prefix("", "2") + " list Inbox 2>&1 </dev/null").c_str(), "r"));
    }
    for (std::FILE* list : lists) {
        ASSERT_NE(list, nullptr);
        std::string output;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, list) != nullptr) {
            output += buffer;
        }
        const int status = ::pclose(list);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("INBOX: "), std::string::npos) << output;
    }
    EXPECT_LE(ServerProcesses(home_.Path()), 2) << "one server: a supervisor and its child";
    for (const auto& entry : std::filesystem::directory_iterator(home_.Path())) {
        EXPECT_EQ(entry.path().filename().string().find(".trust-"), std::string::npos)
            << "a count of trust holders left behind: " << entry.path();
    }

    // A watch in one terminal, mail sent to it from another. The watch's pid is sorvan's own (no
    // `timeout` between; --for bounds it), so that SIGKILL below ends it as a crash would.
    const std::string command =
        "exec sh -c 'echo $$; exec " + Prefix("", "1", false) + " watch --for 60 --json' 2>&1 </dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string all;
    char buffer[4096];
    const auto readUntil = [&](const std::string& part) {
        while (all.find(part) == std::string::npos && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            all += buffer;
        }
        return all.find(part) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("\n")) << all;
    const pid_t watch = static_cast<pid_t>(std::stol(all));
    ASSERT_TRUE(readUntil("{\"event\":\"watching\"")) << all;
    const std::string sendCommand =
        Prefix("", "1") + " send --to alice@localhost --subject 'To myself' --body x 2>&1 </dev/null";
    EXPECT_EQ(std::system(sendCommand.c_str()), 0);
    EXPECT_TRUE(readUntil("{\"event\":\"new_mail\"")) << all;
    EXPECT_LE(ServerProcesses(home_.Path()), 2);

    ::kill(watch, SIGKILL);
    readUntil("\n\n");
    ::pclose(pipe);
    // The linger (1 s) and the server's stop.
    EXPECT_TRUE(serverGone()) << "no server outlives its users";
    EXPECT_FALSE(std::filesystem::exists(home_ / "server/instance"));
}

// The command line's own surface, read from its verb table (`sorvan --json help`): each verb's
// help, usage errors named and as JSON, the README's verb list, the four ways of a password.
class SorvanCommandLineTest : public SorvanTest {
protected:
    // The command lines run side by side (each sorvan start costs the sanitizers' set-up): their
    // outcomes, standard output alone when `outputOnly` (standard error thrown away), else both.
    std::vector<Outcome> RunAll(const std::vector<std::vector<std::string>>& lines, bool outputOnly) {
        std::vector<std::FILE*> pipes;
        for (const std::vector<std::string>& arguments : lines) {
            std::string command = Prefix();
            for (const std::string& argument : arguments) {
                command += " " + Quoted(argument);
            }
            command += outputOnly ? " 2>/dev/null </dev/null" : " 2>&1 </dev/null";
            pipes.push_back(::popen(command.c_str(), "r"));
            EXPECT_NE(pipes.back(), nullptr) << command;
        }
        std::vector<Outcome> outcomes(lines.size());
        for (std::size_t k = 0; k < pipes.size(); ++k) {
            if (pipes[k] == nullptr) {
                continue;
            }
            char buffer[4096];
            size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, pipes[k])) > 0) {
                outcomes[k].output.append(buffer, got);
            }
            const int status = ::pclose(pipes[k]);
            outcomes[k].exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return outcomes;
    }
    Outcome RunOut(const std::vector<std::string>& arguments) { return RunAll({arguments}, true).front(); }

    // The output as one JSON object on one line; null (and a failure) when it is not.
    static nlohmann::json OneObject(const Outcome& outcome) {
        if (outcome.output.empty() || outcome.output.back() != '\n' ||
            outcome.output.find('\n') != outcome.output.size() - 1) {
            ADD_FAILURE() << "not one line: " << outcome.output;
            return nullptr;
        }
        nlohmann::json value = nlohmann::json::parse(outcome.output, nullptr, false);
        if (!value.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << outcome.output;
            return nullptr;
        }
        return value;
    }

    // The verbs as the table gives them.
    std::vector<nlohmann::json> TableVerbs() {
        const nlohmann::json help = OneObject(RunOut({"--json", "help"}));
        if (help.is_null() || !help.contains("verbs")) {
            return {};
        }
        return help["verbs"].get<std::vector<nlohmann::json>>();
    }
};

// Every verb answers --help with its own usage and options, exit 0; -h is the same, and with
// --json gives the table's entry (checked on a verb of each kind: each sorvan start costs the
// sanitizers' set-up). Nothing is run (no home is made).
TEST_F(SorvanCommandLineTest, EveryVerbHasItsHelp) {
    const std::vector<nlohmann::json> verbs = TableVerbs();
    ASSERT_GT(verbs.size(), 20u);
    // Each verb's --help as text, and its -h as JSON.
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<std::string>> jsons;
    std::vector<nlohmann::json> jsonVerbs;
    for (const nlohmann::json& verb : verbs) {
        const std::string name = verb["verb"];
        std::vector<std::string> words;
        for (std::size_t at = 0; at <= name.size();) {
            const std::size_t end = std::min(name.find(' ', at), name.size());
            words.push_back(name.substr(at, end - at));
            at = end + 1;
        }
        texts.push_back(words);
        texts.back().push_back("--help");
        if (name == "profile create" || name == "delete" || name == "send") {
            jsonVerbs.push_back(verb);
            jsons.push_back(words);
            jsons.back().insert(jsons.back().begin(), "--json");
            jsons.back().push_back("-h");
        }
    }
    const std::vector<Outcome> helps = RunAll(texts, false);
    const std::vector<Outcome> shown = RunAll(jsons, true);
    for (std::size_t k = 0; k < verbs.size(); ++k) {
        const nlohmann::json& verb = verbs[k];
        const std::string name = verb["verb"];
        SCOPED_TRACE(name);
        EXPECT_EQ(helps[k].exit, 0) << helps[k].output;
        EXPECT_EQ(helps[k].output.rfind("usage: sorvan " + name, 0), 0u) << helps[k].output;
        for (const nlohmann::json& option : verb["options"]) {
            EXPECT_NE(helps[k].output.find(option["name"].get<std::string>()), std::string::npos)
                << helps[k].output;
        }
    }
    ASSERT_EQ(jsonVerbs.size(), 3u);
    for (std::size_t k = 0; k < jsonVerbs.size(); ++k) {
        SCOPED_TRACE(jsonVerbs[k]["verb"]);
        EXPECT_EQ(shown[k].exit, 0);
        const nlohmann::json help = OneObject(shown[k]);
        EXPECT_EQ(help.value("/help/verb"_json_pointer, std::string()), jsonVerbs[k]["verb"]) << help;
        EXPECT_EQ(help.value("/help/usage"_json_pointer, std::string()), jsonVerbs[k]["usage"]) << help;
    }
    // The whole help, and that of a group.
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
          std::vector<std::string>{"help"}}) {
        const Outcome help = Run(asked);
        EXPECT_EQ(help.exit, 0) << help.output;
        EXPECT_EQ(help.output.rfind("usage: sorvan", 0), 0u) << help.output;
    }
    const Outcome group = Run({"folder", "--help"});
    EXPECT_EQ(group.exit, 0);
    EXPECT_NE(group.output.find("sorvan folder create PATH"), std::string::npos) << group.output;
    EXPECT_NE(Run({"help", "send"}).output.find("usage: sorvan send [OPTIONS]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home_ / "registry.reg")) << "help runs nothing";
}

// Usage errors name what is wrong: the unknown option or verb, the argument too many, the option
// a verb does not take; with --json each is one object on standard output with the exit status.
TEST_F(SorvanCommandLineTest, UsageErrorsNameTheArgumentAndAreJsonWithJson) {
    struct Case {
        std::vector<std::string> arguments;
        const char* says;
    };
    const Case cases[] = {
        {{"frobnicate"}, "unknown verb frobnicate"},
        {{"show", "Inbox"}, "show needs N"},
        {{"list", "Inbox", "Drafts"}, "list takes FOLDER, not also Drafts"},
        {{"logon", "extra", "words"}, "logon takes no arguments, not also extra words"},
        {{"list", "Inbox", "--bogus"}, "unknown option --bogus"},
        {{"list", "Inbox", "-x"}, "unknown option -x"},
        {{"logon", "--to", "bob@localhost"}, "logon takes no --to"},
        {{"--subject", "s", "draft"}, "--subject comes after its verb"},
        {{"profile"}, "profile needs one of create, edit, list, show, test, delete"},
        {{"profile", "rename"}, "unknown profile verb rename"},
        {{"folder", "move", "A"}, "folder move needs DEST"},
        {{"logon", "--profile"}, "--profile needs a value"},
        {{"help", "fly"}, "unknown verb fly"},
        {{"move", "Inbox", "1", "list", "send"}, "move takes FOLDER N DEST, not also send"},
        {{"profile", "create", "list", "logon"}, "profile create takes NAME, not also logon"},
    };
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<std::string>> jsons;
    for (const Case& c : cases) {
        texts.push_back(c.arguments);
        jsons.push_back(c.arguments);
        jsons.back().insert(jsons.back().begin(), "--json");
    }
    const std::vector<Outcome> asText = RunAll(texts, false);
    const std::vector<Outcome> asJson = RunAll(jsons, true);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        std::string line;
        for (const std::string& argument : c.arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(asText[k].exit, 2) << asText[k].output;
        EXPECT_NE(asText[k].output.find(c.says), std::string::npos) << asText[k].output;
        EXPECT_EQ(asJson[k].exit, 2);
        const nlohmann::json value = OneObject(asJson[k]);
        EXPECT_EQ(value.value("ok", true), false) << value;
        EXPECT_EQ(value.value("exit", 0), 2) << value;
        EXPECT_NE(value.value("error", std::string()).find(c.says), std::string::npos) << value;
    }
    // A failure (exit 1) and the help are JSON too; a verb's --json after it counts the same.
    const nlohmann::json failed = OneObject(RunOut({"log", "--json"}));
    EXPECT_EQ(failed.value("exit", 0), 1) << failed;
    EXPECT_NE(failed.value("error", std::string()).find("no log of profile demo"), std::string::npos)
        << failed;
    const nlohmann::json help = OneObject(RunOut({"help", "--json"}));
    EXPECT_EQ(help.value("ok", false), true) << help;
    EXPECT_EQ(help["verbs"].size(), TableVerbs().size());
}

// A home that cannot be made is named with the system's reason.
TEST_F(SorvanCommandLineTest, AHomeThatCannotBeMadeIsNamedWithTheReason) {
    win32::test::WriteTextFile(home_ / "file", "x");
    const std::string home = (std::filesystem::path(home_.Path()) / "file" / "home").string();
    const Outcome text = Run({"--home", home, "profile", "list"});
    EXPECT_EQ(text.exit, 1) << text.output;
    EXPECT_NE(text.output.find("the home " + home + " cannot be made: Not a directory"), std::string::npos)
        << text.output;
    const nlohmann::json value = OneObject(RunOut({"--home", home, "--json", "profile", "list"}));
    EXPECT_EQ(value.value("exit", 0), 1) << value;
}

// The README's verb list is the table's (`sorvan help --markdown` writes it).
TEST_F(SorvanCommandLineTest, TheReadmeListsTheVerbsOfTheTable) {
    const std::string readme = win32::test::ReadTextFile(sorvan::testing::SourcePath("README.md"));
    const std::string begin = "<!-- verbs: sorvan help --markdown -->\n";
    const std::string end = "<!-- end of verbs -->";
    const std::size_t from = readme.find(begin);
    ASSERT_NE(from, std::string::npos) << "the README marks its verb list";
    const std::size_t to = readme.find(end, from);
    ASSERT_NE(to, std::string::npos);
    const Outcome listed = Run({"help", "--markdown"});
    ASSERT_EQ(listed.exit, 0);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), listed.output)
        << "run: build/release/tools/sorvan/sorvan help --markdown, and put its output in the README";
}

// The add-in loaded into the host stand-in from the installed library over the profile's store:
// its connection's report, the tray icon through the shell, its sinks all disconnected at Quit; a
// selection of a nested folder of the user's, found through MAPI's view of the store's tree.
TEST_F(SorvanAddinTest, AddinRunConnectsShowsTheIconAndQuitsClean) {
    // An unsupported version: the box, a passive add-in, nothing connected.
    const Outcome old = Run({"addin", "run", "--seconds", "0", "--outlook-version", "13.0", "--verbose"});
    if (NoOpenssl(old)) {
        GTEST_SKIP() << old.output;
    }
    ASSERT_EQ(old.exit, 0) << old.output;
    EXPECT_NE(
        old.output.find("[Outlook Sorvan Addin] The Sorvan add-in does not support this version of the mail "
                        "program: 13.0"),
        std::string::npos)
        << old.output;
    EXPECT_NE(old.output.find("add-in: level 5; passive"), std::string::npos) << old.output;
    EXPECT_NE(old.output.find("sinks connected: 0"), std::string::npos) << old.output;
    EXPECT_EQ(Run({"addin", "walk"}).exit, 2);

    // A folder two levels down, made on the running server by another hand.
    const std::string seed = std::string(SORVAN_PYTHON3) + " " +
                             Quoted(std::string(SORVAN_TESTS_DIR) + "/server/mailbox_server.py") + " seed " +
                             Quoted(home_ / "server") +
                             " --folder Projects/Alpha --messages 1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
    const Outcome run =
        Run({"addin", "run", "--seconds", "0", "--select", "Inbox", "--select", "Projects/Alpha", "--select",
             "Nowhere", "--select", "Projects/Alpha/Nowhere", "--json"});
    ASSERT_EQ(run.exit, 0) << run.output;
    const auto value = nlohmann::json::parse(run.output.substr(run.output.rfind("{\"ok\"")), nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << run.output;
    EXPECT_EQ(value.value("connection", -1), 0);
    EXPECT_EQ(value.value("sinks", 0), 3) << "Application (Quit), NameSpace, Explorer at level 4";
    EXPECT_EQ(value.value("sinks_left", -1), 0);
    EXPECT_TRUE(value.value("quit", false));
    const std::string addin = value.value("addin", "");
    EXPECT_EQ(addin.rfind("level 4; sinks 3; ", 0), 0u) << addin;
    EXPECT_NE(addin.find("selection changes 2;"), std::string::npos) << addin;
    ASSERT_FALSE(value["shell"].empty()) << run.output;
    EXPECT_EQ(value["shell"][0], "add id 1 tip \"Sorvan Connector\" icon sorvan");
    EXPECT_EQ(value["unknown_folders"], nlohmann::json::array({"Nowhere", "Projects/Alpha/Nowhere"}));
}

// The calendar options check in a run long enough for it (it starts 15 s after the host's
// start-up, half a second here through SORVAN_CALENDAR_CHECK_DELAY_MS): Outlook's options in the
// registry differ from the server's (the seeded Monday to Friday, 08:00-17:00, Berlin's zone), so
// its dialog shows with both sides' rows. Taking the server's options writes them to Outlook's
// registry, clears the view messages of the calendar the host names by its default folder (on
// the server: the category list stays) and asks for the restart. Keeping Outlook's options after
// a change sends them (the machine's zone found in the zone list sorvan imports), and the server
// takes them.
TEST_F(SorvanAddinTest, AddinRunAnswersTheCalendarConflictDialog) {
    const Outcome first = Run({"addin", "run", "--seconds", "0"});
    if (NoOpenssl(first)) {
        GTEST_SKIP() << first.output;
    }
    ASSERT_EQ(first.exit, 0) << first.output;
    const auto hostOptions = [&](const char* start) {
        const std::string key =
            "[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar]";
        std::string registry = win32::test::ReadTextFile(home_ / "registry.reg");
        const std::size_t at = registry.find(key);
        if (at != std::string::npos) {
            const std::size_t end = registry.find("\n\n", at);
            registry.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        }
        win32::test::WriteTextFile(
            home_ / "registry.reg",
            registry + "\n" + key + "\n\"FirstDOW\"=dword:00000000\n\"WorkDay\"=dword:0000007c\n" +
                "\"CalDefStart\"=dword:" + start + "\n\"CalDefEnd\"=dword:000003fc\n\n");
    };
    hostOptions("0000021c");  // 09:00
    // A view message in the calendar's associated contents beside the seeded category list.
    const auto python = [&](const std::string& code) {
        const std::string command =
            std::string(SORVAN_PYTHON3) + " -c " +
            Quoted(
                "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store\n"
                "s = store.Store(sys.argv[2])\n"
                "with s.transaction() as db:\n"
                "    alice = s.user_by_name(db, 'alice')['id']\n"
                "    fid = s.folder_by_path(db, alice, 'Calendar')['id']\n" +
                code) +
            " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
            Quoted(home_ / "server/mailbox.sqlite3");
        return Shell(command);
    };
    ASSERT_EQ(
        python(
            "    s.add_message(db, alice, fid, b'X-MAPI-Message-Class: IPM.Microsoft.FolderDesign.NamedView"
            "\\r\\nSubject: view\\r\\n\\r\\n', '', 1)\n")
            .exit,
        0);
    // The classes of the calendar's associated messages on the server.
    const std::string census =
        "    import email\n"
        "    print(','.join(email.message_from_bytes(m['mime'])['X-MAPI-Message-Class'] for m in db.execute("
        "'SELECT mime FROM messages WHERE owner = ? AND folder = ? AND assoc = 1 ORDER BY uid', (alice, "
        "fid))))\n";
    ASSERT_EQ(python(census).output, "IPM.Configuration.CategoryList,IPM.Microsoft.FolderDesign.NamedView\n");

    const Outcome run = Run({"addin", "run", "--seconds", "5", "--calendar", "take-server", "--json"},
                            "SORVAN_CALENDAR_CHECK_DELAY_MS=500");
    ASSERT_EQ(run.exit, 0) << run.output;
    const auto value = nlohmann::json::parse(run.output.substr(run.output.rfind("{\"ok\"")), nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << run.output;
    const nlohmann::json rows = value["calendar_rows"];
    ASSERT_EQ(rows.size(), 4u) << run.output;
    const char* expected[4][3] = {{"Time zone", nullptr, nullptr},
                                  {"First day of the week", "Sunday", "Monday"},
                                  {"Work days", "Mon, Tue, Wed, Thu, Fri", "Mon, Tue, Wed, Thu, Fri"},
                                  {"Working hours", "09:00 AM - 17:00 PM", "08:00 AM - 17:00 PM"}};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t column = 0; column < 3; ++column) {
            if (expected[row][column] != nullptr) {
                EXPECT_EQ(rows[row][column], expected[row][column]) << row << " " << column;
            }
        }
    }
    EXPECT_NE(rows[0][2].get<std::string>().find("UTC+01:00"), std::string::npos) << run.output;
    EXPECT_EQ(value.value("calendar_answer", ""), "take-server") << run.output;
    EXPECT_NE(value.value("addin", "")
                  .find("; calendar check took the server's options (written 1, views "
                        "cleared 1 on the server, -1 locally, restart asked)"),
              std::string::npos)
        << run.output;
    // Outlook's options are the server's now; the calendar keeps its category list alone.
    const std::string registry = win32::test::ReadTextFile(home_ / "registry.reg");
    EXPECT_NE(registry.find("\"FirstDOW\"=dword:00000001"), std::string::npos);
    EXPECT_NE(registry.find("\"CalDefStart\"=dword:000001e0"), std::string::npos);
    EXPECT_EQ(python(census).output, "IPM.Configuration.CategoryList\n");

    hostOptions("0000021c");
    const Outcome kept = Run({"addin", "run", "--seconds", "5", "--calendar", "keep-outlook"},
                             "SORVAN_CALENDAR_CHECK_DELAY_MS=500");
    ASSERT_EQ(kept.exit, 0) << kept.output;
    EXPECT_NE(kept.output.find("; calendar check kept the host's options (sent)"), std::string::npos)
        << kept.output;
    EXPECT_NE(kept.output.find("calendar answer: keep-outlook"), std::string::npos) << kept.output;
    // The server took them (its command log: one line a command).
    const std::string log = win32::test::ReadTextFile(home_ / "server/commands.log");
    const std::size_t sent = log.find("\"command\": \"VYNSETCALOPTIONS\"");
    ASSERT_NE(sent, std::string::npos) << log;
    const std::size_t end = log.find('\n', sent);
    EXPECT_NE(log.substr(sent, end - sent).find("\"status\": \"OK\""), std::string::npos) << log;
}

// Permissions and the synchronisation page on a cached profile, whose host folders are the local
// store's: the add-in finds a folder's server ids through its remote entry ID, which the
// synchroniser leaves on every folder it makes (this build does not run it, so the test binds
// the local Projects as it would), and alice grants bob read on Projects through the local
// folder: the server keeps it. Before the folder is bound the local store has no such folder.
TEST_F(SorvanAddinTest, ACachedProfilesLocalFolderReachesItsServerFolder) {
    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "alicepw"}).exit, 0);
    ASSERT_EQ(Run({"profile", "edit", "off", "--cached"}).exit, 0);
    const Outcome unbound = Run({"permissions", "list", "Projects", "--profile", "off"});
    if (NoOpenssl(unbound)) {
        GTEST_SKIP() << unbound.output;
    }
    EXPECT_EQ(unbound.exit, 1) << unbound.output;
    EXPECT_NE(unbound.output.find("no folder Projects"), std::string::npos) << unbound.output;

    // alice's and Projects' numbers on the server, and the server folder's entry ID from them.
    const auto sql = [&](const std::string& query) {
        return Shell(std::string(SORVAN_PYTHON3) + " -c " +
                     Quoted("import sqlite3, sys\n"
                            "db = sqlite3.connect(sys.argv[1])\n"
                            "print(*db.execute(sys.argv[2]).fetchone())\n") +
                     " " + Quoted(home_ / "server/mailbox.sqlite3") + " " + Quoted(query))
            .output;
    };
    const std::string where =
        "FROM folders f JOIN users u ON f.owner = u.id WHERE u.name = 'alice' AND "
        "f.path = 'Projects'";
    std::istringstream numbers(sql("SELECT u.id, f.id " + where));
    std::uint32_t owner = 0, folder = 0;
    ASSERT_TRUE(numbers >> owner >> folder) << numbers.str();
    BYTE server[36] = {};
    constexpr BYTE kProviderUid[16] = {0x16, 0x53, 0xD5, 0x8E, 0x4C, 0xD1, 0x4B, 0x68,
                                       0xAE, 0x4A, 0xB6, 0x34, 0x28, 0xD8, 0x31, 0xEB};
    std::memcpy(server + 4, kProviderUid, sizeof kProviderUid);
    server[20] = 2;  // the entry ID's version
    server[21] = MAPI_FOLDER;
    std::memcpy(server + 24, &owner, 4);
    std::memcpy(server + 28, &folder, 4);
    {
        constexpr ULONG kRemoteObjectEntryId = 0x32FF0102;
        const std::string store = (home_ / "appdata") + "/Microsoft/Outlook/sorvan-alice-off.pst";
        const sorvan::Holder<IMAPIFolder> projects(LocalTopFolder(store, u"Projects"));
        ASSERT_NE(projects.get(), nullptr);
        SPropValue remote{};
        remote.ulPropTag = kRemoteObjectEntryId;
        remote.Value.bin = {sizeof server, server};
        ASSERT_EQ(HrSetOneProp(projects.get(), &remote), S_OK);
        ASSERT_EQ(projects->SaveChanges(0), S_OK);
    }

    const Outcome granted =
        Run({"permissions", "grant", "Projects", "bob", "--preset", "read", "--profile", "off"});
    ASSERT_EQ(granted.exit, 0) << granted.output;
    EXPECT_EQ(
        sql("SELECT a.rights FROM acl a JOIN folders f ON a.owner = f.owner AND a.folder = f.id JOIN users u "
            "ON f.owner = u.id WHERE u.name = 'alice' AND f.path = 'Projects' AND a.identifier = 'bob'"),
        "lr\n");
    const Outcome sync = Run({"folder", "sync", "Projects", "--profile", "off"});
    EXPECT_EQ(sync.exit, 0) << sync.output;
    EXPECT_NE(sync.output.find("\nexcluded: no\n"), std::string::npos) << sync.output;
}

// The account information editor through the ribbon's command: the fields shown, an edit typed as a
// person would (the full name split by the name dialog when its box is left), refusals of the
// server and a read-only account, against the embedded server.
TEST_F(SorvanAddinTest, AccountInformationShownAndEdited) {
    const Outcome shown = Run({"account", "show"});
    if (NoOpenssl(shown)) {
        GTEST_SKIP() << shown.output;
    }
    ASSERT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(shown.output.find("\nemail: "), std::string::npos) << shown.output;
    EXPECT_EQ(Run({"account", "edit"}).exit, 2) << "no field to change is a usage error";

    const Outcome edited = Run({"account", "edit", "--name", "Dr. Ann Lee", "--company", "Example",
                                "--job-title", "Engineer", "--note", "two; parts"});
    ASSERT_EQ(edited.exit, 0) << edited.output;
    const Outcome after = Run({"account", "show", "--json"});
    ASSERT_EQ(after.exit, 0) << after.output;
    const auto value =
        nlohmann::json::parse(after.output.substr(after.output.rfind("{\"ok\"")), nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << after.output;
    EXPECT_EQ(value["fields"].value("name", ""), "Dr. Ann Lee ");
    EXPECT_EQ(value["fields"].value("company", ""), "Example");
    EXPECT_EQ(value["fields"].value("job_title", ""), "Engineer");
    EXPECT_EQ(value["fields"].value("note", ""), "two; parts");
    EXPECT_FALSE(value.value("read_only", true));

    const Outcome parts = Run({"account", "edit", "--first", "Anna", "--middle", "Maria"});
    ASSERT_EQ(parts.exit, 0) << parts.output;
    EXPECT_NE(Run({"account", "show"}).output.find("name: Dr. Anna Maria Lee \n"), std::string::npos);

    // The server's store as the server keeps it: the account refused by its access control, then
    // marked read-only in the session's password state.
    const auto server = [&](const std::string& statement) {
        const std::string command =
            std::string(SORVAN_PYTHON3) + " -c " +
            Quoted(
                "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store\n"
                "s = store.Store(sys.argv[2])\n"
                "with s.transaction() as db:\n"
                "    uid = s.user_by_name(db, 'alice')['id']\n"
                "    " +
                statement) +
            " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
            Quoted(home_ / "server/mailbox.sqlite3");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    server("db.execute(\"INSERT OR REPLACE INTO account VALUES (?, 'read_only', ?)\", (uid, b'1'))");
    const Outcome denied = Run({"account", "edit", "--nickname", "Annie"});
    EXPECT_EQ(denied.exit, 1) << denied.output;
    EXPECT_NE(denied.output.find("You are not allowed to change the information of this account."),
              std::string::npos)
        << denied.output;
    server("db.execute(\"INSERT OR REPLACE INTO account VALUES (?, 'read_only', ?)\", (uid, b'0'))");
    server("s.set_user(db, {'user': 'alice', 'passwd_status': 8})");
    const Outcome readOnly = Run({"account", "edit", "--nickname", "Annie"});
    EXPECT_EQ(readOnly.exit, 1) << readOnly.output;
    EXPECT_NE(readOnly.output.find("read-only"), std::string::npos) << readOnly.output;
    EXPECT_NE(Run({"account", "show"}).output.find("(read-only)"), std::string::npos);
    server("s.set_user(db, {'user': 'alice', 'passwd_status': 0})");
    EXPECT_EQ(Run({"account", "show", "--json"}).output.find("Annie"), std::string::npos)
        << "nothing was stored";

    // The photo through its file dialog and the mobile number: python3-vobject reads the stored
    // card's PHOTO (the JPEG --photo-out writes, which Pillow reads at the shown size) and TEL.
    const std::string face = home_ / "face.png";
    const std::string notPicture = home_ / "face.txt";
    const std::string out = home_ / "photo.jpg";
    const std::string python = std::string(SORVAN_PYTHON3) + " -c ";
    ASSERT_EQ(std::system((python +
                           Quoted("import sys; from PIL import Image; "
                                  "Image.new('RGB', (640, 480), (200, 30, 30)).save(sys.argv[1])") +
                           " " + Quoted(face))
                              .c_str()),
              0);
    std::ofstream(notPicture) << "BEGIN:VCARD";
    const Outcome refused = Run({"account", "edit", "--photo", notPicture});
    EXPECT_EQ(refused.exit, 2) << refused.output;
    EXPECT_NE(refused.output.find("--photo"), std::string::npos) << refused.output;
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--birthday", "1981-02-29"},
                                                  {"--birthday", "17.05.1980"},
                                                  {"--im", "6=x"},
                                                  {"--im", "skype"}}) {
        std::vector<std::string> words = {"account", "edit"};
        words.insert(words.end(), wrong.begin(), wrong.end());
        const Outcome usage = Run(words);
        EXPECT_EQ(usage.exit, 2) << usage.output;
        EXPECT_NE(usage.output.find(wrong[0]), std::string::npos) << usage.output;
    }
    // The numbers through the phone number dialog (parsed when it opens, composed at OK), the
    // address through the address dialog, the details through theirs.
    const Outcome photo = Run({"account",  "edit",           "--photo",        face,
                               "--mobile", "+1 212 555 123", "--birthday",     "1980-05-17",
                               "--fax",    "+40 21 123 456", "--home-address", "1 Elm Rd\\nMobile, AL, 36601",
                               "--im",     "5=ann.lee",      "--spouse",       "Kim",
                               "--role",   "Lead",           "--department",   "Sales"});
    ASSERT_EQ(photo.exit, 0) << photo.output;
    const Outcome details = Run({"account", "show", "--json", "--details"});
    EXPECT_NE(details.output.find("\"mobile\":\"+1(212) 555 123\""), std::string::npos) << details.output;
    EXPECT_NE(details.output.find("36601"), std::string::npos) << details.output;
    for (const char* field :
         {"\"birthday\":\"1980-05-17\"", "\"im5\":\"ann.lee\"", "\"role\":\"Lead\"",
          "\"department\":\"Sales\"", "\"spouse\":\"Kim\"", "\"fax\":\"+40 21 123 456\""}) {
        EXPECT_NE(details.output.find(field), std::string::npos) << field << "\n" << details.output;
    }
    const Outcome written = Run({"account", "show", "--photo-out", out});
    ASSERT_EQ(written.exit, 0) << written.output;
    ASSERT_EQ(out.find('\''), std::string::npos);
    server(
        "import base64, re, vobject\n"
        "    from PIL import Image\n"
        "    from mailbox_peer import account\n"
        "    text = account.value(db, uid, 'vcard').decode()\n"
        "    card = vobject.readOne(re.sub(r'(?m)^([A-Za-z0-9_-]+)', lambda m: m.group(1).replace('_', "
        "'-U-'), "
        "text), transform=False)\n"
        "    line = card.contents['photo'][0]\n"
        "    photo = line.value if isinstance(line.value, bytes) else base64.b64decode(line.value)\n"
        "    assert photo == open('" +
        out +
        "', 'rb').read(), 'the photo written is the one stored'\n"
        "    image = Image.open('" +
        out +
        "')\n"
        "    assert image.format == 'JPEG' and image.size == (104, 78), image.size\n"
        "    def text(line):\n"
        "        if isinstance(line.value, bytes):\n"
        "            return line.value.decode()\n"
        "        if line.params.get('ENCODING', [''])[0].upper() == 'B':\n"
        "            return base64.b64decode(line.value).decode()\n"
        "        return line.value\n"
        "    tels = [text(t) for t in card.contents['tel']]\n"
        "    assert '+1(212) 555 123' in tels and '+40 21 123 456' in tels, tels\n"
        "    bday = text(card.contents['bday'][0])\n"
        "    assert re.fullmatch(r'1980-05-1[67]T\\d\\d:00:00\\.000Z', bday), bday\n"
        "    assert text(card.contents['role'][0]) == 'Lead'\n"
        "    assert text(card.contents['x-vyn-u-skype-u-id'][0]) == 'ann.lee'\n"
        "    assert text(card.contents['x-vyn-u-spouse-u-id'][0]) == 'Kim'\n"
        "    assert 'Sales' in text(card.contents['org'][0])");
    const Outcome removed = Run({"account", "edit", "--no-photo"});
    ASSERT_EQ(removed.exit, 0) << removed.output;
    const Outcome none = Run({"account", "show", "--photo-out", out});
    EXPECT_EQ(none.exit, 1) << none.output;
    EXPECT_NE(none.output.find("no photo"), std::string::npos) << none.output;
}

// The filters dialog through the ribbon, worked by the scripted user over a script of every kind
// of filter with one of the server's own (hidden) filters and one the dialog cannot read (an
// earlier filter's id: kept as it stands, named): the rows with their sentences, then
// disable, order and remove saved as the server's script, which keeps the hidden filter and the
// blacklist; a name that is no row exits 1.
TEST_F(SorvanAddinTest, FiltersThroughTheDialog) {
    const auto script = [&](const std::string& put) {
        const std::string command =
            std::string(SORVAN_PYTHON3) + " -c " +
            Quoted(
                "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store, account\n"
                "s = store.Store(sys.argv[2])\n"
                "with s.transaction() as db:\n"
                "    alice = s.user_by_name(db, 'alice')['id']\n"
                "    if len(sys.argv) > 3:\n"
                "        text = open(sys.argv[3], 'rb').read().replace(b'name=\"Rubbish\"', "
                "b'name=\"WM_Rubbish\"').replace(b'id=11 name=', b'id=4 name=')\n"
                "        account.put(db, alice, 'rules', text)\n"
                "    else:\n"
                "        sys.stdout.write(account.value(db, alice, 'rules', b'').decode())\n") +
            " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
            Quoted(home_ / "server/mailbox.sqlite3") + (put.empty() ? std::string() : " " + Quoted(put));
        return CommandOutput(command);
    };
    // The first run makes the profile and the embedded server's mailbox.
    const Outcome first = Run({"filters", "list"});
    if (NoOpenssl(first)) {
        GTEST_SKIP() << first.output;
    }
    ASSERT_EQ(first.exit, 0) << first.output;
    EXPECT_NE(first.output.find("(0 hidden)"), std::string::npos) << first.output;
    (void)script(std::string(SORVAN_TESTS_DIR) + "/server/filter_scripts/every_action.sieve");

    const Outcome listed = Run({"filters", "list"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    for (const char* line :
         {"[x] Alpha\n", "    the subject contains alpha\n", "    move it to the folder /Projects/Alpha\n",
          "[ ] Off\n", "[x] Away\n", "    reply with the vacation message\n", "(1 hidden)\n",
          "kept as text: Nowhere\n"}) {
        EXPECT_NE(listed.output.find(line), std::string::npos) << line << listed.output;
    }
    EXPECT_EQ(listed.output.find("Rubbish"), std::string::npos) << listed.output;

    ASSERT_EQ(Run({"filters", "disable", "Alpha"}).exit, 0);
    ASSERT_EQ(Run({"filters", "enable", "Off"}).exit, 0);
    ASSERT_EQ(Run({"filters", "order", "Dated", "Second", "First"}).exit, 0);
    ASSERT_EQ(Run({"filters", "remove", "Copied"}).exit, 0);
    const std::string saved = script("");
    EXPECT_NE(saved.find("name=\"Alpha\" enabled=0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("name=\"Off\" enabled=1"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("name=\"Copied\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("name=\"WM_Rubbish\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("##Filter id=4 name=\"Nowhere\""), std::string::npos) << saved;  // as it stood
    EXPECT_NE(saved.find("name=\"blacklist\""), std::string::npos) << saved;
    const std::size_t dated = saved.find("name=\"Dated\"");
    const std::size_t second = saved.find("name=\"Second\"");
    const std::size_t firstFilter = saved.find("name=\"First\"");
    const std::size_t alpha = saved.find("name=\"Alpha\"");
    EXPECT_TRUE(dated < second && second < firstFilter && firstFilter < alpha) << saved;

    const Outcome json = Run({"filters", "list", "--json"});
    EXPECT_EQ(json.exit, 0) << json.output;
    EXPECT_NE(json.output.find(R"({"name":"Dated","enabled":true)"), std::string::npos) << json.output;
    const Outcome unknown = Run({"filters", "remove", "No Such Filter"});
    EXPECT_EQ(unknown.exit, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("no filter No Such Filter"), std::string::npos) << unknown.output;
    for (const std::vector<std::string>& usage : {std::vector<std::string>{"filters"},
                                                  {"filters", "disable"},
                                                  {"filters", "order", "One"},
                                                  {"filters", "list", "x"}}) {
        EXPECT_EQ(Run(usage).exit, 2);
    }
}

// The blacklist through the rules editor on the mailbox test server (Pigeonhole runs the script on
// delivery): an added address sends its next message to the Trash, the script's other filters come
// back from the server unchanged (the dialect's own too), an invalid address is refused (exit 2),
// and a removed one is gone from the script.
TEST_F(SorvanAddinTest, BlacklistThroughTheRulesEditorActsOnDelivery) {
    if (!std::filesystem::exists("/usr/bin/sieve-test") && std::getenv("CI") == nullptr) {
        GTEST_SKIP() << "Pigeonhole's sieve-test (dovecot-sieve) is not installed";
    }
    TemporaryDirectory mailbox;
    const std::string seed = std::string(SORVAN_PYTHON3) + " " +
                             Quoted(SORVAN_TESTS_DIR + "/server/mailbox_server.py") + " seed " +
                             Quoted((mailbox / "mbx")) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
    const std::string original = std::string(SORVAN_TESTS_DIR) + "/server/filter_scripts/every_action.sieve";
    // "put" stores the script; otherwise each filter but the blacklist, as the server holds it.
    const auto rules = [&](bool put) {
        return CommandOutput(
            std::string(SORVAN_PYTHON3) + " -c " +
            Quoted("import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store, account, "
                   "filters\n"
                   "s = store.Store(sys.argv[2])\n"
                   "with s.transaction() as db:\n"
                   "    alice = s.user_by_name(db, 'alice')['id']\n"
                   "    if sys.argv[3] == 'put':\n"
                   "        account.put(db, alice, 'rules', open(sys.argv[4], 'rb').read())\n"
                   "    text = account.value(db, alice, 'rules', b'')\n"
                   "for number, name, part in filters.cut(text):\n"
                   "    if name == 'blacklist':\n"
                   "        print('blacklist', b'spam@example.org' in part)\n"
                   "    else:\n"
                   "        print(repr(part))\n") +
            " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
            Quoted(mailbox / "mbx/mailbox.sqlite3") + " " + (put ? "put" : "get") + " " + Quoted(original));
    };
    const std::string before = rules(true);
    ASSERT_NE(before.find("blacklist False\n"), std::string::npos) << before;
    std::filesystem::permissions(std::filesystem::path(mailbox / "mbx").parent_path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start({"--dir", (mailbox / "mbx")})) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);

    const Outcome added = Run({"blacklist", "add", "Spam <spam@example.org>", "--profile", "plain"});
    ASSERT_EQ(added.exit, 0) << added.output;
    const std::string after = rules(false);
    std::string expected = before;
    expected.replace(expected.find("blacklist False"), 15, "blacklist True");
    EXPECT_EQ(after, expected);
    const std::string delivered = peer.Control(
        R"({"op": "deliver", "user": "alice", "mime": "Subject: offer\r\nFrom: spam@example.org\r\n\r\nx\r\n"})");
    EXPECT_NE(delivered.find(R"(["Trash")"), std::string::npos)
        << delivered << peer.Control(R"({"op": "filtered"})");

    const Outcome listed = Run({"blacklist", "list", "--profile", "plain"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("spam@example.org\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("spammer@example.net\n"), std::string::npos) << listed.output;
    const Outcome invalid = Run({"blacklist", "add", "spam>", "--profile", "plain"});
    EXPECT_EQ(invalid.exit, 2) << invalid.output;
    const Outcome removed = Run({"blacklist", "remove", "spam@example.org", "--profile", "plain"});
    ASSERT_EQ(removed.exit, 0) << removed.output;
    EXPECT_EQ(rules(false), before);
}

// On the mailbox test server, which runs the account's filters on delivery: a disabled filter
// leaves the next delivery in the Inbox, and enabled again it files the one after; a filter added
// through the wizard files what its run now finds and the next delivery; the vacation reply
// switched on and off. The saved script's filters are compiled and run by Pigeonhole on each
// delivery.
TEST_F(SorvanAddinTest, FiltersSwitchedThroughTheDialogActOnDelivery) {
    if (!std::filesystem::exists("/usr/bin/sieve-test") && std::getenv("CI") == nullptr) {
        GTEST_SKIP() << "Pigeonhole's sieve-test (dovecot-sieve) is not installed";
    }
    TemporaryDirectory mailbox;
    const std::string seed = std::string(SORVAN_PYTHON3) + " " +
                             Quoted(SORVAN_TESTS_DIR + "/server/mailbox_server.py") + " seed " +
                             Quoted((mailbox / "mbx")) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
    const std::string rules =
        std::string(SORVAN_PYTHON3) + " -c " +
        Quoted(
            "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store, account\n"
            "s = store.Store(sys.argv[2])\n"
            "with s.transaction() as db:\n"
            "    account.put(db, s.user_by_name(db, 'alice')['id'], 'rules', open(sys.argv[3], "
            "'rb').read())\n") +
        " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
        Quoted(mailbox / "mbx/mailbox.sqlite3") + " " +
        Quoted(std::string(SORVAN_TESTS_DIR) + "/server/filter_scripts/every_action.sieve");
    ASSERT_EQ(std::system(rules.c_str()), 0) << rules;
    // sieve-test runs as another user: the scripts' folder must be reachable.
    std::filesystem::permissions(std::filesystem::path(mailbox / "mbx").parent_path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start({"--dir", (mailbox / "mbx")})) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_NE(peer.Control(R"({"op": "create_folder", "user": "alice", "path": "Projects/Alpha"})")
                  .find("\"ok\": true"),
              std::string::npos);
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    const auto deliver = [&](const std::string& subject) {
        return peer.Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: )" + subject +
                            R"(\r\nFrom: Bob <bob@localhost>\r\n\r\nx\r\n"})");
    };
    const std::string first = deliver("alpha one");
    EXPECT_NE(first.find(R"(["Projects/Alpha")"), std::string::npos)
        << first << peer.Control(R"({"op": "filtered"})");
    const Outcome disabled = Run({"filters", "disable", "Alpha", "--profile", "plain"});
    ASSERT_EQ(disabled.exit, 0) << disabled.output;
    const std::string second = deliver("alpha two");
    EXPECT_NE(second.find(R"(["INBOX")"), std::string::npos) << second;
    const Outcome enabled = Run({"filters", "enable", "Alpha", "--profile", "plain"});
    ASSERT_EQ(enabled.exit, 0) << enabled.output;
    const std::string third = deliver("alpha three");
    EXPECT_NE(third.find(R"(["Projects/Alpha")"), std::string::npos) << third;

    // Run now over the Inbox files the message the disabled filter left there; the balloon names
    // the folder the picker answered.
    const Outcome ran = Run({"filters", "run", "Alpha", "Inbox", "--profile", "plain"});
    ASSERT_EQ(ran.exit, 0) << ran.output;
    EXPECT_NE(ran.output.find("Filter \"Alpha\"\nfinished: 100% of "), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find(" messages done (1 moved, 0 deleted) in /Inbox.\n"), std::string::npos)
        << ran.output;
    const Outcome nowhere = Run({"filters", "run", "Alpha", "No/Such", "--profile", "plain"});
    EXPECT_EQ(nowhere.exit, 1) << nowhere.output;
    EXPECT_NE(nowhere.output.find("The mail server could not run the filter."), std::string::npos)
        << nowhere.output;

    // A new filter through the wizard, run at once over the Inbox under the id its save answered:
    // the message that came before it is filed, and so is the next delivery. The add-in's calendar
    // check comes due at once and shows its dialog over the filters dialog, as it does when a
    // command outlasts the check's delay; the user answers it and goes on.
    ASSERT_NE(peer.Control(R"({"op": "create_folder", "user": "alice", "path": "Projects/Beta"})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_NE(deliver("beta early").find(R"(["INBOX")"), std::string::npos);
    const Outcome added = Run({"filters", "add", "Beta", "--subject", "beta", "--move", "Projects/Beta",
                               "--run-now", "Inbox", "--profile", "plain"},
                              "SORVAN_CALENDAR_CHECK_DELAY_MS=0");
    ASSERT_EQ(added.exit, 0) << added.output;
    std::string census =
        CommandOutput(std::string(SORVAN_PYTHON3) + " " + Quoted(SORVAN_TESTS_DIR + "/server/census.py") +
                      " " + Quoted(mailbox / "mbx") + " --user alice --folder Projects/Beta");
    census.erase(std::remove_if(census.begin(), census.end(),
                                [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }),
                 census.end());
    EXPECT_NE(census.find(R"("Projects/Beta":[[1,)"), std::string::npos) << census;
    EXPECT_NE(deliver("beta later").find(R"(["Projects/Beta")"), std::string::npos);
    // A run the server refuses once Finish has saved the filter: saved, and the run's box told
    // (its box shows before the page closes).
    const Outcome runRefused = Run({"filters", "add", "Gamma", "--subject", "gamma", "--move",
                                    "Projects/Beta", "--run-now", "No/Such", "--profile", "plain"});
    EXPECT_EQ(runRefused.exit, 0) << runRefused.output;
    EXPECT_NE(runRefused.output.find("saved\nThe mail server could not run the filter.\n"), std::string::npos)
        << runRefused.output;
    // The vacation reply made from its template: a delivery records the reply; switched off, the
    // next records none; its state, subject, days and text as its dialog shows them.
    const auto replies = [&] {
        const std::string filtered = peer.Control(R"({"op": "filtered"})");
        std::size_t count = 0;
        for (std::size_t at = filtered.find("Back on Monday."); at != std::string::npos;
             at = filtered.find("Back on Monday.", at + 1)) {
            ++count;
        }
        return count;
    };
    const Outcome on = Run({"vacation", "on", "--subject", "Away", "--text", "Back on Monday.", "--days", "7",
                            "--profile", "plain"});
    ASSERT_EQ(on.exit, 0) << on.output;
    (void)deliver("while away");
    EXPECT_EQ(replies(), 1u) << peer.Control(R"({"op": "filtered"})");
    const Outcome off = Run({"vacation", "off", "--profile", "plain"});
    ASSERT_EQ(off.exit, 0) << off.output;
    (void)deliver("back again");
    EXPECT_EQ(replies(), 1u);
    const Outcome shown = Run({"vacation", "--profile", "plain"});
    EXPECT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(shown.output.find("off\nsubject: Away\ndays: 7\ntext: Back on Monday.\n"), std::string::npos)
        << shown.output;

    // Every filter the dialog saved that uses no test or action of the dialect's own compiles
    // with Pigeonhole's sievec on its own, under the standard require line.
    const std::string check =
        std::string(SORVAN_PYTHON3) + " -c " +
        Quoted(
            "import sys; sys.path[:0] = [sys.argv[1], sys.argv[1] + '/../peers']\n"
            "from mailbox_peer import store, account, filters\n"
            "import pigeonhole\n"
            "s = store.Store(sys.argv[2])\n"
            "with s.transaction() as db:\n"
            "    text = account.value(db, s.user_by_name(db, 'alice')['id'], 'rules', b'')\n"
            "with pigeonhole.Pigeonhole() as p:\n"
            "    for number, name, part in filters.cut(text):\n"
            "        ok, errors = p.compile(filters.STANDARD_REQUIRE + part)\n"
            "        print(name, 'compiles' if ok else 'refused ' + ' '.join(errors))\n") +
        " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
        Quoted(mailbox / "mbx/mailbox.sqlite3");
    const std::string compiled = CommandOutput(check);
    std::istringstream lines(compiled);
    int standard = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find(' '));
        if (name == "Tagged" || name == "Forwarded" || name == "Marked" || name == "Dated") {
            EXPECT_NE(line.find("refused"), std::string::npos) << line;  // the dialect's own
        } else {
            EXPECT_EQ(line, name + " compiles");
            ++standard;
        }
    }
    EXPECT_GE(standard, 8) << compiled;
}

// Other users' folders through the ribbon: refusals exit 1 with their messages (the picker not
// asked again), bob's share opened once he grants alice a folder; the closing list and its usage.
TEST_F(SorvanAddinTest, OtherUsersFoldersOpenedThroughThePicker) {
    const Outcome unknown = Run({"shared", "open", "nobody@example.org"});
    if (NoOpenssl(unknown)) {
        GTEST_SKIP() << unknown.output;
    }
    EXPECT_EQ(unknown.exit, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("There is no such user on the mail server."), std::string::npos)
        << unknown.output;
    // The seeded mailbox has bob share his Team Calendar with alice: taken back first.
    const std::string revoke =
        std::string(SORVAN_PYTHON3) + " -c " +
        Quoted(
            "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store\n"
            "s = store.Store(sys.argv[2])\n"
            "with s.transaction() as db:\n"
            "    bob = s.user_by_name(db, 'bob')['id']\n"
            "    db.execute(\"DELETE FROM acl WHERE owner = ? AND identifier = 'alice'\", (bob,))\n") +
        " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
        Quoted(home_ / "server/mailbox.sqlite3");
    ASSERT_EQ(std::system(revoke.c_str()), 0) << revoke;
    const Outcome nothing = Run({"shared", "open", "bob"});
    EXPECT_EQ(nothing.exit, 1) << nothing.output;
    EXPECT_NE(nothing.output.find("This user shares no folders with you."), std::string::npos)
        << nothing.output;

    const std::string command =
        std::string(SORVAN_PYTHON3) + " -c " +
        Quoted(
            "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store\n"
            "s = store.Store(sys.argv[2])\n"
            "with s.transaction() as db:\n"
            "    bob = s.user_by_name(db, 'bob')['id']\n"
            "    for path in ('Projects', 'Plans'):\n"
            "        s.ensure_folder(db, bob, path, False)\n"
            "        fid = s.folder_by_path(db, bob, path)['id']\n"
            "        db.execute(\"INSERT OR REPLACE INTO acl VALUES (?, ?, 'alice', 'lr')\", (bob, fid))\n") +
        " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
        Quoted(home_ / "server/mailbox.sqlite3");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Outcome opened = Run({"shared", "open", "bob@example.org"});
    EXPECT_EQ(opened.exit, 0) << opened.output;
    EXPECT_NE(opened.output.find("opened"), std::string::npos) << opened.output;

    // bob's folders under the shared root, one line each; closing one leaves the other.
    const auto lines = [](const std::string& output) {
        std::vector<std::string> out;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    };
    const auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const Outcome listed = Run({"shared", "list"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    EXPECT_TRUE(has(lines(listed.output), "Projects")) << listed.output;
    EXPECT_TRUE(has(lines(listed.output), "Plans")) << listed.output;
    const Outcome json = Run({"shared", "list", "--json"});
    EXPECT_EQ(json.exit, 0) << json.output;
    EXPECT_NE(json.output.find("\"Projects\""), std::string::npos) << json.output;
    const Outcome closed = Run({"shared", "close", "Projects"});
    EXPECT_EQ(closed.exit, 0) << closed.output;
    EXPECT_NE(closed.output.find("closed"), std::string::npos) << closed.output;
    const Outcome after = Run({"shared", "list"});
    EXPECT_EQ(after.exit, 0) << after.output;
    EXPECT_FALSE(has(lines(after.output), "Projects")) << after.output;
    EXPECT_TRUE(has(lines(after.output), "Plans")) << after.output;
    EXPECT_EQ(Run({"shared", "close", "No Such Folder"}).exit, 1);
    for (const std::vector<std::string>& usage : {std::vector<std::string>{"shared"},
                                                  {"shared", "open"},
                                                  {"shared", "close"},
                                                  {"shared", "list", "x"}}) {
        EXPECT_EQ(Run(usage).exit, 2);
    }
}

// Public free/busy through the global permissions dialog: set on, read back in a later run, set
// off; the mailbox-wide list's verbs and their usage.
TEST_F(SorvanAddinTest, PublicFreeBusyThroughTheGlobalPermissionsDialog) {
    const Outcome shown = Run({"freebusy", "public", "show"});
    if (NoOpenssl(shown)) {
        GTEST_SKIP() << shown.output;
    }
    ASSERT_EQ(shown.exit, 0) << shown.output;
    // The first run makes the profile and says so first.
    ASSERT_GE(shown.output.size(), 4u);
    EXPECT_EQ(shown.output.substr(shown.output.size() - 4), "off\n") << shown.output;
    const Outcome on = Run({"freebusy", "public", "on"});
    ASSERT_EQ(on.exit, 0) << on.output;
    EXPECT_EQ(Run({"freebusy", "public", "show"}).output, "on\n");
    // Already on: the box is clicked twice and the state sent again.
    EXPECT_EQ(Run({"freebusy", "public", "on"}).exit, 0);
    const Outcome json = Run({"freebusy", "public", "show", "--json"});
    EXPECT_NE(json.output.find("\"publicFreeBusy\":true"), std::string::npos) << json.output;
    EXPECT_EQ(Run({"freebusy", "public", "off"}).exit, 0);
    EXPECT_EQ(Run({"freebusy", "public", "show"}).output, "off\n");
    const Outcome listed = Run({"permissions", "list", "--mailbox"});
    EXPECT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("public free/busy: off"), std::string::npos) << listed.output;
    EXPECT_EQ(Run({"permissions", "revoke", "nobody", "--mailbox"}).exit, 1);
    for (const std::vector<std::string>& usage : {std::vector<std::string>{"freebusy", "public"},
                                                  {"freebusy", "public", "maybe"},
                                                  {"permissions", "list"},
                                                  {"permissions", "revoke", "--mailbox"}}) {
        EXPECT_EQ(Run(usage).exit, 2);
    }
}

// The ribbon as the host asks for it, the change-password command and the tray's resynchronise
// command, each through the add-in loaded from the installed library: online every group shows;
// the new password is the server's and the profile's (the next logon takes it); a profile
// without a local store cannot be resynchronised, a cached one can; a cached profile working
// offline shows only what works without the server.
TEST_F(SorvanAddinTest, RibbonPasswordAndResyncThroughTheAddin) {
    const Outcome ribbon = Run({"addin", "ribbon", "--json"});
    if (NoEmbeddedServer(ribbon)) {
        GTEST_SKIP() << "no embedded server in this tree";
    }
    ASSERT_EQ(ribbon.exit, 0) << ribbon.output;
    const nlohmann::json online =
        nlohmann::json::parse(ribbon.output.substr(ribbon.output.rfind("{\"ok\"")), nullptr, false);
    ASSERT_FALSE(online.is_discarded()) << ribbon.output;
    const std::string xml = online.value("xml", "");
    EXPECT_NE(xml.find(R"(<tab id="SorvanMailServer" label="SORVAN CONNECTOR">)"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(label="Change Password")"), std::string::npos) << xml;
    EXPECT_EQ(online["visible"], nlohmann::json({{"GetIsConnected", true},
                                                 {"GetIsMACLEnabled", true},
                                                 {"GetIsAllowedToChangePassword", true},
                                                 {"GetIsFolderPropertiesEnabled", true}}))
        << ribbon.output;

    const Outcome changed = Run({"password", "--new", "new secret"});
    EXPECT_EQ(changed.exit, 0) << changed.output;
    EXPECT_NE(changed.output.find("Your Sorvan Connector password was changed."), std::string::npos)
        << changed.output;
    const Outcome again = Run({"logon"});
    EXPECT_EQ(again.exit, 0) << "the profile and the server hold the new password: " << again.output;

    const Outcome notCached = Run({"resync", "--yes"});
    EXPECT_EQ(notCached.exit, 1) << notCached.output;
    EXPECT_NE(notCached.output.find("This profile has no offline copy of the mailbox to synchronise."),
              std::string::npos)
        << notCached.output;

    ASSERT_EQ(Run({"profile", "create", "off", "--user", "alice", "--password", "new secret"}).exit, 0);
    ASSERT_EQ(Run({"profile", "edit", "off", "--cached"}).exit, 0);
    // Offline: the offline copy (made by this first logon) is marked without the server.
    const Outcome resync = Run({"resync", "--yes", "--profile", "off", "--offline"});
    EXPECT_EQ(resync.exit, 0) << resync.output;
    EXPECT_NE(resync.output.find("The mailbox will be synchronised again."), std::string::npos)
        << resync.output;

    const Outcome offline = Run({"addin", "ribbon", "--profile", "off", "--offline"});
    EXPECT_EQ(offline.exit, 0) << offline.output;
    EXPECT_NE(
        offline.output.find("GetIsConnected: hidden\nGetIsMACLEnabled: hidden\n"
                            "GetIsAllowedToChangePassword: hidden\nGetIsFolderPropertiesEnabled: visible\n"),
        std::string::npos)
        << offline.output;
}

// A folder's permissions through the add-in's folder properties against the mailbox server: alice
// grants bob read-and-insert on Projects, lists it with its letters, makes it recursive and takes
// it back; a grant the server refuses is reported with the dialog's message; whole-mailbox rights
// with b and n; bob then opens what alice shares with him.
TEST_F(SorvanAddinTest, FolderPermissionsThroughTheFolderProperties) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_EQ(CreatePlainProfile(peer.ImapPort()), 0);
    ASSERT_EQ(Run({"profile", "create", "bob", "--server", "127.0.0.1:" + std::to_string(peer.ImapPort()),
                   "--user", "bob", "--password", "bob secret"})
                  .exit,
              0);
    ASSERT_EQ(Run({"folder", "create", "Projects", "--profile", "plain"}).exit, 0);
    const Outcome granted =
        Run({"permissions", "grant", "Projects", "bob", "--preset", "read-insert", "--profile", "plain"});
    if (NoOpenssl(granted)) {
        GTEST_SKIP() << granted.output;
    }
    ASSERT_EQ(granted.exit, 0) << granted.output;
    const Outcome listed = Run({"permissions", "list", "Projects", "--profile", "plain"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    EXPECT_NE(listed.output.find("bob\tRead and insert\tlri\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("recursive: off"), std::string::npos) << listed.output;
    // Single letters with a denied one, and the recursive box; the server keeps both halves.
    ASSERT_EQ(Run({"permissions", "grant", "Projects", "bob", "--allow", "lrs", "--deny", "x", "--recursive",
                   "--profile", "plain"})
                  .exit,
              0);
    const Outcome custom = Run({"permissions", "list", "Projects", "--profile", "plain", "--json"});
    EXPECT_NE(custom.output.find("\"identifier\":\"bob\",\"preset\":\"Custom\",\"rights\":\"lrs x\""),
              std::string::npos)
        << custom.output;
    EXPECT_NE(custom.output.find("\"recursive\":true"), std::string::npos) << custom.output;
    const Outcome mine = Run({"permissions", "list", "Projects", "--mine", "--profile", "plain"});
    EXPECT_EQ(mine.exit, 0) << mine.output;
    EXPECT_NE(mine.output.find("[x] "), std::string::npos) << mine.output;

    // A refusal of the server: the dialog's message and the server's own words, exit 1.
    ASSERT_NE(peer.Control(R"({"op": "fault", "kind": "refuse", "command": "VYNSETACL", "status": "NO", )"
                           R"("text": "not now", "count": 1})")
                  .find("\"ok\": true"),
              std::string::npos);
    const Outcome refused =
        Run({"permissions", "grant", "Projects", "carol", "--preset", "read", "--profile", "plain"});
    EXPECT_EQ(refused.exit, 1) << refused.output;
    EXPECT_NE(refused.output.find("could not be saved"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("not now"), std::string::npos) << refused.output;
    // Rights the grid refuses, and letters that are no rights: usage.
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"permissions", "grant", "Projects", "bob", "--allow", "lq"},
          {"permissions", "grant", "Projects", "bob", "--allow", "lb"},
          {"permissions", "grant", "Projects", "bob", "--allow", "lr", "--deny", "r"},
          {"permissions", "grant", "Projects", "bob", "--preset", "most"},
          {"permissions", "list", "Projects", "--recursive"},
          {"folder", "sync"}}) {
        EXPECT_EQ(Run(usage).exit, 2) << usage.back();
    }

    // Whole-mailbox rights with b and n, through the global permissions dialog.
    const Outcome wide =
        Run({"permissions", "grant", "--mailbox", "bob", "--allow", "lrbn", "--profile", "plain"});
    EXPECT_EQ(wide.exit, 0) << wide.output;
    const Outcome wideList = Run({"permissions", "list", "--mailbox", "--profile", "plain"});
    EXPECT_NE(wideList.output.find("bob\tb: Yes\tn: Yes\tRead"), std::string::npos) << wideList.output;

    // bob opens what alice shares with him; then alice takes it back.
    const Outcome opened = Run({"shared", "open", "alice", "--profile", "bob"});
    EXPECT_EQ(opened.exit, 0) << opened.output;
    const Outcome revoked = Run({"permissions", "revoke", "Projects", "bob", "--profile", "plain"});
    EXPECT_EQ(revoked.exit, 0) << revoked.output;
    EXPECT_EQ(Run({"permissions", "list", "Projects", "--profile", "plain"}).output.find("bob"),
              std::string::npos);
    // Not cached: no synchronisation page.
    const Outcome sync = Run({"folder", "sync", "Projects", "--profile", "plain"});
    EXPECT_EQ(sync.exit, 1) << sync.output;
    EXPECT_NE(sync.output.find("no synchronisation page"), std::string::npos) << sync.output;
}

// One request on the control port of the home's embedded server (it lingers after the command
// that started it); the answer line, empty when the port cannot be reached.
std::string EmbeddedControl(const std::filesystem::path& home, const std::string& request) {
    std::ifstream instance(home / "server/instance");
    int port = 0;
    for (std::string line; std::getline(instance, line);) {
        if (line.rfind("control_port=", 0) == 0) {
            port = std::atoi(line.c_str() + 13);
        }
    }
    if (port <= 0 || port > 65535) {
        return {};
    }
    return sorvan::testing::MailboxPeer::ControlRequest(static_cast<std::uint16_t>(port), request);
}

// Seconds since 1970 of freebusy's "YYYY-MM-DDTHH:MM:SSZ"; -1 for other text.
std::int64_t UtcSeconds(const std::string& text) {
    std::tm fields = {};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields) == nullptr) {
        return -1;
    }
    return static_cast<std::int64_t>(::timegm(&fields));
}

// The tray's commands through the add-in, their dialogs answered by the scripted user; the
// notification settings kept in the profile from one run to the next.
// The busy periods of freebusy's text output as (start, end, word) in seconds since 1970. From
// --com's blocks: the free ones left out, and a start moved back the minute Outlook's counting
// moved it (where it met the latest end before it). From the HTTP road's periods: each cut to
// [start, end] as the provider's server query cuts them.
std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> FreeBusyLines(const std::string& output,
                                                                               bool com,
                                                                               const std::string& start = "",
                                                                               const std::string& end = "") {
    const auto seconds = UtcSeconds;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> periods;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) != 0) {
            continue;
        }
        std::istringstream words(line);
        std::string from, to, word, more;
        words >> from >> to >> word;
        std::getline(words, more);
        word += more;
        std::int64_t a = seconds(from), b = seconds(to);
        if (com) {
            if (a - 60 == latest) {
                a -= 60;
            }
            latest = std::max(latest, b);
            if (word == "free") {
                continue;
            }
        } else {
            a = std::max(a, seconds(start));
            b = std::min(b, seconds(end));
        }
        periods.emplace_back(a, b, word);
    }
    std::sort(periods.begin(), periods.end());
    return periods;
}

// freebusy --com's blocks cover the range of its head (to the nearest minute, as blocks count)
// once, in order: each starts where the one before ended, or a minute later (Outlook's counting);
// none lists a time twice.
void ExpectCoveredOnceInOrder(const std::string& output) {
    const auto seconds = UtcSeconds;
    const std::size_t from = output.find(" from "), to = output.find(" to ", from);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << output;
    const auto minute = [](std::int64_t time) { return (time + 30) / 60 * 60; };
    std::int64_t reached = minute(seconds(output.substr(from + 6, 20)));
    const std::int64_t end = minute(seconds(output.substr(to + 4, 20)));
    int blocks = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) != 0) {
            continue;
        }
        const std::int64_t start = seconds(line.substr(2, 20)), stop = seconds(line.substr(24, 20));
        EXPECT_TRUE(start == reached || start == reached + 60) << line << "\n" << output;
        EXPECT_LT(start, stop) << line;
        reached = stop;
        ++blocks;
    }
    EXPECT_GE(blocks, 1) << output;
    EXPECT_EQ(reached, end) << output;
}

// freebusy: the provider library's loopback server, found through the Read URL it publishes,
// answers with the seeded events' periods; a person it knows nothing of exits 1 with its text, and
// Outlook's value is back once the library is unloaded. While a second process holds the library
// loaded, its server's periods for alice and bob, read by Python's icalendar and by libical, are
// dateutil's expansion of the seeded events, and a lookup's end leaves that process's URL. Bob is
// also asked by name; the provider's COM objects (--com) give the same busy periods as the
// loopback server over the same ranges, a double booking listed once on both roads. The seeded
// week of January 2025 lies outside the window the loopback server publishes: no information
// there, while the COM objects, which ask the server for any range, list its two meetings at the
// same hour once.
TEST_F(SorvanAddinTest, FreeBusyThroughTheLoopbackServer) {
    // The server answers for the published window around now. The lookups ask for the week from
    // the next midnight (UTC), which lies inside it: the seeded endless events show in any such
    // week, once each and whole (alice's Monday meeting and Wednesday lunch, bob's five
    // stand-ups), at any time of day the test runs; a week from now would cut an event under way.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t midnight = (now / 86400 + 1) * 86400;
    const auto date = [](std::int64_t seconds) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm fields = {};
        char text[16] = {};
        (void)::gmtime_r(&time, &fields);
        (void)std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
        return std::string(text);
    };
    const std::string weekStart = date(midnight), weekEnd = date(midnight + 7 * 86400);
    const Outcome alice =
        Run({"freebusy", "alice@localhost", "--json", "--start", weekStart, "--end", weekEnd});
    if (NoOpenssl(alice)) {
        GTEST_SKIP() << alice.output;
    }
    ASSERT_EQ(alice.exit, 0) << alice.output;
    EXPECT_EQ(alice.output.rfind("{\"ok\":true,\"address\":\"alice@localhost\",", 0), 0u) << alice.output;
    EXPECT_EQ(CountOf(alice.output, "T10:00:00Z\",\"end\":"), 1) << alice.output;
    EXPECT_EQ(CountOf(alice.output, "\"type\":\"BUSY\""), 1) << alice.output;
    EXPECT_EQ(CountOf(alice.output, "\"type\":\"BUSY-TENTATIVE\""), 1) << alice.output;
    // The seed's double booking (alice's Monday hour twice, as in the seeded January week) in the
    // weeks around now, and a third meeting overlapping the two until 11:15: one busy stretch.
    const std::int64_t monday = now - (now - 345600) % 604800 + 36000;  // 1970-01-05 was a Monday
    std::string doubled;
    for (int k = -2; k <= 2; ++k) {
        const std::int64_t at = monday + k * 604800;
        doubled += (doubled.empty() ? "" : ", ") + std::string("[") + std::to_string(at) + ", " +
                   std::to_string(at + 3600) + ", 2], [" + std::to_string(at + 1800) + ", " +
                   std::to_string(at + 4500) + ", 2]";
    }
    const std::string setDoubled = EmbeddedControl(
        home_.Path(), R"({"op": "set_freebusy", "user": "alice", "blocks": [)" + doubled + "]}");
    ASSERT_NE(setDoubled.find("\"ok\": true"), std::string::npos) << setDoubled;
    const Outcome week = Run({"freebusy", "alice@localhost", "--start", weekStart, "--end", weekEnd});
    ASSERT_EQ(week.exit, 0) << week.output;
    EXPECT_EQ(CountOf(week.output, "  busy\n"), 1) << week.output;
    EXPECT_EQ(CountOf(week.output, "T11:15:00Z  busy\n"), 1) << week.output;
    EXPECT_EQ(CountOf(week.output, "  tentative\n"), 1) << week.output;
    // A name is resolved as send --to resolves it.
    const Outcome bob = Run({"freebusy", "Bob Example", "--start", weekStart, "--end", weekEnd});
    ASSERT_EQ(bob.exit, 0) << bob.output;
    EXPECT_EQ(CountOf(bob.output, ":15:00Z  busy\n"), 5) << bob.output;
    // Outlook's other road, the provider's COM objects made through the registry, over the same
    // ranges: the same busy periods, with the free time between them.
    for (const Outcome* http : {&week, &bob}) {
        const std::string head = http->output.substr(0, http->output.find('\n'));
        const std::size_t from = head.find(" from "), to = head.find(" to "), colon = head.rfind(": ");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos && colon != std::string::npos)
            << head;
        const std::string start = head.substr(from + 6, to - from - 6),
                          end = head.substr(to + 4, colon - to - 4);
        const Outcome com = Run({"freebusy", http == &bob ? "Bob Example" : "alice@localhost", "--com",
                                 "--start", start, "--end", end});
        ASSERT_EQ(com.exit, 0) << com.output;
        const auto busy = FreeBusyLines(http->output, false, start, end);
        EXPECT_GE(busy.size(), 2u) << http->output;
        EXPECT_EQ(FreeBusyLines(com.output, true), busy) << com.output << http->output;
        EXPECT_GE(CountOf(com.output, "  free\n"), 2) << com.output;
        ExpectCoveredOnceInOrder(com.output);
    }
    const std::string setNone =
        EmbeddedControl(home_.Path(), R"({"op": "set_freebusy", "user": "alice", "blocks": []})");
    ASSERT_NE(setNone.find("\"ok\": true"), std::string::npos) << setNone;
    EXPECT_NE(win32::test::ReadTextFile(home_ / "registry.reg").find("tarnid.FreeBusySupport.1"),
              std::string::npos)
        << "the library registered as its installation registers it";
    // The seeded week: outside the published window nothing is known (not: no busy time); the COM
    // objects ask the server for it and list Monday's two meetings once, the range covered once.
    const Outcome past = Run({"freebusy", "alice@localhost", "--start", "2025-01-06", "--end", "2025-01-13"});
    EXPECT_EQ(past.exit, 1) << past.output;
    EXPECT_NE(past.output.find("No information available from 2025-01-06T00:00:00Z to 2025-01-13T00:00:00Z: "
                               "the published free/busy covers "),
              std::string::npos)
        << past.output;
    const Outcome seeded =
        Run({"freebusy", "alice@localhost", "--com", "--start", "2025-01-06", "--end", "2025-01-13"});
    ASSERT_EQ(seeded.exit, 0) << seeded.output;
    EXPECT_NE(
        seeded.output.find("alice@localhost from 2025-01-06T00:00:00Z to 2025-01-13T00:00:00Z: 5 blocks\n"
                           "  2025-01-06T00:00:00Z  2025-01-06T10:00:00Z  free\n"
                           "  2025-01-06T10:01:00Z  2025-01-06T11:00:00Z  busy\n"
                           "  2025-01-06T11:01:00Z  2025-01-08T11:30:00Z  free\n"
                           "  2025-01-08T11:31:00Z  2025-01-08T12:30:00Z  tentative\n"
                           "  2025-01-08T12:31:00Z  2025-01-13T00:00:00Z  free\n"),
        std::string::npos)
        << seeded.output;
    ExpectCoveredOnceInOrder(seeded.output);
    const Outcome nobody = Run({"freebusy", "nobody@localhost"});
    EXPECT_EQ(nobody.exit, 1) << nobody.output;
    EXPECT_NE(nobody.output.find("No information available"), std::string::npos) << nobody.output;
    // "public" is reserved; a name the address book does not know is a usage error.
    for (const char* word : {"public", "Nobody Such"}) {
        EXPECT_EQ(Run({"freebusy", word}).exit, 2) << word;
    }
    EXPECT_EQ(Run({"freebusy", "alice@localhost", "--start", "2025-13-01"}).exit, 2);
    const std::string registry = win32::test::ReadTextFile(home_ / "registry.reg");
    EXPECT_EQ(registry.find("Vyn Read URL"), std::string::npos) << registry;
    EXPECT_EQ(registry.find("http://127.0.0.1:"), std::string::npos) << registry;

    // Two processes: a watch holds the library loaded (its server's URL published) while a lookup
    // runs and ends; the lookup's end gives the Read URL back to the watch's server, which still
    // answers, and the watch's end puts Outlook's value back.
    win32::SetRegistryFile(home_ / "registry.reg");
    const std::string key =
        "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar\\Internet Free/Busy";
    const auto readUrl = [&] { return win32::test::RegistryValueText(HKEY_CURRENT_USER, key, "Read URL"); };
    EXPECT_EQ(readUrl(), "");
    std::FILE* watch = ::popen(
        ("exec sh -c 'echo $$; exec \"$@\"' sh " + Prefix("", "", false) + " watch --for 90 2>&1 </dev/null")
            .c_str(),
        "r");
    ASSERT_NE(watch, nullptr);
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, watch), nullptr);
    const pid_t watcher = static_cast<pid_t>(std::atol(line));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readUrl().rfind("http://127.0.0.1:", 0) != 0 && std::chrono::steady_clock::now() < deadline) {
        ::usleep(50000);
    }
    const std::string first = readUrl();
    EXPECT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
    const Outcome second = Run({"freebusy", "alice@localhost"});
    EXPECT_EQ(second.exit, 0) << second.output;
    EXPECT_EQ(readUrl(), first);
    std::string url = first;
    if (const std::size_t at = url.find("%NAME%@%SERVER%"); at != std::string::npos) {
        url.replace(at, 15, "alice@localhost");
    }
    // The watch's server for the seeded people: Python's urllib and icalendar, and libical, read
    // the periods of dateutil's expansion of the seeded events.
    std::string requests;
    for (const char* who : {"alice", "bob"}) {
        std::string filled = first;
        if (const std::size_t at = filled.find("%NAME%@%SERVER%"); at != std::string::npos) {
            filled.replace(at, 15, std::string(who) + "@localhost");
        }
        requests += std::string(who) + " " + filled + " " + (home_ / (std::string(who) + ".ics")) + "\n";
    }
    std::map<std::string, std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>> expected;
    for (const std::string& line :
         sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_FREEBUSY_CHECK, requests)) {
        std::istringstream words(line);
        std::string word, who, type;
        std::int64_t start = 0, end = 0;
        words >> word >> who;
        if (word == "period" && words >> start >> end >> type) {
            expected[who].emplace_back(start, end, type);
            continue;
        }
        EXPECT_EQ(word, "ok") << line;
    }
    for (const char* who : {"alice", "bob"}) {
        auto read = sorvan::testing::LibicalFreeBusyPeriods(
            win32::test::ReadTextFile(home_ / (std::string(who) + ".ics")));
        std::sort(read.begin(), read.end());
        EXPECT_GE(expected[who].size(), 3u) << who;
        EXPECT_EQ(read, expected[who]) << who;
    }
    std::string status;
    if (std::FILE* curl =
            ::popen(("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' " + Quoted(url)).c_str(), "r")) {
        for (int c; (c = std::fgetc(curl)) != EOF;) {
            status += static_cast<char>(c);
        }
        ::pclose(curl);
    }
    EXPECT_EQ(status, "200") << url;
    ::kill(watcher, SIGINT);
    while (std::fgets(line, sizeof line, watch) != nullptr) {
    }
    const int watchStatus = ::pclose(watch);
    EXPECT_TRUE(WIFEXITED(watchStatus) && WEXITSTATUS(watchStatus) == 0) << watchStatus;
    EXPECT_EQ(readUrl(), "");
    EXPECT_EQ(win32::test::RegistryValueText(HKEY_CURRENT_USER, key, "Vyn Read URL"), "(no value)");
    win32::SetRegistryFile("");
}

// The free/busy cache file of the provider library, online and offline: a refresh whose write
// fails (the file size limit of the process reached) keeps the previous file while the lookup is
// answered from the server; the next one replaces it; with --offline the cached profile's lookup
// is answered from it without reaching the server, a person never looked up has no information,
// and a damaged file is deleted. Online, a cached profile's lookup waits for the server connection
// made after its logon. A person busy more often than a calendar component's usual
// number of properties is read whole.
TEST_F(SorvanAddinTest, FreeBusyCacheFileAnswersOffline) {
    ASSERT_EQ(Run({"profile", "create", "fb", "--user", "alice", "--password", "alicepw"}).exit, 0);
    const Outcome first = Run({"freebusy", "alice@localhost", "--profile", "fb", "--json"});
    if (NoOpenssl(first)) {
        GTEST_SKIP() << first.output;
    }
    ASSERT_EQ(first.exit, 0) << first.output;
    const int seeded = CountOf(first.output, "\"type\":");
    ASSERT_GE(seeded, 2) << first.output;
    const std::filesystem::path folder = home_ / "appdata/Sorvan Raruderiz/FreeBusyCache";
    const std::filesystem::path file = folder / "fb-alice@localhost@127.0.0.1";
    const std::string before = win32::test::ReadTextFile(file);
    ASSERT_GT(before.size(), 29u);

    // 300 quarter hours out of office in the coming week (a status of their own, so that none joins
    // a seeded meeting it overlaps), and 1200 free blocks that only lengthen the answer.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string blocks;
    for (int i = 0; i < 1500; ++i) {
        const std::int64_t start = now + 3600 + i * (i < 300 ? 1800 : 60);
        blocks += (i ? "," : "") + std::string("[") + std::to_string(start) + ", " +
                  std::to_string(start + 900) + ", " + (i < 300 ? "3" : "0") + "]";
    }
    const std::string set = EmbeddedControl(
        home_.Path(), R"({"op": "set_freebusy", "user": "alice", "blocks": [)" + blocks + "]}");
    ASSERT_NE(set.find("\"ok\": true"), std::string::npos) << set;

    // Past 16 KiB every write of the process fails (SIGXFSZ ignored, so the write reports it).
    const auto limited = [&](const std::vector<std::string>& arguments) {
        std::string command = "trap '' XFSZ; exec prlimit --fsize=16384 " + Prefix();
        for (const std::string& argument : arguments) {
            command += " " + Quoted(argument);
        }
        Outcome outcome;
        std::FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            outcome.output.append(buffer, got);
        }
        const int status = ::pclose(pipe);
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    };
    const Outcome full = limited({"freebusy", "alice@localhost", "--profile", "fb", "--json"});
    ASSERT_EQ(full.exit, 0) << full.output;
    EXPECT_EQ(CountOf(full.output, "\"type\":"), seeded + 300) << full.output;
    EXPECT_EQ(win32::test::ReadTextFile(file), before);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1)
        << "no temporary file is left beside it";

    const Outcome refreshed = Run({"freebusy", "alice@localhost", "--profile", "fb", "--json"});
    ASSERT_EQ(refreshed.exit, 0) << refreshed.output;
    EXPECT_EQ(CountOf(refreshed.output, "\"type\":"), seeded + 300) << refreshed.output;
    EXPECT_GT(std::filesystem::file_size(file), 16384u);

    // Offline: the cached profile's lookup reads the file; the server is not reached.
    ASSERT_EQ(Run({"profile", "edit", "fb", "--cached"}).exit, 0);
    // Online, the cached profile connects to the server in the background after its logon: the
    // lookup waits for that connection, so bob, never looked up before (no file could answer), is
    // answered by the server, and his file is written.
    const Outcome cachedOnline = Run({"freebusy", "bob@localhost", "--profile", "fb"});
    EXPECT_EQ(cachedOnline.exit, 0) << cachedOnline.output;
    EXPECT_NE(cachedOnline.output.find(":15:00Z  busy\n"), std::string::npos) << cachedOnline.output;
    EXPECT_TRUE(std::filesystem::exists(folder / "fb-bob@localhost@127.0.0.1"));
    const std::string log = home_ / "server/commands.log";
    const std::string logBefore = win32::test::ReadTextFile(log);
    const Outcome offline = Run({"freebusy", "alice@localhost", "--profile", "fb", "--offline", "--json"});
    EXPECT_EQ(offline.exit, 0) << offline.output;
    EXPECT_EQ(CountOf(offline.output, "\"type\":"), seeded + 300) << offline.output;
    const Outcome unknown = Run({"freebusy", "carol@localhost", "--profile", "fb", "--offline"});
    EXPECT_EQ(unknown.exit, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("No information available"), std::string::npos) << unknown.output;
    EXPECT_EQ(win32::test::ReadTextFile(log), logBefore) << "the server is not reached";

    // A byte of the body changed: the file fails its check and goes.
    std::string damaged = win32::test::ReadTextFile(file);
    damaged[100] ^= 1;
    win32::test::WriteTextFile(file, damaged);
    const Outcome checked = Run({"freebusy", "alice@localhost", "--profile", "fb", "--offline"});
    EXPECT_EQ(checked.exit, 1) << checked.output;
    EXPECT_NE(checked.output.find("No information available"), std::string::npos) << checked.output;
    EXPECT_FALSE(std::filesystem::exists(file));
    // Its publication stays a server's: offline it is refused.
    EXPECT_EQ(Run({"freebusy", "public", "show", "--profile", "fb", "--offline"}).exit, 1);
}

TEST_F(SorvanAddinTest, QuotaAndNotificationSettingsThroughTheTray) {
    const Outcome quota = Run({"quota"});
    if (NoOpenssl(quota)) {
        GTEST_SKIP() << quota.output;
    }
    ASSERT_EQ(quota.exit, 0) << quota.output;
    EXPECT_NE(quota.output.find(" used; the limit is "), std::string::npos) << quota.output;
    // --json: the numbers the dialog took from the server, and the percentage it computed from
    // them; the limits set through the running server's own store (alice's 58 seeded messages, the
    // extras' attachments among them, use more than 5600 KiB and less than 5700).
    struct QuotaCase {
        int storageLimit;
        int messageLimit;
        std::uint32_t percent;  // 0: the storage used times 100 over the limit
        const char* says;
    };
    const QuotaCase quotaCases[] = {{6000, 80, 0, "%) of 5.86 MB."},
                                    {5000, 60, 100, "(100%) of 4.88 MB: your mailbox is full."}};
    for (const QuotaCase& c : quotaCases) {
        SCOPED_TRACE(c.storageLimit);
        const std::string limits =
            std::string(SORVAN_PYTHON3) + " -c " +
            Quoted(
                "import sys; sys.path.insert(0, sys.argv[1]); from mailbox_peer import store\n"
                "s = store.Store(sys.argv[2])\n"
                "with s.transaction() as db: s.set_user(db, {'user': 'alice', 'quota_storage_kib': " +
                std::to_string(c.storageLimit) + ", 'quota_messages': " + std::to_string(c.messageLimit) +
                "})") +
            " " + Quoted(std::string(SORVAN_TESTS_DIR) + "/server") + " " +
            Quoted(home_ / "server/mailbox.sqlite3");
        ASSERT_EQ(std::system(limits.c_str()), 0) << limits;
        const Outcome numbers = Run({"quota", "--json"});
        ASSERT_EQ(numbers.exit, 0) << numbers.output;
        const auto value =
            nlohmann::json::parse(numbers.output.substr(numbers.output.rfind("{\"ok\"")), nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << numbers.output;
        const auto used = value.value("storage_used", 0u);
        EXPECT_GT(used, 5600u);
        EXPECT_LT(used, 5700u);
        EXPECT_EQ(value.value("storage_limit", 0), c.storageLimit);
        EXPECT_EQ(value.value("messages_used", 0), 58);
        EXPECT_EQ(value.value("message_limit", 0), c.messageLimit);
        EXPECT_EQ(value.value("percent", 0u), c.percent != 0 ? c.percent : used * 100 / c.storageLimit);
        EXPECT_NE(value.value("text", "").find(c.says), std::string::npos) << numbers.output;
    }
    struct Step {
        std::vector<std::string> flags;
        std::string mask;
    };
    const Step steps[] = {
        {{"--sync", "off"}, "14"},
        {{}, "14"},
        {{"--off"}, "0"},
        {{"--quota", "on", "--sync", "off", "--password", "off", "--connection", "off"}, "8"},
        {{}, "8"},
    };
    for (const Step& step : steps) {
        std::vector<std::string> arguments{"notifications"};
        arguments.insert(arguments.end(), step.flags.begin(), step.flags.end());
        const Outcome outcome = Run(arguments);
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.exit, 0);
        EXPECT_EQ(outcome.output.substr(outcome.output.rfind('\n', outcome.output.size() - 2) + 1),
                  step.mask + "\n");
    }
    EXPECT_EQ(Run({"notifications", "--sync", "maybe"}).exit, 2);
}

// Whether any process's command line holds `text`.
bool InProcessList(const std::string& text) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Read with the system's calls: a process may end while it is read.
        const int file = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        std::string line;
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(file, buffer, sizeof buffer)) > 0;) {
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(file);
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The password given each of the four ways reaches the profile; given in a file or by a command it
// is in no process's command line while sorvan runs (the file and the command's output are pipes
// written only after a first look at the process list, so that sorvan is seen waiting for them).
TEST_F(SorvanCommandLineTest, APasswordGivenEachOfTheFourWays) {
    const auto stored = [&](const std::string& password) {
        return win32::test::ReadTextFile(home_ / "registry.reg").find("\"Password\"=\"" + password + "\"") !=
               std::string::npos;
    };
    const std::string unique = "pw" + std::to_string(::getpid()) + "x" + std::to_string(std::rand());
    // On the command line: there for every user to see, which the help says.
    ASSERT_EQ(Run({"profile", "create", "given", "--user", "u", "--password", unique + "a"}).exit, 0);
    EXPECT_TRUE(stored(unique + "a"));
    EXPECT_NE(Run({"profile", "create", "--help"}).output.find("visible to every user"), std::string::npos);

    // From a pipe as the file, and a command that reads one.
    for (const std::string way : {"--password-file", "--password-command"}) {
        SCOPED_TRACE(way);
        const std::string password = unique + (way == "--password-file" ? "b" : "c");
        const std::filesystem::path fifo = home_ / ("fifo" + way);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string source = way == "--password-file" ? fifo.string() : "cat " + Quoted(fifo.string());
        const std::string profile = way.substr(11);
        const std::string command = Prefix() + " profile create " + profile + " --user u " + way + " " +
                                    Quoted(source) + " >/dev/null 2>&1 </dev/null";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_FALSE(InProcessList(password));
        // The pipe is written once its reader (sorvan, or its command) has opened it.
        int status = 0;
        int writer = -1;
        for (int k = 0; k < 6000 && writer < 0 && ::waitpid(child, &status, WNOHANG) == 0; ++k) {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0) {
                ::usleep(10000);
            }
        }
        ASSERT_GE(writer, 0) << "nobody read the pipe";
        const std::string lines = password + "\nsecond line\n";
        EXPECT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ::close(writer);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            EXPECT_FALSE(InProcessList(password));
            ::usleep(2000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(stored(password)) << "the first line, without its end";
    }

    // Asked on a terminal, not echoed; and refused without one.
    const Outcome none = Run({"profile", "create", "none", "--user", "u"});
    EXPECT_EQ(none.exit, 2) << none.output;
    EXPECT_NE(none.output.find("needs a password"), std::string::npos) << none.output;
    int terminal = -1;
    // Without `timeout`, which would put sorvan in a process group of its own, away from the
    // terminal.
    const std::string command = "exec env SORVAN_SERVER_LINGER=0 " + Quoted(SORVAN_BINARY) + " --home " +
                                Quoted(home_.Path()) + " profile create typed --user u";
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    char buffer[256];
    while (seen.find("Password for u: ") == std::string::npos) {
        pollfd ready{terminal, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 60000), 1) << seen;
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        ASSERT_GT(got, 0) << seen;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string typed = unique + "d\n";
    ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    for (pollfd ready{terminal, POLLIN, 0}; ::poll(&ready, 1, 60000) == 1;) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find(unique + "d"), std::string::npos) << "not echoed: " << seen;
    EXPECT_TRUE(stored(unique + "d"));

    // Two sources, a missing file, a failing command: named.
    const Outcome both =
        Run({"profile", "create", "x", "--user", "u", "--password", "p", "--password-file", "f"});
    EXPECT_EQ(both.exit, 2);
    EXPECT_NE(both.output.find("--password-file or --password, not both"), std::string::npos) << both.output;
    const Outcome missing =
        Run({"profile", "create", "x", "--user", "u", "--password-file", "/nonexistent/pw"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.output.find("--password-file /nonexistent/pw: No such file or directory"),
              std::string::npos)
        << missing.output;
    const Outcome failing = Run({"profile", "create", "x", "--user", "u", "--password-command", "exit 3"});
    EXPECT_EQ(failing.exit, 1);
    EXPECT_NE(failing.output.find("--password-command exit 3: exited 3"), std::string::npos)
        << failing.output;
    EXPECT_EQ(Run({"profile", "list"}).output.find("x\n"), std::string::npos) << "no profile made";
}

}  // namespace
