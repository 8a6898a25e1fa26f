/*
 * Turns blocks of raw header lines into MAPI properties of one message and rows of its recipient
 * table. Read runs the scanner over one block; StartField classifies a field by its name, Append
 * and AppendBlank collect its value within a bound, and EndField trims it and hands it to the
 * reader for its kind. The date, the From and Sender flags and the row number last over several
 * blocks, so ResetMessage has to run between messages. "X-" fields are only queued while scanning
 * and reach their property lists when StoreNamedHeaders is called.
 */
#include "mapi/protocol/reply/header_fields_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "lib/base/codec/base64.h"
#include "lib/base/scan/scanner_error.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/address/named_address.h"
#include "lib/mail/charset_converter.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "mapi/values/common_text.h"
#include "mapi/values/header_words.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/subject_prefix.h"

namespace sorvan {

// StartField picks the kind and EndField dispatches on it. kSkip is also the starting value, so a
// field with an unknown name is scanned but stores nothing.
enum class HeaderFieldsReader::Kind {
    kSkip,
    kDate,
    kSubject,
    kMessageId,
    kOrganization,
    kInReplyTo,
    kReceipt,
    kFrom,
    kSender,
    kReplyTo,
    kTo,
    kCc,
    kBcc,
    kMessageClass,
    kImportance,
    kPriority,
    kSensitivity,
    kThreadTopic,
    kThreadIndex,
    kNamed,
};

namespace {

// Changes ASCII letters only, so UTF-8 bytes in an address go into the search key as they are.
std::string Upper(std::string_view text) {
    std::string out(text);
    AsciiUpperInPlace(out.data(), out.size());
    return out;
}

// A header's text as UTF-16: what the address parser gives (UTF-8) and raw values alike, read as
// undeclared 8-bit text is (UTF-8 when it is, else the fallback code page).
std::u16string Widen(const std::string& text) {
    return UndeclaredTextToUtf16(text);
}

// Names are matched here before the "X-" rule of StartField. X-MS-HAS-ATTACH is listed as kSkip
// for that reason: without its row it would be taken for a named property. Keep the names in upper
// case, because IsTableHeaderField compares them exactly.
constexpr struct {
    const char* name;
    HeaderFieldsReader::Kind kind;
} kHeaders[] = {
    {"DATE", HeaderFieldsReader::Kind::kDate},
    {"SUBJECT", HeaderFieldsReader::Kind::kSubject},
    {"MESSAGE-ID", HeaderFieldsReader::Kind::kMessageId},
    {"ORGANIZATION", HeaderFieldsReader::Kind::kOrganization},
    {"IN-REPLY-TO", HeaderFieldsReader::Kind::kInReplyTo},
    {"DISPOSITION-NOTIFICATION-TO", HeaderFieldsReader::Kind::kReceipt},
    {"FROM", HeaderFieldsReader::Kind::kFrom},
    {"SENDER", HeaderFieldsReader::Kind::kSender},
    {"REPLY-TO", HeaderFieldsReader::Kind::kReplyTo},
    {"TO", HeaderFieldsReader::Kind::kTo},
    {"CC", HeaderFieldsReader::Kind::kCc},
    {"BCC", HeaderFieldsReader::Kind::kBcc},
    {"X-MAPI-MESSAGE-CLASS", HeaderFieldsReader::Kind::kMessageClass},
    {"IMPORTANCE", HeaderFieldsReader::Kind::kImportance},
    {"PRIORITY", HeaderFieldsReader::Kind::kPriority},
    {"SENSITIVITY", HeaderFieldsReader::Kind::kSensitivity},
    {"X-MS-HAS-ATTACH", HeaderFieldsReader::Kind::kSkip},
    {"THREAD-TOPIC", HeaderFieldsReader::Kind::kThreadTopic},
    {"THREAD-INDEX", HeaderFieldsReader::Kind::kThreadIndex},
};

// Whether `name` is one of the fields a table fetch asks for.
constexpr bool IsTableHeaderField(std::string_view name) {
    // An exact, case-sensitive comparison, unlike the one in StartField, so both tables must spell
    // a name alike.
    for (const char* field : kTableHeaderFieldNames) {
        if (name == field) {
            return true;
        }
    }
    return false;
}

// The conversation's topic and index belong to an opened message, as its "X-" fields do: a
// table row is made without them.
constexpr bool OpenedMessageOnly(HeaderFieldsReader::Kind kind) {
    return kind == HeaderFieldsReader::Kind::kThreadTopic || kind == HeaderFieldsReader::Kind::kThreadIndex;
}

// Evaluated at compile time: a new row in kHeaders stops the build until its name is in
// kTableHeaderFieldNames too, unless its kind is kSkip or belongs to opened messages only.
constexpr bool TableFieldsNameEveryRead() {
    for (const auto& header : kHeaders) {
        if (header.kind != HeaderFieldsReader::Kind::kSkip && !OpenedMessageOnly(header.kind) &&
            !IsTableHeaderField(header.name)) {
            return false;
        }
    }
    return true;
}
static_assert(TableFieldsNameEveryRead(), "a table fetch would leave out a field the header reader reads");

}  // namespace

// Both streams are null because the scanner takes its text from LexerInput.
HeaderFieldsReader::HeaderFieldsReader()
    : llFetchHeaderFieldsFlexLexer(static_cast<std::istream*>(nullptr), static_cast<std::ostream*>(nullptr)) {
}

HeaderFieldsReader::~HeaderFieldsReader() = default;

// Call this before the first block of a message, not between its blocks: a Sender seen in one
// block must still count when From comes in the next. The queued "X-" headers are left alone, and
// the display texts are cleared by Read.
void HeaderFieldsReader::ResetMessage() {
    senderSeen_ = false;
    fromSeen_ = false;
    haveDate_ = false;
    date_ = {};
    rowNumber_ = 0;
}

// The scanner calls this to refill its buffer. A negative size counts as 0, and a return of 0 at
// the end of the block is how a flex scanner learns that its input is over.
int HeaderFieldsReader::LexerInput(char* buffer, int size) {
    const std::size_t count =
        std::min(block_.size() - position_, static_cast<std::size_t>(std::max(size, 0)));
    std::memcpy(buffer, block_.data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
}

// The default flex handler ends the process; throwing instead lets Read turn the error into a
// result code.
void HeaderFieldsReader::LexerError(const char* message) {
    ThrowScannerError(message);
}

// The block is only viewed, so its bytes must stay alive during the call. The list and the name
// lookup in `targets` must live longer, until StoreNamedHeaders has run, because queued headers
// keep pointers to them.
HRESULT HeaderFieldsReader::Read(std::string_view block, const HeaderTargets& targets) {
    block_ = block;
    position_ = 0;
    targets_ = targets;
    // To, Cc and Bcc texts add up within one block only; a list field in a later block starts from
    // an empty text.
    for (std::string& display : listDisplays_) {
        display.clear();
    }
    HRESULT result = S_OK;
    try {
        // A flex scanner that has met the end of its input, or was left by an exception, needs a
        // restart before it takes new text.
        RestartScanner();
        yylex();
    } catch (const ScannerError&) {
        // This is a success code with a warning, so a SUCCEEDED test still passes. Properties
        // stored before the error stay in the list.
        result = MAPI_W_ERRORS_RETURNED;
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    }
    // Drops the view, since the caller's bytes may be gone after the return.
    block_ = {};
    return result;
}

// Cuts the name out of the scanner's current token and clears what the last field left behind.
// "Subject : x" gives the name "Subject": the text before the colon without its trailing blanks.
void HeaderFieldsReader::StartField() {
    std::string_view text(yytext, static_cast<std::size_t>(yyleng));
    text = text.substr(0, text.find(':'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    // Keeps the spelling of the message, because ReadNamed uses it as the property's name.
    name_.assign(text);
    value_.clear();
    valueCut_ = false;
    kind_ = Kind::kSkip;
    for (const auto& header : kHeaders) {
        if (AsciiEqualIgnoreCase(text, header.name)) {
            kind_ = header.kind;
            return;
        }
    }
    // Reached only by names outside the table. A bare "X-" has nothing after the prefix and stays
    // kSkip.
    if (text.size() > 2 && AsciiStartsWithIgnoreCase(text, "X-")) {
        kind_ = Kind::kNamed;
    }
}

// Decides both the bound of the value and whether a cut value is shortened to whole entries, so a
// new address field must be added here as well as to the table.
bool HeaderFieldsReader::IsAddressKind(Kind kind) {
    switch (kind) {
        case Kind::kReceipt:
        case Kind::kFrom:
        case Kind::kSender:
        case Kind::kReplyTo:
        case Kind::kTo:
        case Kind::kCc:
        case Kind::kBcc:
            return true;
        default:
            return false;
    }
}

std::size_t HeaderFieldsReader::ValueRoom() const {
    // An address list cut at the plain values' bound would lose the recipients after it, and a
    // save would write the shortened list back: it has a bound of its own.
    const std::size_t limit = IsAddressKind(kind_) ? kAddressValueLimit : kValueLimit;
    // The min keeps the unsigned subtraction from wrapping round when the value is already at or
    // over its limit.
    return limit - std::min(limit, value_.size());
}

// Keeps the front of a value that is too long. With room for 10 bytes and a token of 25, 10 are
// appended and valueCut_ is set; it stays set until the next StartField, even if later tokens are
// empty.
void HeaderFieldsReader::Append() {
    const std::size_t room = ValueRoom();
    const auto length = static_cast<std::size_t>(yyleng);
    value_.append(yytext, std::min(room, length));
    valueCut_ = valueCut_ || length > room;
}

// Joins the parts of a value with one blank however often it is called in a row, and puts none at
// the front. A blank left out for lack of room does not count as a cut.
void HeaderFieldsReader::AppendBlank() {
    if (!value_.empty() && value_.back() != ' ' && ValueRoom() > 0) {
        value_.push_back(' ');
    }
}

// The order matters: a cut address list is shortened first, then the value is ended at its first
// NUL, and only then is it read by kind. Without a property list the field is dropped.
void HeaderFieldsReader::EndField() {
    while (!value_.empty() && value_.back() == ' ') {
        value_.pop_back();
    }
    // The tail of an address list cut at its bound would be read as an address of its own.
    if (valueCut_ && IsAddressKind(kind_)) {
        // For "a@x, b@y, c@" cut in its third address this keeps 8 bytes, "a@x, b@y". A single
        // entry without a comma after it leaves nothing.
        value_.resize(WholeAddressEntries(value_));
    }
    // The value is handed on as a C text: a NUL inside ends it.
    value_.resize(std::strlen(value_.c_str()));
    if (targets_.list == nullptr) {
        return;
    }
    switch (kind_) {
        case Kind::kSkip:
            break;
        case Kind::kDate:
            ReadDate();
            break;
        case Kind::kSubject:
            ReadSubject();
            break;
        case Kind::kMessageId:
            ReadPlain(PR_INTERNET_MESSAGE_ID_W, 0);
            break;
        case Kind::kOrganization:
            ReadPlain(PR_INTERNET_ORGANIZATION_W, 0);
            break;
        case Kind::kInReplyTo:
            ReadPlain(PR_IN_REPLY_TO_ID_W, 0);
            break;
        case Kind::kMessageClass:
            ReadPlain(PR_MESSAGE_CLASS_W, kPropChanged);
            break;
        case Kind::kThreadTopic:
            SetText(PR_CONVERSATION_TOPIC_W, Decode(value_));
            break;
        case Kind::kThreadIndex:
            ReadConversationIndex();
            break;
        case Kind::kImportance:
        case Kind::kPriority:
        case Kind::kSensitivity: {
            // Only these words store a property. "Importance: high" sets PR_IMPORTANCE to 2, while
            // "Importance: normal" matches no row and leaves the list as it was.
            static const struct {
                Kind kind;
                const char* value;
                ULONG tag;
                std::int32_t number;
            } kLevels[] = {
                {Kind::kImportance, "HIGH", PR_IMPORTANCE, 2},
                {Kind::kImportance, "LOW", PR_IMPORTANCE, 0},
                {Kind::kPriority, "URGENT", PR_PRIORITY, 1},
                {Kind::kPriority, "NON-URGENT", PR_PRIORITY, -1},
                {Kind::kSensitivity, "PERSONAL", PR_SENSITIVITY, 1},
                {Kind::kSensitivity, "PRIVATE", PR_SENSITIVITY, 2},
                {Kind::kSensitivity, "COMPANY-CONFIDENTIAL", PR_SENSITIVITY, 3},
            };
            for (const auto& level : kLevels) {
                if (level.kind == kind_ && AsciiEqualIgnoreCase(value_, level.value)) {
                    SPropValue value{};
                    value.ulPropTag = level.tag;
                    value.Value.l = level.number;
                    (void)targets_.list->Set(&value, 0);
                }
            }
            break;
        }
        case Kind::kNamed:
            // An X-Priority field takes both ways: it sets PR_PRIORITY now and is queued as a
            // named property like the other "X-" fields.
            ReadXPriority();
            ReadNamed();
            break;
        default:
            if (IsAddressKind(kind_)) {
                ReadAddresses(kind_);
            }
            break;
    }
}

void HeaderFieldsReader::SetText(ULONG tag, const std::u16string& text, ULONG flags) {
    SPropValue value{};
    value.ulPropTag = tag;
    // SPropValue has no const pointers, hence the const_cast; nothing here writes through it. The
    // other cast relies on WCHAR being 16 bits wide, as char16_t is.
    value.Value.lpszW = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(text.c_str()));
    (void)targets_.list->Set(&value, flags);
}

// The size is narrowed to 32 bits. An empty value is stored with a count of 0, as happens when no
// entry id could be made.
void HeaderFieldsReader::SetBinary(ULONG tag, const void* bytes, std::size_t size) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(size);
    value.Value.bin.lpb = static_cast<BYTE*>(const_cast<void*>(bytes));
    (void)targets_.list->Set(&value, 0);
}

void HeaderFieldsReader::ReadConversationIndex() {
    std::string text;
    // A folded line leaves blanks within the value, and they are not part of the base64 text.
    for (const char c : value_) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            text.push_back(c);
        }
    }
    if (text.empty() || text.size() > kValueLimit) {
        return;
    }
    // Four characters of base64 give three bytes, and the extra 3 cover the rounding: 8 characters
    // get a buffer of 9 bytes for at most 6. `length` goes in as the room and is read afterwards
    // as the number of bytes decoded.
    std::string bytes(text.size() * 3 / 4 + 3, '\0');
    auto length = static_cast<std::int32_t>(bytes.size());
    // A value that is not base64 is no index: better none than a wrong one.
    if (Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), bytes.data(), &length, true) != 0 ||
        length <= 0) {
        return;
    }
    SetBinary(PR_CONVERSATION_INDEX, bytes.data(), static_cast<std::size_t>(length));
}

// Turns a field's text into UTF-16, with encoded words resolved. The result is copied out of the
// shared buffer, so the next call may overwrite it.
std::u16string HeaderFieldsReader::Decode(const std::string& text) {
    // One buffer for every value: a fresh one would be cleared, 16 KB, for each header line.
    decoded_.resize(kValueLimit + 1);
    UINT codePage = 0;
    // The room is passed in bytes, not characters. A result of 0 means there is no decoded text to
    // use, and the raw value is widened instead.
    if (DecodeHeaderWords(text.c_str(), decoded_.data(), decoded_.size() * sizeof(WCHAR), &codePage) == 0) {
        return Widen(text);
    }
    return std::u16string(reinterpret_cast<const char16_t*>(decoded_.data()));
}

void HeaderFieldsReader::ReadPlain(ULONG tag, ULONG flags) {
    SetText(tag, Decode(value_), flags);
}

// Stores the whole subject and its two parts, which joined give the subject again. If the prefix
// length of "RE: Budget" is 4, the parts are "RE: " and "Budget"; with a length of 0 an empty
// prefix is stored and the normalized subject is the full one.
void HeaderFieldsReader::ReadSubject() {
    const std::u16string subject = Decode(value_);
    SetText(PR_SUBJECT_W, subject);
    const std::u16string prefix = subject.substr(0, SubjectPrefixLength(subject));
    const std::u16string normalized = subject.substr(prefix.size());
    SetText(PR_SUBJECT_PREFIX_W, prefix);
    SetText(PR_NORMALIZED_SUBJECT_W, normalized);
    // A conversation's topic is the subject without its prefix, so replies share it with the first
    // message. A Thread-Topic field writes this same property.
    SetText(PR_CONVERSATION_TOPIC_W, normalized);
}

// The date is parsed from the form RebuildDate gives it, not from the raw value. "3 Jan 24 9:05
// GMT" becomes "Day, 3 Jan 2024 9:05:00 GMT", and the parser is started at the "3". A date that
// cannot be read leaves the property and the kept date unchanged.
void HeaderFieldsReader::ReadDate() {
    std::string rebuilt;
    FILETIME time{};
    // The weekday put in for a date without one is no weekday the date parser knows.
    if (!RebuildDate(value_, &rebuilt) ||
        !ParseRfc822Date(rebuilt.c_str() + (rebuilt.starts_with("Day, ") ? 5 : 0), &time)) {
        return;
    }
    haveDate_ = true;
    date_ = time;
    SPropValue value{};
    value.ulPropTag = PR_CLIENT_SUBMIT_TIME;
    value.Value.ft = time;
    (void)targets_.list->Set(&value, 0);
}

// "X-Priority: 1" to "5" (a comment such as "(Highest)" may follow): the form mail writers use,
// this system's convertor too, beside the rarer "Priority:" field; without it a message's
// priority would not survive its way through the server.
void HeaderFieldsReader::ReadXPriority() {
    // The character after the digit must be a blank or a bracket, so "1 (Highest)" is accepted and
    // "10" is refused rather than read as 1.
    if (!AsciiEqualIgnoreCase(name_, "X-Priority") || value_.empty() || value_[0] < '1' || value_[0] > '5' ||
        (value_.size() > 1 && value_[1] != ' ' && value_[1] != '\t' && value_[1] != '(')) {
        return;
    }
    SPropValue value{};
    value.ulPropTag = PR_PRIORITY;
    // 1 and 2 become 1, 3 becomes 0, and 4 and 5 become -1, the same scale the Priority field
    // uses.
    value.Value.l = value_[0] < '3' ? 1 : value_[0] == '3' ? 0 : -1;
    (void)targets_.list->Set(&value, 0);
}

// Queues the header with its own list and lookup, so headers of several messages can wait
// together. No property id is asked for yet. The texts are widened here because name_ and value_
// are reused by the next field.
void HeaderFieldsReader::ReadNamed() {
    if (targets_.names == nullptr) {
        return;
    }
    waitingNamed_.push_back({targets_.list, targets_.names, Widen(name_), Widen(value_)});
}

// Discards the queued headers from index `from` on and keeps those before it. Such an index is
// good only until StoreNamedHeaders, which empties the queue.
void HeaderFieldsReader::DropNamedHeaders(std::size_t from) {
    if (from < waitingNamed_.size()) {
        waitingNamed_.resize(from);
    }
}

// Gets an id for each queued header, creating it if needed, and stores the text under it. The
// lists and lookups noted by ReadNamed must still be alive.
void HeaderFieldsReader::StoreNamedHeaders() {
    std::vector<WaitingNamed> waiting;
    // Emptied before the loop, so no header is stored twice even if an exception ends the loop
    // early.
    waiting.swap(waitingNamed_);
    for (const WaitingNamed& header : waiting) {
        // A failed lookup leaves the id untouched, and 0 is outside the range of named properties.
        // One header without a usable id is passed over and the rest go on.
        std::uint16_t id = 0;
        if (FAILED(header.names->GetPropId(kPsInternetHeaders, reinterpret_cast<const WCHAR*>(header.name.c_str()),
                                           true, &id)) ||
            id < 0x8000 || id == 0xFFFF) {
            continue;
        }
        SPropValue value{};
        // The id fills the upper 16 bits and the type the lower: id 0x8005 gives tag 0x8005001F.
        // The cast comes before the shift so that the shift is done unsigned.
        value.ulPropTag = static_cast<ULONG>(id) << 16 | PT_UNICODE;
        value.Value.lpszW = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(header.value.c_str()));
        (void)header.list->Set(&value, 0);
    }
}

// Parses the value and walks through every member of every entry, groups included. Author, sender
// and receipt properties are set inside the loop from the first address, as are recipient rows
// from each one; display texts and the reply list are stored after it.
void HeaderFieldsReader::ReadAddresses(Kind kind) {
    // The webmail syntax has no groups: a list it cannot read ("Team: a@x, b@y;") would lose
    // every recipient, so the RFC 2822 reader, which knows groups, gets it instead.
    if (addresses_.ParseWebmail(value_.c_str()) != 0) {
        (void)addresses_.ParseRfc2822(value_.c_str(), true);
    }
    // Several To (Cc, Bcc) lines, as a writer splits a long list, add to one display text.
    std::string* const listDisplay = kind == Kind::kTo    ? &listDisplays_[0]
                                     : kind == Kind::kCc  ? &listDisplays_[1]
                                     : kind == Kind::kBcc ? &listDisplays_[2]
                                                          : nullptr;
    // Starts with what earlier lines of the same kind gave: "To: Ann <a@x>" followed by "To: Bob
    // <b@x>" ends as "Ann; Bob".
    std::string display = listDisplay != nullptr ? *listDisplay : std::string();
    std::vector<BYTE> entries(8);  // the flat entry list's count and size, then the entries
    ULONG entryCount = 0;
    bool first = true;
    for (int i = 0; i < addresses_.Count(); ++i) {
        const Address* address = addresses_.At(i);
        for (int m = 0; address != nullptr && m < address->GetCount(); ++m) {
            const NamedAddress* member = address->GetMember(m);
            if (member == nullptr) {
                continue;
            }
            std::string email = member->GetAddress() != nullptr ? member->GetAddress() : "";
            // Done before anything is built from the address, so the entry id, the search key and
            // a missing name all use the mapped one.
            if (targets_.context != nullptr && !email.empty()) {
                email = targets_.context->MapAliasToPrimaryAddress(email);
            }
            std::string name = member->GetName() != nullptr ? member->GetName() : "";
            if (name.empty()) {
                name = email;
            }
            if (!name.empty()) {
                std::string quoted = name;
                QuoteIfNeeded(quoted);
                const std::string piece = (display.empty() ? "" : "; ") + quoted;
                // A name that does not fit is left out of the display text only; its recipient row
                // is still made, and a shorter name after it may still fit.
                if (display.size() + piece.size() <= kValueLimit) {
                    display += piece;
                }
            }
            const std::u16string wideName = Widen(name);
            const std::u16string wideEmail = Widen(email);
            ULONG size = 0;
            std::vector<BYTE> entryId;
            // The first call, without a buffer, asks for the size, which counts even if that call
            // reports failure. The second fills the buffer. If no size comes back or the second
            // call fails, the entry id stays empty.
            if (SUCCEEDED(CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(wideName.c_str()), u"SMTP",
                                              reinterpret_cast<const WCHAR*>(wideEmail.c_str()), &size,
                                              nullptr)) ||
                size > 0) {
                entryId.resize(size);
                if (FAILED(CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(wideName.c_str()), u"SMTP",
                                               reinterpret_cast<const WCHAR*>(wideEmail.c_str()), &size,
                                               entryId.data()))) {
                    entryId.clear();
                }
            }
            if ((kind == Kind::kFrom || kind == Kind::kReplyTo) && !entryId.empty()) {
                // Each entry is padded to a multiple of 4 so that the next length field is
                // aligned. The stored length is the unpadded one: an id of 61 bytes takes 4 + 64
                // bytes and records 61.
                const std::size_t padded = (entryId.size() + 3) & ~std::size_t{3};
                // The limit covers the entries without the 8 bytes in front of them. An entry that
                // would pass it is left out whole and is not counted.
                if (entries.size() - 8 + 4 + padded <= kEntryAreaLimit) {
                    const auto cb = static_cast<ULONG>(entryId.size());
                    const std::size_t at = entries.size();
                    entries.resize(at + 4 + padded, 0);
                    std::memcpy(entries.data() + at, &cb, 4);
                    std::memcpy(entries.data() + at + 4, entryId.data(), entryId.size());
                    ++entryCount;
                }
            }
            std::string searchKey = "SMTP:" + Upper(email);
            // An overlong key is dropped, not shortened, since a shortened one could equal the key
            // of another address.
            if (searchKey.size() + 1 > kSearchKeyLimit) {
                searchKey.clear();
            }
            std::vector<BYTE> key(searchKey.begin(), searchKey.end());
            if (!searchKey.empty()) {
                key.push_back(0);
            }
            if (first && (kind == Kind::kFrom || kind == Kind::kSender || kind == Kind::kReceipt)) {
                // The first From field names the author and the first Sender field who sent the
                // message for the author; a second field of either kind (one a relay appended
                // below the author's) changes neither.
                const bool author = kind == Kind::kFrom && !fromSeen_;
                // The author also counts as the sender until a Sender field is seen. With From
                // before Sender the sender properties are written twice and the second writing is
                // Sender's; with Sender first, From leaves them alone.
                const bool sender = (kind == Kind::kSender || author) && !senderSeen_;
                if (author) {
                    SetBinary(PR_SENT_REPRESENTING_ENTRYID, entryId.data(), entryId.size());
                    SetText(PR_SENT_REPRESENTING_NAME_W, wideName);
                    SetText(PR_SENT_REPRESENTING_ADDRTYPE_W, u"SMTP");
                    SetText(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, wideEmail);
                    if (!key.empty()) {
                        SetBinary(PR_SENT_REPRESENTING_SEARCH_KEY, key.data(), key.size());
                    }
                }
                if (sender) {
                    SetBinary(PR_SENDER_ENTRYID, entryId.data(), entryId.size());
                    SetText(PR_SENDER_NAME_W, wideName);
                    SetText(PR_SENDER_ADDRTYPE_W, u"SMTP");
                    SetText(PR_SENDER_EMAIL_ADDRESS_W, wideEmail);
                    if (!key.empty()) {
                        SetBinary(PR_SENDER_SEARCH_KEY, key.data(), key.size());
                    }
                }
                // Set only after both decisions above are made; set earlier, the first Sender or
                // From field would shut itself out.
                if (kind == Kind::kSender) {
                    senderSeen_ = true;
                }
                if (kind == Kind::kFrom) {
                    fromSeen_ = true;
                }
                if (kind == Kind::kReceipt) {
                    SetBinary(PR_READ_RECEIPT_ENTRYID, entryId.data(), entryId.size());
                    SetText(PR_READ_RECEIPT_EMAIL_DISPLAY_NAME_W, wideName);
                    SetText(PR_READ_RECEIPT_EMAIL_ADDR_TYPE_W, u"SMTP");
                    SetText(PR_READ_RECEIPT_EMAIL_ADDR_W, wideEmail);
                    if (!key.empty()) {
                        SetBinary(PR_READ_RECEIPT_SEARCH_KEY, key.data(), key.size());
                    }
                    const SPropValue* flags = nullptr;
                    // The receipt state goes into the message flags, so it needs PR_MESSAGE_FLAGS
                    // to be in the list before this field is read. Without it neither the flags
                    // nor PR_READ_RECEIPT_REQUESTED is stored here.
                    if (targets_.list->Lookup(PR_MESSAGE_FLAGS, &flags) == 0 && flags != nullptr) {
                        // The lookup gives a const value, so the change is made on a copy. Only
                        // the two bits of 0x300 move: cleared when the receipt was already sent,
                        // set otherwise.
                        SPropValue updated = *flags;
                        if (targets_.mdnSent) {
                            updated.Value.l &= ~0x300;
                        } else {
                            updated.Value.l |= 0x300;
                        }
                        (void)targets_.list->Set(&updated, 0);
                        SPropValue requested{};
                        requested.ulPropTag = PR_READ_RECEIPT_REQUESTED;
                        requested.Value.b = targets_.mdnSent ? 0 : 1;
                        (void)targets_.list->Set(&requested, 0);
                    }
                }
            }
            if ((kind == Kind::kTo || kind == Kind::kCc || kind == Kind::kBcc) &&
                targets_.recipients != nullptr) {
                const int type = kind == Kind::kTo ? 1 : (kind == Kind::kCc ? 2 : 3);
                // The key is passed by its full length, so its closing NUL goes into the row too.
                InsertRecipient(type, wideName, wideEmail, entryId, std::string(key.begin(), key.end()));
            }
            // Reached for real members only, so `first` still being true after the loop means that
            // no address was found.
            first = false;
        }
    }
    if (first) {
        return;  // no address: nothing stored
    }
    // Written back only after the loop, so a field without an address leaves the text of the
    // earlier lines as it was.
    if (listDisplay != nullptr) {
        *listDisplay = display;
    }
    const std::u16string wideDisplay = Widen(display);
    switch (kind) {
        case Kind::kReplyTo: {
            // Completes the 8 bytes kept free at the front: the number of entries, then their size
            // with lengths and padding. One id of 61 bytes gives 1 and 68, in a value of 76 bytes.
            const auto total = static_cast<ULONG>(entries.size() - 8);
            std::memcpy(entries.data(), &entryCount, 4);
            std::memcpy(entries.data() + 4, &total, 4);
            SetBinary(PR_REPLY_RECIPIENT_ENTRIES, entries.data(), entries.size());
            SetText(PR_REPLY_RECIPIENT_NAMES_W, wideDisplay);
            break;
        }
        case Kind::kTo:
            SetText(PR_DISPLAY_TO_W, wideDisplay);
            break;
        case Kind::kCc:
            SetText(PR_DISPLAY_CC_W, wideDisplay);
            break;
        case Kind::kBcc:
            SetText(PR_DISPLAY_BCC_W, wideDisplay);
            break;
        default:
            break;
    }
}

// Adds one row to the recipient table. The row holds pointers to the arguments and to locals of
// this function, so these must not change or go away before HrInsertRow returns.
void HeaderFieldsReader::InsertRecipient(int type, const std::u16string& name, const std::u16string& address,
                                         const std::vector<BYTE>& entryId, const std::string& searchKey) {
    // Declared out here and not in the lambda, because the row points into them until it is
    // inserted.
    std::string narrowName;
    std::string narrowAddress;
    if (!targets_.unicode) {
        (void)ConvertToMultiByteText(name, CP_ACP, false, &narrowName);
        (void)ConvertToMultiByteText(address, CP_ACP, false, &narrowAddress);
    }
    // Sets tag and pointer together, so the type in the tag matches the kind of string the pointer
    // leads to.
    const auto text = [&](SPropValue& value, ULONG wideTag, ULONG narrowTag, const std::u16string& wide,
                          const std::string& narrow) {
        if (targets_.unicode) {
            value.ulPropTag = wideTag;
            value.Value.lpszW = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(wide.c_str()));
        } else {
            value.ulPropTag = narrowTag;
            value.Value.lpszA = const_cast<char*>(narrow.c_str());
        }
    };
    // The instance key is the four bytes of this copy, equal to the row id.
    ULONG rowNumber = rowNumber_;
    SPropValue row[14] = {};
    row[0].ulPropTag = PR_ROWID;
    row[0].Value.l = static_cast<std::int32_t>(rowNumber);
    row[1].ulPropTag = PR_INSTANCE_KEY;
    row[1].Value.bin.cb = 4;
    row[1].Value.bin.lpb = reinterpret_cast<BYTE*>(&rowNumber);
    row[2].ulPropTag = PR_SEARCH_KEY;
    row[2].Value.bin.cb = static_cast<ULONG>(searchKey.size());
    row[2].Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(searchKey.data()));
    row[3].ulPropTag = PR_ENTRYID;
    row[3].Value.bin.cb = static_cast<ULONG>(entryId.size());
    row[3].Value.bin.lpb = const_cast<BYTE*>(entryId.data());
    row[4].ulPropTag = PR_RESPONSIBILITY;
    row[4].Value.b = 0;
    text(row[5], PR_DISPLAY_NAME_W, PR_DISPLAY_NAME_A, name, narrowName);
    row[6].ulPropTag = PR_DISPLAY_TYPE;
    row[6].Value.l = 0;
    row[7].ulPropTag = PR_RECIPIENT_TYPE;
    row[7].Value.l = type;
    static const std::u16string kSmtp = u"SMTP";
    static const std::string kSmtpNarrow = "SMTP";
    text(row[8], PR_ADDRTYPE_W, PR_ADDRTYPE_A, kSmtp, kSmtpNarrow);
    text(row[9], PR_EMAIL_ADDRESS_W, PR_EMAIL_ADDRESS_A, address, narrowAddress);
    row[10].ulPropTag = PR_OBJECT_TYPE;
    row[10].Value.l = 6;
    // Clearing the lowest bit turns the Unicode string type 0x001F into the 8-bit one, 0x001E:
    // 0x5FF6001F becomes 0x5FF6001E.
    text(row[11], PR_RECIPIENT_DISPLAY_NAME_W, PR_RECIPIENT_DISPLAY_NAME_W & ~0x1u, name, narrowName);
    row[12].ulPropTag = PR_RECIPIENT_FLAGS;
    row[12].Value.l = 1;
    row[13].ulPropTag = PR_RECIPIENT_TRACKSTATUS;
    row[13].Value.l = 0;
    SRow srow{};
    // Must equal the length of the array above; a property added there needs this count raised.
    srow.cValues = 14;
    srow.lpProps = row;
    // The number moves on only when the row went in, so a failed insert leaves no gap. It runs on
    // over To, Cc and Bcc, which keeps the rows of one message distinct.
    if (SUCCEEDED(targets_.recipients->HrInsertRow(rowNumber_, &srow))) {
        ++rowNumber_;
    }
}

// Gives the length of the front part that holds whole entries: the position of the last comma
// between entries, or 0 when there is none. In "\"Doe, J\" <a@x>, b" the comma inside the quotes
// is passed over and the result is 14.
std::size_t WholeAddressEntries(std::string_view value) {
    std::size_t end = 0;
    bool quoted = false;
    int comments = 0;
    int angles = 0;
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        // Tested first, so an escaped quote or bracket does not end the string or comment. After a
        // backslash at the very end the position passes the size and the loop simply stops.
        if (c == '\\' && (quoted || comments > 0)) {
            ++at;  // an escaped byte, whatever it is
        } else if (quoted) {
            quoted = c != '"';
        } else if (c == '(') {
            // An opening bracket counts inside a comment too, so comments nest. Quotes within a
            // comment mean nothing, as the comment branch comes before the one for quotes.
            ++comments;
        } else if (comments > 0) {
            comments -= c == ')' ? 1 : 0;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            // A comma within angle brackets, as in a source route, separates no entries. A ">"
            // without a "<" is ignored, so the count does not fall below 0.
            ++angles;
        } else if (c == '>' && angles > 0) {
            --angles;
        } else if (c == ',' && angles == 0) {
            end = at;
        }
    }
    return end;
}

// Cuts a block that may end midway back to the start of its last field, which is dropped because
// more of it could follow. "A: 1\r\nB: 2\r\n C" gives "A: 1\r\n". The result views the same bytes,
// and is empty when no field start follows a line end.
std::string_view WholeHeaderLines(std::string_view block) {
    for (std::size_t from = block.size(); from > 0;) {
        const std::size_t at = block.rfind("\r\n", from - 1);
        if (at == std::string_view::npos) {
            break;
        }
        // A line end followed by a blank is a fold inside a field. One at the very end of the
        // block does not count either, since the next byte could have been a blank.
        if (at + 2 < block.size() && block[at + 2] != ' ' && block[at + 2] != '\t') {
            return block.substr(0, at + 2);
        }
        from = at;
    }
    return block.substr(0, 0);
}

// Rewrites a loosely written date as "Mon, 3 Jan 2024 9:05:00 +0100", with comments between the
// tokens removed. On false, `out` may hold a part of the date and must not be used.
bool RebuildDate(std::string_view value, std::string* out) {
    out->clear();
    std::size_t at = 0;
    // Blanks and comments (nested, with backslash escapes) between the tokens.
    const auto skip = [&]() {
        for (;;) {
            while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) {
                ++at;
            }
            if (at >= value.size() || value[at] != '(') {
                return;
            }
            // Counts brackets so that nested comments close properly. A comment that is not closed
            // takes the rest of the value, and the checks on the next token then fail.
            int depth = 0;
            for (; at < value.size(); ++at) {
                // An escape as the value's last byte escapes nothing: `at` never passes the end.
                if (value[at] == '\\' && at + 1 < value.size()) {
                    ++at;
                } else if (value[at] == '(') {
                    ++depth;
                } else if (value[at] == ')' && --depth == 0) {
                    ++at;
                    break;
                }
            }
        }
    };
    // Takes the longest run of accepted characters, which may be empty; the callers check its
    // length.
    const auto run = [&](auto accept) {
        const std::size_t start = at;
        while (at < value.size() && accept(static_cast<unsigned char>(value[at]))) {
            ++at;
        }
        return value.substr(start, at - start);
    };
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    const auto letter = [](unsigned char c) { return std::isalpha(c) != 0; };
    skip();
    if (at < value.size() && std::isalpha(static_cast<unsigned char>(value[at]))) {
        const std::string_view weekday = run(letter);
        skip();
        // A weekday needs three letters and a comma: "Mon, 3 Jan" passes, "Mon 3 Jan" does not.
        if (weekday.size() != 3 || at >= value.size() || value[at] != ',') {
            return false;
        }
        ++at;
        *out += std::string(weekday) + ", ";
    } else {
        *out += "Day, ";
    }
    skip();
    const std::string_view day = run(digit);
    skip();
    const std::string_view month = run(letter);
    skip();
    const std::string_view year = run(digit);
    // Nothing but blanks and comments is skipped between the tokens, so "3-Jan-2024" ends here
    // with an empty month.
    if (day.empty() || day.size() > 2 || month.size() != 3 || (year.size() != 2 && year.size() != 4)) {
        return false;
    }
    *out += std::string(day) + " " + std::string(month) + " ";
    // Both texts have two digits, so comparing them as text orders them as numbers: "49" becomes
    // 2049 and "50" becomes 1950.
    if (year.size() == 2) {
        *out += (year <= "49") ? "20" : "19";
    }
    *out += std::string(year) + " ";
    skip();
    std::string_view parts[3];
    int count = 0;
    // Leaves in `count` how many parts were read. "9:05" ends with 2 and gets "00" as its seconds;
    // "9" alone ends with 1 and is refused below. No blank is allowed around the colons.
    for (; count < 3; ++count) {
        parts[count] = run(digit);
        if (parts[count].empty() || parts[count].size() > 2) {
            return false;
        }
        if (count == 2 || at >= value.size() || value[at] != ':') {
            ++count;
            break;
        }
        ++at;
    }
    if (count < 2) {
        return false;
    }
    *out += std::string(parts[0]) + ":" + std::string(parts[1]) + ":" +
            (count == 3 ? std::string(parts[2]) : "00");
    skip();
    // The zone is everything that is left, a comment after it included.
    std::string_view zone = value.substr(at);
    while (!zone.empty() && (zone.back() == ' ' || zone.back() == '\t')) {
        zone.remove_suffix(1);
    }
    // The length is checked before the zone is cut to fit 31 characters in all. "Mon, 13 Jan 2024
    // 10:05:00 " takes 26 of them, so of "+0100 (CET)" only "+0100" is kept. A zone of one letter
    // is refused.
    if (zone.size() < 2 || zone.size() > 13) {
        return false;
    }
    *out += " ";
    *out += zone.substr(0, 31 - std::min<std::size_t>(31, out->size()));
    return true;
}

}  // namespace sorvan
