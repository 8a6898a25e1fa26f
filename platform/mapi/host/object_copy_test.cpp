/*
 * Checks the generic object copy against in-memory MAPI objects. The base fixture builds a store
 * with a source and a destination message and compares the count of live MAPI blocks before and
 * after each test, so a leaked buffer or reference shows up as a failure. A derived fixture adds
 * recipients, a file attachment and an attached message for the tests about sub-objects. Small
 * helpers write values straight into an object's property bag and read them back as strings, so
 * the checks bypass the interfaces the copy uses. The last test takes the same route through a
 * support object made by the host.
 */
#include "platform/mapi/host/object_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace mapi::host {
namespace {

using mapi::test::MemoryAttach;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::PropBag;

constexpr ULONG kLabel = 0x6601001F;  // a text property of the tests' own

// Callers pass temporaries, so the text pointer is good only until this call returns and the bag
// must not depend on it afterwards. The ASSERT leaves this helper alone: the calling test records
// the failure and carries on.
void SetText(PropBag& props, ULONG tag, const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
    ASSERT_EQ(props.Set(value), S_OK);
}

void SetLong(PropBag& props, ULONG tag, LONG number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = number;
    ASSERT_EQ(props.Set(value), S_OK);
}

// The string serves as a byte container: its size is the length, so zero bytes are kept and no
// terminator is counted. "%PDF-1.4" goes in as 8 bytes.
void SetBinary(PropBag& props, ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    ASSERT_EQ(props.Set(value), S_OK);
}

std::u16string Text(const PropBag& props, ULONG tag) {
    const SPropValue* value = props.Find(tag);
    return value == nullptr ? u"<none>" : std::u16string(reinterpret_cast<const char16_t*>(value->Value.lpszW));
}

std::string Binary(const PropBag& props, ULONG tag) {
    const SPropValue* value = props.Find(tag);
    return value == nullptr ? "<none>"
                            : std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}

// "Name <address> type" of each recipient, in order.
std::vector<std::string> RecipientsOf(const MemoryMessage* message) {
    std::vector<std::string> out;
    for (const auto& recipient : message->Recipients()) {
        std::string line;
        // Each UTF-16 unit is cut to one char, which is right only for the ASCII names and
        // addresses used here.
        for (const char16_t c : Text(*recipient, PR_DISPLAY_NAME_W) + u" <" + Text(*recipient, PR_EMAIL_ADDRESS_W) + u">") {
            line += static_cast<char>(c);
        }
        const SPropValue* type = recipient->Find(PR_RECIPIENT_TYPE);
        out.push_back(line + " " + (type != nullptr ? std::to_string(type->Value.l) : "-"));
    }
    return out;
}

// Adds one recipient through ModifyRecipients, as a MAPI client would. The values point into name
// and address and live in a local vector, so they are valid only during the call and stay owned by
// this helper.
void AddRecipient(MemoryMessage* message, const std::u16string& name, const std::u16string& address, LONG type) {
    std::vector<SPropValue> values(4);
    values[0].ulPropTag = PR_DISPLAY_NAME_W;
    values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(name.c_str()));
    values[1].ulPropTag = PR_EMAIL_ADDRESS_W;
    values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(address.c_str()));
    values[2].ulPropTag = PR_RECIPIENT_TYPE;
    values[2].Value.l = type;
    values[3].ulPropTag = PR_ROWID;
    values[3].Value.l = 77;  // the source's own numbering, which the destination does not take
    // Lays out an ADRLIST with room for exactly one entry: the count, then an ADRENTRY of reserved
    // word 0, 4 values and the pointer to them. ADRLIST itself ends in an array of unspecified
    // length, which cannot be filled as a plain local.
    struct {
        ULONG cEntries;
        ADRENTRY entry;
    } list{1, {0, 4, values.data()}};
    ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, reinterpret_cast<LPADRLIST>(&list)), S_OK);
}

// Fixture with a source message and a destination that already holds a subject and a label. The
// two differ on purpose: the subject shows replacing, the label shows that values the source lacks
// are left alone, and the source's record key and parent show what must not travel.
class ObjectCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be read before the store exists; otherwise the store's own blocks would be part
        // of the baseline and TearDown would compare against the wrong number.
        before_ = mapi::test::LiveBlockCount();
        store_ = MemoryStore::Create();
        source_ = store_->AddMessage(store_->IpmSubtree());
        destination_ = store_->AddMessage(store_->IpmSubtree());
        SetText(source_->Props(), PR_SUBJECT_W, u"Quarterly report");
        SetText(source_->Props(), PR_BODY_W, u"The numbers.");
        SetLong(source_->Props(), PR_IMPORTANCE, 2);
        SetBinary(source_->Props(), PR_RECORD_KEY, "source record key");
        SetBinary(source_->Props(), PR_PARENT_ENTRYID, "source parent");
        SetText(destination_->Props(), PR_SUBJECT_W, u"Old subject");
        SetText(destination_->Props(), kLabel, u"the destination's own");
    }
    void TearDown() override {
        // The store goes first, so that whatever it still holds is given back before the count.
        // The messages are not released one by one: the fixture keeps plain pointers to them and
        // they must not be used after this.
        store_->Release();
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_) << "live MAPI blocks left";
    }

    // Runs CopyObject from source_ to destination_, both as IID_IMessage. Without exclusions it
    // still passes a tag array, with a count of 0, rather than null.
    HRESULT CopyTo(ULONG flags, std::vector<ULONG> excluded = {}, std::vector<IID> interfaces = {},
                   LPSPropProblemArray* problems = nullptr) {
        // Builds an SPropTagArray as a run of ULONGs, the count first and the tags after it:
        // excluding PR_BODY_A gives {1, PR_BODY_A}. The braces matter, since parentheses would
        // make a vector of that many zeros instead of one element holding the count.
        std::vector<ULONG> words{static_cast<ULONG>(excluded.size())};
        words.insert(words.end(), excluded.begin(), excluded.end());
        // The casts to IMessage come before the conversion to LPVOID, so the untyped pointer is
        // the one that IID_IMessage promises. A MemoryMessage pointer passed directly could point
        // at a different base.
        return CopyObject(&IID_IMessage, static_cast<IMessage*>(source_), static_cast<ULONG>(interfaces.size()),
                          interfaces.data(), reinterpret_cast<LPSPropTagArray>(words.data()), &IID_IMessage,
                          static_cast<IMessage*>(destination_), flags, problems);
    }

    // Live MAPI blocks at the start of SetUp, the number TearDown expects to find again.
    std::int64_t before_ = 0;
    MemoryStore* store_ = nullptr;
    // Borrowed from store_: replaced by each SetUp, and dangling once TearDown has released the
    // store.
    MemoryMessage* source_ = nullptr;
    MemoryMessage* destination_ = nullptr;
};

TEST_F(ObjectCopyTest, CopyToTakesTheValuesButNotWhatNamesTheObject) {
    // Taken before the copy, so the later comparison shows that the destination kept its own
    // identifier.
    const std::string destinationId = Binary(destination_->Props(), PR_ENTRYID);
    // An exclusion names a property by identifier, whatever its type.
    ASSERT_EQ(CopyTo(0, {PR_BODY_A}), S_OK);
    EXPECT_EQ(Text(destination_->Props(), PR_SUBJECT_W), u"Quarterly report");
    EXPECT_EQ(destination_->Props().Find(PR_IMPORTANCE)->Value.l, 2);
    // PR_BODY_A is 0x1000001E and PR_BODY_W 0x1000001F. They share the identifier 0x1000 and
    // differ only in the type word, so excluding one keeps out the other.
    EXPECT_EQ(Text(destination_->Props(), PR_BODY_W), u"<none>");
    EXPECT_EQ(Text(destination_->Props(), kLabel), u"the destination's own");
    EXPECT_EQ(Binary(destination_->Props(), PR_ENTRYID), destinationId);
    EXPECT_EQ(Binary(destination_->Props(), PR_RECORD_KEY), "<none>");
    EXPECT_EQ(Binary(destination_->Props(), PR_PARENT_ENTRYID), "<none>");
    EXPECT_EQ(Text(source_->Props(), PR_SUBJECT_W), u"Quarterly report");
}

// MAPI_NOREPLACE keeps what the destination holds; MAPI_MOVE takes the copied values from the
// source, and only those the destination took.
TEST_F(ObjectCopyTest, NoReplaceAndMove) {
    // One round: the flags, then the subject expected on each side and the body expected to remain
    // on the source.
    struct Case {
        ULONG flags;
        std::u16string destinationSubject;
        std::u16string sourceSubject;
        std::u16string sourceBody;
    };
    const Case cases[] = {
        {0, u"Quarterly report", u"Quarterly report", u"The numbers."},
        {MAPI_NOREPLACE, u"Old subject", u"Quarterly report", u"The numbers."},
        {MAPI_MOVE, u"Quarterly report", u"<none>", u"The numbers."},
        {MAPI_MOVE | MAPI_NOREPLACE, u"Old subject", u"Quarterly report", u"The numbers."},
        {MAPI_DECLINE_OK | MAPI_DIALOG, u"Quarterly report", u"Quarterly report", u"The numbers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // A round with MAPI_MOVE takes the subject off the source and most rounds overwrite the
        // destination's, so both are put back before each copy.
        SetText(source_->Props(), PR_SUBJECT_W, u"Quarterly report");
        SetText(destination_->Props(), PR_SUBJECT_W, u"Old subject");
        // With MAPI_NOREPLACE a body the destination already held would be skipped and its refusal
        // never seen. Removing it makes every round try the body and meet the same single problem.
        destination_->Props().Remove(PR_BODY_W);
        // The body is refused: with MAPI_MOVE it stays on the source.
        destination_->RefuseProp(PR_BODY_W, MAPI_E_NO_ACCESS);
        LPSPropProblemArray problems = nullptr;
        // A refused value is a problem, not a failure: the copy still returns S_OK and the refusal
        // appears only in the list.
        ASSERT_EQ(CopyTo(c.flags, {}, {}, &problems), S_OK);
        EXPECT_EQ(Text(destination_->Props(), PR_SUBJECT_W), c.destinationSubject);
        EXPECT_EQ(Text(source_->Props(), PR_SUBJECT_W), c.sourceSubject);
        EXPECT_EQ(Text(source_->Props(), PR_BODY_W), c.sourceBody);
        ASSERT_NE(problems, nullptr);
        // Exactly one, even with MAPI_NOREPLACE: the subject that was skipped because the
        // destination holds one is not reported.
        ASSERT_EQ(problems->cProblem, 1U);
        EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_BODY_W);
        EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NO_ACCESS);
        // The list belongs to the caller. A block left here would fail the count in TearDown.
        MAPIFreeBuffer(problems);
    }
}

// A value too big for GetProps goes as a stream; one that cannot go so is a problem, the rest
// is copied.
TEST_F(ObjectCopyTest, LargeValuesGoAsStreams) {
    // 300 * 1024 is 307200 bytes. Comparing the whole value afterwards would reveal a stream copy
    // that stopped early or lost a piece.
    const std::string big(300 * 1024, 'x');
    SetBinary(source_->Props(), PR_RTF_COMPRESSED, big);
    source_->ReportTooLarge(PR_RTF_COMPRESSED);
    // The body is only 12 characters long. The answer GetProps gives, not the real size, is what
    // sends a value through a stream, and here it covers a text property beside the binary one.
    source_->ReportTooLarge(PR_BODY_W);
    source_->ReportTooLarge(PR_IMPORTANCE);  // a number has no stream
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(CopyTo(0, {}, {}, &problems), S_OK);
    EXPECT_EQ(Binary(destination_->Props(), PR_RTF_COMPRESSED), big);
    EXPECT_EQ(Text(destination_->Props(), PR_BODY_W), u"The numbers.");
    EXPECT_EQ(Text(destination_->Props(), PR_SUBJECT_W), u"Quarterly report");
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1U);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_IMPORTANCE);
    // The failed stream of one value neither stops the copy nor changes its S_OK: the subject, the
    // body and the large binary have arrived all the same.
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NO_SUPPORT);
    MAPIFreeBuffer(problems);
    // Without an out pointer the problems are dropped, not leaked.
    EXPECT_EQ(CopyTo(0), S_OK);
}

// Adds sub-objects to the base fixture. The source gets recipients Bob and Carl, attachment 0 with
// plain bytes and attachment 1 with a message that has a recipient and an attachment of its own;
// the destination gets one old recipient. Tests pick the attachments by these positions, so the
// order of creation must stay.
class MessageCopyTest : public ObjectCopyTest {
protected:
    void SetUp() override {
        // Has to run first, since it creates the messages that everything below adds to.
        ObjectCopyTest::SetUp();
        AddRecipient(source_, u"Bob", u"bob@example.org", MAPI_TO);
        AddRecipient(source_, u"Carl", u"carl@example.net", MAPI_CC);
        AddRecipient(destination_, u"Old", u"old@example.com", MAPI_BCC);
        MemoryAttach* file = source_->AddAttachment();
        SetLong(file->Props(), PR_ATTACH_METHOD, ATTACH_BY_VALUE);
        SetText(file->Props(), PR_DISPLAY_NAME_W, u"report.pdf");
        SetBinary(file->Props(), PR_ATTACH_DATA_BIN, "%PDF-1.4");
        MemoryAttach* forwarded = source_->AddAttachment();
        SetLong(forwarded->Props(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
        SetText(forwarded->Props(), PR_DISPLAY_NAME_W, u"Inner");
        LPUNKNOWN unknown = nullptr;
        // Creates the attached message. The reference handed out is released at once, and the
        // message is reached through Embedded() from then on, held by its attachment.
        ASSERT_EQ(forwarded->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &unknown),
                  S_OK);
        unknown->Release();
        MemoryMessage* inner = forwarded->Embedded();
        SetText(inner->Props(), PR_SUBJECT_W, u"Inner");
        AddRecipient(inner, u"Dora", u"dora@example.com", MAPI_TO);
        MemoryAttach* innerFile = inner->AddAttachment();
        // Content two levels down, which arrives on the destination only if the copy goes into the
        // attached message and not just to it.
        SetBinary(innerFile->Props(), PR_ATTACH_DATA_BIN, "inner bytes");
    }
};

TEST_F(MessageCopyTest, RecipientsAndAttachmentsComeAlongUnlessExcluded) {
    // One round: the flags and exclusions to pass, then whether the source's recipients, its
    // attachments and the attached message are expected on the destination. Without attachments
    // there can be no attached message, so embedded is false wherever attachments is.
    struct Case {
        const char* what;
        ULONG flags;
        std::vector<ULONG> excluded;
        std::vector<IID> interfaces;
        bool recipients;
        bool attachments;
        bool embedded;
    };
    const Case cases[] = {
        {"everything", 0, {}, {}, true, true, true},
        // the message's own recipients: an attached message is copied whole
        {"no recipients", 0, {PR_MESSAGE_RECIPIENTS}, {}, false, true, true},
        {"no attachments", 0, {PR_MESSAGE_ATTACHMENTS}, {}, true, false, false},
        {"no attachment objects", 0, {}, {IID_IAttachment}, true, false, false},
        {"properties only", 0, {}, {IID_IMessage}, false, false, false},
        {"recipients kept", MAPI_NOREPLACE, {}, {}, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from new objects, because copied recipients and attachments would
        // otherwise carry over. Calling TearDown by hand also checks each round for leaks; the
        // last SetUp is matched by the framework's own TearDown.
        TearDown();
        SetUp();
        ASSERT_EQ(CopyTo(c.flags, c.excluded, c.interfaces), S_OK);
        // The trailing numbers are the recipient types: MAPI_TO is 1, MAPI_CC 2 and MAPI_BCC 3.
        // Where recipients are copied, Old must be gone, since they replace the list and do not
        // extend it.
        const std::vector<std::string> copied{"Bob <bob@example.org> 1", "Carl <carl@example.net> 2"};
        const std::vector<std::string> own{"Old <old@example.com> 3"};
        EXPECT_EQ(RecipientsOf(destination_), c.recipients ? copied : own);
        ASSERT_EQ(destination_->Attachments().size(), c.attachments ? 2U : 0U);
        // The checks below index into the attachments, so rounds that expect none end here.
        if (!c.attachments) {
            continue;
        }
        const MemoryAttach* file = destination_->Attachments()[0];
        EXPECT_EQ(Binary(file->Props(), PR_ATTACH_DATA_BIN), "%PDF-1.4");
        EXPECT_EQ(Text(file->Props(), PR_DISPLAY_NAME_W), u"report.pdf");
        // Saved exactly once, so the copy neither forgets SaveChanges nor repeats it.
        EXPECT_EQ(file->SaveCount(), 1);
        const MemoryMessage* inner = destination_->Attachments()[1]->Embedded();
        ASSERT_EQ(inner != nullptr, c.embedded);
        if (c.embedded) {
            // The destination must have a message of its own. Sharing the source's would pass the
            // content checks but tie the two together.
            EXPECT_NE(inner, source_->Attachments()[1]->Embedded());
            EXPECT_EQ(Text(inner->Props(), PR_SUBJECT_W), u"Inner");
            // Holds in the "no recipients" round too, where the exclusion reaches only the outer
            // message.
            EXPECT_EQ(RecipientsOf(inner), std::vector<std::string>{"Dora <dora@example.com> 1"});
            ASSERT_EQ(inner->Attachments().size(), 1U);
            EXPECT_EQ(Binary(inner->Attachments()[0]->Props(), PR_ATTACH_DATA_BIN), "inner bytes");
            EXPECT_EQ(inner->SaveCount(), 1);
        }
    }
}

// Attached messages nest at most kMaxCopyDepth deep; a deeper chain is refused rather than
// followed without bound.
TEST_F(ObjectCopyTest, AttachedMessagesNestBoundedly) {
    // Tries both sides of the limit: 32 attached messages below the source succeed and 33 fail.
    for (const int levels : {kMaxCopyDepth, kMaxCopyDepth + 1}) {
        SCOPED_TRACE(levels);
        TearDown();
        SetUp();
        MemoryMessage* message = source_;
        // Builds the chain downwards: each turn adds an attachment to the current message, creates
        // a message in it and steps into that one. After the loop, message is the innermost.
        for (int level = 0; level < levels; ++level) {
            MemoryAttach* attach = message->AddAttachment();
            SetLong(attach->Props(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
            LPUNKNOWN unknown = nullptr;
            ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE, &unknown), S_OK);
            unknown->Release();
            message = attach->Embedded();
        }
        SetText(message->Props(), PR_SUBJECT_W, u"deepest");
        if (levels > kMaxCopyDepth) {
            EXPECT_EQ(CopyTo(0), MAPI_E_TOO_COMPLEX);
            // What a refused copy leaves on the destination is not examined; the next TearDown, by
            // hand or by the framework, still checks that nothing leaked.
            continue;
        }
        ASSERT_EQ(CopyTo(0), S_OK);
        const MemoryMessage* copy = destination_;
        // Walks the copy as deep as the source was built. Exactly one attachment at each level
        // shows that none was lost or doubled on the way.
        for (int level = 0; level < levels; ++level) {
            ASSERT_EQ(copy->Attachments().size(), 1U);
            copy = copy->Attachments()[0]->Embedded();
            ASSERT_NE(copy, nullptr);
        }
        EXPECT_EQ(Text(copy->Props(), PR_SUBJECT_W), u"deepest");
    }
}

// An attachment copied by itself: PR_ATTACH_DATA_OBJ names its message.
TEST_F(MessageCopyTest, AnAttachmentsMessageUnlessExcluded) {
    for (const bool excluded : {false, true}) {
        SCOPED_TRACE(excluded);
        MemoryAttach* target = destination_->AddAttachment();
        // The tag is stored in both rounds, but a count of 0 makes the array empty, so only the
        // count decides whether the message is excluded.
        SizedSPropTagArray<1> exclude{excluded ? 1U : 0U, {PR_ATTACH_DATA_OBJ}};
        // Attachment 1 is the one with the message. Both sides are given as IID_IAttachment, which
        // is what lets the message come along with the attachment's values.
        ASSERT_EQ(CopyObject(&IID_IAttachment, static_cast<IAttach*>(source_->Attachments()[1]), 0, nullptr,
                             exclude.AsTagArray(), &IID_IAttachment, static_cast<IAttach*>(target), 0, nullptr),
                  S_OK);
        EXPECT_EQ(Text(target->Props(), PR_DISPLAY_NAME_W), u"Inner");
        ASSERT_EQ(target->Embedded() != nullptr, !excluded);
        if (!excluded) {
            EXPECT_EQ(RecipientsOf(target->Embedded()), std::vector<std::string>{"Dora <dora@example.com> 1"});
        }
    }
}

TEST_F(MessageCopyTest, CopyPropsTakesTheNamedValuesAndSubObjects) {
    // The order counts, because a problem is reported by its position here: PR_ENTRYID is at index
    // 1. PR_DISPLAY_TO_W stands for a value the source does not hold.
    SizedSPropTagArray<4> include{4, {PR_SUBJECT_W, PR_ENTRYID, PR_MESSAGE_RECIPIENTS, PR_DISPLAY_TO_W}};
    const std::string destinationId = Binary(destination_->Props(), PR_ENTRYID);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(CopyObjectProps(&IID_IMessage, static_cast<IMessage*>(source_), include.AsTagArray(), &IID_IMessage,
                              static_cast<IMessage*>(destination_), 0, &problems),
              S_OK);
    EXPECT_EQ(Text(destination_->Props(), PR_SUBJECT_W), u"Quarterly report");
    EXPECT_EQ(Text(destination_->Props(), PR_BODY_W), u"<none>");
    EXPECT_EQ(Binary(destination_->Props(), PR_ENTRYID), destinationId);
    // Two and not three: Bob and Carl took the place of Old instead of joining it.
    EXPECT_EQ(RecipientsOf(destination_).size(), 2U);
    // The source has attachments, but their tag was not among those given. The second call below
    // names it and gets both.
    EXPECT_TRUE(destination_->Attachments().empty());
    // The identity asked for is refused; a tag the source lacks is no problem.
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1U);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 1U);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_ENTRYID);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);

    SizedSPropTagArray<1> attachments{1, {PR_MESSAGE_ATTACHMENTS}};
    ASSERT_EQ(CopyObjectProps(&IID_IMessage, static_cast<IMessage*>(source_), attachments.AsTagArray(),
                              &IID_IMessage, static_cast<IMessage*>(destination_), 0, nullptr),
              S_OK);
    EXPECT_EQ(destination_->Attachments().size(), 2U);
}

TEST_F(ObjectCopyTest, RefusedArguments) {
    // An address no allocation returns and that is never followed. It serves only to show that
    // refused calls overwrite the caller's pointer with null.
    auto* poison = reinterpret_cast<LPSPropProblemArray>(0x1);
    LPSPropProblemArray problems = poison;
    // Typed as IMessage so that each conversion to LPVOID below passes the interface its
    // identifier names.
    IMessage* source = source_;
    IMessage* destination = destination_;
    SizedSPropTagArray<1> include{1, {PR_SUBJECT_W}};
    struct Case {
        const char* what;
        HRESULT result;
        HRESULT got;
    };
    // The calls run while this array is built, in row order and all with the same problems
    // pointer; the loop afterwards only compares results. The first row names one object through
    // two interfaces, so the refusal cannot depend on the interface identifiers being equal.
    const Case cases[] = {
        {"the same object", MAPI_E_NO_ACCESS,
         CopyObject(&IID_IMessage, source, 0, nullptr, nullptr, &IID_IMAPIProp, static_cast<IMAPIProp*>(source), 0,
                    &problems)},
        {"no source", MAPI_E_INVALID_PARAMETER,
         CopyObject(&IID_IMessage, nullptr, 0, nullptr, nullptr, &IID_IMessage, destination, 0, &problems)},
        {"no interface", MAPI_E_INVALID_PARAMETER,
         CopyObject(nullptr, source, 0, nullptr, nullptr, &IID_IMessage, destination, 0, &problems)},
        {"interfaces without a list", MAPI_E_INVALID_PARAMETER,
         CopyObject(&IID_IMessage, source, 2, nullptr, nullptr, &IID_IMessage, destination, 0, &problems)},
        {"an unknown flag", MAPI_E_UNKNOWN_FLAGS,
         CopyObject(&IID_IMessage, source, 0, nullptr, nullptr, &IID_IMessage, destination, 0x100, &problems)},
        {"no tags to copy", MAPI_E_INVALID_PARAMETER,
         CopyObjectProps(&IID_IMessage, source, nullptr, &IID_IMessage, destination, 0, &problems)},
        {"props to itself", MAPI_E_NO_ACCESS,
         CopyObjectProps(&IID_IMessage, source, include.AsTagArray(), &IID_IMessage, source, 0, &problems)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.result);
    }
    EXPECT_EQ(problems, nullptr);
    // No refused call reached the point of writing: the destination still has its first subject.
    EXPECT_EQ(Text(destination_->Props(), PR_SUBJECT_W), u"Old subject");
}

// Sub-objects go only between two objects of the same kind; a source that fails is the result.
TEST_F(MessageCopyTest, PlainDestinationsAndFailingSources) {
    // A third message, so that destination_ stays untouched for the failing copy further down.
    MemoryMessage* plain = store_->AddMessage(store_->IpmSubtree());
    // The destination is taken as a plain property object: only values go.
    ASSERT_EQ(CopyObject(&IID_IMessage, static_cast<IMessage*>(source_), 0, nullptr, nullptr, &IID_IMAPIProp,
                         static_cast<IMAPIProp*>(static_cast<IMessage*>(plain)), 0, nullptr),
              S_OK);
    EXPECT_EQ(Text(plain->Props(), PR_SUBJECT_W), u"Quarterly report");
    // The source has two recipients, yet none went: one side being an IMessage is not enough.
    EXPECT_TRUE(plain->Recipients().empty());
    // A source whose values cannot be read: its failure, nothing written.
    source_->FailGetProps(MAPI_E_CALL_FAILED);
    EXPECT_EQ(CopyTo(0), MAPI_E_CALL_FAILED);
    // Passing S_OK ends the forced failure, so the source can be read again.
    source_->FailGetProps(S_OK);
    EXPECT_EQ(Text(destination_->Props(), PR_SUBJECT_W), u"Old subject");
}

// Works without the fixture, with a host and store of its own. The two calls complement each
// other: DoCopyTo takes all but the body, then DoCopyProps moves only the body.
TEST(SupportCopyTest, DoCopyToAndDoCopyPropsGoThroughTheSupportObject) {
    // Declared first and so destroyed last, after the support object it made has been released.
    MapiHost host;
    MemoryStore* store = MemoryStore::Create();
    MemoryMessage* source = store->AddMessage(store->IpmSubtree());
    MemoryMessage* destination = store->AddMessage(store->IpmSubtree());
    SetText(source->Props(), PR_SUBJECT_W, u"via support");
    SetText(source->Props(), PR_BODY_W, u"body");
    CSupport* support = host.NewSupport(SupportKind::kStore, "demo", MAPIUID{}, MAPI_STORE_PROVIDER);
    SizedSPropTagArray<1> body{1, {PR_BODY_W}};
    EXPECT_EQ(support->DoCopyTo(&IID_IMessage, static_cast<IMessage*>(source), 0, nullptr, body.AsTagArray(), 0,
                                nullptr, &IID_IMessage, static_cast<IMessage*>(destination), MAPI_DECLINE_OK, nullptr),
              S_OK);
    EXPECT_EQ(Text(destination->Props(), PR_SUBJECT_W), u"via support");
    EXPECT_EQ(Text(destination->Props(), PR_BODY_W), u"<none>");
    EXPECT_EQ(support->DoCopyProps(&IID_IMessage, static_cast<IMessage*>(source), body.AsTagArray(), 0, nullptr,
                                   &IID_IMessage, static_cast<IMessage*>(destination), MAPI_MOVE, nullptr),
              S_OK);
    EXPECT_EQ(Text(destination->Props(), PR_BODY_W), u"body");
    // MAPI_MOVE went through the support object to the copy: the body now exists only on the
    // destination.
    EXPECT_EQ(Text(source->Props(), PR_BODY_W), u"<none>");
    // The support object also records which of its methods were used.
    EXPECT_TRUE(support->Called("DoCopyTo"));
    EXPECT_TRUE(support->Called("DoCopyProps"));
    support->Release();
    store->Release();
}

}  // namespace
}  // namespace mapi::host
