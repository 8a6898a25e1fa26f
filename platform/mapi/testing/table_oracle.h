// The table engine's oracle: random rows (scalar, string and multi-valued columns, missing
// values, duplicates, non-ASCII text), random restrictions and sort orders written both in MAPI's
// memory and in SQL, and an SQLite database of the same rows to ask. The table engine's own test
// and the local store's contents tables both answer to it. Leaves are written so that SQL's NULL
// logic stays two-valued.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/row_values.h"

namespace mapi::test::oracle {


// Turns each random Model into two equal forms: ToRow makes MAPI property values of it, and
// Database::Insert makes SQLite columns. RestrictionWriter does the same for conditions, building
// a restriction tree and, in step with it, a SQL expression with its positional parameters.
// Database::Ids runs a query with those parameters and returns ids to compare with what the MAPI
// side finds. Rows and restrictions made from one Generator share its engine, so adding, removing
// or reordering a draw changes everything that follows for the same seed.
constexpr ULONG kLong = PROP_TAG(PT_LONG, 0x6101);
constexpr ULONG kText = PROP_TAG(PT_UNICODE, 0x6102);
constexpr ULONG kBytes = PROP_TAG(PT_BINARY, 0x6103);
constexpr ULONG kDouble = PROP_TAG(PT_DOUBLE, 0x6104);
constexpr ULONG kBool = PROP_TAG(PT_BOOLEAN, 0x6105);
constexpr ULONG kI8 = PROP_TAG(PT_I8, 0x6106);
constexpr ULONG kMultiLong = PROP_TAG(PT_MV_LONG, 0x6107);
constexpr ULONG kMultiText = PROP_TAG(PT_MV_UNICODE, 0x6108);
constexpr ULONG kTime = PROP_TAG(PT_SYSTIME, 0x6109);
constexpr ULONG kLong2 = PROP_TAG(PT_LONG, 0x610A);
constexpr ULONG kNarrow = PROP_TAG(PT_STRING8, 0x610B);

// The single-valued columns and their SQL names.
struct Column {
    ULONG tag;
    const char* sql;
};
// Property picks from this array with Below(9), so its length and that number must change
// together. Each tag's type also needs a case in Value, and each name a column in the Database
// table.
const Column kColumns[] = {{kLong, "c1"}, {kText, "c2"}, {kBytes, "c3"},  {kDouble, "c4"}, {kBool, "c5"},
                           {kI8, "c6"},   {kTime, "c9"}, {kLong2, "c10"}, {kNarrow, "c11"}};

using Param = std::variant<std::int64_t, double, std::string /* UTF-8 text */, std::vector<BYTE>>;

inline std::string Utf8(const std::u16string& text) {
    std::string out;
    icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())).toUTF8String(out);
    return out;
}

// One generated row, kept as the test's own model of its values.
struct Model {
    // An empty optional means the property is absent: ToRow leaves it out and Insert stores NULL.
    // That differs from a present but empty string or byte array, which both sides keep as a
    // value.
    LONG id = 0;
    std::optional<LONG> c1, c10;
    std::optional<std::u16string> c2;
    std::optional<std::vector<BYTE>> c3;
    std::optional<double> c4;
    std::optional<bool> c5;
    std::optional<LONGLONG> c6;
    std::optional<ULONGLONG> c9;
    std::optional<std::string> c11;
    std::optional<std::vector<LONG>> c7;
    std::optional<std::vector<std::u16string>> c8;
};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    // Gives 0 to n - 1; n must be positive, since zero would divide by zero. A plain remainder of
    // mt19937 gives the same sequence with any standard library, which the standard distributions
    // do not promise.
    int Below(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }
    bool Chance(int percent) { return Below(100) < percent; }

    LONG Long() {
        // The small set makes ties common, and the two extremes expose comparisons done by
        // subtraction, which would overflow.
        static const LONG values[] = {-3, -2, -1, 0, 1, 2, 3, INT32_MIN, INT32_MAX};
        return values[Below(9)];
    }
    std::u16string Text() {
        // The pieces are picked for disagreement. Sharp s folds to "ss", while the composed and
        // decomposed e-acute stay different because folding does not normalize. U+1F600 begins
        // with unit D83D, below FFFD in UTF-16 order, yet comes after U+FFFD in the UTF-8 byte
        // order SQLite uses. Zero to three pieces are joined, so empty text occurs too.
        static const char16_t* pieces[] = {u"a",  u"A",      u"b",          u"\u00e9", u"\u00c9", u"\u00df",
                                           u"ss", u"\u03a9", u"\U0001F600", u"\uFFFD", u"e\u0301"};
        std::u16string out;
        for (int n = Below(4); n > 0; --n) {
            out += pieces[Below(11)];
        }
        return out;
    }
    std::vector<BYTE> Bytes() {
        // 0x7F and 0x80 sit on either side of the sign bit, so comparing bytes as signed would
        // give a different order. The length is 0 to 3.
        static const BYTE values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
        std::vector<BYTE> out(static_cast<std::size_t>(Below(4)));
        for (BYTE& b : out) {
            b = values[Below(5)];
        }
        return out;
    }
    double Double() {
        // There is no NaN here: SQLite stores NaN as NULL, which would turn a present value into a
        // missing one.
        static const double values[] = {-1.5, 0.0, 2.25, 1e10, -1e-3};
        return values[Below(5)];
    }
    LONGLONG I8() {
        static const LONGLONG values[] = {INT64_MIN + 1, -1, 0, 1, LONGLONG{1} << 40};
        return values[Below(5)];
    }
    ULONGLONG Time() {
        // 2^32 has a low half of 0 and a high half of 1, so comparing the halves in the wrong
        // order shows. Every value is below 2^63 and so keeps its order when stored as SQLite's
        // signed integer.
        static const ULONGLONG values[] = {0, 1, ULONGLONG{1} << 32, ULONGLONG{1} << 62};
        return values[Below(4)];
    }
    std::string Narrow() {
        // The byte 0xE9 at the end of a string is not valid UTF-8, which is why these strings go
        // to SQLite as blobs and not as text.
        static const char* values[] = {"", "a", "B", "ab", "\xe9", "a\xe9"};
        return values[Below(6)];
    }

    Model Row(LONG id) {
        Model m;
        m.id = id;
        // Each property is absent about one time in five, decided by its own draw.
        const int missing = 20;
        if (!Chance(missing))
            m.c1 = Long();
        if (!Chance(missing))
            m.c10 = Long();
        if (!Chance(missing))
            m.c2 = Text();
        if (!Chance(missing))
            m.c3 = Bytes();
        if (!Chance(missing))
            m.c4 = Double();
        if (!Chance(missing))
            m.c5 = Chance(50);
        if (!Chance(missing))
            m.c6 = I8();
        if (!Chance(missing))
            m.c9 = Time();
        if (!Chance(missing))
            m.c11 = Narrow();
        if (!Chance(missing)) {
            m.c7.emplace();
            // A present list has one to three elements from -2 to 2, repeats allowed. It is never
            // empty, so a present list has at least one row in m7.
            for (int n = 1 + Below(3); n > 0; --n)
                m.c7->push_back(Below(5) - 2);
        }
        if (!Chance(missing)) {
            m.c8.emplace();
            for (int n = 1 + Below(2); n > 0; --n)
                m.c8->push_back(Text());
        }
        return m;
    }

    // Gives full 32-bit draws, which Below cannot; they advance the same sequence as the other
    // methods.
    std::mt19937& Engine() { return random_; }

private:
    std::mt19937 random_;
};

inline RowValues ToRow(const Model& m) {
    RowValues row;
    // The id goes in first and is always present, while an absent property gets no entry at all,
    // not an error value.
    row.Long(PR_ROWID, m.id);
    if (m.c1)
        row.Long(kLong, *m.c1);
    if (m.c2)
        row.Text(kText, *m.c2);
    if (m.c3)
        row.Binary(kBytes, *m.c3);
    if (m.c4)
        row.Double(kDouble, *m.c4);
    if (m.c5)
        row.Bool(kBool, *m.c5);
    if (m.c6)
        row.I8(kI8, *m.c6);
    if (m.c7)
        row.MultiLong(kMultiLong, *m.c7);
    if (m.c8)
        row.MultiText(kMultiText, *m.c8);
    if (m.c9)
        row.Time(kTime, *m.c9);
    if (m.c10)
        row.Long(kLong2, *m.c10);
    if (m.c11)
        row.Narrow(kNarrow, *m.c11);
    return row;
}

// A restriction in MAPI memory and the same condition in SQL.
class RestrictionWriter {
public:
    // The parent must be a block from MAPIAllocateBuffer. Everything the writer allocates is
    // chained to it, so freeing the parent frees the whole tree at once, and the writer itself
    // frees nothing.
    RestrictionWriter(Generator& g, void* parent) : g_(g), parent_(parent) {}

    void Write(SRestriction* r, int depth, std::string* sql, std::vector<Param>* params) {
        // From depth 3 on, only the leaf kinds 3 to 9 can be drawn, which bounds the recursion.
        // Started at depth 0, connectives appear at depths 0 to 2 and the deepest leaves at depth
        // 3.
        const int kind = depth >= 3 ? 3 + g_.Below(7) : g_.Below(10);
        switch (kind) {
            case 0:
            case 1: {
                const ULONG count = static_cast<ULONG>(g_.Below(4));
                r->rt = kind == 0 ? RES_AND : RES_OR;
                // MAPI's AND and OR restrictions have the same members, a count and an array, so
                // resAnd is filled for both and rt tells them apart.
                r->res.resAnd.cRes = count;
                r->res.resAnd.lpRes = Allocate<SRestriction>(count);
                // An AND of nothing is true and an OR of nothing is false; SQL has no empty form,
                // so the constants 1 and 0 stand in.
                if (count == 0) {
                    *sql = kind == 0 ? "1" : "0";
                    return;
                }
                std::string out = "(";
                for (ULONG i = 0; i < count; ++i) {
                    std::string part;
                    // Children append to the one params list in the order their text is joined, so
                    // the nth parameter belongs to the nth question mark. Building the parts in
                    // another order would bind values to the wrong tests.
                    Write(&r->res.resAnd.lpRes[i], depth + 1, &part, params);
                    out += (i ? (kind == 0 ? " AND " : " OR ") : "") + part;
                }
                *sql = out + ")";
                return;
            }
            case 2: {
                r->rt = RES_NOT;
                r->res.resNot.lpRes = Allocate<SRestriction>(1);
                std::string part;
                // NOT is where a NULL leaf would do harm: NOT NULL is NULL and the row would drop
                // out, whereas NOT of a leaf's 0 is 1 and keeps it.
                Write(r->res.resNot.lpRes, depth + 1, &part, params);
                *sql = "(NOT " + part + ")";
                return;
            }
            case 3:
            case 4:
                return Property(r, sql, params);
            case 5:
                return Content(r, sql, params);
            case 6:
                return Other(r, sql, params);
            case 7:
                return Multi(r, sql, params);
            case 8:
                return Property(r, sql, params);
            default:
                return IndexEquality(r, sql, params);
        }
    }

private:
    // Returns zeroed memory chained to the parent. A count of 0 still gets room for one element,
    // so the pointer is never null; a failed allocation throws. No constructor runs, so T must be
    // a plain type.
    template <typename T>
    T* Allocate(ULONG count) {
        void* block = nullptr;
        if (FAILED(MAPIAllocateMore(static_cast<ULONG>(sizeof(T) * (count == 0 ? 1 : count)), parent_,
                                    &block))) {
            throw std::bad_alloc();
        }
        std::memset(block, 0, sizeof(T) * (count == 0 ? 1 : count));
        return static_cast<T*>(block);
    }
    LPWSTR Wide(const std::u16string& text) {
        // The extra unit is the terminator, already zero because Allocate clears the block.
        auto* out = Allocate<char16_t>(static_cast<ULONG>(text.size() + 1));
        std::copy(text.begin(), text.end(), out);
        return out;
    }
    const char* Op(ULONG relop) {
        // The order follows MAPI's RELOP_LT, LE, GT, GE, EQ, NE, numbered 0 to 5. A relop outside
        // that range would read past the array, so callers draw with Below(6).
        static const char* ops[] = {"<", "<=", ">", ">=", "=", "<>"};
        return ops[relop];
    }

    // A random value of the column's type, into the MAPI value and the SQL parameters.
    void Value(ULONG tag, SPropValue* v, std::vector<Param>* params) {
        v->ulPropTag = tag;
        switch (PROP_TYPE(tag)) {
            case PT_LONG:
                v->Value.l = g_.Long();
                params->push_back(std::int64_t{v->Value.l});
                break;
            case PT_UNICODE: {
                const std::u16string text = g_.Text();
                v->Value.lpszW = Wide(text);
                params->push_back(Utf8(text));
                break;
            }
            case PT_BINARY: {
                const std::vector<BYTE> bytes = g_.Bytes();
                v->Value.bin.cb = static_cast<ULONG>(bytes.size());
                // For empty bytes this is still a valid pointer, with cb 0.
                v->Value.bin.lpb = Allocate<BYTE>(static_cast<ULONG>(bytes.size()));
                std::copy(bytes.begin(), bytes.end(), v->Value.bin.lpb);
                params->push_back(bytes);
                break;
            }
            case PT_DOUBLE:
                v->Value.dbl = g_.Double();
                params->push_back(v->Value.dbl);
                break;
            case PT_BOOLEAN: {
                const bool b = g_.Chance(50);
                v->Value.b = b ? 1 : 0;
                params->push_back(std::int64_t{b ? 1 : 0});
                break;
            }
            case PT_I8:
                v->Value.li.QuadPart = g_.I8();
                params->push_back(std::int64_t{v->Value.li.QuadPart});
                break;
            case PT_SYSTIME: {
                const ULONGLONG t = g_.Time();
                v->Value.ft.dwLowDateTime = static_cast<DWORD>(t);
                v->Value.ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
                params->push_back(static_cast<std::int64_t>(t));
                break;
            }
            case PT_STRING8: {
                const std::string text = g_.Narrow();
                auto* out = Allocate<char>(static_cast<ULONG>(text.size() + 1));
                std::copy(text.begin(), text.end(), out);
                v->Value.lpszA = out;
                // Bound as a blob to match column c11. SQLite sorts any text before any blob and
                // never finds the two equal, so a text parameter would make the comparison
                // meaningless.
                params->push_back(std::vector<BYTE>(text.begin(), text.end()));
                break;
            }
            default:
                break;
        }
    }

    // Compares a single-valued column with a random value of its own type. The IS NOT NULL guard
    // makes the test 0 for a missing value: with c1 absent, "c1 <> 1" alone is NULL, but "0 AND
    // NULL" is 0.
    void Property(SRestriction* r, std::string* sql, std::vector<Param>* params) {
        const Column& column = kColumns[g_.Below(9)];
        const ULONG relop = static_cast<ULONG>(g_.Below(6));
        r->rt = RES_PROPERTY;
        r->res.resProperty.relop = relop;
        r->res.resProperty.ulPropTag = column.tag;
        r->res.resProperty.lpProp = Allocate<SPropValue>(1);
        Value(column.tag, r->res.resProperty.lpProp, params);
        *sql = std::string("(") + column.sql + " IS NOT NULL AND " + column.sql + " " + Op(relop) + " ?)";
    }

    // An equality on the index column, which FindRow answers by key (alone or within an AND).
    void IndexEquality(SRestriction* r, std::string* sql, std::vector<Param>* params) {
        r->rt = RES_PROPERTY;
        r->res.resProperty.relop = RELOP_EQ;
        r->res.resProperty.ulPropTag = PR_ROWID;
        r->res.resProperty.lpProp = Allocate<SPropValue>(1);
        r->res.resProperty.lpProp->ulPropTag = PR_ROWID;
        // Draws 0 to 129; an id that no row has must match nothing on either side. Insert always
        // binds rid, so this leaf needs no NULL guard.
        r->res.resProperty.lpProp->Value.l = g_.Below(130);
        params->push_back(std::int64_t{r->res.resProperty.lpProp->Value.l});
        *sql = "(rid = ?)";
    }

    void Content(SRestriction* r, std::string* sql, std::vector<Param>* params) {
        const bool text = g_.Chance(60);
        // Below(3) covers MAPI's FL_FULLSTRING, FL_SUBSTRING and FL_PREFIX, which are 0, 1 and 2.
        // The ignore-case flag is a separate bit added on top, and only for text.
        const ULONG level = static_cast<ULONG>(g_.Below(3));
        const bool fold = text && g_.Chance(50);
        const ULONG tag = text ? kText : kBytes;
        r->rt = RES_CONTENT;
        r->res.resContent.ulFuzzyLevel = level | (fold ? FL_IGNORECASE : 0);
        r->res.resContent.ulPropTag = tag;
        r->res.resContent.lpProp = Allocate<SPropValue>(1);
        Value(tag, r->res.resContent.lpProp, params);
        // Both sides are folded, so a sharp s in the column matches "SS" in the needle: each
        // becomes "ss". The guard below still tests the plain column.
        const std::string hay = fold ? "fold(c2)" : (text ? "c2" : "c3");
        const std::string needle = fold ? "fold(?)" : "?";
        const std::string column = text ? "c2" : "c3";
        std::string test;
        if (level == FL_FULLSTRING) {
            test = hay + " = " + needle;
        } else if (level == FL_PREFIX) {
            // substr() of an empty blob is NULL, so a prefix is an occurrence at 1.
            test = "instr(" + hay + ", " + needle + ") = 1";
        } else {
            // instr() counts from 1 and gives 0 when nothing is found. In "aba", "b" is at 2: a
            // substring but not a prefix. An empty needle is found at 1, so it matches any present
            // value in both modes.
            test = "instr(" + hay + ", " + needle + ") > 0";
        }
        *sql = "(" + column + " IS NOT NULL AND " + test + ")";
    }

    void Other(SRestriction* r, std::string* sql, std::vector<Param>* params) {
        switch (g_.Below(4)) {
            case 0: {
                // Half the masks have a single bit, the rest are full random words. The mask is
                // bound unsigned while a negative c1 extends to 64 bits, but the AND keeps only
                // the low 32 bits: -1 & 0x80000000 is still nonzero.
                const ULONG mask = static_cast<ULONG>(g_.Chance(50) ? 1u << g_.Below(32) : g_.Engine()());
                const bool eqz = g_.Chance(50);
                r->rt = RES_BITMASK;
                r->res.resBitMask = {eqz ? BMR_EQZ : BMR_NEZ, kLong, mask};
                params->push_back(std::int64_t{mask});
                *sql = std::string("(c1 IS NOT NULL AND (c1 & ?) ") + (eqz ? "= 0)" : "<> 0)");
                return;
            }
            case 1: {
                const bool text = g_.Chance(50);
                const ULONG relop = static_cast<ULONG>(g_.Below(6));
                // Sizes 0 to 8 overlap what the columns hold: s2 is at least 2, for empty text
                // with its terminator, and s3 is 0 to 3.
                const ULONG size = static_cast<ULONG>(g_.Below(9));
                r->rt = RES_SIZE;
                r->res.resSize = {relop, text ? kText : kBytes, size};
                params->push_back(std::int64_t{size});
                const std::string column = text ? "s2" : "s3";
                *sql = "(" + column + " IS NOT NULL AND " + column + " " + Op(relop) + " ?)";
                return;
            }
            case 2: {
                // The lists have no column of their own in t, so p7 and p8 stand for their
                // presence.
                static const struct {
                    ULONG tag;
                    const char* sql;
                } present[] = {
                    {kLong, "c1"}, {kText, "c2"}, {kMultiLong, "p7"}, {kMultiText, "p8"}, {kNarrow, "c11"}};
                const auto& p = present[g_.Below(5)];
                r->rt = RES_EXIST;
                r->res.resExist.ulPropTag = p.tag;
                *sql = std::string("(") + p.sql + " IS NOT NULL)";
                return;
            }
            default: {
                const ULONG relop = static_cast<ULONG>(g_.Below(6));
                r->rt = RES_COMPAREPROPS;
                r->res.resCompareProps = {relop, kLong, kLong2};
                *sql = std::string("(c1 IS NOT NULL AND c10 IS NOT NULL AND c1 ") + Op(relop) + " c10)";
                return;
            }
        }
    }

    // A single value against a multi-valued column: any element.
    void Multi(SRestriction* r, std::string* sql, std::vector<Param>* params) {
        const bool text = g_.Chance(50);
        const ULONG relop = static_cast<ULONG>(g_.Below(6));
        r->rt = RES_PROPERTY;
        r->res.resProperty.relop = relop;
        r->res.resProperty.ulPropTag = text ? kMultiText : kMultiLong;
        r->res.resProperty.lpProp = Allocate<SPropValue>(1);
        if (text) {
            Value(kText, r->res.resProperty.lpProp, params);
        } else {
            // The restriction names the multi-valued column while the value carries the
            // single-valued tag. The operand is drawn from -2 to 2, the same range as the list
            // elements, so matches are frequent.
            r->res.resProperty.lpProp->ulPropTag = kLong;
            r->res.resProperty.lpProp->Value.l = g_.Below(5) - 2;
            params->push_back(std::int64_t{r->res.resProperty.lpProp->Value.l});
        }
        // EXISTS is never NULL, so an absent list gives 0 without a guard. One element is enough
        // for any operator: the list {1, 2} satisfies both "= 1" and "<> 1". The condition names
        // t.rid, so the query around it must select from t.
        const std::string table = text ? "m8" : "m7";
        *sql = "EXISTS (SELECT 1 FROM " + table + " WHERE " + table + ".rid = t.rid AND " + table + ".v " +
               Op(relop) + " ?)";
    }

    Generator& g_;
    void* parent_;
};

inline void Fold(sqlite3_context* context, int, sqlite3_value** argv) {
    // SQL NULL arrives as a null pointer and is passed on as NULL, so a missing value is not
    // mistaken for empty text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (text == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, as out is destroyed at the end
    // of the function.
    sqlite3_result_text(context, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

class Database {
public:
    Database() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // The function exists only on this connection and must be registered before a condition
        // using fold() is prepared.
        sqlite3_create_function(db_, "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Fold, nullptr,
                                nullptr);
        // Insert fills these columns by position, so a change here has to be matched in its
        // placeholder list and indexes. s2 and s3 are the sizes of c2 and c3, and p7 and p8 mark
        // that a list is present.
        Exec(
            "CREATE TABLE t(rid INTEGER, pos INTEGER, c1 INTEGER, c2 TEXT, c3 BLOB, c4 REAL, c5 INTEGER, "
            "c6 INTEGER, c9 INTEGER, c10 INTEGER, c11 BLOB, s2 INTEGER, s3 INTEGER, p7 INTEGER, p8 INTEGER)");
        Exec("CREATE TABLE m7(rid INTEGER, v INTEGER)");
        Exec("CREATE TABLE m8(rid INTEGER, v TEXT)");
    }
    ~Database() { sqlite3_close(db_); }

    void Exec(const std::string& sql) {
        // A failure is recorded as fatal but only leaves this function; the caller carries on.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

    // The first column of every row of the query.
    std::vector<LONG> Ids(const std::string& sql, const std::vector<Param>& params) {
        sqlite3_stmt* statement = nullptr;
        std::vector<LONG> out;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers its parameters from 1, the vector from 0.
            Bind(statement, static_cast<int>(i + 1), params[i]);
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            out.push_back(static_cast<LONG>(sqlite3_column_int64(statement, 0)));
        }
        sqlite3_finalize(statement);
        return out;
    }

    void Insert(const Model& m, int pos) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        // Binds an optional: converted when present, NULL when absent. Only a present value
        // reaches the converter, so the converters need not handle absence.
        const auto opt = [&](int i, const auto& value, auto convert) {
            if (value) {
                Bind(statement, i, convert(*value));
            } else {
                sqlite3_bind_null(statement, i);
            }
        };
        const auto integer = [](auto v) { return Param{static_cast<std::int64_t>(v)}; };
        Bind(statement, 1, std::int64_t{m.id});
        Bind(statement, 2, std::int64_t{pos});
        opt(3, m.c1, integer);
        opt(4, m.c2, [](const std::u16string& s) { return Param{Utf8(s)}; });
        opt(5, m.c3, [](const std::vector<BYTE>& b) { return Param{b}; });
        opt(6, m.c4, [](double d) { return Param{d}; });
        opt(7, m.c5, integer);
        opt(8, m.c6, integer);
        opt(9, m.c9, integer);
        opt(10, m.c10, integer);
        opt(11, m.c11, [](const std::string& s) { return Param{std::vector<BYTE>(s.begin(), s.end())}; });
        // The size is in bytes of UTF-16 with the terminator, not of the UTF-8 stored in c2. A
        // lone U+1F600 is two units, so (2 + 1) * 2 = 6.
        opt(12, m.c2,
            [](const std::u16string& s) { return Param{static_cast<std::int64_t>((s.size() + 1) * 2)}; });
        opt(13, m.c3, [](const std::vector<BYTE>& b) { return Param{static_cast<std::int64_t>(b.size())}; });
        opt(14, m.c7, [](const auto&) { return Param{std::int64_t{1}}; });
        opt(15, m.c8, [](const auto&) { return Param{std::int64_t{1}}; });
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        // Each element becomes a row under the same rid; an absent list adds none.
        for (LONG v : m.c7.value_or(std::vector<LONG>{})) {
            Exec("INSERT INTO m7 VALUES(" + std::to_string(m.id) + "," + std::to_string(v) + ")");
        }
        for (const auto& v : m.c8.value_or(std::vector<std::u16string>{})) {
            // Text is bound, not spliced into the SQL. Ids serves here because its first step runs
            // the insert, and the empty result is ignored.
            Ids("INSERT INTO m8 VALUES(" + std::to_string(m.id) + ", ?)", {Utf8(v)});
        }
    }

private:
    static void Bind(sqlite3_stmt* statement, int i, const Param& p) {
        if (const auto* n = std::get_if<std::int64_t>(&p)) {
            sqlite3_bind_int64(statement, i, *n);
        } else if (const auto* d = std::get_if<double>(&p)) {
            sqlite3_bind_double(statement, i, *d);
        } else if (const auto* s = std::get_if<std::string>(&p)) {
            // An empty string still has a non-null c_str(), so it is stored as empty text and not
            // as NULL. The copy is needed because Insert binds temporaries that are gone before
            // the statement runs.
            sqlite3_bind_text(statement, i, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        } else {
            const auto& b = std::get<std::vector<BYTE>>(p);
            // An empty vector's data() may be null, and sqlite3_bind_blob turns a null pointer
            // into SQL NULL. A zero-length zeroblob keeps an empty value apart from a missing one.
            if (b.empty()) {
                sqlite3_bind_zeroblob(statement, i, 0);
            } else {
                sqlite3_bind_blob(statement, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            }
        }
    }

    sqlite3* db_ = nullptr;
};

// Lists the parameters in placeholder order for failure messages; a blob shows only its length.
// The values 5, "a" and three bytes give "5 'a' blob3 ".
inline std::string Describe(const std::vector<Param>& params) {
    std::string out;
    for (const Param& p : params) {
        if (const auto* n = std::get_if<std::int64_t>(&p)) {
            out += std::to_string(*n) + " ";
        } else if (const auto* d = std::get_if<double>(&p)) {
            out += std::to_string(*d) + " ";
        } else if (const auto* t = std::get_if<std::string>(&p)) {
            out += "'" + *t + "' ";
        } else {
            out += "blob" + std::to_string(std::get<std::vector<BYTE>>(p).size()) + " ";
        }
    }
    return out;
}

// The row id at the view's cursor, or -1 at the end.
inline LONG CurrentId(IMAPITable* view) {
    LPSRowSet rows = nullptr;
    // TBL_NOADVANCE leaves the cursor where it was, so looking does not disturb the walk being
    // tested.
    EXPECT_EQ(view->QueryRows(1, TBL_NOADVANCE, &rows), S_OK);
    // Reads the first property as a long without checking its tag, so the view's first column must
    // be the row id. The id is copied out before the row set is freed.
    const LONG id = rows != nullptr && rows->cRows == 1 ? rows->aRow[0].lpProps[0].Value.l : -1;
    FreeProws(rows);
    return id;
}

}  // namespace mapi::test::oracle
