/*
 * Turns a stream of iCalendar text into components, standing between the flex scanner and the
 * bison parser. Bytes go from the line tokenizer through NextPiece and LexerInput to the scanner,
 * and NextToken passes its tokens to cal_parse. New objects wait in pending_ until TakeObj hands
 * them to an owner, so Clear can free what a failed parse left behind. Open components form a
 * stack, with propertyCounts_ kept in step, and property_ is the one property being filled. A
 * method that answers false or null refuses the input.
 */
#include "lib/calendar/cal_lexer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cal_parser.tab.h"
#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/scan/scanner_error.h"
#include "lib/base/stream/folded_line_tokenizer.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/text/ascii_case.h"
#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/date_arithmetic.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/duration_value.h"
#include "lib/calendar/geo_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/period_value.h"
#include "lib/calendar/property.h"
#include "lib/calendar/recur_value.h"
#include "lib/calendar/request_status_value.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/time_value.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// The tokenizer's iCalendar mode: CR LF lines, folds and the blank after each removed.
constexpr std::uint32_t kCalendarLines = kTokenUnfold | kTokenUnfoldBlank | kLineEndCrLf;
constexpr std::int32_t kTokenizerBuffer = 16384;
// The least a piece of a line is asked for.
constexpr std::int32_t kLeastPiece = 4096;

// Where an address that is not one plain "mailto:" address goes: a reserved domain, which no
// mail ever reaches.
constexpr const char* kPlaceholderAddress = "unknown@address.invalid";

// The line end a piece that ends its line closes with.
std::size_t LineEndLength(const std::string& piece) {
    // The pair is tested first, so that "abc\r\n" gives 2 and not 1. "abc\n" gives 1 and "abc"
    // gives 0.
    if (piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\r\n") == 0) {
        return 2;
    }
    return !piece.empty() && (piece.back() == '\n' || piece.back() == '\r') ? 1 : 0;
}

bool IsDateValid(const CalSemantic& date) {
    // The month is checked before DaysInMonth is asked, so that function never sees a month
    // outside 1 to 12. For 2023 and month 2, day 29 is refused.
    return date.b >= 1 && date.b <= 12 && date.c >= 1 && date.c <= DaysInMonth(date.a, date.b);
}

bool IsTimeValid(const CalSemantic& time) {
    // Second 60 is let through for a leap second.
    return time.a <= 23 && time.b <= 59 && time.c <= 60;
}

// RFC 6868: ^n is a line break, ^' a double quote, ^^ a caret; a caret before anything else
// stays as it is.
std::string DecodeCarets(const char* text, std::size_t length) {
    std::string decoded;
    decoded.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Both bytes of a pair are consumed together, so "^^n" becomes "^n" and not a caret
        // followed by a line break. A caret in the last byte has no partner and is copied.
        if (text[i] == '^' && i + 1 < length) {
            const char next = text[i + 1];
            if (next == 'n' || next == 'N') {
                decoded.append("\r\n");
                ++i;
                continue;
            }
            if (next == '\'' || next == '^') {
                decoded.push_back(next == '\'' ? '"' : '^');
                ++i;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

}  // namespace

// Zero lets the parse go on; BeginComponent treats another answer as a refusal.
std::int32_t ParseInMemoryCallback::OnComponentBegin(Component* /*component*/) {
    return 0;
}

// Takes ownership of `component` in both branches. A null parent marks the calendar itself, which
// becomes the root; AttachComponent passes the open calendar as parent for its direct children.
std::int32_t ParseInMemoryCallback::OnComponentEnd(Component* parent, Component* component) {
    if (parent != nullptr) {
        parent->AddComponent(component);
    } else {
        root_.reset(component);
    }
    return 0;
}

// The scanner gets no streams of its own, because its input comes through LexerInput.
CalLexer::CalLexer(LexerCallback* callback) : cal_FlexLexer(nullptr, nullptr), callback_(callback) {}

CalLexer::~CalLexer() {
    Clear();
}

// Brings the state back to the start of a text, so one lexer can parse several streams in turn.
// Byte counts, the position map and the current piece must restart together, or positions in the
// new text would be shifted by folds of the old one.
void CalLexer::Reset(bool singleComponent) {
    Clear();
    ResetScanner();
    // No input produces this token: NextToken hands it out first, and it selects whether a whole
    // calendar or one component is parsed.
    firstToken_ = singleComponent ? COMPONENT_START : CALENDAR_START;
    ended_ = false;
    line_ = 0;
    propertyKind_ = 0;
    parameterKind_ = 0;
    skipDepth_ = 0;
    position_ = 0;
    lineStart_ = 0;
    positionMap_.clear();
    mapped_ = 0;
    mappedRemoved_ = 0;
    removed_ = 0;
    delivered_ = 0;
    lineDelivered_ = 0;
    piece_.clear();
    pieceAt_ = 0;
    pieceDelimited_ = false;
    pieceRawLength_ = 0;
    lineCut_ = false;
    result_ = nullptr;
    inMemory_ = 0;
}

// Frees what a parse still owns and gives back the tokenizer reference. rule_ and duration_ own
// nothing and would dangle once their values are freed, so they are nulled here too.
void CalLexer::Clear() {
    property_.reset();
    components_.clear();
    propertyCounts_.clear();
    pending_.clear();
    ownedResult_.reset();
    rule_ = nullptr;
    duration_ = nullptr;
    if (tokenizer_ != nullptr) {
        ReleaseStream(tokenizer_);
        tokenizer_ = nullptr;
    }
}

// Answers the finished component, or null on failure. Without a callback, or for a single
// component, the caller owns the result; a calendar handed to a callback belongs to the callback,
// and the pointer returned is borrowed.
Component* CalLexer::Parse(Stream* stream, bool singleComponent) {
    if (stream == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    Reset(singleComponent);
    // A stream that already unfolds lines with exactly these flags is used directly, since a
    // second tokenizer would unfold twice. The added reference balances the ReleaseStream in
    // Clear, which runs for both kinds of tokenizer.
    auto* lines = CastTo<FoldedLineTokenizer>(stream);
    if (lines != nullptr && lines->Flags() == kCalendarLines) {
        AddStreamRef(stream);
        tokenizer_ = lines;
    } else {
        tokenizer_ = new (std::nothrow) FoldedLineTokenizer(stream, kCalendarLines, false);
        if (tokenizer_ == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    if (tokenizer_->SetBufferSize(kTokenizerBuffer) != 0) {
        Clear();
        return nullptr;
    }
    // Starts as a failure, so an exception out of cal_parse yields no result.
    int parsed = 1;
    try {
        parsed = cal_parse(this);
    } catch (const ScannerError& error) {
        LogError("CALENDAR: Parsing error: %s", error.what());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    Component* result = nullptr;
    // Ownership must leave ownedResult_ before Clear below, which would delete the result. When a
    // callback took the calendar, ownedResult_ is empty and the release does nothing.
    if (parsed == 0 && result_ != nullptr) {
        result = result_;
        ownedResult_.release();
    }
    Clear();
    // The scanner may hold objects of a half-read token no more; its buffers start over.
    ResetScanner();
    return result;
}

// The token source of the parser. The scanner's actions fill `value` through semantic_, which is
// why it is cleared and set before yylex runs.
int CalLexer::NextToken(CalSemantic* value) {
    *value = CalSemantic{};
    semantic_ = value;
    if (firstToken_ != 0) {
        const int token = firstToken_;
        firstToken_ = 0;
        return token;
    }
    // Once the end is reached the scanner is not run again; further calls repeat ENDOFFILE with
    // the same position.
    if (ended_) {
        value->number = position_;
        return ENDOFFILE;
    }
    const int token = yylex();
    if (token == ENDOFFILE) {
        value->number = position_;
    }
    return token;
}

// Called by the scanner to fill its buffer; 0 tells it the input has ended. If the text runs out
// after some bytes were copied, those are returned and the next call answers 0.
int CalLexer::LexerInput(char* buffer, int size) {
    if (tokenizer_ == nullptr || size <= 0) {
        return 0;
    }
    // All the room the scanner gives is filled, piece after piece: the scanner rescans a token it
    // is in after every read, so a read of one piece each time made a long line's scan quadratic.
    int filled = 0;
    while (filled < size) {
        // A piece may be larger than the room left, so pieceAt_ remembers how far it was copied
        // and the next call goes on from there.
        if (pieceAt_ == piece_.size() && !NextPiece(size - filled)) {
            break;
        }
        const auto count = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(size - filled), piece_.size() - pieceAt_));
        std::memcpy(buffer + filled, piece_.data() + pieceAt_, static_cast<std::size_t>(count));
        pieceAt_ += static_cast<std::size_t>(count);
        filled += count;
        delivered_ += count;
        lineDelivered_ += count;
        // At the end of a line, the raw length less the bytes delivered is what unfolding and
        // cutting took out. A first line "SUMMARY:ab\r\n cd\r\n" has 17 raw bytes and 14
        // delivered, so the map gets the pair (14, 3).
        if (pieceAt_ == piece_.size() && pieceDelimited_) {
            const std::int64_t removed = pieceRawLength_ - lineDelivered_;
            if (removed > 0) {
                removed_ += removed;
                positionMap_.emplace_back(delivered_, removed_);
            }
            // Reset for each finished line, also when nothing was removed, because the line limit
            // in NextPiece counts from it.
            lineDelivered_ = 0;
        }
    }
    return filled;
}

// Loads the next piece of a line into piece_ and answers false when the tokenizer has no more.
// Text past kMostLineBytes is removed here, while the line end is kept so that the scanner still
// sees where the line stops.
bool CalLexer::NextPiece(int room) {
    for (;;) {
        // Never a small limit: a piece of a line that may end in a fold's CR LF must have room for
        // the byte after it, or the fold reaches the scanner as a line end.
        std::int32_t count = std::max(room, kLeastPiece);
        const char* line = tokenizer_->NextToken(&count);
        if (line == nullptr || count <= 0) {
            return false;
        }
        piece_.assign(line, static_cast<std::size_t>(count));
        pieceAt_ = 0;
        pieceDelimited_ = tokenizer_->HasDelimiter();
        pieceRawLength_ = tokenizer_->GetRawLength();
        const std::size_t end = pieceDelimited_ ? LineEndLength(piece_) : 0;
        // The room left in this line, never below zero. The line end is not counted against it, so
        // a line of exactly the limit passes whole.
        const std::int64_t left = std::max<std::int64_t>(kMostLineBytes - lineDelivered_, 0);
        if (static_cast<std::int64_t>(piece_.size() - end) <= left) {
            // Stays set through the later pieces of a cut line and clears at its end, so each long
            // line is warned about once.
            lineCut_ = lineCut_ && !pieceDelimited_;
            return true;
        }
        // The rest of a line past the longest is dropped up to its line end: unbounded, it would
        // grow the scanner's buffer with it.
        if (!lineCut_) {
            LogWarning("CALENDAR: a line longer than %d bytes cut there", kMostLineBytes);
        }
        lineCut_ = !pieceDelimited_;
        // With 10 bytes left and a 25-byte piece ending in CR LF, 13 bytes are erased from offset
        // 10, leaving 10 of text and the line end.
        piece_.erase(static_cast<std::size_t>(left), piece_.size() - end - static_cast<std::size_t>(left));
        // A piece wholly past the limit and without a line end is now empty, so the loop fetches
        // the next one.
        if (!piece_.empty()) {
            return true;
        }
    }
}

// Replaces flex's default, which ends the process. The exception leaves yylex and cal_parse and is
// caught in Parse.
void CalLexer::LexerError(const char* message) {
    ThrowScannerError(message);
}

// Only logs; the failure itself reaches Parse through the result of cal_parse.
void CalLexer::ReportSyntaxError(const char* message) {
    LogError("CALENDAR: Parsing error: %s", message);
}

// Turns a position in the unfolded text into one in the raw stream. After the pair (14, 3),
// position 14 maps to 17, while 12 stays 12, since corrections take effect at line ends. The
// cursor mapped_ only moves forward, so positions must be asked for in rising order. Results past
// INT32_MAX are held there.
std::int32_t CalLexer::MapPosition(std::int64_t position) {
    while (mapped_ < positionMap_.size() && positionMap_[mapped_].first <= position) {
        mappedRemoved_ = positionMap_[mapped_].second;
        ++mapped_;
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(position + mappedRemoved_, INT32_MAX));
}

// Moves an object out of pending_ to the caller, or answers null when it is not held there, as on
// a second take. The search runs from the back, where the newest objects are.
Obj* CalLexer::TakeObj(Obj* object) {
    for (auto at = pending_.rbegin(); at != pending_.rend(); ++at) {
        if (at->get() == object) {
            Obj* taken = at->release();
            // A reverse iterator's base is one element further on, so stepping once before base()
            // gives the element just found. It was released above, so erasing it deletes nothing.
            pending_.erase(std::next(at).base());
            return taken;
        }
    }
    return nullptr;
}

// Lists the permitted nestings. A calendar is nobody's child, and alarms belong to events and
// to-dos alone.
bool CalLexer::CanContain(int parent, int child) const {
    switch (parent) {
        case kComponentVCalendar:
            return child == kComponentVTimezone || child == kComponentVEvent || child == kComponentVTodo ||
                   child == kComponentVJournal || child == kComponentVFreeBusy;
        case kComponentVTimezone:
            return child == kComponentStandard || child == kComponentDaylight;
        case kComponentVEvent:
        case kComponentVTodo:
            return child == kComponentVAlarm;
        default:
            return false;
    }
}

// Opens the outermost component and restarts the count of components kept in memory. The end of
// the text range stays 0 until EndCalendar knows it.
bool CalLexer::BeginCalendar(const CalSemantic& begin) {
    if (begin.number != kComponentVCalendar) {
        return false;
    }
    inMemory_ = 0;
    components_.push_back(std::make_unique<Component>(kComponentVCalendar));
    propertyCounts_.push_back(0);
    components_.back()->SetTextRange(MapPosition(begin.a), 0);
    if (callback_ != nullptr) {
        callback_->OnComponentBegin(components_.back().get());
    }
    return true;
}

// Closes the calendar and makes it the result. With a callback, result_ is merely a borrowed
// pointer and ownedResult_ stays empty, so neither Parse nor Clear deletes what the callback now
// owns.
bool CalLexer::EndCalendar(const CalSemantic& end) {
    std::unique_ptr<Component> calendar = std::move(components_.back());
    components_.pop_back();
    propertyCounts_.pop_back();
    calendar->SetTextRange(calendar->GetTextBegin(), MapPosition(end.number));
    result_ = calendar.get();
    if (callback_ != nullptr) {
        // The callback owns the calendar from here on, whatever it answers.
        if (callback_->OnComponentEnd(nullptr, calendar.release()) != 0) {
            result_ = nullptr;
            return false;
        }
        return true;
    }
    ownedResult_ = std::move(calendar);
    return true;
}

// Pushes a component without checking that it may stand here; AttachComponent does that when it
// closes. A nonzero answer from the callback is a refusal, and the component then stays on the
// stack for Clear to free.
bool CalLexer::BeginComponent(const CalSemantic& begin) {
    components_.push_back(std::make_unique<Component>(static_cast<int>(begin.number)));
    propertyCounts_.push_back(0);
    components_.back()->SetTextRange(MapPosition(begin.a), 0);
    return callback_ == nullptr || callback_->OnComponentBegin(components_.back().get()) == 0;
}

// Closes the innermost component and gives it to the one around it, so at least two must be open.
// A refused child is destroyed on return, unless the callback already has it.
bool CalLexer::AttachComponent(const CalSemantic& lineBreak) {
    std::unique_ptr<Component> child = std::move(components_.back());
    components_.pop_back();
    propertyCounts_.pop_back();
    Component* parent = components_.back().get();
    if (!CanContain(parent->GetType(), child->GetType())) {
        return false;
    }
    child->SetTextRange(child->GetTextBegin(), MapPosition(lineBreak.number));
    // Direct children of a calendar go to the callback and are not counted as held in memory.
    // Deeper ones, such as an alarm in an event, are attached and counted even when there is a
    // callback.
    if (parent->GetType() == kComponentVCalendar && callback_ != nullptr) {
        return callback_->OnComponentEnd(parent, child.release()) == 0;
    }
    if (inMemory_ >= kMostInMemoryComponents) {
        return false;
    }
    ++inMemory_;
    parent->AddComponent(child.release());
    return true;
}

// Ends a parse of one component without a calendar around it. The result stays in ownedResult_ and
// no callback is told, so it goes to the caller of Parse.
bool CalLexer::EndSingleComponent(const CalSemantic& end) {
    ownedResult_ = std::move(components_.back());
    components_.pop_back();
    propertyCounts_.pop_back();
    ownedResult_->SetTextRange(ownedResult_->GetTextBegin(), MapPosition(end.number));
    result_ = ownedResult_.get();
    return true;
}

// Starts the property that the following parameters and values go to, with a fresh parameter
// count.
bool CalLexer::BeginProperty(int kind) {
    property_ = std::make_unique<Property>(kind);
    parameters_ = 0;
    return true;
}

bool CalLexer::BeginCustomProperty(Value* name) {
    // Must outlive the construction below, because propertyName points into its text.
    const std::unique_ptr<Value> owned = Take(name);
    const StrValue* text = AsStrValue(owned.get());
    const char* propertyName = text != nullptr ? text->GetString().c_str() : "";
    // "BEGIN" or "END" not followed by its colon (a bare LF between them is skipped) would be
    // written back as a component line that no reader takes for the property it was.
    if (AsciiEqualIgnoreCase(propertyName, "BEGIN") || AsciiEqualIgnoreCase(propertyName, "END")) {
        return false;
    }
    property_ = std::make_unique<CustomProperty>(propertyName);
    parameters_ = 0;
    return true;
}

// Answers 0 between properties, as AttachProperty empties property_. NewGeoOrStatus uses the kind
// to choose its value type.
int CalLexer::CurrentPropertyKind() const {
    return property_ != nullptr ? property_->GetType() : 0;
}

// Refuses a parameter past kMostParameters on one property; the refused one is destroyed here.
bool CalLexer::AddParameter(Parameter* parameter) {
    std::unique_ptr<Parameter> owned = Take(parameter);
    if (owned == nullptr || property_ == nullptr || parameters_ >= kMostParameters) {
        return false;
    }
    ++parameters_;
    property_->AddParameter(owned.release());
    return true;
}

Parameter* CalLexer::NewParameter(int kind, Value* values) {
    std::unique_ptr<Value> owned = Take(values);
    if (owned == nullptr) {
        return nullptr;
    }
    return Keep(new Parameter(kind, owned.release()));
}

// A null `values` makes a parameter without a value, and a name that is not text becomes an empty
// name.
Parameter* CalLexer::NewCustomParameter(Value* name, Value* values) {
    const std::unique_ptr<Value> ownedName = Take(name);
    std::unique_ptr<Value> owned = values != nullptr ? Take(values) : nullptr;
    const StrValue* text = AsStrValue(ownedName.get());
    auto* parameter = Keep(new CustomParameter(text != nullptr ? text->GetString().c_str() : ""));
    // The writer escapes the texts of these two as TEXT values; they read back unescaped.
    const std::string ownName = parameter->GetName();
    const StrValue* escaped = AsStrValue(owned.get());
    if ((ownName == "X-TITLE" || ownName == "X-ADDRESS") && escaped != nullptr) {
        // The new value is built from the old text before reset destroys the old value, so
        // `escaped` is still valid when it is read.
        owned.reset(new StrValueRestricted(escaped->GetString().c_str(), kUnescapeText));
    }
    if (owned != nullptr) {
        parameter->AddValue(owned.release(), false);
    }
    return parameter;
}

// The low byte is the kind and the next byte the word: 0x0305 gives kind 5 and word 3.
Parameter* CalLexer::NewEnumParameter(std::int64_t kindAndWord) {
    return Keep(new Parameter(static_cast<int>(kindAndWord & 0xFF),
                              static_cast<std::int32_t>((kindAndWord >> 8) & 0xFF)));
}

// Gives a parameter written without a value one of the type its kind uses: zero for the guest
// count, an empty address, or empty text.
Parameter* CalLexer::NewEmptyParameter(int kind) {
    Value* value = nullptr;
    switch (kind) {
        case kParameterNumGuests:
            value = new IntValue(0);
            break;
        case kParameterDelegatedFrom:
        case kParameterDelegatedTo:
        case kParameterMember:
        case kParameterSentBy:
        case kParameterEmail:
            value = new CalAddressValue("");
            break;
        default:
            value = new StrValueRestricted("");
            break;
    }
    return Keep(new Parameter(kind, value));
}

// Appends a value to a list whose head stays in pending_. `last` is the tail, which saves walking
// the list, and `flag` is the count: at 3 with a limit of 4 one more is accepted and the next
// refused.
bool CalLexer::Chain(CalSemantic* list, Value* value, int limit) {
    std::unique_ptr<Value> next = Take(value);
    if (next == nullptr || list->flag >= limit || !list->last->SetNext(next.get(), true)) {
        return false;
    }
    // Released only after SetNext succeeded, as the previous value then owns it. On a refusal the
    // unique_ptr frees it.
    list->last = next.release();
    ++list->flag;
    return true;
}

// Hands the finished property to the innermost component. The count is tested afterwards, so with
// a limit of 2 the third property is attached and still answers false.
bool CalLexer::AttachProperty() {
    Component* component = components_.back().get();
    component->AddProperty(property_.release());
    return ++propertyCounts_.back() <= mostProperties_;
}

// Puts the list of values on the property and attaches it. AddValue owns the chain only when it
// succeeds, hence get() for the call and release() after it.
bool CalLexer::EndProperty(const CalSemantic& values) {
    std::unique_ptr<Value> chain = Take(values.value);
    // An EXDATE list of dates without VALUE=DATE, as some writers put it, is read as the dates it
    // holds and marked VALUE=DATE: refusing it would lose the whole calendar for a parameter.
    if (chain != nullptr && property_->GetType() == kPropertyExDate &&
        property_->GetParameter(kParameterValue) == nullptr) {
        // One value of another kind is enough to leave the list unmarked; it then goes to AddValue
        // as it was read.
        bool dates = true;
        for (const Value* each = chain.get(); each != nullptr && dates; each = each->GetNext()) {
            dates = each->GetType() == kValueDate;
        }
        if (dates) {
            property_->AddParameter(NewOrNull<Parameter>(kParameterValue, std::int32_t{kValueDate}));
        }
    }
    if (chain == nullptr || !property_->AddValue(chain.get(), kValidateValue)) {
        return false;
    }
    chain.release();
    return AttachProperty();
}

// A null value means none was written and becomes empty text, while a value that is not pending is
// an error. The text is added without kValidateValue.
bool CalLexer::EndTzidProperty(Value* value) {
    std::unique_ptr<Value> owned(value != nullptr ? Take(value) : std::make_unique<StrValueRelaxed>(""));
    if (owned == nullptr || !property_->AddValue(owned.get(), 0)) {
        return false;
    }
    owned.release();
    return AttachProperty();
}

// Only a property whose default type is one of the two text types may be empty. For others, such
// as a date, there is no empty value to store.
bool CalLexer::EndEmptyProperty() {
    const int type = PropertyDefaultType(property_->GetType());
    if (type != kValueText && type != kValueRelaxedText) {
        return false;
    }
    property_->AddValue(NewTextValue("", type == kValueText, 0), 0);
    return AttachProperty();
}

Value* CalLexer::NewDate(const CalSemantic& date) {
    if (!IsDateValid(date)) {
        return nullptr;
    }
    return Keep(new DateTimeValue(date.a, date.b, date.c));
}

// Both halves are checked before anything is created, so a bad time also refuses a good date.
Value* CalLexer::NewDateTime(const CalSemantic& date, const CalSemantic& time) {
    if (!IsDateValid(date) || !IsTimeValid(time)) {
        return nullptr;
    }
    return Keep(new DateTimeValue(date.a, date.b, date.c, time.a, time.b, time.c, time.flag != 0));
}

Value* CalLexer::NewTime(const CalSemantic& time) {
    if (!IsTimeValid(time)) {
        SetErrorText("Invalid values for time\n");
        return nullptr;
    }
    return Keep(new TimeValue(time.a, time.b, time.c, time.flag != 0));
}

// Starts a duration of zero length that SetDurationPart then fills. A sign of zero counts as
// positive.
Value* CalLexer::NewDuration(std::int64_t sign) {
    std::fill(std::begin(durationParts_), std::end(durationParts_), 0);
    durationParts_[0] = sign < 0 ? -1 : 1;
    duration_ = Keep(new DurationValue());
    static_cast<DurationValue*>(duration_)->SetParts(durationParts_[0], 0, 0, 0, 0, 0);
    return duration_;
}

// Slot 0 holds the sign and the letters W, D, H, M, S map to slots 1 to 5, so 'H' with 2 sets slot
// 3. All parts are passed on again each time, and a repeated letter replaces its earlier number.
bool CalLexer::SetDurationPart(int designator, std::int64_t number) {
    static constexpr char kDesignators[] = "WDHMS";
    const char* at = std::strchr(kDesignators, designator);
    if (duration_ == nullptr || at == nullptr || number < 0 || number > INT32_MAX) {
        return false;
    }
    durationParts_[1 + (at - kDesignators)] = static_cast<std::int32_t>(number);
    static_cast<DurationValue*>(duration_)->SetParts(durationParts_[0], durationParts_[1], durationParts_[2],
                                                     durationParts_[3], durationParts_[4], durationParts_[5]);
    return true;
}

// Builds a period from a start and either an end or a duration. Both arguments are taken at once,
// so neither stays in pending_ when the call fails.
Value* CalLexer::NewPeriod(Value* start, Value* endOrDuration) {
    std::unique_ptr<Value> first = Take(start);
    std::unique_ptr<Value> second = Take(endOrDuration);
    DateTimeValue* startTime = AsDateTimeValue(first.get());
    if (startTime == nullptr || second == nullptr) {
        return nullptr;
    }
    // From here startTime is a bare owner until a PeriodValue takes it, which is why the failure
    // below deletes it by hand.
    first.release();
    if (DurationValue* duration = AsDurationValue(second.get())) {
        second.release();
        return Keep(new PeriodValue(startTime, nullptr, duration));
    }
    DateTimeValue* end = AsDateTimeValue(second.get());
    if (end == nullptr) {
        delete startTime;
        return nullptr;
    }
    second.release();
    return Keep(new PeriodValue(startTime, end, nullptr));
}

namespace {

// A part of a GEO or REQUEST-STATUS value: a TEXT value, or null.
StrValueRestricted* AsPart(const std::unique_ptr<Value>& value) {
    // The kind is what makes the cast valid: an address is derived from the same class but has a
    // kind of its own and gives null.
    return value != nullptr && value->GetType() == kValueText ? static_cast<StrValueRestricted*>(value.get())
                                                              : nullptr;
}

}  // namespace

// Two parts joined by a semicolon look alike in GEO and REQUEST-STATUS, so the open property
// decides which value they become. Both parts are checked before either is released, so a refusal
// frees both.
Value* CalLexer::NewGeoOrStatus(Value* first, Value* second) {
    std::unique_ptr<Value> a = Take(first);
    std::unique_ptr<Value> b = Take(second);
    if (AsPart(a) == nullptr || AsPart(b) == nullptr) {
        return nullptr;
    }
    auto* partA = static_cast<StrValueRestricted*>(a.release());
    auto* partB = static_cast<StrValueRestricted*>(b.release());
    if (CurrentPropertyKind() == kPropertyGeo) {
        return Keep(new GeoValue(partA, partB));
    }
    return Keep(new RequestStatusValue(partA, partB, nullptr));
}

// Needs all three parts; a status of two parts is built by NewGeoOrStatus.
Value* CalLexer::NewRequestStatus(Value* code, Value* description, Value* extra) {
    std::unique_ptr<Value> a = Take(code);
    std::unique_ptr<Value> b = Take(description);
    std::unique_ptr<Value> c = Take(extra);
    if (AsPart(a) == nullptr || AsPart(b) == nullptr || AsPart(c) == nullptr) {
        return nullptr;
    }
    return Keep(new RequestStatusValue(static_cast<StrValueRestricted*>(a.release()),
                                       static_cast<StrValueRestricted*>(b.release()),
                                       static_cast<StrValueRestricted*>(c.release())));
}

// Appends the text of `next` to `first`, which stays pending and is returned. `next` is consumed
// even if nothing could be joined.
Value* CalLexer::JoinRelaxed(Value* first, Value* next) {
    const std::unique_ptr<Value> more = Take(next);
    StrValue* text = AsStrValue(first);
    const StrValue* moreText = AsStrValue(more.get());
    if (text != nullptr && moreText != nullptr) {
        text->Assign(text->GetString() + moreText->GetString());
    }
    return first;
}

// A run of digits may have been scanned as a date or a time where a plain number is wanted, so the
// number is put together again: 2024, 1, 15 gives 20240115. A number outside 0 to INT32_MAX gives
// -1, which RuleCount, RuleInterval and SetDurationPart refuse.
std::int64_t CalLexer::UnsignedOf(int token, const CalSemantic& semantic) {
    switch (token) {
        case VALUE_TOKEN_DATE:
            return std::int64_t{semantic.a} * 10000 + semantic.b * 100 + semantic.c;
        case VALUE_TOKEN_TIME:
            return std::int64_t{semantic.a} * 10000 + semantic.b * 100 + semantic.c;
        default:
            return semantic.number < 0 || semantic.number > INT32_MAX ? -1 : semantic.number;
    }
}

// Starts a recurrence rule. The Rule methods fill it through rule_ until RuleEnd, and the three
// flags remember which parts this rule has already had.
Value* CalLexer::NewRule(std::int64_t freq) {
    rule_ = Keep(new RecurValue());
    rule_->SetFreq(static_cast<int>(freq));
    countGiven_ = false;
    intervalGiven_ = false;
    weekStartGiven_ = false;
    return rule_;
}

// UNTIL and COUNT exclude each other in either order, and neither may come twice.
bool CalLexer::RuleUntil(Value* until) {
    std::unique_ptr<Value> owned = Take(until);
    DateTimeValue* date = AsDateTimeValue(owned.get());
    if (rule_ == nullptr || date == nullptr || countGiven_ || rule_->GetUntil() != nullptr) {
        return false;
    }
    owned.release();
    rule_->SetUntil(date);
    return true;
}

bool CalLexer::RuleCount(std::int64_t count) {
    if (rule_ == nullptr || countGiven_ || rule_->GetUntil() != nullptr || count < 0 || count > INT32_MAX) {
        return false;
    }
    countGiven_ = true;
    rule_->SetCount(static_cast<std::int32_t>(count));
    return true;
}

// The range is tested on the 64-bit number, before the cast could change it.
bool CalLexer::RuleInterval(std::int64_t interval) {
    if (rule_ == nullptr || intervalGiven_ || interval < 0 || interval > INT32_MAX) {
        return false;
    }
    intervalGiven_ = true;
    rule_->SetInterval(static_cast<std::int32_t>(interval));
    return true;
}

// The flag is set only once SetWeekStart has accepted the day, and RuleEnd reads it to decide on
// the default.
bool CalLexer::RuleWeekStart(std::int64_t weekday) {
    if (rule_ == nullptr || weekStartGiven_ || !rule_->SetWeekStart(static_cast<int>(weekday))) {
        return false;
    }
    weekStartGiven_ = true;
    return true;
}

// Lets each list appear once per rule: a list that exists already was filled by an earlier part.
// kRecurListCount, one past the numbered lists, stands for the by-day list, which is stored
// separately.
bool CalLexer::RuleListStart(int list) {
    if (rule_ == nullptr) {
        return false;
    }
    return list == kRecurListCount ? rule_->GetByDay() == nullptr
                                   : rule_->GetList(static_cast<RecurList>(list)) == nullptr;
}

bool CalLexer::RuleNumber(int list, std::int64_t number) {
    return rule_ != nullptr && IsValidRecurNumber(static_cast<RecurList>(list), number) &&
           rule_->AddTo(static_cast<RecurList>(list), static_cast<std::int32_t>(number));
}

// An ordinal of zero is an error only when it was written: "0MO" is refused, whereas "MO" comes
// with hasOrdinal false.
bool CalLexer::RuleDay(std::int64_t ordinal, std::int64_t weekday, bool hasOrdinal) {
    if (rule_ == nullptr || (hasOrdinal && (ordinal == 0 || !IsValidRecurOrdinal(ordinal)))) {
        return false;
    }
    return rule_->AddByDay(static_cast<std::int32_t>(ordinal), static_cast<std::int32_t>(weekday));
}

// Consumes both name and value. A missing value is stored as empty text, a missing name refuses
// the part.
bool CalLexer::RuleExtension(Value* name, Value* value) {
    const std::unique_ptr<Value> ownedName = Take(name);
    const std::unique_ptr<Value> ownedValue = value != nullptr ? Take(value) : nullptr;
    const StrValue* nameText = AsStrValue(ownedName.get());
    const StrValue* valueText = AsStrValue(ownedValue.get());
    return rule_ != nullptr && nameText != nullptr &&
           rule_->AddExtension(nameText->GetString().c_str(),
                               valueText != nullptr ? valueText->GetString().c_str() : "");
}

// Closes the rule that NewRule started last, whose flags are still in force. A by-set-position
// list picks from what other lists produce, so it is refused unless one of the five tested here is
// present.
bool CalLexer::RuleEnd(Value* rule) {
    RecurValue* recur = AsRecurValue(rule);
    if (recur == nullptr) {
        return false;
    }
    if (recur->GetBySetPos() != nullptr && recur->GetByDay() == nullptr &&
        recur->GetByMonthDay() == nullptr && recur->GetByYearDay() == nullptr &&
        recur->GetByWeekNo() == nullptr && recur->GetByMonth() == nullptr) {
        return false;
    }
    // RFC 5545's week start when the text names none.
    if (!weekStartGiven_) {
        recur->SetWeekStart(1);
    }
    // Later Rule calls now fail until NewRule starts another rule.
    rule_ = nullptr;
    return true;
}

Value* CalLexer::NewText(const char* text, std::size_t length, int flags) {
    return Keep(new StrValueRestricted(text, length, flags));
}

// `text` includes its two quotes, so `length` is at least 2. The six bytes "a^'b" decode to a"b,
// whose inner quote must survive, so just the outer pair is dropped: here for a text value, by
// QuotedStrValue otherwise.
Value* CalLexer::NewDecodedQuoted(const char* text, std::size_t length, bool textKind) {
    // The quotes stay around the decoded text, so that a quoted-text value removes exactly them.
    std::string decoded(1, '"');
    decoded += DecodeCarets(text + 1, length - 2);
    decoded += '"';
    if (textKind) {
        return Keep(new StrValueRestricted(decoded.c_str() + 1, decoded.size() - 2, 0));
    }
    return Keep(new QuotedStrValue(decoded.c_str()));
}

// For text without quotes around it. The flags are 0, so carets are decoded but backslash escapes
// are left alone.
Value* CalLexer::NewDecodedBare(const char* text, std::size_t length) {
    const std::string decoded = DecodeCarets(text, length);
    return Keep(new StrValueRestricted(decoded.c_str(), decoded.size(), 0));
}

// A null `text` stands for an address that cannot be used and gives the placeholder. Otherwise
// CalAddressValue trims the blanks.
Value* CalLexer::NewAddress(const char* text, std::size_t length) {
    if (text == nullptr) {
        return Keep(new CalAddressValue(kPlaceholderAddress));
    }
    return Keep(new CalAddressValue(text, length));
}

// Carets are decoded first, so the trimming in CalAddressValue sees the final text.
Value* CalLexer::NewDecodedAddress(const char* text, std::size_t length) {
    const std::string decoded = DecodeCarets(text, length);
    return Keep(new CalAddressValue(decoded.c_str(), decoded.size()));
}

// Reads a decimal number and answers null with `fits` false when it does not fit 32 bits, as for
// 2147483648. errno is cleared first because strtoll leaves an old error in place on success.
Value* CalLexer::NewInteger(const char* text, bool* fits) {
    errno = 0;
    char* end = nullptr;
    // Reads up to the first byte that is no digit and takes no length, so the text must end in
    // such a byte or a NUL.
    const long long number = std::strtoll(text, &end, 10);
    *fits = errno == 0 && number >= INT32_MIN && number <= INT32_MAX;
    return *fits ? Keep(new IntValue(static_cast<std::int32_t>(number))) : nullptr;
}

}  // namespace sorvan::Calendar
