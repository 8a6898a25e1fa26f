/*
 * Checks the free/busy feature from the inside out: date formatting and request answering as plain
 * function calls, then publishing and restoring registry values, then running servers. Most
 * request tests share one lookup function that records the addresses it is asked for, so they can
 * check both the answer and what got as far as the lookup. Registry tests run on a file in a
 * temporary directory, where publishing must come before restoring and the displaced URLs from the
 * first step are handed to the second. Servers are started, waited on for their URL and ended by
 * their destructor. The registry file, sleep hook, abort flag and file size limit are process-wide
 * state, so the tests put them back for whatever runs next.
 */
#include "mapi/freebusy/freebusy_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/text/email_address.h"
#include "lib/base/thread/thread.h"
#include "mapi/freebusy/freebusy_registry.h"
#include "mapi/freebusy/testing/libical_periods.h"
#include "platform/win32/registry.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/testing/peer_process.h"
#include "platform/win32/testing/peer_scripts.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

// Lies 20 seconds past a full minute, which makes rounding visible: block times are whole minutes,
// so a block starting at kNow comes back as 22:13:00, that is kNow - 20.
constexpr std::int64_t kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr char kSegment[] = "abc123x";

// Converts to the whole minutes a FreeBusyBlock holds, dropping the seconds. A time that cannot be
// converted fails the running test but does not end it.
std::int32_t Minutes(std::int64_t seconds) {
    std::int32_t minutes = 0;
    EXPECT_TRUE(UnixTimeToMinutes(seconds, &minutes));
    return minutes;
}

struct Split {
    std::string status;
    std::string head;
    std::string body;
};

// Cuts an answer at the first blank line. The head loses its final CR LF, so header searches look
// for the CR LF before a name and not for one after the value. The status starts at offset 9, just
// behind "HTTP/1.1 ", which leaves for example "200 OK". Without a blank line the whole answer is
// the head and the body is empty.
Split SplitAnswer(const std::string& answer) {
    Split split;
    const std::size_t end = answer.find("\r\n\r\n");
    split.head = answer.substr(0, end);
    split.body = end == std::string::npos ? "" : answer.substr(end + 4);
    split.status = answer.substr(9, answer.find("\r\n") - 9);
    return split;
}

// alice@localhost is busy, tentative, out of office and free once each; nobody else is known.
FreeBusyPeriods Periods(std::vector<std::string>* asked, std::mutex* lock) {
    // Captures plain pointers, so the caller's vector and mutex must outlive the returned function
    // and every server that holds it. The window arguments are ignored: the same blocks come back
    // whatever range is asked for.
    return [asked, lock](const std::string& address, std::int64_t, std::int64_t,
                         std::vector<FreeBusyBlock>* blocks) {
        {
            // A running server calls this on its own thread while the test owns the vector, hence
            // the lock. The address is noted before it is compared, so unknown people are recorded
            // too.
            std::lock_guard<std::mutex> guard(*lock);
            asked->push_back(address);
        }
        if (address != "alice@localhost") {
            return false;
        }
        // The third member is the kind of block. In the answers 2 becomes plain FREEBUSY, 1
        // BUSY-TENTATIVE and 3 BUSY-UNAVAILABLE, while 0 is free time and gets no line at all.
        blocks->push_back({Minutes(kNow), Minutes(kNow + 3600), 2});
        blocks->push_back({Minutes(kNow + 7200), Minutes(kNow + 9000), 1});
        blocks->push_back({Minutes(kNow + 86400), Minutes(kNow + 2 * 86400), 3});
        blocks->push_back({Minutes(kNow + 3 * 86400), Minutes(kNow + 4 * 86400), 0});
        return true;
    };
}

TEST(FreeBusyHttpDate, FormatsAsHttpWantsIt) {
    // Covers a two-digit day, the epoch with its day not padded to two digits, the leap day of a
    // century year divisible by 400, and the last second of 2099, which lies beyond the range of a
    // signed 32-bit time.
    EXPECT_EQ(FormatHttpDate(kNow), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(FormatHttpDate(0), "Thu, 1 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(FormatHttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(FreeBusyRequest, AnswersEachKindOfRequestLine) {
    std::vector<std::string> asked;
    std::mutex lock;
    const FreeBusyPeriods periods = Periods(&asked, &lock);
    struct Case {
        std::string line;
        bool complete;
        const char* status;
        const char* body;  // null: a calendar
    };
    // 5 + 4085 + 5 characters make 4095, the longest line accepted here. One character more gives
    // 4096 and is refused as unreadable, while this one is parsed and fails only because its path
    // is unknown.
    const std::string long4095 = "GET /" + std::string(4085, 'a') + " HTTP";
    // Method and segment match in either case, and leading spaces and repeated slashes are
    // skipped, but a tab does not end the method. A target with no space after it counts as a
    // missing argument. Percent signs are checked across the whole line, so a stray one behind
    // HTTP/1.1 spoils a request whose path is fine. An encoded zero byte is an encoding error
    // (400), whereas a raw one merely makes an address that is not accepted (404).
    const Case cases[] = {
        {"GET /abc123x/alice@localhost HTTP/1.1", true, "200 OK", nullptr},
        {"get /ABC123X/alice@localhost HTTP/1.1", true, "200 OK", nullptr},
        {"  GET ////abc123x/alice@localhost HTTP/1.0 trailing", true, "200 OK", nullptr},
        {"GET /abc123x/alice%40localhost HTTP/1.1", true, "200 OK", nullptr},
        {"GET\t/abc123x/alice@localhost HTTP/1.1", true, "501 Not Implemented",
         "Invalid request: only GET method is implemented\r\n"},
        {"HEAD /abc123x/alice@localhost HTTP/1.1", true, "501 Not Implemented",
         "Invalid request: only GET method is implemented\r\n"},
        {"GE", true, "501 Not Implemented", "Invalid request: only GET method is implemented\r\n"},
        {"GET /abc123x/alice@localhost", true, "400 Bad Request", "Invalid request: missing argument\r\n"},
        {"GET /abc123x/ HTTP/1.1", true, "404 Not Found", "Path not found\r\n"},
        {"GET /abc123x HTTP/1.1", true, "404 Not Found", "Path not found\r\n"},
        {"GET /abc124x/alice@localhost HTTP/1.1", true, "404 Not Found", "Path not found\r\n"},
        {"GET /abc123x/nobody@localhost HTTP/1.1", true, "404 Not Found", "No information available\r\n"},
        {"GET /abc123x/not-an-address HTTP/1.1", true, "404 Not Found", "Path not found\r\n"},
        {"GET /abc123x/..%2F..%2Fsentinel HTTP/1.1", true, "404 Not Found", "Path not found\r\n"},
        {"GET /abc123x/%4G HTTP/1.1", true, "400 Bad Request", "Invalid request: invalid URI encoding\r\n"},
        {"GET /abc123x/alice@localhost HTTP/1.1%", true, "400 Bad Request",
         "Invalid request: invalid URI encoding\r\n"},
        {"GET /abc123x/alice@localhost HTTP/1.1%4", true, "400 Bad Request",
         "Invalid request: invalid URI encoding\r\n"},
        {"GET /abc123x/alice@localhost%00 HTTP/1.1", true, "400 Bad Request",
         "Invalid request: invalid URI encoding\r\n"},
        {"GET /abc123x/alice%20@localhost HTTP/1.1", true, "404 Not Found", "Path not found\r\n"},
        {"GET /abc123x/alice@localhost HTTP/1.1", false, "400 Bad Request",
         "Invalid request: unable to read request line\r\n"},
        {long4095 + "1", true, "400 Bad Request", "Invalid request: unable to read request line\r\n"},
        {long4095, true, "404 Not Found", "Path not found\r\n"},
        {std::string("GET /abc123x/alice@localhost\xA0 HTTP/1.1"), true, "404 Not Found",
         "Path not found\r\n"},
        // A zero byte sent as it is.
        {std::string("GET /abc123x/alice@lo\0calhost HTTP/1.1", 38), true, "404 Not Found",
         "Path not found\r\n"},
    };
    for (const Case& c : cases) {
        const Split answer = SplitAnswer(AnswerRequestLine(c.line, c.complete, kSegment, periods, kNow));
        // The message is cut to 60 characters because some of these lines are about 4096 long.
        EXPECT_EQ(answer.status, c.status) << c.line.substr(0, 60);
        // The length is compared with the body actually received, for error texts and calendars
        // alike, since a client relies on it to know when the answer is whole.
        EXPECT_NE(answer.head.find("\r\nContent-Length: " + std::to_string(answer.body.size())),
                  std::string::npos)
            << c.line.substr(0, 60);
        EXPECT_NE(answer.head.find("\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT"), std::string::npos);
        EXPECT_NE(answer.head.find("\r\nConnection: close"), std::string::npos);
        if (c.body != nullptr) {
            EXPECT_EQ(answer.body, c.body) << c.line.substr(0, 60);
            EXPECT_NE(answer.head.find("\r\nContent-Type: text/plain; charset=us-ascii"), std::string::npos);
        } else {
            EXPECT_NE(answer.head.find("\r\nContent-Type: text/calendar"), std::string::npos);
        }
    }
    // Of the addresses above, nobody@localhost may appear here because it is well formed though
    // unknown. not-an-address and the decoded ../../sentinel must not, since the lookup may turn
    // an address into a file name.
    for (const std::string& address : asked) {
        EXPECT_TRUE(IsValidEmailAddress(address.c_str())) << address;
    }
    // No profile logged on in this process: nothing is known of anyone.
    const Split none = SplitAnswer(AnswerRequestLine("GET /abc123x/alice@localhost HTTP/1.1", true, kSegment,
                                                     StoreWrapperPeriods(), kNow));
    EXPECT_EQ(none.status, "404 Not Found");
    EXPECT_EQ(none.body, "No information available\r\n");
}

TEST(FreeBusyRequest, WritesOneFreeBusyWithTheBusyPeriods) {
    std::vector<std::string> asked;
    std::mutex lock;
    // Passes a whole request, header lines included. Only the first line decides the answer, so
    // the Host line has no effect.
    const Split answer = SplitAnswer(HandleRequest("GET /abc123x/alice@localhost HTTP/1.1\r\nHost: x\r\n\r\n",
                                                   kSegment, Periods(&asked, &lock), kNow));
    // The window keeps its seconds and the periods do not: DTSTART is kNow less 7 days, 22:13:20
    // on 7 November, and DTEND is kNow plus 90 days, 12 February, while the first busy period
    // starts at 22:13:00. The free block on the fourth day leaves no trace.
    EXPECT_EQ(answer.body,
              "BEGIN:VCALENDAR\r\n"
              "METHOD:PUBLISH\r\n"
              "PRODID:-//Sorvan Raruderiz//Sorvan Outlook Connector//EN\r\n"
              "VERSION:2.0\r\n"
              "BEGIN:VFREEBUSY\r\n"
              "DTEND:20240212T221320Z\r\n"
              "DTSTART:20231107T221320Z\r\n"
              "FREEBUSY:20231114T221300Z/20231114T231300Z\r\n"
              "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20231115T001300Z/20231115T004300Z\r\n"
              "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20231115T221300Z/20231116T221300Z\r\n"
              "DTSTAMP:20231114T221320Z\r\n"
              "END:VFREEBUSY\r\n"
              "END:VCALENDAR\r\n");
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> expected = {
        {kNow - 20, kNow + 3580, "BUSY"},
        {kNow + 7180, kNow + 8980, "BUSY-TENTATIVE"},
        {kNow + 86380, kNow + 2 * 86400 - 20, "BUSY-UNAVAILABLE"}};
    // Reads the text back through libical, so the answer is also judged by an independent parser
    // and not just by its exact bytes. Each time is 20 seconds earlier than the block's because of
    // the whole minutes.
    EXPECT_EQ(::sorvan::testing::LibicalFreeBusyPeriods(answer.body), expected);
    // The same meeting twice and one overlapping it are one busy period; a tentative one over them
    // stays a period of its own; the periods in start order.
    const FreeBusyPeriods doubled = [](const std::string&, std::int64_t, std::int64_t,
                                       std::vector<FreeBusyBlock>* blocks) {
        // Given out of order on purpose. The busy blocks cover 0 to 3600, 1800 to 5400 and 0 to
        // 3600 again, which join to 0 to 5400, or kNow - 20 to kNow + 5380 after rounding. The
        // tentative block overlaps them from 3600 to 5400 and is neither cut nor swallowed; it
        // comes second because it starts later.
        blocks->push_back({Minutes(kNow + 3600), Minutes(kNow + 9000), 1});
        blocks->push_back({Minutes(kNow), Minutes(kNow + 3600), 2});
        blocks->push_back({Minutes(kNow + 1800), Minutes(kNow + 5400), 2});
        blocks->push_back({Minutes(kNow), Minutes(kNow + 3600), 2});
        return true;
    };
    const Split merged =
        SplitAnswer(AnswerRequestLine("GET /abc123x/bob@localhost HTTP/1.1", true, kSegment, doubled, kNow));
    EXPECT_EQ(::sorvan::testing::LibicalFreeBusyPeriods(merged.body),
              (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
                  {kNow - 20, kNow + 5380, "BUSY"}, {kNow + 3580, kNow + 8980, "BUSY-TENTATIVE"}}))
        << merged.body;
    // A person without busy time: the window alone.
    const FreeBusyPeriods none = [](const std::string&, std::int64_t, std::int64_t,
                                    std::vector<FreeBusyBlock>*) { return true; };
    const Split empty =
        SplitAnswer(AnswerRequestLine("GET /abc123x/carol@localhost HTTP/1.1", true, kSegment, none, kNow));
    EXPECT_EQ(empty.status, "200 OK");
    // The colon matters: BEGIN:VFREEBUSY and END:VFREEBUSY also contain the word, but a line end
    // follows it there.
    EXPECT_EQ(empty.body.find("FREEBUSY:"), std::string::npos);
    EXPECT_NE(empty.body.find("DTSTART:20231107T221320Z"), std::string::npos);
}

// The registry file of the test, with Outlook 14.0 and 16.0 installed for the user.
class FreeBusyRegistryTest : public ::testing::Test {
protected:
    // directory_ is a member, so it already exists when this body runs, and it is removed only
    // after the destructor body has detached the registry from the file inside it.
    FreeBusyRegistryTest() {
        win32::SetRegistryFile(directory_ / "registry.reg");
        for (const char* version : {"14.0", "16.0"}) {
            EXPECT_EQ(win32::test::SetRegistryValue(HKEY_CURRENT_USER, OutlookKey(version), "Installed",
                                                    REG_DWORD, {1, 0, 0, 0}),
                      ERROR_SUCCESS);
        }
        // Only 16.0 gets a Read URL. 14.0 is left without one, so a single publish exercises both
        // an existing value and an absent one.
        SetText(HKEY_CURRENT_USER, InternetFreeBusyKey("16.0"), kReadUrlValue,
                "http://outlook.example/%NAME%");
    }
    ~FreeBusyRegistryTest() override { win32::SetRegistryFile(""); }

    static void SetText(HKEY root, const std::string& key, const char* name, const std::string& text) {
        EXPECT_EQ(win32::test::SetRegistryValue(root, key, name, REG_SZ,
                                                std::vector<BYTE>(text.begin(), text.end())),
                  ERROR_SUCCESS);
    }
    // A missing key reads as "(no key)" and a missing value as "(no value)", so the tests can tell
    // a deleted value from one that is present but empty.
    static std::string Value(const char* version, const char* name) {
        return win32::test::RegistryValueText(HKEY_CURRENT_USER, InternetFreeBusyKey(version), name);
    }

    // A listening socket standing for another process's server; its URL.
    std::string OtherServer() {
        other_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(other_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(other_, 4), 0);
        // The port was left at 0 for the bind, which lets the kernel pick a free one; the number
        // has to be read back before the URL can be built.
        EXPECT_EQ(::getsockname(other_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/first/%NAME%@%SERVER%";
    }
    void StopOtherServer() {
        ::close(other_);
        other_ = -1;
    }

    win32::test::TemporaryDirectory directory_;
    int other_ = -1;
};

TEST_F(FreeBusyRegistryTest, PublishesAndRestoresOutlooksValue) {
    DisplacedReadUrls displaced;
    // Nothing is started behind this URL. Publishing writes the text as given, and restoring
    // recognises its own value by that same text, so both calls must get the identical string.
    PublishReadUrl("http://127.0.0.1:1/a/%NAME%@%SERVER%", &displaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://127.0.0.1:1/a/%NAME%@%SERVER%");
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "http://outlook.example/%NAME%");
    // Outlook had none: saved empty, and put back empty.
    EXPECT_EQ(Value("14.0", kReadUrlValue), "http://127.0.0.1:1/a/%NAME%@%SERVER%");
    EXPECT_EQ(Value("14.0", kSavedReadUrlValue), "");
    // Versions not installed get nothing.
    EXPECT_EQ(Value("12.0", kReadUrlValue), "(no key)");
    EXPECT_EQ(Value("15.0", kReadUrlValue), "(no key)");
    RestoreReadUrl("http://127.0.0.1:1/a/%NAME%@%SERVER%", displaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://outlook.example/%NAME%");
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "(no value)");
    EXPECT_EQ(Value("14.0", kReadUrlValue), "");
    EXPECT_EQ(Value("14.0", kSavedReadUrlValue), "(no value)");
}

TEST_F(FreeBusyRegistryTest, ASavedValueLeftBehindIsKept) {
    SetText(HKEY_CURRENT_USER, InternetFreeBusyKey("16.0"), kSavedReadUrlValue, "http://saved.example/");
    DisplacedReadUrls displaced;
    PublishReadUrl("http://127.0.0.1:1/a/x", &displaced);
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "http://saved.example/");
    RestoreReadUrl("http://127.0.0.1:1/a/x", displaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://saved.example/");
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "(no value)");
}

TEST_F(FreeBusyRegistryTest, ASecondProcesssEndKeepsTheFirstsUrl) {
    const std::string first = OtherServer();
    DisplacedReadUrls firstDisplaced;
    PublishReadUrl(first, &firstDisplaced);
    // Two stores work together here. The saved registry value keeps Outlook's own URL through both
    // publishes, while each publisher's displaced URLs stay in its memory and hold what it
    // replaced, for the second one the first's URL.
    DisplacedReadUrls secondDisplaced;
    PublishReadUrl("http://127.0.0.1:1/second/x", &secondDisplaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://127.0.0.1:1/second/x");
    // The second ends while the first runs: the first's URL comes back, Outlook's stays saved.
    RestoreReadUrl("http://127.0.0.1:1/second/x", secondDisplaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), first);
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "http://outlook.example/%NAME%");
    // An UnregisterFreeBusy caller's or another process's end that never published changes nothing.
    RestoreReadUrl("http://127.0.0.1:1/third/x", {});
    EXPECT_EQ(Value("16.0", kReadUrlValue), first);
    RestoreReadUrl(first, firstDisplaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://outlook.example/%NAME%");
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "(no value)");
    StopOtherServer();
}

TEST_F(FreeBusyRegistryTest, TheFirstEndingFirstLeavesTheSecondsUrl) {
    const std::string first = OtherServer();
    DisplacedReadUrls firstDisplaced;
    PublishReadUrl(first, &firstDisplaced);
    DisplacedReadUrls secondDisplaced;
    PublishReadUrl("http://127.0.0.1:1/second/x", &secondDisplaced);
    // The Read URL is the second's by now, so the first has nothing of its own to take back and
    // must leave both values alone. The socket is closed afterwards, which turns the URL
    // remembered in secondDisplaced into a dead one.
    RestoreReadUrl(first, firstDisplaced);
    StopOtherServer();
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://127.0.0.1:1/second/x");
    // The first no longer answers: Outlook's own value comes back.
    RestoreReadUrl("http://127.0.0.1:1/second/x", secondDisplaced);
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://outlook.example/%NAME%");
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "(no value)");
}

// Two servers as two processes would run them: the second's end gives the Read URL back to the
// first, which still answers; the first's end puts Outlook's value back.
TEST_F(FreeBusyRegistryTest, TwoServersEndInEitherOrder) {
    // Takes the place of the real sleep so that the wait before each bind attempt costs no time.
    // It has to stay set until both URLs are known, because the server threads wait while they
    // bind.
    win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    const FreeBusyPeriods none;
    // Held by pointer so that the test chooses the moment each destructor runs, and with it the
    // order in which the Read URL is given back.
    auto first = std::make_unique<FreeBusyServer>(none, true);
    first->Start();
    const std::string firstUrl = first->WaitForUrl(30000);
    auto second = std::make_unique<FreeBusyServer>(none, true);
    second->Start();
    const std::string secondUrl = second->WaitForUrl(30000);
    // Removed before the assertions, which would otherwise leave the hook set for later tests when
    // they end this one early.
    win32::test::SetSleepHook({});
    ASSERT_FALSE(firstUrl.empty());
    ASSERT_FALSE(secondUrl.empty());
    EXPECT_EQ(Value("16.0", kReadUrlValue), secondUrl);
    second.reset();
    EXPECT_EQ(Value("16.0", kReadUrlValue), firstUrl);
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "http://outlook.example/%NAME%");
    first.reset();
    EXPECT_EQ(Value("16.0", kReadUrlValue), "http://outlook.example/%NAME%");
    EXPECT_EQ(Value("16.0", kSavedReadUrlValue), "(no value)");
}

// The thread system's stop flag ends the serving thread within a poll's time-out, with no request
// to wake it; the server's own stop still ends it afterwards.
TEST(FreeBusyServerTest, EndsOnTheThreadSystemsStopFlag) {
    win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    // An empty function would throw if called, but this test sends no request. Publishing is off,
    // so no registry file is needed.
    FreeBusyServer server(FreeBusyPeriods{}, false);
    server.Start();
    const std::string url = server.WaitForUrl(30000);
    win32::test::SetSleepHook({});
    ASSERT_FALSE(url.empty());
    EXPECT_TRUE(server.Serving());
    GlobalAbortFlag.store(true);
    // Thirty seconds is only a ceiling for a slow machine. The thread looks at the flag at least
    // every 500 ms, and the loop ends as soon as it is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.Serving() && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
    }
    // Cleared whether or not the server stopped, since the flag would end the servers of later
    // tests too.
    GlobalAbortFlag.store(false);
    EXPECT_FALSE(server.Serving());
}

TEST_F(FreeBusyRegistryTest, RestoresOutlooksFreeBusyProvider) {
    const std::string ours = kProviderClsid;
    // One case per version: 12.0 has our provider and a saved one, which returns; 14.0 has ours
    // and nothing saved, so the value is deleted; 15.0 has our id in lower case and 16.0 another
    // provider, and both stay as they are, because the id is compared exactly.
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("12.0"), "SMTP", ours);
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("12.0"), "PRE_VYN_SMTP", "{OUTLOOK-OWN}");
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("14.0"), "SMTP", ours);
    std::string lower = ours;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("15.0"), "SMTP", lower);
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("16.0"), "SMTP", "{SOMEONE-ELSE}");
    // The second round starts from the restored state and must change nothing, so the call can be
    // repeated at every start.
    for (int round = 0; round < 2; ++round) {
        RestoreOutlookFreeBusySupport();
        auto value = [](const char* version, const char* name) {
            return win32::test::RegistryValueText(HKEY_LOCAL_MACHINE, FreeBusySupportKey(version), name);
        };
        EXPECT_EQ(value("12.0", "SMTP"), "{OUTLOOK-OWN}");
        EXPECT_EQ(value("12.0", "PRE_VYN_SMTP"), "(no value)");
        EXPECT_EQ(value("14.0", "SMTP"), "(no value)");
        EXPECT_EQ(value("15.0", "SMTP"), lower);
        EXPECT_EQ(value("16.0", "SMTP"), "{SOMEONE-ELSE}");
    }
}

// A write of "SMTP" that fails keeps "PRE_VYN_SMTP": Outlook's own provider is never lost. The
// process may not make the registry file larger than it is (a file size limit, its signal
// ignored): putting the long saved value back fails, while deleting it alone would shrink the
// file and succeed. Without the limit the next call puts it back.
TEST_F(FreeBusyRegistryTest, AFailedWriteKeepsOutlooksSavedProvider) {
    const std::string ours = kProviderClsid;
    // 13 + 400 + 1 = 414 characters, far more than the 64 bytes of growth allowed below, so
    // writing it back to SMTP cannot fit.
    const std::string saved = "{OUTLOOK-OWN-" + std::string(400, 'A') + "}";
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("16.0"), "SMTP", ours);
    SetText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("16.0"), "PRE_VYN_SMTP", saved);
    auto value = [](const char* name) {
        return win32::test::RegistryValueText(HKEY_LOCAL_MACHINE, FreeBusySupportKey("16.0"), name);
    };
    // The keyword is needed because the function stat hides the type of the same name.
    struct stat file {};
    ASSERT_EQ(::stat((directory_ / "registry.reg").c_str(), &file), 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise the
    // soft one again afterwards.
    small.rlim_cur = static_cast<rlim_t>(file.st_size) + 64;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write return an error, which is the path under test.
    const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and signal are put back straight after this call and before any check, as they apply
    // to every file the process writes, a redirected test log included.
    RestoreOutlookFreeBusySupport();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(value("SMTP"), ours);
    EXPECT_EQ(value("PRE_VYN_SMTP"), saved);
    // A failed write must not leave its temporary file beside the registry file either.
    for (const auto& entry : std::filesystem::directory_iterator(directory_.Path())) {
        EXPECT_EQ(entry.path().filename().string().find(".new."), std::string::npos) << entry.path();
    }

    RestoreOutlookFreeBusySupport();
    EXPECT_EQ(value("SMTP"), saved);
    EXPECT_EQ(value("PRE_VYN_SMTP"), "(no value)");
}

// The server on loopback under real clients: Python's http.client and urllib, curl and hostile
// sockets, run by the peer script.
TEST(FreeBusyServerTest, ServesRealClientsWhileHostileOnesWait) {
    win32::test::TemporaryDirectory directory;
    const std::string sentinel = directory / "sentinel";
    // The temporary stream closes at the end of the statement, so the text is on disk before any
    // client runs.
    std::ofstream(sentinel) << "keep me";
    ASSERT_EQ(::mkdir((directory / "cache").c_str(), 0700), 0);
    win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    // asked, lock, alice and folder are declared before the server and so destroyed after it. The
    // server's thread uses them until its destructor has stopped it.
    std::vector<std::string> asked;
    std::mutex lock;
    FreeBusyPeriods alice = Periods(&asked, &lock);
    // Everyone else is looked up in an offline cache beside the sentinel.
    const std::string folder = directory / "cache";
    auto periods = [&alice, folder](const std::string& address, std::int64_t start, std::int64_t end,
                                    std::vector<FreeBusyBlock>* blocks) {
        if (alice(address, start, end, blocks)) {
            return true;
        }
        struct Offline final : FreeBusyReplySource {
            bool Online() override { return false; }
            bool Query(std::int64_t, std::int64_t, const std::string&, std::string*) override {
                return false;
            }
        };
        // The two ".." arguments and the address come from outside the cache, and the sentinel
        // sits one level above the cache folder. A name used unchanged as a path could therefore
        // reach it, which the check of its text at the end would show.
        FreeBusyCache cache(std::make_unique<Offline>(), folder, "..", "..", address);
        return cache.Fetch(blocks, start, end) != FreeBusyCache::kFailed;
    };
    FreeBusyServer server(periods, false);
    server.Start();
    const std::string url = server.WaitForUrl(30000);
    win32::test::SetSleepHook({});
    ASSERT_FALSE(url.empty());
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(server.Port()) + "/" + server.Segment() +
                       "/%NAME%@%SERVER%");
    EXPECT_GE(server.Segment().size(), 7u);
    EXPECT_LE(server.Segment().size(), 15u);

    std::vector<std::string> arguments = {
        SORVAN_PYTHON3, ::sorvan::testing::SourcePath("mapi/freebusy/freebusy_http_peer.py"),
        url.substr(0, url.find("%NAME%")), sentinel};
    for (const auto& [start, end, kind] : std::vector<std::tuple<std::int64_t, std::int64_t, const char*>>{
             {kNow - 20, kNow + 3580, "BUSY"},
             {kNow + 7180, kNow + 8980, "BUSY-TENTATIVE"},
             {kNow + 86380, kNow + 2 * 86400 - 20, "BUSY-UNAVAILABLE"}}) {
        arguments.push_back(std::to_string(start) + ":" + std::to_string(end) + ":" + kind);
    }
    win32::test::PeerProcess peer;
    std::string why;
    ASSERT_TRUE(peer.Start(arguments, "", SIGKILL, &why)) << why;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::string line;
    int passed = 0;
    bool ended = false;
    // ReadLine also returns false when the script dies or the three minutes run out, so only the
    // line "end" proves that it ran through.
    while (peer.ReadLine(&line, deadline)) {
        if (line == "end") {
            ended = true;
            break;
        }
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        passed += line.rfind("ok ", 0) == 0 ? 1 : 0;
    }
    EXPECT_TRUE(ended) << peer.Errors();
    // The exact count catches a check that was skipped without reporting a failure; it has to
    // change along with the script's checks.
    EXPECT_EQ(passed, 11) << peer.Errors();
    std::ifstream kept(sentinel);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
    // The server is still running here and may call the lookup, so reading the list needs the
    // lock.
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& address : asked) {
        EXPECT_TRUE(IsValidEmailAddress(address.c_str())) << address;
        // The validity check takes a C string and stops at the first zero byte, so anything hidden
        // behind one has to be looked for separately.
        EXPECT_EQ(address.find('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace sorvan
