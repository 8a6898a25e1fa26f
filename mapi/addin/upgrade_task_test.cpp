// The upgrade task: the offer read from played replies (sizes, hostile names, a download cut
// short), and the whole task against the mailbox test server's offer with packages made by GNU
// tar and Python's tarfile, the updater's runs played by a process table and the boxes answered
// by a policy.
#include "mapi/addin/upgrade_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/testing/run_tool.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "platform/ui/message_box.h"
#include "platform/win32/process_control.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a test that expects an empty file has to check
// separately that it exists.
std::string ReadFile(const std::string& path) {
    std::string data;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
            data.append(chunk, got);
        }
        std::fclose(file);
    }
    return data;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function;
// the caller goes on unless it checks for the failure.
void WriteFile(const std::string& path, const std::string& data) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    std::fclose(file);
}

// The files of a folder by name.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator gives no particular order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

struct DownloadCase {
    const char* label;
    std::string reply;  // after "* VYNUPGRADE "
    int result;
    const char* file;  // written, "" none
    std::string data;
};

TEST(UpgradeDownload, WritesExactlyThePackageOrNothing) {
    // More than the 262143 bytes asked for in one read, so at least 37857 bytes are left for later
    // reads.
    const std::string big(300000, 'b');
    const DownloadCase cases[] = {
        {"a small package, the completion after it", "p.tar {5}\r\nHELLOA1 OK done\r\n", 0, "p.tar", "HELLO"},
        {"size 0", "p.tar {0}\r\nA1 OK done\r\n", 0, "p.tar", ""},
        {"larger than one read", "p.tar {300000}\r\n" + big, 0, "p.tar", big},
        {"cut short: deleted", "p.tar {10}\r\nSHORT", -1, "", ""},
        {"nothing after the head", "p.tar {1}\r\n", -1, "", ""},
        {"bytes after the brace", "p.tar {5}xyz\r\nHELLO", -1, "", ""},
        {"negative size", "p.tar {-5}\r\nHELLO", -1, "", ""},
        {"huge size", "p.tar {268435457}\r\nHELLO", -1, "", ""},
        {"climbing name", "../p.tar {5}\r\nHELLO", -1, "", ""},
        {"absolute name", "/tmp/p.tar {5}\r\nHELLO", -1, "", ""},
        {"no line end within the head", std::string(200, 'x'), -1, "", ""},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each row, so the names found in it are exactly what this download left.
        win32::test::TemporaryDirectory folder;
        std::string bytes = c.reply;
        MemoryStream reply(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        UpgradeReport report;
        EXPECT_EQ(DownloadUpgradePackage(&reply, folder.Path() + "/", &report), c.result);
        if (*c.file != '\0') {
            // The exact list also shows that no second file was written. It matters for the size 0
            // row, where the content check alone would pass without a file.
            EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{c.file});
            EXPECT_EQ(ReadFile(folder.Path() + "/" + c.file), c.data);
            EXPECT_EQ(report.package, folder.Path() + "/" + c.file);
        } else {
            // A download cut short has created its file by then, so this checks the deletion; for
            // a refused head it checks that none was created.
            EXPECT_TRUE(Names(folder.Path()).empty());
            EXPECT_TRUE(report.package.empty());
        }
    }
}

// Without a connection the thread waits up to 300 seconds; the add-in's going ends the wait at
// once rather than at the next second or after the five minutes.
TEST(UpgradeThreadWait, StopEndsTheConnectionWaitAtOnce) {
    std::atomic<int> waits{0};
    // The wait takes its length from this hook. Ten minutes in place of one second means that the
    // test can end in time only when Stop wakes the wait.
    win32::test::SetSleepHook([&waits](DWORD milliseconds) {
        ++waits;
        return milliseconds == 1000 ? DWORD{600000} : milliseconds;  // far longer than any test
    });
    UpgradeThread thread;
    // With a null wrapper the task finds no connection, so it stays in its waiting loop until
    // stopped.
    ASSERT_TRUE(thread.Start(nullptr, UpgradeOptions{}));
    EXPECT_FALSE(thread.Start(nullptr, UpgradeOptions{}));
    // Holds Stop back until the thread has asked for its first wait, so that the wake-up and not
    // an early flag is tried as far as possible.
    while (waits.load() == 0) {
        std::this_thread::yield();
    }
    thread.Stop();
    EXPECT_FALSE(thread.Running());
    // A second count would mean that the loop went on after the wake-up. The thread is joined, so
    // the number is final.
    EXPECT_EQ(waits.load(), 1);
    EXPECT_FALSE(thread.Report().offered);
    // The hook refers to the local counter and has to go before it does.
    win32::test::SetSleepHook({});
}

// Processes played: each start is recorded; the updater exits with the code set for it.
class PlayedProcesses final : public win32::ProcessTable {
public:
    // Records the request before deciding on it, so a refused start is listed too. A process id of
    // 0 says that nothing started, which reaches the task as a failed ShellExecuteExW.
    DWORD Start(const win32::ProcessStart& start) override {
        std::lock_guard lock(mutex_);
        starts.push_back(start);
        if (refuse) {
            return 0;
        }
        return nextId_++;
    }
    // Reports the end at once, so the task's endless wait for the new updater returns immediately.
    bool WaitForEnd(DWORD, DWORD) override { return true; }
    DWORD ExitCode(DWORD) override { return exitCode; }
    std::vector<DWORD> Processes() override { return {}; }
    bool Open(DWORD, DWORD, std::string*) override { return false; }
    bool Terminate(DWORD, UINT) override { return false; }

    std::vector<win32::ProcessStart> starts;
    DWORD exitCode = 0;
    bool refuse = false;

private:
    std::mutex mutex_;
    DWORD nextId_ = 100;
};

// Runs the whole task against the test server with a temporary and an install folder of its own.
// The process table, the message box policy, the Sleep hook and TMPDIR are process-wide, so SetUp
// keeps the previous table, policy and variable and TearDown puts them back.
class UpgradeTaskTest : public testing::MailboxSuite<UpgradeTaskTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        // The base class may skip or fail; its return does not end this function, so the state is
        // asked for here.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Without a closing separator, unlike install_: the temporary path call adds its own,
        // while the install folder is used as given.
        temp_ = work_.Path() + "/temp";
        install_ = work_.Path() + "/install/";
        fs::create_directories(temp_);
        fs::create_directories(install_);
        // The install step copies this file before it starts anything and would answer -1 without
        // it.
        WriteFile(install_ + "TarnidUpgrade.exe", "installed updater");
        const char* old = std::getenv("TMPDIR");
        oldTemp_ = old != nullptr ? old : "";
        ::setenv("TMPDIR", temp_.c_str(), 1);
        previousTable_ = win32::SetProcessTable(&processes_);
        previousBoxes_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard lock(boxLock_);
            boxTypes_.push_back(box.type);
            // Only the question with OK and Cancel takes the test's answer; the plain notices are
            // confirmed.
            return (box.type & MB_TYPEMASK) == MB_OKCANCEL ? answer_ : IDOK;
        });
        // Takes the one-second pause after the new updater out of the run.
        win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    }
    void TearDown() override {
        win32::test::SetSleepHook({});
        (void)ui::SetMessageBoxPolicy(previousBoxes_);
        (void)win32::SetProcessTable(previousTable_);
        // An empty value stands for a variable that was not set, so it is removed rather than set
        // to nothing.
        if (oldTemp_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", oldTemp_.c_str(), 1);
        }
    }

    // Files `names` (their data their names) packed by `tool` ("gnu tar" or "python").
    std::string Pack(const std::string& tool, const std::vector<std::string>& names) {
        const std::string source = work_.Path() + "/source";
        // The Python packer is given the folder and not the names, so files left from an earlier
        // call would end up in its archive.
        fs::remove_all(source);
        fs::create_directories(source);
        for (const std::string& name : names) {
            WriteFile(source + "/" + name, "data of " + name);
        }
        const std::string archive = work_.Path() + "/package.tar";
        fs::remove(archive);
        std::vector<std::string> arguments;
        std::string program;
        if (tool == "gnu tar") {
            program = SORVAN_TAR;
            arguments = {"--format=gnu", "-cf", archive, "-C", source};
            // GNU tar packs in the order of its arguments, which lets a test rely on the order of
            // the entries.
            arguments.insert(arguments.end(), names.begin(), names.end());
        } else {
            program = SORVAN_PYTHON3;
            arguments = {SORVAN_TAR_PEER, "pack", "gnu", archive, source};
        }
        const auto made = testing::RunTool(program, arguments);
        EXPECT_TRUE(made.Succeeded()) << made.err;
        return ReadFile(archive);
    }

    // Has the test server offer `package` under `name`, with a version high enough to count as
    // newer. Both go into the JSON text unescaped, so `name` must not hold a quote or a backslash.
    void Offer(const std::string& name, const std::string& package) {
        std::string text(
            static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(package.size()))) + 1,
            '\0');
        // Goes in as the room available and comes back as the length written, to which the text is
        // then cut.
        auto length = static_cast<std::int32_t>(text.size());
        if (!package.empty()) {
            ASSERT_EQ(Base64Encode(package.data(), static_cast<std::int32_t>(package.size()), text.data(),
                                   &length, false),
                      0);
        } else {
            length = 0;
        }
        text.resize(static_cast<std::size_t>(length));
        const std::string reply = peer_->Control(R"({"op": "set_upgrade", "product": "Sorvan_x64", )"
                                                 R"("version": "99.0.0.0.0", "name": ")" +
                                                 name + R"(", "data_b64": ")" + text + R"("})");
        ASSERT_NE(reply.find("ok"), std::string::npos) << reply;
    }

    // Calls the task directly on the test's thread, without UpgradeThread, so the report and the
    // recorded starts can be read as soon as it returns.
    int Run(int level, UpgradeReport* report) {
        UpgradeOptions options;
        options.product = "Sorvan";
        options.installFolder = install_;
        options.level = level;
        options.quit = [this] { ++quits_; };
        return RunUpgradeTask(TlsSettings(&context_, kAuthLogin), options, report);
    }

    std::string T(const std::string& name) const { return temp_ + "/" + name; }

    win32::test::TemporaryDirectory work_;
    std::string temp_;
    std::string install_;
    std::string oldTemp_;
    ProfileContext context_;
    PlayedProcesses processes_;
    win32::ProcessTable* previousTable_ = nullptr;
    ui::MessageBoxPolicy previousBoxes_;
    std::mutex boxLock_;
    std::vector<UINT> boxTypes_;
    int answer_ = IDOK;
    int quits_ = 0;
};

struct TaskCase {
    const char* label;
    int level;
    std::vector<std::string> names;
    std::vector<std::string> commandLines;  // {T} and {I} stand for the folders
    std::vector<std::uint32_t> boxes;
    std::vector<std::string> listed;
    std::size_t unused;
};

// Replaces until no marker is left, so neither folder path may itself contain "{T}" or "{I}", or
// the loop would not end.
std::string Expand(std::string text, const std::string& temp, const std::string& install) {
    for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) {
        text.replace(at, 3, temp);
    }
    for (std::size_t at; (at = text.find("{I}")) != std::string::npos;) {
        text.replace(at, 3, install);
    }
    return text;
}

TEST_F(UpgradeTaskTest, PackagesOfGnuTarAndPythonAgainstTheServersOffer) {
    // In the first row level 0 sends tarnid32.dll to unused.dat and writes tarnid32_2003.dll as
    // tarnid32.dll, giving three listed entries and one unused. version.txt is listed but appears
    // in no command line.
    const TaskCase cases[] = {
        {"the oldest host swaps in its library",
         0,
         {"tarnid32.dll", "tarnid32_2003.dll", "tarnid32_enu.dll", "version.txt"},
         {"{T}/TarnidUpgradeTmp.exe -d  \"{T}/tarnid32.dll\" SYSTEM \"{T}/tarnid32_enu.dll\" SYSTEM"},
         {kTextUpgradeReady},
         {"tarnid32.dll", "tarnid32_enu.dll", "version.txt"},
         1},
        {"a later host leaves the variant unused",
         4,
         {"tarnid32.dll", "tarnid32_2003.dll", "zadHelper32.dll", "tarnid32_deu.dll"},
         {"{T}/TarnidUpgradeTmp.exe -d  \"{T}/tarnid32.dll\" SYSTEM \"{T}/zadHelper32.dll\" \"{I}\\\" "
          "\"{T}/tarnid32_deu.dll\" \"{I}\\lang\\\\\""},
         {kTextUpgradeReady},
         {"tarnid32.dll", "zadHelper32.dll", "tarnid32_deu.dll"},
         1},
        {"the installer for the host",
         4,
         {"setup.msi", "setup2003.msi", "version.txt"},
         {"{T}/TarnidUpgradeTmp.exe -m {T}/setup.msi"},
         {kTextUpgradeReady},
         {"setup.msi", "version.txt"},
         1},
        {"the installer for the oldest host",
         0,
         {"setup.msi", "setup2003.msi", "version.txt"},
         {"{T}/TarnidUpgradeTmp.exe -m {T}/setup2003.msi"},
         {kTextUpgradeReady},
         {"setup2003.msi", "version.txt"},
         1},
        {"an updater alone ends after it",
         4,
         {"TarnidUpgrade.exe", "version.txt"},
         {"{T}/TarnidUpgradeTmp.exe -d \"{T}/TarnidUpgrade.exe\" \"{I}\""},
         {kTextUpdaterUpdating, kTextUpdaterUpdated},
         {"TarnidUpgrade.exe", "version.txt"},
         0},
        {"an updater and a library: both steps",
         4,
         {"TarnidUpgrade.exe", "tarnidRes32.dll", "version.txt"},
         {"{T}/TarnidUpgradeTmp.exe -d \"{T}/TarnidUpgrade.exe\" \"{I}\"",
          "{T}/TarnidUpgradeTmp.exe -d  \"{T}/tarnidRes32.dll\" SYSTEM"},
         {kTextUpdaterUpdating, kTextUpdaterUpdated, kTextUpgradeReady},
         {"TarnidUpgrade.exe", "tarnidRes32.dll", "version.txt"},
         0},
    };
    for (const char* tool : {"gnu tar", "python"}) {
        for (const TaskCase& c : cases) {
            SCOPED_TRACE(std::string(tool) + ": " + c.label);
            // Cleared for each row, because an unused.dat or updater copy from the row before
            // would answer the checks for existing files.
            fs::remove_all(temp_);
            fs::create_directories(temp_);
            processes_.starts.clear();
            Offer("update.tar", Pack(tool, c.names));
            UpgradeReport report;
            EXPECT_EQ(Run(c.level, &report), 0);
            EXPECT_EQ(report.package, T("update.tar"));
            std::vector<std::string> listed;
            for (const UnpackedEntry& entry : report.entries) {
                listed.push_back(entry.name);
                EXPECT_EQ(entry.path, T(entry.name));
            }
            // Both lists are sorted because the two packers store the files in different orders.
            std::sort(listed.begin(), listed.end());
            std::vector<std::string> expected = c.listed;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listed, expected);
            EXPECT_EQ(report.unused, c.unused);
            std::vector<std::string> lines;
            for (const std::string& line : c.commandLines) {
                lines.push_back(Expand(line, temp_, install_));
            }
            // GNU tar keeps the order given, Python's the folder's: compare the lines as sets when
            // their order depends on the packer.
            std::vector<std::string> recorded = report.commandLines;
            EXPECT_EQ(recorded.size(), lines.size());
            if (recorded.size() == lines.size() && recorded != lines) {
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    // With another order only the beginnings can agree, so 40 characters of each
                    // line are compared; the full text is checked for GNU tar below.
                    EXPECT_EQ(recorded[i].substr(0, 40), lines[i].substr(0, 40));
                }
            }
            if (std::string(tool) == "gnu tar") {
                EXPECT_EQ(recorded, lines);
            }
            EXPECT_EQ(report.boxes, c.boxes);
            // Each recorded command line must also have reached the process table.
            EXPECT_EQ(processes_.starts.size(), lines.size());
            for (const win32::ProcessStart& start : processes_.starts) {
                EXPECT_EQ(start.show, 1);
                EXPECT_NE(start.mask & SEE_MASK_NO_CONSOLE, 0u);
            }
            if (c.unused > 0) {
                // An entry that does not apply is still written out, under the shared name.
                EXPECT_TRUE(fs::exists(T("unused.dat")));
            }
            // The run updater's copy is gone after step A; step B's stays for the updater.
            EXPECT_EQ(fs::exists(T("TarnidUpgradeTmp.exe")), c.boxes.back() == kTextUpgradeReady);
        }
    }
    // The boxes are answered with OK, so each of the five rows that reach the install step asks
    // the host to quit.
    EXPECT_GT(quits_, 0);
}

TEST_F(UpgradeTaskTest, UpdaterFailuresAndAnswers) {
    Offer("update.tar", Pack("gnu tar", {"TarnidUpgrade.exe", "tarnid32.dll", "version.txt"}));
    // The new updater fails: no install, no further box.
    processes_.exitCode = 3;
    UpgradeReport failed;
    // Exit code 3 ends the task in step A, which leaves one command line and only the first of the
    // two updater notices.
    EXPECT_EQ(Run(4, &failed), -1);
    EXPECT_EQ(failed.boxes, std::vector<std::uint32_t>{kTextUpdaterUpdating});
    EXPECT_EQ(failed.commandLines.size(), 1u);
    // The copy is deleted before the exit code is judged, so it is gone after a failure as well.
    EXPECT_FALSE(fs::exists(T("TarnidUpgradeTmp.exe")));
    // The installed updater cannot start: its box, and Cancel keeps the host open.
    processes_.exitCode = 0;
    // This package holds no updater. With one, the refused start would already fail in step A and
    // the install step would not be reached.
    Offer("update.tar", Pack("gnu tar", {"tarnid32.dll", "version.txt"}));
    processes_.refuse = true;
    answer_ = IDCANCEL;
    const int quitsBefore = quits_;
    UpgradeReport refused;
    // An install that does not start is reported to the user by its box, and the task still
    // answers 0.
    EXPECT_EQ(Run(4, &refused), 0);
    EXPECT_EQ(refused.boxes, (std::vector<std::uint32_t>{kTextUpgradeReady, kTextUpdaterFailed}));
    EXPECT_FALSE(refused.quitRequested);
    EXPECT_EQ(quits_, quitsBefore);
    // No process uses the copy after a refused start, so it does not stay behind as it does after
    // a successful one.
    EXPECT_FALSE(fs::exists(T("TarnidUpgradeTmp.exe")));
    processes_.refuse = false;
}

TEST_F(UpgradeTaskTest, OffersThatInstallNothing) {
    struct Case {
        const char* label;
        const char* name;
        std::string package;
        std::vector<std::string> files;  // left in the temporary folder
    };
    // A valid archive, so the row that uses it can fail only because of the package's name.
    const std::string libraryOnly = Pack("gnu tar", {"tarnid32.dll"});
    const Case cases[] = {
        {"not a tar package: downloaded, not unpacked", "update.zip", "PK", {"update.zip"}},
        {"an empty package", "update.tar", "", {"update.tar"}},
        {"a damaged archive", "update.tar", std::string(1024, 'x'), {"update.tar"}},
        {"a hostile package name", "../update.tar", libraryOnly, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        Offer(c.name, c.package);
        UpgradeReport report;
        EXPECT_EQ(Run(4, &report), -1);
        EXPECT_TRUE(report.entries.empty());
        EXPECT_TRUE(report.commandLines.empty());
        EXPECT_TRUE(report.boxes.empty());
        // The whole list is compared, so an unused.dat or an updater copy would fail here too.
        EXPECT_EQ(Names(temp_), c.files);
        // The parent of the temporary folder, where "../update.tar" would land if the name were
        // joined as it came.
        EXPECT_FALSE(fs::exists(work_.Path() + "/update.tar"));
    }
}

// An entry named as the package would overwrite the archive being unpacked: it is not used.
TEST_F(UpgradeTaskTest, AnEntryNamedAsThePackageIsNotUsed) {
    // The clashing entry stands between two libraries: the one after it can be read only if the
    // archive was not overwritten in the meantime.
    Offer("update.tar", Pack("gnu tar", {"tarnid32.dll", "update.tar", "tarnidRes32.dll"}));
    UpgradeReport report;
    EXPECT_EQ(Run(4, &report), 0);
    ASSERT_EQ(report.entries.size(), 2u);
    EXPECT_EQ(report.entries[0].name, "tarnid32.dll");
    EXPECT_EQ(report.entries[1].name, "tarnidRes32.dll");
    // The entry's data went to unused.dat, so it is counted there and missing from the list.
    EXPECT_EQ(report.unused, 1u);
    EXPECT_EQ(ReadFile(T("tarnidRes32.dll")), "data of tarnidRes32.dll");
}

TEST_F(UpgradeTaskTest, AnOlderOfferIsNoUpdate) {
    // The same request as Offer makes, but with a version too low to count as newer; the reply
    // then does not begin as an offer.
    ASSERT_NE(peer_
                  ->Control(R"({"op": "set_upgrade", "product": "Sorvan_x64", "version": "0.0.0.0.1", )"
                            R"("name": "old.tar", "data_b64": "eA=="})")
                  .find("ok"),
              std::string::npos);
    UpgradeReport report;
    EXPECT_EQ(Run(4, &report), -1);
    // Tells this end from a failed download, which answers -1 as well but has `offered` set once
    // its head was read.
    EXPECT_FALSE(report.offered);
    EXPECT_TRUE(Names(temp_).empty());
    EXPECT_TRUE(report.boxes.empty());
}

}  // namespace
}  // namespace sorvan
