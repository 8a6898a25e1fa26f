// CNotificationsParser reads the untagged lines the server sends on the folder watcher's idle
// connection and hands each folder or message event to the store as one MAPI notification.
//
// It reads whole lines itself (a line is complete at its CR LF; what has arrived of a line is
// kept for the next call) and scans each line on its own, so nothing waits for bytes past a line.
// A chain of line handlers drives the scanner token by token; a handler that has not finished its
// item at the end of a line reads the next line too.
//
// A call with a read slice (SetReadSlice) returns once the slice has passed: it handles the whole
// lines the connection's reader still holds, reads nothing more and answers kNotificationsPending,
// so that a watcher sees its own events (a stop, a changed set) while a server floods it.
//
// ReadNotifications results:
//   kNotificationsPending (-2) every complete line was handled and the last read timed out (or the
//                              read slice passed): wait for more;
//   kIdleCompleted (1)         the idle command's OK completion arrived;
//   kErrorToken (2)            an error token (a number that does not fit, a stray 0, 1, 2 or 5);
//   kConnectionEnded (3)       the connection ended or failed;
//   kIdleRefused (4)           a NO or BAD completion: the idle command is over, nothing will be
//                              notified on this connection again;
//   any other value            the number of a token the current handler does not expect.
// Every result but kNotificationsPending ends the notification connection for the watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/stream/stream_ptr.h"
#include "platform/mapi/mapi_types.h"

#ifndef SORVAN_NOTIFICATIONS_SCANNER
#undef yyFlexLexer
#define yyFlexLexer llNotificationsFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class LineTokenizer;
class ProfileContext;

// The store's side: delivery of one notification to its advise sinks, and its provider UID.
class NotificationStore {
public:
    virtual ~NotificationStore() = default;
    // The result is not examined.
    virtual HRESULT Notify(void* adviseData, ULONG count, NOTIFICATION* notifications, ULONG* flags) = 0;
    virtual MAPIUID ProviderUid() = 0;
};

inline constexpr int kNotificationsPending = -2;
inline constexpr int kIdleCompleted = 1;
inline constexpr int kErrorToken = 2;
inline constexpr int kConnectionEnded = 3;
inline constexpr int kIdleRefused = 4;

// The parameter record of an extended notification.
inline constexpr std::size_t kNotificationRecordSize = 92;
inline constexpr ULONG kExtendedEventCode = 4;
// A message event's sub-flag (beside 0x400, its properties changed): the folder counts published
// just before it, from the same block, already hold its change, so the count moves by them alone.
inline constexpr ULONG kEventCountedByFolder = 0x800;

class CNotificationsParser : public llNotificationsFlexLexer {
public:
    // Tokens.
    enum Token : int {
        kEnd = 0,
        kError = kErrorToken,
        kCompletion = 10,
        kRefused,
        kFolderLine,
        kExistsLine,
        kUnseenLine,
        kExpungeLine,
        kFlagsLine,
        kFirstNumber,
        kSecondNumber,
        kThirdNumber,
        kFourthNumber,
        kCreated,
        kRemoved,
        kModified,
        kAssociated,
        kSearched,
        kNumber,
        kFlag,
        kFlagsEnd,
    };

    // Over `stream` (one reference held); `store` and `context` are not owned (context may be
    // null: no entry id is adjusted).
    CNotificationsParser(Stream* stream, NotificationStore* store, void* adviseData, ProfileContext* context);
    ~CNotificationsParser() override;

    int ReadNotifications();

    // How long one ReadNotifications call reads (0 or less: until no whole line is left), and the
    // clock it is measured with (milliseconds; GetTickCount64 unless given).
    void SetReadSlice(std::int32_t milliseconds, std::function<std::int64_t()> clock = {});

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    enum class Handler { kLineStart, kFolder, kExists, kUnseen, kExpunge, kFlags };

    int RunHandler();
    int LineStart();
    int FolderLine();
    int NumberLine(std::uint32_t* target, bool* ok);
    int FlagsLine();
    int Next(int startCondition);
    bool TokenNumber(std::uint32_t* value) const;
    void BeginCondition(int startCondition);

    // Handles one complete line (`count` bytes with its CR LF); 0 to go on, else the result.
    int HandleLine(const char* token, std::int32_t count);
    // Whether the connection's reader holds a whole line that a read takes without waiting.
    bool WholeLineBuffered() const;
    std::int64_t Now() const;

    void SendExtended(BYTE objectType, std::uint32_t objectId, ULONG event, ULONG subFlags, ULONG value1,
                      ULONG value2);
    void SendSearchComplete();
    // A message line's sub-flags, with kEventCountedByFolder when the counts of its block came first.
    ULONG MessageSubFlags(ULONG subFlags) const;
    void FillEntry(BYTE* out, BYTE type, std::uint32_t owner, std::uint32_t id, std::uint32_t folder);

    StreamPtr stream_;
    std::unique_ptr<LineTokenizer> lines_;
    NotificationStore* store_;
    void* adviseData_;
    ProfileContext* context_;
    Handler handler_ = Handler::kLineStart;
    std::int32_t readSliceMs_ = 0;
    std::function<std::int64_t()> clock_;
    bool skippingLongLine_ = false;

    std::string_view line_;
    std::size_t linePosition_ = 0;
    std::string lineCopy_;

    std::uint32_t owner_ = 0;
    std::uint32_t folder_ = 0;
    std::uint32_t parentOwner_ = 0;
    std::uint32_t parent_ = 0;
    bool associated_ = false;
    std::uint32_t uid_ = 0;
    std::uint32_t unseen_ = 0;
    std::uint32_t exists_ = 0;
    // The current folder line's counts were published: its message lines are counted in them.
    bool countsPublished_ = false;
    ULONG flagBits_ = 0;
    ULONG tokenFlag_ = 0;
};

}  // namespace sorvan
