// The writing half of a server message's recipients and attachments over the fake back end:
// ModifyRecipients (replacing, adding, modifying, removing, its refusals and a partial failure),
// the display values, the attachment numbering, CreateAttach and DeleteAttach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/msgstore/testing/message_suite.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"

namespace sorvan {
namespace {

using testing::MessageSuite;

// One recipient entry built in MAPI memory, as a client hands it over.
struct Recipient {
    std::vector<SPropValue> values;

    Recipient& Text(ULONG tag, const char16_t* text) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
        values.push_back(value);
        return *this;
    }
    Recipient& Narrow(ULONG tag, const char* text) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszA = const_cast<char*>(text);
        values.push_back(value);
        return *this;
    }
    Recipient& Long(ULONG tag, LONG number) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.l = number;
        values.push_back(value);
        return *this;
    }
};

Recipient Person(const char16_t* name, LONG type, const char16_t* address = u"x@example.org") {
    Recipient r;
    r.Text(PR_DISPLAY_NAME_W, name).Long(PR_RECIPIENT_TYPE, type).Text(PR_EMAIL_ADDRESS_W, address);
    r.Text(PR_ADDRTYPE_W, u"SMTP");
    return r;
}

// An ADRLIST in MAPI memory (each entry's values their own allocation, as PrepareRecips wants).
class AdrList {
public:
    explicit AdrList(const std::vector<Recipient>& entries) {
        EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(static_cast<ULONG>(entries.size()) + 1)),
                                     reinterpret_cast<void**>(&list_)),
                  S_OK);
        list_->cEntries = static_cast<ULONG>(entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            ADRENTRY& entry = list_->aEntries[k];
            entry = {};
            entry.cValues = static_cast<ULONG>(entries[k].values.size());
            EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(std::max<std::size_t>(1, entry.cValues) * sizeof(SPropValue)),
                                         reinterpret_cast<void**>(&entry.rgPropVals)),
                      S_OK);
            for (ULONG v = 0; v < entry.cValues; ++v) {
                EXPECT_EQ(PropCopyMore(&entry.rgPropVals[v], &entries[k].values[v], MAPIAllocateMore,
                                       entry.rgPropVals),
                          S_OK);
            }
        }
    }
    ~AdrList() { FreePadrlist(list_); }
    AdrList(const AdrList&) = delete;
    AdrList& operator=(const AdrList&) = delete;
    LPADRLIST get() { return list_; }

private:
    LPADRLIST list_ = nullptr;
};

struct RowSeen {
    LONG rowId;
    std::string name;
    LONG type;
    bool operator==(const RowSeen&) const = default;
};

std::string Narrowed(const SPropValue& value) {
    std::string text;
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE) {
        for (const auto* c = reinterpret_cast<const char16_t*>(value.Value.lpszW); *c != 0; ++c) {
            text.push_back(static_cast<char>(*c));
        }
    }
    return text;
}

class RecipientsTest : public MessageSuite {
protected:
    // A message whose recipient table data exists (empty), narrow string columns with `narrow`.
    CMessage* WithTable(ULONG access = kAccessModify | kAccessRead | kAccessDelete, bool narrow = false) {
        CMessage* message = Make(MSGFLAG_READ, access);
        ScriptTable(8, 0, narrow);
        LPMAPITABLE view = nullptr;
        EXPECT_EQ(message->GetRecipientTable(MAPI_UNICODE, &view), S_OK);
        view->Release();
        return message;
    }

    static std::vector<RowSeen> Rows(CMessage* message) {
        LPSRowSet rows = AllRows(message->Recipients(), {PR_ROWID, PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE});
        std::vector<RowSeen> seen;
        for (ULONG k = 0; rows != nullptr && k < rows->cRows; ++k) {
            const SPropValue* v = rows->aRow[k].lpProps;
            seen.push_back({v[0].Value.l, Narrowed(v[1]), v[2].Value.l});
        }
        FreeProws(rows);
        return seen;
    }

    static HRESULT Modify(CMessage* message, ULONG flags, const std::vector<Recipient>& entries) {
        AdrList list(entries);
        return message->ModifyRecipients(flags, list.get());
    }
};

// Replacing the list leaves exactly the new rows, numbered from 0, and the display values follow
// them.
TEST_F(RecipientsTest, ReplacingLeavesOnlyTheNewRows) {
    CMessage* message = WithTable();
    ASSERT_EQ(Modify(message, kModRecipAdd,
                     {Person(u"Ann", MAPI_TO), Person(u"Bob", MAPI_CC), Person(u"Cy", MAPI_BCC)}),
              S_OK);
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_TO_W), "Ann");
    ASSERT_EQ(Modify(message, 0, {Person(u"Dee", MAPI_TO), Person(u"Eve", MAPI_TO)}), S_OK);
    EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, "Dee", MAPI_TO}, {1, "Eve", MAPI_TO}}));
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_TO_W), "Dee; Eve");
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_CC_W), "");
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_BCC_W), "");
    EXPECT_TRUE(message->RecipientsChanged());
    // Replacing with an empty list empties it.
    ASSERT_EQ(Modify(message, 0, {}), S_OK);
    EXPECT_TRUE(Rows(message).empty());
    message->Release();
}

// How one entry becomes a row: quotes around a whole name go, the first of two values of one
// property wins, errors and nulls are left out, a caller's row identifier is not taken when
// adding, and the search key comes from the address book.
TEST_F(RecipientsTest, AnEntryBecomesARow) {
    struct Case {
        const char* what;
        Recipient entry;
        std::string name;
    };
    SPropValue error{};
    error.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_DISPLAY_NAME_W));
    error.Value.err = MAPI_E_NOT_FOUND;
    Recipient withError;
    withError.values.push_back(error);
    withError.Text(PR_DISPLAY_NAME_W, u"After error").Long(PR_RECIPIENT_TYPE, MAPI_TO);
    const Case cases[] = {
        {"quoted", Person(u"'Jane'", MAPI_TO), "Jane"},
        {"one quote", Person(u"'", MAPI_TO), "'"},
        {"inner quotes", Person(u"O'Neil 'x", MAPI_TO), "O'Neil 'x"},
        {"twice", Person(u"First", MAPI_TO).Text(PR_DISPLAY_NAME_W, u"Second"), "First"},
        {"narrow quoted", Recipient().Narrow(PR_DISPLAY_NAME_A, "'Kim'").Long(PR_RECIPIENT_TYPE, MAPI_TO), "Kim"},
        {"error first", withError, "After error"},
        {"own row id", Person(u"Lee", MAPI_TO).Long(PR_ROWID, 40), "Lee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMessage* message = WithTable();
        ASSERT_EQ(Modify(message, kModRecipAdd, {c.entry}), S_OK);
        EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, c.name, MAPI_TO}}));
        message->Release();
    }
    // The search key the address book gave the entry.
    CMessage* message = WithTable();
    ASSERT_EQ(Modify(message, kModRecipAdd, {Person(u"Ann", MAPI_TO, u"ann@example.org")}), S_OK);
    LPSRowSet rows = AllRows(message->Recipients(), {PR_SEARCH_KEY, PR_INSTANCE_KEY});
    ASSERT_EQ(rows->cRows, 1u);
    const SBinary& key = rows->aRow[0].lpProps[0].Value.bin;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.lpb), key.cb), std::string("SMTP:ANN@EXAMPLE.ORG\0", 21));
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.bin.cb, 4u);
    FreeProws(rows);
    message->Release();
}

Recipient WithValues(ULONG count, ULONG distinct) {
    Recipient r;
    r.Long(PR_RECIPIENT_TYPE, MAPI_TO).Text(PR_DISPLAY_NAME_W, u"Many");
    for (ULONG k = 2; k < count; ++k) {
        r.Long(PROP_TAG(PT_LONG, 0x6700 + (k < distinct ? k : 2)), static_cast<LONG>(k));
    }
    return r;
}

// Calls refused before any row changes: the rows and display values stay as they were.
TEST_F(RecipientsTest, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        ULONG access;
        ULONG flags;
        std::vector<Recipient> entries;
        HRESULT expected;
    };
    const ULONG all = kAccessModify | kAccessRead | kAccessDelete;
    const Case cases[] = {
        {"no modify right", kAccessRead, kModRecipAdd, {Person(u"X", MAPI_TO)}, E_ACCESSDENIED},
        {"modify without row id", all, kModRecipModify, {Person(u"X", MAPI_TO)}, E_INVALIDARG},
        {"remove without row id", all, kModRecipRemove, {Person(u"X", MAPI_TO)}, E_INVALIDARG},
        {"127 values", all, kModRecipAdd, {WithValues(127, 127)}, MAPI_E_TOO_BIG},
        {"127 values, replacing", all, 0, {Person(u"Y", MAPI_TO), WithValues(127, 127)}, MAPI_E_TOO_BIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMessage* message = WithTable(c.access);
        if ((c.access & kAccessModify) != 0) {
            ASSERT_EQ(Modify(message, kModRecipAdd, {Person(u"Kept", MAPI_CC)}), S_OK);
            message->SetRecipientsChanged(false);
        }
        EXPECT_EQ(Modify(message, c.flags, c.entries), c.expected);
        if ((c.access & kAccessModify) != 0) {
            EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, "Kept", MAPI_CC}}));
            EXPECT_EQ(HeldText(*message, PR_DISPLAY_CC_W), "Kept");
        }
        EXPECT_FALSE(message->RecipientsChanged());
        message->Release();
    }
    LPADRLIST none = nullptr;
    CMessage* message = WithTable();
    EXPECT_EQ(message->ModifyRecipients(kModRecipAdd, none), E_INVALIDARG);
    // Bits of no operation it knows: nothing is added or removed.
    ASSERT_EQ(Modify(message, kModRecipAdd, {Person(u"Kept", MAPI_CC)}), S_OK);
    EXPECT_EQ(Modify(message, 0x100, {Person(u"X", MAPI_TO)}), S_OK);
    EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, "Kept", MAPI_CC}}));
    message->Release();
}

// 126 usable values fit in a row with the two a new row gets; values left out (errors, repeats)
// do not count.
TEST_F(RecipientsTest, TheRowLimitCountsUsableValues) {
    struct Case {
        ULONG count;
        ULONG distinct;
        HRESULT expected;
    };
    const Case cases[] = {{126, 126, S_OK}, {127, 127, MAPI_E_TOO_BIG}, {300, 100, S_OK}, {1000, 1000, MAPI_E_TOO_BIG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        CMessage* message = WithTable();
        EXPECT_EQ(Modify(message, kModRecipAdd, {WithValues(c.count, c.distinct)}), c.expected);
        EXPECT_EQ(Rows(message).size(), c.expected == S_OK ? 1u : 0u);
        message->Release();
    }
}

// MODRECIP_REMOVE takes the rows its entries name and no others; an empty list removes none.
TEST_F(RecipientsTest, RemovingTakesOnlyTheNamedRows) {
    CMessage* message = WithTable();
    ASSERT_EQ(Modify(message, kModRecipAdd, {Person(u"Ann", MAPI_TO), Person(u"Bob", MAPI_TO), Person(u"Cy", MAPI_CC)}),
              S_OK);
    ASSERT_EQ(Modify(message, kModRecipRemove, {}), S_OK);
    EXPECT_EQ(Rows(message).size(), 3u);
    ASSERT_EQ(Modify(message, kModRecipRemove, {Recipient().Long(PR_ROWID, 1)}), S_OK);
    EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, "Ann", MAPI_TO}, {2, "Cy", MAPI_CC}}));
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_TO_W), "Ann");
    // MODRECIP_MODIFY rewrites the row it names.
    ASSERT_EQ(Modify(message, kModRecipModify, {Person(u"Cyd", MAPI_BCC).Long(PR_ROWID, 2)}), S_OK);
    EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, "Ann", MAPI_TO}, {2, "Cyd", MAPI_BCC}}));
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_CC_W), "");
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_BCC_W), "Cyd");
    message->Release();
}

// A row that cannot be written ends the call with its failure; the rows written before it stay,
// and the display values and the changed mark follow them.
TEST_F(RecipientsTest, APartialFailureStillRebuildsTheDisplayValues) {
    CMessage* message = WithTable();
    Recipient first;
    first.Narrow(PR_DISPLAY_NAME_A, "Ann").Long(PR_RECIPIENT_TYPE, MAPI_TO);
    Recipient second;
    second.Narrow(PR_DISPLAY_NAME_A, "Bob").Long(PR_RECIPIENT_TYPE, MAPI_TO);
    AdrList list({first, second});
    // Each narrow name is converted for the Unicode table in two steps: the third fails.
    testing::FailNthConversion(3);
    EXPECT_EQ(message->ModifyRecipients(kModRecipAdd, list.get()), HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    testing::FailNthConversion(0);
    EXPECT_EQ(Rows(message), (std::vector<RowSeen>{{0, "Ann", MAPI_TO}}));
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_TO_W), "Ann");
    EXPECT_TRUE(message->RecipientsChanged());
    message->Release();
}

// The display values list names, else addresses, by recipient type; other types are left out.
TEST_F(RecipientsTest, DisplayValuesByType) {
    CMessage* message = WithTable();
    Recipient noName;
    noName.Long(PR_RECIPIENT_TYPE, MAPI_CC).Text(PR_EMAIL_ADDRESS_W, u"only@example.org");
    Recipient nothing;
    nothing.Long(PR_RECIPIENT_TYPE, MAPI_CC);
    ASSERT_EQ(Modify(message, kModRecipAdd,
                     {Person(u"Ann", MAPI_TO), noName, nothing, Person(u"Orig", 0), Person(u"Bob", MAPI_CC),
                      Person(u"Cy", MAPI_BCC), Person(u"Dee", MAPI_TO)}),
              S_OK);
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_TO_W), "Ann; Dee");
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_CC_W), "only@example.org; Bob");
    EXPECT_EQ(HeldText(*message, PR_DISPLAY_BCC_W), "Cy");
    // Set without the change mark: they are computed, never sent as changes of their own.
    const SPropValue* to = message->Props()->GetEntry(PR_DISPLAY_TO_W, nullptr);
    ASSERT_NE(to, nullptr);
    message->Release();
}

// ---- Attachments

class AttachmentsTest : public MessageSuite {};

// New attachment numbers: the smallest the body structure leaves free, counted from the numbers
// handed out; without a body structure, after the attachments the table counted.
TEST_F(AttachmentsTest, NewAttachmentsAreNumberedAfterTheTree) {
    struct Case {
        std::vector<std::uint32_t> parts;  // empty: no tree
        ULONG tableCount;
        std::vector<ULONG> expected;
    };
    const Case cases[] = {
        {{1, 2, 3}, 0, {4, 5}},
        {{2, 3}, 0, {1, 4, 5}},
        {{}, 0, {1, 2}},
        {{}, 3, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.front());
        CMessage* message = Make(MSGFLAG_READ | MSGFLAG_HASATTACH, kAccessModify | kAccessRead | kAccessDelete,
                                 c.parts.empty() ? nullptr : Tree(c.parts));
        if (c.tableCount != 0) {
            ScriptTable(4, c.tableCount);
            LPMAPITABLE view = nullptr;
            ASSERT_EQ(message->GetAttachmentTable(0, &view), S_OK);
            view->Release();
        }
        ScriptCreates(static_cast<int>(c.expected.size()));
        for (const ULONG expected : c.expected) {
            ULONG number = 0;
            LPATTACH attach = nullptr;
            ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
            EXPECT_EQ(number, expected);
            auto* made = static_cast<CAttach*>(attach);
            EXPECT_EQ(made->AttachNumber(), expected);
            EXPECT_EQ(made->State() & (kStateNew | 0x2000), kStateNew | 0x2000u);
            EXPECT_EQ(made->Access(), kAccessModify | kAccessRead | kAccessDelete);
            attach->Release();
        }
        EXPECT_EQ(message->AttachNumbersGiven(), c.expected.back() - (c.parts.empty() ? c.tableCount : 0));
        message->Release();
    }
}

TEST_F(AttachmentsTest, CreateAttachRefusals) {
    CMessage* readOnly = Make(MSGFLAG_READ, kAccessRead);
    LPATTACH attach = nullptr;
    ULONG number = 0;
    EXPECT_EQ(readOnly->CreateAttach(nullptr, 0, &number, &attach), E_ACCESSDENIED);
    EXPECT_EQ(attach, nullptr);
    readOnly->Release();

    CMessage* message = Make();
    fake_->ScriptResult(BackEndOp::kCreateObject, MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(attach, nullptr);
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, nullptr), E_INVALIDARG);
    message->Release();
}

// DeleteAttach takes the row out, notes the attachment for the save and marks the content
// changed; the attachment count stays.
TEST_F(AttachmentsTest, DeleteAttachNotesTheAttachmentForTheSave) {
    struct Case {
        const char* what;
        ULONG flags;
        ULONG access;
        ULONG number;
        ULONG tableCount;
        HRESULT expected;
    };
    const ULONG all = kAccessModify | kAccessRead | kAccessDelete;
    const Case cases[] = {
        {"present", MSGFLAG_READ | MSGFLAG_HASATTACH, all, 2, 2, S_OK},
        {"absent", MSGFLAG_READ | MSGFLAG_HASATTACH, all, 9, 2, MAPI_E_NOT_FOUND},
        {"no attachments", MSGFLAG_READ, all, 2, 0, MAPI_E_NOT_FOUND},
        {"read only", MSGFLAG_READ | MSGFLAG_HASATTACH, kAccessRead, 2, 2, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMessage* message = Make(c.flags, c.access, Tree({1, 2}));
        ScriptTable(4, c.tableCount);
        message->LoadTables();
        fake_->ClearCalls();
        if (message->Attachments() != nullptr) {
            AddAttachmentRow(message->Attachments(), 1);
            AddAttachmentRow(message->Attachments(), 2);
        }
        EXPECT_EQ(message->DeleteAttach(c.number, 0, nullptr, 0), c.expected);
        const bool deleted = c.expected == S_OK;
        EXPECT_EQ((message->State() & kStateContentChanged) != 0, deleted);
        ASSERT_EQ(message->AttachRecords().Size(), deleted ? 1u : 0u);
        if (deleted) {
            const AttachRecord& record = message->AttachRecords().Records()[0];
            EXPECT_EQ(record.kind, AttachRecordKind::kDeleted);
            EXPECT_EQ(record.entryId.type & kEntryIdTypeMask, MAPI_ATTACH);
            EXPECT_EQ(record.entryId.attachmentNumber, c.number);
            EXPECT_EQ(record.entryId.objectNumber, testing::kMessageUid);
        }
        if (message->Attachments() != nullptr) {
            LPSRowSet rows = AllRows(message->Attachments(), {PR_ATTACH_NUM});
            EXPECT_EQ(rows->cRows, deleted ? 1u : 2u);
            FreeProws(rows);
        }
        message->Release();
    }
}

}  // namespace
}  // namespace sorvan
