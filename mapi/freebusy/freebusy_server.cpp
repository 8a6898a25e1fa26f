/*
 * Serves people's free/busy times as iCalendar text over HTTP on the loopback address. A single
 * thread binds a random port, publishes the URL and runs a poll loop; request bytes gather in a
 * connection until its line is complete, then the line is decoded, checked and answered from the
 * periods callback. That callback runs on the same thread, so a slow one holds up all connections.
 * The URL and the bind result are shared with other threads under urlLock_, and the stop flags are
 * atomic. The destructor stops and joins the thread before it takes the URL back.
 */
#include "mapi/freebusy/freebusy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <utility>

#include "lib/base/stream/string_stream.h"
#include "lib/base/text/email_address.h"
#include "lib/base/text/random.h"
#include "lib/base/thread/thread.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/period_value.h"
#include "mapi/freebusy/freebusy_registry.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/branding.h"
#include "platform/win32/sync.h"

namespace sorvan {

namespace {

constexpr std::int64_t kWindowBefore = 604800;  // 7 days
constexpr std::int64_t kWindowAfter = 7776000;  // 90 days
constexpr std::int32_t kMethodPublish = 1;
constexpr std::int32_t kFbTypeUnavailable = 2;
constexpr std::int32_t kFbTypeTentative = 3;
constexpr char kPlainText[] = "text/plain; charset=us-ascii";

// Ends the answer, and reads away what the client sent beyond its line (up to 64 KiB), so that
// closing does not reset the connection before the client has read the answer.
void CloseConnection(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    // 16 reads of 4096 bytes make the 64 KiB. None of them waits, so only what has already arrived
    // is taken and a silent client cannot hold the server's thread.
    for (int i = 0; i < 16 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

bool IsSpace(char c) {
    // The cast matters: a byte above 127 may be negative as a char, and isspace is undefined for
    // negative values other than EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A product version that does not parse is shown as 0.0.0, so the header is always well formed.
std::string ServerBanner() {
    const std::optional<VersionNumbers> numbers = ParseProductVersion(SORVAN_PRODUCT_VERSION);
    char text[64] = {};
    std::snprintf(text, sizeof text, "Sorvan-FreeBusy/%u.%u.%u", numbers ? (*numbers)[0] : 0U,
                  numbers ? (*numbers)[1] : 0U, numbers ? (*numbers)[2] : 0U);
    return text;
}

// The banner is built on the first call and then reused. The length counts the body's bytes, and
// "Connection: close" matches the server, which gives one answer per connection.
std::string Reply(const char* status, const char* contentType, std::string_view body, std::int64_t now) {
    static const std::string banner = ServerBanner();
    std::string reply;
    reply.reserve(256 + body.size());
    reply += "HTTP/1.1 ";
    reply += status;
    reply += "\r\nContent-Type: ";
    reply += contentType;
    reply += "\r\nServer: " + banner;
    reply += "\r\nDate: " + FormatHttpDate(now);
    reply += "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    reply += body;
    return reply;
}

std::string BadRequest(const char* reason, std::int64_t now) {
    return Reply("400 Bad Request", kPlainText, std::string("Invalid request: ") + reason + "\r\n", now);
}

std::string NotFound(const char* text, std::int64_t now) {
    return Reply("404 Not Found", kPlainText, std::string(text) + "\r\n", now);
}

Calendar::DateTimeValue* UtcTime(std::int64_t seconds) {
    auto* value = new Calendar::DateTimeValue(seconds, 0);
    return value;
}

// The VCALENDAR of the person's blocks, or empty when nothing is known.
bool BuildCalendar(const std::string& address, const FreeBusyPeriods& periods, std::int64_t now,
                   std::string* text) {
    const std::int64_t start = now - kWindowBefore;
    const std::int64_t end = now + kWindowAfter;
    std::vector<FreeBusyBlock> blocks;
    // False becomes a 404 in AnswerRequestLine. A person who is known but has no blocks is
    // different: that gives a 200 with a VFREEBUSY that lists no periods.
    if (!periods || !periods(address, start, end, &blocks)) {
        return false;
    }
    Calendar::Component calendar(Calendar::kComponentVCalendar);
    calendar.AddTextProperty(Calendar::kPropertyProdId, "-//Sorvan Raruderiz//Sorvan Outlook Connector//EN");
    calendar.AddTextProperty(Calendar::kPropertyVersion, "2.0");
    calendar.AddValueProperty(Calendar::kPropertyMethod, new Calendar::MethodValue(kMethodPublish));
    auto* freeBusy = new Calendar::Component(Calendar::kComponentVFreeBusy);
    // The component is filled after it has been added, so the pointer must still refer to the one
    // inside the calendar.
    calendar.AddComponent(freeBusy);
    freeBusy->AddValueProperty(Calendar::kPropertyDtStamp, UtcTime(now));
    freeBusy->AddValueProperty(Calendar::kPropertyDtStart, UtcTime(start));
    freeBusy->AddValueProperty(Calendar::kPropertyDtEnd, UtcTime(end));
    // Overlapping periods of one type (two meetings at the same time) are one period.
    for (const FreeBusyBlock& block : MergeFreeBusyBlocks(std::move(blocks))) {
        // Free time is not listed; within the start and end given above, a gap between periods
        // means free.
        if (block.status == 0) {
            continue;
        }
        auto* period = new Calendar::PeriodValue(UtcTime(MinutesToUnixTime(block.start)),
                                                 UtcTime(MinutesToUnixTime(block.end)), nullptr);
        Calendar::Property* property = freeBusy->AddValueProperty(Calendar::kPropertyFreeBusy, period);
        if (property == nullptr) {
            continue;
        }
        // Other statuses, such as 2, get no parameter, and iCalendar takes a period without FBTYPE
        // as busy.
        if (block.status == 1) {
            property->SetParameter(Calendar::kParameterFbType, kFbTypeTentative);
        } else if (block.status == 3) {
            property->SetParameter(Calendar::kParameterFbType, kFbTypeUnavailable);
        }
    }
    StringStream stream;
    if (calendar.Write(&stream, nullptr) != 0) {
        return false;
    }
    text->assign(stream.Text());
    return true;
}

}  // namespace

std::string FormatHttpDate(std::int64_t seconds) {
    // The names come from fixed tables in the order of tm_wday and tm_mon, so the process's locale
    // cannot change them.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm fields = {};
    const auto time = static_cast<std::time_t>(seconds);
    if (::gmtime_r(&time, &fields) == nullptr || fields.tm_wday < 0 || fields.tm_wday > 6 ||
        fields.tm_mon < 0 || fields.tm_mon > 11) {
        // With all fields zero the indexes below stay inside the tables, even for a time that
        // gmtime_r cannot convert.
        fields = {};
    }
    char text[64] = {};
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d GMT", kDays[fields.tm_wday], fields.tm_mday,
                  kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min,
                  fields.tm_sec);
    return text;
}

// Checks run from the outside in: line, encoding, method, path, segment, address, and only then is
// the callback asked. With the segment abc1234, the line "GET /abc1234/x HTTP/1.1" gives the
// address x. A wrong segment and a malformed address get the same 404 text.
std::string AnswerRequestLine(std::string_view line, bool complete, std::string_view segment,
                              const FreeBusyPeriods& periods, std::int64_t now) {
    if (!complete || line.size() >= FreeBusyServer::kMaxLine) {
        return BadRequest("unable to read request line", now);
    }
    std::string decoded;
    decoded.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%') {
            decoded += line[i];
            continue;
        }
        // In "%40" the digits 4 and 0 make 64, the at sign, and the index moves past both. A
        // sequence cut off by the end of the line leaves a digit at -1 and is refused.
        const int high = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
        const int low = i + 2 < line.size() ? HexDigit(line[i + 2]) : -1;
        // A zero byte would cut the address short behind every later check.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return BadRequest("invalid URI encoding", now);
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // The whole line is decoded before it is split, so an encoded space ends the path and an
    // encoded slash separates like a plain one.
    std::string_view rest(decoded);
    while (!rest.empty() && IsSpace(rest.front())) {
        rest.remove_prefix(1);
    }
    if (rest.size() < 4 || !EqualNoCase(rest.substr(0, 4), "get ")) {
        return Reply("501 Not Implemented", kPlainText, "Invalid request: only GET method is implemented\r\n",
                     now);
    }
    rest.remove_prefix(4);
    while (!rest.empty() && (IsSpace(rest.front()) || rest.front() == '/')) {
        rest.remove_prefix(1);
    }
    std::size_t pathEnd = 0;
    while (pathEnd < rest.size() && !IsSpace(rest[pathEnd])) {
        ++pathEnd;
    }
    // The path must be followed by white space, as it is before "HTTP/1.1". A line that ends right
    // after the path, or has nothing after GET, is refused here.
    if (pathEnd == rest.size()) {
        return BadRequest("missing argument", now);
    }
    const std::string_view path = rest.substr(0, pathEnd);
    // The length test comes first: it ensures at least one character of address, and it keeps the
    // look at the slash position inside the path. An empty segment matches nothing.
    if (segment.empty() || path.size() <= segment.size() + 1 ||
        !EqualNoCase(path.substr(0, segment.size()), segment) || path[segment.size()] != '/') {
        return NotFound("Path not found", now);
    }
    const std::string address(path.substr(segment.size() + 1));
    // A zero byte sent as it is would cut the address short behind the check.
    if (address.find('\0') != std::string::npos || !IsValidEmailAddress(address.c_str())) {
        return NotFound("Path not found", now);
    }
    std::string calendar;
    if (!BuildCalendar(address, periods, now, &calendar)) {
        return NotFound("No information available", now);
    }
    return Reply("200 OK", "text/calendar", calendar, now);
}

std::string HandleRequest(std::string_view received, std::string_view segment, const FreeBusyPeriods& periods,
                          std::int64_t now) {
    // One byte over the limit is enough to see that a line is too long. Step also calls this when
    // the client has closed or run out of time, and then the missing line end leads to the 400
    // answer.
    const std::string_view head = received.substr(0, FreeBusyServer::kMaxLine + 1);
    const std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) {
        return AnswerRequestLine(head, false, segment, periods, now);
    }
    return AnswerRequestLine(head.substr(0, end), true, segment, periods, now);
}

// Nothing is kept between requests: each call looks the wrapper up again and builds a new cache
// for the one address.
FreeBusyPeriods StoreWrapperPeriods() {
    return [](const std::string& address, std::int64_t start, std::int64_t end,
              std::vector<FreeBusyBlock>* blocks) {
        CMsgStoreWrapper* wrapper = CMsgStoreWrapper::FindInstance();
        if (wrapper == nullptr) {
            return false;
        }
        int result = FreeBusyCache::kFailed;
        {
            FreeBusyCache cache(wrapper, address);
            result = cache.Fetch(blocks, start, end);
        }
        wrapper->Release();
        return result != FreeBusyCache::kFailed;
    };
}

// ---- The server ----

struct FreeBusyServer::Connection {
    // The structure does not close its descriptor; Serve does, when it drops the connection or
    // stops.
    int fd = -1;
    // First the limit for the request line to arrive, then, set anew in Step, the limit for the
    // answer to be taken.
    std::chrono::steady_clock::time_point deadline;
    std::string received;
    std::string answer;
    std::size_t sent = 0;
    bool answering = false;
};

FreeBusyServer::FreeBusyServer(FreeBusyPeriods periods, bool publish)
    : periods_(std::move(periods)), publish_(publish) {
    // The segment is drawn once, before the thread exists, so the thread can read it without a
    // lock. Numbers below 10 become digits, 10 becomes a and 35 becomes z.
    const std::uint32_t length = RandomInRange(8, 16) - 1;
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t c = RandomInRange(0, 35);
        segment_ += static_cast<char>(c < 10 ? '0' + c : 'a' + (c - 10));
    }
}

FreeBusyServer::~FreeBusyServer() {
    // The flag is set before the byte is written, so the poll that the byte wakes already sees it.
    // The other way round, the thread could go back to waiting for a whole time-out.
    stop_.store(true);
    if (wake_[1] >= 0) {
        const char byte = 0;
        (void)::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::string url;
    {
        std::lock_guard<std::mutex> guard(urlLock_);
        url = url_;
    }
    // Only after the join, since the thread fills displaced_ while it binds. Without a URL nothing
    // was published and there is nothing to take back.
    if (publish_ && !url.empty()) {
        RestoreReadUrl(url, displaced_);
    }
    for (int& fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

// A second call while the thread exists does nothing. If the pipe cannot be made no thread starts,
// and WaitForUrl then waits its full time and returns an empty text.
void FreeBusyServer::Start() {
    if (thread_.joinable() || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

// Empty after a time-out or a failed bind. The condition is a flag, not the notification, so a
// caller that arrives after the bind returns at once.
std::string FreeBusyServer::WaitForUrl(int ms) {
    std::unique_lock<std::mutex> guard(urlLock_);
    urlSet_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return bindDone_; });
    return url_;
}

bool FreeBusyServer::Bind() {
    for (int attempt = 0; attempt < kAttempts && !StopRequested(); ++attempt) {
        // The wait before each attempt, in slices so that a stop request ends it soon.
        for (std::uint32_t waited = 0; waited < kAttemptWaitMs && !StopRequested(); waited += kWaitSliceMs) {
            ::Sleep(kWaitSliceMs);
        }
        if (StopRequested()) {
            break;
        }
        // A new port is drawn for each attempt, so a port already in use costs one attempt and is
        // not simply tried again.
        const auto port = static_cast<std::uint16_t>(RandomInRange(3000, 40000));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            continue;
        }
        listener_ = fd;
        port_.store(port);
        // The placeholders stay in the URL as they are: Outlook puts in the name and server of the
        // person it asks about.
        const std::string url =
            "http://127.0.0.1:" + std::to_string(port) + "/" + segment_ + "/%NAME%@%SERVER%";
        // The socket already listens, so a request that Outlook sends on seeing the URL waits in
        // the backlog until Serve runs. Publishing stays outside the lock, which is then held just
        // to set url_.
        if (publish_) {
            PublishReadUrl(url, &displaced_);
        }
        std::lock_guard<std::mutex> guard(urlLock_);
        url_ = url;
        return true;
    }
    return false;
}

// Two sources of a stop: the destructor's own flag, which comes with a wake-up byte, and the
// thread system's, which does not.
bool FreeBusyServer::StopRequested() const {
    return stop_.load() || GlobalAbortFlag.load();
}

void FreeBusyServer::Run() {
    ::pthread_setname_np(::pthread_self(), "FreeBusySrv");
    const bool bound = Bind();
    // Serving from the moment the address is known: a caller that has waited for it and asks at
    // once is told so.
    if (bound) {
        serving_.store(true);
    }
    {
        std::lock_guard<std::mutex> guard(urlLock_);
        // Set after a failed bind as well, so that WaitForUrl returns an empty URL at once and
        // does not sit out its time.
        bindDone_ = true;
    }
    urlSet_.notify_all();
    if (bound) {
        Serve();
        serving_.store(false);
    }
}

// Moves one connection as far as it will go without blocking and returns true when it is to be
// closed. Closing is left to the caller, since a new connection is not in the list yet.
bool FreeBusyServer::Step(Connection& connection, short events, std::int64_t seconds) {
    using Clock = std::chrono::steady_clock;
    if (!connection.answering && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        // At least 1 while no answer is under way, because a longer text than kMaxLine is answered
        // below. With no room recv would return 0 and look like a client that has closed.
        const std::size_t room = kMaxLine + 1 - connection.received.size();
        const ssize_t count = ::recv(connection.fd, buffer, std::min(room, sizeof buffer), 0);
        if (count > 0) {
            connection.received.append(buffer, static_cast<std::size_t>(count));
        }
        // The whole text is searched, not just the new bytes, as the two characters of the line
        // end may arrive in separate reads.
        const bool lineEnded = connection.received.find("\r\n") != std::string::npos;
        // A client that has closed its sending side still gets an answer; a read that merely found
        // nothing yet changes nothing.
        const bool ended =
            count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (lineEnded || ended || connection.received.size() > kMaxLine) {
            connection.answer = HandleRequest(connection.received, segment_, periods_, seconds);
            connection.answering = true;
            connection.deadline = Clock::now() + std::chrono::milliseconds(kAnswerMs);
            connection.received.clear();
            connection.received.shrink_to_fit();
        }
    }
    // Tried in the same step that made the answer, so a short one is usually gone without another
    // poll. What the socket does not take is sent from the sent offset in later steps.
    if (connection.answering && connection.sent < connection.answer.size()) {
        const ssize_t count = ::send(connection.fd, connection.answer.data() + connection.sent,
                                     connection.answer.size() - connection.sent, MSG_NOSIGNAL);
        if (count > 0) {
            connection.sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return true;
        }
    }
    if (connection.answering && connection.sent >= connection.answer.size()) {
        return true;
    }
    // An unfinished answer is simply dropped at its deadline. A client without a full line gets
    // one attempt at a 400, which does not wait for room in the socket.
    if (Clock::now() >= connection.deadline) {
        if (!connection.answering) {
            // Silent or slow: its line did not come in time.
            const std::string answer = HandleRequest(connection.received, segment_, periods_, seconds);
            (void)::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return true;
    }
    return false;
}

void FreeBusyServer::Serve() {
    using Clock = std::chrono::steady_clock;
    std::deque<std::unique_ptr<Connection>> open;
    auto drop = [&open](std::size_t index) {
        CloseConnection(open[index]->fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(index));
    };
    std::vector<pollfd> entries;
    // The poll's time-out is how often the thread system's stop flag, which wakes nothing, is seen.
    while (!StopRequested()) {
        entries.clear();
        // Entry 0 is the wake-up pipe, 1 the listener and the connections follow from 2, in the
        // order of the open list; the code below relies on these indexes.
        entries.push_back({wake_[0], POLLIN, 0});
        entries.push_back({listener_, POLLIN, 0});
        int wait = kPollMs;
        const Clock::time_point now = Clock::now();
        for (const auto& connection : open) {
            entries.push_back(
                {connection->fd, static_cast<short>(connection->answering ? POLLOUT : POLLIN), 0});
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(connection->deadline - now).count();
            // The cast drops fractions, so 0.6 ms left counts as 0 and would make the loop spin
            // until the deadline; the added one makes it wait 1 ms. An overdue connection at -5
            // gives -4, raised to 0, and poll returns at once.
            wait = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(wait, left + 1)));
        }
        const int ready = ::poll(entries.data(), entries.size(), wait);
        // After an interrupting signal the round goes on: the entries still hold their zero
        // events, so only deadlines and pending sends are worked on.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (StopRequested()) {
            break;
        }
        // Work on the connections first (the indexes of `entries` still match), newest last.
        const std::size_t polled = entries.size() - 2;
        std::vector<bool> closeIt(polled, false);
        const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < polled; ++i) {
            const short events = entries[i + 2].revents;
            // Called without events too, because this is where an idle connection's deadline is
            // noticed.
            closeIt[i] = Step(*open[i], events, seconds);
        }
        // Backwards, so that an erased connection does not shift the indexes still to be visited.
        for (std::size_t i = polled; i-- > 0;) {
            if (closeIt[i]) {
                drop(i);
            }
        }
        if ((entries[1].revents & POLLIN) != 0) {
            // The listener does not block, so this takes all waiting clients and ends when accept4
            // has none left.
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                if (open.size() >= kMaxConnections) {
                    // New connections are added at the back, so the front one is the oldest; it
                    // makes room even if it is still waiting for its answer.
                    drop(0);
                }
                auto connection = std::make_unique<Connection>();
                connection->fd = fd;
                connection->deadline = Clock::now() + std::chrono::milliseconds(kRequestMs);
                // A client that sent its line with the connection is answered at once.
                if (Step(*connection, POLLIN, static_cast<std::int64_t>(std::time(nullptr)))) {
                    // It has not been put in the list yet, so drop cannot be used.
                    CloseConnection(fd);
                    continue;
                }
                open.push_back(std::move(connection));
            }
        }
    }
    // On a stop the descriptors are closed directly, without draining, and answers not fully sent
    // are cut off.
    for (auto& connection : open) {
        ::close(connection->fd);
    }
}

namespace {
// A plain pointer without a lock, so starting, stopping and asking for the server must not overlap
// between threads.
FreeBusyServer* g_server = nullptr;
}  // namespace

bool StartFreeBusyServer() {
    if (g_server == nullptr) {
        g_server = new FreeBusyServer(StoreWrapperPeriods(), true);
        g_server->Start();
    }
    // True says nothing about the port: binding goes on in the server's thread and may still fail,
    // which WaitForUrl shows with an empty text.
    return true;
}

void StopFreeBusyServer() {
    // Returns once the server's thread has ended and the URL is taken back. Without a running
    // server it does nothing.
    delete g_server;
    g_server = nullptr;
}

// The pointer is borrowed and ends with StopFreeBusyServer; it is null before the start and after
// the stop.
FreeBusyServer* RunningFreeBusyServer() {
    return g_server;
}

}  // namespace sorvan
