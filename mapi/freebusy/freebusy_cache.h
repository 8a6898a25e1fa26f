// A person's free/busy blocks: read from the server, kept in memory for a repeated range, and
// kept in a checksummed file per (profile, person, server) for the times the profile is offline.
//
// The server's answer to VYNREADFBS is `* VYNREADFBS (start end status;...)` with times in
// seconds since 1970; a block holds them as minutes since 1601 (UTC), rounded to the nearest
// minute. The cache file is a 29-byte header {checksum, version 1, 21 zero bytes} followed by the
// answer's text exactly as read; the checksum is CRC-32's register after the body, started at
// 0xFFFFFFFF and not inverted at the end (the complement of the usual CRC-32).
//
// Hostile input: the answer and the file are parsed in chunks, keeping only the unfinished block;
// a field over 64 bytes fails the whole answer, a block whose minutes do not fit 32 bits or that
// ends before it starts is passed over. File names are built from percent-encoded parts, so no
// name part can reach outside the cache folder. A refreshed file is written beside the old one and
// renamed over it: a failed refresh keeps the previous file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan {

class CMsgStoreWrapper;

struct FreeBusyBlock {
    std::int32_t start = 0;  // minutes since 1601-01-01 UTC
    std::int32_t end = 0;
    std::uint8_t status = 0;  // 0 free, 1 tentative, 2 busy, 3 out of office
    bool operator==(const FreeBusyBlock& other) const = default;
};

// The nearest whole minute since 1601 of a time in seconds since 1970; false when it falls
// before 1601 or past what 32 bits hold.
bool UnixTimeToMinutes(std::int64_t seconds, std::int32_t* minutes);
// Seconds since 1970 of minutes since 1601 (0 for an earlier time).
std::int64_t MinutesToUnixTime(std::int32_t minutes);

// The blocks in start order (blocks starting together shortest first), those of one status that
// overlap joined into one: two meetings at the same time are one busy stretch, listed once.
// Blocks that only touch stay apart (each is a meeting of its own), and blocks of different
// statuses stay as they are.
std::vector<FreeBusyBlock> MergeFreeBusyBlocks(std::vector<FreeBusyBlock> blocks);

// CRC-32's register over `body` started at 0xFFFFFFFF, without the final inversion.
std::uint32_t FreeBusyChecksum(std::string_view body, std::uint32_t previous = 0xFFFFFFFF);

// Every byte outside [A-Za-z0-9._@+-] as '%' and two upper-case hexadecimal digits.
std::string EncodeFileNamePart(std::string_view text);

// The answer's blocks, fed in chunks of any size.
class FreeBusyReplyParser {
public:
    enum class State { kMore, kDone, kFailed };
    // The longest field and the longest text kept before the opening parenthesis.
    static constexpr std::size_t kMaxToken = 64;
    static constexpr std::size_t kMaxPrologue = 1024;

    State Feed(std::string_view chunk, std::vector<FreeBusyBlock>* blocks);
    State state() const { return state_; }

private:
    State EndToken(std::vector<FreeBusyBlock>* blocks);

    State state_ = State::kMore;
    bool open_ = false;
    std::string prologue_;
    std::string token_;
};

// Where the cache's answers come from: the server when the profile has a connection.
class FreeBusyReplySource {
public:
    virtual ~FreeBusyReplySource() = default;
    // Whether the profile has a server connection now.
    virtual bool Online() = 0;
    // The answer's text to VYNREADFBS for the range and the person; false on failure.
    virtual bool Query(std::int64_t start, std::int64_t end, const std::string& address,
                       std::string* reply) = 0;
};

class FreeBusyCache {
public:
    // Over the store wrapper's profile (a reference is held), in the user's cache folder.
    FreeBusyCache(CMsgStoreWrapper* wrapper, std::string address);
    // Over any source, in `folder` (which must exist; empty: no file).
    FreeBusyCache(std::unique_ptr<FreeBusyReplySource> source, std::string folder, std::string profile,
                  std::string server, std::string address);
    ~FreeBusyCache();
    FreeBusyCache(const FreeBusyCache&) = delete;
    FreeBusyCache& operator=(const FreeBusyCache&) = delete;

    // Results of Fetch.
    static constexpr int kFromFile = 0;
    static constexpr int kFromServer = 1;
    static constexpr int kFailed = 2;
    // Appends the blocks of [start, end] (seconds since 1970): from memory when the same range
    // was answered with blocks, from the server when online (its answer then replaces the file),
    // else from the file.
    int Fetch(std::vector<FreeBusyBlock>* blocks, std::int64_t start, std::int64_t end);
    // Refreshes the file when online.
    void SaveToDisk(std::int64_t start, std::int64_t end);
    bool WriteFile(std::int64_t start, std::int64_t end);
    // Every block of a valid file (a damaged one is deleted).
    bool ReadFile(std::vector<FreeBusyBlock>* blocks);

    // The file's path; empty without a folder or profile, or for an address that is not one.
    std::string FilePath() const;
    // The user's cache folder, made when missing; empty when it cannot be.
    static std::string DefaultFolder();

    static constexpr std::size_t kHeaderSize = 29;
    static constexpr std::size_t kChunk = 1023;

private:
    // The answer as the file's body, beside the file and renamed over it.
    bool WriteReply(std::string reply);

    std::unique_ptr<FreeBusyReplySource> source_;
    std::string folder_;
    std::string profile_;
    std::string server_;
    std::string address_;
    std::mutex lock_;
    std::int64_t cachedStart_ = 0;
    std::int64_t cachedEnd_ = 0;
    std::vector<FreeBusyBlock> cached_;
};

}  // namespace sorvan
