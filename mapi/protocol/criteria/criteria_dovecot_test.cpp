// The criteria the writers make, read by a real IMAP server: a fixture mailbox made by Python's
// email package on the throwaway Dovecot (criteria_peer.py), random restrictions written with the
// standard keys only (HEADER, TEXT, SMALLER, LARGER, BEFORE/ON/SINCE, SENT*, SEEN, DRAFT, their
// negations, NOT, parenthesised lists) sent as raw "UID SEARCH CHARSET UTF-8", and sort orders as
// raw "UID SORT". The table engine (platform/mapi/table) over the fixture's rows is the other side:
// both must select, and order, the same UIDs.
//
// The mappings the comparison allows for, each the server's reading of a key:
//   - times are chosen away from the bounds (times that no message has), so LE reads as LT
//     (BEFORE) and GE as GT (SINCE); sizes are written exactly and are drawn from the messages'
//     own sizes as often as from sizes no message has;
//   - ON and NOT ON (RELOP_EQ, RELOP_NE on a time) match the whole day: the engine is given that
//     day's range;
//   - HEADER To/Cc/From/Sender match the header's address too: the searched words are last
//     names, which no address holds; TEXT matches headers too: body words are in no header;
//   - RFC 5256 sorts FROM, TO and CC by mailbox and SUBJECT without reply prefixes: the fixture's
//     mailboxes sort like its names and its subjects have no prefixes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/criteria/restriction_builder.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/criteria/sort_criteria_writer.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::RestrictionBuilder;

constexpr ULONG kUid = PROP_TAG(PT_LONG, 0x67F0);
constexpr char kMailbox[] = "Criteria";
constexpr std::int64_t kDay = 86400;

struct FixtureRow {
    LONG uid = 0;
    ULONG size = 0;
    std::int64_t internal = 0;
    std::int64_t sent = 0;
    ULONG flags = 0;
    std::u16string subject, fromName, senderName, to, cc, body;
};

std::u16string FromUtf8Hex(const std::string& hex) {
    if (hex == "-") {
        return u"";
    }
    const std::string bytes = testing::PeerUnhex(hex);
    ULONG size = 0;
    EXPECT_EQ(ConvertToWide(nullptr, &size, bytes.c_str(), CP_UTF8), S_OK);
    std::u16string text(size / sizeof(char16_t), u'\0');
    EXPECT_EQ(ConvertToWide(text.data(), &size, bytes.c_str(), CP_UTF8), S_OK);
    text.resize(std::u16string_view(text.c_str()).size());
    return text;
}

ULONGLONG Ticks(std::int64_t seconds) {
    FILETIME time{};
    UnixTimeToFileTime(seconds, &time);
    return FileTimeTicks(time);
}

std::string Hex(std::string_view bytes) {
    return testing::PeerHex(bytes.data(), bytes.size());
}

class CriteriaDovecotTest : public testing::DovecotSuite<CriteriaDovecotTest> {
protected:
    static void SetUpTestSuite() {
        // The server's day boundaries for BEFORE, ON and SINCE are those of its zone.
        setenv("TZ", "UTC", 1);
        tzset();
        StartDovecot();
        if (!skipReason_.empty()) {
            return;
        }
        const auto lines =
            testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CRITERIA_PEER,
                                   "fixture " + std::to_string(peer_->ImapPort()) + " " + kMailbox + "\n");
        for (const std::string& line : lines) {
            std::vector<std::string> w;
            for (std::size_t start = 0, end; start <= line.size(); start = end + 1) {
                end = std::min(line.find(' ', start), line.size());
                w.push_back(line.substr(start, end - start));
            }
            if (w.size() != 12 || w[0] != "row") {
                ADD_FAILURE() << "the peer's fixture line: " << line;
                continue;
            }
            FixtureRow row;
            row.uid = std::stol(w[1]);
            row.size = static_cast<ULONG>(std::stoul(w[2]));
            row.internal = std::stoll(w[3]);
            row.sent = std::stoll(w[4]);
            row.flags = (w[5].find("seen") != std::string::npos ? MSGFLAG_READ : 0) |
                        (w[5].find("draft") != std::string::npos ? MSGFLAG_UNSENT : 0);
            row.subject = FromUtf8Hex(w[6]);
            row.fromName = FromUtf8Hex(w[7]);
            row.senderName = FromUtf8Hex(w[8]);
            row.to = FromUtf8Hex(w[9]);
            row.cc = FromUtf8Hex(w[10]);
            row.body = FromUtf8Hex(w[11]);
            rows_.push_back(std::move(row));
        }
    }
    static void TearDownTestSuite() {
        rows_.clear();
        DovecotSuite::TearDownTestSuite();
    }

    void SetUp() override {
        DovecotSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(rows_.size(), 10u) << "the fixture mailbox was not made";
        ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, kUid, nullptr, &table_),
                  S_OK);
        for (const FixtureRow& f : rows_) {
            mapi::test::RowValues values;
            values.Long(kUid, f.uid)
                .Text(PR_SUBJECT_W, f.subject)
                .Text(PR_BODY_W, f.body)
                .Text(PR_SENT_REPRESENTING_NAME_W, f.fromName)
                .Text(PR_SENDER_NAME_W, f.senderName)
                .Text(PR_DISPLAY_TO_W, f.to)
                .Text(PR_DISPLAY_CC_W, f.cc)
                .Long(PR_MESSAGE_SIZE, static_cast<LONG>(f.size))
                .Time(PR_MESSAGE_DELIVERY_TIME, Ticks(f.internal))
                .Time(PR_CLIENT_SUBMIT_TIME, Ticks(f.sent))
                .Long(PR_MESSAGE_FLAGS, static_cast<LONG>(f.flags));
            SRow row = values.AsRow();
            ASSERT_EQ(table_->HrModifyRow(&row), S_OK);
        }
    }
    void TearDown() override {
        if (table_ != nullptr) {
            table_->Release();
        }
    }

    // The UIDs the engine's view selects, in its order.
    std::vector<LONG> EngineUids(SRestriction* restriction, SSortOrderSet* order) {
        IMAPITable* view = nullptr;
        EXPECT_EQ(table_->HrGetView(order, nullptr, 0, &view), S_OK);
        if (view == nullptr) {
            return {};
        }
        SizedSPropTagArray<1> columns{1, {kUid}};
        EXPECT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
        if (restriction != nullptr) {
            EXPECT_EQ(view->Restrict(restriction, 0), S_OK);
        }
        std::vector<LONG> uids = mapi::test::ReadFirstLongs(view);
        view->Release();
        return uids;
    }

    // Sends each request to the peer; one answer line each, "uids ..." parsed to numbers.
    static std::vector<std::vector<LONG>> ServerUids(const std::string& verb,
                                                     const std::vector<std::string>& texts) {
        std::string requests;
        for (const std::string& text : texts) {
            requests +=
                verb + " " + std::to_string(peer_->ImapPort()) + " " + kMailbox + " " + Hex(text) + "\n";
        }
        const auto lines = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CRITERIA_PEER, requests);
        std::vector<std::vector<LONG>> out;
        for (const std::string& line : lines) {
            std::vector<LONG> uids;
            if (line.rfind("uids", 0) != 0) {
                ADD_FAILURE() << "the server refused: " << line;
            } else {
                for (std::size_t start = 5; start < line.size();) {
                    std::size_t end = line.find(' ', start);
                    end = end == std::string::npos ? line.size() : end;
                    uids.push_back(std::stol(line.substr(start, end - start)));
                    start = end + 1;
                }
            }
            out.push_back(std::move(uids));
        }
        EXPECT_EQ(out.size(), texts.size());
        out.resize(texts.size());
        return out;
    }

    static inline std::vector<FixtureRow> rows_;
    ITableData* table_ = nullptr;
};

// A restriction as it is written, and as the engine is to read it.
struct Pair {
    SRestriction sent;
    SRestriction oracle;
};

class Generator {
public:
    Generator(RestrictionBuilder& b, const std::vector<FixtureRow>& rows, std::uint32_t seed)
        : b_(b), random_(seed) {
        std::vector<ULONG> sizes;
        for (const FixtureRow& row : rows) {
            sizes.push_back(row.size);
        }
        std::sort(sizes.begin(), sizes.end());
        sizes_ = sizes;
        for (ULONG size : sizes) {
            // Thresholds that no message's size equals.
            if (std::find(sizes.begin(), sizes.end(), size + 1) == sizes.end()) {
                thresholds_.push_back(size + 1);
            }
        }
        thresholds_.push_back(sizes.front() - 1);
    }

    Pair Tree(int depth) {
        const unsigned kind = Pick(depth >= 3 ? 6u : 10u);
        if (kind == 6 || kind == 7) {
            std::vector<SRestriction> sent;
            std::vector<SRestriction> oracle;
            const unsigned count = 2 + Pick(2);
            for (unsigned i = 0; i < count; ++i) {
                Pair child = Tree(depth + 1);
                sent.push_back(child.sent);
                oracle.push_back(child.oracle);
            }
            return {b_.And(std::move(sent)), b_.And(std::move(oracle))};
        }
        if (kind >= 8) {
            Pair child = Tree(depth + 1);
            return {b_.Not(child.sent), b_.Not(child.oracle)};
        }
        return Leaf();
    }

private:
    unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
    template <typename T, std::size_t N>
    const T& Choose(const T (&items)[N]) {
        return items[Pick(N)];
    }

    Pair Same(const SRestriction& r) { return {r, r}; }

    Pair Text(ULONG tag, const std::u16string& word) {
        return Same(b_.Content(tag, b_.Unicode(tag, word), FL_SUBSTRING | FL_IGNORECASE));
    }

    Pair Leaf() {
        static const char16_t* const kSubjectWords[] = {u"party",     u"GARDEN",    u"budget", u"plan",
                                                        u"m\u00e4rz", u"\u00fcber", u"report", u"notes",
                                                        u"menu",      u"zebra"};
        static const char16_t* const kBodyWords[] = {
            u"ledger",      u"xylophone", u"tulips",  u"marmalade", u"quasar",     u"saffron", u"NOODLES",
            u"spreadsheet", u"balloons",  u"compost", u"fahrrad",   u"\u00e4pfel", u"walrus"};
        static const char16_t* const kLastNames[] = {u"Walker", u"Diaz", u"ortiz",
                                                     u"Volkov", u"Ruiz", u"Haddad"};
        static const ULONG kRelops[] = {RELOP_LT, RELOP_LE, RELOP_GT, RELOP_GE, RELOP_EQ, RELOP_NE};
        switch (Pick(9)) {
            case 0:
                return Text(PR_SUBJECT_W, Choose(kSubjectWords));
            case 1:
                return Text(PR_BODY_W, Choose(kBodyWords));
            case 2:
                return Text(Pick(2) ? PR_DISPLAY_TO_W : PR_DISPLAY_CC_W, Choose(kLastNames));
            case 3:
                return Text(PR_SENT_REPRESENTING_NAME_W, Choose(kLastNames));
            case 4:
                return Text(PR_SENDER_NAME_W, Choose(kLastNames));
            case 5: {
                const ULONG relop = Choose(kRelops);
                // A message of exactly the size is found by LE and GE, and missed by LT and GT.
                const ULONG size = relop == RELOP_EQ || relop == RELOP_NE || Pick(2) == 0
                                       ? sizes_[Pick(static_cast<unsigned>(sizes_.size()))]
                                       : thresholds_[Pick(static_cast<unsigned>(thresholds_.size()))];
                return Same(b_.Property(relop, PR_MESSAGE_SIZE, b_.Long(PR_MESSAGE_SIZE, size)));
            }
            case 6:
            case 7: {
                const ULONG tag = Pick(2) ? PR_MESSAGE_DELIVERY_TIME : PR_CLIENT_SUBMIT_TIME;
                const int day = 1 + static_cast<int>(Pick(27));
                const ULONG relop = Choose(kRelops);
                const SRestriction sent = b_.Property(relop, tag, b_.Date(tag, 2024, 3, day));
                if (relop != RELOP_EQ && relop != RELOP_NE) {
                    return Same(sent);
                }
                // The server's ON is the whole day.
                const SRestriction from = b_.Property(RELOP_GE, tag, b_.Date(tag, 2024, 3, day));
                const SRestriction to = b_.Property(RELOP_LT, tag, b_.Date(tag, 2024, 3, day, kDay));
                const SRestriction within = b_.And({from, to});
                return {sent, relop == RELOP_EQ ? within : b_.Not(within)};
            }
            default: {
                const ULONG bit = Pick(2) ? MSGFLAG_READ : MSGFLAG_UNSENT;
                return Same(RestrictionBuilder::Bitmask(Pick(2) ? BMR_NEZ : BMR_EQZ, PR_MESSAGE_FLAGS, bit));
            }
        }
    }

    RestrictionBuilder& b_;
    std::mt19937 random_;
    std::vector<ULONG> sizes_;
    std::vector<ULONG> thresholds_;
};

TEST_F(CriteriaDovecotTest, RandomRestrictionsSelectWhatTheEngineSelects) {
    constexpr std::uint32_t kSeed = 20261212;
    constexpr int kTrees = 300;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    RestrictionBuilder b;
    Generator generator(b, rows_, kSeed);
    std::vector<Pair> trees;
    std::vector<std::string> criteria;
    for (int i = 0; i < kTrees; ++i) {
        trees.push_back(generator.Tree(0));
        CommandBuffer buffer;
        buffer.Init();
        SearchCriteriaWriter writer;
        writer.Init(&buffer);
        ASSERT_EQ(writer.Write(&trees.back().sent), S_OK) << "tree " << i;
        criteria.emplace_back(buffer.Text());
    }
    const auto server = ServerUids("search", criteria);
    int nonEmpty = 0;
    for (int i = 0; i < kTrees; ++i) {
        std::vector<LONG> engine = EngineUids(&trees[i].oracle, nullptr);
        std::sort(engine.begin(), engine.end());
        std::vector<LONG> served = server[i];
        std::sort(served.begin(), served.end());
        EXPECT_EQ(served, engine) << "tree " << i << ": " << criteria[i];
        nonEmpty += !engine.empty() && engine.size() < rows_.size();
    }
    // The comparison means something only when the restrictions tell messages apart.
    EXPECT_GT(nonEmpty, kTrees / 4);
}

TEST_F(CriteriaDovecotTest, SortKeysOrderAsTheEngineDoes) {
    const ULONG ascend = TABLE_SORT_ASCEND;
    const ULONG descend = TABLE_SORT_DESCEND;
    const std::vector<std::vector<SSortOrder>> orders = {
        {{PR_MESSAGE_DELIVERY_TIME, ascend}},
        {{PR_MESSAGE_DELIVERY_TIME, descend}},
        {{PR_CLIENT_SUBMIT_TIME, ascend}},
        {{PR_CLIENT_SUBMIT_TIME, descend}},
        {{PR_MESSAGE_SIZE, ascend}},
        {{PR_MESSAGE_SIZE, descend}},
        {{PR_SUBJECT_W, ascend}},
        {{PR_SUBJECT_W, descend}},
        {{PR_SENT_REPRESENTING_NAME_W, ascend}},
        {{PR_SENT_REPRESENTING_NAME_W, descend}},
        {{PR_DISPLAY_TO_W, ascend}},
        {{PR_DISPLAY_TO_W, descend}},
        {{PR_DISPLAY_CC_W, ascend}},
        {{PR_DISPLAY_CC_W, descend}},
        {{PR_DISPLAY_CC_W, ascend}, {PR_SUBJECT_W, descend}},
        {{PR_SENT_REPRESENTING_NAME_W, descend}, {PR_MESSAGE_SIZE, ascend}},
        {{PR_SUBJECT_W, ascend}, {PR_MESSAGE_DELIVERY_TIME, descend}},
    };
    std::vector<std::string> keys;
    for (const auto& order : orders) {
        CommandBuffer buffer;
        buffer.Init();
        SortCriteriaWriter writer = SortCriteriaWriter::Begin(&buffer);
        std::vector<ULONG> set(3 + 2 * order.size());
        set[0] = static_cast<ULONG>(order.size());
        std::memcpy(&set[3], order.data(), order.size() * sizeof(SSortOrder));
        ASSERT_EQ(writer.Write(reinterpret_cast<SSortOrderSet*>(set.data())), S_OK);
        keys.emplace_back(buffer.Text().substr(std::string_view(" UID SORT ").size()));
    }
    const auto server = ServerUids("sort", keys);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        std::vector<ULONG> set(3 + 2 * orders[i].size());
        set[0] = static_cast<ULONG>(orders[i].size());
        std::memcpy(&set[3], orders[i].data(), orders[i].size() * sizeof(SSortOrder));
        EXPECT_EQ(server[i], EngineUids(nullptr, reinterpret_cast<SSortOrderSet*>(set.data()))) << keys[i];
    }
}

}  // namespace
}  // namespace sorvan
