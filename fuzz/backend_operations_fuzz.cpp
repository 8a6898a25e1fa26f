// The server back end's operations that read a hostile server's replies themselves, each over a
// memory stream standing for the connection of one logged-on back end: the filter script
// (GetRules and its head reader), the user information and its cache, the raw reply of the
// free/busy request, the named-property cache's load and its question for names, a placeholder's
// value through the part download (LoadPartValue: the MIME header and the content of a part), and
// readers of what the server described: an attachment table's names (decoded header words), a
// table row built from an object's values and a caller's entry identifier (ReadEntryId).
//
// The back end is made once, over a small server in this process that answers the logon and the
// session start and then stops; each run attaches the fuzzer's bytes as the connection (a
// command's retry after a lost connection finds no server and fails at once).
//
// Input: the first byte picks the operation (modulo 8); the second seeds how the reply is cut
// into reads; the rest is the server's reply, its commands tagged from "A000001" (operations 6
// and 7 read the rest as described below). So a seed reads as the exchange:
// "\x00\x07* VYNGETRULES {4}\r\nkeep\r\nA000001 OK done\r\n".
//
// Checked beyond "no crash":
// - GetRules: a reply that opens with the script's literal gives that script, exactly, rewound;
//   whatever the reply, the stream holds the old script or bytes the reply sent after a "}" CR LF;
// - GetUserInfo: a failure (other than an item cut) leaves the outputs empty; the server's
//   answers, and only they, are given again from the cache without a command;
// - ReadRawResponse: null or the reply up to its completion, rewound, nothing of what follows;
// - the named-property cache: every well-known tag is PT_ERROR or an identifier of 0x8000 to
//   0xFFFE, none resolved on failure, and the signature is a number of the answer; a name the
//   server gave for an identifier is the one the cache answers afterwards without the server, and
//   an identifier without one becomes PT_ERROR;
// - LoadPartValue: a value of the type asked, no longer than the literal, kept in the property
//   list unless it is narrow text, nothing kept on failure;
// - the attachment table: each name is the decoded header text (when it fits the reader's 1024
//   units) or the name's bytes as they are;
// - the table row: every value taken from the object is the object's value, unchanged; the
//   same bytes as a caller's entry identifier are taken whole exactly when valid and of the type
//   asked for.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/testing/loopback_port.h"
#include "lib/base/thread/thread.h"
#include "lib/base/tls/tls_library.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/header_words.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

constexpr HRESULT kItemCut = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr std::size_t kOperations = 8;

void Quiet(int, const char*, va_list) {}

// ---- The server of the logon and the session start.

// Answers each command line by its command word: what a logon, a session start and the user
// information need, "OK" for anything else. Literals of a command (synchronising or not) are
// taken with it.
class LogonServer {
public:
    LogonServer() {
        Check(listener_.Port() != 0);
        std::thread([this] {
            for (;;) {
                const int connection = ::accept(listener_.Descriptor(), nullptr, nullptr);
                if (connection < 0) {
                    return;  // stopped
                }
                Talk(connection);
                ::close(connection);
            }
        }).detach();
    }

    std::uint16_t Port() const { return listener_.Port(); }

    // No more connections: a command's retry after a lost connection then fails at once instead
    // of logging on again, which keeps every run fast.
    void Stop() { ::shutdown(listener_.Descriptor(), SHUT_RDWR); }

private:
    static bool Write(int connection, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(connection, text.data() + done, text.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::string Reply(const std::string& command) {
        const std::size_t blank = command.find(' ');
        const std::string tag = command.substr(0, blank);
        const std::size_t end = command.find_first_of(" \r", blank + 1);
        const std::string word = blank == std::string::npos ? "" : command.substr(blank + 1, end - blank - 1);
        std::string lines;
        if (word == "CAPABILITY") {
            lines = "* CAPABILITY IMAP4rev1 ACL LITERAL+ AUTH=PLAIN\r\n";
        } else if (word == "VYNSTART" && command.find("USERID") != std::string::npos) {
            lines =
                "* VYNVERSION 8.2.0.4\r\n* USERID 13\r\n* CONTAINERID 2\r\n* SHAREDOWNERID 3\r\n"
                "* SHAREDCONTAINERID 4\r\n* PUBLICOWNERID 5\r\n* PUBLICCONTAINERID 6\r\n"
                "* NAMESIGNATUREID 7\r\n* DOMAINCONTACTSID 8\r\n* PUBLICCONTACTSID 9\r\n"
                "* PASSWDSTATUS 2\r\n* PASSWDVALIDITY 30\r\n";
            for (int k = 0; k < 17; ++k) {
                lines += "* FOLDERID " + std::to_string(200 + k) + " Exists\r\n";
            }
        } else if (word == "VYNSTART") {
            lines =
                "* VYNVERSION 8.1.3.0\r\n* PASSWDSTATUS 0\r\n* PASSWDVALIDITY 0\r\n* FOLDERID 1 Exists\r\n";
        } else if (word == "GETQUOTA") {
            lines = "* QUOTA \"\" (STORAGE 10 1000 MESSAGE 1 0)\r\n";
        } else if (word == "VYNGETUSERINFO") {
            lines = "* VYNGETUSERINFO (\"Alice\" \"alice@example.com\" \"\")\r\n";
        } else if (word == "LOGOUT") {
            lines = "* BYE\r\n";
        }
        return lines + tag + " OK done\r\n";
    }

    void Talk(int connection) {
        std::string received;
        std::size_t scan = 0;
        for (;;) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 5000) <= 0) {
                return;
            }
            char buffer[4096];
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            for (;;) {
                const std::size_t crlf = received.find("\r\n", scan);
                if (crlf == std::string::npos) {
                    break;
                }
                // A line that announces a literal goes on after it.
                const std::string_view line(received.data(), crlf);
                const std::size_t open = line.rfind('{');
                if (open != std::string_view::npos && line.ends_with("}") && crlf - open > 2) {
                    const bool sync = line[crlf - 2] != '+';
                    const std::string digits(line.substr(open + 1, crlf - open - (sync ? 2 : 3)));
                    if (!digits.empty() && digits.size() < 9 &&
                        digits.find_first_not_of("0123456789") == std::string::npos) {
                        if (sync && !Write(connection, "+ go\r\n")) {
                            return;
                        }
                        scan = crlf + 2 + std::stoul(digits);
                        continue;
                    }
                }
                const std::string command = received.substr(0, crlf + 2);
                received.erase(0, crlf + 2);
                scan = 0;
                if (!Write(connection, Reply(command))) {
                    return;
                }
                if (command.find(" LOGOUT") != std::string::npos) {
                    return;
                }
            }
        }
    }

    ::sorvan::testing::HeldLoopbackPort listener_{8};
};

ProfileContext* g_context = nullptr;
CServerBackEnd* g_backEnd = nullptr;
std::uint32_t g_runs = 0;

// The back end's connection becomes `stream` (which gets a reference), its tags from A000001.
void Attach(CImapStub& stub, Stream* stream) {
    stub.Disconnect();
    stub.AttachStreamForTesting(stream);
    ReleaseStream(stream);
}

void AttachReply(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    Attach(stub, new sorvan::fuzz::ExchangePieceStream(reply, seed, 64));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// ---- The operations.

std::string StreamText(IStream* stream) {
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) {
        return "";
    }
    LARGE_INTEGER start{};
    ULARGE_INTEGER position{};
    LARGE_INTEGER none{};
    (void)stream->Seek(none, STREAM_SEEK_CUR, &position);
    (void)stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string text(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
    ULONG got = 0;
    (void)stream->Read(text.data(), static_cast<ULONG>(text.size()), &got);
    text.resize(got);
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(position.QuadPart);
    (void)stream->Seek(back, STREAM_SEEK_SET, nullptr);
    return text;
}

std::uint64_t Position(IStream* stream) {
    LARGE_INTEGER none{};
    ULARGE_INTEGER position{};
    (void)stream->Seek(none, STREAM_SEEK_CUR, &position);
    return position.QuadPart;
}

void RunGetRules(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    AttachReply(stub, reply, seed);
    IStream* script = nullptr;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &script) == S_OK);
    const std::string old = "old script";
    ULONG written = 0;
    Check(script->Write(old.data(), static_cast<ULONG>(old.size()), &written) == S_OK);
    const HRESULT result = g_backEnd->GetRules(script);
    const std::string text = StreamText(script);
    // The old script, or bytes the server sent right after a literal's announcement.
    bool fromReply = false;
    for (std::size_t at = reply.find("}\r\n"); at != std::string::npos && !fromReply;
         at = reply.find("}\r\n", at + 1)) {
        fromReply = reply.compare(at + 3, text.size(), text) == 0;
    }
    Check(text == old || fromReply);
    // A reply that opens with the script's literal and completes gives exactly that script.
    constexpr std::string_view kHead = "* VYNGETRULES {";
    if (reply.starts_with(kHead)) {
        std::size_t k = kHead.size();
        std::uint64_t size = 0;
        while (k < reply.size() && IsDigit(reply[k]) && size < (1u << 20)) {
            size = size * 10 + static_cast<std::uint64_t>(reply[k++] - '0');
        }
        if (k > kHead.size() && reply.compare(k, 3, "}\r\n") == 0 && size <= reply.size() - (k + 3) &&
            reply.substr(k + 3 + size) == "\r\nA000001 OK done\r\n") {
            Check(result == S_OK && text == reply.substr(k + 3, size) && Position(script) == 0);
        }
    }
    script->Release();
}

void RunUserInfo(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    // A name of its own per run: the cache outlives the run.
    const std::string own = "u" + std::to_string(g_runs);
    const std::u16string user(own.begin(), own.end());
    AttachReply(stub, reply, seed);
    std::string name = "old";
    std::string address = "old";
    std::string aliases = "old";
    const HRESULT first = g_backEnd->GetUserInfo(&name, &address, &aliases, user.c_str());
    if (FAILED(first) && first != kItemCut) {
        Check(name.empty() && address.empty() && aliases.empty());
    }
    Check(name.size() <= CImapStub::kUserInfoItemLimit && address.size() <= CImapStub::kUserInfoItemLimit);
    // Asked again over a connection that answers nothing.
    auto* silent = new sorvan::fuzz::ServerPieceStream("", 0, 64);
    AddStreamRef(silent);
    Attach(stub, silent);
    std::string name2;
    std::string address2;
    std::string aliases2;
    const HRESULT second = g_backEnd->GetUserInfo(&name2, &address2, &aliases2, user.c_str());
    const bool answered = first == S_OK || first == kItemCut || first == SORVAN_E_FAILED_VYNGETUSERINFO;
    if (answered) {
        Check(second == first && name2 == name && address2 == address && aliases2 == aliases &&
              silent->output.empty());
    } else {
        Check(!silent->output.empty() && FAILED(second));
    }
    ReleaseStream(silent);
}

void RunRawResponse(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    stub.Disconnect();
    stub.NextTag(1);
    auto* input = new sorvan::fuzz::PieceStream(reply, seed, 64);
    stub.AttachStreamForTesting(input);
    ReleaseStream(input);
    const std::unique_ptr<StringStream> raw = g_backEnd->ReadRawResponse();
    if (raw != nullptr) {
        const std::string_view text = raw->Text();
        Check(raw->Position() == 0 && text.ends_with("\r\n") && reply.compare(0, text.size(), text) == 0);
    }
}

// A VYNGETID answer for the 109 well-known names, mapping signature 7.
std::string WellKnownIds() {
    std::string reply = "* VYNGETID 7";
    for (ULONG k = 0; k < kWellKnownNameCount; ++k) {
        reply += " " + std::to_string(0x8000 + k);
    }
    return reply + "\r\nA000001 OK done\r\n";
}

// Whether the reply spells `value` as a whole number (IMAP numbers may carry leading zeros).
bool SpellsNumber(const std::string& reply, ULONG value) {
    for (std::size_t at = 0; at < reply.size(); ++at) {
        if (!IsDigit(reply[at]) || (at > 0 && IsDigit(reply[at - 1]))) {
            continue;
        }
        std::uint64_t number = 0;
        std::size_t k = at;
        while (k < reply.size() && IsDigit(reply[k]) && number <= 0xFFFFFFFFu) {
            number = number * 10 + static_cast<std::uint64_t>(reply[k++] - '0');
        }
        if (number == value) {
            return true;
        }
    }
    return false;
}

void RunLoad(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    AttachReply(stub, reply, seed);
    NamedPropCache cache(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, g_backEnd);
    const HRESULT result = cache.Load(0);
    const SPropTagArray* tags = cache.WellKnownTags();
    Check(tags->cValues == kWellKnownNameCount);
    for (ULONG k = 0; k < tags->cValues; ++k) {
        const ULONG tag = tags->aulPropTag[k];
        Check(tag == PT_ERROR || (PROP_ID(tag) >= 0x8000 && PROP_ID(tag) <= 0xFFFE && !FAILED(result)));
    }
    // The signature in use is the answer's first number (none: the one asked with, 0).
    if (!FAILED(result) && cache.Signature() != 0) {
        Check(reply.find("* VYNGETID") != std::string::npos && SpellsNumber(reply, cache.Signature()));
    }
}

bool SameName(const MAPINAMEID& a, const MAPINAMEID& b) {
    if (a.lpguid == nullptr || b.lpguid == nullptr || std::memcmp(a.lpguid, b.lpguid, sizeof(GUID)) != 0 ||
        a.ulKind != b.ulKind) {
        return false;
    }
    if (a.ulKind == MNID_ID) {
        return a.Kind.lID == b.Kind.lID;
    }
    return a.Kind.lpwstrName != nullptr && b.Kind.lpwstrName != nullptr &&
           std::u16string_view(reinterpret_cast<const char16_t*>(a.Kind.lpwstrName)) ==
               std::u16string_view(reinterpret_cast<const char16_t*>(b.Kind.lpwstrName));
}

void RunGetNames(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    NamedPropCache cache(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, g_backEnd);
    AttachReply(stub, WellKnownIds(), 0);
    if (FAILED(cache.Load(0))) {
        return;
    }
    AttachReply(stub, reply, seed);
    SizedSPropTagArray<4> asked = {4,
                                   {PROP_TAG(PT_STRING8, 0x9000), PROP_TAG(PT_LONG, 0x9001),
                                    PROP_TAG(PT_UNICODE, 0x9002), PROP_TAG(PT_BINARY, 0x9003)}};
    SizedSPropTagArray<4> before = asked;
    ULONG count = 0;
    MAPINAMEID** names = nullptr;
    const HRESULT result = cache.GetNames(reinterpret_cast<SPropTagArray*>(&asked), nullptr, 0,
                                          cache.Signature(), &count, &names);
    if (names == nullptr) {
        Check(FAILED(result));
        return;
    }
    Check(count == 4);
    for (ULONG k = 0; k < 4; ++k) {
        const ULONG tag = asked.aulPropTag[k];
        Check(PROP_ID(tag) == PROP_ID(before.aulPropTag[k]));
        if (names[k] == nullptr) {
            Check(PROP_TYPE(tag) == PT_ERROR);
            continue;
        }
        Check(tag == before.aulPropTag[k] && !FAILED(result));
        // The cache answers with the same name afterwards, without the server.
        void* parent = nullptr;
        Check(MAPIAllocateBuffer(8, &parent) == S_OK);
        MAPINAMEID* again = nullptr;
        Check(cache.GetName(tag, nullptr, parent, &again, cache.Signature()) == S_OK && again != nullptr &&
              SameName(*again, *names[k]));
        MAPIFreeBuffer(parent);
    }
    MAPIFreeBuffer(names);
}

// The size of the literal a part's content reply announces (its largest), for the bound of the
// value.
std::uint64_t LargestLiteral(const std::string& reply) {
    std::uint64_t largest = 0;
    for (std::size_t at = reply.find('{'); at != std::string::npos; at = reply.find('{', at + 1)) {
        std::uint64_t value = 0;
        std::size_t k = at + 1;
        while (k < reply.size() && IsDigit(reply[k]) && value < (1ull << 40)) {
            value = value * 10 + static_cast<std::uint64_t>(reply[k++] - '0');
        }
        largest = std::max(largest, value);
    }
    return largest;
}

void RunLoadPart(CImapStub& stub, const std::string& reply, std::uint8_t seed) {
    // The input's own choices ride on the seed: the kind of value and the encoding.
    static const ULONG kTags[] = {PR_BODY_W, PR_BODY_A, PR_ATTACH_DATA_BIN};
    static const std::uint8_t kEncodings[] = {kMime8Bit, kMimeBase64, kMimeQuotedPrintable};
    const ULONG tag = kTags[seed % 3];
    BodyStructurePart root;
    root.type = kMimeMultipart;
    root.subtype = kMimeMixed;
    auto body = std::make_unique<BodyStructurePart>();
    body->type = tag == PR_ATTACH_DATA_BIN ? kMimeApplication : kMimeText;
    body->subtype = tag == PR_ATTACH_DATA_BIN ? kMimeOctetStream : kMimePlain;
    body->encoding = kEncodings[seed / 3 % 3];
    body->size = static_cast<std::uint32_t>(reply.size());
    body->codePage = seed / 9 % 2 == 0 ? 0 : 65001;
    if (tag != PR_ATTACH_DATA_BIN) {
        body->flags = BodyStructurePart::kPlainBody;
    }
    body->parent = &root;
    BodyStructurePart* part = root.AddChild(std::move(body));
    // Another folder than the run before: every run selects, whatever the last one left.
    StoreEntryId message{};
    message.providerUid = kStoreProviderUid;
    message.version = kStoreEntryIdVersion;
    message.type = 5;
    message.owner = 13;
    message.objectNumber = 31;
    message.folderNumber = 120 + g_runs % 2;
    AttachReply(stub, reply, seed);
    void* parent = nullptr;
    Check(MAPIAllocateBuffer(8, &parent) == S_OK);
    SPropValue value{};
    value.ulPropTag = tag;
    PropValueList props;
    // A body is asked of the message's tree, an attachment of its own part.
    const HRESULT result = LoadPartValue(g_backEnd, message, 0, parent,
                                         tag == PR_ATTACH_DATA_BIN ? part : &root, &value, &props);
    if (FAILED(result)) {
        Check(props.Count() == 0);
    } else {
        Check(value.ulPropTag == tag);
        const std::uint64_t bound = LargestLiteral(reply);
        if (tag == PR_ATTACH_DATA_BIN) {
            Check(value.Value.bin.cb <= bound && (value.Value.bin.cb == 0 || value.Value.bin.lpb != nullptr));
        } else if (tag == PR_BODY_A) {
            Check(value.Value.lpszA != nullptr && std::strlen(value.Value.lpszA) <= bound);
        } else {
            Check(value.Value.lpszW != nullptr &&
                  std::u16string_view(reinterpret_cast<const char16_t*>(value.Value.lpszW)).size() <= bound);
        }
        Check(props.Count() == (tag == PR_BODY_A ? 0 : 1));
    }
    MAPIFreeBuffer(parent);
}

// Operation 6: the rest is names of attachments, each a byte of its length and its bytes;
// their stored values are asked of the server, which answers nothing.
void RunAttachmentNames(CImapStub& stub, const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    BodyStructurePart root;
    root.type = kMimeMultipart;
    root.subtype = kMimeMixed;
    std::vector<std::string> names;
    while (!input.Empty() && names.size() < 8) {
        const std::vector<std::uint8_t> bytes = input.Take(input.Byte());
        std::string name(bytes.begin(), bytes.end());
        name = name.substr(0, name.find('\0'));
        auto part = std::make_unique<BodyStructurePart>();
        part->type = kMimeApplication;
        part->subtype = kMimeOctetStream;
        part->flags = BodyStructurePart::kAttachment;
        part->sizeKnown = 1;
        part->parent = &root;
        (names.size() % 2 == 0 ? part->fileName : part->name) = name;
        root.AddChild(std::move(part));
        names.push_back(name);
    }
    // The server has nothing stored for any of them.
    std::string stored;
    for (std::size_t k = 1; k <= names.size(); ++k) {
        stored += "* 1 FETCH (UID 31)\r\nA00000" + std::to_string(k) + " OK done\r\n";
    }
    Attach(stub, new sorvan::fuzz::ExchangePieceStream(stored, 0, 64));
    StoreEntryId message{};
    message.providerUid = kStoreProviderUid;
    message.version = kStoreEntryIdVersion;
    message.type = 5;
    message.owner = 13;
    message.objectNumber = 31;
    message.folderNumber = 120;
    CTableData* table = nullptr;
    ULONG count = 0;
    if (FAILED(g_backEnd->GetTable(4, MAPI_UNICODE, message, &root, nullptr, &count, nullptr, &table)) ||
        table == nullptr) {
        return;
    }
    for (ULONG k = 0;; ++k) {
        SRow* row = nullptr;
        if (FAILED(table->HrEnumRow(static_cast<LONG>(k), &row)) || row == nullptr) {
            break;
        }
        ULONG number = 0;
        std::u16string fileName;
        bool named = false;
        for (ULONG v = 0; v < row->cValues; ++v) {
            if (row->lpProps[v].ulPropTag == PR_ATTACH_NUM) {
                number = static_cast<ULONG>(row->lpProps[v].Value.l);
            }
            if (row->lpProps[v].ulPropTag == PR_ATTACH_FILENAME_W) {
                fileName = reinterpret_cast<const char16_t*>(row->lpProps[v].Value.lpszW);
                named = true;
            }
        }
        MAPIFreeBuffer(row);
        if (number == 0 || number > names.size() || !named || names[number - 1].empty()) {
            continue;
        }
        // The reader's own decoding, or the bytes as they are when it does not fit.
        const std::string& name = names[number - 1];
        std::vector<WCHAR> decoded(1024, 0);
        UINT codePage = 0;
        if (DecodeHeaderWords(name.c_str(), decoded.data(), decoded.size() * sizeof(WCHAR), &codePage) != 0) {
            Check(fileName == reinterpret_cast<const char16_t*>(decoded.data()));
        } else {
            Check(fileName == std::u16string(name.begin(), name.end()));
        }
    }
    table->Release();
}

// A caller's entry identifier: taken, copied whole, exactly when it is a valid one of 36 bytes of
// the type asked for (any type for 0).
void CheckCallersEntryId(const std::uint8_t* data, std::size_t size) {
    const std::vector<BYTE> exact(data, data + size);
    for (const ULONG type : {0u, static_cast<ULONG>(MAPI_FOLDER), static_cast<ULONG>(MAPI_MESSAGE)}) {
        StoreEntryId out{};
        out.objectNumber = 0xA5A5A5A5u;
        const bool read = ReadEntryId(static_cast<ULONG>(exact.size()),
                                      reinterpret_cast<const ENTRYID*>(exact.data()), type, &out);
        const bool valid = exact.size() == kStoreEntryIdSize &&
                           IsValidEntryId(static_cast<ULONG>(exact.size()),
                                          reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(exact.data()))) != 0;
        if (!read) {
            Check(out.objectNumber == 0xA5A5A5A5u);
            continue;
        }
        Check(valid && std::memcmp(&out, exact.data(), kStoreEntryIdSize) == 0 &&
              (type == 0 || (out.type & kEntryIdTypeMask) == type));
    }
}

// Operation 7: the rest is an object's values, each a 4-byte tag, a byte of its length and its
// stored bytes, read as the server sends them (and the whole as a caller's entry identifier).
void RunTableRow(const std::uint8_t* data, std::size_t size) {
    CheckCallersEntryId(data, size);
    sorvan::fuzz::Input input(data, size);
    PropValueList props;
    while (!input.Empty() && props.Count() < 16) {
        const ULONG tag = input.Word();
        const std::vector<std::uint8_t> bytes = input.Take(input.Byte());
        props.SetFromBytes(tag, bytes.data(), static_cast<ULONG>(bytes.size()), 0);
    }
    CTableData* table = nullptr;
    if (FAILED(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                               nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &table, MAPI_UNICODE))) {
        return;
    }
    StoreEntryId message{};
    message.providerUid = kStoreProviderUid;
    message.version = kStoreEntryIdVersion;
    message.type = 7;
    message.owner = 13;
    message.objectNumber = 31;
    message.folderNumber = 120;
    message.attachmentNumber = 3;
    StoreEntryId parent = message;
    parent.type = 5;
    parent.attachmentNumber = 0;
    SPropValue* row = nullptr;
    ULONG capacity = 0;
    const ULONG tableType = size > 0 && data[0] % 2 == 0 ? 4 : 1;
    if (tableType == 1) {
        message.type = 3;
    }
    const HRESULT result =
        g_backEnd->UpdateTableRow(tableType, 0x3F, parent, message, props, &row, &capacity, table, 1);
    if (result == S_OK) {
        for (ULONG k = 0; k < capacity && row != nullptr; ++k) {
            const SPropValue& value = row[k];
            const SPropValue* given = nullptr;
            ULONG flags = 0;
            for (std::int32_t p = 0; p < props.Count(); ++p) {
                const SPropValue* candidate = props.GetAt(p, &flags);
                if (candidate != nullptr && candidate->ulPropTag == value.ulPropTag) {
                    given = candidate;
                }
            }
            if (given == nullptr || !PropValue::IsValid(given) || !PropValue::IsValid(&value)) {
                continue;
            }
            const std::int32_t a = PropValue::SerializedSize(given, true);
            const std::int32_t b = PropValue::SerializedSize(&value, true);
            if (a <= 0 || b <= 0) {
                continue;
            }
            std::vector<BYTE> first(static_cast<std::size_t>(a));
            std::vector<BYTE> second(static_cast<std::size_t>(b));
            (void)PropValue::Serialize(given, first.data(), static_cast<ULONG>(first.size()), true);
            (void)PropValue::Serialize(&value, second.data(), static_cast<ULONG>(second.size()), true);
            Check(first == second);
        }
    }
    HeapFreeBlock(&row);
    table->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    SetLogHook(Quiet);
    InitThreadSystem();
    if (TlsLibraryInit() != 0) {
        std::abort();
    }
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    static LogonServer server;
    g_context = new ProfileContext();
    ConnectionSettings settings;
    settings.context = g_context;
    settings.host = u"127.0.0.1";
    settings.port = server.Port();
    settings.user = u"alice";
    settings.password = u"alicepw";
    settings.authenticationMethod = kAuthLogin;
    g_context->SetConnectionSettings(settings);
    SetFirstLogonFlag(true);
    static constexpr BYTE kEntryId[5] = {1, 2, 3, 4, 5};
    SBinary entryId{static_cast<ULONG>(sizeof kEntryId), const_cast<BYTE*>(kEntryId)};
    IUnknown* made = nullptr;
    if (CreateServerBackEnd(settings, kStoreProviderUid, entryId, &made) != S_OK || made == nullptr) {
        std::abort();
    }
    g_backEnd = static_cast<CServerBackEnd*>(static_cast<CBackEnd*>(made));
    server.Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 65536) {
        return 0;
    }
    ++g_runs;
    const std::size_t operation = data[0] % kOperations;
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    CBackEnd::ScopedLock lock(g_backEnd);
    CImapStub& stub = g_backEnd->StubForTesting();
    switch (operation) {
        case 0:
            RunGetRules(stub, reply, data[1]);
            break;
        case 1:
            RunUserInfo(stub, reply, data[1]);
            break;
        case 2:
            RunRawResponse(stub, reply, data[1]);
            break;
        case 3:
            RunLoad(stub, reply, data[1]);
            break;
        case 4:
            RunGetNames(stub, reply, data[1]);
            break;
        case 5:
            RunLoadPart(stub, reply, data[1]);
            break;
        case 6:
            RunAttachmentNames(stub, data + 2, size - 2);
            break;
        default:
            RunTableRow(data + 2, size - 2);
            break;
    }
    return 0;
}
