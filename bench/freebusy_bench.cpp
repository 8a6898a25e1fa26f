// The free/busy server's requests per second with 1 and 16 clients, the back end answering from
// memory, beside Python's http.server serving the same bytes (the same client for both); then end
// to end on the mailbox test server: each request through the cache's VYNREADFBS to the server,
// which expands the seeded events (alice's calendars of the extras), beside the provider's COM
// objects asked for 90 days of the same calendar in the same process. And the enumerator's gap
// filling over 10,000 nested and adjacent blocks beside a std::sort and merge of the same blocks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/freebusy/freebusy_com.h"
#include "mapi/freebusy/freebusy_server.h"
#include "platform/win32/test_hooks.h"

namespace {

using namespace sorvan;

// Times free/busy lookups over HTTP and through COM objects, then the filling of gaps between
// blocks. Servers holds our HTTP server, fed by MemoryPeriods, and a Python child process that
// serves a saved copy of the same body; Requests drives either of them with a new connection per
// iteration. SeededStore gives the two mailbox benchmarks one shared logon, which BackEndSource
// turns into replies for a FreeBusyCache. The last two benchmarks run on the same generated
// blocks. main hands Servers::Stop to the benchmark runner, because the child process and its
// folder need explicit cleanup.
constexpr std::int64_t kNow = 1700000000;

// A GET on a fresh connection, read to the server's close; the answer's bytes (0 on failure).
std::size_t Get(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // A server that goes silent ends the read after 10 seconds instead of hanging the run.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection the peer has already closed into a failed send; without
        // it SIGPIPE would end the whole benchmark process.
        if (::send(fd, static_cast<const void*>(request.data()), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            // recv gives 0 at the server's close and -1 on an error or timeout, and both end the
            // loop. The total covers the status line and headers as well as the body.
            for (ssize_t got; (got = ::recv(fd, static_cast<void*>(buffer), sizeof buffer, 0)) > 0;) {
                total += static_cast<std::size_t>(got);
            }
        }
    }
    ::close(fd);
    return total;
}

// Four weeks of a working day's meetings.
bool MemoryPeriods(const std::string&, std::int64_t, std::int64_t, std::vector<FreeBusyBlock>* blocks) {
    // The requested window is ignored: each call yields the same 28 * 4 = 112 blocks. Meetings
    // last an hour and start two hours apart, so day 0 has them at kNow + 0, 7200, 14400 and 21600
    // seconds, with statuses 1, 2, 3 and 1.
    for (int day = 0; day < 28; ++day) {
        for (int slot = 0; slot < 4; ++slot) {
            std::int32_t start = 0;
            std::int32_t end = 0;
            const std::int64_t at = kNow + day * 86400 + slot * 7200;
            (void)UnixTimeToMinutes(at, &start);
            (void)UnixTimeToMinutes(at + 3600, &end);
            blocks->push_back({start, end, static_cast<std::uint8_t>(1 + slot % 3)});
        }
    }
    return true;
}

// The two HTTP servers, shared by all the threads of a benchmark. The class has no destructor of
// its own, so the child process and the temporary folder go away only through Stop().
class Servers {
public:
    static Servers& Get() {
        // A function static is built once, on first use; with 16 threads the others wait here
        // until the constructor has finished.
        static Servers servers;
        return servers;
    }
    std::uint16_t Ours() const { return server_ != nullptr ? server_->Port() : 0; }
    std::string OursPath() const {
        return "/" + (server_ != nullptr ? server_->Segment() : "") + "/alice@localhost";
    }
    std::uint16_t Python() const { return pythonPort_; }
    static void Stop() {
        // Python is stopped and reaped before its folder is deleted, since it serves from there.
        // The members are reset on the way, so a second call finds nothing left to do.
        Servers& servers = Get();
        servers.server_.reset();
        // The test matters: python_ is -1 before the fork and after a failed one, and kill() with
        // -1 would signal every process this user may signal.
        if (servers.python_ > 0) {
            ::kill(servers.python_, SIGTERM);
            ::waitpid(servers.python_, nullptr, 0);
            servers.python_ = -1;
        }
        if (!servers.folder_.empty()) {
            (void)std::system(("rm -rf " + bench::Quoted(servers.folder_)).c_str());
            servers.folder_.clear();
        }
    }

private:
    Servers() {
        // While the hook is set, a sleep returns at once with 0, so starting the server does not
        // wait one out. The empty hook set afterwards takes it away again.
        win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
        server_ = std::make_unique<FreeBusyServer>(MemoryPeriods, false);
        server_->Start();
        (void)server_->WaitForUrl(30000);
        win32::test::SetSleepHook({});
        // The same bytes as a file for Python's server.
        const std::string body = FetchBody(server_->Port(), OursPath());
        char base[] = "/tmp/sorvan_freebusy_bench_XXXXXX";
        // Without a folder pythonPort_ stays 0, which Requests reports as a server that did not
        // start; our own server can still be measured.
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        // The file lies at folder/segment/alice@localhost, so OursPath() is a valid request path
        // on both servers. The temporary ofstream is closed at the end of its statement, which
        // puts the body on disk before Python starts.
        folder_ = base;
        ::mkdir((folder_ + "/" + server_->Segment()).c_str(), 0700);
        std::ofstream(folder_ + OursPath(), std::ios::binary) << body;
        pythonPort_ = FreePort();
        python_ = ::fork();
        // Only the child enters this branch. If execl fails, _exit ends the child without running
        // the parent's exit handlers or flushing its copied buffers a second time.
        if (python_ == 0) {
            // Its line per request would drown the results.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            const std::string port = std::to_string(pythonPort_);
            ::execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                    "--directory", folder_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Connections are refused until Python listens, and Get then returns 0. At most 100 tries
        // with 50 ms between them give it about 5 seconds. The :: is needed because inside the
        // class Get names the static method.
        for (int k = 0; k < 100 && ::Get(pythonPort_, OursPath()) == 0; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static std::string FetchBody(std::uint16_t port, const std::string& path) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
            (void)::send(fd, static_cast<const void*>(request.data()), request.size(), MSG_NOSIGNAL);
            char buffer[16384];
            for (ssize_t got; (got = ::recv(fd, static_cast<void*>(buffer), sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        // The body starts after the first empty line, four characters past its position; an answer
        // without one gives an empty body.
        const std::size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }

    static std::uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        // sin_port stays 0, which makes the kernel pick an unused port at bind; getsockname then
        // reads back which one it chose.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    std::unique_ptr<FreeBusyServer> server_;
    std::string folder_;
    pid_t python_ = -1;
    std::uint16_t pythonPort_ = 0;
};

// The loop shared by the HTTP benchmarks. Callers pass port 0 for a server that is not there; each
// thread counts its own requests and bytes, and the library adds them up.
void Requests(benchmark::State& state, std::uint16_t port, const std::string& path) {
    if (port == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t got = Get(port, path);
        if (got == 0) {
            // SkipWithError only marks the run as failed, so the return is needed to leave the
            // loop.
            state.SkipWithError("no answer");
            return;
        }
        bytes += got;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_FreeBusyServerFromMemory(benchmark::State& state) {
    Requests(state, Servers::Get().Ours(), Servers::Get().OursPath());
}
// Real time is used because the work is done in the server while the client mostly waits; the
// client's CPU time would make the rate look far too high.
BENCHMARK(BM_FreeBusyServerFromMemory)->Threads(1)->Threads(16)->UseRealTime();

void BM_PythonHttpServerSameBytes(benchmark::State& state) {
    Requests(state, Servers::Get().Python(), Servers::Get().OursPath());
}
BENCHMARK(BM_PythonHttpServerSameBytes)->Threads(1)->Threads(16)->UseRealTime();

// The cache's source over the logged-on store's back end.
class BackEndSource final : public FreeBusyReplySource {
public:
    // The store is borrowed, not owned, and must outlive this source.
    explicit BackEndSource(CMsgStore* store) : store_(store) {}
    bool Online() override { return true; }
    bool Query(std::int64_t start, std::int64_t end, const std::string& address,
               std::string* reply) override {
        CBackEnd* backEnd = store_->BackEnd();
        // Held until the reply is copied, so that the command and the reading of its raw response
        // stay together when several threads share the back end.
        CBackEnd::ScopedLock lock(backEnd);
        if (FAILED(backEnd->ReadFreeBusy(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end),
                                         address.c_str()))) {
            return false;
        }
        std::unique_ptr<StringStream> stream = backEnd->ReadRawResponse();
        if (stream == nullptr) {
            return false;
        }
        // Only the text from the stream's current position onwards is the reply; what lies before
        // it is left out.
        reply->assign(stream->Text().substr(static_cast<std::size_t>(stream->Position())));
        return true;
    }

private:
    CMsgStore* store_;
};

// The store of one logon to the mailbox test server seeded with the extras, one server for both
// roads; null (the benchmark skipped) when there is none.
CMsgStore* SeededStore(benchmark::State& state) {
    // Order matters: the session needs the server's port, and statics are destroyed in reverse, so
    // the logon ends before the server does.
    static bench::MailboxBenchServer mailbox(1, 1, "--extras");
    static bench::StoreSession session(mailbox.ImapPort());
    if (!mailbox.Serving() || session.Store() == nullptr) {
        state.SkipWithError("no mailbox server or no logon");
        return nullptr;
    }
    return session.Store();
}

void BM_FreeBusyServerOnTheMailboxServer(benchmark::State& state) {
    CMsgStore* store = SeededStore(state);
    if (store == nullptr) {
        return;
    }
    FreeBusyServer server(
        [store](const std::string& address, std::int64_t start, std::int64_t end,
                std::vector<FreeBusyBlock>* blocks) {
            // Each request builds its own cache and source over the shared store. Any result but
            // kFailed counts as an answer.
            FreeBusyCache cache(std::make_unique<BackEndSource>(store), "", "bench", "127.0.0.1", address);
            return cache.Fetch(blocks, start, end) != FreeBusyCache::kFailed;
        },
        false);
    win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    // The library may call this function several times while it settles the iteration count. Each
    // call starts its own server, outside the timed loop.
    server.Start();
    const bool bound = !server.WaitForUrl(30000).empty();
    win32::test::SetSleepHook({});
    if (!bound) {
        state.SkipWithError("the server did not bind");
        return;
    }
    Requests(state, server.Port(), "/" + server.Segment() + "/alice@localhost");
}
BENCHMARK(BM_FreeBusyServerOnTheMailboxServer)->UseRealTime();

// The provider's road for the same person: a data object over the cache, 90 days from now read
// 64 blocks at a time, gaps filled.
void BM_FreeBusyObjectsOnTheMailboxServer(benchmark::State& state) {
    CMsgStore* store = SeededStore(state);
    if (store == nullptr) {
        return;
    }
    static com::ClassTable table(FreeBusyClassEntries(), GUID{}, "bench", {});
    // The window starts at the real current time, not at kNow, and spans 90 * 1440 = 129,600
    // minutes.
    std::int32_t now = 0;
    (void)UnixTimeToMinutes(static_cast<std::int64_t>(std::time(nullptr)), &now);
    std::size_t blocks = 0;
    for (auto _ : state) {
        IFreeBusyData* data = nullptr;
        IEnumFBBlock* enumerator = nullptr;
        // The || stops at the first failure, so EnumBlocks is called only on an object that was
        // really created.
        if (CreateFreeBusyData(
                table,
                std::make_unique<FreeBusyCache>(std::make_unique<BackEndSource>(store), "", "bench",
                                                "127.0.0.1", "alice@localhost"),
                &data) != S_OK ||
            data->EnumBlocks(&enumerator, FreeBusyMinutesToFileTime(now),
                             FreeBusyMinutesToFileTime(now + 90 * 1440)) != S_OK) {
            state.SkipWithError("no blocks");
            return;
        }
        FBBlock_1 batch[64];
        LONG fetched = 0;
        // S_OK means a full batch, and a short last one ends the loop. With 150 blocks, two rounds
        // add 64 each and the remaining 22 are added below the loop.
        while (enumerator->Next(64, batch, &fetched) == S_OK) {
            blocks += static_cast<std::size_t>(fetched);
        }
        blocks += static_cast<std::size_t>(fetched);
        enumerator->Release();
        data->Release();
    }
    state.SetItemsProcessed(state.iterations());
    // kAvgIterations divides the total by the iterations, so the counter shows the blocks of one
    // 90-day read, filled gaps included.
    state.counters["blocks"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FreeBusyObjectsOnTheMailboxServer)->UseRealTime();

// 10,000 blocks: runs of adjacent meetings, each with a shorter one nested in it, out of order.
std::vector<FreeBusyBlock> NestedAndAdjacent() {
    std::vector<FreeBusyBlock> blocks;
    std::uint32_t seed = 12345;
    for (std::int32_t at = 0; blocks.size() < 10000;) {
        // A fixed seed with unsigned wraparound gives the same blocks in every run and in both
        // benchmarks that use them.
        seed = seed * 1103515245 + 12345;
        // Lengths run from 15 to 74 minutes, so the nested block, 10 minutes shorter, still lasts
        // at least 5. The first seed gives 71: blocks 0-71 and 5-66, then a gap of 30, and the
        // next pair starts at 101.
        const std::int32_t length = 15 + static_cast<std::int32_t>(seed >> 16) % 60;
        blocks.push_back({at, at + length, 2});
        blocks.push_back({at + 5, at + length - 5, 1});
        at += (seed >> 8) % 3 == 0 ? length + 30 : length;  // adjacent two times in three
    }
    // Now the latest pair comes first, and in each pair the nested block stands before the one
    // around it.
    std::reverse(blocks.begin(), blocks.end());
    return blocks;
}

void BM_GapFillNestedAndAdjacent(benchmark::State& state) {
    const std::vector<FreeBusyBlock> blocks = NestedAndAdjacent();
    // front() is the nested block of the last pair, which ends 5 minutes before its outer one. The
    // window therefore closes 55 minutes after the last meeting and leaves a free span at the end.
    const std::int32_t to = blocks.front().end + 60;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FillFreeBusyGaps(blocks, 0, to));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks.size()));
}
BENCHMARK(BM_GapFillNestedAndAdjacent);

// The reference: the blocks sorted by start with std::sort, merged into busy spans, the free
// spans between them.
void BM_SortAndMergeReference(benchmark::State& state) {
    const std::vector<FreeBusyBlock> blocks = NestedAndAdjacent();
    const std::int32_t to = blocks.front().end + 60;
    for (auto _ : state) {
        // Sorting happens in place, so each iteration needs a fresh unsorted copy; its cost is
        // part of the measured time.
        std::vector<FreeBusyBlock> sorted = blocks;
        std::sort(sorted.begin(), sorted.end(),
                  [](const FreeBusyBlock& a, const FreeBusyBlock& b) { return a.start < b.start; });
        std::vector<FreeBusyBlock> spans;
        std::int32_t cursor = 0;
        // cursor is the end of all busy time so far. For 0-71, 5-66 and a next start at 101, the
        // first block opens a span, the second leaves its end at 71, and the third adds the free
        // span 71-101 before its own.
        for (const FreeBusyBlock& block : sorted) {
            if (block.start > cursor) {
                spans.push_back({cursor, block.start, 0});
            }
            // Status 0 marks a free span, and the generated blocks carry only 1 or 2. A block that
            // touches or overlaps the last busy span extends it, and the span keeps the status of
            // its first block.
            if (spans.empty() || spans.back().status == 0) {
                spans.push_back(block);
            } else {
                spans.back().end = std::max(spans.back().end, block.end);
            }
            cursor = std::max(cursor, block.end);
        }
        if (cursor < to) {
            spans.push_back({cursor, to, 0});
        }
        benchmark::DoNotOptimize(spans);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks.size()));
}
BENCHMARK(BM_SortAndMergeReference);

}  // namespace

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, [] { Servers::Stop(); });
}
