// The loopback HTTP server that Outlook's Internet free/busy "Read URL" points at while the
// library is loaded: GET /<segment>/<address> answers a VCALENDAR with one VFREEBUSY for the
// window from seven days before to ninety days after the request.
//
// One thread serves every connection with poll: at most 64 connections are open (a new one drops
// the oldest), each gets 2 s in all for its request line (at most 4096 bytes) and 2 s more for
// its answer, so neither a slow nor a silent client holds the others up. The thread also binds:
// up to ten attempts on random ports, each after a 1 s wait, and publishes the Read URL once
// bound, so that the library's start-up does not wait for it. Its own stop wakes it at once; the
// thread system's process-wide stop flag, which wakes nothing, is seen within the poll's 500 ms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mapi/freebusy/freebusy_cache.h"
#include "mapi/freebusy/freebusy_registry.h"

namespace sorvan {

// The person's blocks for [start, end] in seconds since 1970, appended; false when nothing is
// known (the answer is 404 "No information available").
using FreeBusyPeriods = std::function<bool(const std::string& address, std::int64_t start, std::int64_t end,
                                           std::vector<FreeBusyBlock>* blocks)>;

// "Sun, 6 Nov 1994 08:49:37 GMT" of a time in seconds since 1970.
std::string FormatHttpDate(std::int64_t seconds);

// The whole answer (status line, header and body) to one request line. `complete` is false when
// the line did not end with CR LF within 4096 bytes. Only an address that IsValidEmailAddress
// accepts reaches `periods`.
std::string AnswerRequestLine(std::string_view line, bool complete, std::string_view segment,
                              const FreeBusyPeriods& periods, std::int64_t now);

// The answer to what a connection delivered before it closed: its first line, when one ends with
// CR LF within the first 4096 bytes.
std::string HandleRequest(std::string_view received, std::string_view segment, const FreeBusyPeriods& periods,
                          std::int64_t now);

// The blocks of the live store wrapper's profile through a FreeBusyCache for the request.
FreeBusyPeriods StoreWrapperPeriods();

class FreeBusyServer {
public:
    static constexpr int kAttempts = 10;
    static constexpr std::uint32_t kAttemptWaitMs = 1000;
    static constexpr std::uint32_t kWaitSliceMs = 100;
    static constexpr std::size_t kMaxConnections = 64;
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr int kRequestMs = 2000;
    static constexpr int kAnswerMs = 2000;
    static constexpr int kPollMs = 500;

    // `publish`: whether the bound URL goes to the registry as Outlook's Read URL.
    FreeBusyServer(FreeBusyPeriods periods, bool publish);
    // Stops the thread, then puts Outlook's Read URL back when it is still this server's.
    ~FreeBusyServer();
    FreeBusyServer(const FreeBusyServer&) = delete;
    FreeBusyServer& operator=(const FreeBusyServer&) = delete;

    // Starts the thread, which binds and serves; returns at once.
    void Start();
    // The URL template once bound, waiting at most `ms`; empty when not bound by then.
    std::string WaitForUrl(int ms);
    std::uint16_t Port() const { return port_.load(); }
    // Whether the thread serves: bound, and no stop seen yet (its own, or the thread system's
    // process-wide one, seen within kPollMs).
    bool Serving() const { return serving_.load(); }
    const std::string& Segment() const { return segment_; }

private:
    struct Connection;
    void Run();
    bool StopRequested() const;
    bool Bind();
    void Serve();
    // Reads, answers and sends what the connection allows now; true when it is done with.
    bool Step(Connection& connection, short events, std::int64_t seconds);

    FreeBusyPeriods periods_;
    const bool publish_;
    std::string segment_;
    std::atomic<std::uint16_t> port_{0};
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};
    std::mutex urlLock_;
    std::condition_variable urlSet_;
    std::string url_;
    DisplacedReadUrls displaced_;
    bool bindDone_ = false;
    std::thread thread_;
};

// The global start-up's step and its undoing: the process's one server over the live store
// wrapper, publishing its Read URL.
bool StartFreeBusyServer();
void StopFreeBusyServer();
// The process's server (null when none).
FreeBusyServer* RunningFreeBusyServer();

}  // namespace sorvan
