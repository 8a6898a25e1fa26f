/*
 * Checks which duplicate recipient rows are dropped and how a sent row is marked as taken. The
 * choice of duplicates is tested three ways: against a table of written-out cases, against a model
 * that works out the survivor of each group directly, and against a plain comparison of every
 * pair, which must also give the same debug lines. The rows come from a helper that builds a real
 * SRowSet in memory. The random tests use fixed seeds and name the run in the trace, so a failure
 * can be repeated.
 */
#include "mapi/transport/submit/submit_recipients.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/string_compare.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using Mark = RecipientMark;
constexpr Mark K = Mark::kKeep;
constexpr Mark D = Mark::kDelete;
constexpr Mark M = Mark::kModify;

// A recipient row of the submission's columns. An address of "!" is not a PT_UNICODE value.
struct Row {
    std::u16string address;
    ULONG type = MAPI_TO;
};

// Owns everything a row set points to: the set's rows point into values_, and the address values
// point into the strings of rows_. The object must therefore outlive any use of the set it hands
// out.
class Rows {
public:
    // Addresses are taken from the member copy rows_, not from the parameter, so a caller may pass
    // a temporary list. values_ gets its full length at once, which keeps the property arrays
    // where the rows point.
    explicit Rows(const std::vector<Row>& rows) : rows_(rows), values_(rows.size()) {
        // With no rows there is still room for the SRowSet itself, so the empty case has a valid
        // set whose cRows is 0.
        set_.resize(sizeof(SRowSet) + rows.size() * sizeof(SRow));
        auto* set = reinterpret_cast<SRowSet*>(set_.data());
        set->cRows = static_cast<ULONG>(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::vector<SPropValue>& values = values_[i];
            // The new values start zeroed, so columns that are not filled below hold zero under
            // their proper tags.
            values.resize(kRecipientColumnCount);
            for (ULONG column = 0; column < kRecipientColumnCount; ++column) {
                values[column].ulPropTag = kSubmitRecipientTags[column];
            }
            if (rows_[i].address == u"!") {
                // The error tag keeps the property ID and changes only the type. The union then
                // holds a code instead of a pointer, so the address must not be read before its
                // tag is checked.
                values[kRecipientEmailAddress].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_EMAIL_ADDRESS_W));
                values[kRecipientEmailAddress].Value.err = 0x8004010F;
            } else {
                values[kRecipientEmailAddress].Value.lpszW = const_cast<char16_t*>(rows_[i].address.c_str());
            }
            values[kRecipientType].Value.ul = rows_[i].type;
            set->aRow[i].cValues = kRecipientColumnCount;
            set->aRow[i].lpProps = values.data();
        }
    }
    const SRowSet& Get() const { return *reinterpret_cast<const SRowSet*>(set_.data()); }
    SRowSet& Edit() { return *reinterpret_cast<SRowSet*>(set_.data()); }

private:
    std::vector<Row> rows_;
    std::vector<std::vector<SPropValue>> values_;
    // Elements of 64 bits keep the buffer aligned for the pointers inside each SRow.
    std::vector<std::uint64_t> set_;
};

TEST(MarkDuplicateRecipientsTest, Cases) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<Mark> marks;
    };
    // Marks can change more than once within a group. For P1, To, Cc of one address, row 0 gives
    // way to row 1 (D, M), then row 1 meets row 2 and removes it, giving D, M, D. With three P1
    // rows, row 1 is first marked M and then gives way to row 2, giving D, D, M.
    const Case cases[] = {
        {"no duplicates", {{u"a@x"}, {u"b@x"}}, {K, K}},
        {"the later of two in another case goes", {{u"Bob@X.org"}, {u"bob@x.ORG", MAPI_CC}}, {K, D}},
        {"a P1 first gives way", {{u"a@x", MAPI_P1}, {u"A@x"}}, {D, M}},
        {"a P1 later gives way", {{u"a@x", MAPI_BCC}, {u"a@x", MAPI_P1}}, {M, D}},
        {"two P1", {{u"a@x", MAPI_P1}, {u"a@x", MAPI_P1}}, {D, M}},
        {"three of one address leave one", {{u"a@x", MAPI_P1}, {u"a@x"}, {u"a@x", MAPI_CC}}, {D, M, D}},
        {"three P1 leave one", {{u"a@x", MAPI_P1}, {u"a@x", MAPI_P1}, {u"a@x", MAPI_P1}}, {D, D, M}},
        {"P1 in the middle", {{u"a@x"}, {u"a@x", MAPI_P1}, {u"a@x", MAPI_CC}}, {M, D, D}},
        {"beyond ASCII", {{u"\u00C9ric@x"}, {u"\u00E9RIC@X"}}, {K, D}},
        {"rows without an address text are never compared",
         {{u"!"}, {u"!"}, {u"a@x"}, {u"!", MAPI_P1}},
         {K, K, K, K}},
        {"groups apart", {{u"a@x"}, {u"b@x", MAPI_P1}, {u"A@x"}, {u"B@x"}}, {K, D, D, M}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows rows(c.rows);
        EXPECT_EQ(MarkDuplicateRecipients(rows.Get(), "test"), c.marks);
    }
}

// All three addresses are equal, so if either odd row were compared, some mark would differ from
// kKeep. With both left out, the last row has no partner.
TEST(MarkDuplicateRecipientsTest, ShortRowsAndAddressesOfAnotherTypeStay) {
    Rows rows({{u"a@x"}, {u"a@x"}, {u"a@x"}});
    SRowSet& set = rows.Edit();
    // The count becomes 3, which covers columns 0 to 2: the address is still within the row but
    // the type at index 3 is not, and that alone must exclude it.
    set.aRow[0].cValues = kRecipientType;  // too few columns to hold the type
    set.aRow[1].lpProps[kRecipientEmailAddress].ulPropTag = PROP_TAG(PT_STRING8, PROP_ID(PR_EMAIL_ADDRESS_W));
    EXPECT_EQ(MarkDuplicateRecipients(rows.Get(), "test"), (std::vector<Mark>{K, K, K}));
}

// Against a model: in every group of equal addresses exactly one row stands, the earliest that
// is not P1 or else the last; it is marked kModify when the group held a P1 row.
TEST(MarkDuplicateRecipientsTest, RandomRowsMatchTheModel) {
    const std::uint32_t seed = 20261212;
    std::mt19937 random(seed);
    // Few addresses for up to seven rows, so groups of several rows, with mixed case and types,
    // come up often.
    const char16_t* addresses[] = {u"a@x", u"A@X", u"b@x", u"B@x", u"c@x", u"!"};
    const ULONG types[] = {MAPI_TO, MAPI_CC, MAPI_BCC, MAPI_P1};
    for (int run = 0; run < 2000; ++run) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));
        std::vector<Row> rows(random() % 8);
        for (Row& row : rows) {
            row.address = addresses[random() % 6];
            row.type = types[random() % 4];
        }
        std::vector<Mark> expected(rows.size(), K);
        for (const char16_t group : {u'a', u'b', u'c'}) {
            std::vector<std::size_t> members;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes
                // 'a' 0x61), enough for the addresses used here.
                if (rows[i].address != u"!" && (rows[i].address[0] | 0x20) == group) {
                    members.push_back(i);
                }
            }
            // A row with no partner is never compared and stays kKeep, even when it is P1; without
            // this skip the model would expect kModify for it.
            if (members.size() < 2) {
                continue;
            }
            // Starts at the last row, the answer when all are P1. The walk goes backwards and each
            // row that is not P1 takes over, so the earliest such row wins: for P1, To, Cc at rows
            // 0, 1, 2 it goes from 2 to 1 and stays there.
            std::size_t survivor = members.back();
            bool hasP1 = false;
            for (auto it = members.rbegin(); it != members.rend(); ++it) {
                hasP1 = hasP1 || rows[*it].type == MAPI_P1;
                if (rows[*it].type != MAPI_P1) {
                    survivor = *it;
                }
            }
            for (const std::size_t member : members) {
                expected[member] = member != survivor ? D : hasP1 ? M : K;
            }
        }
        const Rows set(rows);
        ASSERT_EQ(MarkDuplicateRecipients(set.Get(), "test"), expected);
    }
}

// The rule as first written, every pair of rows compared with lstrcmpiW: the marks and the debug
// lines (their texts, in their order) it gives.
std::pair<std::vector<Mark>, std::vector<std::string>> PairwiseMarks(const std::vector<Row>& rows) {
    std::vector<Mark> marks(rows.size(), K);
    std::vector<std::string> lines;
    const auto line = [&](bool p1, std::size_t removed, std::size_t kept, const std::u16string& address) {
        lines.push_back(std::string("test: remove duplicate ") + (p1 ? "P1 recipient #" : "recipient #") +
                        std::to_string(removed) + (p1 ? " and keep #" : " of #") + std::to_string(kept) +
                        " (email=" + win32::Utf16ToUtf8(address) + ")");
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].address == u"!" || marks[i] == D) {
            continue;
        }
        // Row i can be deleted in the middle of this loop, when it is P1; it must then stop, or it
        // would go on removing rows that should be left to the survivor.
        for (std::size_t k = i + 1; k < rows.size() && marks[i] != D; ++k) {
            if (rows[k].address == u"!" || marks[k] == D ||
                lstrcmpiW(rows[i].address.c_str(), rows[k].address.c_str()) != 0) {
                continue;
            }
            if (rows[i].type == MAPI_P1) {
                marks[i] = D;
                marks[k] = M;
                line(true, i, k, rows[i].address);
            } else if (rows[k].type == MAPI_P1) {
                marks[k] = D;
                marks[i] = M;
                line(true, k, i, rows[i].address);
            } else {
                marks[k] = D;
                line(false, k, i, rows[i].address);
            }
        }
    }
    return {marks, lines};
}

// Against the pairwise rule: random lists of addresses in case variants that fold in every way
// (one letter to two, final sigma, beyond the BMP, lone surrogates), of every type.
TEST(MarkDuplicateRecipientsTest, RandomListsMatchThePairwiseRule) {
    constexpr std::uint32_t kSeed = 1213;
    std::mt19937 random(kSeed);
    // Nothing here states which spellings are equal: lstrcmpiW decides that in PairwiseMarks, so
    // the test fails wherever folding and sorting would group addresses differently.
    static const std::u16string kLocal[] = {u"bob",
                                            u"BOB",
                                            u"Bob",
                                            u"stra\u00DFe",
                                            u"STRASSE",
                                            u"strasse",
                                            u"\u1E9Ee",
                                            u"\u03A3a",
                                            u"\u03C3a",
                                            u"\u03C2a",
                                            u"\U00010400",
                                            u"\U00010428",
                                            std::u16string(1, char16_t{0xD800}),
                                            u"x" + std::u16string(1, char16_t{0xDC00}),
                                            u"\uFB00",
                                            u"FF",
                                            u"ff"};
    // The first two differ only in case and may join a group; the third keeps equal local parts
    // apart.
    static const std::u16string kDomain[] = {u"@x.org", u"@X.ORG", u"@y.org"};
    const ULONG types[] = {MAPI_TO, MAPI_CC, MAPI_BCC, MAPI_P1};
    for (int run = 0; run < 1500; ++run) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " run " + std::to_string(run));
        std::vector<Row> rows(random() % 24);
        for (Row& row : rows) {
            row.address =
                random() % 16 == 0 ? u"!" : kLocal[random() % std::size(kLocal)] + kDomain[random() % 3];
            row.type = types[random() % 4];
        }
        const auto [expected, lines] = PairwiseMarks(rows);
        const Rows set(rows);
        std::vector<Mark> marks;
        std::vector<std::string> logged;
        {
            // The lines are copied out while the capture still stands, and the block holds only
            // the call under test.
            testing::ScopedLogCapture capture;
            marks = MarkDuplicateRecipients(set.Get(), "test");
            for (const testing::CapturedLine& captured : capture.Lines()) {
                logged.push_back(captured.text);
            }
        }
        ASSERT_EQ(marks, expected);
        // Compares order as well as text, so it also covers the sort that puts the removals of
        // separate groups back into pair order.
        ASSERT_EQ(logged, lines);
    }
}

TEST(MarkRecipientTakenTest, NineColumnsBecomeTakenAndShortRowsStay) {
    Rows rows({{u"a@x"}});
    SRow& row = rows.Edit().aRow[0];
    // The two halves differ, so a swapped or half-copied time would show.
    const FILETIME now{0x11223344, 0x01DB0000};
    ASSERT_TRUE(MarkRecipientTaken(row, now));
    EXPECT_EQ(row.lpProps[kRecipientResponsibility].ulPropTag, PR_RESPONSIBILITY);
    EXPECT_EQ(row.lpProps[kRecipientResponsibility].Value.b, TRUE);
    for (const ULONG column : {kRecipientDeliverTime, kRecipientReportTime}) {
        EXPECT_EQ(row.lpProps[column].ulPropTag, kSubmitRecipientTags[column]);
        EXPECT_EQ(row.lpProps[column].Value.ft.dwLowDateTime, now.dwLowDateTime);
        EXPECT_EQ(row.lpProps[column].Value.ft.dwHighDateTime, now.dwHighDateTime);
    }
    // The type and ID are checked apart because the tag changes: it keeps the ID of the report
    // text but now carries an error.
    EXPECT_EQ(PROP_TYPE(row.lpProps[kRecipientReportText].ulPropTag), PT_ERROR);
    EXPECT_EQ(PROP_ID(row.lpProps[kRecipientReportText].ulPropTag),
              PROP_ID(kSubmitRecipientTags[kRecipientReportText]));
    // The address and type are the row's still.
    EXPECT_EQ(row.lpProps[kRecipientEmailAddress].ulPropTag, PR_EMAIL_ADDRESS_W);

    Rows shortRows({{u"b@x"}});
    SRow& shortRow = shortRows.Edit().aRow[0];
    // Leaves 8 columns, one short of the nine needed. The array behind the row still has all nine,
    // so a wrong write would land in memory the test can read.
    shortRow.cValues = kRecipientReportText;
    shortRow.lpProps[kRecipientResponsibility].Value.b = FALSE;
    EXPECT_FALSE(MarkRecipientTaken(shortRow, now));
    EXPECT_EQ(shortRow.lpProps[kRecipientResponsibility].Value.b, FALSE);
}

}  // namespace
}  // namespace sorvan
