/*
 * Table-driven GoogleTest checks of how a MAPI restriction tree is turned into IMAP-style search
 * criteria. A row pairs a function that builds a tree with the exact criteria text expected, or
 * with nothing when the tree must be refused. Check runs a row: it builds the tree, puts a command
 * head into a buffer, has the writer append to it, then compares the result code and the whole
 * buffer text. The expected text is put together from the literal helpers, so byte counts are
 * computed rather than typed in. The last test bypasses Check, because its tree points back into
 * itself and is wired by hand.
 */
#include "mapi/protocol/criteria/search_criteria_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mapi/protocol/criteria/restriction_builder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::RestrictionBuilder;

// A property tag holds the property id in its high 16 bits and the value type in its low 16.
// Expected criteria show the whole tag in decimal, which is why the custom tags below carry their
// decimal form: 0x6700001F is 26368 * 65536 + 31 = 1728053279. Changing a tag means changing the
// number in the rows that use it.
constexpr ULONG kRecipients = 0x0E12000D;
constexpr ULONG kAttachments = 0x0E13000D;
constexpr ULONG kSyncKey = 0x32E80014;
constexpr ULONG kCustomText = 0x6700001F;    // 1728053279
// Same id as kCustomText with the binary type, so the two differ only in the low 16 bits and still
// count as different tags in the criteria.
constexpr ULONG kCustomBinary = 0x67000102;  // 1728053506
constexpr ULONG kCustomLong = 0x67010003;    // 1728118787
// Values of this 16-bit type are expected as a DWORD widened with the sign: -1 becomes 0xFFFFFFFF,
// written 4294967295, and not 65535.
constexpr ULONG kCustomShort = 0x67020002;   // 1728184322
constexpr ULONG kCustomBool = 0x6703000B;    // 1728249867
// 64-bit values are expected as two unsigned decimals, high half first: -2 is 0xFFFFFFFF and
// 0xFFFFFFFE, so "4294967295 4294967294".
constexpr ULONG kCustomQuad = 0x67040014;    // 1728315412
// FILETIME values under this tag are expected as whole seconds from 1970 in the same high and low
// halves. Tick 0 lies 11644473600 seconds before 1970, which is -3 * 2^32 + 1240428288, hence
// "4294967293 1240428288" for the earliest time.
constexpr ULONG kCustomTime = 0x67050040;    // 1728380992
// Unlike kCustomTime, values under this tag are expected in 100 ns ticks from 1601, not in seconds
// from 1970, so the two kinds of expected numbers can't be compared directly.
constexpr ULONG kCustomAppTime = 0x67060007;  // 1728446471

// A non-synchronising literal of `bytes`.
std::string Lit(const std::string& bytes) {
    // The count is in bytes, not characters, and the CR LF after it is not counted: "hello" gives
    // {5+}, CR LF, hello. Callers therefore have to pass the text already encoded as it should
    // travel.
    return "{" + std::to_string(bytes.size()) + "+}\r\n" + bytes;
}
// The same of a text's UTF-16LE bytes.
std::string LitW(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return Lit(bytes);
}

// One row of a table. The tree is a function and not a finished SRestriction, because a
// restriction refers to its children and values by pointer and the builder it takes them from
// exists only while Check runs the row.
struct Case {
    const char* name;
    std::function<SRestriction(RestrictionBuilder&)> tree;
    // Null: MAPI_E_TOO_COMPLEX with the buffer as it was.
    std::optional<std::string> criteria;
};

// Writes after a command head, so a failure can be seen to leave the head alone.
void Check(const Case& c) {
    // Names the row in failure messages. Together with the non-fatal EXPECT macros below, this
    // lets one run report several failing rows of a table, each by name.
    SCOPED_TRACE(c.name);
    // Has to outlive root, which is built with it and is used until the conversion returns. A new
    // builder, buffer and writer for each row also keep one row's state out of the next.
    RestrictionBuilder b;
    const SRestriction root = c.tree(b);
    CommandBuffer buffer;
    buffer.Init();
    // Ends in a blank, so the criteria must start without one. The same text is repeated in both
    // comparisons below and has to change with them.
    buffer.Append("A000001 UID SEARCH CHARSET UTF-8 ");
    SearchCriteriaWriter writer;
    writer.Init(&buffer);
    const HRESULT hr = RestrictionToSearchCriteria(&writer, &root);
    if (c.criteria) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(buffer.Text(), "A000001 UID SEARCH CHARSET UTF-8 " + *c.criteria);
    } else {
        EXPECT_EQ(hr, MAPI_E_TOO_COMPLEX);
        // Many refused trees have a part that can be written before the part that can't, so this
        // also checks that such partial output is taken back.
        EXPECT_EQ(buffer.Text(), "A000001 UID SEARCH CHARSET UTF-8 ");
    }
}

// The forms of the keys, with the server's own readings of relations and flags.
TEST(SearchCriteriaWriterTest, KeysAndTheServersReadings) {
    // In the flag rows, mask 0x9 is read (1) plus unsent (8): NEZ gives SEEN DRAFT and EQZ gives
    // UNSEEN UNDRAFT. Mask 0x2 has no key of its own and falls back to the generic form, PROP with
    // the decimal tag of PR_MESSAGE_FLAGS, 0x0E070003 = 235339779, and DWORD_BM.
    const std::vector<Case> cases = {
        {"AND of subject and body",
         [](RestrictionBuilder& b) {
             // The children of an AND stand side by side inside the parentheses, with no operator
             // between them. The body is searched with TEXT and not with a header key.
             return b.And({b.Content(PR_SUBJECT_W, b.Unicode(PR_SUBJECT_W, u"hello")),
                           b.Content(PR_BODY_W, b.Unicode(PR_BODY_W, u"world"))});
         },
         "(HEADER Subject " + Lit("hello") + " TEXT " + Lit("world") + ")"},
        {"AND of one child has no parentheses",
         [](RestrictionBuilder& b) {
             // Parentheses follow the number of children in the tree, not the number that wrote
             // something. This AND has one child and gets none, while an AND of two children of
             // which one is absent still gets them (see the zero EQZ mask rows further down).
             return b.And({b.Content(PR_DISPLAY_TO_W, b.Unicode(PR_DISPLAY_TO_W, u"ann"))});
         },
         "HEADER To " + Lit("ann")},
        {"cc and bcc headers",
         [](RestrictionBuilder& b) {
             return b.Or({b.Content(PR_DISPLAY_CC_W, b.Unicode(PR_DISPLAY_CC_W, u"c")),
                          b.Content(PR_DISPLAY_BCC_W, b.Unicode(PR_DISPLAY_BCC_W, u"d"))});
         },
         "ORLIST (HEADER Cc " + Lit("c") + " HEADER Bcc " + Lit("d") + ")"},
        {"normalized subject is the subject header",
         [](RestrictionBuilder& b) {
             // The full-string level leaves no trace in a header key: the output has the same form
             // as for the PR_SUBJECT_W row above, which passes no level.
             return b.Content(PR_NORMALIZED_SUBJECT_W, b.Unicode(PR_NORMALIZED_SUBJECT_W, u"s"),
                              FL_FULLSTRING);
         },
         "HEADER Subject " + Lit("s")},
        {"a Message-ID is the Message-ID header",
         [](RestrictionBuilder& b) {
             // The angle brackets are part of the value and stay in the literal, which is 5 bytes
             // long here.
             return b.Content(PR_INTERNET_MESSAGE_ID_W, b.Unicode(PR_INTERNET_MESSAGE_ID_W, u"<a@b>"),
                              FL_FULLSTRING);
         },
         "HEADER Message-ID " + Lit("<a@b>")},
        {"a lone sender address is the Sender header",
         [](RestrictionBuilder& b) {
             return b.Content(PR_SENDER_EMAIL_ADDRESS_W, b.Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"x@y"));
         },
         "HEADER Sender " + Lit("x@y")},
        {"sent-representing is the From header",
         [](RestrictionBuilder& b) {
             return b.Content(PR_SENT_REPRESENTING_NAME_W, b.Unicode(PR_SENT_REPRESENTING_NAME_W, u"Ann"));
         },
         "HEADER From " + Lit("Ann")},
        {"pair rule: the partner with the same text is dropped",
         [](RestrictionBuilder& b) {
             // Name and address both map to HEADER Sender, so with equal text the second key would
             // repeat the first. ORLIST and its parentheses stay even though one member is left.
             return b.Or(
                 {b.Content(PR_SENDER_NAME_W, b.Unicode(PR_SENDER_NAME_W, u"Bob")),
                  b.Content(PR_SENDER_EMAIL_ADDRESS_W, b.Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"Bob"))});
         },
         "ORLIST (HEADER Sender " + Lit("Bob") + ")"},
        {"pair rule: a partner with another text stays",
         [](RestrictionBuilder& b) {
             // "Bob" and "b@x" are two different searches, so dropping the second would lose
             // messages that only the address finds.
             return b.Or(
                 {b.Content(PR_SENDER_NAME_W, b.Unicode(PR_SENDER_NAME_W, u"Bob")),
                  b.Content(PR_SENDER_EMAIL_ADDRESS_W, b.Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"b@x"))});
         },
         "ORLIST (HEADER Sender " + Lit("Bob") + " HEADER Sender " + Lit("b@x") + ")"},
        {"pair rule: only between direct members of an OR",
         [](RestrictionBuilder& b) {
             // The NOT makes the second member the opposite of the first, so dropping it would
             // change what the OR selects. The comparison must look at the OR's own members and
             // not inside them.
             return b.Or(
                 {b.Content(PR_SENDER_NAME_W, b.Unicode(PR_SENDER_NAME_W, u"Bob")),
                  b.Not(b.Content(PR_SENDER_EMAIL_ADDRESS_W, b.Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"Bob")))});
         },
         "ORLIST (HEADER Sender " + Lit("Bob") + " NOT HEADER Sender " + Lit("Bob") + ")"},
        {"size LT",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_LT, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 5000));
         },
         "SMALLER 5000"},
        // SMALLER and LARGER are strict: a message of exactly 5000 bytes is found by LE and GE.
        {"size LE",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_LE, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 5000));
         },
         "NOT LARGER 5000"},
        {"size GT",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_GT, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 5000));
         },
         "LARGER 5000"},
        {"size GE",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_GE, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 5000));
         },
         "NOT SMALLER 5000"},
        {"size EQ",
         [](RestrictionBuilder& b) {
             // There is no key for an exact size, so equality is written as neither smaller nor
             // larger. A message of 5000 bytes fails both inner keys and the NOT then accepts it.
             return b.Property(RELOP_EQ, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 5000));
         },
         "NOT OR SMALLER 5000 LARGER 5000"},
        {"size NE",
         [](RestrictionBuilder& b) {
             // The largest 32-bit value shows that the size is written as unsigned; read as signed
             // it would come out as -1.
             return b.Property(RELOP_NE, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 4294967295u));
         },
         "OR SMALLER 4294967295 LARGER 4294967295"},
        {"size RE",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_RE, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 1));
         },
         std::nullopt},
        {"delivery GE",
         [](RestrictionBuilder& b) {
             // The value is 01:00 on 3 March, but the key carries only the day, so the time is
             // lost in the output. The day has no leading zero.
             return b.Property(RELOP_GE, PR_MESSAGE_DELIVERY_TIME,
                               b.Date(PR_MESSAGE_DELIVERY_TIME, 2014, 3, 3, 3600));
         },
         "SINCE \"3-Mar-2014\""},
        {"delivery LT, EQ, NE",
         [](RestrictionBuilder& b) {
             // The three days cover a two-digit day at the end of a year, a two-digit day in
             // January, and 1 January 1601, the day on which FILETIME begins. NE is written as NOT
             // in front of the ON key.
             return b.And({b.Property(RELOP_LT, PR_MESSAGE_DELIVERY_TIME,
                                      b.Date(PR_MESSAGE_DELIVERY_TIME, 1999, 12, 31)),
                           b.Property(RELOP_EQ, PR_MESSAGE_DELIVERY_TIME,
                                      b.Date(PR_MESSAGE_DELIVERY_TIME, 2000, 1, 10)),
                           b.Property(RELOP_NE, PR_MESSAGE_DELIVERY_TIME,
                                      b.Date(PR_MESSAGE_DELIVERY_TIME, 1601, 1, 1))});
         },
         "(BEFORE \"31-Dec-1999\" ON \"10-Jan-2000\" NOT ON \"1-Jan-1601\")"},
        {"submit time LE, EQ, NE, GT",
         [](RestrictionBuilder& b) {
             // LE is expected as SENTBEFORE and GT as SENTSINCE with the day exactly as given;
             // neither relation shifts the date. 29 February checks a leap day, and 1-Jul and
             // 1-Aug check single-digit days.
             return b.And(
                 {b.Property(RELOP_LE, PR_CLIENT_SUBMIT_TIME, b.Date(PR_CLIENT_SUBMIT_TIME, 2020, 2, 29)),
                  b.Property(RELOP_EQ, PR_CLIENT_SUBMIT_TIME, b.Date(PR_CLIENT_SUBMIT_TIME, 2020, 7, 1)),
                  b.Property(RELOP_NE, PR_CLIENT_SUBMIT_TIME, b.Date(PR_CLIENT_SUBMIT_TIME, 2020, 8, 1)),
                  b.Property(RELOP_GT, PR_CLIENT_SUBMIT_TIME, b.Date(PR_CLIENT_SUBMIT_TIME, 9999, 11, 30))});
         },
         "(SENTBEFORE \"29-Feb-2020\" SENTON \"1-Jul-2020\" NOT SENTON \"1-Aug-2020\" "
         "SENTSINCE \"30-Nov-9999\")"},
        {"a date past year 9999 has no search form",
         [](RestrictionBuilder& b) {
             // The date form has a four-digit year, so the year 10000 can't be written, although a
             // FILETIME can hold it.
             return b.Property(RELOP_GT, PR_CLIENT_SUBMIT_TIME, b.Date(PR_CLIENT_SUBMIT_TIME, 10000, 1, 1));
         },
         std::nullopt},
        {"flags NEZ 0x9 is SEEN DRAFT",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 0x9); },
         "SEEN DRAFT"},
        {"flags EQZ read and unsent",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_EQZ, PR_MESSAGE_FLAGS, 0x9); },
         "UNSEEN UNDRAFT"},
        {"flags EQZ unsent",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_EQZ, PR_MESSAGE_FLAGS, 0x8); },
         "UNDRAFT"},
        {"flags NEZ 0x2 is generic",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 0x2); },
         "PROP 235339779 DWORD_BM 2"},
        {"generic EQZ",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_EQZ, kCustomLong, 0xFFFFFFFF); },
         "PROP 1728118787 DWORD_NB 4294967295"},
        {"flags NEZ of no bit would select everything",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 0); },
         std::nullopt},
        {"bitmask of another operator",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(2, PR_MESSAGE_FLAGS, 1); },
         std::nullopt},
        {"importance and attachment keys",
         [](RestrictionBuilder& b) {
             // The prefix depends on the property: importance and the attachment flag have their
             // own words, other tags use PROP. The tag is still written after each of them:
             // PR_IMPORTANCE is 0x00170003 = 1507331 and PR_HASATTACH is 0x0E1B000B = 236650507.
             return b.And({b.Property(RELOP_EQ, PR_IMPORTANCE, b.Long(PR_IMPORTANCE, 2)),
                           RestrictionBuilder::Exist(PR_HASATTACH), RestrictionBuilder::Exist(kCustomText)});
         },
         "(PROPIMPORTANCE 1507331 DWORD_EQ 2 PROPATTACHMENT 236650507 EXISTS "
         "PROP 1728053279 EXISTS)"},
        {"relational suffixes",
         [](RestrictionBuilder& b) {
             // No strict suffix is expected: LT shares DWORD_LE with LE, and GT shares DWORD_GE
             // with GE. The operand is not adjusted to make up for it, so LT 1 goes out as
             // DWORD_LE 1.
             return b.And({b.Property(RELOP_LT, kCustomLong, b.Long(kCustomLong, 1)),
                           b.Property(RELOP_LE, kCustomLong, b.Long(kCustomLong, 2)),
                           b.Property(RELOP_GT, kCustomLong, b.Long(kCustomLong, 3)),
                           b.Property(RELOP_GE, kCustomLong, b.Long(kCustomLong, 4)),
                           b.Property(RELOP_NE, kCustomLong, b.Long(kCustomLong, 5))});
         },
         "(PROP 1728118787 DWORD_LE 1 PROP 1728118787 DWORD_LE 2 PROP 1728118787 DWORD_GE 3 "
         "PROP 1728118787 DWORD_GE 4 PROP 1728118787 DWORD_NE 5)"},
        {"RELOP_RE on a number",
         [](RestrictionBuilder& b) { return b.Property(RELOP_RE, kCustomLong, b.Long(kCustomLong, 1)); },
         std::nullopt},
        {"a 16-bit number is sign-extended",
         [](RestrictionBuilder& b) { return b.Property(RELOP_EQ, kCustomShort, b.Short(kCustomShort, -1)); },
         "PROP 1728184322 DWORD_EQ 4294967295"},
        {"booleans compare with zero",
         [](RestrictionBuilder& b) {
             // A true value may be stored as any non-zero number, so comparing with 1 could miss
             // some. EQ true therefore becomes NE 0, while NE true and EQ false both become EQ 0.
             return b.And({b.Property(RELOP_EQ, kCustomBool, b.Boolean(kCustomBool, true)),
                           b.Property(RELOP_NE, kCustomBool, b.Boolean(kCustomBool, true)),
                           b.Property(RELOP_EQ, kCustomBool, b.Boolean(kCustomBool, false))});
         },
         "(PROP 1728249867 DWORD_NE 0 PROP 1728249867 DWORD_EQ 0 PROP 1728249867 DWORD_EQ 0)"},
        {"boolean order",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_LT, kCustomBool, b.Boolean(kCustomBool, true));
         },
         std::nullopt},
        {"64-bit number",
         [](RestrictionBuilder& b) { return b.Property(RELOP_GE, kCustomQuad, b.Quad(kCustomQuad, -2)); },
         "PROP 1728315412 QWORD_GE 4294967295 4294967294"},
        {"time as seconds since 1970",
         [](RestrictionBuilder& b) {
             // This moment is exactly 2^32 seconds after the start of 1970, the first that needs
             // the high half: high 1, low 0. Swapped halves or a 32-bit cut would show here.
             return b.Property(RELOP_GT, kCustomTime,
                               b.Date(kCustomTime, 2106, 2, 7, 6 * 3600 + 28 * 60 + 16));
         },
         "PROP 1728380992 QWORD_GE 1 0"},
        // Before 1970 the seconds are negative, in the 64 bits' two's complement, rounded down.
        {"time before 1970 as negative seconds",
         [](RestrictionBuilder& b) {
             // Noon on 2 March 1965 is 1765.5 days before 1970, which is -152539200 seconds. The
             // low half is 4294967296 - 152539200 = 4142428096, and the high half is all ones from
             // the sign.
             return b.Property(RELOP_EQ, kCustomTime, b.Date(kCustomTime, 1965, 3, 2, 12 * 3600));
         },
         "PROP 1728380992 QWORD_EQ 4294967295 4142428096"},
        {"half a second before 1970 is second -1",
         [](RestrictionBuilder& b) {
             // 116444736000000000 is the FILETIME of 1970 in 100 ns ticks, and 5000000 ticks are
             // half a second. Integer division that cuts toward zero would give second 0; rounding
             // down gives -1, which is all ones in both halves.
             return b.Property(RELOP_LT, kCustomTime, b.Ticks(kCustomTime, 116444736000000000 - 5000000));
         },
         "PROP 1728380992 QWORD_LE 4294967295 4294967295"},
        {"the earliest time",
         [](RestrictionBuilder& b) { return b.Property(RELOP_NE, kCustomTime, b.Ticks(kCustomTime, 0)); },
         "PROP 1728380992 QWORD_NE 4294967293 1240428288"},
        // An application time goes as the FILETIME of the date read as UTC.
        {"application time",
         [](RestrictionBuilder& b) {
             // An application time counts days from 30 December 1899, which is 109205 days after
             // the start of 1601. The ticks are (46365.5 + 109205) * 864000000000 =
             // 134412912000000000, and that is 31295444 * 2^32 + 3506200576.
             return b.Property(RELOP_EQ, kCustomAppTime, b.AppTime(kCustomAppTime, 46365.5));
         },
         "PROP 1728446471 QWORD_EQ 31295444 3506200576"},
        {"application time before 1970",
         [](RestrictionBuilder& b) {
             // The same moment as the 1965 row above: 25569 is 1 January 1970 and 25569 - 23803.5
             // = 1765.5 days. Counted from 1601 it is still positive, so no sign shows in the high
             // half here.
             return b.Property(RELOP_EQ, kCustomAppTime, b.AppTime(kCustomAppTime, 23803.5));
         },
         "PROP 1728446471 QWORD_EQ 26756744 3572555776"},
        {"application time before 1900 counts its time of day away from 0",
         [](RestrictionBuilder& b) {
             // In a negative date the fraction still runs forward within the day: -36522.5 is day
             // -36522 at noon, so -36521.5 in plain arithmetic. That gives (109205 - 36521.5) *
             // 864000000000 = 62798544000000000 ticks. Using the number directly would land a
             // whole day too early.
             return b.Property(RELOP_EQ, kCustomAppTime, b.AppTime(kCustomAppTime, -36522.5));
         },
         "PROP 1728446471 QWORD_EQ 14621425 1804083200"},
        {"application time of the first FILETIME",
         [](RestrictionBuilder& b) {
             // Exactly tick 0, the lower bound, which is still accepted; the next row is one day
             // below it.
             return b.Property(RELOP_GE, kCustomAppTime, b.AppTime(kCustomAppTime, -109205.0));
         },
         "PROP 1728446471 QWORD_GE 0 0"},
        {"application time before 1601",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_EQ, kCustomAppTime, b.AppTime(kCustomAppTime, -109206.0));
         },
         std::nullopt},
        {"application time rounding past 9999",
         [](RestrictionBuilder& b) {
             // 2958465 is 31 December 9999, and the fraction ends less than 9 ms before midnight.
             // The value itself is still below the upper bound, so the bound has to hold after
             // rounding as well as before it.
             return b.Property(RELOP_EQ, kCustomAppTime, b.AppTime(kCustomAppTime, 2958465.9999999));
         },
         std::nullopt},
        {"application time after 9999",
         [](RestrictionBuilder& b) {
             // Midnight at the start of the year 10000, the first whole day outside the range.
             return b.Property(RELOP_EQ, kCustomAppTime, b.AppTime(kCustomAppTime, 2958466.0));
         },
         std::nullopt},
        {"application time that is no date",
         [](RestrictionBuilder& b) {
             // Comparisons such as < and > are false for NaN, so a range check that only rejects
             // values below or above its bounds would let it through.
             return b.Property(RELOP_EQ, kCustomAppTime,
                               b.AppTime(kCustomAppTime, std::numeric_limits<double>::quiet_NaN()));
         },
         std::nullopt},
        {"parent folder",
         [](RestrictionBuilder& b) {
             // Two numbers are read out of the 36-byte id, low byte first: 5 at offset 24, and 34
             // 12 at offset 28, which is 0x1234 = 4660. The relation becomes part of the key's
             // name, PARENTFLD_NE, and the tag is not written.
             std::string id(36, '\0');
             id[24] = 5;
             id[28] = static_cast<char>(0x34);
             id[29] = 0x12;
             return b.Property(RELOP_NE, PR_PARENT_ENTRYID, b.Binary(PR_PARENT_ENTRYID, id));
         },
         "PARENTFLD_NE 5 4660"},
        {"parent folder of 35 bytes",
         [](RestrictionBuilder& b) {
             // One byte short of the 36 used above. The length has to be checked before the
             // numbers are taken from the end of the id.
             return b.Property(RELOP_EQ, PR_PARENT_ENTRYID,
                               b.Binary(PR_PARENT_ENTRYID, std::string(35, 'x')));
         },
         std::nullopt},
        {"binary of 256 bytes",
         [](RestrictionBuilder& b) {
             // The longest binary value accepted in a comparison; the next row, one byte longer,
             // is refused. Filling it with CR shows that control bytes go into the literal
             // unchanged.
             return b.Property(RELOP_EQ, kCustomBinary, b.Binary(kCustomBinary, std::string(256, '\r')));
         },
         "PROP 1728053506 BINARY_EQ " + Lit(std::string(256, '\r'))},
        {"binary of 257 bytes",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_EQ, kCustomBinary, b.Binary(kCustomBinary, std::string(257, 'x')));
         },
         std::nullopt},
        {"RES_COMPAREPROPS anywhere",
         [](RestrictionBuilder& b) {
             // The comparison of two properties sits two levels down, after a sibling that could
             // be written alone. A single leaf without a search form refuses the whole tree, not
             // just its own branch.
             return b.And({RestrictionBuilder::Exist(kCustomText),
                           b.Or({RestrictionBuilder::CompareProps(RELOP_EQ, kCustomLong, kCustomLong)})});
         },
         std::nullopt},
        {"value type unlike the tag's",
         [](RestrictionBuilder& b) { return b.Property(RELOP_EQ, kCustomLong, b.Quad(kCustomQuad, 1)); },
         std::nullopt},
        {"folder changes alone",
         [](RestrictionBuilder& b) {
             // The 64-bit key is split like other quads, high half first: (1 << 32) | 2 gives 1
             // and 2. CHANGES carries neither the tag nor a relation.
             return b.Property(RELOP_GT, kSyncKey, b.Quad(kSyncKey, (std::int64_t{1} << 32) | 2));
         },
         "CHANGES 1 2"},
        {"folder changes with anything else",
         [](RestrictionBuilder& b) {
             // CHANGES has to be the whole criteria, so even a flag test that is valid elsewhere
             // makes the tree too complex.
             return b.And({b.Property(RELOP_GT, kSyncKey, b.Quad(kSyncKey, 7)),
                           RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 1)});
         },
         std::nullopt},
        {"custom text content by fuzzy level",
         [](RestrictionBuilder& b) {
             // The fuzzy level selects FULLSTRING, BEGINSWITH or SUBSTRING. The modifiers
             // FL_IGNORECASE and FL_LOOSE can be combined with it and must be masked off before
             // the level is compared; they leave no trace in the output.
             return b.Or({b.Content(kCustomText, b.Unicode(kCustomText, u"a\u00e9"), FL_FULLSTRING),
                          b.Content(kCustomText, b.Unicode(kCustomText, u"b"), FL_PREFIX | FL_IGNORECASE),
                          b.Content(kCustomText, b.Unicode(kCustomText, u"c"), FL_SUBSTRING | FL_LOOSE)});
         },
         "ORLIST (PROP 1728053279 FULLSTRING " + LitW(u"a\u00e9") + " PROP 1728053279 BEGINSWITH " +
             LitW(u"b") + " PROP 1728053279 SUBSTRING " + LitW(u"c") + ")"},
        {"string property EQ",
         [](RestrictionBuilder& b) {
             // For a property with a header key, EQ gives the same text as a content search, so
             // the criteria don't say that the whole value must match. The next row shows that a
             // generic property does say so, with FULLSTRING.
             return b.Property(RELOP_EQ, PR_SUBJECT_W, b.Unicode(PR_SUBJECT_W, u"x y"));
         },
         "HEADER Subject " + Lit("x y")},
        {"string property EQ on another property is the whole value",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_EQ, kCustomText, b.Unicode(kCustomText, u"IPM.Note"));
         },
         "PROP 1728053279 FULLSTRING " + LitW(u"IPM.Note")},
        {"recipients of one type",
         [](RestrictionBuilder& b) {
             // The type condition writes nothing itself; it picks CC as the key for the text
             // beside it. The parentheses remain because the AND has two children.
             return b.Sub(kRecipients,
                          b.And({b.Property(RELOP_EQ, PR_RECIPIENT_TYPE, b.Long(PR_RECIPIENT_TYPE, MAPI_CC)),
                                 b.Content(PR_EMAIL_ADDRESS_W, b.Unicode(PR_EMAIL_ADDRESS_W, u"a@b"))}));
         },
         "(CC " + Lit("a@b") + ")"},
        {"recipients of any type, the pair as one",
         [](RestrictionBuilder& b) {
             // With no type given, the text is searched under all three recipient keys. Name and
             // address hold the same text, so the pair rule leaves one of them; without it there
             // would be six keys.
             return b.Sub(kRecipients,
                          b.Or({b.Content(PR_DISPLAY_NAME_W, b.Unicode(PR_DISPLAY_NAME_W, u"x")),
                                b.Content(PR_EMAIL_ADDRESS_W, b.Unicode(PR_EMAIL_ADDRESS_W, u"x"))}));
         },
         "ORLIST (TO " + Lit("x") + " CC " + Lit("x") + " BCC " + Lit("x") + ")"},
        {"recipient types end with their sub-restriction",
         [](RestrictionBuilder& b) {
             // The first sub-restriction selects only TO. The second names no type and must get
             // all three keys again, so the selection can't outlive the sub-restriction that set
             // it.
             return b.And(
                 {b.Sub(kRecipients,
                        b.And({b.Property(RELOP_EQ, PR_RECIPIENT_TYPE, b.Long(PR_RECIPIENT_TYPE, MAPI_TO)),
                               b.Content(PR_DISPLAY_NAME_W, b.Unicode(PR_DISPLAY_NAME_W, u"p"))})),
                  b.Sub(kRecipients, b.Content(PR_DISPLAY_NAME_W, b.Unicode(PR_DISPLAY_NAME_W, u"q")))});
         },
         "((TO " + Lit("p") + ") TO " + Lit("q") + " CC " + Lit("q") + " BCC " + Lit("q") + ")"},
        {"recipient type outside recipients",
         [](RestrictionBuilder& b) {
             // A recipient type only chooses between TO, CC and BCC, and outside a recipient
             // sub-restriction there is no such key to choose.
             return b.Property(RELOP_EQ, PR_RECIPIENT_TYPE, b.Long(PR_RECIPIENT_TYPE, MAPI_TO));
         },
         std::nullopt},
        {"recipient type NE is not a type",
         [](RestrictionBuilder& b) {
             // Only equality selects a type. Ignoring the NE condition would search all three keys
             // and find messages that it was meant to exclude.
             return b.Sub(kRecipients,
                          b.And({b.Property(RELOP_NE, PR_RECIPIENT_TYPE, b.Long(PR_RECIPIENT_TYPE, MAPI_TO)),
                                 b.Content(PR_EMAIL_ADDRESS_W, b.Unicode(PR_EMAIL_ADDRESS_W, u"a"))}));
         },
         std::nullopt},
        {"recipients within recipients",
         [](RestrictionBuilder& b) {
             return b.Sub(kRecipients, b.Sub(kRecipients, RestrictionBuilder::Exist(kCustomText)));
         },
         std::nullopt},
        {"recipient types of one OR member say nothing of the next",
         [](RestrictionBuilder& b) {
             // Each AND sets its own type. If TO were still selected when the second AND is
             // reached, "q" would be searched under TO as well, which that branch doesn't ask for.
             return b.Sub(
                 kRecipients,
                 b.Or({b.And({b.Property(RELOP_EQ, PR_RECIPIENT_TYPE, b.Long(PR_RECIPIENT_TYPE, MAPI_TO)),
                              b.Content(PR_DISPLAY_NAME_W, b.Unicode(PR_DISPLAY_NAME_W, u"p"))}),
                       b.And({b.Property(RELOP_EQ, PR_RECIPIENT_TYPE, b.Long(PR_RECIPIENT_TYPE, MAPI_CC)),
                              b.Content(PR_DISPLAY_NAME_W, b.Unicode(PR_DISPLAY_NAME_W, u"q"))})}));
         },
         "ORLIST ((TO " + Lit("p") + ") (CC " + Lit("q") + "))"},
        {"bytes under a recipient key",
         [](RestrictionBuilder& b) {
             // The byte 0xFF occurs nowhere in valid UTF-8, so it can't be passed on as the text
             // of a recipient key.
             return b.Sub(kRecipients, b.Content(PR_DISPLAY_NAME_W, b.Binary(PR_DISPLAY_NAME_W, "\xff")));
         },
         std::nullopt},
        {"bytes under a header form",
         [](RestrictionBuilder& b) { return b.Content(PR_SUBJECT_W, b.Binary(PR_SUBJECT_W, "\xbf,")); },
         std::nullopt},
        {"text content under a tag of another type",
         [](RestrictionBuilder& b) { return b.Content(kCustomTime, b.Unicode(kCustomText, u"x")); },
         std::nullopt},
        {"bytes content under a text tag",
         [](RestrictionBuilder& b) { return b.Content(kCustomText, b.Binary(kCustomBinary, "x")); },
         std::nullopt},
        {"attachments sub-restriction",
         [](RestrictionBuilder& b) { return b.Sub(kAttachments, RestrictionBuilder::Exist(kCustomText)); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// Values travel as literals whatever bytes they hold, with their whole length.
TEST(SearchCriteriaWriterTest, ValuesAreLiteralsOfAnyByteAndLength) {
    // Both encoded lengths are past 65535. A length cut to 16 bits would announce 210000 - 3 *
    // 65536 = 13392 bytes for the UTF-8 form and 8928 for the UTF-16 form, and the bytes after
    // that would be read as further criteria.
    const std::u16string big(70000, u'\u20ac');  // 210,000 bytes of UTF-8, 140,000 of UTF-16
    std::string bigUtf8;
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The UTF-8 form of U+20AC, spelled out by hand so that the expected text doesn't depend
        // on a conversion routine.
        bigUtf8 += "\xE2\x82\xAC";
    }
    const std::vector<Case> cases = {
        {"8-bit header text with blank, parenthesis, CR LF and quote",
         [](RestrictionBuilder& b) {
             // These characters would need quoting or would end a line in a quoted string. In a
             // literal they need no escaping: the 11 bytes follow {11+} as they are.
             return b.Content(PR_SUBJECT_A, b.Ansi(PR_SUBJECT_A, "a (b)\r\nc\" \\"));
         },
         "HEADER Subject " + Lit("a (b)\r\nc\" \\")},
        {"8-bit header text in the ANSI code page becomes UTF-8",
         [](RestrictionBuilder& b) {
             return b.Content(PR_DISPLAY_TO_A, b.Ansi(PR_DISPLAY_TO_A, "caf\xE9 \x80"));
         },
         "HEADER To " + Lit("caf\xC3\xA9 \xE2\x82\xAC")},
        {"8-bit text of another property is UTF-16",
         [](RestrictionBuilder& b) { return b.Content(kCustomText, b.Ansi(kCustomText, "\xE9)")); },
         "PROP 1728053279 SUBSTRING " + LitW(u"\u00e9)")},
        {"an empty text",
         [](RestrictionBuilder& b) { return b.Content(PR_BODY_W, b.Unicode(PR_BODY_W, u"")); },
         "TEXT " + Lit("")},
        {"a text past 64 KiB keeps its whole length (UTF-8)",
         [big](RestrictionBuilder& b) { return b.Content(PR_BODY_W, b.Unicode(PR_BODY_W, big)); },
         "TEXT " + Lit(bigUtf8)},
        {"a text past 64 KiB keeps its whole length (UTF-16)",
         [big](RestrictionBuilder& b) { return b.Content(kCustomText, b.Unicode(kCustomText, big)); },
         "PROP 1728053279 SUBSTRING " + LitW(big)},
        {"binary content of any byte",
         [](RestrictionBuilder& b) {
             // The explicit length of 4 is needed because a std::string made from the bare literal
             // would stop at the leading NUL and be empty.
             return b.Content(kCustomBinary, b.Binary(kCustomBinary, std::string("\0)\r\n", 4)));
         },
         "PROP 1728053506 SUBSTRING " + Lit(std::string("\0)\r\n", 4))},
        {"a null text",
         [](RestrictionBuilder& b) {
             // Not the same as the empty text above, which is valid and gives a literal of 0
             // bytes.
             SPropValue* value = b.Value(PR_SUBJECT_W);
             return b.Content(PR_SUBJECT_W, value);
         },
         std::nullopt},
        {"a null value", [](RestrictionBuilder& b) { return b.Content(PR_SUBJECT_W, nullptr); },
         std::nullopt},
        {"a multi-valued value is not a text",
         [](RestrictionBuilder& b) {
             // PT_MV_UNICODE | 0x67000000 equals the tag 0x6700101F on the next line, so the
             // value's type agrees with the tag and the refusal must come from the type being
             // multi-valued.
             SPropValue* value = b.Value(PT_MV_UNICODE | 0x67000000);
             return b.Content(0x6700101F, value);
         },
         std::nullopt},
        {"a string RES_PROPERTY other than EQ",
         [](RestrictionBuilder& b) {
             // EQ on the same property is accepted in the first test, so it is the relation that
             // is refused here.
             return b.Property(RELOP_NE, PR_SUBJECT_W, b.Unicode(PR_SUBJECT_W, u"x"));
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// Lists and NOT write only around what their children wrote; what the criteria cannot say (the
// size of a property value, a comment without restriction, an empty list) is never written as
// nothing, which would narrow an OR or widen an AND: the whole restriction is then evaluated
// locally.
TEST(SearchCriteriaWriterTest, ListsAndNotOverChildrenThatWriteNothing) {
    auto subject = [](RestrictionBuilder& b) {
        return b.Content(PR_SUBJECT_W, b.Unicode(PR_SUBJECT_W, u"s"));
    };
    const std::string s = "HEADER Subject " + Lit("s");
    // Unlike subject, these two come from static builder calls and need no builder, so one copy is
    // made here and captured by the rows.
    const SRestriction size = RestrictionBuilder::Size(RELOP_LT, PR_BODY_W, 10);
    const SRestriction comment = RestrictionBuilder::Comment();
    const std::vector<Case> cases = {
        {"empty AND", [](RestrictionBuilder& b) { return b.And({}); }, std::nullopt},
        {"empty OR", [](RestrictionBuilder& b) { return b.Or({}); }, std::nullopt},
        {"an empty AND in an OR",
         [=](RestrictionBuilder& b) {
             // The subject beside it could be written, but the empty AND refuses the whole tree
             // even as one of several members.
             return b.Or({b.And({}), subject(b)});
         },
         std::nullopt},
        {"a size in an AND",
         [=](RestrictionBuilder& b) {
             return b.And({size, subject(b)});
         },
         std::nullopt},
        {"a size in an OR",
         [=](RestrictionBuilder& b) {
             // The subject comes first here, so its key may already be in the buffer when the size
             // is reached and has to be removed again. In the row before, the size comes first.
             return b.Or({subject(b), size});
         },
         std::nullopt},
        {"a comment without restriction in an OR",
         [=](RestrictionBuilder& b) {
             return b.Or({subject(b), comment});
         },
         std::nullopt},
        {"a comment is its restriction",
         [=](RestrictionBuilder& b) {
             // A comment that has a restriction leaves no mark in the output: its child is written
             // as if it stood directly in the OR.
             return b.Or({b.Comment(subject(b)), RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 1)});
         },
         "ORLIST (" + s + " SEEN)"},
        {"a comment alone", [=](RestrictionBuilder& b) { return b.Comment(b.Not(subject(b))); }, "NOT " + s},
        {"NOT over a comment without restriction", [=](RestrictionBuilder& b) { return b.Not(comment); },
         std::nullopt},
        {"NOT over a list",
         [=](RestrictionBuilder& b) {
             // The NOT applies to the whole list and needs no parentheses of its own, because
             // ORLIST brings them.
             return b.Not(b.Or({subject(b), RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 1)}));
         },
         "NOT ORLIST (" + s + " SEEN)"},
        {"a zero EQZ flags mask is absent",
         [=](RestrictionBuilder& b) {
             // (flags & 0) == 0 is true for every message, so leaving it out of an AND changes
             // nothing. This differs from a part that can't be expressed, which refuses the tree.
             return b.And({RestrictionBuilder::Bitmask(BMR_EQZ, PR_MESSAGE_FLAGS, 0), subject(b)});
         },
         "(" + s + ")"},
        // It holds for every message: so does an OR with it, which is then absent from its AND.
        {"a zero EQZ flags mask in an OR",
         [=](RestrictionBuilder& b) {
             // Writing only SEEN for the inner OR would narrow it to read messages, so one member
             // that is always true has to remove the whole OR, including keys already written for
             // it.
             return b.And({subject(b), b.Or({RestrictionBuilder::Bitmask(BMR_NEZ, PR_MESSAGE_FLAGS, 1),
                                             RestrictionBuilder::Bitmask(BMR_EQZ, PR_MESSAGE_FLAGS, 0)})});
         },
         "(" + s + ")"},
        {"a zero EQZ flags mask alone",
         [](RestrictionBuilder&) { return RestrictionBuilder::Bitmask(BMR_EQZ, PR_MESSAGE_FLAGS, 0); },
         std::nullopt},
        {"NOT over a zero EQZ flags mask",
         [=](RestrictionBuilder& b) {
             // The NOT of something that is always true matches no message. It can't be treated as
             // absent like its child, since an absent member means "always true" and would turn
             // the OR into a match for everything.
             return b.Or({subject(b), b.Not(RestrictionBuilder::Bitmask(BMR_EQZ, PR_MESSAGE_FLAGS, 0))});
         },
         std::nullopt},
        {"a null child array",
         [](RestrictionBuilder&) {
             // Value initialisation leaves lpRes null while the count says 3, so the pointer has
             // to be checked before the children are walked, whatever the count says.
             SRestriction node{};
             node.rt = RES_AND;
             node.res.resAnd.cRes = 3;
             return node;
         },
         std::nullopt},
        {"a null NOT child",
         [](RestrictionBuilder&) {
             // The child pointer is null from the value initialisation.
             SRestriction node{};
             node.rt = RES_NOT;
             return node;
         },
         std::nullopt},
        {"an unknown kind",
         [](RestrictionBuilder&) {
             SRestriction node{};
             node.rt = 77;
             return node;
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// Deep and wide trees end the walk with MAPI_E_TOO_COMPLEX instead of exhausting the stack or
// running on.
TEST(SearchCriteriaWriterTest, DeepAndWideTreesAreBounded) {
    // Returns a tree function for a Case. The inner lambda copies depth because it runs later,
    // inside Check, after this call has ended.
    auto nested = [](int depth) {
        return [depth](RestrictionBuilder& b) {
            SRestriction node = RestrictionBuilder::Exist(kCustomText);
            // Wraps from the leaf outward in a loop, so building ten thousand levels needs no deep
            // recursion of its own; what is tested is the writer's walk.
            for (int i = 0; i < depth; ++i) {
                node = b.Not(node);
            }
            return node;
        };
    };
    std::string nots;
    // Tied to the writer's constant, so the row follows a change of the limit. A leaf under
    // exactly kDepthLimit NOTs is still written, and one more NOT is refused.
    for (int i = 0; i < SearchCriteriaWriter::kDepthLimit; ++i) {
        nots += "NOT ";
    }
    auto wide = [](std::size_t count) {
        return [count](RestrictionBuilder& b) {
            // All members are equal copies of one leaf, and all are expected in the output: the
            // dropping of equal partners doesn't extend to bitmasks. With kNodeLimit members the
            // tree has one node more than the limit, counting the OR itself.
            return b.Or(
                std::vector<SRestriction>(count, RestrictionBuilder::Bitmask(BMR_NEZ, kCustomLong, 1)));
        };
    };
    std::string members;
    for (int i = 0; i < 1000; ++i) {
        // The blank goes between members only, so the first has none in front of it.
        members += i == 0 ? "PROP 1728118787 DWORD_BM 1" : " PROP 1728118787 DWORD_BM 1";
    }
    const std::vector<Case> cases = {
        {"at the depth limit", nested(SearchCriteriaWriter::kDepthLimit), nots + "PROP 1728053279 EXISTS"},
        {"past the depth limit", nested(SearchCriteriaWriter::kDepthLimit + 1), std::nullopt},
        {"ten thousand levels", nested(10000), std::nullopt},
        {"a thousand members", wide(1000), "ORLIST (" + members + ")"},
        {"more members than the node limit", wide(SearchCriteriaWriter::kNodeLimit), std::nullopt},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// A tree that holds itself never ends the walk's way down.
TEST(SearchCriteriaWriterTest, ACyclicTreeIsTooComplex) {
    SRestriction loop{};
    loop.rt = RES_OR;
    // At this point loop has no children yet, so the copy stored here is only a placeholder that
    // is replaced below.
    SRestriction children[2] = {RestrictionBuilder::Exist(kCustomText), loop};
    loop.res.resOr.cRes = 2;
    loop.res.resOr.lpRes = children;
    // Has to come after the count and pointer are set, because the assignment copies the struct.
    // The copy then points at the array that holds it, and every step down through the second
    // child finds the same two children again.
    children[1] = loop;
    CommandBuffer buffer;
    buffer.Init();
    SearchCriteriaWriter writer;
    writer.Init(&buffer);
    // Calls Write directly, without RestrictionToSearchCriteria. The first child of each round can
    // be written, so the empty buffer checked below shows that Write itself takes back its output
    // on failure.
    EXPECT_EQ(writer.Write(&loop), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(buffer.Length(), 0u);
}

}  // namespace
}  // namespace sorvan
