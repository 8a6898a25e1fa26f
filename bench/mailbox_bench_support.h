// What the benchmarks against the mailbox test server (tests/server/mailbox_server.py) share: the
// server seeded and started for a run, its reply delay, the bytes its command log counts, and one
// logon of the server store over plain IMAP. Each benchmark binary keeps one server and one logon
// for all its benchmarks; both are ended explicitly before the thread system is shut down.
#ifndef SORVAN_BENCH_MAILBOX_BENCH_SUPPORT_H
#define SORVAN_BENCH_MAILBOX_BENCH_SUPPORT_H

#include <sys/types.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// `text` quoted for the shell.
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

// The value of a "key=value" line of a peer's printed settings; "" when absent.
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

inline std::string Python() {
    return "/usr/bin/python3";
}

// A file of the source tree, quoted for the shell.
inline std::string SourceFile(const std::string& path) {
    return Quoted(std::string(SORVAN_SOURCE_DIR) + "/" + path);
}

// The mailbox test server on a mailbox of its own, seeded before it starts; stopped and its
// mailbox removed by Stop or at the end of the object.
class MailboxBenchServer {
public:
    // Each element of `seeds` is the arguments of one "mailbox_server.py seed" run
    // ("--messages 10000 --seed 7", "--folder Dest --messages 0").
    explicit MailboxBenchServer(const std::vector<std::string>& seeds) {
        char base[] = "/tmp/sorvan_mailbox_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        base_ = base;
        const std::string server = Python() + " " + SourceFile("tests/server/mailbox_server.py");
        const std::string mailbox = base_ + "/mailbox";
        for (const std::string& seed : seeds) {
            if (Run(server + " seed " + Quoted(mailbox) + " " + seed + " >/dev/null && echo seeded").empty()) {
                return;
            }
        }
        // A run's connections may sit unused for minutes while other benchmarks run: the server
        // must not close them as idle in between, or the next command meets a dropped connection.
        const std::string settings =
            Run(server + " start --dir " + Quoted(mailbox) + " --max-time 7200 --idle-timeout 7200");
        stop_ = server + " stop " + Quoted(mailbox) + " >/dev/null 2>&1";
        imapPort_ = Setting(settings, "imap_port");
        controlPort_ = Setting(settings, "control_port");
        log_ = Setting(settings, "log");
    }
    ~MailboxBenchServer() { Stop(); }
    MailboxBenchServer(const MailboxBenchServer&) = delete;
    MailboxBenchServer& operator=(const MailboxBenchServer&) = delete;

    bool Serving() const { return !imapPort_.empty() && !controlPort_.empty(); }
    const std::string& ImapPort() const { return imapPort_; }
    // The server's command log: one JSON object a line, "sent" the bytes of each reply.
    const std::string& LogPath() const { return log_; }

    // Every reply waits this long from now on; false when the server refused.
    bool SetDelay(double seconds) const {
        char value[32];
        std::snprintf(value, sizeof value, "%.6f", seconds);
        return std::system((Python() + " " + SourceFile("bench/read_path_imaplib.py") + " delay --control-port " +
                            controlPort_ + " --seconds " + value)
                               .c_str()) == 0;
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
    }

private:
    std::string base_;
    std::string stop_;
    std::string imapPort_;
    std::string controlPort_;
    std::string log_;
};

// What the server's command log tells of the commands it gained since an offset.
struct ServerLogTotals {
    double sent = 0;     // bytes of the replies
    double seconds = 0;  // spent by the server before its replies (an idle command's wait left out)
};

// The totals of the lines the command log gained since `offset`, which moves to its end.
inline ServerLogTotals ServerLogSince(const std::string& log, std::streamoff* offset) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(*offset);
    ServerLogTotals totals;
    std::string line;
    while (std::getline(in, line)) {
        *offset += static_cast<std::streamoff>(line.size() + 1);
        const std::size_t sent = line.find("\"sent\": ");
        if (sent != std::string::npos) {
            totals.sent += std::strtod(line.c_str() + sent + 8, nullptr);
        }
        const std::size_t seconds = line.find("\"seconds\": ");
        if (seconds != std::string::npos && line.find("\"command\": \"VYNIDLE\"") == std::string::npos) {
            totals.seconds += std::strtod(line.c_str() + seconds + 11, nullptr);
        }
    }
    return totals;
}

inline std::streamoff LogEnd(const std::string& log) {
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// One logon of the server store to the server as alice over plain IMAP; logged off by End or at
// the end of the object (before the thread system ends).
class StoreBenchLogon {
public:
    explicit StoreBenchLogon(const MailboxBenchServer& server) {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        if (!server.Serving() || TlsLibraryInit() != 0) {
            return;
        }
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, "bench", kStoreProviderUid, MAPI_STORE_PROVIDER);
        SetFirstLogonFlag(true);
        ConnectionSettings settings;
        settings.context = &context_;
        settings.host = u"127.0.0.1";
        settings.port = static_cast<std::uint16_t>(std::stoi(server.ImapPort()));
        settings.user = u"alice";
        settings.password = u"alicepw";
        settings.authenticationMethod = kAuthLogin;
        context_.SetConnectionSettings(settings);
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
        if (OpenRemoteStore(context_, settings, support_, values, false, &opened) == S_OK) {
            store_ = static_cast<CMsgStore*>(opened);
        }
    }
    ~StoreBenchLogon() { End(); }
    StoreBenchLogon(const StoreBenchLogon&) = delete;
    StoreBenchLogon& operator=(const StoreBenchLogon&) = delete;

    CMsgStore* Store() const { return store_; }
    ProfileContext& Context() { return context_; }

    // A folder of the store by its number (the session's numbers: ProfileContext::SessionFolderId),
    // opened with the access asked; null when it did not open.
    IMAPIFolder* OpenFolder(ULONG number, ULONG flags = 0) {
        StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), number);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, flags, &type,
                                     &object))) {
            return nullptr;
        }
        return static_cast<IMAPIFolder*>(object);
    }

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
    }

private:
    mapi::host::MapiHost host_;
    LPMAPISUP support_ = nullptr;
    ProfileContext context_;
    CMsgStore* store_ = nullptr;
};

// The reply delays of a benchmark: none and 1 ms, in microseconds; one round a repetition, timed
// by the benchmark itself.
inline void Delays(benchmark::internal::Benchmark* b) {
    b->ArgName("delay_us")->Arg(0)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

// A benchmark program's main: the store needs the thread system, the start-up thread its main
// thread. `end` logs off and stops the servers before the thread system ends.
inline int RunWithThreadSystem(int argc, char** argv, const std::function<void()>& end) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    InitThreadSystem();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    end();
    Thread::WaitForThreads(0, 5000);
    ShutdownThreadSystem();
    return 0;
}

}  // namespace sorvan::bench

#endif  // SORVAN_BENCH_MAILBOX_BENCH_SUPPORT_H
