// The attachment-names builder over messages of a real local store file: names once each (a name
// inside another counts as present), missing columns, no attachments, more rows than one read
// gives, and the text's limit. A download from a message without the server's content id.
#include "mapi/offline/message_copy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;
using mapi::localstore::test::SetTextProp;

// The low word, 0x001F, is the Unicode string type, so this column takes its text through
// SetTextProp like the other five.
constexpr ULONG kLongPathnameTag = 0x370D001F;

// The six name columns of one attachment, in the builder's column order; nullopt: not set.
struct AttachNames {
    std::optional<std::u16string> fileName;
    std::optional<std::u16string> extension;
    std::optional<std::u16string> longFileName;
    std::optional<std::u16string> pathName;
    std::optional<std::u16string> longPathName;
    std::optional<std::u16string> displayName;
};

// Each test gets a directory and a store file of its own. A message goes through three instances:
// SavedMessage writes it, BuildAndRead changes it on a second one and reads it from a third, so a
// test sees only what was really saved.
class AttachmentNamesTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the helpers can use store_ and
    // folder_ without checking them.
    void SetUp() override {
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/local.db", {}, &store_), S_OK);
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &folder_), S_OK);
    }

    // A saved message with the attachments; its entry ID.
    std::vector<BYTE> SavedMessage(const std::vector<AttachNames>& attachments) {
        // The checks in this helper are EXPECT and not ASSERT because gtest's fatal checks return
        // without a value, which a function with a result cannot do.
        Ref<IMessage> message;
        EXPECT_EQ(folder_->CreateMessage(nullptr, 0, &message), S_OK);
        EXPECT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"with attachments"), S_OK);
        for (const AttachNames& names : attachments) {
            Ref<IAttach> attach;
            ULONG number = 0;
            EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
            // The pairs point at the optionals rather than copying the strings; names outlives the
            // array, so the pointers stay valid through the loop.
            const std::pair<ULONG, const std::optional<std::u16string>*> columns[] = {
                {PR_ATTACH_FILENAME_W, &names.fileName},          {PR_ATTACH_EXTENSION_W, &names.extension},
                {PR_ATTACH_LONG_FILENAME_W, &names.longFileName}, {PR_ATTACH_PATHNAME_W, &names.pathName},
                {kLongPathnameTag, &names.longPathName},          {PR_DISPLAY_NAME_W, &names.displayName},
            };
            for (const auto& column : columns) {
                // Unset and empty are different inputs: nullopt leaves the column missing on the
                // attachment, while an empty string is written as a value of length zero.
                if (column.second->has_value()) {
                    EXPECT_EQ(SetTextProp(attach.get(), column.first, **column.second), S_OK);
                }
            }
            // An attachment's own save only hands it to the message; the message's save below
            // makes it permanent. Without this call the message would be stored without the
            // attachment.
            EXPECT_EQ(attach->SaveChanges(0), S_OK);
        }
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }

    // Builds the names on the stored message, saves it and reads the value back from a fresh
    // instance; nullopt when the property is not there.
    std::optional<std::u16string> BuildAndRead(const std::vector<BYTE>& id) {
        {
            // The inner block ends this instance before the message is opened again, so the read
            // below cannot be answered from its unsaved state.
            Ref<IMessage> message;
            EXPECT_EQ(Open(id, MAPI_MODIFY, message), S_OK);
            EXPECT_EQ(UpdateAttachmentNames(message.get()), S_OK);
            EXPECT_EQ(message->SaveChanges(0), S_OK);
        }
        Ref<IMessage> reopened;
        EXPECT_EQ(Open(id, 0, reopened), S_OK);
        LPSPropValue value = nullptr;
        // Any failure to read becomes nullopt, which differs from an empty text. The case without
        // attachments expects u"", so it passes only if the builder really sets the property.
        if (FAILED(HrGetOneProp(reopened.get(), kAttachNamesTag, &value))) {
            return std::nullopt;
        }
        // The text is copied out before the buffer that holds it is freed.
        std::u16string text = value->Value.lpszW;
        MAPIFreeBuffer(value);
        return text;
    }

private:
    // The two casts only fit OpenEntry's signature: it takes a non-const entry ID and returns the
    // object through an IUnknown pointer. BuildAndRead passes MAPI_MODIFY for the instance it
    // writes and 0 for the one it only reads.
    HRESULT Open(const std::vector<BYTE>& id, ULONG flags, Ref<IMessage>& message) {
        ULONG type = 0;
        return store_->OpenEntry(static_cast<ULONG>(id.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags,
                                 &type, reinterpret_cast<LPUNKNOWN*>(&message));
    }

    // Declared first and so destroyed last: the folder and the store are let go before the
    // directory with the database file is removed. Windows does not normally delete a file that is
    // still open.
    win32::test::TemporaryDirectory directory_;
    Ref<IMsgStore> store_;
    Ref<IMAPIFolder> folder_;
};

// Formats n and pads the result with 'x' up to width; a width of 0 pads nothing. Numbered("%04d-",
// 7, 250) gives "0007-" and 245 times 'x'. The formatted part must fit 31 characters, and each
// char becomes one char16_t, so the format has to stay ASCII.
std::u16string Numbered(const char* format, int n, std::size_t width = 0) {
    char text[32];
    std::snprintf(text, sizeof text, format, n);
    std::u16string result(text, text + std::char_traits<char>::length(text));
    if (result.size() < width) {
        result.append(width - result.size(), u'x');
    }
    return result;
}

// The separator stands before every name, the first included, so each text that is not empty
// starts with "; ". The check looks for the new name in the text built so far, not the other way
// round: ".pdf" is found in "; report.pdf" and dropped, but "C:\b\BUDGET~1.XLS" is added although
// the text already holds its last part. Case counts, so ".xls" is not found in "BUDGET~1.XLS".
TEST_F(AttachmentNamesTest, EachNameOnceInColumnAndAttachmentOrder) {
    const struct {
        const char* what;
        std::vector<AttachNames> attachments;
        std::u16string expected;
    } cases[] = {
        {"no attachments", {}, u""},
        {"the same text in three columns, its extension inside it",
         {{u"report.pdf", u".pdf", u"report.pdf", {}, {}, u"report.pdf"}},
         u"; report.pdf"},
        {"every column different",
         {{u"BUDGET~1.XLS", u".xls", u"budget 2026.xlsx", u"C:\\b\\BUDGET~1.XLS",
           u"C:\\books\\budget 2026.xlsx", u"Budget"}},
         u"; BUDGET~1.XLS; .xls; budget 2026.xlsx; C:\\b\\BUDGET~1.XLS; C:\\books\\budget 2026.xlsx; Budget"},
        {"a later attachment's name inside an earlier one's, and case counts",
         {{{}, {}, u"minutes of May.docx", {}, {}, {}}, {u"minutes", {}, {}, {}, {}, u"Minutes"}},
         u"; minutes of May.docx; Minutes"},
        {"an attachment without names between two with",
         {{u"a.txt", {}, {}, {}, {}, {}}, {}, {{}, {}, {}, {}, {}, u"b.txt"}},
         u"; a.txt; b.txt"},
        {"an empty name adds nothing", {{u"", {}, {}, {}, {}, u"shown"}}, u"; shown"},
    };
    // The cases share one folder, but each works on a message of its own, found again by its entry
    // ID.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<BYTE> id = SavedMessage(c.attachments);
        EXPECT_EQ(BuildAndRead(id), c.expected);
    }
}

// 130 attachments: the table gives them in two reads.
TEST_F(AttachmentNamesTest, MoreAttachmentsThanOneReadGives) {
    std::vector<AttachNames> attachments(130);
    std::u16string expected;
    // All 130 names differ and none lies inside another, so each must appear, in index order. A
    // batch of rows that was dropped or taken out of order would change the text.
    for (int i = 0; i < 130; ++i) {
        attachments[i].longFileName = Numbered("file-%03d.bin", i);
        expected += u"; " + *attachments[i].longFileName;
    }
    const std::vector<BYTE> id = SavedMessage(attachments);
    EXPECT_EQ(BuildAndRead(id), expected);
}

// Names that would pass the limit are left out, and a short one after them still fits.
TEST_F(AttachmentNamesTest, TextStopsAtItsLimit) {
    constexpr std::size_t kNameLength = 250;
    // A name costs its 250 characters and the two of the separator, 252 in all, and the division
    // rounds down. With a limit of 1000, for example, 3 names would take 756 and leave 244, too
    // little for a fourth.
    const std::size_t fitting = kAttachNamesLimit / (kNameLength + 2);
    // The three extra attachments carry names that no longer fit. More than one is needed to show
    // that leaving a name out does not end the walk.
    std::vector<AttachNames> attachments(fitting + 3);
    std::u16string expected;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        attachments[i].fileName = Numbered("%04d-", static_cast<int>(i), kNameLength);
        if (i < fitting) {
            expected += u"; " + *attachments[i].fileName;
        }
    }
    // The last attachment has both a name that does not fit and this short one, so the builder
    // must go on to the next column after leaving one out. The long names hold only digits, '-'
    // and 'x', so "z" is not yet present in the text.
    attachments.back().displayName = u"z";
    expected += u"; z";
    // Guards the test's own arithmetic: "; z" needs three characters after the last fitting name.
    // A limit that leaves fewer stops the test here instead of failing the comparison below.
    ASSERT_LE(expected.size(), kAttachNamesLimit);
    const std::vector<BYTE> id = SavedMessage(attachments);
    EXPECT_EQ(BuildAndRead(id), expected);
}

// A failing attachment table, which a local store file does not give, is the result and sets
// nothing; the same message with a working table gets the empty text.
TEST(AttachmentNamesFailureTest, FailingTableIsTheResult) {
    EXPECT_EQ(UpdateAttachmentNames(nullptr), MAPI_E_INVALID_PARAMETER);
    Ref<IMsgStore> store(mapi::test::MemoryStore::Create());
    Ref<IMAPIFolder> folder;
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(store.get(), &folder), S_OK);
    Ref<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    // The cast holds because the message comes from a MemoryStore; a message of the local store
    // has no such switch.
    auto* memory = static_cast<mapi::test::MemoryMessage*>(message.get());
    memory->FailTables(MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(UpdateAttachmentNames(message.get()), MAPI_E_NETWORK_ERROR);
    LPSPropValue value = nullptr;
    // Checks that the failure came before anything was set, so a caller that goes on to save does
    // not store a partial or empty list.
    EXPECT_EQ(HrGetOneProp(message.get(), kAttachNamesTag, &value), MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(value);
    memory->FailTables(S_OK);
    ASSERT_EQ(UpdateAttachmentNames(message.get()), S_OK);
    // The pointer was freed above; clearing it keeps a failed read from leaving the old address
    // behind for the next free.
    value = nullptr;
    ASSERT_EQ(HrGetOneProp(message.get(), kAttachNamesTag, &value), S_OK);
    EXPECT_EQ(std::u16string(value->Value.lpszW), u"");
    MAPIFreeBuffer(value);
}

// A download from a message without the server's content id (a local message stands in for the
// server's: the routine reads only what a message holds): the recipients, body and attachments
// count as changed at every download and are copied each time, their local ids left as they were;
// the properties, whose id agrees, are not. No logon gives an address book here: the recipients are
// copied unresolved all the same.
TEST(MessageDownloadTest, AMissingContentIdCopiesTheContentAtEveryDownload) {
    // Set before any buffer is made, so that what the helpers allocate and what this test frees
    // with MAPIFreeBuffer belong to the same allocator.
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    win32::test::TemporaryDirectory directory;
    Ref<IMsgStore> store;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory.Path() + "/local.db", {}, &store), S_OK);
    Ref<IMAPIFolder> folder;
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(store.get(), &folder), S_OK);
    ProfileContext context;
    context.AttachStore(ProfileContext::kOfflineStore, store.get());
    // Makes a saved message and hands it to held. An ASSERT in here leaves only the lambda, not
    // the test. The save keeps the message open for writing, because the loop below goes on
    // changing the server's message and downloading into the local one.
    const auto message = [&](const char16_t* subject, const char16_t* body, std::vector<SPropValue> ids,
                             MapiMessagePtr* held) {
        LPMESSAGE made = nullptr;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &made), S_OK);
        EXPECT_EQ(SetTextProp(made, PR_SUBJECT_W, subject), S_OK);
        EXPECT_EQ(SetTextProp(made, PR_BODY_W, body), S_OK);
        if (!ids.empty()) {
            EXPECT_EQ(made->SetProps(static_cast<ULONG>(ids.size()), ids.data(), nullptr), S_OK);
        }
        ASSERT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(held->FromMessage(made, false, true), S_OK);
    };
    const auto id = [](ULONG tag, ULONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ul = value;
        return v;
    };
    // Gives an empty text when the property is missing or comes back under another tag, so a value
    // that was not copied shows as a mismatch and not as a crash.
    const auto text = [](LPMESSAGE object, ULONG tag) {
        LPSPropValue value = nullptr;
        std::u16string read;
        if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
            read = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        }
        MAPIFreeBuffer(value);
        return read;
    };
    MapiMessagePtr server;
    // The server's message has only a modification id, 5. The local one below records 5 for its
    // properties, which agrees, and 7 for recipients, body and attachments, for which the server
    // offers no content id.
    message(u"Server", u"first body", {id(PR_MESSAGE_MODIFICATION_ID, 5)}, &server);
    {
        SPropValue row[] = {id(PR_RECIPIENT_TYPE, MAPI_TO), {}, {}};
        row[1].ulPropTag = PR_ADDRTYPE_W;
        row[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
        row[2].ulPropTag = PR_EMAIL_ADDRESS_W;
        row[2].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"bob@x.org"));
        // The list and each entry's property array must be separate MAPI allocations, because
        // FreePadrlist frees them one by one. That is why the row on the stack is copied with
        // CopyPropArray instead of being pointed at.
        LPADRLIST list = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)),
                  S_OK);
        list->cEntries = 1;
        list->aEntries[0] = {};
        ASSERT_EQ(CopyPropArray(row, 3, &list->aEntries[0].rgPropVals, nullptr), S_OK);
        list->aEntries[0].cValues = 3;
        // Flags of 0 replace the whole recipient list with this one entry; the save below writes
        // it to the store.
        ASSERT_EQ(server.Get()->ModifyRecipients(0, list), S_OK);
        FreePadrlist(list);
        ASSERT_EQ(server.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    MapiMessagePtr local;
    message(u"Local", u"old body",
            {id(PR_PROPS_MODIFICATION_ID, 5), id(PR_RCPT_MODIFICATION_ID, 7), id(PR_BODY_MODIFICATION_ID, 7),
             id(PR_ATTACH_MODIFICATION_ID, 7)},
            &local);
    // The first round replaces "old body". The second shows that the first left no mark that would
    // make the next download skip the content: the server's body changes, its ids do not, and the
    // new text must still arrive.
    for (const char16_t* body : {u"first body", u"second body"}) {
        SCOPED_TRACE(win32::Utf16ToUtf8(body));
        EXPECT_EQ(SetTextProp(server.Get(), PR_BODY_W, body), S_OK);
        ASSERT_EQ(server.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(SyncDownloadMsg(server, local, kSyncEverything, &context, nullptr), S_OK);
        EXPECT_EQ(text(local.Get(), PR_BODY_W), body);
        EXPECT_EQ(text(local.Get(), PR_SUBJECT_W), u"Local") << "the properties agree: not copied";
        // The ids must stay 7 after both rounds. A new value here would claim an agreement that
        // the server's message gave no id for.
        for (const ULONG tag :
             {PR_RCPT_MODIFICATION_ID, PR_BODY_MODIFICATION_ID, PR_ATTACH_MODIFICATION_ID}) {
            LPSPropValue value = nullptr;
            ASSERT_EQ(HrGetOneProp(local.Get(), tag, &value), S_OK);
            EXPECT_EQ(value->Value.ul, 7u) << "left as it was";
            MAPIFreeBuffer(value);
        }
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(local.Get()->GetRecipientTable(0, &table), S_OK);
        ULONG rows = 0;
        EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
        // One row after the second round too: the copy replaces the local recipients and does not
        // add to them.
        EXPECT_EQ(rows, 1u);
        table->Release();
    }
    // The context lets go of the store while both still exist.
    context.AttachStore(ProfileContext::kOfflineStore, nullptr);
}

}  // namespace
}  // namespace sorvan
