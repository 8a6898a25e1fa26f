/*
 * Checks the reader against bytes written out by hand, with TestWriter turning trees back into
 * elements for comparison. Stored presents byte vectors as an SBinaryArray, and the fixture's Read
 * passes one to RestrictionFromPropArray without a parent, so a test must free each tree it gets.
 * The fixture compares the count of live MAPI blocks before and after each test, which makes a
 * leak on a success or an error path fail the test. The cases run from golden round trips through
 * malformed arrays and the element limit to allocation failure.
 */
#include "mapi/values/stored_restriction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/values/prop_value.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/row_comparison.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;
using mapi::test::LiveBlockCount;

// Spaces only group the digits for the eye. They are dropped before pairing, and a last unpaired
// digit would be ignored.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Used in the comparisons so that a mismatch prints as readable hex.
std::string ToHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (BYTE b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A writer made from the stored form's tables, for tests only: the system itself never writes
// restrictions. Pointers in the flat records are stored as 0 (a single value) or 1 (an element
// that is present), since a reader takes only presence from them.
class TestWriter {
public:
    // Clearing first lets one writer serve many trees. The result is a copy, so a later call does
    // not disturb it.
    std::vector<Bytes> Write(const SRestriction* r) {
        elements_.clear();
        Node(r);
        return elements_;
    }

private:
    void Record(ULONG type, ULONG x, ULONG y, ULONG z) {
        Bytes b(16);
        const ULONG fields[4] = {type, x, y, z};
        // Copies the fields in host order, so the bytes match the little-endian golden ones on a
        // little-endian machine.
        std::memcpy(b.data(), fields, 16);
        elements_.push_back(b);
    }
    void Value(const SPropValue& value) {
        ULONG size = 0;
        const void* data = nullptr;
        ASSERT_EQ(PropValue::DataSpan(&value, &size, &data), S_OK);
        // The vector starts zeroed, which supplies the entry's 8 leading bytes. After them come
        // the header and then `size` bytes of data.
        Bytes b(8 + kFlatHeaderSize + size);
        PropValue::FlatCopy(&value, size, data, b.data() + 8);
        auto* record = reinterpret_cast<FlatPropValue*>(b.data() + 8);
        const ULONG type = PROP_TYPE(value.ulPropTag);
        BYTE* area = b.data() + 8 + kFlatHeaderSize;
        // The elements of a multi-valued binary or string hold addresses that differ from run to
        // run. Replacing them with 1 or null makes the bytes repeatable and keeps what the reader
        // needs: whether an element is present.
        if (type == PT_MV_BINARY) {
            for (ULONG k = 0; k < record->Value.MVbin.cValues; ++k) {
                auto* element = reinterpret_cast<SBinary*>(area) + k;
                element->lpb = element->lpb != nullptr ? reinterpret_cast<LPBYTE>(1) : nullptr;
            }
        } else if (type == PT_MV_STRING8 || type == PT_MV_UNICODE) {
            for (ULONG k = 0; k < record->Value.MVszA.cValues; ++k) {
                auto** element = reinterpret_cast<BYTE**>(area) + k;
                *element = *element != nullptr ? reinterpret_cast<BYTE*>(1) : nullptr;
            }
        }
        // For these types the value is nothing but a pointer, so all of it is cleared.
        if (type == PT_STRING8 || type == PT_UNICODE || type == PT_CLSID) {
            std::memset(&record->Value, 0, sizeof(PV));
        } else if (type == PT_BINARY || (type & MV_FLAG) != 0) {
            // Here a count comes first and the pointer fills the second 8 bytes. Only the pointer
            // is cleared, and the count survives.
            std::memset(reinterpret_cast<BYTE*>(&record->Value) + 8, 0, 8);
        }
        elements_.push_back(b);
    }
    // Writes a marker for a null pointer, so a negation or comment always has an element in the
    // sub-restriction's place.
    void Child(const SRestriction* r) {
        if (r == nullptr) {
            Record(kAbsentRestriction, 0, 0, 0);
        } else {
            Node(r);
        }
    }
    // The mirror of RestrictionReader::Node: the record first, then whatever belongs to it in the
    // order the reader takes it. Property and content nodes must have a value, which is
    // dereferenced without a check.
    void Node(const SRestriction* r) {
        switch (r->rt) {
            case RES_AND:
            case RES_OR:
                Record(r->rt, r->res.resAnd.cRes, 0, 0);
                for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
                    Node(&r->res.resAnd.lpRes[i]);
                }
                return;
            case RES_NOT:
            case RES_SUBRESTRICTION:
                Record(r->rt, r->res.resNot.ulReserved, 0, 0);
                return Child(r->res.resNot.lpRes);
            case RES_CONTENT:
            case RES_PROPERTY:
                Record(r->rt, r->res.resProperty.relop, r->res.resProperty.ulPropTag, 0);
                return Value(*r->res.resProperty.lpProp);
            case RES_COMMENT:
                Record(r->rt, r->res.resComment.cValues, 0, 0);
                for (ULONG i = 0; i < r->res.resComment.cValues; ++i) {
                    Value(r->res.resComment.lpProp[i]);
                }
                return Child(r->res.resComment.lpRes);
            default:
                // The remaining node types in these tests consist of three 32-bit fields, so one
                // structure serves to read them all.
                Record(r->rt, r->res.resCompareProps.relop, r->res.resCompareProps.ulPropTag1,
                       r->res.resCompareProps.ulPropTag2);
        }
    }

    std::vector<Bytes> elements_;
};

// The elements as an SBinaryArray.
class Stored {
public:
    // The binaries point into the vectors in elements_, which therefore must not change
    // afterwards. A copied Stored would still point into the object it was copied from.
    explicit Stored(std::vector<Bytes> elements) : elements_(std::move(elements)) {
        for (Bytes& e : elements_) {
            // An empty element gets a null pointer with size 0.
            binaries_.push_back({static_cast<ULONG>(e.size()), e.empty() ? nullptr : e.data()});
        }
        // Taken after the loop, because push_back may move the binaries while they are being
        // added.
        array_ = {static_cast<ULONG>(binaries_.size()), binaries_.data()};
    }
    const SBinaryArray* Array() const { return &array_; }

private:
    std::vector<Bytes> elements_;
    std::vector<SBinary> binaries_;
    SBinaryArray array_{};
};

// The count is taken before each test and must be the same after it, so the tests need no leak
// checks of their own.
class StoredRestrictionTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = LiveBlockCount(); }
    void TearDown() override { EXPECT_EQ(LiveBlockCount(), before_); }

    // The array is gone when this returns. Whatever the tests then read from the tree shows that
    // nothing in it points back into the stored bytes.
    [[nodiscard]] HRESULT Read(const std::vector<Bytes>& elements, SRestriction** out) {
        Stored stored(elements);
        return RestrictionFromPropArray(stored.Array(), out, nullptr);
    }

private:
    std::int64_t before_ = 0;
};

// The tag is 0x60010003, property number above type, and so appears as 03 00 01 60 in the golden
// bytes.
constexpr ULONG kLongTag = PROP_TAG(PT_LONG, 0x6001);
constexpr ULONG kBinaryTag = PROP_TAG(PT_BINARY, 0x6002);

// Golden bytes per node type, written out from the tables of the stored form.
TEST_F(StoredRestrictionTest, EveryNodeTypeHasItsGoldenBytesAndReadsBack) {
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<LPWSTR>(u"Hi");
    SPropValue seven{};
    seven.ulPropTag = kLongTag;
    seven.Value.l = 7;
    BYTE raw[] = {0xAB, 0xCD, 0xEF};
    SPropValue binary{};
    binary.ulPropTag = kBinaryTag;
    binary.Value.bin = {3, raw};
    SRestriction exist{};
    exist.rt = RES_EXIST;
    exist.res.resExist = {0, kLongTag, 0};

    // The size 0x26 is 38: a 32-byte record header plus 6 bytes for "Hi" and its terminator. The
    // value's pointer is stored as zero.
    const std::string subjectEntry =
        "0000000000000000 26000000 1f003700 00000000 00000000 "
        "00000000000000000000000000000000 480069000000";
    // The number sits in the record itself, so the size is the bare header, 0x20, and the entry
    // has 40 bytes.
    const std::string sevenEntry =
        "0000000000000000 20000000 03000160 00000000 00000000 "
        "07000000000000000000000000000000";
    // The size 0x23 is 32 plus the three data bytes. The first word of the value is the length 3,
    // which the reader needs; the pointer after it is zero.
    const std::string binaryEntry =
        "0000000000000000 23000000 02010260 00000000 00000000 "
        "03000000000000000000000000000000 abcdef";
    const std::string existNode = "08000000 00000000 03000160 00000000";

    struct Case {
        const char* name;
        SRestriction restriction;
        std::vector<std::string> golden;
    };
    std::vector<Case> cases;
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {RELOP_EQ, PR_SUBJECT_W, &subject};
    cases.push_back({"RES_PROPERTY", r, {"04000000 04000000 1f003700 00000000", subjectEntry}});
    // Saved before `r` is reused, as it becomes the first child of the AND below.
    SRestriction property = r;
    r = {};
    r.rt = RES_CONTENT;
    // The two flags combine to 0x00010001, stored as 01 00 01 00.
    r.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, kBinaryTag, &binary};
    cases.push_back({"RES_CONTENT", r, {"03000000 01000100 02010260 00000000", binaryEntry}});
    SRestriction children[2] = {property, exist};
    r = {};
    r.rt = RES_AND;
    // Four elements for a node with two children: the first child's value entry comes before the
    // second child, since the tree is stored depth-first.
    r.res.resAnd = {2, children};
    cases.push_back({"RES_AND",
                     r,
                     {"00000000 02000000 00000000 00000000", "04000000 04000000 1f003700 00000000",
                      subjectEntry, existNode}});
    r = {};
    r.rt = RES_OR;
    // An empty OR is complete with its own record; nothing may be expected after it.
    r.res.resOr = {0, nullptr};
    cases.push_back({"RES_OR", r, {"01000000 00000000 00000000 00000000"}});
    r = {};
    r.rt = RES_NOT;
    // The missing sub-restriction still takes an element, the marker, so this tree has two.
    r.res.resNot = {0, nullptr};
    cases.push_back(
        {"RES_NOT", r, {"02000000 00000000 00000000 00000000", "ffffffff 00000000 00000000 00000000"}});
    r = {};
    r.rt = RES_COMPAREPROPS;
    r.res.resCompareProps = {RELOP_LT, kLongTag, PROP_TAG(PT_LONG, 0x6003)};
    cases.push_back({"RES_COMPAREPROPS", r, {"05000000 00000000 03000160 03000360"}});
    r = {};
    r.rt = RES_BITMASK;
    // The mask has its top bit set, which checks that the highest byte survives: 01 00 00 80.
    r.res.resBitMask = {BMR_NEZ, kLongTag, 0x80000001};
    cases.push_back({"RES_BITMASK", r, {"06000000 01000000 03000160 01000080"}});
    r = {};
    r.rt = RES_SIZE;
    // 300 is 0x12C, stored as 2c 01 00 00.
    r.res.resSize = {RELOP_GE, kBinaryTag, 300};
    cases.push_back({"RES_SIZE", r, {"07000000 03000000 02010260 2c010000"}});
    cases.push_back({"RES_EXIST", exist, {existNode}});
    r = {};
    r.rt = RES_SUBRESTRICTION;
    r.res.resSub = {PROP_TAG(PT_OBJECT, 0x0E12), &exist};
    cases.push_back({"type 9", r, {"09000000 0d00120e 00000000 00000000", existNode}});
    r = {};
    r.rt = RES_COMMENT;
    // The structure names the sub-restriction before the values, but in the stored form the value
    // entry comes first.
    r.res.resComment = {1, &exist, &seven};
    cases.push_back({"RES_COMMENT", r, {"0a000000 01000000 00000000 00000000", sevenEntry, existNode}});

    TestWriter writer;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> golden;
        for (const std::string& hex : c.golden) {
            golden.push_back(Hex(hex));
        }
        const std::vector<Bytes> written = writer.Write(&c.restriction);
        // Stops here on a different count, as the loop below indexes both lists by the golden
        // one's length.
        ASSERT_EQ(written.size(), golden.size());
        for (std::size_t i = 0; i < golden.size(); ++i) {
            EXPECT_EQ(ToHex(written[i]), ToHex(golden[i])) << "element " << i;
        }
        SRestriction* read = nullptr;
        // Reads the golden bytes and not the writer's output, so a mistake shared by writer and
        // reader cannot hide. Writing the result again then shows that no field was lost.
        ASSERT_EQ(Read(golden, &read), S_OK);
        const std::vector<Bytes> again = writer.Write(read);
        EXPECT_EQ(again, golden);
        // What the table engine makes of it: it does not evaluate type 9 and wants a negation's
        // sub-restriction.
        const HRESULT usable = c.restriction.rt == RES_SUBRESTRICTION ? MAPI_E_TOO_COMPLEX
                               : c.restriction.rt == RES_NOT          ? MAPI_E_INVALID_PARAMETER
                                                                      : S_OK;
        EXPECT_EQ(mapi::table::CheckRestriction(read), usable);
        MAPIFreeBuffer(read);
    }
}

TEST_F(StoredRestrictionTest, RebuildsTheSubjectEqualityAndAnAbsentNegation) {
    SRestriction* read = nullptr;
    // The size 0x28 is 40: the 32-byte header plus 8 bytes for "Mai" and its terminator.
    const std::string entry =
        "0000000000000000 28000000 1f003700 00000000 00000000 "
        "00000000000000000000000000000000 4d00610069000000";
    ASSERT_EQ(Read({Hex("04000000 04000000 1f003700 00000000"), Hex(entry)}, &read), S_OK);
    EXPECT_EQ(read->rt, RES_PROPERTY);
    EXPECT_EQ(read->res.resProperty.relop, RELOP_EQ);
    EXPECT_EQ(read->res.resProperty.ulPropTag, PR_SUBJECT_W);
    ASSERT_EQ(read->res.resProperty.lpProp->ulPropTag, PR_SUBJECT_W);
    EXPECT_EQ(std::u16string(read->res.resProperty.lpProp->Value.lpszW), u"Mai");
    MAPIFreeBuffer(read);

    ASSERT_EQ(
        Read({Hex("02000000 00000000 00000000 00000000"), Hex("ffffffff 00000000 00000000 00000000")}, &read),
        S_OK);
    EXPECT_EQ(read->rt, RES_NOT);
    // The marker turns back into a null pointer and not into a node of its own.
    EXPECT_EQ(read->res.resNot.lpRes, nullptr);
    MAPIFreeBuffer(read);
}

TEST_F(StoredRestrictionTest, MalformedArraysAreTooComplexAndLeaveNothing) {
    const Bytes exist = Hex("08000000 00000000 03000160 00000000");
    const Bytes property = Hex("04000000 04000000 03000160 00000000");
    const Bytes seven =
        Hex("0000000000000000 20000000 03000160 00000000 00000000 07000000000000000000000000000000");
    // One byte less than the 40 that the leading bytes and the header need, so it fails before its
    // size field is read.
    Bytes short39 = seven;
    short39.pop_back();
    Bytes errorValue = seven;
    // Byte 12 is the low byte of the tag, where the property type is held.
    errorValue[12] = 0x0A;  // PT_ERROR: no flat form
    Bytes objectValue = seven;
    objectValue[12] = 0x0D;  // PT_OBJECT
    Bytes unknownValue = seven;
    unknownValue[12] = 0x99;
    // A string whose data lacks its terminator, and a multi-valued binary claiming more than it has.
    const Bytes unterminated =
        Hex("0000000000000000 24000000 1f000160 00000000 00000000 00000000000000000000000000000000 41004200");
    // The record has 48 bytes, which leaves 16 after the header: room for one element where the
    // count claims 5. The element's own length, 3, has no data behind it either.
    const Bytes bigArray =
        Hex("0000000000000000 30000000 02110160 00000000 00000000 05000000000000000000000000000000 "
            "0300000000000000 0100000000000000");
    Bytes sizeOffByOne = seven;
    // 33 plus the 8 leading bytes is 41, but the entry has 40.
    sizeOffByOne[8] = 0x21;  // claims 33 bytes in a 32-byte record
    struct Case {
        const char* name;
        std::vector<Bytes> elements;
    };
    // The COMMENT row fails by one: two values and a sub-restriction need three elements and two
    // are left. In the AND row, three children are claimed and two remain. The value rows put a
    // sound property node first, so that the refusal comes from the entry after it.
    const Case cases[] = {
        {"empty array", {}},
        {"AND claims 3 with 2 left", {Hex("00000000 03000000 00000000 00000000"), exist, exist}},
        {"COMMENT claims 2 values with 2 left", {Hex("0a000000 02000000 00000000 00000000"), seven, seven}},
        {"value entry of 39 bytes", {property, short39}},
        {"value entry size off by one", {property, sizeOffByOne}},
        {"node of 15 bytes", {Bytes(exist.begin(), exist.end() - 1)}},
        {"node of 17 bytes", {[&] {
             Bytes b = exist;
             b.push_back(0);
             return b;
         }()}},
        {"property without value", {property}},
        {"type 11", {Hex("0b000000 00000000 00000000 00000000"), exist}},
        {"type 12", {Hex("0c000000 00000000 00000000 00000000")}},
        {"PT_ERROR value", {property, errorValue}},
        {"PT_OBJECT value", {property, objectValue}},
        {"unknown value type", {property, unknownValue}},
        {"unterminated string", {property, unterminated}},
        {"array past its record", {property, bigArray}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null so that the check below shows the failed call did not write to it. The
        // fixture checks that the partial tree was freed.
        SRestriction* read = nullptr;
        EXPECT_EQ(Read(c.elements, &read), MAPI_E_TOO_COMPLEX);
        EXPECT_EQ(read, nullptr);
    }
}

// Every node consumes one element, so the element limit bounds the depth the reader recurses to.
TEST_F(StoredRestrictionTest, RefusesMoreThan1024ElementsWhichBoundsTheDepth) {
    const Bytes negation = Hex("02000000 00000000 00000000 00000000");
    const Bytes exist = Hex("08000000 00000000 03000160 00000000");
    // Each negation takes the next element as its sub-restriction, so 1023 of them and the final
    // node form a single chain 1024 nodes deep, exactly the limit.
    std::vector<Bytes> deepest(1023, negation);
    deepest.push_back(exist);
    SRestriction* read = nullptr;
    ASSERT_EQ(Read(deepest, &read), S_OK);
    MAPIFreeBuffer(read);
    // One negation more gives 1025 elements.
    std::vector<Bytes> tooMany(1024, negation);
    tooMany.push_back(exist);
    EXPECT_EQ(Read(tooMany, &read), MAPI_E_TOO_COMPLEX);
    // The first element alone would be a complete restriction and the others would be ignored, yet
    // the array is refused before any node is read.
    std::vector<Bytes> trailing{exist};
    trailing.resize(1025, exist);  // leftovers count too: the limit is on the array
    EXPECT_EQ(Read(trailing, &read), MAPI_E_TOO_COMPLEX);
}

TEST_F(StoredRestrictionTest, ChainsToAGivenParentAndFailsCleanlyWhenMemoryRunsOut) {
    // A comment with one value, over an AND of an existence test and a negated one. It leads the
    // reader through value entries, child arrays and single children, and so through each of its
    // kinds of allocation.
    const std::vector<Bytes> elements = {
        Hex("0a000000 01000000 00000000 00000000"),
        Hex("0000000000000000 20000000 03000160 00000000 00000000 07000000000000000000000000000000"),
        Hex("00000000 02000000 00000000 00000000"),
        Hex("08000000 00000000 03000160 00000000"),
        Hex("02000000 00000000 00000000 00000000"),
        Hex("08000000 00000000 03000160 00000000")};
    Stored stored(elements);
    void* parent = nullptr;
    // The size does not matter: the block serves only as the owner of what gets chained to it.
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    SRestriction* read = nullptr;
    ASSERT_EQ(RestrictionFromPropArray(stored.Array(), &read, parent), S_OK);
    EXPECT_EQ(read->res.resComment.lpRes->res.resAnd.cRes, 2u);
    MAPIFreeBuffer(parent);  // frees the whole restriction

    // Makes the first allocation fail, then the second, and so on until none does. The reader asks
    // for six blocks here: the root, the value array, the value's copy, the AND node, its child
    // array and the negation's child. Each is thus the failing one once.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        read = nullptr;
        HRESULT hr;
        {
            // The inner scope ends the forced failure right after the call, before the result is
            // checked or freed.
            mapi::test::ScopedAllocationFailure failure(n);
            hr = RestrictionFromPropArray(stored.Array(), &read, nullptr);
        }
        if (hr == S_OK) {
            MAPIFreeBuffer(read);
            break;
        }
        EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
        // Partial trees must be released by the call itself, since the test has no pointer through
        // which to free them.
        EXPECT_EQ(read, nullptr);
    }
}

}  // namespace
}  // namespace sorvan
