/*
 * Looks up one address's free/busy blocks for a time range, asking the server when it can be
 * reached and otherwise reading a file kept from an earlier answer. Fetch drives the work: a
 * source supplies the raw reply, the parser turns it into blocks chunk by chunk, and the reply
 * text is then saved. The file holds that text behind a checksum and version header, so the same
 * parser serves both paths. Block times are minutes since 1601, while the queries and the reply
 * text use Unix seconds.
 */
#include "mapi/freebusy/freebusy_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lib/base/codec/crc32.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/text/email_address.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/win32/path.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600;
// A reply counts as a free/busy list only if this text is in its first chunk. The trailing
// parenthesis is the same one that opens the list for the parser.
constexpr std::string_view kReplyMarker = "* VYNREADFBS (";
// Stored in the header of each file. ReadFile deletes a file with any other number, so changing
// the stored format needs a new value here.
constexpr std::uint32_t kFileVersion = 1;
constexpr int kConnectWaitMs = 5000;

// Fixes the byte order of the header whatever the machine: a value of 1 is stored as 01 00 00 00.
void PutLittleEndian(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint32_t GetLittleEndian(const unsigned char* at) {
    std::uint32_t value = 0;
    // Starts from the top byte, so each shift moves earlier bytes up: 01 00 00 00 reads back as 1.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// A decimal number of at most 19 digits with an optional '-'; false for anything else.
bool ParseNumber(std::string_view text, std::int64_t* number) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Eighteen digits stay below the 64-bit limit, so neither the accumulation nor the negation
    // can overflow. A lone '-' is empty by now and is refused too.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    *number = negative ? -value : value;
    return true;
}

// The first chunk of an answer (what a 1023-byte read gives) holds the marker.
bool FirstChunkHoldsMarker(std::string_view reply) {
    return reply.substr(0, FreeBusyCache::kChunk).find(kReplyMarker) != std::string_view::npos;
}

// Answers queries through the profile's server connection. It holds its own reference on the
// wrapper for its whole life, which is why copying is disabled: a copy would release that
// reference twice. A null wrapper is allowed and acts as a profile that is never online.
class StoreWrapperSource final : public FreeBusyReplySource {
public:
    explicit StoreWrapperSource(CMsgStoreWrapper* wrapper) : wrapper_(wrapper) {
        if (wrapper_ != nullptr) {
            wrapper_->AddRef();
        }
    }
    ~StoreWrapperSource() override {
        if (wrapper_ != nullptr) {
            wrapper_->Release();
        }
    }
    StoreWrapperSource(const StoreWrapperSource&) = delete;
    StoreWrapperSource& operator=(const StoreWrapperSource&) = delete;

    // A cached profile connects to its server in the background after its logon: a lookup made
    // before then would answer from an old file, or not at all, while the server is there. The
    // connection checker is asked to check at once and waited for, a bounded time (a profile
    // working offline, or a server refusing connections, ends the wait with its check).
    bool Online() override {
        return wrapper_ != nullptr && wrapper_->WaitForServerConnection(kConnectWaitMs);
    }

    // Sends the request and hands back the raw text of the response. On failure the reply is left
    // untouched. Negative times are refused because the cast to unsigned would turn them into huge
    // ones.
    bool Query(std::int64_t start, std::int64_t end, const std::string& address,
               std::string* reply) override {
        if (wrapper_ == nullptr || wrapper_->Context() == nullptr || start < 0 || end < 0) {
            return false;
        }
        IMsgStore* held = wrapper_->Context()->GetRemoteBackEnd(wrapper_->SpoolerSide());
        if (held == nullptr) {
            return false;
        }
        bool answered = false;
        // Only a CMsgStore exposes the back end needed here; with any other store the query fails,
        // but the reference is still released below.
        auto* server = dynamic_cast<CMsgStore*>(held);
        CBackEnd* backEnd = server != nullptr ? server->BackEnd() : nullptr;
        if (backEnd != nullptr) {
            // The lock covers both the command and the reading of its response, so no other user
            // of the lock can come between them. Its scope closes before the store is released.
            CBackEnd::ScopedLock lock(backEnd);
            if (SUCCEEDED(backEnd->ReadFreeBusy(static_cast<std::uint64_t>(start),
                                                static_cast<std::uint64_t>(end), address.c_str()))) {
                std::unique_ptr<StringStream> stream = backEnd->ReadRawResponse();
                if (stream != nullptr) {
                    reply->assign(stream->Text().substr(static_cast<std::size_t>(stream->Position())));
                    answered = true;
                }
            }
        }
        held->Release();
        return answered;
    }

private:
    CMsgStoreWrapper* wrapper_;
};

}  // namespace

// Rounds to the nearest minute, halves upward. Unix second 29 gives 194074560 and second 30 gives
// 194074561. On false the output is not written.
bool UnixTimeToMinutes(std::int64_t seconds, std::int32_t* minutes) {
    // Beyond these bounds the minutes cannot fit 32 bits; inside them nothing overflows.
    constexpr std::int64_t kLowest = -kEpochDifference - 30;
    // This bound only keeps the sum below from overflowing. Adding the epoch difference can still
    // pass the 32-bit maximum, so the result is checked again.
    constexpr std::int64_t kHighest =
        static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) * 60;
    if (seconds < kLowest || seconds > kHighest) {
        return false;
    }
    const std::int64_t whole = (seconds + kEpochDifference + 30) / 60;
    if (whole > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    *minutes = static_cast<std::int32_t>(whole);
    return true;
}

// The reverse conversion, with times before 1970 clamped to 0: any minute count below 194074560
// gives 0.
std::int64_t MinutesToUnixTime(std::int32_t minutes) {
    const std::int64_t seconds = static_cast<std::int64_t>(minutes) * 60 - kEpochDifference;
    return seconds < 0 ? 0 : seconds;
}

// Joins overlapping blocks of the same status and leaves different statuses apart. With status 2
// at 0-30 and 20-50 and status 1 at 10-20, the result is status 2 at 0-50, then status 1 at 10-20.
// Blocks that only touch, such as 0-30 and 30-60, stay separate. Results come out in start order.
std::vector<FreeBusyBlock> MergeFreeBusyBlocks(std::vector<FreeBusyBlock> blocks) {
    std::sort(blocks.begin(), blocks.end(), [](const FreeBusyBlock& a, const FreeBusyBlock& b) {
        return a.start != b.start ? a.start < b.start : a.end != b.end ? a.end < b.end : a.status < b.status;
    });
    // The last block kept of each status: the kept blocks of one status neither overlap nor come
    // out of start order, so only the last of them can reach past a later start.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, 256> last;
    last.fill(kNone);
    std::vector<FreeBusyBlock> merged;
    merged.reserve(blocks.size());
    for (const FreeBusyBlock& block : blocks) {
        std::size_t& at = last[block.status];
        if (at != kNone && block.start < merged[at].end) {
            // The maximum matters when the later block lies inside the earlier one: 0-60 followed
            // by 10-20 must stay 0-60.
            merged[at].end = std::max(merged[at].end, block.end);
            continue;
        }
        at = merged.size();
        merged.push_back(block);
    }
    return merged;
}

// Returns the bare register with no final inversion, so passing one result in as the next call's
// previous value gives the same checksum as a single call over the joined bytes. ReadFile depends
// on this to check a file in small pieces.
std::uint32_t FreeBusyChecksum(std::string_view body, std::uint32_t previous) {
    // Crc32Update takes the register xor the mask: a mask of 0 hands it the register itself.
    std::uint32_t reg = previous;
    while (!body.empty()) {
        // The CRC routine takes a signed 32-bit length, so longer bodies go through in pieces of
        // at most 1 GiB.
        const std::size_t piece = std::min<std::size_t>(body.size(), 1 << 30);
        reg = Crc32Update(body.data(), static_cast<std::int32_t>(piece), reg, 0);
        body.remove_prefix(piece);
    }
    return reg;
}

// Makes text usable inside one file name: a slash becomes %2F, so it cannot start a new folder.
// The percent sign is itself encoded, as %25, so different inputs never give the same output.
std::string EncodeFileNamePart(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '.' || byte == '_' || byte == '@' || byte == '+' || byte == '-') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 15];
        }
    }
    return encoded;
}

// Turns the collected text between separators into one block and empties it for the next. "60 120
// 2" becomes minutes 194074561 to 194074562 with status 2. An empty token, as in "()", adds
// nothing.
FreeBusyReplyParser::State FreeBusyReplyParser::EndToken(std::vector<FreeBusyBlock>* blocks) {
    std::string_view fields[3];
    std::size_t count = 0;
    std::string_view rest(token_);
    // Runs of spaces count as one separator, and text after the third field is ignored.
    while (count < 3) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(begin);
        const std::size_t end = rest.find(' ');
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t status = 0;
    FreeBusyBlock block;
    // A block that is not three numbers, lies outside what minutes since 1601 hold in 32 bits, or
    // ends before it starts is passed over.
    if (count == 3 && ParseNumber(fields[0], &start) && ParseNumber(fields[1], &end) &&
        ParseNumber(fields[2], &status) && UnixTimeToMinutes(start, &block.start) &&
        UnixTimeToMinutes(end, &block.end) && block.end >= block.start) {
        // A status outside 1 to 3 becomes 0; the block itself is kept.
        block.status = (status >= 1 && status <= 3) ? static_cast<std::uint8_t>(status) : 0;
        blocks->push_back(block);
    }
    token_.clear();
    return State::kMore;
}

// Consumes bytes one at a time and keeps its place in members, so a number cut by a chunk boundary
// continues in the next call. Blocks are appended as each separator arrives, so after a failure
// the output may already hold some; callers parse into a local vector for that reason.
FreeBusyReplyParser::State FreeBusyReplyParser::Feed(std::string_view chunk,
                                                     std::vector<FreeBusyBlock>* blocks) {
    // Done and failed are final: later chunks are ignored.
    if (state_ != State::kMore) {
        return state_;
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (!open_) {
            if (c == '(') {
                open_ = true;
                prologue_.clear();
            } else if (prologue_.size() >= kMaxPrologue) {
                return state_ = State::kFailed;
            } else {
                prologue_ += c;
            }
            continue;
        }
        if (c == ';' || c == ')') {
            EndToken(blocks);
            if (c == ')') {
                return state_ = State::kDone;
            }
            continue;
        }
        // Each field is at most kMaxToken bytes; three fields and their spaces bound the block.
        if (token_.size() >= 3 * kMaxToken + 8) {
            return state_ = State::kFailed;
        }
        token_ += c;
        // Measures the field being built, from the last space on, so one overlong number fails
        // before the whole token reaches its own limit.
        const std::size_t lastSpace = token_.rfind(' ');
        const std::size_t field =
            lastSpace == std::string::npos ? token_.size() : token_.size() - lastSpace - 1;
        if (field > kMaxToken) {
            return state_ = State::kFailed;
        }
    }
    return state_;
}

// With a null wrapper or no context the profile name stays empty, which makes FilePath empty and
// turns the file side off. Missing connection settings leave only the server part empty.
FreeBusyCache::FreeBusyCache(CMsgStoreWrapper* wrapper, std::string address)
    : source_(std::make_unique<StoreWrapperSource>(wrapper)), address_(std::move(address)) {
    if (wrapper != nullptr && wrapper->Context() != nullptr) {
        profile_ = wrapper->Context()->ProfileName();
        if (std::unique_ptr<ConnectionSettings> settings = wrapper->Context()->GetConnectionSettings()) {
            server_ = win32::Utf16ToUtf8(settings->host);
        }
    }
    folder_ = DefaultFolder();
}

// Takes the parts ready made and creates no folder. The source must not be null, since lookups
// call it unchecked.
FreeBusyCache::FreeBusyCache(std::unique_ptr<FreeBusyReplySource> source, std::string folder,
                             std::string profile, std::string server, std::string address)
    : source_(std::move(source)),
      folder_(std::move(folder)),
      profile_(std::move(profile)),
      server_(std::move(server)),
      address_(std::move(address)) {}

FreeBusyCache::~FreeBusyCache() = default;

std::string FreeBusyCache::DefaultFolder() {
    char base[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                                base))) {
        return {};
    }
    std::string folder = std::string(base) + "/Sorvan Raruderiz";
    // Each level is created separately because mkdir does not create missing parents. A folder
    // that already exists is fine; any other failure returns an empty string, which disables the
    // file.
    if (folder.size() > 512 || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        return {};
    }
    folder += "/FreeBusyCache";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return folder;
}

// Builds the file's path from profile, address and server, so each combination has its own file.
// An empty result means no file can be used, and callers check for it.
std::string FreeBusyCache::FilePath() const {
    // The validator sees a C string and stops at the first NUL, so a NUL inside the address is
    // searched for separately.
    if (folder_.empty() || profile_.empty() || !IsValidEmailAddress(address_.c_str()) ||
        address_.find('\0') != std::string::npos) {
        return {};
    }
    return folder_ + "/" + EncodeFileNamePart(profile_) + "-" + EncodeFileNamePart(address_) + "@" +
           EncodeFileNamePart(server_);
}

// Appends to the caller's blocks and tells where they came from. The file is used only when the
// source is offline: a failed query while online returns kFailed without falling back to it.
int FreeBusyCache::Fetch(std::vector<FreeBusyBlock>* blocks, std::int64_t start, std::int64_t end) {
    // Held through the connection wait and the query, so a second Fetch on the same object waits
    // for the first.
    std::lock_guard<std::mutex> guard(lock_);
    if (!source_->Online()) {
        return ReadFile(blocks) ? kFromFile : kFailed;
    }
    // Only exactly the same range is answered from memory. An empty list does not count as held,
    // so a range without blocks is asked for again.
    if (start == cachedStart_ && end == cachedEnd_ && !cached_.empty()) {
        blocks->insert(blocks->end(), cached_.begin(), cached_.end());
        return kFromServer;
    }
    // Cleared before the query, so a failure below leaves no blocks from another range behind.
    cached_.clear();
    std::string reply;
    if (!source_->Query(start, end, address_, &reply)) {
        return kFailed;
    }
    // An answer that is not a free/busy list says nothing about the person: no information,
    // rather than a person shown free.
    if (!FirstChunkHoldsMarker(reply)) {
        return kFailed;
    }
    FreeBusyReplyParser parser;
    std::vector<FreeBusyBlock> parsed;
    std::string_view rest(reply);
    while (!rest.empty() && parser.state() == FreeBusyReplyParser::State::kMore) {
        const std::string_view chunk = rest.substr(0, kChunk);
        rest.remove_prefix(chunk.size());
        parser.Feed(chunk, &parsed);
    }
    if (parser.state() == FreeBusyReplyParser::State::kFailed) {
        return kFailed;
    }
    // Reached only once parsing has not failed, so the caller never receives part of a malformed
    // reply.
    blocks->insert(blocks->end(), parsed.begin(), parsed.end());
    cached_ = std::move(parsed);
    cachedStart_ = start;
    cachedEnd_ = end;
    // The answer also refreshes the file, for the times the profile is offline.
    (void)WriteReply(std::move(reply));
    return kFromServer;
}

// Refreshes the file without returning blocks. Offline it does nothing, and the existing file
// stays for later reads.
void FreeBusyCache::SaveToDisk(std::int64_t start, std::int64_t end) {
    if (source_->Online()) {
        (void)WriteFile(start, end);
    }
}

bool FreeBusyCache::WriteFile(std::int64_t start, std::int64_t end) {
    // The path is checked first so that no query is sent when its answer could not be stored.
    if (!source_->Online() || FilePath().empty()) {
        return false;
    }
    std::string reply;
    // An answer without the marker must not replace a usable file.
    if (!source_->Query(start, end, address_, &reply) || !FirstChunkHoldsMarker(reply)) {
        return false;
    }
    return WriteReply(reply);
}

bool FreeBusyCache::WriteReply(std::string reply) {
    const std::string path = FilePath();
    if (path.empty()) {
        return false;
    }
    // The body ends with the first line that ends the list (the completion line follows it).
    const std::size_t close = reply.find(")\r\n");
    if (close != std::string::npos) {
        // Keeps the parenthesis and its line end, three bytes. This must come before the checksum,
        // which has to cover exactly the bytes written.
        reply.resize(close + 3);
    }
    // Bytes 0 to 3 hold the checksum and bytes 4 to 7 the version; ReadFile expects the same
    // layout.
    unsigned char header[kHeaderSize] = {};
    PutLittleEndian(header, FreeBusyChecksum(reply));
    PutLittleEndian(header + 4, kFileVersion);
    // Written beside the file and renamed over it: readers see the old file or the new one.
    std::string temporary = path + ".XXXXXX";
    // Creates a uniquely named file in the same folder, so concurrent writers do not share one and
    // the rename stays within one file system.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool written = ::write(fd, header, kHeaderSize) == static_cast<ssize_t>(kHeaderSize);
    std::string_view left(reply);
    // A write may take only part of the data, so the rest is offered again until nothing is left.
    while (written && !left.empty()) {
        const ssize_t count = ::write(fd, left.data(), left.size());
        if (count <= 0) {
            written = false;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(count));
    }
    // The close comes first in the expression so that it runs even after a failed write. Its
    // result counts because some write errors are only reported then.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Reads the file twice: once to verify the checksum over the whole body, then again to parse it,
// so no block comes from a damaged file.
bool FreeBusyCache::ReadFile(std::vector<FreeBusyBlock>* blocks) {
    const std::string path = FilePath();
    if (path.empty()) {
        return false;
    }
    // O_NOFOLLOW makes the open fail if the path itself is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat status = {};
    unsigned char header[kHeaderSize] = {};
    bool valid = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                 ::read(fd, header, kHeaderSize) == static_cast<ssize_t>(kHeaderSize) &&
                 GetLittleEndian(header + 4) == kFileVersion;
    if (valid) {
        // Has to equal the starting value behind WriteReply's one-argument checksum call, or every
        // file would be rejected.
        std::uint32_t checksum = 0xFFFFFFFF;
        char piece[256];
        for (;;) {
            const ssize_t count = ::read(fd, piece, sizeof piece);
            if (count < 0) {
                valid = false;
                break;
            }
            if (count == 0) {
                break;
            }
            checksum = FreeBusyChecksum(std::string_view(piece, static_cast<std::size_t>(count)), checksum);
        }
        // Seeks back to just after the header, ready for the parsing pass.
        valid = valid && checksum == GetLittleEndian(header) &&
                ::lseek(fd, static_cast<off_t>(kHeaderSize), SEEK_SET) == static_cast<off_t>(kHeaderSize);
    }
    // A file that fails any check is deleted, so later reads stop at the open until a new reply is
    // written.
    if (!valid) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    FreeBusyReplyParser parser;
    std::vector<FreeBusyBlock> parsed;
    char chunk[kChunk];
    while (parser.state() == FreeBusyReplyParser::State::kMore) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) {
            break;
        }
        parser.Feed(std::string_view(chunk, static_cast<std::size_t>(count)), &parsed);
    }
    ::close(fd);
    if (parser.state() == FreeBusyReplyParser::State::kFailed) {
        return false;
    }
    blocks->insert(blocks->end(), parsed.begin(), parsed.end());
    cached_.insert(cached_.end(), parsed.begin(), parsed.end());
    return true;
}

}  // namespace sorvan
