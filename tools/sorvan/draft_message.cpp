#include "tools/sorvan/draft_message.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mapi/runtime/error_names.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

bool Failed(HRESULT result, const std::string& step, std::string* error) {
    if (SUCCEEDED(result)) {
        return false;
    }
    *error = step + ": " + FormatResult(result).Text();
    return true;
}

SPropValue WideValue(ULONG tag, const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
    return value;
}

// One recipient row in MAPI memory of its own, as ModifyRecipients takes it: an address as it
// was typed, or a name with what the address book resolved it to.
HRESULT RecipientRow(ULONG type, const std::string& address, const ResolvedName* resolved, ADRENTRY* entry) {
    const std::u16string wide = win32::Utf8ToUtf16(resolved != nullptr ? resolved->address : address);
    const std::u16string name = resolved != nullptr ? win32::Utf8ToUtf16(resolved->name) : wide;
    const ULONG count = resolved != nullptr ? 6 : 4;
    SPropValue* values = nullptr;
    HRESULT result = MAPIAllocateBuffer(count * sizeof(SPropValue), reinterpret_cast<void**>(&values));
    if (FAILED(result)) {
        return result;
    }
    std::unique_ptr<SPropValue, decltype(&MAPIFreeBuffer)> held(values, MAPIFreeBuffer);
    const auto copy = [&](const void* bytes, std::size_t size, void** out) {
        const HRESULT more = MAPIAllocateMore(static_cast<ULONG>(size), values, out);
        if (SUCCEEDED(more) && size != 0) {
            std::memcpy(*out, bytes, size);
        }
        return more;
    };
    void* text = nullptr;
    void* nameText = nullptr;
    if (FAILED(result = copy(wide.c_str(), (wide.size() + 1) * sizeof(char16_t), &text)) ||
        FAILED(result = copy(name.c_str(), (name.size() + 1) * sizeof(char16_t), &nameText))) {
        return result;
    }
    static const char16_t kSmtp[] = u"SMTP";
    values[0].ulPropTag = PR_RECIPIENT_TYPE;
    values[0].Value.l = static_cast<LONG>(type);
    values[1].ulPropTag = PR_DISPLAY_NAME_W;
    values[1].Value.lpszW = static_cast<LPWSTR>(nameText);
    values[2].ulPropTag = PR_EMAIL_ADDRESS_W;
    values[2].Value.lpszW = static_cast<LPWSTR>(text);
    values[3].ulPropTag = PR_ADDRTYPE_W;
    values[3].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(kSmtp));
    if (resolved != nullptr) {
        void* id = nullptr;
        void* key = nullptr;
        if (FAILED(result = copy(resolved->entryId.data(), resolved->entryId.size(), &id)) ||
            FAILED(result = copy(resolved->searchKey.data(), resolved->searchKey.size(), &key))) {
            return result;
        }
        values[4].ulPropTag = PR_ENTRYID;
        values[4].Value.bin.cb = static_cast<ULONG>(resolved->entryId.size());
        values[4].Value.bin.lpb = static_cast<LPBYTE>(id);
        values[5].ulPropTag = PR_SEARCH_KEY;
        values[5].Value.bin.cb = static_cast<ULONG>(resolved->searchKey.size());
        values[5].Value.bin.lpb = static_cast<LPBYTE>(key);
    }
    entry->cValues = count;
    entry->rgPropVals = held.release();
    return S_OK;
}

HRESULT AddRecipients(IMessage* message, const DraftRequest& request) {
    const ULONG count = static_cast<ULONG>(request.to.size() + request.cc.size() + request.bcc.size());
    if (count == 0) {
        return S_OK;
    }
    ADRLIST* list = nullptr;
    HRESULT result =
        MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(count)), reinterpret_cast<void**>(&list));
    if (FAILED(result)) {
        return result;
    }
    list->cEntries = 0;
    const std::pair<ULONG, const std::vector<std::string>*> kinds[] = {
        {MAPI_TO, &request.to}, {MAPI_CC, &request.cc}, {MAPI_BCC, &request.bcc}};
    for (const auto& [type, addresses] : kinds) {
        for (const std::string& address : *addresses) {
            const auto named = request.resolved.find(address);
            result = RecipientRow(type, address, named != request.resolved.end() ? &named->second : nullptr,
                                  &list->aEntries[list->cEntries]);
            if (FAILED(result)) {
                FreePadrlist(list);
                return result;
            }
            ++list->cEntries;
        }
    }
    result = message->ModifyRecipients(MODRECIP_ADD, list);
    FreePadrlist(list);
    return result;
}

HRESULT AddAttachment(IMessage* message, const std::string& path, std::string* step) {
    *step = "reading " + path;
    // Read without the streams' exceptions: a folder or an unreadable file is a failure named to
    // the user, never an exception.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    std::string bytes;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return MAPI_E_DISK_ERROR;
    }
    *step = "attaching " + path;
    LPATTACH made = nullptr;
    ULONG number = 0;
    HRESULT result = message->CreateAttach(nullptr, 0, &number, &made);
    if (FAILED(result)) {
        return result;
    }
    const Holder<IAttach> attach(made);
    const std::size_t slash = path.find_last_of('/');
    const std::u16string name =
        win32::Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_ATTACH_METHOD;
    values[0].Value.l = ATTACH_BY_VALUE;
    values[1] = WideValue(PR_ATTACH_LONG_FILENAME_W, name);
    values[2] = WideValue(PR_DISPLAY_NAME_W, name);
    result = attach->SetProps(3, values, nullptr);
    if (FAILED(result)) {
        return result;
    }
    LPUNKNOWN opened = nullptr;
    result = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &opened);
    if (FAILED(result)) {
        return result;
    }
    const Holder<IStream> stream(static_cast<IStream*>(opened));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
        ULONG done = 0;
        result = stream->Write(bytes.data() + written, chunk, &done);
        if (FAILED(result)) {
            return result;
        }
        if (done == 0) {
            return MAPI_E_DISK_ERROR;
        }
        written += done;
    }
    result = stream->Commit(0);
    if (FAILED(result)) {
        return result;
    }
    return attach->SaveChanges(KEEP_OPEN_READWRITE);
}

}  // namespace

int FillMessage(IMessage* message, const DraftRequest& request, std::string* error) {
    const std::u16string subject = win32::Utf8ToUtf16(request.subject);
    const std::u16string body = win32::Utf8ToUtf16(request.body);
    static const std::u16string kClass = u"IPM.Note";
    SPropValue values[4] = {WideValue(PR_MESSAGE_CLASS_W, kClass),
                            WideValue(PR_SUBJECT_W, subject),
                            WideValue(PR_BODY_W, body),
                            {}};
    values[3].ulPropTag = PR_MESSAGE_FLAGS;
    values[3].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
    if (Failed(message->SetProps(4, values, nullptr), "setting the subject and the text", error)) {
        return 1;
    }
    if (Failed(AddRecipients(message, request), "adding the recipients", error)) {
        return 1;
    }
    for (const std::string& path : request.attachments) {
        std::string step;
        if (Failed(AddAttachment(message, path, &step), step, error)) {
            return 1;
        }
    }
    return 0;
}

int SaveDraft(IMsgStore* store, const EntryIdBytes& folder, const DraftRequest& request, unsigned* uid,
              std::string* error) {
    *uid = 0;
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (Failed(OpenById(store, folder, nullptr, MAPI_MODIFY, &type, &object), "opening the Drafts folder",
               error)) {
        return 1;
    }
    const Holder<IMAPIFolder> drafts(static_cast<IMAPIFolder*>(object));
    LPMESSAGE made = nullptr;
    if (Failed(drafts->CreateMessage(nullptr, 0, &made), "making the message", error)) {
        return 1;
    }
    const Holder<IMessage> message(made);
    if (FillMessage(message.get(), request, error) != 0) {
        return 1;
    }
    if (Failed(message->SaveChanges(KEEP_OPEN_READWRITE), "saving the message", error)) {
        return 1;
    }
    // The server's identifier of the saved message carries its UID.
    LPSPropValue saved = nullptr;
    if (SUCCEEDED(HrGetOneProp(message.get(), PR_ENTRYID, &saved)) &&
        saved->Value.bin.cb == kStoreEntryIdSize && saved->Value.bin.lpb != nullptr) {
        StoreEntryId id{};
        std::memcpy(&id, saved->Value.bin.lpb, kStoreEntryIdSize);
        *uid = id.objectNumber;
    }
    MAPIFreeBuffer(saved);
    return 0;
}

}  // namespace sorvan::cli
