// What the benchmarks against the mailbox test server (tests/server/mailbox_server.py) share: the
// server started in a directory of its own and stopped at the program's end, a peer script of
// Python's run with its printed output read back, the server's command log read for the commands
// and bytes of a stretch of work, the store logged on to the server over plain IMAP, and the
// Dovecot peer for the imaplib sides that run on it too.
//
// Everything here runs on the benchmark's own thread; the store session needs the thread system,
// which RunStoreBenchmarks (the programs' main) starts and stops around the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "lib/base/thread/thread.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::bench {

// `text` as one word of the shell.
inline std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Everything a command printed, or "" when it failed.
inline std::string Run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            out += line;
        }
        if (::pclose(pipe) != 0) {
            return "";
        }
    }
    return out;
}

// The value of "key=value" among a peer's printed settings, or "".
inline std::string Setting(const std::string& settings, const std::string& key) {
    const std::string prefix = key + "=";
    for (std::size_t at = 0; at < settings.size();) {
        const std::size_t end = settings.find('\n', at);
        const std::string line = settings.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

// Debian's interpreter, writing no bytecode beside the scripts.
inline std::string Python() {
    return "/usr/bin/python3 -B";
}

inline std::string SourcePath(const std::string& relative) {
    return std::string(SORVAN_SOURCE_DIR) + "/" + relative;
}

// A Python peer's timed pass as the benchmark's iteration time: its output "seconds round_trips
// bytes items"; the counters round_trips, bytes and `itemsCounter`. False (the benchmark skipped,
// naming `script`) when the output is not of that form.
inline bool ReportPeerPass(benchmark::State& state, const std::string& out, const char* script,
                           const char* itemsCounter) {
    double seconds = 0;
    double commands = 0;
    double bytes = 0;
    double items = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &seconds, &commands, &bytes, &items) != 4) {
        state.SkipWithError((std::string(script) + " did not run").c_str());
        return false;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["round_trips"] = commands;
    state.counters["bytes"] = bytes;
    state.counters[itemsCounter] = items;
    return true;
}

// The mailbox test server in a temporary directory, seeded with `messages` messages of the
// corpus in alice's INBOX (none: an empty mailbox) and whatever `seeding` adds (more arguments of
// the server's seed command, such as "--contacts N"); stopped and removed by Stop or at the end.
class MailboxBenchServer {
public:
    explicit MailboxBenchServer(int messages = 0, int seed = 0, const std::string& seeding = "") {
        char base[] = "/tmp/sorvan_mailbox_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        base_ = base;
        const std::string server = Python() + " " + Quoted(SourcePath("tests/server/mailbox_server.py"));
        const std::string mailbox = base_ + "/mailbox";
        if ((messages > 0 || !seeding.empty()) &&
            Run(server + " seed " + Quoted(mailbox) + " --messages " + std::to_string(messages) + " --seed " +
                std::to_string(seed) + " " + seeding + " >/dev/null && echo seeded")
                .empty()) {
            return;
        }
        // A run's connections may sit unused for minutes while other benchmarks run: the server
        // must not close them as idle in between, or the next command meets a dropped connection.
        const std::string settings =
            Run(server + " start --dir " + Quoted(mailbox) + " --max-time 7200 --idle-timeout 7200");
        stop_ = server + " stop " + Quoted(mailbox) + " >/dev/null 2>&1";
        imapPort_ = Setting(settings, "imap_port");
        controlPort_ = Setting(settings, "control_port");
        log_ = Setting(settings, "log");
        started_ = this;
    }
    ~MailboxBenchServer() { Stop(); }

    // Stops the last server made, when there is one (a program that ran none starts none).
    static void StopStarted() {
        if (started_ != nullptr) {
            started_->Stop();
        }
    }
    MailboxBenchServer(const MailboxBenchServer&) = delete;
    MailboxBenchServer& operator=(const MailboxBenchServer&) = delete;

    bool Serving() const { return !imapPort_.empty() && !controlPort_.empty(); }
    const std::string& ImapPort() const { return imapPort_; }
    const std::string& ControlPort() const { return controlPort_; }
    // The server's command log: one JSON object a line, "received" the bytes of each command
    // (its literals included), "sent" the bytes of its reply.
    const std::string& LogPath() const { return log_; }
    // The server's directory (its database mailbox.sqlite3), "" when none was made.
    std::string Directory() const { return base_.empty() ? std::string() : base_ + "/mailbox"; }

    // Every reply waits this long from now on; false when the server refused.
    bool SetDelay(double seconds) const {
        char value[32];
        std::snprintf(value, sizeof value, "%.6f", seconds);
        const std::string command = Python() + " " + Quoted(SourcePath("bench/read_path_imaplib.py")) +
                                    " delay --control-port " + controlPort_ + " --seconds " + value;
        return std::system(command.c_str()) == 0;
    }

    void Stop() {
        if (!stop_.empty()) {
            (void)std::system(stop_.c_str());
            stop_.clear();
        }
        if (!base_.empty()) {
            (void)std::system(("rm -rf " + Quoted(base_)).c_str());
            base_.clear();
        }
        imapPort_.clear();
        controlPort_.clear();
        if (started_ == this) {
            started_ = nullptr;
        }
    }

private:
    static inline MailboxBenchServer* started_ = nullptr;

    std::string base_;
    std::string stop_;
    std::string imapPort_;
    std::string controlPort_;
    std::string log_;
};

// The Dovecot test peer (tests/peers/dovecot.py), started on first use and stopped by
// StopStarted; ImapPort() empty when it cannot run here.
class DovecotBenchServer {
public:
    static DovecotBenchServer& Get() {
        static DovecotBenchServer server;
        started_ = &server;
        return server;
    }
    static void StopStarted() {
        if (started_ != nullptr) {
            started_->Stop();
        }
    }

    const std::string& ImapPort() const { return imapPort_; }

private:
    DovecotBenchServer() {
        const std::string peer = Python() + " " + Quoted(SourcePath("tests/peers/dovecot.py"));
        const std::string settings = Run(peer + " start --max-time 7200 2>/dev/null");
        const std::string dir = Setting(settings, "dir");
        if (!dir.empty()) {
            stop_ = peer + " stop " + Quoted(dir) + " >/dev/null 2>&1";
            imapPort_ = Setting(settings, "imap_port");
        }
    }
    ~DovecotBenchServer() { Stop(); }

    void Stop() {
        if (!stop_.empty()) {
            (void)std::system(stop_.c_str());
            stop_.clear();
        }
        imapPort_.clear();
    }

    static inline DovecotBenchServer* started_ = nullptr;

    std::string stop_;
    std::string imapPort_;
};

// What the server's command log gained over a stretch of work.
struct LogTraffic {
    double commands = 0;
    double received = 0;    // bytes from the client
    double sent = 0;        // bytes to the client
    double seconds = 0;     // spent by the server before its replies (an idle command's wait left out)
    double watchLines = 0;  // lines of an idle connection's watch set (a folder held open or let go)
};

// The end of the command log now: where the next LogSince starts.
inline std::streamoff LogEnd(const std::string& log) {
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// The commands and bytes the log gained since `offset`, which moves to its end: of all the
// connections, or, with `busiest`, of the one that sent the server the most bytes (a save's,
// beside what the store's other connections did meanwhile).
inline LogTraffic LogSince(const std::string& log, std::streamoff* offset, bool busiest = false) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(*offset);
    std::map<long, LogTraffic> byConnection;
    std::string line;
    const auto number = [&line](const char* key) {
        const std::size_t at = line.find(key);
        return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at + std::strlen(key), nullptr);
    };
    while (std::getline(in, line)) {
        LogTraffic& traffic = byConnection[static_cast<long>(number("\"connection\": "))];
        *offset += static_cast<std::streamoff>(line.size() + 1);
        // The log's other records (an idle connection's watch lines, its floods) are no commands.
        if (line.find("\"command\": ") == std::string::npos) {
            traffic.watchLines += line.find("\"idle_line\": ") != std::string::npos ? 1 : 0;
            continue;
        }
        ++traffic.commands;
        traffic.received += number("\"received\": ");
        traffic.sent += number("\"sent\": ");
        if (line.find("\"command\": \"VYNIDLE\"") == std::string::npos) {
            traffic.seconds += number("\"seconds\": ");
        }
    }
    LogTraffic total;
    for (const auto& [connection, traffic] : byConnection) {
        if (!busiest) {
            total.commands += traffic.commands;
            total.received += traffic.received;
            total.sent += traffic.sent;
            total.seconds += traffic.seconds;
            total.watchLines += traffic.watchLines;
        } else if (traffic.received > total.received) {
            total = traffic;
        }
    }
    return total;
}

// alice's connection to the server on `imapPort` over plain IMAP with LOGIN, made the settings of
// `context`.
inline ConnectionSettings AliceSettings(const std::string& imapPort, ProfileContext* context) {
    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"127.0.0.1";
    settings.port = static_cast<std::uint16_t>(std::stoi(imapPort));
    settings.user = u"alice";
    settings.password = u"alicepw";
    settings.authenticationMethod = kAuthLogin;
    context->SetConnectionSettings(settings);
    return settings;
}

// One logon of alice's server store to a mailbox server over plain IMAP (with `spooler`, the
// spooler's side, which locks messages for submission), kept for all of a program's store
// benchmarks; Store() is null when it failed.
class StoreSession {
public:
    explicit StoreSession(const std::string& imapPort, bool spooler = false) {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        if (imapPort.empty() || TlsLibraryInit() != 0) {
            return;
        }
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, "bench", kStoreProviderUid,
                                    MAPI_STORE_PROVIDER);
        SetFirstLogonFlag(true);
        const ConnectionSettings settings = AliceSettings(imapPort, &context_);
        std::u16string host = u"127.0.0.1";
        std::u16string account = u"alice";
        SPropValue values[kServicePropCount] = {};
        for (int k = 0; k < kServicePropCount; ++k) {
            values[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[k]));
            values[k].Value.err = MAPI_E_NOT_FOUND;
        }
        values[kServerName].ulPropTag = PR_SERVER_NAME;
        values[kServerName].Value.lpszW = reinterpret_cast<LPWSTR>(host.data());
        values[kUserAccountName].ulPropTag = PR_USER_ACCOUNT_NAME;
        values[kUserAccountName].Value.lpszW = reinterpret_cast<LPWSTR>(account.data());
        IMsgStore* opened = nullptr;
        if (OpenRemoteStore(context_, settings, support_, values, spooler, &opened) == S_OK) {
            store_ = static_cast<CMsgStore*>(opened);
        }
        made_ = this;
    }
    ~StoreSession() { End(); }
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;

    // Logs the last session made off, when there is one: before the thread system ends.
    static void EndMade() {
        if (made_ != nullptr) {
            made_->End();
        }
    }

    CMsgStore* Store() const { return store_; }
    LPMAPISUP Support() const { return support_; }
    ProfileContext* Context() { return &context_; }
    ULONG User() { return context_.Identifier(ProfileId::kUser); }
    ULONG Inbox() { return context_.SessionFolderId(12); }

    // The inbox, opened for reading (`flags` 0) or writing (MAPI_MODIFY); null on failure.
    IMAPIFolder* OpenInbox(ULONG flags = 0) {
        StoreEntryId id = store_->MakeFolderEntryId(User(), Inbox());
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, flags,
                                     &type, &object))) {
            return nullptr;
        }
        return static_cast<IMAPIFolder*>(object);
    }

private:
    void End() {
        if (store_ != nullptr) {
            ULONG flags = 0;
            (void)store_->StoreLogoff(&flags);
            store_->Release();
            store_ = nullptr;
        }
        (void)host_.Notifications().Drain(5000);
        if (support_ != nullptr) {
            support_->Release();
            support_ = nullptr;
        }
        if (made_ == this) {
            made_ = nullptr;
        }
    }

    static inline StoreSession* made_ = nullptr;

    mapi::host::MapiHost host_;
    LPMAPISUP support_ = nullptr;
    ProfileContext context_;
    CMsgStore* store_ = nullptr;
};

// The main of a program with store benchmarks: the thread system (the start-up thread its main
// thread) around the benchmarks; afterwards `stopPeers` (the program's own objects of the store,
// its other peers and files; may be null), then the store logged off and the mailbox server
// stopped.
inline int RunStoreBenchmarks(int argc, char** argv, void (*stopPeers)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    InitThreadSystem();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (stopPeers != nullptr) {
        stopPeers();
    }
    StoreSession::EndMade();
    MailboxBenchServer::StopStarted();
    Thread::WaitForThreads(0, 5000);
    ShutdownThreadSystem();
    return 0;
}

}  // namespace sorvan::bench
