#include "lib/filters/filter_lexer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "filter_parser.tab.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/scan/scanner_error.h"
#include "lib/base/stream/stream.h"
#include "lib/base/text/ascii_case.h"

namespace sorvan::WMFilters {

namespace {

// ".." at the start of the text or after a CR or LF becomes ".".
std::string DotUnstuffed(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool lineStart = i == 0 || text[i - 1] == '\r' || text[i - 1] == '\n';
        if (lineStart && text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
            ++i;
        }
        result += text[i];
    }
    return result;
}

// The text of a token, "" for none.
const char* TextOf(const FilterToken& token) {
    return token.text != nullptr ? token.text->c_str() : "";
}

}  // namespace

Lexer::Lexer(Stream& stream, FilterSet& set)
    : wmfilters_FlexLexer(nullptr, nullptr), stream_(stream), set_(set) {}

Lexer::~Lexer() = default;

int Lexer::Parse() {
    int parsed = 1;
    try {
        parsed = wmfilters_parse(this);
    } catch (const ScannerError&) {
        parsed = 1;
    } catch (const std::bad_alloc&) {
        parsed = 1;
    }
    if (parsed != 0 || tooLong_ || readFailed_) {
        return -1;
    }
    KeepRefusedFilters();
    return 0;
}

int Lexer::NextToken(FilterToken* value) {
    *value = FilterToken{nullptr, 0};
    if (ended_ || numberAtEnd_) {
        ended_ = true;
        return 0;
    }
    semantic_ = value;
    const int token = yylex();
    if (token == 0) {
        ended_ = true;
    }
    return readFailed_ ? WMF_SCAN_ERROR : token;
}

int Lexer::LexerInput(char* buffer, int size) {
    const int asked = std::min(size, kMostReadSize);
    if (readFailed_ || asked <= 0) {
        return 0;
    }
    const std::int32_t read = stream_.Read(buffer, asked);
    if (read < 0) {
        // Not the end of the script: the token that reads it fails the parse, so that a partial
        // script never loads (its next save would drop the rest).
        readFailed_ = true;
        return 0;
    }
    const int got = std::min<int>(read, asked);
    input_.append(buffer, static_cast<std::size_t>(got));
    return got;
}

void Lexer::LexerError(const char* message) {
    ThrowScannerError(message);
}

bool Lexer::Append(const char* text, std::size_t length) {
    if (token_.size() + length > kMostTokenLength + tokenSlack_) {
        tooLong_ = true;
        return false;
    }
    token_.append(text, length);
    return true;
}

int Lexer::TokenResult(int token) {
    texts_.push_back(std::move(token_));
    token_.clear();
    semantic_->text = &texts_.back();
    return token;
}

int Lexer::FinishTextBlock(int token) {
    // The line end before the closing "." belongs to the block, not to the text.
    if (!token_.empty() && token_.back() == '\n') {
        token_.pop_back();
    }
    if (!token_.empty() && token_.back() == '\r') {
        token_.pop_back();
    }
    token_ = DotUnstuffed(token_);
    return TokenResult(token);
}

int Lexer::RelationToken(int token) {
    texts_.emplace_back(yytext + 1, 2);
    semantic_->text = &texts_.back();
    return token;
}

std::int64_t Lexer::IntegerOf(const std::string* digits) {
    std::int64_t value = 0;
    if (digits == nullptr) {
        return 0;
    }
    for (const char c : *digits) {
        if (c < '0' || c > '9') {
            break;
        }
        if (value > (INT64_MAX - (c - '0')) / 10) {
            return INT64_MAX;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

Filter& Lexer::CurrentFilter() {
    if (current_ == nullptr) {
        current_ = std::make_unique<Filter>(0);
    }
    return *current_;
}

void Lexer::BeginFilter(const FilterToken& id, const FilterToken& name, const FilterToken& enabled) {
    Filter& filter = CurrentFilter();
    ++filtersBegun_;
    const std::int64_t idValue = IntegerOf(id.text);
    idTooLarge_ = idValue > INT32_MAX;
    filter.SetId(idTooLarge_ ? 0 : static_cast<std::int32_t>(idValue));
    filter.SetSanitizedName(TextOf(name));
    filter.SetEnabled(IntegerOf(enabled.text) != 0);
}

void Lexer::EndFilter() {
    std::unique_ptr<Filter> filter = std::move(current_);
    pendingTest_.reset();
    pendingAction_.reset();
    group_ = nullptr;
    outerGroups_.clear();
    refusedGroups_.clear();
    const bool tooLarge = std::exchange(idTooLarge_, false);
    const bool partDropped = std::exchange(partDropped_, false);
    tests_ = 0;
    groups_ = 0;
    if (filter == nullptr || filtersBegun_ == 0) {
        return;
    }
    const std::string name = filter->GetName() != nullptr ? filter->GetName() : "";
    const std::int32_t id = filter->GetId();
    const std::int32_t position = set_.FilterCount();
    // An id past 32 bits, or a test, a group, a header name or an action the filter could not take
    // (written back without it, the filter would lose it on the server with the next save), refuses
    // the filter whole: it is kept as text. The blacklist is exempt: its id is fixed and its
    // addresses have their own limit.
    const bool refused = (tooLarge || partDropped) && name != kBlacklistName;
    if (!refused && set_.EndFilter(std::move(filter)) == 0) {
        return;
    }
    // Dropping the filter would delete it on the server with the next save: it stays as text.
    refusals_.push_back(Refusal{filterStarts_[static_cast<std::size_t>(filtersBegun_ - 1)], position});
    LogWarning("FILTERS: filter \"%s\" (id %d%s) refused; kept as its script text", name.c_str(),
               tooLarge ? -1 : id,
               tooLarge ? ", beyond 32 bits" : partDropped ? ", a part it cannot hold" : "");
}

void Lexer::KeepRefusedFilters() {
    for (const Refusal& refusal : refusals_) {
        const auto next = std::upper_bound(filterStarts_.begin(), filterStarts_.end(), refusal.start);
        const std::size_t end = next != filterStarts_.end() ? *next : input_.size();
        set_.KeepRefusedFilter(refusal.position, input_.substr(refusal.start, end - refusal.start));
    }
    refusals_.clear();
}

void Lexer::SetFilterMode(std::int32_t mode) {
    CurrentFilter().SetMode(mode);
}

Expression& Lexer::PendingTest() {
    if (pendingTest_ == nullptr) {
        pendingTest_ = std::make_unique<Expression>();
    }
    return *pendingTest_;
}

void Lexer::AppendTest(ExpressionBase* test) {
    if (group_ != nullptr) {
        group_->Add(test);
    } else {
        CurrentFilter().tests_.Append(test);
    }
}

// The limits are counted here, not with ConditionCount: walking every test at each add would make
// a script of many tests or groups cost the square of its length.
void Lexer::CommitTest() {
    std::unique_ptr<Expression> test = std::move(pendingTest_);
    if (test == nullptr) {
        return;
    }
    if (tests_ >= kMostTests) {
        partDropped_ = true;
        return;
    }
    ++tests_;
    AppendTest(test.release());
}

void Lexer::BeginGroup() {
    auto group = std::make_unique<AllofAnyofExpression>();
    AllofAnyofExpression* opened = group.get();
    if (tests_ >= kMostTests || groups_ >= kMostTests) {
        // The filter is full: the group still takes its children, which go with it.
        partDropped_ = true;
        refusedGroups_.push_back(std::move(group));
    } else {
        ++groups_;
        AppendTest(group.release());
    }
    outerGroups_.push_back(group_);
    group_ = opened;
}

void Lexer::EndGroup(std::int32_t mode) {
    if (group_ != nullptr) {
        group_->SetMode(mode);
    }
    if (!outerGroups_.empty()) {
        group_ = outerGroups_.back();
        outerGroups_.pop_back();
    }
}

void Lexer::AddHeaderName(const FilterToken& name) {
    if (PendingTest().AddHeaderName(TextOf(name)) != 0) {
        partDropped_ = true;
    }
}

void Lexer::EndHeaderTest(const FilterToken& value) {
    Expression& test = PendingTest();
    const std::string text = TextOf(value);
    test.SetValue(text.c_str());
    if (test.GetOperator() == kOperatorNone) {
        if (text.size() > 1 && text.front() == '*') {
            test.SetOperator(kOperatorEndsWith);
            test.SetValue(text.c_str() + 1);
        } else if (!text.empty() && text.back() == '*') {
            test.SetOperator(kOperatorStartsWith);
            test.SetValue(text.substr(0, text.size() - 1).c_str());
        } else {
            test.SetOperator(kOperatorMatches);
        }
        // A field that takes no "ends with" (Content-Type: an attachment named "*.exe") keeps the
        // user's pattern whole; read as "ends with" the test would be invalid and its filter lost.
        if (!IsValidPair(test.GetField(), test.GetOperator()) &&
            IsValidPair(test.GetField(), kOperatorMatches)) {
            test.SetOperator(kOperatorMatches);
            test.SetValue(text.c_str());
        }
    }
    // With "header", a name the table gives a field that is no header ("Date", "Size", ...) or a
    // field that does not take this operator ("Content-Type" with ":contains") is a custom
    // header of that name: read as the field, the test would be invalid and its filter lost.
    const std::int32_t field = test.GetField();
    if (test.GetDirective() == kDirectiveHeader && field != kFieldNone && field != kFieldCustomHeader &&
        (field > kFieldFrom || !IsValidPair(field, test.GetOperator()))) {
        const std::string name = test.GetHeaderName() != nullptr ? test.GetHeaderName() : "";
        test.SetField(kFieldCustomHeader);
        test.SetCustomHeaderName(name.c_str());
    }
}

void Lexer::SimpleTest(std::int32_t field, std::int32_t op, const std::string* value) {
    Expression& test = PendingTest();
    test.SetField(field);
    test.SetOperator(op);
    test.SetValue(value != nullptr ? value->c_str() : "");
}

void Lexer::DateTest(const FilterToken& relation, const FilterToken& value) {
    static constexpr const char* kRelations[] = {"eq", "ne", "lt", "gt", "le", "ge"};
    std::int32_t op = kOperatorEq;
    for (std::int32_t i = 0; i < 6; ++i) {
        if (AsciiEqualIgnoreCase(TextOf(relation), kRelations[i])) {
            op = kOperatorEq + i;
        }
    }
    SimpleTest(kFieldDate, op, value.text);
}

Action& Lexer::PendingAction() {
    if (pendingAction_ == nullptr) {
        pendingAction_ = std::make_unique<Action>();
    }
    return *pendingAction_;
}

void Lexer::CommitAction() {
    if (pendingAction_ != nullptr && CurrentFilter().AppendAction(pendingAction_.release()) != 0) {
        partDropped_ = true;
    }
}

void Lexer::AddStop() {
    if (CurrentFilter().AddStopAction() != 0) {
        partDropped_ = true;
    }
}

void Lexer::FileInto(bool copy, const FilterToken& target) {
    Action& action = PendingAction();
    action.SetTarget(TextOf(target));
    action.SetKind(copy ? kActionFileIntoCopy : kActionFileInto);
}

void Lexer::Redirect(bool copy, const FilterToken& target) {
    Action& action = PendingAction();
    action.SetKind(kActionRedirect);
    action.SetCopy(copy);
    action.SetTarget(TextOf(target));
}

void Lexer::Forward(bool attachment, const FilterToken& target, const FilterToken& text) {
    Action& action = PendingAction();
    action.SetKind(kActionForward);
    action.SetAttachment(attachment);
    action.SetTarget(TextOf(target));
    action.SetText(TextOf(text));
}

void Lexer::Vacation(const FilterToken& days, const FilterToken& text) {
    Action& action = PendingAction();
    action.SetKind(kActionVacation);
    if (days.text != nullptr) {
        // Clamped as the setter does, however many digits the number has.
        action.SetDays(IntegerOf(days.text));
    }
    action.SetText(TextOf(text));
}

void Lexer::TextAction(std::int32_t kind, const FilterToken& text) {
    Action& action = PendingAction();
    action.SetKind(kind);
    action.SetText(TextOf(text));
}

void Lexer::TagSubject(bool before, const FilterToken& subject) {
    Action& action = PendingAction();
    action.SetKind(kActionTagSubject);
    action.SetBefore(before);
    action.SetSubject(TextOf(subject));
}

void Lexer::RestoreMessage(const FilterToken& target) {
    Action& action = PendingAction();
    action.SetKind(kActionRestoreMessage);
    action.SetTarget(TextOf(target));
}

void Lexer::MarkMessage(std::int32_t state) {
    Action& action = PendingAction();
    action.SetKind(kActionMarkMessage);
    action.SetMarkState(state);
}

int ParseScript(Lexer& lexer) {
    return lexer.Parse();
}

int FilterSet::Parse(Stream& stream) {
    int result = -1;
    {
        Lexer lexer(stream, *this);
        result = ParseScript(lexer);
    }
    RemapIds(kBlacklistId);
    return result;
}

}  // namespace sorvan::WMFilters
