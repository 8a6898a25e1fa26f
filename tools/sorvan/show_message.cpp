#include "tools/sorvan/show_message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "lib/mail/charset_converter.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/rtf/rtf_html.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/json_output.h"
#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {
namespace {

constexpr ULONG kAttachEmbeddedMessage = 5;
constexpr UINT kUsAsciiCodePage = 20127;
constexpr std::size_t kFileNameLimit = 200;
// Messages attached to messages are shown this deep at most.
constexpr int kNestingLimit = 16;

std::string Utf8(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) != PT_UNICODE || value.Value.lpszW == nullptr) {
        return {};
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
}

// A text property, or nothing when the object has none.
std::optional<std::string> TextIfAny(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value))) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
        text = Utf8(*value);
    }
    MAPIFreeBuffer(value);
    return text;
}

struct Person {
    std::string name;
    std::string address;
};

// A person of two text properties, or nothing when the object has neither.
std::optional<Person> PersonIfAny(IMAPIProp* object, ULONG nameTag, ULONG addressTag) {
    std::optional<std::string> name = TextIfAny(object, nameTag);
    std::optional<std::string> address = TextIfAny(object, addressTag);
    if (!name && !address) {
        return std::nullopt;
    }
    return Person{name.value_or(""), address.value_or("")};
}

// Addresses compare without regard to the case of ASCII letters.
bool SameAddress(const std::string& first, const std::string& second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string Date(IMAPIProp* object) {
    for (const ULONG tag : {PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME}) {
        LPSPropValue value = nullptr;
        if (FAILED(HrGetOneProp(object, tag, &value))) {
            continue;
        }
        const auto ticks = (static_cast<unsigned long long>(value->Value.ft.dwHighDateTime) << 32) |
                           value->Value.ft.dwLowDateTime;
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

// The whole of a stream property, or nothing when the object has none.
std::optional<std::string> StreamIfAny(IMAPIProp* object, ULONG tag) {
    LPUNKNOWN unknown = nullptr;
    if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, &unknown)) || unknown == nullptr) {
        return std::nullopt;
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

std::string StreamBytes(IMAPIProp* object, ULONG tag) {
    return StreamIfAny(object, tag).value_or(std::string());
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
    nlohmann::ordered_json messageJson;  // an attached message's own object, when asked for (else null)
};

// What a message shows: texts with LF line ends.
struct MessageView {
    std::optional<std::string> subject;
    std::optional<Person> from;    // the author (From)
    std::optional<Person> sentBy;  // who sent it for the author (Sender), when that is someone else
    std::string date;
    std::vector<Recipient> recipients;
    std::optional<std::string> body;  // the plain text
    std::optional<std::string> html;  // the HTML, decoded into UTF-8
    std::vector<Attachment> attachments;
    bool saving = false;  // the attachments were written (--save): the JSON names the files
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

// The store's texts have CR LF line ends; the terminal and JSON readers want LF.
std::string LfLines(const std::string& text) {
    std::string lines;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) {
            lines += text[k];
        }
    }
    return lines;
}

// A stream may end in the text's terminator.
void DropTerminators(std::string* text, std::size_t unit) {
    std::size_t end = text->size();
    while (unit > 0 && end >= unit && text->compare(end - unit, unit, std::string(unit, '\0')) == 0) {
        end -= unit;
    }
    text->erase(end);
}

std::optional<std::string> PlainBody(IMessage* message) {
    std::optional<std::string> bytes = StreamIfAny(message, PR_BODY_W);
    if (!bytes) {
        return std::nullopt;
    }
    // The stream holds UTF-16 text.
    bytes->resize(bytes->size() / 2 * 2);
    DropTerminators(&*bytes, 2);
    return LfLines(win32::Utf16ToUtf8(
        std::u16string(reinterpret_cast<const char16_t*>(bytes->data()), bytes->size() / 2)));
}

// The HTML body in UTF-8: its bytes are in the message's code page (PR_INTERNET_CPID).
std::optional<std::string> HtmlBody(IMessage* message) {
    std::optional<std::string> bytes = StreamIfAny(message, PR_HTML);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    DropTerminators(&*bytes, 1);
    UINT codePage = CP_UTF8;
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(message, PR_INTERNET_CPID, &value))) {
        codePage = static_cast<UINT>(value->Value.l);
        MAPIFreeBuffer(value);
    }
    // A part labelled US-ASCII holds no 8-bit byte it declares: those it holds are read as any
    // undeclared text is.
    if (codePage == kUsAsciiCodePage) {
        *bytes = UndeclaredTextToUtf8(*bytes);
    } else if (codePage != CP_UTF8 && !bytes->empty() && bytes->size() < 0x7FFFFFFF) {
        const int size = static_cast<int>(bytes->size());
        const int units = MultiByteToWideChar(codePage, 0, bytes->data(), size, nullptr, 0);
        if (units > 0) {
            std::u16string wide(static_cast<std::size_t>(units), u'\0');
            if (MultiByteToWideChar(codePage, 0, bytes->data(), size, reinterpret_cast<LPWSTR>(wide.data()),
                                    units) == units) {
                *bytes = win32::Utf16ToUtf8(wide);
            }
        }
    }
    return LfLines(*bytes);
}

HRESULT ReadMessage(IMessage* message, const std::string& saveDirectory, bool nestedJson, int depth,
                    MessageView* view, std::string* error);
nlohmann::ordered_json MessageJson(const MessageView& view);

// An attached message's own object, or null when it does not open.
nlohmann::ordered_json AttachedMessageJson(LPATTACH attach, int depth) {
    if (depth >= kNestingLimit) {
        return nullptr;
    }
    LPUNKNOWN object = nullptr;
    if (FAILED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &object)) || object == nullptr) {
        return nullptr;
    }
    auto* inner = static_cast<IMessage*>(object);
    MessageView view;
    std::string ignored;
    const HRESULT result = ReadMessage(inner, std::string(), true, depth + 1, &view, &ignored);
    inner->Release();
    return FAILED(result) ? nlohmann::ordered_json(nullptr) : MessageJson(view);
}

HRESULT ReadAttachments(IMessage* message, const std::string& saveDirectory, bool nestedJson, int depth,
                        std::vector<Attachment>* attachments, std::string* error) {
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
        // The resource half of an AppleDouble pair means nothing here; its data half is the file.
        if (row.mimeType == "application/applefile") {
            continue;
        }
        Attachment attachment;
        attachment.name = row.name;
        attachment.mimeType = row.mimeType;
        attachment.message = row.method == kAttachEmbeddedMessage;
        LPATTACH attach = nullptr;
        if (FAILED(message->OpenAttach(row.number, nullptr, 0, &attach)) || attach == nullptr) {
            attachments->push_back(attachment);
            continue;
        }
        // An attached message is saved as the text its sender wrote, a file's data as it is.
        std::optional<std::string> bytes;
        if (!attachment.message) {
            bytes = StreamBytes(attach, PR_ATTACH_DATA_BIN);
        } else if (!saveDirectory.empty()) {
            bytes = StreamIfAny(attach, PR_ATTACH_DATA_OBJ);
        }
        if (attachment.message && nestedJson) {
            attachment.messageJson = AttachedMessageJson(attach, depth);
        }
        attach->Release();
        if (!attachment.message) {
            attachment.size = bytes->size();
            attachment.sha256 = Sha256Hex(*bytes);
        }
        if (!saveDirectory.empty()) {
            if (!bytes) {
                *error = "the attached message " + Printable(attachment.name) + " could not be read";
                return E_FAIL;
            }
            const std::string name = SafeFileName(attachment.name, attachment.message ? ".eml" : "");
            const std::string path = UniquePath(saveDirectory, name);
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            if (!file) {
                *error = "cannot write " + Printable(path);
                return E_FAIL;
            }
            attachment.savedAs = path;
        }
        attachments->push_back(attachment);
    }
    return S_OK;
}

// Everything shown of an open message; its attachments written to `saveDirectory` when not empty,
// attached messages read into their own objects when `nestedJson`.
HRESULT ReadMessage(IMessage* message, const std::string& saveDirectory, bool nestedJson, int depth,
                    MessageView* view, std::string* error) {
    HRESULT result = ReadRecipients(message, &view->recipients);
    if (SUCCEEDED(result)) {
        result = ReadAttachments(message, saveDirectory, nestedJson, depth, &view->attachments, error);
    }
    view->body = PlainBody(message);
    view->html = HtmlBody(message);
    view->subject = TextIfAny(message, PR_SUBJECT_W);
    view->from = PersonIfAny(message, PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W);
    const std::optional<Person> sender = PersonIfAny(message, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W);
    if (sender && (!view->from || !SameAddress(view->from->address, sender->address))) {
        view->sentBy = sender;
    }
    view->date = Date(message);
    return result;
}

// "Name <address>", or the address alone when the name is none or only repeats it.
std::string PersonText(const std::string& name, const std::string& address) {
    return name.empty() || name == address ? address : name + " <" + address + ">";
}

void PrintText(const MessageView& view) {
    std::string from = view.from ? PersonText(view.from->name, view.from->address) : std::string();
    if (view.sentBy) {
        from += (from.empty() ? "(sent by " : " (sent by ") +
                PersonText(view.sentBy->name, view.sentBy->address) + ")";
    }
    std::printf("Subject: %s\nFrom: %s\n", Printable(view.subject.value_or("")).c_str(),
                Printable(from).c_str());
    if (!view.date.empty()) {
        std::printf("Date: %s\n", view.date.c_str());
    }
    for (const auto& [type, label] :
         {std::pair{MAPI_TO, "To"}, std::pair{MAPI_CC, "Cc"}, std::pair{MAPI_BCC, "Bcc"}}) {
        std::string line;
        for (const Recipient& r : view.recipients) {
            if (r.type != type) {
                continue;
            }
            line += (line.empty() ? "" : ", ") + PersonText(r.name, r.address);
        }
        if (!line.empty()) {
            std::printf("%s: %s\n", label, Printable(line).c_str());
        }
    }
    const bool htmlBody = view.body.value_or("").empty() && view.html.has_value();
    const std::string body = Printable(htmlBody ? *view.html : view.body.value_or(""), TextLayout::kLines);
    std::printf("\n%s%s", htmlBody ? "(HTML)\n" : "", body.c_str());
    if (!body.empty() && body.back() != '\n') {
        std::printf("\n");
    }
    if (!view.attachments.empty()) {
        std::printf("\nAttachments:\n");
    }
    for (const Attachment& a : view.attachments) {
        const std::string saved = a.savedAs.empty() ? std::string() : "  saved as " + Printable(a.savedAs);
        if (a.message) {
            std::printf("  %s (attached message)%s\n", Printable(a.name).c_str(), saved.c_str());
            continue;
        }
        std::printf("  %s  %s  %zu bytes%s\n", Printable(a.name).c_str(), Printable(a.mimeType).c_str(),
                    a.size, saved.c_str());
    }
}

// A text as the JSON carries it: none at all as null, "\n" line ends, none at its end.
nlohmann::ordered_json JsonText(const std::optional<std::string>& text) {
    if (!text) {
        return nullptr;
    }
    std::string trimmed = LfLines(*text);
    while (!trimmed.empty() && trimmed.back() == '\n') {
        trimmed.pop_back();
    }
    return trimmed;
}

// A person: a name that only repeats the address is no name.
nlohmann::ordered_json PersonJson(const std::string& name, const std::string& address) {
    return {{"name", name == address ? std::string() : name}, {"address", address}};
}

// The object docs/json.md describes ("The message of `sorvan show --json`"), its keys in the
// order shown there.
nlohmann::ordered_json MessageJson(const MessageView& view) {
    nlohmann::ordered_json out = {{"subject", JsonText(view.subject)}};
    out["sender"] = nullptr;
    if (view.from) {
        out["sender"] = PersonJson(view.from->name, view.from->address);
    }
    if (view.sentBy) {
        out["sent_by"] = PersonJson(view.sentBy->name, view.sentBy->address);
    }
    nlohmann::ordered_json recipients = nlohmann::ordered_json::object();
    for (const auto& [type, label] :
         {std::pair{MAPI_TO, "to"}, std::pair{MAPI_CC, "cc"}, std::pair{MAPI_BCC, "bcc"}}) {
        nlohmann::ordered_json people = nlohmann::ordered_json::array();
        for (const Recipient& r : view.recipients) {
            if (r.type == type) {
                people.push_back(PersonJson(r.name, r.address));
            }
        }
        recipients[label] = std::move(people);
    }
    out["recipients"] = std::move(recipients);
    out["body"] = JsonText(view.body);
    out["html"] = JsonText(view.html);
    nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
    for (const Attachment& a : view.attachments) {
        nlohmann::ordered_json attachment = {{"name", a.name}};
        if (a.message) {
            attachment["type"] = "message/rfc822";
            attachment["message"] = a.messageJson;
        } else {
            attachment["type"] = a.mimeType;
            attachment["size"] = a.size;
            attachment["sha256"] = a.sha256;
        }
        attachments.push_back(std::move(attachment));
    }
    out["attachments"] = std::move(attachments);
    if (view.saving) {
        // The files written, by their names in the directory, in the attachments' order.
        nlohmann::ordered_json saved = nlohmann::ordered_json::array();
        for (const Attachment& a : view.attachments) {
            if (!a.savedAs.empty()) {
                saved.push_back(std::filesystem::path(a.savedAs).filename().string());
            }
        }
        out["saved"] = std::move(saved);
    }
    return out;
}

// The HTML an RTF-only body gives (PR_RTF_COMPRESSED read through its wrapper), in UTF-8;
// nothing when the message has no RTF or it gives no HTML.
std::optional<std::string> HtmlOfRtf(IMessage* message) {
    LPUNKNOWN unknown = nullptr;
    if (FAILED(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, &unknown)) ||
        unknown == nullptr) {
        return std::nullopt;
    }
    auto* compressed = static_cast<IStream*>(unknown);
    IStream* rtf = nullptr;
    std::u16string html;
    if (SUCCEEDED(WrapCompressedRTFStream(compressed, 0, &rtf)) && rtf != nullptr) {
        (void)ConvertRtfToHtml(rtf, &html);
        rtf->Release();
    }
    compressed->Release();
    if (html.empty()) {
        return std::nullopt;
    }
    return LfLines(win32::Utf16ToUtf8(html));
}

int ShowOpened(IMsgStore* store, const EntryIdBytes& entryId, const ShowRequest& request,
               std::string* error) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(OpenById(store, entryId, &IID_IMessage, MAPI_BEST_ACCESS, &type, &object)) ||
        object == nullptr) {
        *error = "the message did not open";
        return 1;
    }
    auto* message = static_cast<IMessage*>(object);
    MessageView view;
    view.saving = !request.saveDirectory.empty();
    const HRESULT result = ReadMessage(message, request.saveDirectory, request.json, 0, &view, error);
    if (SUCCEEDED(result) && !request.keepUnread) {
        (void)message->SetReadFlag(0);
    }
    // --html: the HTML body, or what an RTF-only body gives, in place of the text.
    if (SUCCEEDED(result) && request.html) {
        if (!view.html) {
            view.html = HtmlOfRtf(message);
        }
        if (!view.html) {
            message->Release();
            *error = "the message has no HTML body";
            return 1;
        }
        view.body = view.html;
        if (!request.json) {
            view.html.reset();
        }
    }
    message->Release();
    if (FAILED(result)) {
        if (error->empty()) {
            *error = "the message's tables did not read";
        }
        return 1;
    }
    if (request.json) {
        std::fputs((JsonLine(MessageJson(view)) + "\n").c_str(), stdout);
    } else {
        PrintText(view);
    }
    return 0;
}

}  // namespace

std::string SafeFileName(const std::string& name, std::string_view extension) {
    // What a terminal would act on is no more welcome in a file name (a right-to-left override
    // turns "gpj.exe" round) than a path separator.
    std::string safe = Printable(name, TextLayout::kOneLine, '_');
    std::replace(safe.begin(), safe.end(), '/', '_');
    std::replace(safe.begin(), safe.end(), '\\', '_');
    if (safe.empty() || safe == "." || safe == "..") {
        safe = "attachment";
    }
    if (safe[0] == '.') {
        safe[0] = '_';
    }
    const bool extended =
        safe.size() >= extension.size() &&
        std::equal(extension.begin(), extension.end(),
                   safe.end() - static_cast<std::ptrdiff_t>(extension.size()), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
    // The name's own extension (in its own letter case) or the one added stays whole past a cut:
    // only what stands before it is cut.
    const std::string ending =
        extended ? safe.substr(safe.size() - extension.size()) : std::string(extension);
    if (extended) {
        safe.resize(safe.size() - extension.size());
    }
    const std::size_t limit = kFileNameLimit - ending.size();
    if (safe.size() > limit) {
        safe.resize(limit);
        // Not in the middle of a UTF-8 sequence.
        while (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0xC0) == 0x80) {
            safe.pop_back();
        }
        if (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0x80) != 0) {
            safe.pop_back();
        }
        // A name of nothing but bytes inside sequences leaves nothing: an empty name would be
        // the directory itself.
        if (safe.empty()) {
            safe = "attachment";
        }
    }
    return safe + ending;
}

int ShowMessage(IMsgStore* store, const EntryIdBytes& message, const ShowRequest& request,
                std::string* error) {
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
