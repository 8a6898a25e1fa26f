// The session from the wire: a loopback server inside the fuzzer's process answers the session's
// commands with the fuzzer's bytes, and each reader's contract is checked after the run.
//
// Input: the first byte picks the command kind; the rest, cut at "|~|", are the server's replies,
// one piece after each command line the client sends (a piece without its completion is followed
// by the next once the client stays silent; after the last one the server ends its side). So a
// seed is readable: "\x00* SEARCH 4 5\r\nA000001 OK done\r\n".
//
// What is checked beyond "no crash": a failed search or user-information read leaves its outputs
// empty, a failed copy, quota, calendar-options or filter read leaves them as they were, an
// aborted prefetch leaves the session disconnected, UIDs and counts come only from whole numbers the
// server sent, success needs the command's tagged completion at the start of a line, and a lost
// connection is a disconnected one.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/thread/thread.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
constexpr HRESULT kItemCut = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr std::string_view kSeparator = "|~|";
// A client that sends nothing for this long waits for more of its reply: the next piece goes.
constexpr int kQuietMs = 20;
// The session's read time-out: a reply that stops short fails in this time.
constexpr std::int32_t kReadTimeoutMs = 400;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void Quiet(int, const char*, va_list) {}

// The C library's socket calls (the platform stand-in declares others of the same names).
ssize_t (*const SystemSend)(int, const void*, size_t, int) = ::send;
ssize_t (*const SystemReceive)(int, void*, size_t, int) = ::recv;

// The loopback server: one listening socket for the whole process, a thread that serves one
// connection at a time with the pieces of the current run.
class WirePeer {
public:
    WirePeer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        Check(listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_, 16) == 0 &&
              getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    std::uint16_t Port() const { return port_; }

    // The pieces of the next run.
    void Start(std::vector<std::string> pieces) {
        std::lock_guard lock(mutex_);
        pieces_ = std::move(pieces);
        next_ = 0;
        sent_.clear();
    }

    // Waits until the server has let go of every connection of the run; the bytes it sent.
    std::string Finish() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return open_ == 0; });
        pieces_.clear();
        next_ = 0;
        return sent_;
    }

private:
    void Serve() {
        for (;;) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 1000) <= 0) {
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                ++open_;
            }
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection >= 0) {
                Talk(connection);
                ::close(connection);
            }
            std::lock_guard lock(mutex_);
            --open_;
            idle_.notify_all();
        }
    }

    // Sends the next piece; false when none is left (then the server's side is ended).
    bool SendNext(int connection) {
        std::string piece;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= pieces_.size()) {
                ::shutdown(connection, SHUT_WR);
                return false;
            }
            piece = pieces_[next_++];
            sent_ += piece;
        }
        std::size_t done = 0;
        while (done < piece.size()) {
            const ssize_t n = SystemSend(connection, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Talk(int connection) {
        std::string line;
        bool more = true;
        // Nothing goes before the client's first line: the session reads no greeting.
        bool answered = false;
        for (;;) {
            pollfd readable{connection, POLLIN, 0};
            const int ready = poll(&readable, 1, answered && more && line.empty() ? kQuietMs : 2000);
            if (ready < 0) {
                return;
            }
            if (ready == 0) {
                if (!answered || !more || !line.empty()) {
                    return;  // a client that neither reads on nor ends: the run is over for it
                }
                // The client waits for more of the reply it is reading.
                more = SendNext(connection);
                continue;
            }
            char buffer[4096];
            const ssize_t n = SystemReceive(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            line.append(buffer, static_cast<std::size_t>(n));
            if (line.ends_with("\r\n")) {
                line.clear();
                answered = true;
                more = SendNext(connection);
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable idle_;
    int open_ = 0;
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::string sent_;
};

WirePeer* g_peer = nullptr;

std::vector<std::string> Pieces(std::string_view input) {
    std::vector<std::string> pieces;
    for (;;) {
        const std::size_t cut = input.find(kSeparator);
        pieces.emplace_back(input.substr(0, cut));
        if (cut == std::string_view::npos) {
            return pieces;
        }
        input.remove_prefix(cut + kSeparator.size());
    }
}

// Whether `text` has a line (at its start or after a CR LF) that opens with `head` followed by a
// blank, CR or LF, or ends there. As the client reads a status line: the tag as it stands, the
// status word after it without regard to case ("A000001 Ok" completes command A000001).
bool HasLineStarting(std::string_view text, std::string_view head) {
    const std::size_t blank = head.rfind(' ');
    const std::size_t word = blank == std::string_view::npos ? 0 : blank;
    for (std::size_t at = 0; at != std::string_view::npos;) {
        const std::string_view rest = text.substr(at);
        if (rest.size() >= head.size() && rest.substr(0, word) == head.substr(0, word) &&
            AsciiEqualIgnoreCase(rest.substr(word, head.size() - word), head.substr(word)) &&
            (rest.size() == head.size() || rest[head.size()] == ' ' || rest[head.size()] == '\r' ||
             rest[head.size()] == '\n')) {
            return true;
        }
        at = text.find("\r\n", at);
        if (at != std::string_view::npos) {
            at += 2;
        }
    }
    return false;
}

// Whether an untagged line opens with a number of that value: IMAP numbers may carry leading
// zeros ("* 03 EXISTS" counts three).
bool HasUntaggedNumber(std::string_view text, std::uint32_t value) {
    for (std::size_t at = 0; at != std::string_view::npos;) {
        std::string_view rest = text.substr(at);
        if (rest.starts_with("* ")) {
            rest.remove_prefix(2);
            std::uint64_t number = 0;
            std::size_t digits = 0;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && number <= 0xFFFFFFFFu) {
                number = number * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
                ++digits;
            }
            if (digits > 0 && number == value) {
                return true;
            }
        }
        at = text.find("\r\n", at);
        if (at != std::string_view::npos) {
            at += 2;
        }
    }
    return false;
}

// The numbers standing as whole blank-separated items in the lines that open with `head` + " ".
std::set<std::uint32_t> ListedNumbers(std::string_view text, std::string_view head) {
    std::set<std::uint32_t> numbers;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find("\r\n", at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 2;
        if (!line.starts_with(head)) {
            continue;
        }
        line.remove_prefix(head.size());
        while (!line.empty()) {
            const std::size_t blank = std::min(line.find(' '), line.size());
            const std::string_view item = line.substr(0, blank);
            line.remove_prefix(std::min(blank + 1, line.size()));
            if (item.empty() || item.size() > 10 ||
                !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            const std::uint64_t value = std::stoull(std::string(item));
            if (value <= 0xFFFFFFFFull) {
                numbers.insert(static_cast<std::uint32_t>(value));
            }
        }
    }
    return numbers;
}

StoreEntryId Folder() {
    StoreEntryId id{};
    id.version = kStoreEntryIdVersion;
    id.type = 3;
    id.owner = 5;
    id.objectNumber = 7;
    return id;
}

// The canned replies of a LOGIN logon (user agent, capability, LOGIN, short start, quota), so
// that the full session start runs logged on.
std::vector<std::string> LoggedOnPrefix() {
    return {"A000001 OK agent\r\n", "* CAPABILITY IMAP4rev1\r\nA000002 OK done\r\n", "A000003 OK in\r\n",
            "* VYNVERSION 8.1.3.0\r\n* PASSWDSTATUS 0\r\n* PASSWDVALIDITY 0\r\nA000004 OK started\r\n",
            "A000005 OK quota\r\n"};
}

// Ends the client's side, then the server's; the bytes the server sent.
std::string EndRun(CImapStub& stub) {
    stub.Disconnect();
    return g_peer->Finish();
}

// A lost connection leaves the session disconnected.
void CheckLost(const CImapStub& stub, HRESULT result) {
    Check(result != kConnectionLost || !stub.IsConnected());
}

void CheckValidity(std::uint32_t validity) {
    const auto value = static_cast<std::int32_t>(validity);
    Check(value == ProfileContext::kPasswordValidityNone || value == ProfileContext::kPasswordExpired ||
          value >= 0);
}

void RunSearch(CImapStub& stub) {
    Check(SUCCEEDED(stub.SendCommand(std::string(stub.NextTag(1)) + " UID SEARCH ALL\r\n", false)));
    UidArray uids;
    uids.Add(99);
    const HRESULT result = stub.ParseSearchResponse("SEARCH", &uids);
    CheckLost(stub, result);
    const std::string sent = EndRun(stub);
    if (FAILED(result)) {
        Check(uids.Empty());
        return;
    }
    Check(result == S_OK && HasLineStarting(sent, "A000001 OK"));
    const std::set<std::uint32_t> listed = ListedNumbers(sent, "* SEARCH ");
    for (const std::uint32_t uid : uids.Stored()) {
        Check(listed.count(uid) == 1);
    }
}

void RunCopy(CImapStub& stub) {
    Check(SUCCEEDED(stub.SendCommand(std::string(stub.NextTag(1)) + " UID VYNCOPY 1:3 (5 9 0)\r\n", false)));
    UidArray uids;
    uids.Add(7);
    const HRESULT result = stub.ReadCopyResponse(&uids);
    CheckLost(stub, result);
    const std::string sent = EndRun(stub);
    if (FAILED(result)) {
        Check(uids.Stored() == std::vector<std::uint32_t>{7});
        return;
    }
    Check(result == S_OK && HasLineStarting(sent, "A000001 OK"));
    Check(uids.Size() >= 1 && uids.GetAt(0) == 7 && uids.Size() - 1 <= CImapStub::kMaxCopiedUids);
    // No message has UID 0: the set "0" of a copy of nothing adds none.
    for (std::size_t i = 1; i < uids.Size(); ++i) {
        Check(uids.GetAt(i) != 0);
    }
}

void RunUserInfo(CImapStub& stub) {
    std::string name = "old";
    std::string address = "old";
    std::string aliases = "old";
    const HRESULT result = stub.GetUserInfo(&name, &address, &aliases, nullptr);
    const std::string sent = EndRun(stub);
    if (FAILED(result) && result != kItemCut) {
        Check(name.empty() && address.empty() && aliases.empty());
        return;
    }
    Check(HasLineStarting(sent, "A000001 OK"));
    Check(name.size() <= CImapStub::kUserInfoItemLimit && address.size() <= CImapStub::kUserInfoItemLimit);
    // Every item is bytes the server sent.
    for (const std::string* item : {&name, &address, &aliases}) {
        Check(sent.find(*item) != std::string::npos);
    }
}

void RunSelect(CImapStub& stub) {
    std::int32_t count = 77;
    const HRESULT result = stub.SelectFolder(Folder(), &count, true);
    const std::int32_t remembered = stub.MessageCount();
    const std::uint32_t selected = stub.SelectedFolder().objectNumber;
    const std::string sent = EndRun(stub);
    if (FAILED(result)) {
        Check(remembered == -1 && selected == 0);
        return;
    }
    Check(result == S_OK && HasLineStarting(sent, "A000001 OK"));
    Check(remembered == count && selected == 7);
    Check(count == 77 || (count >= 0 && HasUntaggedNumber(sent, static_cast<std::uint32_t>(count))));
}

void RunCapability(CImapStub& stub, int kind) {
    const bool offered = stub.Capability(static_cast<CImapStub::ImapCapability>(kind));
    const std::string sent = EndRun(stub);
    if (!offered) {
        return;
    }
    Check(kind >= 0 && kind <= 5 && HasLineStarting(sent, "A000001 OK"));
}

void RunResponse(CImapStub& stub, bool continuation) {
    Check(SUCCEEDED(stub.SendCommand(std::string(stub.NextTag(1)) + " NOOP\r\n", false)));
    if (continuation) {
        char buffer[512];
        const HRESULT result = stub.OKResponse(buffer, sizeof buffer);
        CheckLost(stub, result);
        const std::string sent = EndRun(stub);
        Check(FAILED(result) || HasLineStarting(sent, "+") || HasLineStarting(sent, "A000001 OK"));
        return;
    }
    std::string text;
    const HRESULT result = stub.ReceiveResponse(&text, 1u << 20);
    CheckLost(stub, result);
    const std::string sent = EndRun(stub);
    // The reply is read in order, never beyond its completion.
    Check(sent.compare(0, text.size(), text) == 0);
    if (result == S_OK) {
        // The completion is the last line read.
        std::string_view rest(text);
        Check(rest.ends_with("\r\n"));
        rest.remove_suffix(2);
        const std::size_t previous = rest.rfind("\r\n");
        Check(HasLineStarting(rest.substr(previous == std::string_view::npos ? 0 : previous + 2), "A000001 OK"));
    }
}

// The profile of an account on the loopback server.
void UseServer(ProfileContext* context, std::int16_t method) {
    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"127.0.0.1";
    settings.port = g_peer->Port();
    settings.user = u"alice";
    settings.password = u"alicepw";
    settings.authenticationMethod = method;
    context->SetConnectionSettings(settings);
}

void RunLogon(std::int16_t method) {
    ProfileContext context;
    UseServer(&context, method);
    CImapStub stub(&context);
    stub.SetIoTimeout(kReadTimeoutMs);
    std::uint32_t validity = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    SetFirstLogonFlag(true);
    const HRESULT result = stub.Logon(u"alice", u"alicepw", &validity, &first, &second);
    // A failed logon is never logged on; a successful one may have lost its connection in the
    // quota query after it, which is ignored (the next command logs on again).
    Check(SUCCEEDED(result) || !stub.IsLoggedOn());
    if (SUCCEEDED(result)) {
        CheckValidity(validity);
        Check(first <= 1 && second <= 1);
    }
    EndRun(stub);
}

void RunFullStart() {
    ProfileContext context;
    UseServer(&context, kAuthLogin);
    CImapStub stub(&context);
    stub.SetIoTimeout(kReadTimeoutMs);
    if (FAILED(stub.Relogon())) {
        EndRun(stub);
        return;
    }
    std::uint32_t ids[3] = {};
    std::vector<SpecialFolder> folders(3);
    for (std::size_t k = 0; k < folders.size(); ++k) {
        folders[k].name = "F" + std::to_string(k);
        folders[k].id = &ids[k];
    }
    std::uint32_t validity = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    const HRESULT result = stub.StartMAPISession(&validity, &first, &second, folders);
    CheckValidity(validity);
    if (SUCCEEDED(result)) {
        for (std::size_t k = 0; k < folders.size(); ++k) {
            Check(folders[k].status == SpecialFolder::kExists ||
                  folders[k].status == SpecialFolder::kCreated);
            Check(ids[k] != 0xFFFFFFFFu);
        }
    }
    EndRun(stub);
}

void RunQuota(CImapStub& stub, bool named) {
    std::uint32_t numbers[4] = {9, 9, 9, 9};
    const HRESULT result = stub.GetQuota(named ? "User quota" : nullptr, numbers);
    CheckLost(stub, result);
    const std::string sent = EndRun(stub);
    if (result != S_OK) {
        // A refusal, a failure or a reply without the line: nothing stored.
        Check(std::all_of(std::begin(numbers), std::end(numbers), [](std::uint32_t n) { return n == 9; }));
        return;
    }
    Check(HasLineStarting(sent, "A000001 OK"));
    for (const std::uint32_t number : numbers) {
        Check(sent.find(std::to_string(number)) != std::string::npos);
    }
}

void RunCalendar(CImapStub& stub) {
    CalendarOptions options;
    options.numbers[0] = 77;
    options.first = "old";
    options.second = "kept";
    const HRESULT result = stub.GetCalendarOptions(&options);
    CheckLost(stub, result);
    const std::string sent = EndRun(stub);
    Check(options.second == "kept");
    if (result != S_OK) {
        Check(options.numbers[0] == 77 && options.first == "old");
        return;
    }
    Check(HasLineStarting(sent, "A000001 OK"));
    // The first text comes from the reply's first line.
    Check(options.first == "old" || sent.find(options.first) != std::string::npos);
    Check(options.first.find("\r\n") == std::string::npos);
}

void RunFilter(CImapStub& stub) {
    FilterProgress progress;
    progress.status = "old";
    const HRESULT result = stub.RunFilter(u"Inbox", 3, &progress);
    CheckLost(stub, result);
    const std::string sent = EndRun(stub);
    if (result != S_OK) {
        Check(progress.status == "old" && progress.folder.empty());
        return;
    }
    Check(HasLineStarting(sent, "A000001 OK"));
    Check(!progress.status.empty() && progress.status.size() <= 14 &&
          sent.find(progress.status) != std::string::npos);
    Check(progress.folder.size() < 1024);
}

void RunPrefetch(CImapStub& stub) {
    UidArray uids;
    uids.Add(12);
    uids.Add(15);
    const HRESULT result = stub.FetchBodies(uids, "1");
    CheckLost(stub, result);
    // An abort leaves the session out of step with the server: disconnected.
    Check(result != CImapStub::kPrefetchAborted || !stub.IsConnected());
    if (result == S_OK) {
        // The prefetched replies answer without the server, each ending in a completion of the
        // new tag.
        StoreEntryId message = Folder();
        message.objectNumber = 12;
        if (SUCCEEDED(stub.FetchBodyPart(message, "1"))) {
            std::string text;
            (void)stub.ReceiveResponse(&text, 1u << 20);
        }
    }
    const std::string sent = EndRun(stub);
    Check(FAILED(result) || HasLineStarting(sent, "A000001 OK"));
}

enum Kind {
    kSearch,
    kCopy,
    kUserInfo,
    kSelect,
    kCapability,
    kResponse,
    kContinuation,
    kLogonLogin,
    kLogonCramMd5,
    kLogonDigestMd5,
    kLogonGssapi,
    kFullStart,
    kQuota,
    kNamedQuota,
    kCalendar,
    kFilter,
    kPrefetch,
    kKinds
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A write to a connection the other side closed fails; it must not end the process.
    signal(SIGPIPE, SIG_IGN);
    SetLogHook(Quiet);
    InitThreadSystem();
    if (TlsLibraryInit() != 0) {
        std::abort();
    }
    g_peer = new WirePeer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) {
        return 0;
    }
    const int kind = data[0] % kKinds;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    int capability = 0;
    if (kind == kCapability && !input.empty()) {
        capability = static_cast<unsigned char>(input[0]) % 7;
        input.remove_prefix(1);
    }
    std::vector<std::string> pieces = Pieces(input);
    if (kind == kFullStart) {
        std::vector<std::string> all = LoggedOnPrefix();
        all.insert(all.end(), pieces.begin(), pieces.end());
        pieces = std::move(all);
    }
    g_peer->Start(std::move(pieces));
    switch (kind) {
        case kLogonLogin:
            RunLogon(kAuthLogin);
            return 0;
        case kLogonCramMd5:
            RunLogon(kAuthCramMd5);
            return 0;
        case kLogonDigestMd5:
            RunLogon(kAuthDigestMd5);
            return 0;
        case kLogonGssapi:
            RunLogon(kAuthGssapi);
            return 0;
        case kFullStart:
            RunFullStart();
            return 0;
        default:
            break;
    }
    CImapStub stub(nullptr);
    stub.SetIoTimeout(kReadTimeoutMs);
    if (FAILED(stub.ConnectToServer(u"127.0.0.1", g_peer->Port(), 0))) {
        EndRun(stub);
        return 0;
    }
    switch (kind) {
        case kSearch:
            RunSearch(stub);
            break;
        case kCopy:
            RunCopy(stub);
            break;
        case kUserInfo:
            RunUserInfo(stub);
            break;
        case kSelect:
            RunSelect(stub);
            break;
        case kCapability:
            RunCapability(stub, capability);
            break;
        case kResponse:
            RunResponse(stub, false);
            break;
        case kQuota:
        case kNamedQuota:
            RunQuota(stub, kind == kNamedQuota);
            break;
        case kCalendar:
            RunCalendar(stub);
            break;
        case kFilter:
            RunFilter(stub);
            break;
        case kPrefetch:
            RunPrefetch(stub);
            break;
        default:
            RunResponse(stub, true);
            break;
    }
    return 0;
}
