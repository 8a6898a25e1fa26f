/*
 * Describes a mail filter as rows of readable text, and reads, writes and checks the values behind
 * those rows. DescribeFilterRows puts a heading first, then a row per test and a row per action,
 * filling sentence formats from the language texts; values from the filter are escaped so that the
 * row markup shows them as typed. SplitSizeValue and JoinSizeValue convert sizes between stored
 * and shown form, and ParseDateText reads a shown date. ValidateFilter uses the same field table
 * and operator lookup as the descriptions, so a field or operator without words is also refused
 * there.
 */
#include "mapi/filters/filter_description.h"

#include <algorithm>
#include <limits>

#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter.h"
#include "lib/filters/filter_names.h"
#include "mapi/filters/UI/check_list_markup.h"
#include "mapi/runtime/language_strings.h"

namespace sorvan {

namespace {

using namespace WMFilters;

// The language texts of one field: the sentence format, what is shown in place of an empty value,
// and the message ValidateFilter gives for an empty value.
struct FieldTexts {
    std::int32_t field;
    std::uint32_t format;
    std::uint32_t placeholder;
    std::uint32_t emptyMessage;
};

constexpr FieldTexts kFieldTexts[] = {
    {kFieldSubject, 32865, 32972, 32960},      {kFieldTo, 32868, 32973, 32961},
    {kFieldCc, 32869, 32974, 32962},           {kFieldToOrCc, 32867, 32975, 32963},
    {kFieldFrom, 32866, 32976, 32964},         {kFieldBody, 32870, 32977, 32965},
    {kFieldSize, 32871, 32979, 32967},         {kFieldDate, 32872, 32978, 32966},
    {kFieldCustomHeader, 32873, 32980, 32968},
};

// Null means the field is unknown. ConditionFieldText then gives no text and ValidateFilter
// refuses the test, so a new field needs an entry in the table.
const FieldTexts* TextsOf(std::int32_t field) {
    for (const FieldTexts& texts : kFieldTexts) {
        if (texts.field == field) {
            return &texts;
        }
    }
    return nullptr;
}

// The language text, empty when it is missing.
std::string Text(std::uint32_t id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? text : "";
}

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// `format` (a language text) filled with `arguments`; empty for an empty format.
template <typename... Args>
std::string Fill(const std::string& format, Args... arguments) {
    // The arguments must fit the conversions in the language text in number, order and type.
    // Strings are passed as C pointers into temporaries, which live until the caller's whole
    // expression ends, so the result has to be a new string.
    return format.empty() ? std::string() : format_internal::FormatToString(format.c_str(), arguments...);
}

// The operator text of the header-like fields: contains, matches, is, begins with, ends with.
std::uint32_t TextOperatorId(std::int32_t negation, std::int32_t op) {
    if (op < kOperatorContains || op > kOperatorEndsWith) {
        return 0;
    }
    // Each operator owns two neighbouring ids, the plain one and then the negated one. The third
    // operator negated gives 4011 + 2 * 2 + 1 = 4016. This relies on the operator constants being
    // consecutive.
    return 4011 + static_cast<std::uint32_t>(op - kOperatorContains) * 2 + (negation != 0 ? 1 : 0);
}

// Returns 0 for an operator that has no words for sizes; ConditionOperatorText turns that into no
// value. Negation plays no part here, as "not equal" is an operator of its own.
std::uint32_t SizeOperatorId(std::int32_t op) {
    switch (op) {
        case kOperatorOver:
            return 4021;
        case kOperatorUnder:
            return 4022;
        case kOperatorEq:
            return 32852;
        case kOperatorNe:
            return 32853;
        case kOperatorLt:
            return 32855;
        case kOperatorGt:
            return 32854;
        case kOperatorLe:
            return 32856;
        case kOperatorGe:
            return 32857;
        default:
            return 0;
    }
}

// Dates have one wording for "over" and "greater" and one for "under" and "less", where sizes tell
// them apart.
std::uint32_t DateOperatorId(std::int32_t op) {
    switch (op) {
        case kOperatorOver:
        case kOperatorGt:
            return 32858;
        case kOperatorUnder:
        case kOperatorLt:
            return 32859;
        case kOperatorEq:
            return 32860;
        case kOperatorNe:
            return 32861;
        case kOperatorLe:
            return 32985;
        case kOperatorGe:
            return 32984;
        default:
            return 0;
    }
}

// The sentence of one test (without the row's indent and connector).
std::string DescribeTest(const Expression& test) {
    const std::int32_t field = test.GetField();
    // An unknown field leaves the format empty, and Fill then returns an empty sentence without
    // looking at the arguments.
    const std::string format = ConditionFieldText(field).value_or("");
    const std::string op = ConditionOperatorText(test.GetNegation(), test.GetOperator(), field).value_or("");
    const FieldTexts* texts = TextsOf(field);
    const std::string_view value = OrEmpty(test.GetValue());
    const std::string placeholder = texts != nullptr ? Text(texts->placeholder) : "";
    if (field == kFieldCustomHeader) {
        const std::string_view name = OrEmpty(test.GetHeaderName());
        // Values from the filter are escaped, while the placeholder goes in as the language text
        // has it, so markup in that text keeps its effect.
        const std::string header = name.empty() ? Text(kTextHeaderNamePlaceholder) : EscapeMarkup(name);
        const std::string shown = value.empty() ? placeholder : EscapeMarkup(value);
        // The order of arguments depends on the field: name, operator, value for a custom header;
        // operator, number, unit for a size; operator and value for the others. A format text must
        // use its conversions in that order.
        return Fill(format, header.c_str(), op.c_str(), shown.c_str());
    }
    if (field == kFieldSize) {
        if (value.empty()) {
            // The size format takes three strings, so an empty one stands in for the unit.
            return Fill(format, op.c_str(), placeholder.c_str(), "");
        }
        const SizeParts parts = SplitSizeValue(value);
        return Fill(format, op.c_str(), EscapeMarkup(parts.number).c_str(), EscapeMarkup(parts.unit).c_str());
    }
    const std::string shown = value.empty() ? placeholder : EscapeMarkup(value);
    return Fill(format, op.c_str(), shown.c_str());
}

// A null value counts as empty and shows the placeholder; a real value is escaped, the placeholder
// is not.
std::string ShownOr(const char* value, std::uint32_t placeholder) {
    const std::string_view text = OrEmpty(value);
    return text.empty() ? Text(placeholder) : EscapeMarkup(text);
}

constexpr std::uint64_t kKilo = 1ULL << 10;
constexpr std::uint64_t kMega = 1ULL << 20;
constexpr std::uint64_t kGiga = 1ULL << 30;
// Sizes are kept within the signed 64-bit range although they are counted in an unsigned type.
constexpr std::uint64_t kMostSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The shift of a size quantifier letter, or -1.
int QuantifierShift(char c) {
    switch (c) {
        case 'K':
        case 'k':
            return 10;
        case 'M':
        case 'm':
            return 20;
        case 'G':
        case 'g':
            return 30;
        default:
            return -1;
    }
}

// Leading decimal digits of `text` as a number up to kMostSize; none past it.
struct Digits {
    // Counts the whole run of digits, even those past the point where the number grew too large.
    // With no digits at all the count is 0 and the value is 0, so callers have to look at the
    // count first.
    std::size_t count = 0;
    std::optional<std::uint64_t> value;
};
Digits ReadDigits(std::string_view text) {
    Digits digits;
    std::uint64_t value = 0;
    bool fits = true;
    while (digits.count < text.size() && text[digits.count] >= '0' && text[digits.count] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[digits.count] - '0');
        // Tested before multiplying, so the sum never passes kMostSize. The limit is
        // 9223372036854775807: after 922337203685477580 a 7 is still accepted, while for an 8 the
        // quotient is 922337203685477579 and the number is refused.
        if (fits && value > (kMostSize - digit) / 10) {
            fits = false;
        }
        if (fits) {
            value = value * 10 + digit;
        }
        // Goes on after an overflow so that SplitSizeValue can show the complete number as
        // written.
        ++digits.count;
    }
    if (fits) {
        digits.value = value;
    }
    return digits;
}

std::uint32_t UnitOfShift(int shift) {
    switch (shift) {
        case 10:
            return kTextSizeKilobytes;
        case 20:
            return kTextSizeMegabytes;
        case 30:
            return kTextSizeGigabytes;
        default:
            return kTextSizeBytes;
    }
}

// A signed decimal of the date patterns ("%d"); none when it does not fit an int.
std::optional<int> ReadInt(std::string_view text, std::size_t& at) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t start = at;
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        // Checked after each digit, so the value is never more than ten times the int limit plus
        // 9, which a long long holds easily however long the text is.
        if (value > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        ++at;
    }
    if (at == start) {
        return std::nullopt;
    }
    return static_cast<int>(negative ? -value : value);
}

// Up to three characters that are not white space, after skipping white space ("%3s").
std::optional<std::string> ReadWord(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    std::string word;
    // Stops after three characters even within a word. "March" gives "Mar" and leaves "ch", on
    // which the following number then fails, so only short month names are read.
    while (at < text.size() && word.size() < 3 &&
           !(text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        word.push_back(text[at++]);
    }
    if (word.empty()) {
        return std::nullopt;
    }
    return word;
}

// English short names, matched with exact case; 0 means no month has that name.
int MonthNumber(const std::string& name) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
            return i + 1;
        }
    }
    return 0;
}

// "day month year" from `at`.
std::optional<DateParts> ReadDayMonthYear(std::string_view text, std::size_t at) {
    // The position is a copy, so the caller's own position does not move. Text after the year is
    // ignored: "5 Jan 2024 10:00" gives day 5, month 1, year 2024.
    const std::optional<int> day = ReadInt(text, at);
    if (!day) {
        return std::nullopt;
    }
    const std::optional<std::string> month = ReadWord(text, at);
    if (!month) {
        return std::nullopt;
    }
    const std::optional<int> year = ReadInt(text, at);
    if (!year) {
        return std::nullopt;
    }
    const int number = MonthNumber(*month);
    if (number == 0) {
        return std::nullopt;
    }
    return DateParts{*day, number, *year};
}

}  // namespace

// No value means an unknown field; an empty string means a known field whose language text is
// missing.
std::optional<std::string> ConditionFieldText(std::int32_t field) {
    const FieldTexts* texts = TextsOf(field);
    if (texts == nullptr) {
        return std::nullopt;
    }
    return Text(texts->format);
}

// No value means the operator has no words for this field, and ValidateFilter refuses such a test.
// An empty string is still an answer: it comes from a missing language text or from a body test
// with an operator other than "contains".
std::optional<std::string> ConditionOperatorText(std::int32_t negation, std::int32_t op, std::int32_t field) {
    std::uint32_t id = 0;
    switch (field) {
        case kFieldSubject:
        case kFieldTo:
        case kFieldCc:
        case kFieldToOrCc:
        case kFieldFrom:
        case kFieldCustomHeader:
            id = TextOperatorId(negation, op);
            break;
        case kFieldBody:
            if (op != kOperatorContains) {
                return std::string();  // the body has words for "contains" only
            }
            id = TextOperatorId(negation, op);
            break;
        case kFieldSize:
            id = SizeOperatorId(op);
            break;
        case kFieldDate:
            id = DateOperatorId(op);
            break;
        default:
            break;
    }
    if (id == 0) {
        return std::nullopt;
    }
    return Text(id);
}

// The sentence formats take pairs of a shown text and the action's index, which is why the index
// is repeated after each piece. An unknown kind gives no value and so no row, while a missing
// format gives an empty sentence and the row stays.
std::optional<std::string> DescribeAction(const Action& action, std::int32_t index) {
    const int i = static_cast<int>(index);
    switch (action.GetKind()) {
        case kActionFileInto:
            return Fill(Text(32874), ShownOr(action.GetTarget(), 32883).c_str(), i);
        case kActionFileIntoCopy:
            return Fill(Text(32875), ShownOr(action.GetTarget(), 32883).c_str(), i);
        case kActionTrash:
            return Text(32876);
        case kActionRedirect:
            return Fill(Text(32877), ShownOr(action.GetTarget(), 32884).c_str(), i,
                        Text(action.GetCopy() ? 32885 : 32886).c_str(), i);
        case kActionForward:
            return Fill(Text(32878), Text(action.GetAttachment() ? 32888 : 32887).c_str(), i,
                        ShownOr(action.GetTarget(), 32884).c_str(), i);
        case kActionVacation:
            return Fill(Text(32879), i);
        case kActionDiscard:
            return Text(32880);
        case kActionTagSubject:
            return Fill(Text(32881), Text(action.GetBefore() ? 32890 : 32889).c_str(), i,
                        ShownOr(action.GetSubject(), 32891).c_str(), i);
        case kActionMarkMessage:
            // Read and unread share one sentence format, and flagged, completed and none share
            // another; only the word filled in differs.
            switch (action.GetMarkState()) {
                case kMarkRead:
                    return Fill(Text(32882), Text(32892).c_str(), i);
                case kMarkUnread:
                    return Fill(Text(32882), Text(32893).c_str(), i);
                case kMarkFlagged:
                    return Fill(Text(32947), Text(32894).c_str(), i);
                case kMarkCompleted:
                    return Fill(Text(32947), Text(32895).c_str(), i);
                case kMarkNone:
                    return Fill(Text(32947), Text(32948).c_str(), i);
                default:
                    return std::string();  // a state without a format: an empty sentence
            }
        default:
            return std::nullopt;
    }
}

std::vector<DescriptionRow> DescribeFilterRows(const Filter* filter, const DescriptionMarks& marks) {
    std::vector<DescriptionRow> rows;
    // A null filter gives no rows at all, not even the heading.
    if (filter == nullptr) {
        return rows;
    }
    // The heading carries no field, is never greyed and is always without a menu, whatever the
    // marks say.
    rows.push_back({Text(kTextFilterHeading), 0, false, true});
    // Each mode other than "any of" is worded with the "all" connector.
    const std::string anyOrAll =
        Text(filter->GetMode() == kModeAnyOf ? kTextConnectorAny : kTextConnectorAll);
    for (std::int32_t i = 0; i < filter->TestCount(); ++i) {
        // A null test or one of another type than Expression fails the cast and gets no row.
        const auto* test = dynamic_cast<const Expression*>(filter->Test(i));
        if (test == nullptr) {
            continue;
        }
        std::string text = "     ";  // the indent and the prefix's space
        if (i > 0) {
            text += anyOrAll + " ";
        }
        text += DescribeTest(*test);
        rows.push_back({std::move(text), test->GetField(), marks.greyTests, marks.menuLessTests});
    }
    // Actions are joined with the "all" word even when the tests are joined with "any".
    const std::string and_ = Text(kTextConnectorAll);
    for (std::int32_t i = 0; i < filter->ActionCount(); ++i) {
        const Action* action = filter->ActionAt(i);
        if (action == nullptr) {
            continue;
        }
        const std::optional<std::string> sentence = DescribeAction(*action, i);
        if (!sentence) {
            continue;
        }
        std::string text = " ";
        if (i > 0) {
            text += and_ + " ";
        }
        text += *sentence;
        // The row keeps the action's index in the filter, not its place among the rows, so it
        // still leads back to the right action when an earlier one was left out. kActionRowBase
        // sets these numbers off from the field numbers that test rows carry.
        rows.push_back({std::move(text), kActionRowBase + i, marks.greyActions, marks.menuLessActions});
    }
    return rows;
}

SizeParts SplitSizeValue(std::string_view stored) {
    const Digits digits = ReadDigits(stored);
    int shift = 0;
    // A letter counts as a quantifier only when it is the single character after the digits: "10K"
    // shifts by 10. An unknown letter gives -1, which max turns into plain bytes.
    if (digits.count < stored.size() && digits.count + 1 == stored.size()) {
        shift = std::max(QuantifierShift(stored[digits.count]), 0);
    }
    // Text without leading digits, the empty text included, reads as 0 bytes.
    if (digits.count == 0) {
        return {"0", Text(kTextSizeBytes)};
    }
    // The limit is shifted down instead of the number up, so the comparison itself cannot
    // overflow.
    if (!digits.value || *digits.value > (kMostSize >> shift)) {
        // Too large to count in bytes: shown as written rather than cut.
        std::string_view written = stored.substr(0, digits.count);
        // Leading zeros are dropped, but one digit is always left.
        while (written.size() > 1 && written.front() == '0') {
            written.remove_prefix(1);
        }
        return {std::string(written), Text(UnitOfShift(shift))};
    }
    const std::uint64_t bytes = *digits.value << shift;
    // Tries the largest unit first and takes the first that divides evenly. "2048K" is 2097152
    // bytes and becomes 2 megabytes; "1536K" is 1572864 bytes, no whole number of megabytes, and
    // stays 1536 kilobytes. Zero is below each unit and falls through to bytes.
    for (const std::uint64_t unit : {kGiga, kMega, kKilo}) {
        if (bytes >= unit && bytes % unit == 0) {
            const int unitShift = unit == kGiga ? 30 : unit == kMega ? 20 : 10;
            return {std::to_string(bytes / unit), Text(UnitOfShift(unitShift))};
        }
    }
    return {std::to_string(bytes), Text(kTextSizeBytes)};
}

std::optional<std::string> JoinSizeValue(std::string_view number, std::string_view unit) {
    const char* units[] = {LoadLanguageString(kTextSizeBytes), LoadLanguageString(kTextSizeKilobytes),
                           LoadLanguageString(kTextSizeMegabytes), LoadLanguageString(kTextSizeGigabytes)};
    // All four unit texts must be there: comparing the unit with a null pointer below would be
    // undefined, and a missing text would let its unit pass for bytes.
    for (const char* text : units) {
        if (text == nullptr) {
            return std::nullopt;
        }
    }
    const Digits digits = ReadDigits(number);
    // The number must be digits from start to end, so an empty text, a sign, a space or a decimal
    // point is refused, as is a number too large to hold.
    if (digits.count == 0 || digits.count != number.size() || !digits.value) {
        return std::nullopt;
    }
    int shift = 0;
    // The unit is recognised by its shown text in the current language; a text that matches none
    // of the larger units counts as bytes.
    if (unit == units[1]) {
        shift = 10;
    } else if (unit == units[2]) {
        shift = 20;
    } else if (unit == units[3]) {
        shift = 30;
    }
    if (*digits.value > (kMostSize >> shift)) {
        return std::nullopt;
    }
    // The stored form is a plain count of bytes without a letter: 2 with the megabyte text gives
    // "2097152".
    return std::to_string(*digits.value << shift);
}

// The month is written as a number and nothing is padded, as in "5-1-2024". ParseDateText does not
// read this form back, since it needs a month name.
std::string DateParts::Text() const {
    return std::to_string(day) + "-" + std::to_string(month) + "-" + std::to_string(year);
}

std::optional<DateParts> ParseDateText(std::string_view shown) {
    if (std::optional<DateParts> date = ReadDayMonthYear(shown, 0)) {
        return date;
    }
    // "weekday, day month year"
    std::size_t at = 0;
    // The comma must follow the weekday at once. In "Fri, 5 Jan 2024" the first attempt fails for
    // want of a digit, then "Fri" is read and the date is taken from after the comma. A longer
    // weekday name fails, because ReadWord stops after three characters.
    if (!ReadWord(shown, at) || at >= shown.size() || shown[at] != ',') {
        return std::nullopt;
    }
    return ReadDayMonthYear(shown, at + 1);
}

// Stops at the first thing that is incomplete, tests before actions, and returns whether there was
// none. The message is written on each way out when the pointer is given: 0 for a complete filter,
// and also for a null filter or an unknown field, which are refused without a text.
bool ValidateFilter(const Filter* filter, bool tests, bool actions, std::uint32_t* message) {
    std::uint32_t refusal = 0;
    // The refusal is captured by reference, so it has to be set before this is called.
    const auto answer = [&](bool complete) {
        if (message != nullptr) {
            *message = refusal;
        }
        return complete;
    };
    if (filter == nullptr) {
        return answer(false);
    }
    if (tests) {
        for (std::int32_t i = 0; i < filter->TestCount(); ++i) {
            const auto* test = dynamic_cast<const Expression*>(filter->Test(i));
            if (test == nullptr) {
                continue;
            }
            const FieldTexts* texts = TextsOf(test->GetField());
            if (texts == nullptr) {
                return answer(false);
            }
            // The operator is checked before the value, so a test lacking both reports the
            // operator.
            if (!ConditionOperatorText(test->GetNegation(), test->GetOperator(), test->GetField())) {
                refusal = kTextNoOperator;
                return answer(false);
            }
            // OrEmpty makes a null value count as empty, so reading the first character is always
            // valid.
            if (*OrEmpty(test->GetValue()) == '\0') {
                refusal = texts->emptyMessage;
                return answer(false);
            }
        }
    }
    if (actions) {
        // A filter needs at least one action when actions are checked, whereas having no tests
        // passes the loop above.
        if (filter->ActionCount() == 0) {
            refusal = kTextNoAction;
            return answer(false);
        }
        for (std::int32_t i = 0; i < filter->ActionCount(); ++i) {
            const Action* action = filter->ActionAt(i);
            if (action == nullptr) {
                continue;
            }
            const std::int32_t kind = action->GetKind();
            if ((kind == kActionFileInto || kind == kActionFileIntoCopy) &&
                *OrEmpty(action->GetTarget()) == '\0') {
                refusal = kTextNoFolder;
                return answer(false);
            }
            // Redirect and forward need a target and subject tagging needs its text; the three
            // share one message. Kinds not named in these two checks need nothing more and pass.
            if (((kind == kActionRedirect || kind == kActionForward) &&
                 *OrEmpty(action->GetTarget()) == '\0') ||
                (kind == kActionTagSubject && *OrEmpty(action->GetSubject()) == '\0')) {
                refusal = kTextNoAddress;
                return answer(false);
            }
        }
    }
    return answer(true);
}

}  // namespace sorvan
