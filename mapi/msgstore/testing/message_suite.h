// Test support for server messages and attachments over the fake back end: messages made with
// a class, flags, rights and an optional body structure; recipient and attachment table data the
// fake's GetTable answers with; attachments and embedded messages the fake's CreateObject makes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_attach.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan::testing {

inline constexpr ULONG kMessageUid = 77;

class MessageSuite : public StoreSuite {
protected:
    MessageSuite() { store_ = MakeStore(); }

    static StoreEntryId MessageId() { return StoreObject(5, kMessageUid, kInbox); }

    // A stored IPM.Note (or `messageClass`) with `flags` and `access`; `tree` its body structure.
    CMessage* Make(ULONG flags = MSGFLAG_READ, ULONG access = kAccessModify | kAccessRead | kAccessDelete,
                   std::unique_ptr<BodyStructurePart> tree = nullptr, const char16_t* messageClass = u"IPM.Note") {
        auto props = std::make_unique<PropValueList>();
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageClass));
        EXPECT_EQ(props->Set(&value, 0), 0);
        value.ulPropTag = PR_MESSAGE_FLAGS;
        value.Value.l = static_cast<LONG>(flags);
        EXPECT_EQ(props->Set(&value, 0), 0);
        return new CMessage(store_, StoreObject(3, kInbox), MessageId(), std::move(props), access, nullptr,
                            store_->NamedProps(), nullptr, std::move(tree));
    }

    // A root whose parts below it carry the numbers given.
    static std::unique_ptr<BodyStructurePart> Tree(const std::vector<std::uint32_t>& numbers) {
        auto root = std::make_unique<BodyStructurePart>();
        for (const std::uint32_t number : numbers) {
            auto child = std::make_unique<BodyStructurePart>();
            child->partNumber = number;
            root->AddChild(std::move(child));
        }
        return root;
    }

    // The next GetTable answers with empty table data of `type` (8 recipients, keyed by PR_ROWID;
    // 4 attachments, keyed by PR_INSTANCE_KEY, reporting `attachments` of them), Unicode unless
    // `narrow`.
    void ScriptTable(ULONG type, ULONG attachments = 0, bool narrow = false) {
        fake_->ScriptGetTable([type, attachments, narrow](ULONG asked, ULONG, const StoreEntryId&, void*, void*,
                                                          void* list, NamedPropCache*, CTableData** table) {
            EXPECT_EQ(asked, type);
            if (type == 4) {
                *static_cast<ULONG*>(list) = attachments;
            }
            return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                   nullptr, TBLTYPE_DYNAMIC, type == 8 ? PR_ROWID : PR_INSTANCE_KEY, nullptr,
                                   table, narrow ? 0 : MAPI_UNICODE);
        });
    }

    // The next `count` CreateObject calls make an object under their parent: an attachment
    // (type 7) numbered by its name, or an embedded message (type 5).
    void ScriptCreates(int count) {
        for (int k = 0; k < count; ++k) {
            fake_->ScriptCreateObject([this](ULONG, const StoreEntryId& parent, StoreEntryId* created,
                                             PropValueList*, ULONG type, ULONG, const void* name, const void*) {
                createdTypes_.push_back(type);
                *created = parent;
                if (type == MAPI_ATTACH) {
                    created->type = MAPI_ATTACH;
                    created->attachmentNumber = static_cast<WORD>(*static_cast<const ULONG*>(name));
                }
                return S_OK;
            });
        }
    }

    // A row of the table data with the 4-byte attachment number as instance key.
    static void AddAttachmentRow(CTableData* table, ULONG number) {
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin.cb = sizeof number;
        values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&number);
        values[1].ulPropTag = PR_ATTACH_NUM;
        values[1].Value.l = static_cast<LONG>(number);
        SRow row{0, 2, values};
        ASSERT_EQ(table->HrModifyRow(&row), S_OK);
    }

    // Every row of `table` with the columns asked; the caller frees it with FreeProws.
    static LPSRowSet AllRows(CTableData* table, std::vector<ULONG> columns) {
        LPMAPITABLE view = nullptr;
        EXPECT_EQ(table->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        std::vector<BYTE> storage(CbNewSPropTagArray(static_cast<ULONG>(columns.size())));
        auto* tags = reinterpret_cast<SPropTagArray*>(storage.data());
        tags->cValues = static_cast<ULONG>(columns.size());
        std::copy(columns.begin(), columns.end(), tags->aulPropTag);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(view, tags, nullptr, nullptr, 0, &rows), S_OK);
        view->Release();
        return rows;
    }

    // A held wide text, or "<none>".
    static std::string HeldText(CGenericProp& object, ULONG tag) {
        const SPropValue* value = object.Props()->GetEntry(tag, nullptr);
        if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_UNICODE) {
            return "<none>";
        }
        std::string text;
        for (const auto* c = reinterpret_cast<const char16_t*>(value->Value.lpszW); *c != 0; ++c) {
            text.push_back(static_cast<char>(*c));
        }
        return text;
    }

    CMsgStore* store_ = nullptr;
    std::vector<ULONG> createdTypes_;
};

}  // namespace sorvan::testing
