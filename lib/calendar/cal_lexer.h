// The calendar reader: iCalendar text from a stream into a calendar tree. The text is unfolded
// into logical lines by a FoldedLineTokenizer, cut into tokens by the generated scanner (its
// modes are start conditions) and checked and built by the generated LALR(1) parser, which hands
// finished components to an optional callback.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/calendar/cal_semantic.h"
#include "lib/calendar/component.h"

// The generated scanner defines its own base class before it includes this header.
#ifndef SORVAN_CAL_FLEX_LEXER
#define SORVAN_CAL_FLEX_LEXER
#undef yyFlexLexer
#define yyFlexLexer cal_FlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {
class Stream;
class FoldedLineTokenizer;
}  // namespace sorvan

namespace sorvan::Calendar {

class Property;
class RecurValue;
class StrValue;

class LexerCallback {
public:
    virtual ~LexerCallback() = default;
    // A component was begun; nonzero stops the parse (the VCALENDAR's answer is ignored).
    virtual std::int32_t OnComponentBegin(Component* component) = 0;
    // A finished direct child of the VCALENDAR (with its parent), or the VCALENDAR itself (with
    // a null parent). The callback owns the component from now on; nonzero stops the parse.
    virtual std::int32_t OnComponentEnd(Component* parent, Component* component) = 0;
};

// Builds the whole tree in memory: children go to their parent, the VCALENDAR becomes the root,
// which the callback owns and deletes with itself.
class ParseInMemoryCallback : public LexerCallback {
public:
    std::int32_t OnComponentBegin(Component* component) override;
    std::int32_t OnComponentEnd(Component* parent, Component* component) override;

    Component* GetRoot() const { return root_.get(); }
    // Hands the root to the caller.
    Component* DetachRoot() { return root_.release(); }

private:
    std::unique_ptr<Component> root_;
};

class CalLexer : public cal_FlexLexer {
public:
    // A reader bound to the callback (may be null; not owned).
    explicit CalLexer(LexerCallback* callback = nullptr);
    ~CalLexer() override;
    CalLexer(const CalLexer&) = delete;
    CalLexer& operator=(const CalLexer&) = delete;

    // Reads one calendar: without `singleComponent` one VCALENDAR, with it one component of any
    // kind. The root, or null on any failure (everything built is freed then, except what the
    // callback already received). With a callback, the callback owns the VCALENDAR it received;
    // without one, and always in the single-component form, the caller owns the result.
    Component* Parse(Stream* stream, bool singleComponent);
    // The most properties one component may hold in the parses that follow (kMostProperties
    // unless set): a reader of a free/busy answer, whose every period is a property of its own,
    // takes as many as the answer's size bounds.
    void SetMostProperties(int most) { mostProperties_ = most; }

    // The limits of one parse.
    static constexpr int kMostProperties = 256;
    static constexpr int kMostParameters = 33;
    static constexpr int kMostValues = 258;
    static constexpr int kMostInMemoryComponents = 257;
    // The most bytes of one logical line the scanner is handed; the rest of a longer line is
    // dropped (logged). Room for the longest DESCRIPTION kept (1 MiB) escaped at its most, two
    // bytes a byte, and 1 MiB for its name and parameters.
    static constexpr int kMostLineBytes = 3 << 20;

    // The generated scanner and parser call what follows; nothing else should.
    int yylex() override;
    int NextToken(CalSemantic* value);
    void ReportSyntaxError(const char* message);

    bool BeginCalendar(const CalSemantic& begin);
    bool EndCalendar(const CalSemantic& lineBreak);
    bool BeginComponent(const CalSemantic& begin);
    bool AttachComponent(const CalSemantic& lineBreak);
    bool EndSingleComponent(const CalSemantic& end);
    void ResetSubcomponents() { inMemory_ = 0; }
    bool BeginProperty(int kind);
    bool BeginCustomProperty(Value* name);
    bool AddParameter(Parameter* parameter);
    Parameter* NewParameter(int kind, Value* values);
    Parameter* NewCustomParameter(Value* name, Value* values);
    Parameter* NewEnumParameter(std::int64_t kindAndWord);
    Parameter* NewEmptyParameter(int kind);
    // Appends `value` to the chain of `list` (first and last value, count); false when the kinds
    // differ or the chain is full (`limit` values).
    bool Chain(CalSemantic* list, Value* value, int limit);
    bool EndProperty(const CalSemantic& values);
    bool EndTzidProperty(Value* value);
    bool EndEmptyProperty();
    int CurrentPropertyKind() const;

    Value* NewDate(const CalSemantic& date);
    Value* NewDateTime(const CalSemantic& date, const CalSemantic& time);
    Value* NewTime(const CalSemantic& time);
    Value* NewDuration(std::int64_t sign);
    Value* NewPeriod(Value* start, Value* endOrDuration);
    Value* NewGeoOrStatus(Value* first, Value* second);
    Value* NewRequestStatus(Value* code, Value* description, Value* extra);
    Value* JoinRelaxed(Value* first, Value* next);
    // The number an unsigned_number stands for, or -1 when it is negative or past 32 bits.
    static std::int64_t UnsignedOf(int token, const CalSemantic& semantic);

    // The rule being read; the parts go into it in the order of the text.
    Value* NewRule(std::int64_t freq);
    // Each false (the parse fails) for a part given twice or a number out of range.
    bool RuleUntil(Value* until);
    bool RuleCount(std::int64_t count);
    bool RuleInterval(std::int64_t interval);
    bool RuleWeekStart(std::int64_t weekday);
    // A RecurList, or kRecurListCount for BYDAY.
    bool RuleListStart(int list);
    bool RuleNumber(int list, std::int64_t number);
    bool RuleDay(std::int64_t ordinal, std::int64_t weekday, bool hasOrdinal);
    bool RuleExtension(Value* name, Value* value);
    // After the whole rule: BYSETPOS needs another BY list; WKST defaults to Monday.
    bool RuleEnd(Value* rule);
    // Sets the part of the duration being read named by its designator (W, D, H, M, S).
    bool SetDurationPart(int designator, std::int64_t number);

    // Objects made for the parser wait here until they are attached.
    template <class T>
    T* Keep(T* object) {
        pending_.emplace_back(object);
        return object;
    }
    // Takes an object off the pending list; the caller owns it.
    template <class T>
    std::unique_ptr<T> Take(T* object) {
        return std::unique_ptr<T>(static_cast<T*>(TakeObj(object)));
    }

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerOutput(const char* /*buffer*/, int /*size*/) override {}
    void LexerError(const char* message) override;

private:
    // The tokenizer's next piece of a line into piece_ (at most `room` bytes unless that is less than
    // a fold needs), what of it lies past kMostLineBytes of its line dropped; false at the end of
    // the input.
    bool NextPiece(int room);
    Obj* TakeObj(Obj* object);
    void Reset(bool singleComponent);
    void Clear();
    std::int32_t MapPosition(std::int64_t position);
    // Adds the property read to the component on top; false past the most properties.
    bool AttachProperty();
    bool CanContain(int parent, int child) const;

    // Scanner actions (cal_scanner.l).
    int PropertyToken(int kind);
    int ParameterToken(int kind, int token);
    int WordToken(int kind, int word);
    int TzidToken(bool lineStart);
    int CustomToken(bool lineStart);
    int ComponentToken(int token, int kind);
    int LineBreak();
    int Leak();
    int ValueToken(Value* value);
    int Separator(int token);
    int EmptyItem();
    int LeaveParameter(int token);
    void EnterValueMode();
    void EnterParameterMode();
    void StartSkipping();
    void ResetScanner();
    int ModeNumber() const;
    Value* NewText(const char* text, std::size_t length, int flags);
    Value* NewDecodedQuoted(const char* text, std::size_t length, bool textKind);
    Value* NewDecodedBare(const char* text, std::size_t length);
    Value* NewAddress(const char* text, std::size_t length);
    // A parameter's address, its carets decoded as RFC 6868 says.
    Value* NewDecodedAddress(const char* text, std::size_t length);
    Value* NewInteger(const char* text, bool* fits);

    LexerCallback* callback_;
    Stream* input_ = nullptr;
    FoldedLineTokenizer* tokenizer_ = nullptr;
    std::istringstream unusedInput_;

    // Parse state.
    std::vector<std::unique_ptr<Component>> components_;
    std::vector<int> propertyCounts_;
    int mostProperties_ = kMostProperties;
    std::unique_ptr<Property> property_;
    int parameters_ = 0;
    int inMemory_ = 0;
    std::vector<std::unique_ptr<Obj>> pending_;
    Component* result_ = nullptr;
    std::unique_ptr<Component> ownedResult_;
    RecurValue* rule_ = nullptr;
    bool countGiven_ = false;
    bool intervalGiven_ = false;
    bool weekStartGiven_ = false;
    Value* duration_ = nullptr;
    std::int32_t durationParts_[6] = {};
    int firstToken_ = 0;

    // Scanner state.
    CalSemantic* semantic_ = nullptr;
    bool ended_ = false;
    int line_ = 0;
    int propertyKind_ = 0;
    int parameterKind_ = 0;
    int skipDepth_ = 0;
    // Of a TEXT, GEO or REQUEST-STATUS value list: an item was read since the last separator,
    // and a separator was read at all.
    bool itemGiven_ = false;
    bool afterSeparator_ = false;
    std::int64_t position_ = 0;
    std::int64_t lineStart_ = 0;

    // Positions in the unfolded text and the bytes unfolding removed up to each.
    std::vector<std::pair<std::int64_t, std::int64_t>> positionMap_;
    std::size_t mapped_ = 0;
    std::int64_t mappedRemoved_ = 0;
    std::int64_t removed_ = 0;
    std::int64_t delivered_ = 0;
    std::int64_t lineDelivered_ = 0;
    // The tokenizer's last piece, handed to the scanner as far as its buffer takes it.
    std::string piece_;
    std::size_t pieceAt_ = 0;
    bool pieceDelimited_ = false;
    std::int32_t pieceRawLength_ = 0;
    // The line being read was cut at kMostLineBytes; its rest is dropped.
    bool lineCut_ = false;
};

}  // namespace sorvan::Calendar
