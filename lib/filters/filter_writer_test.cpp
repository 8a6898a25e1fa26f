// The writer: golden scripts for every test and action kind, the filter frame, the order of the
// special filters, the blacklist block, escapes and dot-stuffing, and failing streams.
#include "lib/filters/filter_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"

namespace sorvan::WMFilters {
namespace {

using WMFilters::testing::ScriptOf;

// Adjacent literals join into one line, and only the last one ends it with CRLF. The tests compare
// whole scripts byte for byte, so the order of the names and the spaces between them count. A
// change to the writer's list must be made here too, or the comparisons in BlacklistBlock that
// begin with it fail.
constexpr char kRequireLine[] =
    "require [\"reject\", \"replace\", \"fileinto\", \"envelope\", \"copy\", \"forward\", \"vacation\", "
    "\"tagsubject\", \"body\", \"relational\", \"vyndate\", \"addressbook\", \"restoremessage\", "
    "\"markmessage\", "
    "\"feature\", \"iConfirmation\"];\r\n";

// The write is checked with EXPECT rather than ASSERT because gtest's ASSERT macros return without
// a value and so cannot stand in a function that returns a string. After a failed write the caller
// still gets whatever text reached the stream, and its own comparison then shows how far the
// writer came.
std::string TestText(const Expression& test) {
    StringStream stream;
    EXPECT_EQ(test.WriteTest(stream), 0);
    return std::string(stream.Text());
}

// Gives the text of one action alone, at the indentation of an enabled filter. The frame, the
// header line and the closing stop line come from Filter::Write, so they do not appear here.
std::string ActionText(const Action& action) {
    StringStream stream;
    EXPECT_EQ(action.Write(stream), 0);
    return std::string(stream.Text());
}

// Expects the write to succeed, so it suits valid filters only. FilterFrames calls Write directly
// for the name that must be refused.
std::string FilterText(const Filter& filter) {
    StringStream stream;
    EXPECT_EQ(filter.Write(stream), 0);
    return std::string(stream.Text());
}

// Shared by TheNewsExample, which pins its exact text, and FailingStreams, which puts it into a
// set. A change to the id, name, condition or action here must be carried into the expected
// scripts of the first.
std::unique_ptr<Filter> News() {
    auto filter = std::make_unique<Filter>(4);
    filter->SetName("News");
    filter->SetMode(kModeAnyOf);
    // NotAndOperator packs the negation and the operator into one value. 0 leaves the test plain,
    // while 1 puts "not " in front of it, as the rows of EveryTestKind show.
    EXPECT_EQ(
        filter->AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorContains), "offer"),
        0);
    EXPECT_EQ(filter->AddAction(kActionFileInto, "Junk", false), 0);
    return filter;
}

TEST(FilterWriter, TheNewsExample) {
    auto filter = News();
    // News holds no stop action, yet "stop;" closes the block: the filter's writer adds that line
    // itself. The double spaces after ":contains" and "fileinto" belong to the expected format.
    EXPECT_EQ(FilterText(*filter),
              "##Filter id=4 name=\"News\" enabled=1\r\n"
              "if anyof (\r\n"
              "\theader :contains  [\"Subject\"] [\"offer\"]\r\n"
              ") {\r\n"
              "\tfileinto  \"Junk\";\r\n"
              "\tstop;\r\n"
              "}\r\n");
    // A disabled filter is not left out of the script. Its header says enabled=0 and its whole
    // rule goes one tab deeper inside "if false { }", so the rule stays in the text but cannot
    // run.
    filter->SetEnabled(false);
    EXPECT_EQ(FilterText(*filter),
              "##Filter id=4 name=\"News\" enabled=0\r\n"
              "if false {\r\n"
              "\tif anyof (\r\n"
              "\t\theader :contains  [\"Subject\"] [\"offer\"]\r\n"
              "\t) {\r\n"
              "\t\tfileinto  \"Junk\";\r\n"
              "\t\tstop;\r\n"
              "\t}\r\n"
              "}\r\n");
}

TEST(FilterWriter, EveryTestKind) {
    struct Case {
        std::int32_t field;
        std::int32_t directive;
        std::int32_t negation;
        std::int32_t op;
        const char* value;
        // Null makes the loop call SetField with the field column. Otherwise SetCustomHeaderName
        // takes its place, and the field column of that row is not read.
        const char* header;  // custom headers only
        const char* expected;
    };
    const Case cases[] = {
        {kFieldSubject, kDirectiveHeader, 0, kOperatorIs, "v", nullptr,
         "\theader :is  [\"Subject\"] [\"v\"]"},
        {kFieldSubject, kDirectiveHeader, 1, kOperatorMatches, "a?b*", nullptr,
         "\tnot header :matches  [\"Subject\"] [\"a?b*\"]"},
        {kFieldTo, kDirectiveAddress, 0, kOperatorIs, "a@b", nullptr, "\taddress :is  [\"To\"] [\"a@b\"]"},
        {kFieldCc, kDirectiveAddress, 0, kOperatorContains, "c", nullptr,
         "\taddress :contains  [\"Cc\"] [\"c\"]"},
        {kFieldToOrCc, kDirectiveAddress, 0, kOperatorEndsWith, "@x.org", nullptr,
         "\taddress :matches  [\"To\", \"Cc\"] [\"*@x.org\"]"},
        {kFieldFrom, kDirectiveEnvelope, 0, kOperatorStartsWith, "boss", nullptr,
         "\tenvelope :matches  [\"From\"] [\"boss*\"]"},
        {kFieldFrom, kDirectiveMemberOf, 0, kOperatorIs, "g", nullptr,
         "\tenvelope :memberof :is  [\"From\"] [\"g\"]"},
        {kFieldTo, kDirectiveDirectMemberOf, 0, kOperatorIs, "g", nullptr,
         "\tenvelope :directmemberof :is  [\"To\"] [\"g\"]"},
        {kFieldFrom, kDirectiveObjectType, 0, kOperatorIs, "room", nullptr,
         "\tenvelope :objecttype :is  [\"From\"] [\"room\"]"},
        {kFieldContentType, kDirectiveAttachmentName, 0, kOperatorMatches, "*.exe", nullptr,
         "\theader :attachmentFileName :matches  [\"Content-Type\"] [\"*.exe\"]"},
        {kFieldContentType, kDirectiveHeader, 0, kOperatorStartsWith, "text/", nullptr,
         "\theader :matches  [\"Content-Type\"] [\"text/*\"]"},
        {kFieldCustomHeader, kDirectiveHeader, 0, kOperatorIs, "say \"hi\" \\o/", "X-\"Q\"",
         "\theader :is  [\"X-\\\"Q\\\"\"] [\"say \\\"hi\\\" \\\\o/\"]"},
        {kFieldBody, kDirectiveHeader, 0, kOperatorContains, "unsubscribe", nullptr,
         "\tbody :text :contains [\"unsubscribe\"]"},
        {kFieldSize, kDirectiveHeader, 0, kOperatorOver, "10K", nullptr, "\tsize :over 10K"},
        {kFieldSize, kDirectiveHeader, 1, kOperatorUnder, "2M", nullptr, "\tnot size :under 2M"},
        {kFieldDate, kDirectiveHeader, 0, kOperatorGe, "2026-01-01", nullptr,
         "\tvyndate :value \"ge\" \"2026-01-01\""},
        // Escaped as every quoted text: unescaped, the quote and the final backslash would end the
        // script's string in the wrong place.
        {kFieldDate, kDirectiveHeader, 0, kOperatorEq, "a\"b\\", nullptr,
         "\tvyndate :value \"eq\" \"a\\\"b\\\\\""},
        {kFieldSenderInAddressbook, kDirectiveHeader, 0, kOperatorCollected, "", nullptr,
         "\tsenderInAddressbook :collected"},
        {kFieldIsFeatureAvailable, kDirectiveHeader, 0, kOperatorAllowIdentityConfirmation, "", nullptr,
         "\tisFeatureAvailable :allowIdentityConfirmation"},
        {kFieldIsAutoGenerated, kDirectiveHeader, 1, kOperatorIs, "", nullptr, "\tnot isAutoGenerated"},
    };
    for (const Case& c : cases) {
        // The rows share the same assertions, so the expected text in the trace is what tells
        // which row failed.
        SCOPED_TRACE(c.expected);
        Expression test;
        if (c.header != nullptr) {
            test.SetCustomHeaderName(c.header);
        } else {
            test.SetField(c.field);
        }
        test.SetDirective(c.directive);
        test.SetNotAndOperator(NotAndOperator(c.negation, c.op));
        test.SetValue(c.value);
        // Keeps the table to tests the library accepts, so a wrong text below points to the writer
        // and not to an invalid row.
        EXPECT_TRUE(test.IsValid());
        EXPECT_EQ(TestText(test), c.expected);
    }
}

TEST(FilterWriter, EveryActionKind) {
    struct Case {
        std::int32_t kind;
        const char* target;
        const char* subject;
        const char* text;
        // Adds ":copy" to fileinto, trash and redirect. kActionFileIntoCopy writes ":copy" even
        // with this off, because there the kind itself asks for it.
        bool copy;
        bool flag;  // attachment or before
        std::vector<const char*> addresses;
        const char* expected;
    };
    // Text blocks end with a line holding a single dot, so a dot at the start of a line in the
    // text is doubled: "See\r\n.dot" becomes "See\r\n..dot", and the text "." becomes "..". A lone
    // LF counts as a line start too, as in "Please\n.". An empty text still gets its line end and
    // the closing dot. Reject and replace use quoted strings instead, where quotes and backslashes
    // are escaped. A stop action writes nothing by itself, since the filter's writer supplies the
    // stop line.
    const Case cases[] = {
        {kActionFileInto, "Junk", nullptr, nullptr, false, false, {}, "\tfileinto  \"Junk\";\r\n"},
        {kActionFileInto, "Junk", nullptr, nullptr, true, false, {}, "\tfileinto :copy  \"Junk\";\r\n"},
        {kActionFileIntoCopy,
         "A \"b\"",
         nullptr,
         nullptr,
         false,
         false,
         {},
         "\tfileinto :copy  \"A \\\"b\\\"\";\r\n"},
        {kActionTrash, nullptr, nullptr, nullptr, false, false, {}, "\tfileinto \"Trash\";\r\n"},
        {kActionTrash, nullptr, nullptr, nullptr, true, false, {}, "\tfileinto :copy \"Trash\";\r\n"},
        {kActionRedirect, "a@b", nullptr, nullptr, false, false, {}, "\tredirect  \"a@b\";\r\n"},
        {kActionRedirect, "a@b", nullptr, nullptr, true, false, {}, "\tredirect :copy  \"a@b\";\r\n"},
        {kActionForward,
         "a@b",
         nullptr,
         "See\r\n.dot",
         false,
         true,
         {},
         "\tforward :attachment \"a@b\" text:\r\nSee\r\n..dot\r\n.\r\n;\r\n"},
        {kActionForward, "a@b", nullptr, "x", false, false, {}, "\tforward \"a@b\" text:\r\nx\r\n.\r\n;\r\n"},
        {kActionVacation,
         nullptr,
         nullptr,
         "Away",
         false,
         false,
         {},
         "\tvacation :days 7 text:\r\nAway\r\n.\r\n;\r\n"},
        {kActionVacation,
         nullptr,
         "Out \"now\"",
         ".",
         false,
         false,
         {"a@b", "c\\d"},
         "\tvacation :days 7 :subject \"Out \\\"now\\\"\" :addresses [\"a@b\", \"c\\\\d\"] "
         "text:\r\n..\r\n.\r\n;\r\n"},
        {kActionReject,
         nullptr,
         nullptr,
         "No \\ thanks",
         false,
         false,
         {},
         "\treject \"No \\\\ thanks\";\r\n"},
        {kActionReject, nullptr, nullptr, nullptr, false, false, {}, "\treject \"\";\r\n"},
        {kActionReplace, nullptr, nullptr, "removed", false, false, {}, "\treplace \"removed\";\r\n"},
        {kActionDiscard, nullptr, nullptr, nullptr, false, false, {}, "\tdiscard ;\r\n"},
        // No discard keeps a copy: ":copy" there would make the script unreadable.
        {kActionDiscard, nullptr, nullptr, nullptr, true, false, {}, "\tdiscard ;\r\n"},
        {kActionTagSubject,
         nullptr,
         "[list]",
         nullptr,
         false,
         true,
         {},
         "\ttagsubject :before \"[list]\";\r\n"},
        {kActionTagSubject, nullptr, "\"", nullptr, false, false, {}, "\ttagsubject :after \"\\\"\";\r\n"},
        {kActionAddToAddressbook, nullptr, nullptr, nullptr, false, false, {}, "\taddToAddressbook;\r\n"},
        {kActionRestoreMessage,
         "INBOX",
         nullptr,
         nullptr,
         false,
         false,
         {},
         "\trestoreMessage \"INBOX\";\r\n"},
        {kActionRestoreMessage, nullptr, nullptr, nullptr, false, false, {}, "\trestoreMessage \"\";\r\n"},
        {kActionIConfirmation,
         nullptr,
         "Confirm",
         "Please\n.",
         false,
         false,
         {},
         "\tiConfirmation :subject \"Confirm\" text:\r\nPlease\n..\r\n.\r\n;\r\n"},
        {kActionIConfirmation,
         nullptr,
         nullptr,
         "",
         false,
         false,
         {},
         "\tiConfirmation text:\r\n\r\n.\r\n;\r\n"},
        {kActionStop, nullptr, nullptr, nullptr, false, false, {}, ""},
        {kActionNone, "x", nullptr, nullptr, false, false, {}, "ERROR_NO_ACTION  \"x\";\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Action action;
        action.SetKind(c.kind);
        // The columns go to the setters as they are, nulls included. The expected texts show what
        // a null leads to: an optional part such as ":subject" is left out, while reject and
        // restoreMessage still write an empty string "".
        action.SetTarget(c.target);
        action.SetSubject(c.subject);
        action.SetText(c.text);
        action.SetCopy(c.copy);
        // One column feeds both flags because no kind shows both: forward turns it into
        // ":attachment", and tagsubject into ":before", or ":after" when it is off.
        action.SetAttachment(c.flag);
        action.SetBefore(c.flag);
        for (const char* address : c.addresses) {
            action.AddAddress(address);
        }
        EXPECT_EQ(ActionText(action), c.expected);
    }
    Action mark;
    mark.SetKind(kActionMarkMessage);
    // Runs over the states from 0 to kMarkStateCount - 1, so a state added to that range is
    // covered without a new row. The name is taken from MarkStateName, so this checks the text
    // around it.
    for (std::int32_t state = 0; state < kMarkStateCount; ++state) {
        mark.SetMarkState(state);
        EXPECT_EQ(ActionText(mark), std::string("\tmarkMessage :") + MarkStateName(state) + ";\r\n");
    }
    Action vacation;
    vacation.SetKind(kActionVacation);
    // The vacation rows above never set the days and show 7. This one shows that a number that was
    // set replaces that value.
    vacation.SetDays(70);
    vacation.SetText("x");
    EXPECT_EQ(ActionText(vacation), "\tvacation :days 70 text:\r\nx\r\n.\r\n;\r\n");
}

TEST(FilterWriter, NestedGroups) {
    Filter filter(9);
    filter.SetName("Groups");
    filter.SetMode(kModeAllOf);
    // The groups are filled first and linked afterwards, inner into outer and then outer into the
    // filter. They are raw pointers that this test never deletes; AddExpression hands them over.
    auto* outer = new AllofAnyofExpression(kModeAnyOf);
    auto* inner = new AllofAnyofExpression(kModeAllOf);
    ASSERT_EQ(filter.AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorContains), "a",
                                  outer),
              0);
    // The directive does not show in the text of a size test: EveryTestKind passes
    // kDirectiveHeader for it and gets the same ":over" form.
    ASSERT_EQ(filter.AddCondition(kFieldSize, kDirectiveNone, NotAndOperator(0, kOperatorOver), "1", inner),
              0);
    ASSERT_EQ(filter.AddExpression(inner, outer), 0);
    ASSERT_EQ(filter.AddExpression(outer), 0);
    // A group built without arguments is an anyof group, and one without tests is still written as
    // an empty "anyof ( )" frame.
    ASSERT_EQ(filter.AddExpression(new AllofAnyofExpression()), 0);
    ASSERT_EQ(filter.AddAction(kActionDiscard, nullptr, false), 0);
    // Depth sets the indentation, one tab for each level: the header test inside outer has two,
    // the size test inside inner has three. A comma follows a member only when another comes after
    // it in the same group. A group closes with ") " including the space, which is why the comma
    // after outer reads ") ,".
    EXPECT_EQ(FilterText(filter),
              "##Filter id=9 name=\"Groups\" enabled=1\r\n"
              "if allof (\r\n"
              "\tanyof (\r\n"
              "\t\theader :contains  [\"Subject\"] [\"a\"],\r\n"
              "\t\tallof (\r\n"
              "\t\t\tsize :over 1\r\n"
              "\t\t) \r\n"
              "\t) ,\r\n"
              "\tanyof (\r\n"
              "\t) \r\n"
              ") {\r\n"
              "\tdiscard ;\r\n"
              "\tstop;\r\n"
              "}\r\n");
}

TEST(FilterWriter, FilterFrames) {
    Filter plain(4);
    plain.SetName("Plain \\ \"x");  // the quote makes it invalid
    ASSERT_EQ(plain.AddAction(kActionDiscard, nullptr, false), 0);
    StringStream refused;
    // Validity is checked before the first byte goes out, so a refused filter leaves the stream
    // empty and not with half a rule. The same object writes normally once it has a valid name.
    EXPECT_EQ(plain.Write(refused), -1);
    EXPECT_EQ(refused.Text(), "");
    plain.SetName("Plain \\");
    // Without conditions there is no "if" frame, and the actions stand directly under the header.
    // The single backslash in the name is doubled there.
    EXPECT_EQ(FilterText(plain), "##Filter id=4 name=\"Plain \\\\\" enabled=1\r\n\tdiscard ;\r\n\tstop;\r\n");
    // Switched off, the same filter needs a frame after all. The "if false" wraps the bare
    // actions, which keep the two tabs they would have inside a nested rule.
    plain.SetEnabled(false);
    EXPECT_EQ(
        FilterText(plain),
        "##Filter id=4 name=\"Plain \\\\\" enabled=0\r\nif false {\r\n\t\tdiscard ;\r\n\t\tstop;\r\n}\r\n");

    struct Case {
        const char* name;
        bool stopLine;
    };
    // The stop line is missing for two names, and they are compared differently. ASYNC_WM_VACATION
    // must match exactly, so its lower-case form keeps the line, while Replace_Attachments loses
    // it in either case. Reject_Attachments and a filter named blacklist are treated like ordinary
    // ones. Without the line, the script goes on to the filters that follow.
    const Case cases[] = {{"ASYNC_WM_VACATION", false},   {"async_wm_vacation", true},
                          {"Replace_Attachments", false}, {"replace_attachments", false},
                          {"Reject_Attachments", true},   {"blacklist", true}};
    for (const Case& c : cases) {
        Filter filter(5);
        filter.SetName(c.name);
        ASSERT_EQ(filter.AddReplaceAction("x"), 0);
        const std::string text = FilterText(filter);
        EXPECT_EQ(text.find("\tstop;\r\n") != std::string::npos, c.stopLine) << c.name;
    }
    // Of stop actions alone nothing would be written, and a rule without action does not read.
    Filter stopOnly(2);
    stopOnly.SetName("Replace_Attachments");
    // In the table above this name lost its stop line, but there the filter also had a replace
    // action.
    ASSERT_EQ(stopOnly.AddStopAction(), 0);
    EXPECT_EQ(FilterText(stopOnly), "##Filter id=2 name=\"Replace_Attachments\" enabled=1\r\n\tstop;\r\n");
}

// The names of the "##Filter" lines of a script, in order.
std::vector<std::string> FilterNames(const std::string& script) {
    std::vector<std::string> names;
    // Looks for "##Filter" exactly, so the account marker that begins with "##SORVAN" is not
    // counted.
    for (std::size_t at = script.find("##Filter"); at != std::string::npos;
         at = script.find("##Filter", at + 1)) {
        // The 6 is the length of name=" up to and including the quote, so name="News" yields News.
        // The next quote ends the name, which is enough because a name containing a quote is
        // invalid and never written. The finds are not checked: a header line without a name would
        // give a meaningless position.
        const std::size_t open = script.find("name=\"", at) + 6;
        names.push_back(script.substr(open, script.find('"', open) - open));
    }
    return names;
}

TEST(FilterWriter, RankOrder) {
    struct Case {
        std::vector<const char*> names;
        std::vector<std::string> written;
    };
    // The ranked names come first, in a fixed order that does not depend on how they were added.
    // The others keep the order of their insertion: zeta stays ahead of alpha, so there is no
    // sorting by name. The blacklist is no filter added by the loop; its block is placed among
    // them by the writer.
    const Case cases[] = {
        {{"zeta", "async_wm_vacation", "Reject_Attachments", "Replace_Attachments",
          "WM_AntiSpam_Not_Whitelist_IC_Spam", "alpha"},
         {"Reject_Attachments", "Replace_Attachments", "blacklist", "WM_AntiSpam_Not_Whitelist_IC_Spam",
          "async_wm_vacation", "zeta", "alpha"}},
        // The early pass compares exactly and stops at the first other name: the lower-case
        // reject filter sorts first but comes after the blacklist, and takes Replace with it.
        {{"zeta", "Replace_Attachments", "reject_attachments", "ASYNC_WM_VACATION"},
         {"blacklist", "reject_attachments", "Replace_Attachments", "ASYNC_WM_VACATION", "zeta"}},
    };
    for (const Case& c : cases) {
        auto set = FilterSet::Create();
        for (const char* name : c.names) {
            // A new filter is made on each pass because AddFilter receives the unique_ptr itself,
            // and the set goes on using the filter after the loop variable is gone.
            auto filter = std::make_unique<Filter>();
            filter->SetName(name);
            filter->AddAction(kActionDiscard, nullptr, false);
            ASSERT_EQ(set->AddFilter(filter, false), 0);
        }
        // An empty blacklist with the trash flag off writes no block, so one entry is needed to
        // make its place in the order visible.
        ASSERT_EQ(set->AddToBlacklist("x@y"), 0);
        EXPECT_EQ(FilterNames(ScriptOf(*set)), c.written);
    }
}

TEST(FilterWriter, BlacklistBlock) {
    auto set = FilterSet::Create();
    // With no filters, no account, no blacklist and no trash flag, the require line is all that
    // remains.
    EXPECT_EQ(ScriptOf(*set), kRequireLine);
    EXPECT_EQ(ScriptOf(*FilterSet::Create("user", "example.org")),
              std::string(kRequireLine) + "##SORVAN WMFILTERS FILE FOR: user@example.org\r\n\r\n");
    // A line end in the account name would end the marker early and leave the rest to the reader.
    EXPECT_EQ(ScriptOf(*FilterSet::Create("us\r\ner", "x")),
              std::string(kRequireLine) + "##SORVAN WMFILTERS FILE FOR: us\r\n\r\n");

    // The trash flag alone still writes the block, so that it survives a save.
    set->SetTrash(true);
    EXPECT_EQ(ScriptOf(*set), std::string(kRequireLine) +
                                  "##Filter id=3 name=\"blacklist\" enabled=1\r\n"
                                  "if anyof (\r\n"
                                  "\tnot senderInAddressbook :collected\r\n"
                                  ") {\r\n"
                                  "\tfileinto \"Trash\";\r\n"
                                  "\tstop;\r\n"
                                  "}\r\n");
    // The entries are not written in the order they are added: the one with the star comes first.
    // It uses ":matches", the others ":is".
    ASSERT_EQ(set->AddToBlacklist("a@b"), 0);
    ASSERT_EQ(set->AddToBlacklist("*@spam.example"), 0);
    ASSERT_EQ(set->AddToBlacklist("q\"x\\"), 0);
    // An entry gives two tests, one on the envelope and one on the address header, so either
    // sender can match. The separators differ: ", " and a line break stand inside a pair, but a
    // bare comma between pairs, so the next pair begins on the same line. The last entry shows
    // that addresses are escaped like other quoted texts.
    const std::string block =
        "##Filter id=3 name=\"blacklist\" enabled=1\r\n"
        "if anyof (\r\n"
        "\tenvelope :matches [\"From\"] [\"*@spam.example\"], \r\n"
        "\taddress :matches [\"From\"] [\"*@spam.example\"],"
        "\tenvelope :is [\"From\"] [\"a@b\"], \r\n"
        "\taddress :is [\"From\"] [\"a@b\"],"
        "\tenvelope :is [\"From\"] [\"q\\\"x\\\\\"], \r\n"
        "\taddress :is [\"From\"] [\"q\\\"x\\\\\"]";
    const std::string tail = "\r\n) {\r\n\tfileinto \"Trash\";\r\n\tstop;\r\n}\r\n";
    // With the trash flag set, the address book test joins the same anyof as its last member,
    // after a comma and a line break.
    EXPECT_EQ(ScriptOf(*set), kRequireLine + block + ",\r\n\tnot senderInAddressbook :collected" + tail);
    // The flag controls only that last test. The entries still file into Trash without it.
    set->SetTrash(false);
    EXPECT_EQ(ScriptOf(*set), kRequireLine + block + tail);
}

TEST(FilterWriter, EscapesAndDotStuffing) {
    struct Case {
        const char* text;
        bool dotStuffing;
        const char* expected;
    };
    // The two modes exclude each other: with dot-stuffing a quote or backslash passes unchanged,
    // and without it a leading dot does. CRLF, lone LF and lone CR each start a line. A dot after
    // a space or inside a line stays single, as in "a.b\r\n x.".
    const Case cases[] = {
        {"a\"b\\c", false, "a\\\"b\\\\c"},
        {"\\\"", true, "\\\""},
        {".a\r\n.b\n.c\r.d", true, "..a\r\n..b\n..c\r..d"},
        {"a.b\r\n x.", true, "a.b\r\n x."},
        {".a\r\n.b", false, ".a\r\n.b"},
        {"", false, ""},
        {nullptr, true, ""},
    };
    for (const Case& c : cases) {
        StringStream stream;
        EXPECT_EQ(WriteEscaped(c.text, stream, c.dotStuffing), 0);
        EXPECT_EQ(stream.Text(), c.expected);
    }
    // Pieces of at most 254 bytes, whatever the text.
    sorvan::testing::ScriptedStream pieces;
    // Escaping doubles the 1000 quotes to 2000 bytes, which at 254 a piece takes at least 8
    // writes. The limit therefore has to hold for the escaped output, not just for the input.
    const std::string quotes(1000, '"');
    ASSERT_EQ(WriteEscaped(quotes.c_str(), pieces, false), 0);
    EXPECT_EQ(pieces.output.size(), 2000u);
    for (const std::int32_t written : pieces.writeResults) {
        EXPECT_LE(written, 254);
        EXPECT_GT(written, 0);
    }
    // Despite its name this holds 999 line feeds. The one dot comes after them, several pieces
    // into the text, and must still be recognised as the start of a line and doubled, giving 1001
    // bytes.
    const std::string dots(999, '\n');
    sorvan::testing::ScriptedStream stuffed;
    ASSERT_EQ(WriteEscaped((dots + ".").c_str(), stuffed, true), 0);
    EXPECT_EQ(stuffed.output, dots + "..");
}

TEST(FilterWriter, FailingStreams) {
    auto set = FilterSet::Create();
    auto news = News();
    ASSERT_EQ(set->AddFilter(news, false), 0);
    ASSERT_EQ(set->AddToBlacklist("a@b"), 0);
    EXPECT_EQ(set->Write(nullptr), -1);
    const std::string whole = ScriptOf(*set);
    ASSERT_FALSE(whole.empty());
    // The budgets stop the stream before the first byte, inside the require line, in the middle
    // and one byte before the end. The last one proves that even the final write is checked.
    for (std::size_t budget : {std::size_t{0}, std::size_t{10}, whole.size() / 2, whole.size() - 1}) {
        sorvan::testing::ScriptedStream stream;
        stream.writeBudget = static_cast<std::int64_t>(budget);
        EXPECT_EQ(set->Write(&stream), -1) << budget;
        // What arrived must be an exact prefix of the full script: nothing is written after the
        // failure and no part is sent ahead of its turn.
        EXPECT_EQ(stream.output, whole.substr(0, budget));
    }
    sorvan::testing::ScriptedStream failing;
    failing.writeBudget = 200;
    // Here the stream has an error code to report when the budget runs out. The caller of Write
    // sees the same -1 as for a stream that just stops taking bytes.
    failing.writeError = ERROR_DISK_FULL;
    EXPECT_EQ(set->Write(&failing), -1);
    // Short writes that go on are no failure.
    sorvan::testing::ScriptedStream slow;
    slow.writeChunk = 3;
    EXPECT_EQ(set->Write(&slow), 0);
    EXPECT_EQ(slow.output, whole);

    auto invalid = std::make_unique<Filter>(20);
    invalid->SetName("later");
    invalid->AddAction(kActionDiscard, nullptr, false);
    ASSERT_EQ(set->AddFilter(invalid, false), 0);
    // The filter has to be valid when it is added, so it is spoiled in place afterwards. Index 1
    // is the new filter because News has 0 and the blacklist does not count as a filter. The set
    // must therefore check again while writing, and one invalid filter fails the whole write
    // although News before it is fine.
    set->FilterAt(1)->ActionAt(0)->SetTarget("x");  // a discard with a target is invalid
    StringStream partial;
    EXPECT_EQ(set->Write(&partial), -1);
}

}  // namespace
}  // namespace sorvan::WMFilters
