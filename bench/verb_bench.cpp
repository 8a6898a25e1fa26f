// A verb of the command line as its user waits for it: `sorvan --home H list Inbox`, a process of
// its own each round, timed from its start to its exit, against the home's embedded mailbox server
// already running (the verb attaches to it); and the first verb of a home, which starts that server.
// Two homes: one with the mailbox sorvan seeds for a new home, one seeded beforehand with 10,000
// messages of the corpus in the Inbox.
//
// Beside it Python's imaplib (bench/verb_imaplib.py), a process of its own each round as well:
// the script a user would write to list the same folder on the same server over the same TLS
// port, printing the same rows. Both sides' output goes to a file; a round whose row count differs
// from the other side's is an error, not a figure.
//
// While its benchmarks run this program holds the home's users' lock, as a command using the
// server does, so that the server stays up between rounds; it stops both servers at its end.
//
// The same folders through the mailbox drive: `sorvan --home H mount DIR` runs beside the rounds
// (started once a home, ended with SIGTERM at the program's end), and a round lists the Inbox's
// directory through the kernel, a process a round as well: Python's os.scandir, and `ls -f`; and
// `find` walks the whole store directory of the home a new home is seeded with. A round that finds
// fewer MSG_ directories than `sorvan list` prints rows is an error.
//
// And files through the drive, in a third home (sorvan's seed, then two more messages in its
// Inbox): an attachment of 20 MiB copied off the drive with `cp`, beside Python's imaplib fetching
// the message and its email decoding the part (bench/drive_files_imaplib.py), a process a round on
// each side; and a message of 300 properties (100 binaries of 16 KiB, 100 numbers, 100 texts) made
// through the server store, its "properties" directory listed and every file read whole, beside
// the store's GetProps of the same tags on the message opened anew each round. A copy whose bytes
// differ from Python's, or files that hold fewer bytes than GetProps returned, is an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/object_holder.h"

extern char** environ;

namespace sorvan {
namespace {

using bench::Python;
using bench::Quoted;
using bench::Run;
using bench::Setting;
using bench::SourcePath;

constexpr int kLargeInbox = 10000;
constexpr int kSeed = 7;
constexpr ULONG kManyProperties = 300;
constexpr std::size_t kPropertyBinarySize = 16 * 1024;

// Starts argv with its standard output into `out` (standard error discarded); its process, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Runs argv as Spawn does; its seconds from spawn to exit, or a negative figure when it could not
// run or failed.
double TimeProcess(const std::vector<std::string>& argv, const std::string& out) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(argv, out);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

std::size_t LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

// A home of the command line in a temporary directory, its embedded server started by the first
// verb and kept up while this program holds the users' lock.
class Home {
public:
    explicit Home(int seeded) {
        char base[] = "/tmp/sorvan_verb_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        dir_ = base;
        if (seeded > 0) {
            // Seeded as sorvan seeds a new home, with more messages; the marker tells it it is done.
            const std::string server = dir_ + "/home/server";
            if (Run(Python() + " " + Quoted(SourcePath("tests/server/mailbox_server.py")) + " seed " +
                    Quoted(server) + " --messages " + std::to_string(seeded) + " --seed " +
                    std::to_string(kSeed) + " >/dev/null && echo seeded")
                    .empty()) {
                return;
            }
            std::ofstream(server + "/seeded") << "seeded\n";
        }
        ready_ = true;
    }
    ~Home() {
        if (mountPid_ > 0) {
            ::kill(mountPid_, SIGTERM);
            int status = 0;
            while (::waitpid(mountPid_, &status, 0) < 0) {
            }
        }
        StopServer();
        if (!dir_.empty()) {
            (void)std::system(("rm -rf " + Quoted(dir_)).c_str());
        }
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    std::string Out(const char* side) const { return dir_ + "/" + side + ".out"; }

    // `sorvan --home H list Inbox`, its output in the file of `side`; its seconds, negative on
    // failure.
    double List(const char* side = "sorvan") const {
        return TimeProcess({SORVAN_PROGRAM, "--home", dir_ + "/home", "list", "Inbox"}, Out(side));
    }

    // The imaplib script listing the same folder on the running server.
    double ImaplibList() const {
        return TimeProcess({"/usr/bin/python3", "-B", SourcePath("bench/verb_imaplib.py"), "--port",
                            imapsPort_, "--cert", certificate_},
                           Out("imaplib"));
    }

    // The server running and held: a verb starts it when none runs (outside any time).
    bool Up() {
        if (!ready_) {
            return false;
        }
        if (usersLock_ >= 0) {
            return true;
        }
        // Its output apart: the first verb of a home also says that it made the profile.
        if (List("setup") < 0) {
            return false;
        }
        usersLock_ = ::open((dir_ + "/home/server/users.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (usersLock_ < 0 || ::flock(usersLock_, LOCK_SH) != 0) {
            return false;
        }
        std::ifstream in(dir_ + "/home/server/instance");
        const std::string instance((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        imapsPort_ = Setting(instance, "imaps_port");
        imapPort_ = Setting(instance, "imap_port");
        certificate_ = Setting(instance, "cert");
        return !imapsPort_.empty() && !certificate_.empty();
    }

    const std::string& ImapPort() const { return imapPort_; }
    const std::string& ImapsPort() const { return imapsPort_; }
    const std::string& Certificate() const { return certificate_; }
    const std::string& Dir() const { return dir_; }

    // `sorvan mount` of the home on a folder of its own, running until the program ends; the
    // Inbox's directory on the drive (found below the server store's directory by its name), or
    // "" when the drive did not come up within 60 seconds.
    const std::string& MountedInbox() {
        if (!inbox_.empty() || mountTried_ || !Up()) {
            return inbox_;
        }
        mountTried_ = true;
        mountPoint_ = dir_ + "/drive";
        std::filesystem::create_directory(mountPoint_);
        const std::string log = dir_ + "/mount.out";
        mountPid_ = Spawn(
            {SORVAN_PROGRAM, "--home", dir_ + "/home", "mount", mountPoint_, "--seconds", "86400"}, log);
        if (mountPid_ < 0) {
            return inbox_;
        }
        // It prints the root once the drive serves it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (LinesOf(log) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::usleep(50000);
        }
        // The folders breadth first, entering only folder directories.
        std::vector<std::filesystem::path> pending = {std::filesystem::path(mountPoint_) / "SorvanMsgStore"};
        while (!pending.empty() && inbox_.empty()) {
            const std::filesystem::path folder = pending.front();
            pending.erase(pending.begin());
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename().string();
                if (strncasecmp(name.c_str(), "FLD_Inbox_", 10) == 0) {  // the server names it INBOX
                    inbox_ = entry.path().string();
                    break;
                }
                if (name.rfind("FLD_", 0) == 0) {
                    pending.push_back(entry.path());
                }
            }
        }
        return inbox_;
    }
    const std::string& MountPoint() const { return mountPoint_; }

    // Stops the server now (the next verb starts one).
    void StopServer() {
        if (usersLock_ >= 0) {
            ::close(usersLock_);
            usersLock_ = -1;
        }
        if (!dir_.empty()) {
            (void)std::system((Python() + " " + Quoted(SourcePath("tests/server/mailbox_server.py")) +
                               " stop " + Quoted(dir_ + "/home/server") + " >/dev/null 2>&1")
                                  .c_str());
        }
    }

private:
    std::string dir_;
    bool ready_ = false;
    int usersLock_ = -1;
    std::string imapsPort_;
    std::string imapPort_;
    std::string certificate_;
    bool mountTried_ = false;
    pid_t mountPid_ = -1;
    std::string mountPoint_;
    std::string inbox_;
};

std::map<int, std::unique_ptr<Home>>& Homes() {
    static std::map<int, std::unique_ptr<Home>> homes;
    return homes;
}

// The home of the benchmark's argument (0: sorvan's own seed), made on first use.
Home& HomeOf(int seeded) {
    std::unique_ptr<Home>& home = Homes()[seeded];
    if (!home) {
        home = std::make_unique<Home>(seeded);
    }
    return *home;
}

// Times `round` on a running server; the rows listed as a counter, checked against the other side.
template <typename Round>
void TimeRounds(benchmark::State& state, Home& home, const char* side, Round round) {
    if (!home.Up()) {
        state.SkipWithError("the home's embedded server did not start");
        return;
    }
    for (auto _ : state) {
        const double seconds = round();
        if (seconds < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    // The first line names the folder and its count; the rest are the rows.
    state.counters["rows"] = static_cast<double>(LinesOf(home.Out(side))) - 1;
    const std::string other = home.Out(std::string(side) == "sorvan" ? "imaplib" : "sorvan");
    if (std::ifstream(other).good() && LinesOf(other) != LinesOf(home.Out(side))) {
        state.SkipWithError("the two sides listed different numbers of rows");
    }
}

void BM_SorvanList(benchmark::State& state) {
    Home& home = HomeOf(static_cast<int>(state.range(0)));
    TimeRounds(state, home, "sorvan", [&] { return home.List(); });
}

void BM_ImaplibList(benchmark::State& state) {
    Home& home = HomeOf(static_cast<int>(state.range(0)));
    TimeRounds(state, home, "imaplib", [&] { return home.ImaplibList(); });
}

// The first verb of a home, when no server runs: it starts one (the seeding is done before).
void BM_SorvanFirstList(benchmark::State& state) {
    Home& home = HomeOf(static_cast<int>(state.range(0)));
    if (!home.Up()) {
        state.SkipWithError("the home's embedded server did not start");
        return;
    }
    for (auto _ : state) {
        home.StopServer();
        const double seconds = home.List("setup");
        if (seconds < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    // Held again for the benchmarks that follow.
    if (!home.Up()) {
        state.SkipWithError("the home's embedded server did not start again");
    }
}

// The MSG_ directories among the names a listing printed, one a line.
std::size_t MessageDirectoriesOf(const std::string& path) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.rfind("MSG_", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Rounds of `command` (its last word the listed directory, filled in here) over the home's drive;
// the messages listed as a counter, checked against `sorvan list` of the same home when that ran.
void TimeDriveRounds(benchmark::State& state, Home& home, std::vector<std::string> command, bool inbox) {
    const std::string& folder = home.MountedInbox();
    if (folder.empty()) {
        state.SkipWithError("the drive did not come up or shows no Inbox");
        return;
    }
    command.push_back(inbox ? folder : home.MountPoint() + "/SorvanMsgStore");
    const std::string out = home.Out("drive");
    for (auto _ : state) {
        const double seconds = TimeProcess(command, out);
        if (seconds < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    if (!inbox) {
        state.counters["entries"] = static_cast<double>(LinesOf(out));
        return;
    }
    const std::size_t messages = MessageDirectoriesOf(out);
    state.counters["rows"] = static_cast<double>(messages);
    const std::string listed = home.Out("sorvan");
    if (std::ifstream(listed).good() && LinesOf(listed) - 1 != messages) {
        state.SkipWithError("the drive and sorvan list showed different numbers of messages");
    }
}

// The Inbox's directory through the kernel with Python's os.scandir, a process a round.
void BM_DriveScandir(benchmark::State& state) {
    TimeDriveRounds(state, HomeOf(static_cast<int>(state.range(0))),
                    {"/usr/bin/python3", "-B", "-c",
                     "import os, sys\nfor e in os.scandir(sys.argv[1]):\n    print(e.name)"},
                    true);
}

// The same with `ls -f` (unsorted, as the directory lists itself).
void BM_DriveLs(benchmark::State& state) {
    TimeDriveRounds(state, HomeOf(static_cast<int>(state.range(0))), {"/bin/ls", "-f"}, true);
}

// `find` of the server store's whole directory: every folder, message and body file.
void BM_DriveFind(benchmark::State& state) {
    TimeDriveRounds(state, HomeOf(static_cast<int>(state.range(0))), {"/usr/bin/find"}, false);
}

// ---- files through the drive

// The two messages of the file benchmarks, made once in a home of their own before its drive is
// mounted, and what the benchmarks compare.
class LargeItems {
public:
    static LargeItems& Get() {
        if (!Made()) {
            Made().reset(new LargeItems());
        }
        return *Made();
    }
    // At the program's end: the store session logs off, then the drive and the server stop.
    static void End() { Made().reset(); }

    bool Ready() const { return !attachment_.empty() && !propertiesDir_.empty(); }
    Home& HomeOfItems() { return home_; }
    const std::string& Attachment() const { return attachment_; }
    const std::string& Fetched() const { return fetched_; }
    const std::string& AttachmentUid() const { return uid_; }
    const std::string& PropertiesDir() const { return propertiesDir_; }
    // The message of many properties opened anew, or null.
    IMessage* OpenMessage() {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (session_ == nullptr || session_->Store() == nullptr ||
            FAILED(session_->Store()->OpenEntry(static_cast<ULONG>(entryId_.size()),
                                                reinterpret_cast<LPENTRYID>(entryId_.data()), nullptr, 0,
                                                &type, &object))) {
            return nullptr;
        }
        return static_cast<IMessage*>(object);
    }
    LPSPropTagArray Tags() { return reinterpret_cast<LPSPropTagArray>(tags_.data()); }

private:
    static std::unique_ptr<LargeItems>& Made() {
        static std::unique_ptr<LargeItems> made;
        return made;
    }

    LargeItems() : home_(0) {
        if (!home_.Up()) {
            return;
        }
        uid_ = Run(Python() + " " + Quoted(SourcePath("bench/drive_files_imaplib.py")) + " deliver --port " +
                   home_.ImapPort());
        while (!uid_.empty() && (uid_.back() == '\n' || uid_.back() == '\r')) {
            uid_.pop_back();
        }
        fetched_ = home_.Dir() + "/fetched.bin";
        if (uid_.empty() || !MakeMessage()) {
            return;
        }
        // The drive, and the two messages' directories in its Inbox.
        const std::string& inbox = home_.MountedInbox();
        if (inbox.empty()) {
            return;
        }
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "MSG_%08X_", static_cast<unsigned>(std::stoul(uid_)));
        std::error_code error;
        for (const auto& message : std::filesystem::directory_iterator(inbox, error)) {
            const std::string name = message.path().filename().string();
            if (name.rfind(prefix, 0) == 0) {
                for (const auto& part : std::filesystem::directory_iterator(message.path(), error)) {
                    if (part.path().filename().string().rfind("ATTACH_", 0) == 0) {
                        const std::filesystem::path data = part.path() / "data.bin";
                        attachment_ = std::filesystem::exists(data) ? data.string() : "";
                    }
                }
            } else if (name.rfind("MSG_", 0) == 0) {
                std::ifstream subject(message.path() / "properties" / "PR_SUBJECT.0037001E.string8");
                std::string text;
                std::getline(subject, text);
                if (text == "Many properties") {
                    propertiesDir_ = (message.path() / "properties").string();
                }
            }
        }
    }

    // The message of many properties, saved in the Inbox through the server store.
    bool MakeMessage() {
        session_ = std::make_unique<bench::StoreSession>(home_.ImapPort());
        if (session_->Store() == nullptr) {
            return false;
        }
        Holder<IMAPIFolder> inbox(session_->OpenInbox(MAPI_MODIFY));
        LPMESSAGE made = nullptr;
        if (inbox.get() == nullptr || FAILED(inbox->CreateMessage(nullptr, 0, &made))) {
            return false;
        }
        Holder<IMessage> message(made);
        std::vector<SPropValue> values(kManyProperties + 1);
        std::vector<std::vector<BYTE>> binaries(kManyProperties / 3);
        std::vector<std::u16string> texts(kManyProperties / 3);
        tags_.assign(kManyProperties + 1, 0);
        const auto tags = Tags();
        tags->cValues = kManyProperties;
        for (ULONG i = 0; i < kManyProperties; ++i) {
            const ULONG id = 0x6800 + i;
            SPropValue& value = values[i];
            const ULONG k = i / 3;
            switch (i % 3) {
                case 0:
                    binaries[k].resize(kPropertyBinarySize);
                    for (std::size_t b = 0; b < binaries[k].size(); ++b) {
                        binaries[k][b] = static_cast<BYTE>((b * 31 + i) & 0xFF);
                    }
                    value.ulPropTag = PROP_TAG(PT_BINARY, id);
                    value.Value.bin = {static_cast<ULONG>(binaries[k].size()), binaries[k].data()};
                    break;
                case 1:
                    value.ulPropTag = PROP_TAG(PT_LONG, id);
                    value.Value.l = static_cast<LONG>(i * 1000);
                    break;
                default:
                    texts[k] = u"Property text number " +
                               std::u16string(1, static_cast<char16_t>(u'A' + k % 26)) +
                               std::u16string(40, u'x');
                    value.ulPropTag = PROP_TAG(PT_UNICODE, id);
                    value.Value.lpszW = reinterpret_cast<LPWSTR>(texts[k].data());
                    break;
            }
            tags->aulPropTag[i] = value.ulPropTag;
        }
        std::u16string subject = u"Many properties";
        values[kManyProperties].ulPropTag = PR_SUBJECT_W;
        values[kManyProperties].Value.lpszW = reinterpret_cast<LPWSTR>(subject.data());
        if (FAILED(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr)) ||
            message->SaveChanges(KEEP_OPEN_READONLY) != S_OK) {
            return false;
        }
        MapiPropPtr id;
        if (FAILED(id.GetOneProp(PR_ENTRYID, message.get()))) {
            return false;
        }
        const SBinary& bin = id.Values()[0].Value.bin;
        entryId_.assign(bin.lpb, bin.lpb + bin.cb);
        return true;
    }

    Home home_;
    std::string uid_;
    std::string fetched_;
    std::string attachment_;
    std::string propertiesDir_;
    std::unique_ptr<bench::StoreSession> session_;
    std::vector<BYTE> entryId_;
    std::vector<ULONG> tags_;
};

// The two messages made and found on the drive; else the benchmark is skipped.
bool ItemsReady(benchmark::State& state) {
    if (LargeItems::Get().Ready()) {
        return true;
    }
    state.SkipWithError("the drive's file benchmarks found no messages to read");
    return false;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rounds of a process that leaves the attachment's bytes in `out`, checked against `expected`
// (the other side's, when it ran).
void TimeAttachmentRounds(benchmark::State& state, const std::vector<std::string>& command,
                          const std::string& out, const std::string& expected) {
    if (!ItemsReady(state)) {
        return;
    }
    for (auto _ : state) {
        const double seconds = TimeProcess(command, "/dev/null");
        if (seconds < 0) {
            state.SkipWithError("the copy failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    const std::string bytes = FileBytes(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    if (bytes.size() != 20u * 1024 * 1024 ||
        (std::ifstream(expected).good() && FileBytes(expected) != bytes)) {
        state.SkipWithError("the two sides read different attachments");
    }
}

// The attachment's data file copied off the drive with cp.
void BM_DriveAttachmentCopy(benchmark::State& state) {
    LargeItems& items = LargeItems::Get();
    const std::string copy = items.HomeOfItems().Dir() + "/copied.bin";
    TimeAttachmentRounds(state, {"/bin/cp", items.Attachment(), copy}, copy, items.Fetched());
}

// The message fetched with imaplib and its attachment decoded by Python's email.
void BM_ImaplibAttachmentFetch(benchmark::State& state) {
    LargeItems& items = LargeItems::Get();
    Home& home = items.HomeOfItems();
    TimeAttachmentRounds(state,
                         {"/usr/bin/python3", "-B", SourcePath("bench/drive_files_imaplib.py"), "fetch",
                          "--port", home.ImapsPort(), "--cert", home.Certificate(), "--uid",
                          items.AttachmentUid(), "--out", items.Fetched()},
                         items.Fetched(), home.Dir() + "/copied.bin");
}

// The message's "properties" directory listed and every file read whole, in this process (the
// drive's work happens in the mount's process: real time).
void BM_DrivePropertiesRead(benchmark::State& state) {
    if (!ItemsReady(state)) {
        return;
    }
    LargeItems& items = LargeItems::Get();
    std::size_t files = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        files = 0;
        bytes = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(items.PropertiesDir(), error)) {
            if (entry.is_regular_file(error)) {
                bytes += FileBytes(entry.path().string()).size();
                ++files;
            }
        }
    }
    state.counters["files"] = static_cast<double>(files);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    if (bytes < kManyProperties / 3 * kPropertyBinarySize) {
        state.SkipWithError("the drive's files hold less than the binaries");
    }
}

// The store's GetProps of the same 300 tags on the message opened anew.
void BM_StoreGetProps(benchmark::State& state) {
    if (!ItemsReady(state)) {
        return;
    }
    LargeItems& items = LargeItems::Get();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Holder<IMessage> message(items.OpenMessage());
        ULONG count = 0;
        LPSPropValue values = nullptr;
        if (message.get() == nullptr ||
            FAILED(message->GetProps(items.Tags(), MAPI_UNICODE, &count, &values))) {
            state.SkipWithError("GetProps failed");
            return;
        }
        bytes = 0;
        for (ULONG i = 0; i < count; ++i) {
            bytes += PROP_TYPE(values[i].ulPropTag) == PT_BINARY ? values[i].Value.bin.cb : 0;
        }
        MAPIFreeBuffer(values);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    if (bytes != kManyProperties / 3 * kPropertyBinarySize) {
        state.SkipWithError("GetProps returned other binaries than were saved");
    }
}

BENCHMARK(BM_SorvanList)->ArgName("seeded")->Arg(0)->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ImaplibList)->ArgName("seeded")->Arg(0)->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_SorvanFirstList)->ArgName("seeded")->Arg(0)->Iterations(2)->UseManualTime();
BENCHMARK(BM_DriveScandir)->ArgName("seeded")->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_DriveLs)->ArgName("seeded")->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_DriveFind)->ArgName("seeded")->Arg(0)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ImaplibAttachmentFetch)->Iterations(3)->UseManualTime();
BENCHMARK(BM_DriveAttachmentCopy)->Iterations(3)->UseManualTime();
BENCHMARK(BM_DrivePropertiesRead)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StoreGetProps)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    // The store session of the file benchmarks needs the thread system; it logs off before the
    // homes' servers stop.
    return sorvan::bench::RunStoreBenchmarks(argc, argv, [] {
        sorvan::LargeItems::End();
        sorvan::Homes().clear();
    });
}
