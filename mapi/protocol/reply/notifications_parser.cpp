/*
 * Turns the idle connection's lines into MAPI notifications for the store. ReadNotifications takes
 * whole lines from the tokenizer, HandleLine makes one line the scanner's entire input, and
 * RunHandler resumes the handler named by handler_, which pulls tokens and sends the event. The
 * members carry context from line to line: a folder line sets the owner, folder and parent that
 * the count, expunge and flags lines after it are reported under, so lines must be handled in
 * arrival order. A handler returns 0 to go on, and a nonzero value ends the ReadNotifications
 * call.
 */
#include "mapi/protocol/reply/notifications_parser.h"

#include <cstring>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "mapi/protocol/reply/reply_frame.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/store_entry_id.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace {

// Start conditions, in the scanner's order.
constexpr int kLineStartCondition = 0;
constexpr int kFolderCondition = 1;
constexpr int kNumberCondition = 2;
constexpr int kFlagsCondition = 3;

constexpr BYTE kFolderType = 3;
constexpr BYTE kMessageType = 5;
// Or-ed into both entry types of a record while associated_ is set: folder 3 becomes 0x43, message
// 5 becomes 0x45.
constexpr BYTE kAssociatedBit = 0x40;

// Copies bytes in host order, so the target needs no alignment.
void Put32(BYTE* out, std::uint32_t value) {
    std::memcpy(out, &value, 4);
}

}  // namespace

// The scanner gets null streams because LexerInput supplies its text. stream_ is declared before
// lines_, so the tokenizer is destroyed while the stream reference is still held.
CNotificationsParser::CNotificationsParser(Stream* stream, NotificationStore* store, void* adviseData,
                                           ProfileContext* context)
    : llNotificationsFlexLexer(static_cast<std::istream*>(nullptr), static_cast<std::ostream*>(nullptr)),
      stream_(AddStreamRef(stream)),
      lines_(std::make_unique<LineTokenizer>(stream, kLineEndCrLf, true)),
      store_(store),
      adviseData_(adviseData),
      context_(context) {}

// Defined here because the header only forward-declares LineTokenizer, and unique_ptr needs the
// complete type to delete it.
CNotificationsParser::~CNotificationsParser() = default;

// Feeds the scanner from line_ alone. Returning 0 once the line is used up is flex's end of input,
// which keeps a scan from running into the next line.
int CNotificationsParser::LexerInput(char* buffer, int size) {
    const std::size_t left = line_.size() - linePosition_;
    const std::size_t n = left < static_cast<std::size_t>(size) ? left : static_cast<std::size_t>(size);
    std::memcpy(buffer, line_.data() + linePosition_, n);
    linePosition_ += n;
    return static_cast<int>(n);
}

void CNotificationsParser::LexerError(const char*) {
    // The scanner's own errors end nothing here: a line that cannot be scanned is a line ignored.
}

void CNotificationsParser::SetReadSlice(std::int32_t milliseconds, std::function<std::int64_t()> clock) {
    readSliceMs_ = milliseconds;
    clock_ = std::move(clock);
}

std::int64_t CNotificationsParser::Now() const {
    return clock_ ? clock_() : static_cast<std::int64_t>(GetTickCount64());
}

// A stream that is not a BufferedReader counts as holding nothing, so a passed slice then ends the
// call at once.
bool CNotificationsParser::WholeLineBuffered() const {
    auto* reader = CastTo<BufferedReader>(stream_.Get());
    if (reader == nullptr || reader->WindowSize() < 2) {
        return false;
    }
    const std::string_view window(reader->WindowData(), static_cast<std::size_t>(reader->WindowSize()));
    return window.find("\r\n") != std::string_view::npos;
}

int CNotificationsParser::ReadNotifications() {
    // The slice is checked between lines and does not interrupt a read that is already waiting.
    // With a 100 ms slice and a clock moving 10 ms per look, the tenth pass is the first to
    // measure 100; from there the loop goes on only while a whole line is buffered.
    const std::int64_t start = readSliceMs_ > 0 ? Now() : 0;
    for (;;) {
        // Past its slice the call reads no more from the network: what the reader holds whole is
        // handled, the rest waits for the next call.
        if (readSliceMs_ > 0 && Now() - start >= readSliceMs_ && !WholeLineBuffered()) {
            return kNotificationsPending;
        }
        std::int32_t count = 0;
        char* token = lines_->NextToken(&count);
        if (token == nullptr || count <= 0) {
            // Nothing was read: a time-out leaves the connection usable, any other state is
            // reported as its end.
            return lines_->ReadState() == kStreamTimedOut ? kNotificationsPending : kConnectionEnded;
        }
        const bool complete = count >= 2 && token[count - 2] == '\r' && token[count - 1] == '\n';
        if (!complete) {
            if (lines_->ReadState() == kStreamTimedOut) {
                // Part of a line so far: handed out again, with the rest, by a later call.
                return kNotificationsPending;
            }
            if (lines_->ReadState() != kStreamOk) {
                return kConnectionEnded;
            }
            // A line longer than the reader holds is no line of the idle protocol: it is
            // dropped up to its end.
            skippingLongLine_ = true;
            continue;
        }
        // The last piece of an overlong line ends in CR LF and looks like a complete line. It is
        // dropped here, and clearing the flag lets the next line through.
        if (skippingLongLine_) {
            skippingLongLine_ = false;
            continue;
        }
        const int result = HandleLine(token, count);
        if (result != 0) {
            return result;
        }
    }
}

// Needs count of at least 2, since the CR LF is cut off. line_ views lineCopy_, so the text stays
// put while the scanner reads it. yyrestart clears the end of input reached on the previous line;
// without it the scanner would not ask for the new text.
int CNotificationsParser::HandleLine(const char* token, std::int32_t count) {
    lineCopy_.assign(token, static_cast<std::size_t>(count - 2));
    line_ = lineCopy_;
    linePosition_ = 0;
    yyrestart(static_cast<std::istream*>(nullptr));
    return RunHandler();
}

// Sets the condition before every token, so the running handler decides which rules apply, not the
// token before.
int CNotificationsParser::Next(int startCondition) {
    BeginCondition(startCondition);
    return yylex();
}

// Takes the first run of digits in the token and ignores the text around it: "* 88 FETCH" would
// give 88. It fails when there is no digit or the number does not fit, as with 4294967296.
bool CNotificationsParser::TokenNumber(std::uint32_t* value) const {
    std::string_view text(yytext, static_cast<std::size_t>(yyleng));
    const std::size_t first = text.find_first_of("0123456789");
    if (first == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(first);
    const std::size_t last = text.find_first_not_of("0123456789");
    return ParseReplyNumber(text.substr(0, last), value);
}

int CNotificationsParser::RunHandler() {
    switch (handler_) {
        case Handler::kLineStart: return LineStart();
        case Handler::kFolder: return FolderLine();
        // The count is only stored; the UNSEEN line publishes both numbers in one record.
        case Handler::kExists: {
            bool ok = false;
            const int result = NumberLine(&exists_, &ok);
            return result;
        }
        case Handler::kUnseen: {
            bool ok = false;
            const int result = NumberLine(&unseen_, &ok);
            // Sent only once the number has been read. EXISTS 4 followed by UNSEEN 1 gives event
            // 16 with the values 4 and 1.
            if (ok) {
                SendExtended(kFolderType, folder_, 16, 0, exists_, unseen_);
                // The server counts the folder after every change of its block, and the block's
                // message lines follow: those changes are in the counts already.
                countsPublished_ = true;
            }
            return result;
        }
        case Handler::kExpunge: {
            bool ok = false;
            const int result = NumberLine(&uid_, &ok);
            if (ok) {
                SendExtended(kMessageType, uid_, 8, MessageSubFlags(0), 0, 0);
            }
            return result;
        }
        case Handler::kFlags: return FlagsLine();
    }
    return 0;
}

int CNotificationsParser::LineStart() {
    const int token = Next(kLineStartCondition);
    switch (token) {
        case kCompletion: return kIdleCompleted;
        case kRefused: return kIdleRefused;
        // A folder line opens a new block, so both flags of the previous block are cleared before
        // the rest of the line is read.
        case kFolderLine:
            handler_ = Handler::kFolder;
            associated_ = false;
            countsPublished_ = false;
            return FolderLine();
        case kExistsLine: handler_ = Handler::kExists; return RunHandler();
        case kUnseenLine: handler_ = Handler::kUnseen; return RunHandler();
        case kExpungeLine: handler_ = Handler::kExpunge; return RunHandler();
        case kFlagsLine:
            if (!TokenNumber(&uid_)) {
                return kErrorToken;
            }
            handler_ = Handler::kFlags;
            // Cleared here and not in FlagsLine, which runs again when the list continues on
            // another line and must keep the bits gathered so far.
            flagBits_ = 0;
            return FlagsLine();
        default: return token;
    }
}

// Reads up to four numbers, then one word or the line's end, which finishes the item. "(5 17 5 3)
// CREATED" sets owner 5, folder 17, parent owner 5 and parent 3, then sends event 4 for folder 17.
int CNotificationsParser::FolderLine() {
    for (;;) {
        const int token = Next(kFolderCondition);
        std::uint32_t* target = nullptr;
        switch (token) {
            case kFirstNumber: target = &owner_; break;
            case kSecondNumber: target = &folder_; break;
            case kThirdNumber: target = &parentOwner_; break;
            case kFourthNumber: target = &parent_; break;
            case kCreated: SendExtended(kFolderType, folder_, 4, 0, 0, 0); break;
            case kRemoved: SendExtended(kFolderType, folder_, 8, 0, 0, 0); break;
            case kModified: SendExtended(kFolderType, folder_, 16, 1024, 0, 0); break;
            case kSearched: SendSearchComplete(); break;
            // Sends nothing itself; it marks the records of the lines that follow, until the next
            // folder line.
            case kAssociated: associated_ = true; break;
            case kEnd: break;
            default: return token;
        }
        if (target != nullptr) {
            if (!TokenNumber(target)) {
                return kErrorToken;
            }
            continue;
        }
        handler_ = Handler::kLineStart;
        return 0;
    }
}

// Returns 0 both when the number was read and when the line ended without one; ok tells the caller
// which, so an event is not sent with an old value.
int CNotificationsParser::NumberLine(std::uint32_t* target, bool* ok) {
    const int token = Next(kNumberCondition);
    if (token != kNumber) {
        // The number may come on the next line: the handler stays.
        return token;
    }
    if (!TokenNumber(target)) {
        return kErrorToken;
    }
    *ok = true;
    handler_ = Handler::kLineStart;
    return 0;
}

int CNotificationsParser::FlagsLine() {
    for (;;) {
        const int token = Next(kFlagsCondition);
        if (token == kFlag) {
            flagBits_ |= tokenFlag_;
            continue;
        }
        // The line's end also comes through here as 0. handler_ stays kFlags, so the next line
        // continues the same list.
        if (token != kFlagsEnd) {
            return token;
        }
        // Maps scanner bits to the record's state bits. Bits 64 and 128 are absent because they
        // choose the event and the sub-flag below. \Seen \Flagged $Forwarded gives 1, 4 and 256,
        // hence state 0x01 | 0x04 | 0x80 = 0x85.
        static constexpr struct {
            ULONG bit;
            ULONG state;
        } kStates[] = {{1, 0x01}, {2, 0x02}, {4, 0x04}, {8, 0x08}, {16, 0x10}, {512, 0x40}, {256, 0x80}};
        ULONG state = 0;
        for (const auto& s : kStates) {
            if ((flagBits_ & s.bit) != 0) {
                state |= s.state;
            }
        }
        // Bit 64 makes this event 4 instead of 16, bit 128 adds sub-flag 1024, and the first value
        // is 1 when bit 1 is set.
        SendExtended(kMessageType, uid_, (flagBits_ & 64) != 0 ? 4 : 16,
                     MessageSubFlags((flagBits_ & 128) != 0 ? 1024 : 0), (flagBits_ & 1) != 0 ? 1 : 0, state);
        handler_ = Handler::kLineStart;
        return 0;
    }
}

ULONG CNotificationsParser::MessageSubFlags(ULONG subFlags) const {
    return countsPublished_ ? subFlags | kEventCountedByFolder : subFlags;
}

void CNotificationsParser::FillEntry(BYTE* out, BYTE type, std::uint32_t owner, std::uint32_t id,
                                     std::uint32_t folder) {
    StoreEntryId entry{};
    entry.providerUid = store_ != nullptr ? store_->ProviderUid() : kStoreProviderUid;
    entry.version = kStoreEntryIdVersion;
    entry.type = type;
    entry.owner = owner;
    entry.objectNumber = id;
    entry.folderNumber = folder;
    // In folder entries of the profile's own user, the container id is replaced by the root folder
    // id. With user 1, container 500 and root 7, folder 500 is reported as 7. Message entries keep
    // their numbers.
    if (context_ != nullptr && (type & kEntryIdTypeMask) == kFolderType &&
        owner == context_->Identifier(ProfileId::kUser)) {
        const std::uint32_t container = context_->Identifier(ProfileId::kContainer);
        const std::uint32_t top = context_->RootFolderId();
        if (entry.objectNumber == container) {
            entry.objectNumber = top;
        }
        if (entry.folderNumber == container) {
            entry.folderNumber = top;
        }
    }
    std::memcpy(out, &entry, sizeof entry);
}

// Builds the 92-byte record: the object's entry at 0, its parent's at 36, then five 32-bit values
// from 72 to 88. Without a store the event is dropped and parsing goes on.
void CNotificationsParser::SendExtended(BYTE objectType, std::uint32_t objectId, ULONG event, ULONG subFlags,
                                        ULONG value1, ULONG value2) {
    if (store_ == nullptr) {
        return;
    }
    const BYTE associated = associated_ ? kAssociatedBit : 0;
    const BYTE type = static_cast<BYTE>(objectType | associated);
    BYTE record[kNotificationRecordSize] = {};
    if (objectType == kFolderType) {
        // A folder entry carries its own id as folder number too, and its parent comes from the
        // folder line. A message's parent is the current folder under the same owner.
        FillEntry(record, type, owner_, objectId, objectId);
        FillEntry(record + 36, static_cast<BYTE>(kFolderType | associated), parentOwner_, parent_, parent_);
    } else {
        FillEntry(record, type, owner_, objectId, folder_);
        FillEntry(record + 36, static_cast<BYTE>(kFolderType | associated), owner_, folder_, folder_);
    }
    Put32(record + 72, subFlags);
    Put32(record + 76, event);
    Put32(record + 80, type);
    Put32(record + 84, value1);
    Put32(record + 88, value2);
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = kExtendedEventCode;
    notification.info.ext.cb = kNotificationRecordSize;
    // Points into this stack frame, so the record is valid only during the Notify call.
    notification.info.ext.pbEventParameters = record;
    ULONG flags = 0;
    (void)store_->Notify(adviseData_, 1, &notification, &flags);
}

// Uses the object form of NOTIFICATION instead of the 92-byte record: the folder and parent
// entries are passed by pointer, live only for the call and carry no associated bit.
void CNotificationsParser::SendSearchComplete() {
    if (store_ == nullptr) {
        return;
    }
    BYTE entry[kStoreEntryIdSize];
    BYTE parent[kStoreEntryIdSize];
    FillEntry(entry, kFolderType, owner_, folder_, folder_);
    FillEntry(parent, kFolderType, parentOwner_, parent_, parent_);
    NOTIFICATION notification{};
    notification.ulEventType = fnevSearchComplete;
    notification.info.obj.cbEntryID = kStoreEntryIdSize;
    notification.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(entry);
    notification.info.obj.ulObjType = MAPI_FOLDER;
    notification.info.obj.cbParentID = kStoreEntryIdSize;
    notification.info.obj.lpParentID = reinterpret_cast<LPENTRYID>(parent);
    ULONG flags = 0;
    (void)store_->Notify(adviseData_, 1, &notification, &flags);
}

}  // namespace sorvan
