#include "tools/sorvan/show_message.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/json_text.h"

namespace sorvan::cli {
namespace {

constexpr ULONG kAttachEmbeddedMessage = 5;
constexpr std::size_t kFileNameLimit = 200;

std::string Utf8(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) != PT_UNICODE || value.Value.lpszW == nullptr) {
        return {};
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
}

std::string Text(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value))) {
        return {};
    }
    std::string text = Utf8(*value);
    MAPIFreeBuffer(value);
    return text;
}

std::string Date(IMAPIProp* object) {
    for (const ULONG tag : {PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME}) {
        LPSPropValue value = nullptr;
        if (FAILED(HrGetOneProp(object, tag, &value))) {
            continue;
        }
        const auto ticks =
            (static_cast<unsigned long long>(value->Value.ft.dwHighDateTime) << 32) | value->Value.ft.dwLowDateTime;
        MAPIFreeBuffer(value);
        constexpr unsigned long long kUnixEpochSeconds = 11644473600ULL;
        const unsigned long long seconds = ticks / 10000000ULL;
        if (seconds < kUnixEpochSeconds) {
            continue;
        }
        const auto unix = static_cast<std::time_t>(seconds - kUnixEpochSeconds);
        std::tm parts{};
        if (gmtime_r(&unix, &parts) == nullptr) {
            continue;
        }
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }
    return {};
}

// The whole of a stream property, or empty when the message has none.
std::string StreamBytes(IMAPIProp* object, ULONG tag) {
    LPUNKNOWN unknown = nullptr;
    if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, &unknown)) || unknown == nullptr) {
        return {};
    }
    auto* stream = static_cast<IStream*>(unknown);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ULONG read = 0;
        if (FAILED(stream->Read(buffer, sizeof buffer, &read)) || read == 0) {
            break;
        }
        bytes.append(buffer, read);
    }
    stream->Release();
    return bytes;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int k = 0; k < size; ++k) {
        text += kHex[digest[k] >> 4];
        text += kHex[digest[k] & 15];
    }
    return text;
}

struct Recipient {
    ULONG type = 0;
    std::string name;
    std::string address;
};

struct Attachment {
    std::string name;
    std::string mimeType;
    std::string sha256;
    std::size_t size = 0;
    bool message = false;
    std::string savedAs;
};

template <typename Each>
HRESULT ForEachRow(LPMAPITABLE table, LPSPropTagArray columns, Each&& each) {
    LPSRowSet rows = nullptr;
    const HRESULT result = HrQueryAllRows(table, columns, nullptr, nullptr, 0, &rows);
    if (FAILED(result)) {
        return result;
    }
    for (ULONG k = 0; k < rows->cRows; ++k) {
        each(rows->aRow[k].lpProps);
    }
    FreeProws(rows);
    return S_OK;
}

HRESULT ReadRecipients(IMessage* message, std::vector<Recipient>* recipients) {
    LPMAPITABLE table = nullptr;
    HRESULT result = message->GetRecipientTable(MAPI_UNICODE, &table);
    if (FAILED(result)) {
        return result;
    }
    SizedSPropTagArray<3> columns = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
    result = ForEachRow(table, columns.AsTagArray(), [&](const SPropValue* values) {
        recipients->push_back({static_cast<ULONG>(values[0].Value.l), Utf8(values[1]), Utf8(values[2])});
    });
    table->Release();
    return result;
}

std::string UniquePath(const std::string& directory, const std::string& name) {
    std::filesystem::path path = std::filesystem::path(directory) / name;
    for (int k = 1; std::filesystem::exists(path) && k < 10000; ++k) {
        path = std::filesystem::path(directory) / (std::to_string(k) + "-" + name);
    }
    return path.string();
}

HRESULT ReadAttachments(IMessage* message, const std::string& saveDirectory, std::vector<Attachment>* attachments,
                        std::string* error) {
    LPMAPITABLE table = nullptr;
    HRESULT result = message->GetAttachmentTable(MAPI_UNICODE, &table);
    if (FAILED(result)) {
        return result;
    }
    struct Row {
        ULONG number;
        ULONG method;
        std::string name;
        std::string mimeType;
    };
    std::vector<Row> rows;
    SizedSPropTagArray<4> columns = {
        4, {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_MIME_TAG_W}};
    result = ForEachRow(table, columns.AsTagArray(), [&](const SPropValue* values) {
        rows.push_back({static_cast<ULONG>(values[0].Value.l), static_cast<ULONG>(values[1].Value.l),
                        Utf8(values[2]), Utf8(values[3])});
    });
    table->Release();
    if (FAILED(result)) {
        return result;
    }
    for (const Row& row : rows) {
        Attachment attachment;
        attachment.name = row.name;
        attachment.mimeType = row.mimeType;
        attachment.message = row.method == kAttachEmbeddedMessage;
        LPATTACH attach = nullptr;
        if (FAILED(message->OpenAttach(row.number, nullptr, 0, &attach)) || attach == nullptr) {
            attachments->push_back(attachment);
            continue;
        }
        const std::string bytes = attachment.message ? std::string() : StreamBytes(attach, PR_ATTACH_DATA_BIN);
        attach->Release();
        attachment.size = bytes.size();
        attachment.sha256 = attachment.message ? std::string() : Sha256Hex(bytes);
        if (!saveDirectory.empty() && !attachment.message) {
            const std::string path = UniquePath(saveDirectory, SafeFileName(attachment.name));
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!file) {
                *error = "cannot write " + path;
                return E_FAIL;
            }
            attachment.savedAs = path;
        }
        attachments->push_back(attachment);
    }
    return S_OK;
}

void PrintText(const std::string& subject, const std::string& from, const std::string& date,
               const std::vector<Recipient>& recipients, const std::string& body, bool htmlBody,
               const std::vector<Attachment>& attachments) {
    std::printf("Subject: %s\nFrom: %s\n", subject.c_str(), from.c_str());
    if (!date.empty()) {
        std::printf("Date: %s\n", date.c_str());
    }
    for (const auto& [type, label] : {std::pair{MAPI_TO, "To"}, std::pair{MAPI_CC, "Cc"}, std::pair{MAPI_BCC, "Bcc"}}) {
        std::string line;
        for (const Recipient& r : recipients) {
            if (r.type != type) {
                continue;
            }
            const std::string one = r.name.empty() || r.name == r.address ? r.address : r.name + " <" + r.address + ">";
            line += (line.empty() ? "" : ", ") + one;
        }
        if (!line.empty()) {
            std::printf("%s: %s\n", label, line.c_str());
        }
    }
    std::printf("\n%s%s", htmlBody ? "(HTML)\n" : "", body.c_str());
    if (!body.empty() && body.back() != '\n') {
        std::printf("\n");
    }
    if (!attachments.empty()) {
        std::printf("\nAttachments:\n");
    }
    for (const Attachment& a : attachments) {
        if (a.message) {
            std::printf("  %s (attached message)\n", a.name.c_str());
            continue;
        }
        std::printf("  %s  %s  %zu bytes%s%s\n", a.name.c_str(), a.mimeType.c_str(), a.size,
                    a.savedAs.empty() ? "" : "  saved as ", a.savedAs.c_str());
    }
}

void PrintJson(ULONG uid, const std::string& subject, const std::string& senderName, const std::string& senderAddress,
               const std::string& date, const std::vector<Recipient>& recipients, const std::string& body,
               bool htmlBody, const std::vector<Attachment>& attachments, bool markedRead) {
    std::string out = "{\"ok\":true,\"uid\":" + std::to_string(uid) + ",\"subject\":" + Json(subject) +
                      ",\"from\":{\"name\":" + Json(senderName) + ",\"address\":" + Json(senderAddress) +
                      "},\"date\":" + Json(date);
    for (const auto& [type, label] : {std::pair{MAPI_TO, "to"}, std::pair{MAPI_CC, "cc"}, std::pair{MAPI_BCC, "bcc"}}) {
        out += ",\"" + std::string(label) + "\":[";
        bool first = true;
        for (const Recipient& r : recipients) {
            if (r.type == type) {
                out += (first ? "" : ",") + std::string("{\"name\":") + Json(r.name) + ",\"address\":" +
                       Json(r.address) + "}";
                first = false;
            }
        }
        out += "]";
    }
    out += std::string(",\"body\":") + Json(body) + ",\"body_type\":" + (htmlBody ? "\"html\"" : "\"text\"");
    out += ",\"attachments\":[";
    for (std::size_t k = 0; k < attachments.size(); ++k) {
        const Attachment& a = attachments[k];
        out += (k == 0 ? "" : ",") + std::string("{\"name\":") + Json(a.name) + ",\"mime_type\":" +
               Json(a.mimeType) + ",\"message\":" + (a.message ? "true" : "false") +
               ",\"size\":" + std::to_string(a.size) + ",\"sha256\":" + Json(a.sha256) +
               ",\"saved\":" + Json(a.savedAs) + "}";
    }
    out += std::string("],\"marked_read\":") + (markedRead ? "true" : "false") + "}\n";
    std::fputs(out.c_str(), stdout);
}

int ShowOpened(CMsgStore* store, const StoreEntryId& entryId, const ShowRequest& request, std::string* error) {
    StoreEntryId id = entryId;
    const ULONG uid = id.objectNumber;
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), &IID_IMessage,
                                MAPI_BEST_ACCESS, &type, &object)) ||
        object == nullptr) {
        *error = "the message did not open";
        return 1;
    }
    auto* message = static_cast<IMessage*>(object);
    std::vector<Recipient> recipients;
    std::vector<Attachment> attachments;
    HRESULT result = ReadRecipients(message, &recipients);
    if (SUCCEEDED(result)) {
        result = ReadAttachments(message, request.saveDirectory, &attachments, error);
    }
    std::string body = StreamBytes(message, PR_BODY_W);
    bool htmlBody = false;
    if (body.empty()) {
        body = StreamBytes(message, PR_HTML);
        htmlBody = !body.empty();
    } else {
        // The stream holds UTF-16 text.
        body = win32::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(body.data()), body.size() / 2));
    }
    // A stream may end in the text's terminator.
    while (!body.empty() && body.back() == '\0') {
        body.pop_back();
    }
    // The store's text has CR LF line ends; the terminal and JSON readers want LF.
    std::string lines;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (!(body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n')) {
            lines += body[k];
        }
    }
    body = std::move(lines);
    bool markedRead = false;
    if (SUCCEEDED(result) && !request.keepUnread) {
        markedRead = SUCCEEDED(message->SetReadFlag(0));
    }
    const std::string subject = Text(message, PR_SUBJECT_W);
    const std::string senderName = Text(message, PR_SENDER_NAME_W);
    const std::string senderAddress = Text(message, PR_SENDER_EMAIL_ADDRESS_W);
    const std::string date = Date(message);
    message->Release();
    if (FAILED(result)) {
        if (error->empty()) {
            *error = "the message's tables did not read";
        }
        return 1;
    }
    if (request.json) {
        PrintJson(uid, subject, senderName, senderAddress, date, recipients, body, htmlBody, attachments, markedRead);
    } else {
        const std::string from = senderName.empty() || senderName == senderAddress
                                     ? senderAddress
                                     : senderName + " <" + senderAddress + ">";
        PrintText(subject, from, date, recipients, body, htmlBody, attachments);
    }
    return 0;
}

}  // namespace

std::string SafeFileName(const std::string& name) {
    std::string safe;
    for (unsigned char c : name) {
        safe += c < 0x20 || c == 0x7F || c == '/' || c == '\\' ? '_' : static_cast<char>(c);
    }
    if (safe.empty() || safe == "." || safe == "..") {
        safe = "attachment";
    }
    if (safe[0] == '.') {
        safe[0] = '_';
    }
    if (safe.size() > kFileNameLimit) {
        safe.resize(kFileNameLimit);
        // Not in the middle of a UTF-8 sequence.
        while (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0xC0) == 0x80) {
            safe.pop_back();
        }
        if (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0x80) != 0) {
            safe.pop_back();
        }
    }
    return safe;
}

int ShowMessage(CMsgStore* store, const StoreEntryId& message, const ShowRequest& request, std::string* error) {
    if (!request.saveDirectory.empty()) {
        std::error_code made;
        std::filesystem::create_directories(request.saveDirectory, made);
        if (!std::filesystem::is_directory(request.saveDirectory)) {
            *error = "cannot make " + request.saveDirectory;
            return 1;
        }
    }
    return ShowOpened(store, message, request, error);
}

}  // namespace sorvan::cli
