/*
 * Builds a mail filter set from a seed and a few options, and turns such sets into script text and
 * back. One run owns a single random stream from which the choices take their numbers, so the
 * order of the draws is part of the result: adding, dropping or moving one changes what comes
 * after it. Filters are made one at a time, tests before actions, and the blacklist follows.
 * Header fields and action kinds instead take turns through two counters that run on across
 * filters. The free functions at the end write a set to a script, swap its first line and load it
 * again.
 */
#include "lib/filters/testing/filter_set_generator.h"

#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"

namespace sorvan::WMFilters::testing {

namespace {

// A 64-bit xorshift generator: the same numbers on every machine. A set is the same with every
// compiler only if the draws are made in one order: no expression below draws twice where C++
// leaves the order open (function arguments, the operands of +), each draw is a statement of its own.
class Draw {
public:
    // A xorshift state of zero would stay zero for good; the constant keeps seed 0 away from it.
    // The four discarded draws mix the few bits in which neighbouring seeds differ before the
    // first number is used.
    explicit Draw(std::uint32_t seed)
        : state_(0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} * 0x100000001B3ull)) {
        for (int i = 0; i < 4; ++i) {
            Next();
        }
    }
    std::uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // 0 to n - 1 (0 for n of 0 or less).
    std::int32_t Below(std::int32_t n) {
        // With n of 0 or less nothing is drawn and the state stays where it is; with n of 1 a
        // number is used up although the answer can only be 0. A draw of 17 with n of 5 gives 2.
        return n <= 0 ? 0 : static_cast<std::int32_t>(Next() % static_cast<std::uint64_t>(n));
    }
    // True once in n on average, and for n of 1 or less every time.
    bool OneIn(std::int32_t n) { return Below(n) == 0; }
    template <class T, std::size_t N>
    const T& Pick(const T (&items)[N]) {
        // N is at least 1, so the index is in range. A braced list at the call is a temporary
        // array: the returned reference holds only until that statement ends, so callers use or
        // copy the element at once.
        return items[static_cast<std::size_t>(Below(static_cast<std::int32_t>(N)))];
    }

private:
    std::uint64_t state_;
};

// One object serves one set: the stream and both turn counters move on with every filter, so a
// second Run would carry on from where they stand instead of repeating the first.
class Generator {
public:
    explicit Generator(const GeneratorOptions& options) : options_(options), draw_(options.seed) {}

    std::unique_ptr<FilterSet> Run();

private:
    std::string Word();
    // A one-line text for a quoted string.
    std::string Line(bool forValue);
    // A text for a text block: several lines, some beginning with dots.
    std::string Block();
    std::string Address();
    std::string Folder();
    std::string Name(std::int32_t index);
    void AddTests(Filter& filter, AllofAnyofExpression* group, std::int32_t depth);
    void AddTest(Filter& filter, AllofAnyofExpression* group);
    void AddHeaderTest(Filter& filter, AllofAnyofExpression* group, std::int64_t notAndOperator);
    void AddActions(Filter& filter);
    void AddAction(Filter& filter, std::int32_t kind);
    std::unique_ptr<Filter> MakeFilter(const std::string& name, std::int32_t id);
    void Add(FilterSet& set, std::unique_ptr<Filter> filter);

    // The caller's options are referenced, not copied, and must outlive the generator.
    const GeneratorOptions& options_;
    Draw draw_;
    // Turn counter into the action lists of AddActions. It is not reset between filters: if one
    // filter ends with the third kind, the next starts with the fourth.
    std::int32_t nextKind_ = 0;
    // Turn counter into the field list of AddHeaderTest, so that any seven header tests in a row
    // use seven different fields.
    std::int32_t nextField_ = 0;
};

std::string Generator::Word() {
    static const char* const kWords[] = {"offer", "news",  "Junk",  "report", "alpha", "Beta",
                                         "gamma", "delta", "list",  "team",   "info",  "sale",
                                         "zeta",  "omega", "Photo", "ticket"};
    return draw_.Pick(kWords);
}

// Gives one to four words, then perhaps an awkward piece before or after them, then perhaps
// padding to the long length. `forValue` narrows the awkward pieces to the list that standard-only
// sets use.
std::string Generator::Line(bool forValue) {
    std::string text = Word();
    const std::int32_t parts = draw_.Below(4);
    for (std::int32_t i = 0; i < parts; ++i) {
        text += ' ';
        text += Word();
    }
    // The option is asked before the draw, so with awkwardTexts off no number is used up here. The
    // same seed under different options therefore gives unrelated sets, not the same set with
    // plainer texts.
    if (options_.awkwardTexts && draw_.OneIn(2)) {
        static const char* const kStandard[] = {"\"quoted\"", "eq",   "ge", "caf\xC3\xA9",
                                                "a.b",        "100%", "x:y"};
        // Adds what the other list leaves out: backslashes, a tab, a line break and bytes that are
        // not UTF-8.
        static const char* const kAny[] = {"\"quoted\"",  "back\\slash", "eq",           "ne",
                                           "caf\xC3\xA9", "\\",          "tab\there",    "\\\"",
                                           "end\\",       "\xFF\x80",    "line\r\nbreak"};
        const char* piece = options_.standardOnly || forValue ? draw_.Pick(kStandard) : draw_.Pick(kAny);
        if (draw_.OneIn(2)) {
            // The inner parentheses matter: " " + text makes a std::string first, whereas piece +
            // " " would try to add two character pointers.
            text = piece + (" " + text);
        } else {
            text += ' ';
            text += piece;
        }
    }
    if (options_.longTextLength > 0 && draw_.OneIn(8)) {
        while (text.size() < options_.longTextLength) {
            text += ' ';
            text += Word();
        }
        // The loop runs past the limit by part of a word, and the cut brings the text to exactly
        // longTextLength. A text that was already longer is shortened as well.
        text.resize(options_.longTextLength);
    }
    return text;
}

// Lines beginning with dots matter because a Sieve text block ends at a line holding a single dot,
// so the writer has to escape leading dots and the reader has to undo it. One to five lines are
// made here before any long tail.
std::string Generator::Block() {
    const char* const lineEnd = "\r\n";
    std::string text;
    const std::int32_t lines = 1 + draw_.Below(5);
    for (std::int32_t i = 0; i < lines; ++i) {
        if (i > 0) {
            // Mixed line ends go only into sets that need not pass a stock compiler; "\r\n" stands
            // in the list twice and so comes up half the time.
            text += options_.standardOnly ? lineEnd : draw_.Pick({"\r\n", "\n", "\r", "\r\n"});
        }
        if (options_.awkwardTexts && draw_.OneIn(3)) {
            // The text of Line follows on the same line, so "." becomes something like ".offer"
            // and no line made here is a lone dot. The empty entry leaves the line as it is.
            text += draw_.Pick({".", "..", ". dot", "...three", ""});
        }
        text += Line(false);
    }
    // Covers both endings: a text that closes with a line break and one that stops in the middle
    // of a line.
    if (draw_.OneIn(4)) {
        text += lineEnd;
    }
    if (options_.longTextLength > 0 && draw_.OneIn(4)) {
        // Unlike Line, this does not cut: the text ends at or beyond longTextLength, always on a
        // whole generated line, and each added line starts with a dot.
        while (text.size() < options_.longTextLength) {
            text += "\r\n.";
            text += Line(false);
        }
    }
    return text;
}

std::string Generator::Address() {
    // Drawn in its own statement because Word draws too, and the operands of + have no fixed
    // order.
    const std::int32_t number = draw_.Below(1000);
    return "user" + std::to_string(number) + "@" + Word() + ".example";
}

std::string Generator::Folder() {
    std::string folder = "INBOX/" + Word();
    // Quotes, backslashes and bytes past 0x7F in folder names stay out of standard-only sets,
    // whatever awkwardTexts says.
    if (options_.awkwardTexts && !options_.standardOnly && draw_.OneIn(3)) {
        folder += draw_.Pick({"\"x\"", "\\y", " caf\xC3\xA9"});
    }
    return folder;
}

// The index keeps ordinary filters' names apart even when Word repeats, for example "Filter 3
// offer" and "Filter 4 offer".
std::string Generator::Name(std::int32_t index) {
    std::string name = "Filter " + std::to_string(index) + " " + Word();
    if (options_.awkwardTexts && draw_.OneIn(3)) {
        name += options_.standardOnly ? draw_.Pick({" caf\xC3\xA9", " eq", " a\\b"})
                                      : draw_.Pick({" caf\xC3\xA9", " a\\b", " \\", " \xFE"});
    }
    if (!options_.readsBackWhole && draw_.OneIn(8)) {
        name += std::string(300, 'n');  // read back cut to 255 characters
    }
    return name;
}

// Takes the next field in turn, chooses a directive that suits it, and adds one condition to
// `group`, or to the filter's top level when `group` is null. Only the lowest bit of
// `notAndOperator` is used, as the negation.
void Generator::AddHeaderTest(Filter& filter, AllofAnyofExpression* group, std::int64_t notAndOperator) {
    static const std::int32_t kFields[] = {kFieldSubject, kFieldTo,   kFieldCc,          kFieldContentType,
                                           kFieldToOrCc,  kFieldFrom, kFieldCustomHeader};
    // The 7 must stay equal to the length of kFields.
    const std::int32_t field = kFields[nextField_++ % 7];
    // Relies on five operators with consecutive values from kOperatorContains on. Content-type
    // replaces the result below, but the number is drawn for it all the same.
    std::int32_t op = kOperatorContains + draw_.Below(5);
    std::int32_t directive = kDirectiveHeader;
    switch (field) {
        case kFieldTo:
        case kFieldFrom: {
            static const std::int32_t kAll[] = {kDirectiveEnvelope, kDirectiveAddress, kDirectiveMemberOf,
                                                kDirectiveDirectMemberOf, kDirectiveObjectType};
            directive = options_.standardOnly ? draw_.Pick({kDirectiveEnvelope, kDirectiveAddress})
                                              : draw_.Pick(kAll);
            break;
        }
        case kFieldCc:
        case kFieldToOrCc:
            directive = kDirectiveAddress;
            break;
        case kFieldContentType:
            op = draw_.Pick({kOperatorMatches, kOperatorStartsWith});
            directive = options_.standardOnly ? kDirectiveHeader
                                              : draw_.Pick({kDirectiveHeader, kDirectiveAttachmentName});
            break;
        // Subject and custom-header tests keep the header directive and the operator drawn above.
        default:
            break;
    }
    const std::int64_t combined = NotAndOperator(static_cast<std::int32_t>(notAndOperator & 1), op);
    std::string value = Line(true);
    if (field == kFieldCustomHeader) {
        const std::string word = Word();
        // The word has its own statement above so that it is drawn before the number; word "list"
        // and number 7 give "X-list-7".
        const std::string header = "X-" + word + "-" + std::to_string(draw_.Below(100));
        filter.AddHeaderCondition(header.c_str(), combined, value.c_str(), group);
        return;
    }
    if (!options_.readsBackWhole &&
        (field == kFieldTo || field == kFieldCc || field == kFieldFrom || field == kFieldToOrCc) &&
        draw_.OneIn(4)) {
        // Read back as a custom-header test.
        auto test = std::make_unique<Expression>(field, directive, combined, value.c_str());
        // The directive is changed on the finished expression, which then goes in through
        // AddExpression instead of AddCondition. After release() this function no longer owns it.
        test->SetDirective(kDirectiveHeader);
        filter.AddExpression(test.release(), group);
        return;
    }
    filter.AddCondition(field, directive, combined, value.c_str(), group);
}

void Generator::AddTest(Filter& filter, AllofAnyofExpression* group) {
    const std::int64_t negation = draw_.OneIn(4) ? 1 : 0;
    // Standard-only sets stop at case 3, since the later cases test things plain Sieve lacks.
    // Header tests hold two of the numbers: half of all tests in a standard-only set, a quarter
    // otherwise.
    const std::int32_t choice = draw_.Below(options_.standardOnly ? 4 : 8);
    switch (choice) {
        case 0:
        case 1:
            AddHeaderTest(filter, group, negation);
            return;
        case 2: {
            const std::string value = Line(true);
            filter.AddCondition(kFieldBody, kDirectiveNone,
                                NotAndOperator(static_cast<std::int32_t>(negation), kOperatorContains),
                                value.c_str(), group);
            return;
        }
        case 3: {
            // Starts at 1, so a size of zero never appears. With 512 and "K" the value is "512K".
            const std::int32_t amount = 1 + draw_.Below(99999);
            const std::string size = std::to_string(amount) + draw_.Pick({"", "K", "M", "G"});
            filter.AddCondition(kFieldSize, kDirectiveNone,
                                NotAndOperator(static_cast<std::int32_t>(negation),
                                               draw_.Pick({kOperatorOver, kOperatorUnder})),
                                size.c_str(), group);
            return;
        }
        case 4: {
            const std::int32_t month = 1 + draw_.Below(9);
            const std::int32_t day = draw_.Below(10);
            const bool awkward = options_.awkwardTexts && draw_.OneIn(3);
            // Months 1 to 9 and days 10 to 19 need no padding beyond the fixed digits and exist in
            // every month. The awkward tail puts a quote and a backslash behind the date to
            // exercise escaping.
            const std::string date = "2026-0" + std::to_string(month) + "-1" + std::to_string(day) +
                                     (awkward ? "\"\\" : "");
            filter.AddCondition(
                kFieldDate, kDirectiveNone,
                NotAndOperator(static_cast<std::int32_t>(negation), kOperatorEq + draw_.Below(6)),
                date.c_str(), group);
            return;
        }
        case 5:
            filter.AddCondition(
                kFieldSenderInAddressbook, kDirectiveNone,
                NotAndOperator(static_cast<std::int32_t>(negation), kOperatorAll + draw_.Below(4)), "",
                group);
            return;
        case 6:
            filter.AddCondition(
                kFieldIsFeatureAvailable, kDirectiveNone,
                NotAndOperator(static_cast<std::int32_t>(negation), kOperatorAllowIdentityConfirmation), "",
                group);
            return;
        default:
            filter.AddCondition(kFieldIsAutoGenerated, kDirectiveNone,
                                NotAndOperator(static_cast<std::int32_t>(negation), kOperatorIs), "", group);
            return;
    }
}

// Fills one level: `group`, or the filter itself when it is null, and calls itself for nested
// groups. Depth 0 is the filter, so with mostGroupDepth of 3 groups can open at depths 0, 1 and 2,
// and depth 3 holds plain tests only.
void Generator::AddTests(Filter& filter, AllofAnyofExpression* group, std::int32_t depth) {
    const std::int32_t count =
        (options_.standardOnly || group == nullptr ? 1 : 0) + draw_.Below(options_.mostTests);
    for (std::int32_t i = 0; i < count; ++i) {
        if (depth < options_.mostGroupDepth && draw_.OneIn(4)) {
            auto inner = std::make_unique<AllofAnyofExpression>(draw_.Pick({kModeAnyOf, kModeAllOf}));
            AddTests(filter, inner.get(), depth + 1);
            // The group is filled first and attached afterwards; until release() the unique_ptr
            // frees it if something throws.
            filter.AddExpression(inner.release(), group);
        } else {
            AddTest(filter, group);
        }
    }
}

void Generator::AddAction(Filter& filter, std::int32_t kind) {
    switch (kind) {
        case kActionFileInto:
        case kActionFileIntoCopy: {
            const std::string folder = Folder();
            // A copying file-into always has the flag set, and because of the short circuit it
            // draws no number for it.
            filter.AddAction(kind, folder.c_str(), kind == kActionFileIntoCopy || draw_.OneIn(4));
            return;
        }
        case kActionTrash:
            filter.AddAction(kActionTrash, nullptr, !options_.readsBackWhole && draw_.OneIn(2));
            return;
        case kActionRedirect: {
            const std::string address = Address();
            filter.AddAction(kActionRedirect, address.c_str(), draw_.OneIn(2));
            return;
        }
        case kActionForward: {
            const std::string address = Address();
            const std::string text = Block();
            filter.AddForwardAction(address.c_str(), text.c_str(), draw_.OneIn(2));
            return;
        }
        case kActionVacation: {
            const std::string subject = Line(false);
            const std::string text = Block();
            const std::int32_t days = 1 + draw_.Below(70);
            // The subject has been drawn even when null is passed, so leaving it out does not
            // shift the draws that follow.
            filter.AddVacationAction(days, draw_.OneIn(3) ? nullptr : subject.c_str(), text.c_str());
            // The addresses go to the action just added, which is taken to be the last in the
            // filter.
            Action* vacation = filter.ActionAt(filter.ActionCount() - 1);
            const std::int32_t addresses = draw_.Below(4);
            for (std::int32_t i = 0; i < addresses; ++i) {
                vacation->AddAddress(Address().c_str());
            }
            return;
        }
        case kActionReject:
            filter.AddRejectAction(Line(false).c_str());
            return;
        case kActionReplace:
            filter.AddReplaceAction(Line(false).c_str());
            return;
        case kActionDiscard:
            filter.AddAction(kActionDiscard, nullptr, false);
            return;
        case kActionTagSubject: {
            const bool after = draw_.OneIn(2);
            filter.AddTagSubjectAction(after, Line(false).c_str());
            return;
        }
        case kActionAddToAddressbook:
            filter.AddAddToAddressbookAction();
            return;
        case kActionRestoreMessage:
            // The folder text is a temporary that lives until the call has returned, which is long
            // enough for the pointer passed here.
            filter.AddRestoreMessageAction(draw_.OneIn(4) ? nullptr : Folder().c_str());
            return;
        case kActionMarkMessage:
            filter.AddMarkMessageAction(draw_.Pick({"read", "unread", "flagged", "completed", "none"}));
            return;
        case kActionIConfirmation: {
            const std::string subject = Line(false);
            // Drawn ahead of the call so that Block is the only draw among its arguments.
            const bool withSubject = draw_.OneIn(2);
            filter.AddIConfirmationAction(withSubject ? subject.c_str() : nullptr, Block().c_str());
            return;
        }
        default:
            filter.AddStopAction();
            return;
    }
}

// Gives the filter at least one action: a stop alone, in standard-only sets sometimes a reject
// alone, or otherwise up to mostActions kinds taken in turn.
void Generator::AddActions(Filter& filter) {
    static const std::int32_t kStandard[] = {kActionFileInto, kActionFileIntoCopy, kActionTrash,
                                             kActionRedirect, kActionVacation,     kActionDiscard};
    static const std::int32_t kAll[] = {kActionFileInto,    kActionFileIntoCopy,     kActionTrash,
                                        kActionRedirect,    kActionForward,          kActionVacation,
                                        kActionReject,      kActionReplace,          kActionDiscard,
                                        kActionTagSubject,  kActionAddToAddressbook, kActionRestoreMessage,
                                        kActionMarkMessage, kActionIConfirmation,    kActionStop};
    if (draw_.OneIn(16)) {
        // A filter of a stop alone keeps it.
        filter.AddStopAction();
        return;
    }
    if (options_.standardOnly && draw_.OneIn(8)) {
        // Reject goes alone: a stock compiler refuses it beside most other actions.
        filter.AddRejectAction(Line(false).c_str());
        return;
    }
    const std::int32_t count = 1 + draw_.Below(options_.mostActions);
    bool vacation = false;
    for (std::int32_t i = 0; i < count; ++i) {
        // Every kind comes in turn, so that a set of a few dozen filters holds each of them.
        std::int32_t kind = options_.standardOnly ? kStandard[nextKind_++ % 6] : kAll[nextKind_++ % 15];
        // One vacation per filter. As kinds come in turn, a second can only fall due after a full
        // round, so this takes effect from mostActions of 7 in standard-only sets and 16 in
        // others.
        if (kind == kActionVacation && vacation) {
            kind = kActionDiscard;
        }
        if (kind == kActionStop && options_.readsBackWhole) {
            // Between other actions a stop is not written; in a disabled filter its prefix would be.
            continue;
        }
        vacation = vacation || kind == kActionVacation;
        AddAction(filter, kind);
    }
    // Happens when the single turn was a stop that was skipped above; the discard keeps the filter
    // from having no action.
    if (filter.ActionCount() == 0) {
        AddAction(filter, kActionDiscard);
    }
}

std::unique_ptr<Filter> Generator::MakeFilter(const std::string& name, std::int32_t id) {
    auto filter = std::make_unique<Filter>(id);
    filter->SetName(name.c_str());
    filter->SetEnabled(!draw_.OneIn(4));
    filter->SetMode(draw_.Pick({kModeAnyOf, kModeAllOf}));
    // One filter in five has no tests at all.
    if (!draw_.OneIn(5)) {
        AddTests(*filter, nullptr, 0);
    }
    AddActions(*filter);
    return filter;
}

void Generator::Add(FilterSet& set, std::unique_ptr<Filter> filter) {
    // Passed without std::move, so AddFilter takes the pointer by reference; whatever it leaves in
    // place is destroyed on return.
    set.AddFilter(filter, false);
}

std::unique_ptr<FilterSet> Generator::Run() {
    auto set = FilterSet::Create();
    if (options_.specialFilters) {
        // Sets that must read back get the exact name and id. Others get, half the time, a
        // lower-case name with id 0 in their place.
        const bool exact = options_.readsBackWhole || !draw_.OneIn(2);
        Add(*set, MakeFilter(exact ? kRejectAttachmentsName : "reject_attachments",
                             exact ? kRejectAttachmentsId : 0));
        Add(*set, MakeFilter(kReplaceAttachmentsName, kReplaceAttachmentsId));
    }
    const std::int32_t half = options_.filters / 2;
    for (std::int32_t i = 0; i < options_.filters; ++i) {
        std::int32_t id = 0;
        if (!options_.readsBackWhole && i == 0) {
            id = 3;  // shifted by the reader
        }
        // Name finishes its draws before MakeFilter starts, since an argument is evaluated before
        // the function body runs.
        Add(*set, MakeFilter(Name(i), id));
        // With 16 filters this comes after the one with index 8. With none the loop does not run,
        // and these three are left out although the attachment filters are there.
        if (options_.specialFilters && i == half) {
            // Written before the ordinary filters, whatever their place in the list.
            Add(*set, MakeFilter(kVacationName, 0));
            Add(*set, MakeFilter("WM_AntiSpam_Not_Whitelist_Threshold_Spam", 0));
            Add(*set,
                MakeFilter(options_.readsBackWhole ? "WM_AntiSpam_Not_Whitelist_IC_Add" : "async_wm_vacation",
                           0));
        }
    }
    for (std::int32_t i = 0; i < options_.blacklist && i < kMostBlacklistAddresses; ++i) {
        // Drawn even if a case below replaces the text, so each entry uses two numbers whatever
        // its form. The index in every form keeps the entries distinct.
        std::string address = "sender" + std::to_string(i) + "@" + Word() + ".example";
        switch (draw_.Below(8)) {
            case 0:
                address = "*@spam" + std::to_string(i) + ".example";
                break;
            case 1:
                address = "prefix" + std::to_string(i) + "*";
                break;
            case 2:
                address = "\"Some One\" <someone" + std::to_string(i) + "@example.org>";
                break;
            case 3:
                if (options_.awkwardTexts && !options_.standardOnly) {
                    address = "odd\"quote" + std::to_string(i) + "\\@example.org\\";
                }
                break;
            // Half the entries keep the plain form, as do those of case 3 when awkward texts are
            // off or the set is standard-only.
            default:
                break;
        }
        set->AddToBlacklist(address.c_str());
    }
    set->SetTrash(options_.trash && !options_.standardOnly);
    return set;
}

}  // namespace

std::unique_ptr<FilterSet> GenerateFilterSet(const GeneratorOptions& options) {
    return Generator(options).Run();
}

const char* StandardCapabilities() {
    return "\"fileinto\", \"envelope\", \"copy\", \"vacation\", \"body\", \"reject\", \"relational\"";
}

std::string ScriptOf(const FilterSet& set) {
    StringStream stream;
    // Any result but 0 counts as failure, and a partly written text is dropped.
    if (set.Write(&stream) != 0) {
        return {};
    }
    return std::string(stream.Text());
}

std::string WithRequireLine(const std::string& script, const char* capabilities) {
    const std::size_t end = script.find("\r\n");
    // Skips the two characters of the line end: with "require [\"x\"];" as first line, end is 14
    // and the rest starts at 16. The first line goes whatever it holds, and a script without
    // "\r\n" leaves nothing but the new require line.
    const std::string rest = end == std::string::npos ? std::string() : script.substr(end + 2);
    return "require [" + std::string(capabilities) + "];\r\n" + rest;
}

std::unique_ptr<FilterSet> LoadScript(const std::string& script) {
    // The length is passed explicitly, so zero bytes inside the script do not end it early.
    ReadOnlyMemoryStream stream(script.data(), static_cast<std::int64_t>(script.size()));
    return FilterSet::Load(&stream);
}

}  // namespace sorvan::WMFilters::testing
