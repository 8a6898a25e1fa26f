// From push to sink: bursts of 1, 10 and 1,000 messages delivered to a watched Inbox, timed from
// the first delivery until the receiving client has heard of every one.
//
// The store's side (BM_StoreBurst): the server store logged on to the mailbox test server
// (tests/server/mailbox_server.py) over plain IMAP, its Inbox open with a contents view read once
// and advised (fnevTableModified), the store advised for new mail; the open Inbox is watched over
// the store's own idle connection. A round runs bench/notify_imaplib.py's "deliver" as a child,
// which delivers the burst through the server's control port one message after another (as
// another client's APPEND) and tells the monotonic time of its first delivery; the round ends
// when the sink has had one NEWMAIL and one TABLE_ROW_ADDED for each message (the later of the
// two last arrivals). The messages are removed again between rounds, outside the time.
//
// The peer (BM_ImaplibIdleBurst): Python's imaplib in IDLE on Dovecot (tests/peers/dovecot.py),
// notify_imaplib.py's "idle", whose child APPENDs the same messages over a second connection one
// after another; a round ends when the IDLE connection has read EXISTS grown by the burst. The
// Inbox is emptied between rounds, outside the time.
//
// Both children read the same clock (CLOCK_MONOTONIC), so the start is taken by the deliverer and
// the end by the receiver. The counter "delivering" is the part of a round the deliverer took,
// from its first request to its last answer: what remains is the time from the last delivery to
// the client's hearing of it.
//
// This binary starts both servers once for all its benchmarks and stops them at its end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/common/backend/back_end.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

using bench::Python;
using bench::Quoted;
using bench::Run;
using Clock = std::chrono::steady_clock;

constexpr auto kRoundLimit = std::chrono::seconds(120);

std::string Script() {
    return bench::SourcePath("bench/notify_imaplib.py");
}

double Seconds(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Rounds a benchmark runs for a burst: more for the small ones, whose rounds are short.
int RoundsFor(std::int64_t burst) {
    return burst >= 1000 ? 1 : burst >= 10 ? 5 : 10;
}

// Each round starts after this long without events, on both sides: longer than the store's
// processor pauses within a burst (1.5 s, letting it gather), so that a round's first delivery
// finds it waiting, as mail after a quiet time does.
constexpr auto kQuiet = std::chrono::milliseconds(1600);

// ---- The peer's side.

void BM_ImaplibIdleBurst(benchmark::State& state) {
    const bench::DovecotBenchServer& dovecot = bench::DovecotBenchServer::Get();
    if (dovecot.ImapPort().empty()) {
        state.SkipWithError("Dovecot did not start (tests/peers/dovecot.py)");
        return;
    }
    const std::string out = Run(Python() + " " + Quoted(Script()) + " idle --port " + dovecot.ImapPort() +
                                " --count " + std::to_string(state.range(0)) + " --rounds " +
                                std::to_string(state.max_iterations) + " --quiet " +
                                std::to_string(std::chrono::duration<double>(kQuiet).count()));
    std::istringstream lines(out);
    std::vector<std::pair<double, double>> rounds;
    double seconds = 0;
    double delivering = 0;
    while (lines >> seconds >> delivering) {
        rounds.emplace_back(seconds, delivering);
    }
    if (rounds.size() != static_cast<std::size_t>(state.max_iterations)) {
        state.SkipWithError("notify_imaplib.py idle did not run");
        return;
    }
    double delivered = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        state.SetIterationTime(rounds[k].first);
        delivered += rounds[k].second;
        ++k;
    }
    state.counters["delivering"] = benchmark::Counter(delivered, benchmark::Counter::kAvgIterations);
    state.counters["messages"] = static_cast<double>(state.range(0));
}

// ---- The store's side.

// What the store and the Inbox's view tell, counted since Reset, with the time of the last new
// mail and the last added row.
class BurstSink final : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    // Lives as long as the session that advises it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            for (ULONG k = 0; k < cNotif; ++k) {
                const NOTIFICATION& n = lpNotifications[k];
                if (n.ulEventType == fnevNewMail) {
                    ++newMail_;
                    lastNewMail_ = now;
                } else if (n.ulEventType == fnevTableModified) {
                    switch (n.info.tab.ulTableEvent) {
                    case TABLE_ROW_ADDED:
                        ++added_;
                        lastAdded_ = now;
                        break;
                    case TABLE_RELOAD:
                    case TABLE_CHANGED:
                        ++reloads_;
                        break;
                    default:
                        break;
                    }
                }
            }
        }
        changed_.notify_all();
        return 0;
    }

    void Reset() {
        std::lock_guard lock(mutex_);
        newMail_ = added_ = reloads_ = 0;
    }

    // When the last new mail and the last added row of a burst came.
    struct Heard {
        Clock::time_point newMail;
        Clock::time_point row;
    };

    // Waits (bounded) until `count` new mails and as many added rows came; nothing when the wait
    // ran out or the view was reloaded instead.
    std::optional<Heard> WaitForBurst(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, Clock::now() + kRoundLimit,
                                 [&] { return (newMail_ >= count && added_ >= count) || reloads_ > 0; }) ||
            reloads_ > 0) {
            return std::nullopt;
        }
        return Heard{lastNewMail_, lastAdded_};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t newMail_ = 0;
    std::size_t added_ = 0;
    std::size_t reloads_ = 0;
    Clock::time_point lastNewMail_;
    Clock::time_point lastAdded_;
};

// The "+" lines of the server's idle connections in effect so far (its command log).
std::size_t WatchLines(const std::string& log) {
    std::ifstream in(log, std::ios::binary);
    std::size_t count = 0;
    std::string line;
    while (std::getline(in, line)) {
        count += line.find("\"idle_line\": \"+ ") != std::string::npos ? 1 : 0;
    }
    return count;
}

// The mailbox server with an empty mailbox and the store logged on to it, its Inbox open and
// watched with an advised view; made on first use, ended when the program ends.
class Session {
public:
    static Session& Get() {
        static Session session;
        made_ = &session;
        return session;
    }
    static void EndMade() {
        if (made_ != nullptr) {
            made_->End();
        }
    }

    bool Ready() const { return view_ != nullptr; }
    BurstSink& Sink() { return sink_; }
    const std::string& ControlPort() const { return server_.ControlPort(); }

    // The rows of the Inbox's view.
    ULONG Rows() {
        CBackEnd::ScopedLock lock(logon_->Store()->BackEnd());
        ULONG rows = 0;
        return SUCCEEDED(view_->GetRowCount(0, &rows)) ? rows : ~0u;
    }

    // Waits (bounded) until the view has `rows` rows.
    bool WaitForRows(ULONG rows) {
        const Clock::time_point deadline = Clock::now() + kRoundLimit;
        while (Rows() != rows) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The queue entries the store's processor has dispatched so far.
    std::uint64_t Processed() const { return logon_->Store()->ProcessedNotifications(); }

    // Waits (bounded) until the store's processor has had nothing to do for kQuiet: its queue
    // empty and no entry dispatched meanwhile.
    bool WaitQuiet() {
        CMsgStore* store = logon_->Store();
        const Clock::time_point deadline = Clock::now() + kRoundLimit;
        std::uint64_t processed = store->ProcessedNotifications();
        Clock::time_point since = Clock::now();
        while (Clock::now() - since < kQuiet) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (store->ProcessedNotifications() != processed || store->QueuedNotifications() != 0) {
                processed = store->ProcessedNotifications();
                since = Clock::now();
            }
        }
        return true;
    }

private:
    Session() {
        if (!server_.Serving()) {
            return;
        }
        const std::size_t watches = WatchLines(server_.LogPath());
        logon_ = std::make_unique<bench::StoreSession>(server_.ImapPort());
        CMsgStore* store = logon_->Store();
        if (store == nullptr ||
            FAILED(store->Advise(0, nullptr, fnevNewMail, &sink_, &storeConnection_))) {
            return;
        }
        inbox_ = logon_->OpenInbox();
        LPMAPITABLE view = nullptr;
        if (inbox_ == nullptr || FAILED(inbox_->GetContentsTable(0, &view))) {
            return;
        }
        SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_MESSAGE_FLAGS}};
        LPSRowSet rows = nullptr;
        if (FAILED(view->SetColumns(columns.AsTagArray(), 0)) || FAILED(view->QueryRows(50, 0, &rows))) {
            view->Release();
            return;
        }
        FreeProws(rows);
        if (FAILED(view->Advise(fnevTableModified, &sink_, &viewConnection_))) {
            view->Release();
            return;
        }
        // The open Inbox is watched once the server has its "+" line in effect.
        const Clock::time_point deadline = Clock::now() + kRoundLimit;
        while (WatchLines(server_.LogPath()) <= watches) {
            if (Clock::now() >= deadline) {
                view->Release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        view_ = view;
    }
    ~Session() { End(); }

    void End() {
        if (view_ != nullptr) {
            (void)view_->Unadvise(viewConnection_);
            view_->Release();
            view_ = nullptr;
        }
        if (inbox_ != nullptr) {
            inbox_->Release();
            inbox_ = nullptr;
        }
        if (logon_ != nullptr) {
            if (storeConnection_ != 0 && logon_->Store() != nullptr) {
                (void)logon_->Store()->Unadvise(storeConnection_);
            }
            logon_.reset();
        }
        server_.Stop();
    }

    static inline Session* made_ = nullptr;

    bench::MailboxBenchServer server_;
    std::unique_ptr<bench::StoreSession> logon_;
    BurstSink sink_;
    ULONG_PTR storeConnection_ = 0;
    ULONG_PTR viewConnection_ = 0;
    IMAPIFolder* inbox_ = nullptr;
    LPMAPITABLE view_ = nullptr;
};

void BM_StoreBurst(benchmark::State& state) {
    Session& session = Session::Get();
    if (!session.Ready()) {
        state.SkipWithError("the store did not open and watch the Inbox of the mailbox test server");
        return;
    }
    const auto burst = static_cast<std::size_t>(state.range(0));
    // The pause of the argument for this benchmark only.
    struct PauseGuard {
        explicit PauseGuard(std::int64_t ms) { CMsgStore::SetLonePause(std::chrono::milliseconds(ms)); }
        ~PauseGuard() { CMsgStore::SetLonePause(std::chrono::milliseconds(1500)); }
    } pause(state.range(1));
    const std::string deliver = Python() + " " + Quoted(Script()) + " deliver --control-port " +
                                session.ControlPort() + " --count " + std::to_string(burst);
    const std::string remove =
        Python() + " " + Quoted(Script()) + " delete --control-port " + session.ControlPort();
    double delivered = 0;
    double newMail = 0;
    double row = 0;
    double entries = 0;
    const ULONG rows = session.Rows();
    for (auto _ : state) {
        if (!session.WaitQuiet()) {
            state.SkipWithError("the store's processor did not go quiet");
            return;
        }
        session.Sink().Reset();
        const std::uint64_t processedBefore = session.Processed();
        FILE* child = ::popen(deliver.c_str(), "r");
        if (child == nullptr) {
            state.SkipWithError("notify_imaplib.py deliver did not start");
            return;
        }
        const std::optional<BurstSink::Heard> heard = session.Sink().WaitForBurst(burst);
        std::string out;
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, child) != nullptr) {
            out += chunk;
        }
        const bool ran = ::pclose(child) == 0;
        std::istringstream words(out);
        double start = 0;
        double last = 0;
        words >> start >> last;
        std::string uids;
        std::getline(words, uids);
        if (!ran || start == 0 || uids.find_first_not_of(' ') == std::string::npos) {
            state.SkipWithError("notify_imaplib.py deliver failed");
            return;
        }
        if (!heard) {
            state.SkipWithError("the sink did not hear the whole burst (or the view was reloaded)");
            return;
        }
        state.SetIterationTime(Seconds(std::max(heard->newMail, heard->row)) - start);
        delivered += last - start;
        entries += static_cast<double>(session.Processed() - processedBefore);
        newMail += Seconds(heard->newMail) - start;
        row += Seconds(heard->row) - start;
        // The Inbox as it was, outside the time.
        if (!Run(remove + uids + " && echo removed").empty() && session.WaitForRows(rows)) {
            continue;
        }
        state.SkipWithError("the burst's messages did not go again");
        return;
    }
    state.counters["delivering"] = benchmark::Counter(delivered, benchmark::Counter::kAvgIterations);
    state.counters["last_new_mail"] = benchmark::Counter(newMail, benchmark::Counter::kAvgIterations);
    state.counters["last_row"] = benchmark::Counter(row, benchmark::Counter::kAvgIterations);
    state.counters["entries"] = benchmark::Counter(entries, benchmark::Counter::kAvgIterations);
    state.counters["messages"] = static_cast<double>(burst);
}

// Bursts of 1, 10 and 1,000 messages; each a round of its own, the small ones repeated.
void Bursts(benchmark::internal::Benchmark* b) {
    b->ArgName("burst")->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The store's side with its processor's pause for bursts as it is (1.5 s after an entry alone in its
// queue, once 64 entries came in a row) and none.
void StoreBursts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"burst", "pause_ms"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StoreBurst)->Apply(StoreBursts)->Args({1, 1500})->Iterations(RoundsFor(1));
BENCHMARK(BM_StoreBurst)->Apply(StoreBursts)->Args({10, 1500})->Iterations(RoundsFor(10));
BENCHMARK(BM_StoreBurst)->Apply(StoreBursts)->Args({1000, 1500})->Iterations(RoundsFor(1000));
BENCHMARK(BM_StoreBurst)->Apply(StoreBursts)->Args({1, 0})->Iterations(RoundsFor(1));
BENCHMARK(BM_StoreBurst)->Apply(StoreBursts)->Args({10, 0})->Iterations(RoundsFor(10));
BENCHMARK(BM_StoreBurst)->Apply(StoreBursts)->Args({1000, 0})->Iterations(RoundsFor(1000));
BENCHMARK(BM_ImaplibIdleBurst)->Apply(Bursts)->Arg(1)->Iterations(RoundsFor(1));
BENCHMARK(BM_ImaplibIdleBurst)->Apply(Bursts)->Arg(10)->Iterations(RoundsFor(10));
BENCHMARK(BM_ImaplibIdleBurst)->Apply(Bursts)->Arg(1000)->Iterations(RoundsFor(1000));

}  // namespace
}  // namespace sorvan

// The store's side needs the thread system, the start-up thread its main thread; the Inbox's
// view and folder go, and Dovecot stops, before the store is logged off.
int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, [] {
        sorvan::Session::EndMade();
        sorvan::bench::DovecotBenchServer::StopStarted();
    });
}
