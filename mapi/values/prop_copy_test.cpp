/*
 * Tests the deep copies of property values, restrictions and entry lists, the transformer hooks,
 * and the tag array functions. Many tests draw their input from Sources, whose values point into
 * the object itself; two of them overwrite it after copying, so that a pointer still shared with
 * the source would show. The small transformer classes claim chosen elements or nodes and give
 * fixed replacements, which the tests then look for in the copy. PropCopyTest holds the shared
 * state, the count of live MAPI blocks taken in SetUp, against which leaks are measured during a
 * test and again in TearDown.
 */
#include "mapi/values/prop_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

// Two values are equal when their serialised forms are.
Bytes Form(const SPropValue& value) {
    // The size is asked for first and the buffer made exactly that long. The result holds bytes
    // instead of pointers, so a form taken before the source is overwritten can still be compared
    // afterwards.
    const std::int32_t size = PropValue::SerializedSize(&value, true);
    if (size < 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(size));
    PropValue::Serialize(&value, out.data(), static_cast<ULONG>(out.size()), true);
    return out;
}

// Source values of every kind the copy handles; they point at this fixture's members.
struct Sources {
    // The array lengths include the terminator: "plain" is five characters in six. Scribble relies
    // on this when it overwrites the text in place.
    char text[6] = "plain";
    char16_t wide[5] = u"wide";
    GUID guid = MakeOleGuid(0x4242);
    BYTE bytes[3] = {7, 8, 9};
    short shorts[2] = {1, -1};
    LONG longs[3] = {10, 20, 30};
    double doubles[1] = {2.5};
    LARGE_INTEGER i8s[2] = {{.QuadPart = 1}, {.QuadPart = -1}};
    FILETIME times[1] = {{1, 2}};
    GUID guids[2] = {MakeOleGuid(1), MakeOleGuid(2)};
    char a[2] = "a";
    char bc[3] = "bc";
    // The string, wide string and binary arrays hold pointers to further members, so a deep copy
    // has to follow two levels here: the array, then what its elements point at.
    LPSTR strings[2] = {a, bc};
    char16_t wx[2] = u"x";
    LPWSTR wides[1] = {wx};
    BYTE one[1] = {1};
    BYTE two[2] = {2, 2};
    SBinary bins[2] = {{1, one}, {2, two}};

    // The values borrow this object's members, so the object must stay alive and in place while
    // they are used. Tests pick values by position: identifiers run from 0x6001 in the order of
    // the calls, so index 9 is 0x600A (the longs), 14 is 0x600F (the strings) and 16 is 0x6011
    // (the binaries). A new value belongs at the end, or those indexes shift.
    std::vector<SPropValue> Values() {
        std::vector<SPropValue> values;
        auto add = [&values](ULONG type, ULONG id, const std::function<void(PV&)>& fill) {
            // Zeroed first, because a fill function sets just the union member that its type uses.
            SPropValue value{};
            value.ulPropTag = PROP_TAG(type, id);
            fill(value.Value);
            values.push_back(value);
        };
        add(PT_LONG, 0x6001, [](PV& v) { v.l = 5; });
        add(PT_BOOLEAN, 0x6002, [](PV& v) { v.b = 1; });
        add(PT_SYSTIME, 0x6003, [](PV& v) { v.ft = {3, 4}; });
        add(PT_STRING8, 0x6004, [this](PV& v) { v.lpszA = text; });
        add(PT_UNICODE, 0x6005, [this](PV& v) { v.lpszW = wide; });
        add(PT_CLSID, 0x6006, [this](PV& v) { v.lpguid = &guid; });
        add(PT_BINARY, 0x6007, [this](PV& v) { v.bin = {3, bytes}; });
        // An empty binary with a null pointer: the copy has to accept it without reading any
        // bytes.
        add(PT_BINARY, 0x6008, [](PV& v) { v.bin = {0, nullptr}; });
        // The count has to match the member array behind it, since the copy has nothing else to
        // tell it where the elements end.
        add(PT_MV_I2, 0x6009, [this](PV& v) { v.MVi = {2, shorts}; });
        add(PT_MV_LONG, 0x600A, [this](PV& v) { v.MVl = {3, longs}; });
        add(PT_MV_DOUBLE, 0x600B, [this](PV& v) { v.MVdbl = {1, doubles}; });
        add(PT_MV_I8, 0x600C, [this](PV& v) { v.MVli = {2, i8s}; });
        add(PT_MV_SYSTIME, 0x600D, [this](PV& v) { v.MVft = {1, times}; });
        add(PT_MV_CLSID, 0x600E, [this](PV& v) { v.MVguid = {2, guids}; });
        add(PT_MV_STRING8, 0x600F, [this](PV& v) { v.MVszA = {2, strings}; });
        add(PT_MV_UNICODE, 0x6010, [this](PV& v) { v.MVszW = {1, wides}; });
        add(PT_MV_BINARY, 0x6011, [this](PV& v) { v.MVbin = {2, bins}; });
        add(PT_ERROR, 0x6012, [](PV& v) { v.err = MAPI_E_NOT_FOUND; });
        return values;
    }

    // Overwrites every byte the values point at.
    void Scribble() {
        // Five bytes leave the terminator at text[5] alone, so the source is still a valid string.
        std::memset(text, 'X', 5);
        wide[0] = u'X';
        std::memset(&guid, 0, sizeof guid);
        bytes[0] = 0;
        longs[0] = 0;
        // a, wx and two are reached through the pointer arrays. Changing them shows whether the
        // copy duplicated the inner strings and bytes as well as the arrays that point at them.
        a[0] = 'Z';
        wx[0] = u'Z';
        two[0] = 0;
        guids[1] = MakeOleGuid(99);
    }
};

// MAPI memory is back where it was after every test; the allocation failures that tests provoke
// are logged, and the log is kept out of the test output.
class PropCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocators go in before the baseline is read and before the test body runs, since
        // the copies and the test transformers allocate through them.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        before_ = mapi::test::LiveBlockCount();
    }
    void TearDown() override {
        // Counted while the allocators are still installed. A block that a test forgot to free, or
        // freed without its chained blocks, fails the test here.
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }
    // Blocks made since SetUp and not yet freed; 0 means that the test holds nothing at this
    // point.
    std::int64_t Live() const { return mapi::test::LiveBlockCount() - before_; }

    testing::ScopedLogCapture log_;

private:
    std::int64_t before_ = 0;
};

TEST_F(PropCopyTest, ArrayCopyIsDeepAndFreedByOneCall) {
    Sources sources;
    const std::vector<SPropValue> values = sources.Values();
    // The forms are taken before the copy and before Scribble. The values vector keeps pointing at
    // the scribbled members, so it could not serve as the reference later.
    std::vector<Bytes> forms;
    for (const SPropValue& value : values) {
        forms.push_back(Form(value));
    }
    SPropValue* copy = nullptr;
    ASSERT_EQ(CopyPropArray(values.data(), static_cast<ULONG>(values.size()), &copy, nullptr), S_OK);
    sources.Scribble();
    for (std::size_t k = 0; k < values.size(); ++k) {
        EXPECT_EQ(Form(copy[k]), forms[k]) << k;
    }
    // More than one block must be live, which shows that the data was allocated separately and
    // makes the next check meaningful: a single free of the top block has to release the chained
    // ones too.
    EXPECT_GT(Live(), 1);
    MAPIFreeBuffer(copy);
    EXPECT_EQ(Live(), 0);
}

TEST_F(PropCopyTest, NullAndEmptyArrays) {
    // The pointer starts as a non-null dummy, so the null checked below must have been written by
    // the call. The count of 3 is ignored when the source is null.
    SPropValue* copy = reinterpret_cast<SPropValue*>(1);
    EXPECT_EQ(CopyPropArray(nullptr, 3, &copy, nullptr), S_OK);
    EXPECT_EQ(copy, nullptr);
    SPropValue none{};
    // Zero values from a non-null source is a different case from a null source: the caller gets a
    // real block and has to free it.
    ASSERT_EQ(CopyPropArray(&none, 0, &copy, nullptr), S_OK);
    EXPECT_NE(copy, nullptr);
    MAPIFreeBuffer(copy);

    SPropValue* single = reinterpret_cast<SPropValue*>(1);
    EXPECT_EQ(CopyPropValueTransformed(nullptr, &single, nullptr, nullptr), S_OK);
    EXPECT_EQ(single, nullptr);
}

TEST_F(PropCopyTest, TypesThatCannotBeCopiedAreRefused) {
    for (ULONG type : {PT_MV_LONG | MV_INSTANCE, PT_PLACEHOLDER, ULONG{0x0008}, PT_SRESTRICT}) {
        SCOPED_TRACE(type);
        // The value stays zeroed, as the type in the tag alone has to lead to the refusal.
        SPropValue value{};
        value.ulPropTag = PROP_TAG(type, 0x6001);
        SPropValue* copy = nullptr;
        EXPECT_EQ(CopyPropValueTransformed(&value, &copy, nullptr, nullptr), MAPI_E_TOO_COMPLEX);
        EXPECT_EQ(copy, nullptr);
        // Checked inside the loop, so that a leak is reported with the type that caused it and not
        // just in TearDown.
        EXPECT_EQ(Live(), 0);
    }
}

// Claims chosen elements (by their number) and replaces them with a fixed one.
class ElementTransformer : public PropertyTransformer {
public:
    // Elements arrive as single values, so the types tested here are the single ones: 20 out of
    // {10, 20, 30} comes as a PT_LONG. A whole multi-valued property falls to the default and is
    // not claimed, which leaves its elements to be offered one by one.
    bool NeedsValueTransform(const SPropValue* value) override {
        switch (PROP_TYPE(value->ulPropTag)) {
            case PT_LONG:
                return value->Value.l == 20;
            case PT_STRING8:
                return std::strcmp(value->Value.lpszA, "bc") == 0;
            case PT_BINARY:
                return value->Value.bin.cb == 1;
            default:
                return false;
        }
    }
    [[nodiscard]] HRESULT TransformProp(const SPropValue* value, SPropValue** out, void* parent) override {
        // Counted before the failure switches, so a call that fails or gives nothing is counted as
        // well.
        ++calls;
        if (failWith != S_OK) {
            *out = nullptr;
            return failWith;
        }
        if (giveNothing) {
            *out = nullptr;
            return S_OK;
        }
        void* block = nullptr;
        // One block holds the value and its data, with the parent passed on so that the
        // replacement is released with the copy. The 8 extra bytes are enough for both uses: "new"
        // takes 4 with its terminator, the binary takes 2.
        HRESULT hr = PrivMAPIAllocate(sizeof(SPropValue) + 8, &block, parent);
        if (FAILED(hr)) {
            return hr;
        }
        auto* result = static_cast<SPropValue*>(block);
        result->ulPropTag = value->ulPropTag;
        // The data begins directly behind the structure, at result + 1.
        auto* data = reinterpret_cast<char*>(result + 1);
        switch (PROP_TYPE(value->ulPropTag)) {
            case PT_LONG:
                result->Value.l = -20;
                break;
            case PT_STRING8:
                std::strcpy(data, "new");
                result->Value.lpszA = data;
                break;
            default:
                std::memcpy(data, "\x55\x66", 2);
                // Two bytes replace a one-byte element, so the copy must take the length from the
                // replacement and not from the source.
                result->Value.bin = {2, reinterpret_cast<LPBYTE>(data)};
                break;
        }
        *out = result;
        return S_OK;
    }

    int calls = 0;
    HRESULT failWith = S_OK;
    bool giveNothing = false;
};

TEST_F(PropCopyTest, TransformerReplacesOnlyTheElementsItClaims) {
    Sources sources;
    const std::vector<SPropValue> values = sources.Values();
    // Positions in the order that Sources::Values builds: the longs, the strings and the binaries.
    const SPropValue& longs = values[9];
    const SPropValue& strings = values[14];
    const SPropValue& bins = values[16];
    ElementTransformer transformer;

    SPropValue* copy = nullptr;
    ASSERT_EQ(CopyPropValueTransformed(&longs, &copy, &transformer, nullptr), S_OK);
    ASSERT_EQ(copy->Value.MVl.cValues, 3u);
    EXPECT_EQ(copy->Value.MVl.lpl[0], 10);
    EXPECT_EQ(copy->Value.MVl.lpl[1], -20);
    EXPECT_EQ(copy->Value.MVl.lpl[2], 30);
    // Only an element was replaced; the property keeps its own multi-valued tag, not the
    // single-value tag the transformer saw.
    EXPECT_EQ(copy->ulPropTag, longs.ulPropTag);
    MAPIFreeBuffer(copy);

    ASSERT_EQ(CopyPropValueTransformed(&strings, &copy, &transformer, nullptr), S_OK);
    EXPECT_STREQ(copy->Value.MVszA.lppszA[0], "a");
    EXPECT_STREQ(copy->Value.MVszA.lppszA[1], "new");
    MAPIFreeBuffer(copy);

    ASSERT_EQ(CopyPropValueTransformed(&bins, &copy, &transformer, nullptr), S_OK);
    // The first binary had 1 byte and is claimed, so its length is now 2. The second had 2 bytes
    // from the start, is not claimed, and keeps its content {2, 2}.
    EXPECT_EQ(copy->Value.MVbin.lpbin[0].cb, 2u);
    EXPECT_EQ(copy->Value.MVbin.lpbin[0].lpb[0], 0x55);
    EXPECT_EQ(copy->Value.MVbin.lpbin[1].cb, 2u);
    EXPECT_EQ(copy->Value.MVbin.lpbin[1].lpb[1], 2);
    MAPIFreeBuffer(copy);
    // One claimed element in each of the three properties: 20, "bc" and the one-byte binary. The
    // unclaimed elements must not reach TransformProp.
    EXPECT_EQ(transformer.calls, 3);

    // A transformer that claims an element but gives nothing, or fails: the copy fails with
    // MAPI_E_TOO_COMPLEX or its error, and leaves nothing behind.
    transformer.giveNothing = true;
    // The pointer still holds the address freed above, so the null checked next shows that a
    // failing copy resets its output.
    EXPECT_EQ(CopyPropValueTransformed(&longs, &copy, &transformer, nullptr), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(copy, nullptr);
    transformer.giveNothing = false;
    transformer.failWith = MAPI_E_NO_ACCESS;
    // In the full array nothing before index 9 is claimed: the long is 5, the string is "plain",
    // and the binaries have 3 and 0 bytes. The failure therefore comes from an element inside a
    // multi-valued property, and what was allocated for the array must be released.
    EXPECT_EQ(CopyPropArrayTransformed(values.data(), static_cast<ULONG>(values.size()), &copy, &transformer,
                                       nullptr),
              MAPI_E_NO_ACCESS);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(Live(), 0);
}

// Claims whole values of type PT_LONG: the array copy takes the transformer's value as it is.
class WholeValueTransformer : public PropertyTransformer {
public:
    bool NeedsValueTransform(const SPropValue* value) override {
        return PROP_TYPE(value->ulPropTag) == PT_LONG;
    }
    // Keeps the identifier but changes the type to PT_I8, so the test can tell that tag and data
    // both come from the replacement. The LL factor makes the multiplication 64 bits wide.
    [[nodiscard]] HRESULT TransformProp(const SPropValue* value, SPropValue** out, void* parent) override {
        void* block = nullptr;
        const HRESULT hr = PrivMAPIAllocate(sizeof(SPropValue), &block, parent);
        if (SUCCEEDED(hr)) {
            *out = static_cast<SPropValue*>(block);
            (*out)->ulPropTag = CHANGE_PROP_TYPE(value->ulPropTag, PT_I8);
            (*out)->Value.li.QuadPart = value->Value.l * 1000LL;
        }
        return hr;
    }
};

TEST_F(PropCopyTest, ArrayCopyTakesTransformedValues) {
    Sources sources;
    const std::vector<SPropValue> values = sources.Values();
    WholeValueTransformer transformer;
    SPropValue* copy = nullptr;
    // Two values suffice: the PT_LONG at index 0 is claimed and 5 becomes 5000, the boolean at
    // index 1 is copied as it is.
    ASSERT_EQ(CopyPropArrayTransformed(values.data(), 2, &copy, &transformer, nullptr), S_OK);
    EXPECT_EQ(copy[0].ulPropTag, PROP_TAG(PT_I8, 0x6001));
    EXPECT_EQ(copy[0].Value.li.QuadPart, 5000);
    EXPECT_EQ(copy[1].ulPropTag, values[1].ulPropTag);
    MAPIFreeBuffer(copy);
}

// The node borrows the value and takes its tag from it, so the value must outlive the node.
SRestriction Property(ULONG relop, SPropValue* value) {
    SRestriction node{};
    node.rt = RES_PROPERTY;
    node.res.resProperty = {relop, value->ulPropTag, value};
    return node;
}

TEST_F(PropCopyTest, RestrictionCopyIsDeep) {
    Sources sources;
    std::vector<SPropValue> values = sources.Values();
    // The tree is an OR over an AND and a COMMENT. The AND holds a string comparison, a binary
    // comparison and an EXIST; the COMMENT holds a NOT and two values. subs[0] hangs under both
    // the AND and the NOT, so the same source node is copied along two paths.
    SRestriction subs[3] = {Property(RELOP_EQ, &values[3]), Property(RELOP_NE, &values[6]), {}};
    subs[2].rt = RES_EXIST;
    subs[2].res.resExist = {0, PR_SUBJECT_W, 0};
    SRestriction notNode{};
    notNode.rt = RES_NOT;
    notNode.res.resNot = {0, &subs[0]};
    SRestriction comment{};
    comment.rt = RES_COMMENT;
    // Two values starting at index 4, the wide string and the GUID, so the copy has to treat the
    // pointer as an array and not as a single value.
    comment.res.resComment = {2, &notNode, &values[4]};
    // The comment node is copied into the array here, so it has to be complete by this line; later
    // changes to it would not reach the tree.
    SRestriction both[2] = {{}, comment};
    both[0].rt = RES_AND;
    both[0].res.resAnd = {3, subs};
    SRestriction root{};
    root.rt = RES_OR;
    root.res.resOr = {2, both};

    SRestriction* copy = nullptr;
    ASSERT_EQ(CopyRestrictionTransformed(&root, &copy, nullptr, nullptr), S_OK);
    // From here on, the original text and bytes can be found only in the copy: "plain" is gone
    // from the source and bytes[0] is 0 where the copy must still have 7.
    sources.Scribble();
    ASSERT_EQ(copy->rt, RES_OR);
    ASSERT_EQ(copy->res.resOr.cRes, 2u);
    const SRestriction& andCopy = copy->res.resOr.lpRes[0];
    ASSERT_EQ(andCopy.rt, RES_AND);
    ASSERT_EQ(andCopy.res.resAnd.cRes, 3u);
    EXPECT_NE(andCopy.res.resAnd.lpRes, subs);
    const SRestriction& first = andCopy.res.resAnd.lpRes[0];
    EXPECT_EQ(first.res.resProperty.relop, RELOP_EQ);
    EXPECT_NE(first.res.resProperty.lpProp, &values[3]);
    EXPECT_STREQ(first.res.resProperty.lpProp->Value.lpszA, "plain");
    EXPECT_EQ(andCopy.res.resAnd.lpRes[1].res.resProperty.lpProp->Value.bin.lpb[0], 7);
    EXPECT_EQ(andCopy.res.resAnd.lpRes[2].res.resExist.ulPropTag, PR_SUBJECT_W);
    const SRestriction& commentCopy = copy->res.resOr.lpRes[1];
    ASSERT_EQ(commentCopy.rt, RES_COMMENT);
    ASSERT_EQ(commentCopy.res.resComment.cValues, 2u);
    EXPECT_EQ(std::u16string(commentCopy.res.resComment.lpProp[0].Value.lpszW), u"wide");
    EXPECT_EQ(commentCopy.res.resComment.lpProp[1].ulPropTag, values[5].ulPropTag);
    ASSERT_EQ(commentCopy.res.resComment.lpRes->rt, RES_NOT);
    EXPECT_STREQ(commentCopy.res.resComment.lpRes->res.resNot.lpRes->res.resProperty.lpProp->Value.lpszA,
                 "plain");
    MAPIFreeBuffer(copy);
}

TEST_F(PropCopyTest, UnknownRestrictionTypesAndTooDeepTreesAreRefused) {
    SRestriction exist{};
    exist.rt = RES_EXIST;
    for (ULONG type : {RES_COUNT, RES_ANNOTATION, ULONG{0xFFFFFFFF}}) {
        SRestriction node{};
        node.rt = type;
        // The valid node comes first, so when the second is refused there may already be a copied
        // sibling to release.
        SRestriction both[2] = {exist, node};
        SRestriction root{};
        root.rt = RES_AND;
        root.res.resAnd = {2, both};
        SRestriction* copy = reinterpret_cast<SRestriction*>(1);
        EXPECT_EQ(CopyRestrictionTransformed(&node, &copy, nullptr, nullptr), MAPI_E_TOO_COMPLEX);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(CopyRestrictionTransformed(&root, &copy, nullptr, nullptr), MAPI_E_TOO_COMPLEX);
        EXPECT_EQ(Live(), 0);
    }

    // A chain of NOT nodes: at the limit it copies, one deeper it is refused.
    std::vector<SRestriction> chain(kRestrictionDepthLimit + 1);
    // The vector has its final size before any address is taken, so the links stay valid. The
    // bound k + 1 keeps the last link at the final element, which becomes the EXIST leaf.
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        chain[k].rt = RES_NOT;
        chain[k].res.resNot = {0, &chain[k + 1]};
    }
    chain.back() = exist;
    SRestriction* copy = nullptr;
    // From chain[0] there are 1025 nodes, 1024 NOT and the leaf. Starting at chain[1] drops one
    // and gives exactly the limit of 1024, so the leaf counts as a level.
    EXPECT_EQ(CopyRestrictionTransformed(&chain[0], &copy, nullptr, nullptr), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(Live(), 0);
    ASSERT_EQ(CopyRestrictionTransformed(&chain[1], &copy, nullptr, nullptr), S_OK);
    MAPIFreeBuffer(copy);
}

// Replaces RES_EXIST nodes by RES_BITMASK ones.
class ExistTransformer : public RestrictionTransformer {
public:
    bool NeedsRestrictionTransform(const SRestriction* node) override { return node->rt == RES_EXIST; }
    // The replacement carries the tag of the EXIST node over, which lets the test recognise it,
    // and needs no further allocation because a bitmask node points at nothing.
    [[nodiscard]] HRESULT TransformRestriction(const SRestriction* node, SRestriction** out,
                                               void* parent) override {
        void* block = nullptr;
        const HRESULT hr = PrivMAPIAllocate(sizeof(SRestriction), &block, parent);
        if (SUCCEEDED(hr)) {
            *out = static_cast<SRestriction*>(block);
            (*out)->rt = RES_BITMASK;
            (*out)->res.resBitMask = {BMR_NEZ, node->res.resExist.ulPropTag, 1};
        }
        return hr;
    }
};

TEST_F(PropCopyTest, RestrictionTransformerRewritesNodes) {
    SRestriction exist{};
    exist.rt = RES_EXIST;
    exist.res.resExist = {0, PR_MESSAGE_FLAGS, 0};
    SRestriction notNode{};
    notNode.rt = RES_NOT;
    notNode.res.resNot = {0, &exist};
    ExistTransformer transformer;
    SRestriction* copy = nullptr;
    ASSERT_EQ(CopyRestrictionTransformed(&notNode, &copy, &transformer, nullptr), S_OK);
    EXPECT_EQ(copy->res.resNot.lpRes->rt, RES_BITMASK);
    EXPECT_EQ(copy->res.resNot.lpRes->res.resBitMask.ulPropTag, PR_MESSAGE_FLAGS);
    MAPIFreeBuffer(copy);
    // Now the claimed node is the root itself: the transformer's node must come back as the top of
    // the copy and still be released by one free, which TearDown confirms.
    ASSERT_EQ(CopyRestrictionTransformed(&exist, &copy, &transformer, nullptr), S_OK);
    EXPECT_EQ(copy->rt, RES_BITMASK);
    MAPIFreeBuffer(copy);
}

// Doubles every identifier that begins with 0xEE.
class DoublingTransformer : public EntryIdTransformer {
public:
    bool IsTransformableEntryId(ULONG size, const BYTE* bytes) override {
        // The size is tested first: the list in the test has an entry of 0 bytes with a null
        // pointer, which must not be read.
        return size > 0 && bytes[0] == 0xEE;
    }
    [[nodiscard]] HRESULT TransformEntryId(ULONG size, const BYTE* bytes, ULONG* outSize, BYTE** outBytes,
                                           void* parent) override {
        void* block = nullptr;
        const HRESULT hr = PrivMAPIAllocate(size * 2, &block, parent);
        if (SUCCEEDED(hr)) {
            // The identifier is written twice, one after the other: {0xEE, 1} becomes {0xEE, 1,
            // 0xEE, 1}. The new length shows that the copy takes both size and bytes from the
            // transformer.
            std::memcpy(block, bytes, size);
            std::memcpy(static_cast<BYTE*>(block) + size, bytes, size);
            *outSize = size * 2;
            *outBytes = static_cast<BYTE*>(block);
        }
        return hr;
    }
};

TEST_F(PropCopyTest, EntryListCopyAndTransform) {
    BYTE first[] = {0xEE, 1};
    BYTE second[] = {0x01, 2, 3};
    // One entry that is claimed, one that is copied unchanged, and one that is empty.
    SBinary entries[] = {{2, first}, {3, second}, {0, nullptr}};
    const ENTRYLIST source{3, entries};
    DoublingTransformer transformer;
    ENTRYLIST* copy = nullptr;
    ASSERT_EQ(CopyEntryListTransformed(&source, &copy, &transformer, nullptr), S_OK);
    ASSERT_EQ(copy->cValues, 3u);
    EXPECT_EQ(Bytes(copy->lpbin[0].lpb, copy->lpbin[0].lpb + copy->lpbin[0].cb), (Bytes{0xEE, 1, 0xEE, 1}));
    EXPECT_EQ(Bytes(copy->lpbin[1].lpb, copy->lpbin[1].lpb + 3), (Bytes{1, 2, 3}));
    EXPECT_NE(copy->lpbin[1].lpb, second);
    EXPECT_EQ(copy->lpbin[2].cb, 0u);
    MAPIFreeBuffer(copy);

    const ENTRYLIST empty{0, nullptr};
    ASSERT_EQ(CopyEntryListTransformed(&empty, &copy, nullptr, nullptr), S_OK);
    EXPECT_EQ(copy->cValues, 0u);
    EXPECT_EQ(copy->lpbin, nullptr);
    MAPIFreeBuffer(copy);
    EXPECT_EQ(CopyEntryListTransformed(nullptr, &copy, nullptr, nullptr), S_OK);
    EXPECT_EQ(copy, nullptr);

    EntryIdTransformer base;
    // Both outputs start with other values, so the 0 and the null below must come from the base
    // method.
    ULONG size = 9;
    BYTE* bytes = first;
    EXPECT_EQ(base.TransformEntryId(2, first, &size, &bytes, nullptr), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(bytes, nullptr);
}

// Every allocation of every copy fails in turn: without a parent nothing is left behind; with
// one, what was made stays chained to it and goes with it.
TEST_F(PropCopyTest, EveryAllocationFailureIsReturnedAndCleanedUp) {
    Sources sources;
    std::vector<SPropValue> values = sources.Values();
    // The multi-valued strings and binaries need the most nested allocations, so failures also
    // strike deep inside a property of a restriction node.
    SRestriction subs[2] = {Property(RELOP_EQ, &values[14]), Property(RELOP_EQ, &values[16])};
    SRestriction root{};
    root.rt = RES_AND;
    root.res.resAnd = {2, subs};
    BYTE id[] = {1, 2, 3};
    SBinary entries[] = {{3, id}, {3, id}};
    const ENTRYLIST list{2, entries};

    // The lambdas give the three copy functions one signature, so that a single loop can drive
    // them.
    const std::vector<std::pair<const char*, std::function<HRESULT(void*, void**)>>> copies = {
        {"array",
         [&](void* parent, void** out) {
             return CopyPropArray(values.data(), static_cast<ULONG>(values.size()),
                                  reinterpret_cast<SPropValue**>(out), parent);
         }},
        {"restriction",
         [&](void* parent, void** out) {
             return CopyRestrictionTransformed(&root, reinterpret_cast<SRestriction**>(out), nullptr, parent);
         }},
        {"entry list",
         [&](void* parent, void** out) {
             return CopyEntryListTransformed(&list, reinterpret_cast<ENTRYLIST**>(out), nullptr, parent);
         }},
    };
    for (const auto& [name, copy] : copies) {
        SCOPED_TRACE(name);
        for (int withParent = 0; withParent < 2; ++withParent) {
            bool succeeded = false;
            // Each round moves the failure one allocation further, until the copy makes fewer than
            // n allocations and succeeds. The bound of 200 ends the loop should that never happen.
            for (int n = 1; !succeeded && n < 200; ++n) {
                SCOPED_TRACE(n);
                void* parent = nullptr;
                if (withParent != 0) {
                    // Allocated before the failure is armed, so that n counts the allocations of
                    // the copy alone.
                    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
                }
                void* out = reinterpret_cast<void*>(1);
                HRESULT hr;
                {
                    // The inner scope ends the injected failure right after the copy, before the
                    // checks and the frees.
                    mapi::test::ScopedAllocationFailure failure(n);
                    hr = copy(parent, &out);
                }
                if (SUCCEEDED(hr)) {
                    succeeded = true;
                    EXPECT_NE(out, nullptr);
                    // With a parent the result is chained to it and must not be freed by itself;
                    // freeing the parent below releases both.
                    if (parent == nullptr) {
                        MAPIFreeBuffer(out);
                    }
                } else {
                    EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
                    EXPECT_EQ(out, nullptr);
                    if (withParent != 0) {
                        // The parent itself accounts for one block. How many partial blocks are
                        // chained to it depends on n, so only the lower bound is fixed.
                        EXPECT_GE(Live(), 1);
                    } else {
                        EXPECT_EQ(Live(), 0);
                    }
                }
                MAPIFreeBuffer(parent);
                EXPECT_EQ(Live(), 0);
            }
            // Without this, a copy that failed in all rounds up to the bound would pass unnoticed.
            EXPECT_TRUE(succeeded);
        }
    }
}

TEST_F(PropCopyTest, TagArrayFunctions) {
    SizedSPropTagArray<5> tags{5, {PR_SUBJECT_A, PR_BODY_W, PR_SUBJECT_W, PR_ENTRYID, PR_SUBJECT_A}};
    // The pointer views the storage of tags, so removals through it can be checked in
    // tags.aulPropTag.
    SPropTagArray* array = tags.AsTagArray();
    // The match is by identifier only: PR_SUBJECT_W is stored at index 2, but PR_SUBJECT_A at
    // index 0 has the same identifier and comes first.
    EXPECT_EQ(PropTagArrayFind(array, PR_SUBJECT_W), 0);
    EXPECT_EQ(PropTagArrayFind(array, PR_BODY_A), 1);
    EXPECT_EQ(PropTagArrayFind(array, PR_MESSAGE_FLAGS), -1);
    EXPECT_EQ(PropTagArrayFind(nullptr, PR_BODY_A), -1);

    // The subject tags at 0, 2 and 4 all go, the last position included, and the two that remain
    // keep their order.
    EXPECT_EQ(PropTagArrayRemoveId(array, PR_SUBJECT_W), 1);
    ASSERT_EQ(array->cValues, 2u);
    EXPECT_EQ(tags.aulPropTag[0], PR_BODY_W);
    EXPECT_EQ(tags.aulPropTag[1], PR_ENTRYID);
    EXPECT_EQ(PropTagArrayRemoveId(array, PR_SUBJECT_W), 0);

    // Index 2 equals the count, the first one out of range, although the storage behind it still
    // has room for five tags.
    EXPECT_EQ(PropTagArrayRemoveAt(array, 2), 0);
    EXPECT_EQ(PropTagArrayRemoveAt(array, 0), 1);
    ASSERT_EQ(array->cValues, 1u);
    EXPECT_EQ(tags.aulPropTag[0], PR_ENTRYID);
    EXPECT_EQ(PropTagArrayRemoveAt(array, 0), 1);
    EXPECT_EQ(array->cValues, 0u);
}

TEST_F(PropCopyTest, BaseTransformersTransformNothing) {
    PropertyTransformer properties;
    RestrictionTransformer restrictions;
    SPropValue value{};
    SRestriction node{};
    EXPECT_FALSE(properties.NeedsTagTransform(PR_SUBJECT_A));
    EXPECT_FALSE(properties.NeedsValueTransform(&value));
    EXPECT_FALSE(restrictions.NeedsRestrictionTransform(&node));
    // The outputs start non-null, so the null checks show that the base methods write them even
    // though they fail.
    SPropValue* out = &value;
    EXPECT_EQ(properties.TransformProp(&value, &out, nullptr), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(out, nullptr);
    SRestriction* outNode = &node;
    EXPECT_EQ(restrictions.TransformRestriction(&node, &outNode, nullptr), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(outNode, nullptr);
}

}  // namespace
}  // namespace sorvan
