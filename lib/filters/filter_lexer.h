// The filter script reader: the generated scanner (filter_scanner.l) cuts the script into tokens
// and the generated LALR(1) parser (filter_parser.y) builds the set through the actions below.
//
// Limits: a string, text block or number keeps at most kMostTokenLength bytes; a longer one fails
// the parse. A read failure of the stream fails the parse (it is no end of input). The parser's stack grows
// to 10000 entries; deeper nesting fails the parse. A filter the set refuses is kept as its script text
// (FilterSet::KeepRefusedFilter). Nothing is written to any stream and no error text is set.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/filters/filter_set.h"
#include "lib/filters/filter_token.h"

// The generated scanner defines its own base class before it includes this header.
#ifndef SORVAN_WMFILTERS_FLEX_LEXER
#define SORVAN_WMFILTERS_FLEX_LEXER
#undef yyFlexLexer
#define yyFlexLexer wmfilters_FlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {
class Stream;
}

namespace sorvan::WMFilters {

// The longest string, text block or number a script may hold.
inline constexpr std::size_t kMostTokenLength = 1024 * 1024;
// The most bytes asked of the stream at a time.
inline constexpr int kMostReadSize = 8192;

class Lexer;

// Runs the generated parser over the lexer's stream (Lexer::Parse).
int ParseScript(Lexer& lexer);

class Lexer : public wmfilters_FlexLexer {
public:
    // Reads `stream` into `set`; both must outlive the reader.
    Lexer(Stream& stream, FilterSet& set);
    ~Lexer() override;
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    // Runs the parser over the whole stream: 0 when the script parsed whole, -1 otherwise.
    int Parse();

    // The generated scanner and parser call what follows; nothing else should.
    int yylex() override;
    int NextToken(FilterToken* value);

    void BeginFilter(const FilterToken& id, const FilterToken& name, const FilterToken& enabled);
    void EndFilter();
    void SetFilterMode(std::int32_t mode);
    Expression& PendingTest();
    void CommitTest();
    void BeginGroup();
    void EndGroup(std::int32_t mode);
    void AddHeaderName(const FilterToken& name);
    void EndHeaderTest(const FilterToken& value);
    void SimpleTest(std::int32_t field, std::int32_t op, const std::string* value);
    void DateTest(const FilterToken& relation, const FilterToken& value);
    Action& PendingAction();
    void CommitAction();
    void AddStop();
    void FileInto(bool copy, const FilterToken& target);
    void Redirect(bool copy, const FilterToken& target);
    void Forward(bool attachment, const FilterToken& target, const FilterToken& text);
    void Vacation(const FilterToken& days, const FilterToken& text);
    void TextAction(std::int32_t kind, const FilterToken& text);
    void TagSubject(bool before, const FilterToken& subject);
    void RestoreMessage(const FilterToken& target);
    void MarkMessage(std::int32_t state);

    // The value of a number's digits (a K, M or G after them ignored), saturated at INT64_MAX.
    static std::int64_t IntegerOf(const std::string* digits);

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerOutput(const char* /*buffer*/, int /*size*/) override {}
    void LexerError(const char* message) override;

private:
    // A filter the set refused: where its comment token began and how many filters stood before it.
    struct Refusal {
        std::size_t start;
        std::int32_t position;
    };

    Filter& CurrentFilter();
    // Into the current group, or the filter's own list.
    void AppendTest(ExpressionBase* test);
    void KeepRefusedFilters();

    // Scanner actions (filter_scanner.l).
    // Text blocks may hold their final line end beyond the limit: it is not part of the text.
    void StartToken(std::size_t slack = 0) {
        token_.clear();
        tokenSlack_ = slack;
    }
    // False (and the token is refused) past kMostTokenLength.
    bool Append(const char* text, std::size_t length);
    int TokenResult(int token);
    int FinishTextBlock(int token);
    int RelationToken(int token);
    void NoteFilterComment() { filterStarts_.push_back(position_ - static_cast<std::size_t>(YYLeng())); }

    Stream& stream_;
    FilterSet& set_;

    // Parse state.
    std::unique_ptr<Filter> current_;
    bool idTooLarge_ = false;
    // A test, a group, a header name or an action of the filter being read that it could not take.
    bool partDropped_ = false;
    // Tests and groups of the filter being read: each at most kMostTests.
    std::int32_t tests_ = 0;
    std::int32_t groups_ = 0;
    std::unique_ptr<Expression> pendingTest_;
    std::unique_ptr<Action> pendingAction_;
    AllofAnyofExpression* group_ = nullptr;
    std::vector<AllofAnyofExpression*> outerGroups_;
    // Groups the filter refused (it was full): they still take their children, which go with them.
    std::vector<std::unique_ptr<AllofAnyofExpression>> refusedGroups_;
    std::int32_t filtersBegun_ = 0;
    std::vector<Refusal> refusals_;

    // Scanner state.
    FilterToken* semantic_ = nullptr;
    std::string token_;
    std::size_t tokenSlack_ = 0;
    std::deque<std::string> texts_;
    bool tooLong_ = false;
    bool numberAtEnd_ = false;
    bool ended_ = false;
    bool readFailed_ = false;
    // Bytes matched so far, all the input read and where each "##Filter" began.
    std::size_t position_ = 0;
    std::string input_;
    std::vector<std::size_t> filterStarts_;
};

}  // namespace sorvan::WMFilters
