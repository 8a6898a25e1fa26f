// Message directories with their body files and status file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "lib/base/stream/file_in_memory_stream.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream_print.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/fuse/olk_fuse_status.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"

namespace sorvan {

// The identifier is copied byte for byte into a string, so the caller's buffer may go afterwards.
// A null identifier is kept as an empty one whatever `size` says, and its name ends in a zero
// hash, as in MSG_00000000.
OlkFuseMessage::OlkFuseMessage(OlkFuseFolder* folder, ULONG size, const BYTE* entryId, bool associated)
    : OlkFuseObject(folder->StoreKind()),
      Rido::ListDirEntry(folder),
      entryId_(reinterpret_cast<const char*>(entryId), entryId != nullptr ? size : 0),
      associated_(associated) {
    char name[kOlkFuseNameBuffer];
    OlkFuseMessageDirName(size, entryId, associated, name, sizeof name);
    name_ = name;
}

OlkFuseMessage::~OlkFuseMessage() {
    if (recipientRows_ != nullptr) {
        FreeProws(recipientRows_);
    }
    if (recipientTable_ != nullptr) {
        recipientTable_->Release();
    }
    (void)message_.Reset();
}

// Points into the row set that AddRecipients fetched, so the result is good only until the next
// AddRecipients call or the end of this object. Null when no rows are held or the index is past
// the last one.
const SRow* OlkFuseMessage::RecipientRow(ULONG index) const {
    return recipientRows_ != nullptr && index < recipientRows_->cRows ? &recipientRows_->aRow[index]
                                                                      : nullptr;
}

// Keeps an open message that is still fresh, else opens it again by its identifier through the
// parent folder. Both Fill and the status file call this, so either may replace the message object
// the other used before.
bool OlkFuseMessage::EnsureOpen() {
    const std::int64_t now = OlkFuseNow();
    if (message_.Get() != nullptr && !OlkFuseFresh(openedAt_, now, 3)) {
        (void)message_.Reset();
    }
    if (message_.Get() != nullptr) {
        return true;
    }
    auto* folder = sorvan::CastTo<OlkFuseFolder>(Parent());
    if (folder == nullptr || folder->Folder().Get() == nullptr) {
        return false;
    }
    auto* id = reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId_.data()));
    if (FAILED(message_.OpenFromFolder(folder->Folder().Get(), static_cast<ULONG>(entryId_.size()), id, 0))) {
        return false;
    }
    openedAt_ = now;
    return true;
}

namespace {

// Adds `file` to `directory`; a name already listed keeps its entry and the new one goes.
void AddFile(Rido::ListDirEntry* directory, Rido::Entry* file) {
    if (!directory->AddChild(file, false)) {
        delete file;
    }
}

// A memory stream holding `bytes`, at position 0; null when it cannot be made.
Stream* CopyToMemory(const void* bytes, std::size_t length) {
    auto* copy = new MemoryStream(static_cast<std::int64_t>(length));
    // A length of zero skips the write, so `bytes` may be null then; callers pass a null binary
    // pointer that way and get an empty stream, not a failure.
    if (length > 0 &&
        copy->WriteFully(bytes, static_cast<std::int32_t>(length)) != static_cast<std::int32_t>(length)) {
        ReleaseStream(copy);
        return nullptr;
    }
    (void)copy->Seek(0, kSeekBegin);
    return copy;
}

}  // namespace

// Adds one body as a file, from a stream when the property opens as one, else from a copy of its
// value. The returned result belongs to the way that was used last: when the value can be read
// after the stream failed, the error of OpenProperty is not reported.
HRESULT OlkFuseMessage::AddBody(ULONG tag, const char* name, bool withZero) {
    LPMESSAGE message = message_.Get();
    IUnknown* opened = nullptr;
    HRESULT hr = message->OpenProperty(tag, &IID_IStream, 0, 0, &opened);
    if (SUCCEEDED(hr) && opened != nullptr) {
        auto* stream = static_cast<IStream*>(opened);
        AddFile(this, new OlkFuseIStream(this, stream, name));
        // The local reference goes whether or not the entry was kept, so the entry has to hold one
        // of its own.
        stream->Release();
        return hr;
    }
    MapiPropPtr value;
    hr = value.GetOneProp(tag, message);
    if (FAILED(hr)) {
        return hr;
    }
    const SPropValue& held = value.Values()[0];
    Stream* copy = nullptr;
    // Text is measured up to its terminator, and `withZero` puts that terminator into the file
    // too: "abc" gives 4 bytes with it and 3 without. Binary values take the other branch, where
    // `withZero` has no effect.
    if (PROP_TYPE(tag) == PT_STRING8) {
        const char* text = held.Value.lpszA != nullptr ? held.Value.lpszA : "";
        copy = CopyToMemory(text, std::strlen(text) + (withZero ? 1 : 0));
    } else {
        copy = CopyToMemory(held.Value.bin.lpb, held.Value.bin.lpb != nullptr ? held.Value.bin.cb : 0);
    }
    if (copy == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    AddFile(this, new OlkFuseStream(this, copy, name));
    ReleaseStream(copy);
    return hr;
}

// Offers the compressed body as body.rtfcompressed and its decompressed text as body.rtf, with a
// result for each. body.rtf needs the property as a stream; when only the plain value can be read,
// just the compressed file is made.
void OlkFuseMessage::AddRtfBodies() {
    LPMESSAGE message = message_.Get();
    IUnknown* opened = nullptr;
    HRESULT hr = message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, &opened);
    // Both results start from the open call. The fallback below replaces only rtfCompressedResult,
    // so rtfResult goes on showing what the open call returned.
    rtfCompressedResult = rtfResult = hr;
    if (FAILED(hr) || opened == nullptr) {
        MapiPropPtr value;
        rtfCompressedResult = value.GetOneProp(PR_RTF_COMPRESSED, message);
        if (SUCCEEDED(rtfCompressedResult)) {
            const SBinary& bin = value.Values()[0].Value.bin;
            if (Stream* copy = CopyToMemory(bin.lpb, bin.lpb != nullptr ? bin.cb : 0); copy != nullptr) {
                AddFile(this, new OlkFuseStream(this, copy, "body.rtfcompressed"));
                ReleaseStream(copy);
            }
        }
        return;
    }
    auto* compressed = static_cast<IStream*>(opened);
    AddFile(this, new OlkFuseIStream(this, compressed, "body.rtfcompressed"));
    LARGE_INTEGER start{};
    (void)compressed->Seek(start, STREAM_SEEK_SET, nullptr);
    IStream* plain = nullptr;
    rtfResult = WrapCompressedRTFStream(compressed, 0, &plain);
    if (SUCCEEDED(rtfResult) && plain != nullptr) {
        // The text is decompressed in full into a copy of its own, so body.rtf does not depend on
        // `plain`, which is released below.
        auto* copy = new FileInMemoryStream();
        char block[4096];
        for (;;) {
            ULONG read = 0;
            rtfResult = plain->Read(block, sizeof block, &read);
            if (FAILED(rtfResult)) {
                break;
            }
            if (rtfResult != S_OK || read == 0) {
                rtfResult = S_OK;
                break;
            }
            if (copy->WriteFully(block, static_cast<std::int32_t>(read)) != static_cast<std::int32_t>(read)) {
                rtfResult = MAPI_E_NOT_ENOUGH_MEMORY;
                break;
            }
        }
        // Only a text decompressed without an error becomes a file; after a failure partway the
        // copy is dropped and rtfResult keeps the error.
        if (SUCCEEDED(rtfResult)) {
            (void)copy->Seek(0, kSeekBegin);
            AddFile(this, new OlkFuseStream(this, copy, "body.rtf"));
        }
        ReleaseStream(copy);
        plain->Release();
    }
    compressed->Release();
}

namespace {

// The recipient table's columns, in the order of their names; the sixth names the file.
constexpr ULONG kRecipientColumns[] = {
    0x39FF001E, 0x3002001E, 0x0002000B, 0x0C000102, 0x0C070003, 0x3001001E, 0x39000003, 0x39050003,
    0x3003001E, 0x0FFF0102, 0x0C010003, 0x0FF60102, 0x0C02000B, 0x0C030102, 0x0C050003, 0x0C040003,
    0x0C06000B, 0x0FFE0003, 0x0C08000B, 0x0C090102, 0x0C0A000B, 0x0C0B0003, 0x0C0C0003, 0x0C0D0102,
    0x0C0E000B, 0x0C0F000B, 0x0C100102, 0x39040102, 0x0C110102, 0x0C12000B, 0x0C130102, 0x5FF6001E,
    0x5FFD0003, 0x0C14001E, 0x5FFF0003, 0x5FFB0040, 0x0C150003, 0x0FF90102, 0x0C160003, 0x0C17000B,
    0x0C180003, 0x0E0F000B, 0x30000003, 0x300B0102, 0x3A40000B, 0x0C1E001E, 0x0C1F001E, 0x0C190102,
    0x0C1A001E, 0x0C1D0102, 0x39FE001E, 0x0E100003, 0x0C1B001E, 0x39020102, 0x0C1C0003};

}  // namespace

// Adds an entry for each recipient row. The row set stays in recipientRows_ after the return,
// because RecipientRow looks rows up there by the index each entry was given.
void OlkFuseMessage::AddRecipients() {
    if (recipientRows_ != nullptr) {
        FreeProws(recipientRows_);
        recipientRows_ = nullptr;
    }
    if (recipientTable_ != nullptr) {
        recipientTable_->Release();
        recipientTable_ = nullptr;
    }
    recipientsResult = message_.Get()->GetRecipientTable(0, &recipientTable_);
    if (FAILED(recipientsResult) || recipientTable_ == nullptr) {
        return;
    }
    SizedSPropTagArray<std::size(kRecipientColumns)> columns{};
    columns.cValues = std::size(kRecipientColumns);
    std::copy(std::begin(kRecipientColumns), std::end(kRecipientColumns), columns.aulPropTag);
    // Rows come back with their values in the order set here, which is what makes lpProps[5] below
    // the display name, 0x3001001E.
    recipientsResult = recipientTable_->SetColumns(columns.AsTagArray(), 0);
    if (FAILED(recipientsResult)) {
        return;
    }
    recipientsResult = recipientTable_->QueryRows(kRecipientLimit, 0, &recipientRows_);
    if (FAILED(recipientsResult) || recipientRows_ == nullptr) {
        return;
    }
    for (ULONG i = 0; i < recipientRows_->cRows && i < static_cast<ULONG>(kRecipientLimit); ++i) {
        const SRow& row = recipientRows_->aRow[i];
        char name[1024];
        // A value the row lacks comes back with an error type in its tag, so the tag is compared
        // before the string is used. Row 7 with the name Ann gives RCPT_007_Ann, or RCPT_007
        // without a name. The number keeps recipients of the same name apart, since AddFile drops
        // an equal name.
        if (row.cValues > 5 && row.lpProps != nullptr && row.lpProps[5].ulPropTag == PR_DISPLAY_NAME_A &&
            row.lpProps[5].Value.lpszA != nullptr) {
            std::snprintf(name, sizeof name, "RCPT_%03u_%s", static_cast<unsigned>(i),
                          row.lpProps[5].Value.lpszA);
        } else {
            std::snprintf(name, sizeof name, "RCPT_%03u", static_cast<unsigned>(i));
        }
        AddFile(this, new OlkFuseRcpt(this, i, name));
    }
}

void OlkFuseMessage::AddAttachments() {
    LPMAPITABLE table = nullptr;
    attachmentsResult = message_.Get()->GetAttachmentTable(0, &table);
    if (FAILED(attachmentsResult) || table == nullptr) {
        return;
    }
    SizedSPropTagArray<2> columns = {2, {PR_ATTACH_NUM, PR_DISPLAY_NAME_A}};
    attachmentsResult = table->SetColumns(columns.AsTagArray(), 0);
    // Runs until a call fails or a batch comes back empty; a batch that is merely short does not
    // end the table.
    while (SUCCEEDED(attachmentsResult)) {
        LPSRowSet rows = nullptr;
        attachmentsResult = table->QueryRows(OlkFuseFolder::kRowBatch, 0, &rows);
        if (FAILED(attachmentsResult) || rows == nullptr) {
            break;
        }
        const ULONG batch = rows->cRows;
        for (ULONG r = 0; r < batch; ++r) {
            const SRow& row = rows->aRow[r];
            // The entry is made from the attachment number, so a row without it is skipped. A
            // missing display name only falls back to Unknown.
            if (row.cValues != 2 || row.lpProps == nullptr || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) {
                continue;
            }
            const char* display =
                row.lpProps[1].ulPropTag == PR_DISPLAY_NAME_A && row.lpProps[1].Value.lpszA != nullptr
                    ? row.lpProps[1].Value.lpszA
                    : "Unknown";
            AddFile(this, new OlkFuseAttach(this, static_cast<ULONG>(row.lpProps[0].Value.l), display));
        }
        FreeProws(rows);
        if (batch == 0) {
            break;
        }
    }
    table->Release();
}

// Rebuilds the directory by mark and sweep: the children are marked, adding a name that is already
// listed clears its mark, and those still marked at the end are removed. An attachment deleted
// since the last fill goes that way. When the message does not open, only the status file is left.
void OlkFuseMessage::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 3)) {
        return;
    }
    MarkChildren(true);
    const bool open = EnsureOpen();
    // An equal name keeps the old entry and clears its mark.
    AddFile(this, new OlkFuseMessageStatus(this));
    if (open) {
        // propertiesResult is written later, through the pointer passed here, when the properties
        // directory is filled. The pointer leads into this message, so the entry must not outlive
        // it.
        AddFile(this, new OlkFuseProperties(this, message_.Get(), &propertiesResult, storeKind_));
        textBodyResult = AddBody(PR_BODY_A, "body.txt", true);
        htmlBodyResult = AddBody(PR_HTML, "body.html", false);
        AddRtfBodies();
        AddAttachments();
        AddRecipients();
    } else {
        // Nothing was read, so the body, attachment and recipient lines of the status file all
        // show the result held by message_.
        textBodyResult = htmlBodyResult = rtfCompressedResult = rtfResult = message_.Result();
        attachmentsResult = recipientsResult = message_.Result();
    }
    RemoveMarkedChildren();
    time_ = now;
}

// Writes the status text from results stored in the message. They are not read anew here: they
// date from the last Fill of the message and, for the properties line, of its properties
// directory. Without a message as parent and an OlkFuseEngine, it returns false before writing
// anything.
bool OlkFuseMessageStatus::Produce(Stream& text) {
    auto* message = sorvan::CastTo<OlkFuseMessage>(Parent());
    auto* engine = sorvan::CastTo<OlkFuseEngine>(GetEngine());
    if (message == nullptr || engine == nullptr) {
        return false;
    }
    if (message->EnsureOpen()) {
        char name[1024];
        const std::string& id = message->EntryId();
        OlkFuseMessageDirName(static_cast<ULONG>(id.size()), reinterpret_cast<const BYTE*>(id.data()),
                              message->Associated(), name, sizeof name);
        StreamPrintLine(text, "Sorvan Outlook Connector Message %s status", name);
    } else {
        StreamPrintLine(text, "Sorvan Outlook Connector Message unavailable");
    }
    StreamPrintLine(text, "%-22s: %s", "ObjectStoreType", SpoolerKindName(storeKind_));
    const struct {
        const char* label;
        HRESULT result;
    } kLines[] = {{"Attachments", message->attachmentsResult},
                  {"Properties", message->propertiesResult},
                  {"Recipients", message->recipientsResult},
                  {"TextBody", message->textBodyResult},
                  {"HtmlBody", message->htmlBodyResult},
                  {"RtfCompressBody", message->rtfCompressedResult},
                  {"RtfBody", message->rtfResult}};
    for (const auto& line : kLines) {
        StreamPrintLine(text, "%-22s: %s", line.label, OlkFuseErrorText(line.result).c_str());
    }
    OlkFuseWriteMessageSyncSection(text, *message, engine->Context(), storeKind_);
    // Only the low four bits of storeKind_ are compared; higher bits do not change the choice.
    if ((storeKind_ & 0xF) == kWrapperStoreKind) {
        OlkFuseWriteWrapperSection(text, message->Message());
    }
    return true;
}

}  // namespace sorvan
