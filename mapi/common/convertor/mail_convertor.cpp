#include "mapi/common/convertor/mail_convertor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/stream/stream_ptr.h"
#include "lib/base/stream/string_stream.h"
#include "lib/mail/address/named_address.h"
#include "lib/mail/charset_converter.h"
#include "lib/mail/encoded_word_encoder.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/message_id.h"
#include "lib/mail/mime/mime_parameter.h"
#include "lib/mail/mime/wmime.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/streams/istream_to_stream.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"

namespace sorvan {

struct MailConvertor::Mailbox {
    std::string name;     // UTF-8
    std::string address;  // UTF-8
};

// Where a mailbox's texts are: a sender-like group of the message's properties, or the columns of
// a recipient row.
struct MailConvertor::MailboxTags {
    ULONG name;
    ULONG address;
    ULONG addressType;
    ULONG smtpAddress;
    ULONG entryId;
};

namespace {

constexpr MailConvertor::MailboxTags kRepresentingTags = {
    PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, PR_SENT_REPRESENTING_ADDRTYPE_W,
    PR_SENT_REPRESENTING_SMTP_ADDRESS_W, PR_SENT_REPRESENTING_ENTRYID};
constexpr MailConvertor::MailboxTags kSenderTags = {PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W,
                                                    PR_SENDER_ADDRTYPE_W, PR_SENDER_SMTP_ADDRESS_W,
                                                    PR_SENDER_ENTRYID};
constexpr MailConvertor::MailboxTags kRecipientTags = {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W,
                                                       PR_SMTP_ADDRESS_W, PR_ENTRYID};

// A message embedded in itself, or a chain of them a peer built, must not recurse without end.
constexpr int kMaxEmbeddingDepth = 16;

struct MapiFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
using PropsHolder = std::unique_ptr<SPropValue, MapiFree>;
struct RowsFree {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using RowsHolder = std::unique_ptr<SRowSet, RowsFree>;

// A tag array of up to 16 tags on the stack.
struct TagList {
    ULONG cValues;
    ULONG aulPropTag[16];
    LPSPropTagArray Get() { return reinterpret_cast<LPSPropTagArray>(this); }
};

template <std::size_t N>
TagList Tags(const ULONG (&tags)[N]) {
    static_assert(N <= 16);
    TagList list{static_cast<ULONG>(N), {}};
    std::memcpy(list.aulPropTag, tags, sizeof tags);
    return list;
}

// Every row of `table` with these columns.
HRESULT ReadAllRows(IMAPITable* table, TagList columns, RowsHolder* rows) {
    LPSRowSet read = nullptr;
    const HRESULT hr = HrQueryAllRows(table, columns.Get(), nullptr, nullptr, 0, &read);
    rows->reset(read);
    return FAILED(hr) ? hr : read == nullptr ? MAPI_E_CALL_FAILED : S_OK;
}

// The value of `tag` (its identifier and type) among `values`, or null.
const SPropValue* Find(const SPropValue* values, ULONG count, ULONG tag) {
    for (ULONG k = 0; k < count; ++k) {
        if (values[k].ulPropTag == tag) {
            return &values[k];
        }
    }
    return nullptr;
}

// The values of some properties of one object, read at once.
class PropValues {
public:
    // GetProps of `tags` (missing ones become PT_ERROR entries, as GetProps gives them); a reply
    // of another count is MAPI_E_CALL_FAILED.
    HRESULT Read(IMAPIProp* object, TagList tags) {
        LPSPropValue read = nullptr;
        count_ = 0;
        const HRESULT hr = object->GetProps(tags.Get(), MAPI_UNICODE, &count_, &read);
        values_.reset(read);
        if (FAILED(hr)) {
            return hr;
        }
        return read == nullptr || count_ != tags.cValues ? MAPI_E_CALL_FAILED : S_OK;
    }
    const SPropValue* Find(ULONG tag) const { return sorvan::Find(values_.get(), count_, tag); }
    // The property is there but too large to be handed out as a value (it must be opened).
    bool TooLarge(ULONG tag) const {
        const SPropValue* error = Find(PROP_TAG(PT_ERROR, PROP_ID(tag)));
        return error != nullptr && error->Value.err == MAPI_E_NOT_ENOUGH_MEMORY;
    }
    bool Has(ULONG tag) const { return Find(tag) != nullptr || TooLarge(tag); }
    const SPropValue* Data() const { return values_.get(); }
    ULONG Count() const { return count_; }

private:
    PropsHolder values_;
    ULONG count_ = 0;
};

// A name as the header shows it: a control character (a line break above all) would make the
// name a reader decodes from an encoded word unusable, so each becomes a space.
std::string WithoutControls(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return text;
}

std::string Utf8(std::u16string_view text) {
    std::string out;
    if (FAILED(ConvertToMultiByteText(text, CP_UTF8, false, &out))) {
        out.clear();
    }
    return out;
}

// A string value of either width as UTF-8; empty when absent.
std::string TextOf(const SPropValue* value) {
    if (value == nullptr) {
        return {};
    }
    std::u16string wide;
    if (PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
        wide = value->Value.lpszW != nullptr ? value->Value.lpszW : u"";
    } else if (PROP_TYPE(value->ulPropTag) != PT_STRING8 || FAILED(StringValueToWide(*value, &wide))) {
        return {};
    }
    return Utf8(wide);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[k]) != lower(b[k])) {
            return false;
        }
    }
    return true;
}

// The class itself or one of its subclasses ("IPM.Task" takes "IPM.Task.Mine", not "IPM.Tasks").
bool IsClassOrSubclass(std::string_view messageClass, std::string_view base) {
    if (messageClass.size() < base.size() || !EqualsIgnoringCase(messageClass.substr(0, base.size()), base)) {
        return false;
    }
    return messageClass.size() == base.size() || messageClass[base.size()] == '.';
}

// Classes whose content lives in parts this convertor does not write (calendar and contact
// parts, signatures). Reports (read receipts and the like) go out as notes.
bool NeedsPartsNotWritten(std::string_view messageClass) {
    static constexpr std::string_view kClasses[] = {
        "IPM.Appointment", "IPM.Schedule", "IPM.Task",     "IPM.TaskRequest",
        "IPM.Contact",     "IPM.DistList", "IPM.Activity", "IPM.Note.SMIME",
    };
    for (const std::string_view base : kClasses) {
        if (IsClassOrSubclass(messageClass, base)) {
            return true;
        }
    }
    return false;
}

// A part of a stored message that a rewrite from the message's properties would lose.
bool IsPartNotWritten(const BodyStructurePart& part) {
    if (part.type == kMimeMultipart) {
        return part.subtype != kMimeMixed && part.subtype != kMimeAlternative;
    }
    return IsSmimePart(part) || IsTnefPart(part) || IsCalendarPart(part) ||
           (part.flags & BodyStructurePart::kOleData) == BodyStructurePart::kOleData;
}

HRESULT WriteFailure() {
    return GetLastError() == ERROR_OUTOFMEMORY || GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY
                                                                                            : E_FAIL;
}

// Reads the whole of a property stream.
HRESULT ReadWholeProperty(IMAPIProp* object, ULONG tag, std::string* bytes) {
    IUnknown* opened = nullptr;
    HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IStream> stream(static_cast<IStream*>(opened));
    char chunk[16384];
    for (;;) {
        ULONG read = 0;
        hr = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(hr)) {
            return hr;
        }
        if (read == 0) {
            return S_OK;
        }
        bytes->append(chunk, read);
    }
}

// A string or binary property's bytes: from the value, or from a stream when the value is too
// large to be handed out whole. A text property comes as UTF-8. MAPI_E_NOT_FOUND when absent.
HRESULT ReadBytes(IMAPIProp* object, ULONG tag, std::string* bytes) {
    bytes->clear();
    PropValues values;
    const ULONG tags[] = {tag};
    HRESULT hr = values.Read(object, Tags(tags));
    if (FAILED(hr)) {
        return hr;
    }
    const SPropValue& value = values.Data()[0];
    if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
        if (value.Value.err != MAPI_E_NOT_ENOUGH_MEMORY) {
            return value.Value.err == MAPI_E_NOT_FOUND ? MAPI_E_NOT_FOUND : value.Value.err;
        }
        std::string raw;
        hr = ReadWholeProperty(object, tag, &raw);
        if (FAILED(hr)) {
            return hr;
        }
        if (PROP_TYPE(tag) == PT_UNICODE) {
            *bytes = Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2));
        } else {
            *bytes = std::move(raw);
        }
        return S_OK;
    }
    if (PROP_TYPE(value.ulPropTag) == PT_BINARY) {
        bytes->assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
    } else {
        *bytes = TextOf(&value);
    }
    return S_OK;
}

// HTML bytes of a code page as UTF-8; the bytes as they are for UTF-8 or a code page the platform
// cannot convert. 8-bit bytes in US-ASCII HTML are read as undeclared text (UTF-8 when they are,
// else the fallback code page), as the message's reader read them.
std::string HtmlAsUtf8(std::string html, const SPropValue* codePage) {
    if (codePage == nullptr || codePage->Value.l == static_cast<LONG>(CP_UTF8)) {
        return html;
    }
    if (codePage->Value.l == 20127) {
        return UndeclaredTextToUtf8(html);
    }
    const UINT page = static_cast<UINT>(codePage->Value.l);
    html.erase(std::find(html.begin(), html.end(), '\0'), html.end());
    ULONG size = 0;
    if (FAILED(ConvertToWide(nullptr, &size, html.c_str(), page)) || size < 2) {
        return html;
    }
    std::u16string wide(size / 2, u'\0');
    if (FAILED(ConvertToWide(reinterpret_cast<LPWSTR>(wide.data()), &size, html.c_str(), page))) {
        return html;
    }
    wide.resize(size / 2 - 1);
    return Utf8(wide);
}

// A "type/subtype" of two MIME tokens, else application/octet-stream.
void SetAttachmentType(WMime& part, const std::string& mimeTag) {
    const std::size_t slash = mimeTag.find('/');
    if (slash != std::string::npos) {
        const std::string type = mimeTag.substr(0, slash);
        const std::string subtype = mimeTag.substr(slash + 1);
        if (IsMimeToken(type) && IsMimeToken(subtype)) {
            part.SetCustomType(type, subtype);
            return;
        }
    }
    part.SetCustomType("application", "octet-stream");
}

// One leaf of the written tree whose body the convertor keeps alive until the text is written.
class OwnedBodyPart final : public WMimeStream {
public:
    OwnedBodyPart(StreamPtr body, std::uint8_t type, std::uint8_t subtype, std::uint8_t encoding,
                  std::uint8_t disposition)
        : WMimeStream(body.Get(), type, subtype, encoding, disposition, nullptr), held_(std::move(body)) {}

private:
    StreamPtr held_;
};

StreamPtr TextStream(std::string text) {
    StreamPtr stream(new StringStream());
    if (stream->WriteFully(text.data(), static_cast<std::int32_t>(text.size())) !=
        static_cast<std::int32_t>(text.size())) {
        return StreamPtr();
    }
    return stream;
}

// An attachment's data as a stream the part reads while it is written, so that a large file is
// never held whole in memory; no data is an empty body.
HRESULT OpenPropertyStream(IMAPIProp* object, ULONG tag, StreamPtr* body) {
    IUnknown* opened = nullptr;
    const HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, &opened);
    if (hr == MAPI_E_NOT_FOUND) {
        *body = TextStream({});
        return *body ? S_OK : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        return hr;
    }
    auto* stream = static_cast<IStream*>(opened);
    body->Assign(new CIStreamToStream(stream));
    stream->Release();
    return S_OK;
}

// The text part, or the plain and HTML parts side by side; an empty plain text for a message
// without a body.
HRESULT BodyParts(LPMESSAGE message, const PropValues& props, std::unique_ptr<WMime>* content) {
    // A body the store called too large but then does not have is no body.
    const auto read = [&](ULONG tag, std::string* bytes, bool* has) {
        *has = props.Has(tag);
        const HRESULT hr = *has ? ReadBytes(message, tag, bytes) : S_OK;
        *has = *has && hr != MAPI_E_NOT_FOUND;
        return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
    };
    std::string plain;
    std::string html;
    bool hasPlain = false;
    bool hasHtml = false;
    HRESULT hr = read(PR_BODY_W, &plain, &hasPlain);
    if (SUCCEEDED(hr)) {
        hr = read(PR_HTML, &html, &hasHtml);
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (hasHtml) {
        html = HtmlAsUtf8(std::move(html), props.Find(PR_INTERNET_CPID));
    }
    const auto textPart = [](std::string text, std::uint8_t subtype) -> std::unique_ptr<WMime> {
        StreamPtr body = TextStream(std::move(text));
        if (!body) {
            return nullptr;
        }
        auto part =
            std::make_unique<OwnedBodyPart>(std::move(body), kMimeText, subtype, kMimeNotSet, kMimeNotSet);
        part->SetUtf8(true);
        return part;
    };
    if (!(hasPlain && hasHtml)) {
        *content = hasHtml ? textPart(std::move(html), kMimeHtml) : textPart(std::move(plain), kMimePlain);
        return *content ? S_OK : E_OUTOFMEMORY;
    }
    auto plainPart = textPart(std::move(plain), kMimePlain);
    auto htmlPart = textPart(std::move(html), kMimeHtml);
    if (!plainPart || !htmlPart) {
        return E_OUTOFMEMORY;
    }
    auto alternative = std::make_unique<WMimeMultipart>(kMimeAlternative);
    alternative->AddPart(plainPart.release());
    alternative->AddPart(htmlPart.release());
    *content = std::move(alternative);
    return S_OK;
}

}  // namespace

MailConvertor::MailConvertor(const SPropValue* serviceValues, LPADRBOOK addressBook)
    : addressBook_(addressBook) {
    if (serviceValues == nullptr) {
        return;
    }
    const auto wide = [&](int index, ULONG tag) -> std::u16string {
        const SPropValue& value = serviceValues[index];
        if (value.ulPropTag != tag || value.Value.lpszW == nullptr) {
            return {};
        }
        return value.Value.lpszW;
    };
    userName_ = wide(kUserDisplayName, PR_USER_DISPLAY_NAME);
    userAddress_ = wide(kUserEmailAddress, PR_USER_EMAIL_ADDRESS);
    if (userAddress_.empty()) {
        // A profile whose address was never filled writes as the account at its server, the
        // address the profile's context gives its user.
        const std::u16string account = wide(kUserAccountName, PR_USER_ACCOUNT_NAME);
        const std::u16string server = wide(kServerName, PR_SERVER_NAME);
        if (!account.empty() && !server.empty()) {
            userAddress_ = account + u"@" + server;
        }
    }
    const std::string address = Utf8(userAddress_);
    const std::size_t at = address.rfind('@');
    domain_ = at != std::string::npos ? address.substr(at + 1) : Utf8(wide(kServerName, PR_SERVER_NAME));
}

MailConvertor::~MailConvertor() {
    if (output_ != nullptr) {
        output_->Release();
    }
}

HRESULT MailConvertor::Convert(LPMESSAGE message, IStream** stream, ULONG flags) {
    const BodyStructurePart* tree = std::exchange(storedTree_, nullptr);
    if (message == nullptr || stream == nullptr) {
        return E_INVALIDARG;
    }
    const bool create = (flags & kConvertCreateStream) != 0;
    if (create != (*stream == nullptr)) {
        return E_INVALIDARG;
    }
    if ((flags & kConvertNewMessage) == 0 && tree != nullptr && tree->Any(IsPartNotWritten)) {
        return MAPI_E_NO_SUPPORT;
    }
    return CatchAndMap("MailConvertor::Convert", [&]() -> HRESULT {
        // The text goes to a stream of its own first: a refusal or a failure half-way must leave
        // the caller's stream as it was.
        auto* buffer = new CSmartStream();
        const Holder<IStream> text(buffer);
        std::string messageId;
        {
            CIStreamToStream out(buffer);
            HRESULT hr = Write(message, flags, 0, out, &messageId);
            if (FAILED(hr)) {
                return hr;
            }
        }
        LARGE_INTEGER start{};
        HRESULT hr = buffer->Seek(start, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        if (create) {
            if (output_ != nullptr) {
                output_->Release();
            }
            buffer->AddRef();
            output_ = buffer;
            *stream = buffer;
        } else {
            STATSTG stat{};
            hr = buffer->Stat(&stat, STATFLAG_NONAME);
            if (SUCCEEDED(hr)) {
                hr = buffer->CopyTo(*stream, stat.cbSize, nullptr, nullptr);
            }
            if (SUCCEEDED(hr)) {
                hr = (*stream)->Commit(0);
            }
            if (FAILED(hr)) {
                return hr;
            }
        }
        messageId_ = std::move(messageId);
        return S_OK;
    });
}

HRESULT MailConvertor::Write(LPMESSAGE message, ULONG flags, int depth, Stream& out, std::string* messageId) {
    if (depth > kMaxEmbeddingDepth) {
        return MAPI_E_NO_SUPPORT;
    }
    const ULONG classTags[] = {PR_MESSAGE_CLASS_W, PR_BODY_W, PR_HTML, PR_INTERNET_CPID, PR_HASATTACH};
    PropValues props;
    HRESULT hr = props.Read(message, Tags(classTags));
    if (FAILED(hr)) {
        return hr;
    }
    if (NeedsPartsNotWritten(TextOf(props.Find(PR_MESSAGE_CLASS_W)))) {
        return MAPI_E_NO_SUPPORT;
    }
    std::unique_ptr<WMime> content;
    hr = BodyParts(message, props, &content);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<std::unique_ptr<WMime>> attachments;
    hr = AttachmentParts(message, flags, depth, props.Find(PR_HASATTACH), &attachments);
    if (FAILED(hr)) {
        return hr;
    }
    if (!attachments.empty()) {
        auto mixed = std::make_unique<WMimeMultipart>(kMimeMixed);
        mixed->AddPart(content.release());
        for (std::unique_ptr<WMime>& part : attachments) {
            mixed->AddPart(part.release());
        }
        content = std::move(mixed);
    }
    hr = WriteHeaders(message, flags, depth, out, messageId);
    if (FAILED(hr)) {
        return hr;
    }
    return content->Write(&out) == 0 ? S_OK : WriteFailure();
}

HRESULT MailConvertor::AttachmentParts(LPMESSAGE message, ULONG flags, int depth, const SPropValue* hasAttach,
                                       std::vector<std::unique_ptr<WMime>>* parts) {
    LPMAPITABLE opened = nullptr;
    HRESULT hr = message->GetAttachmentTable(MAPI_UNICODE, &opened);
    if (FAILED(hr)) {
        // A message that says it has none need not have a table; one that does not say must not
        // lose its attachments to a failed read.
        return hasAttach != nullptr && hasAttach->Value.b == 0 ? S_OK : hr;
    }
    const Holder<IMAPITable> table(opened);
    const ULONG columns[] = {PR_ATTACH_NUM, PR_ATTACH_METHOD};
    RowsHolder rows;
    hr = ReadAllRows(table.get(), Tags(columns), &rows);
    if (FAILED(hr)) {
        return hr;
    }
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        const SPropValue* number = Find(row.lpProps, row.cValues, PR_ATTACH_NUM);
        const SPropValue* method = Find(row.lpProps, row.cValues, PR_ATTACH_METHOD);
        if (number == nullptr) {
            return MAPI_E_CORRUPT_DATA;
        }
        if (method != nullptr && method->Value.l == static_cast<LONG>(NO_ATTACHMENT)) {
            continue;
        }
        LPATTACH attachOpened = nullptr;
        hr = message->OpenAttach(static_cast<ULONG>(number->Value.l), &IID_IAttachment, 0, &attachOpened);
        if (FAILED(hr)) {
            return hr;
        }
        const Holder<IAttach> attach(attachOpened);
        std::unique_ptr<WMime> part;
        hr = AttachmentPart(attach.get(), flags, depth, &part);
        if (FAILED(hr)) {
            return hr;
        }
        parts->push_back(std::move(part));
    }
    return S_OK;
}

HRESULT MailConvertor::AttachmentPart(IAttach* attach, ULONG flags, int depth, std::unique_ptr<WMime>* part) {
    const ULONG tags[] = {PR_ATTACH_METHOD,  PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_FILENAME_W,
                          PR_DISPLAY_NAME_W, PR_ATTACH_MIME_TAG_W,      PR_ATTACH_CONTENT_ID_W};
    PropValues props;
    HRESULT hr = props.Read(attach, Tags(tags));
    if (FAILED(hr)) {
        return hr;
    }
    const SPropValue* method = props.Find(PR_ATTACH_METHOD);
    const ULONG kind = method != nullptr ? static_cast<ULONG>(method->Value.l) : ATTACH_BY_VALUE;
    if (kind == ATTACH_BY_VALUE) {
        StreamPtr body;
        hr = OpenPropertyStream(attach, PR_ATTACH_DATA_BIN, &body);
        if (FAILED(hr)) {
            return hr;
        }
        *part = std::make_unique<OwnedBodyPart>(std::move(body), kMimeOther, kMimeOther, kMimeBase64,
                                                kMimeAttachment);
        SetAttachmentType(**part, TextOf(props.Find(PR_ATTACH_MIME_TAG_W)));
        const std::string contentId = TextOf(props.Find(PR_ATTACH_CONTENT_ID_W));
        // A Content-ID the header cannot carry is left out rather than cut or mended.
        if (!contentId.empty() && IsContentId(contentId)) {
            (void)(*part)->SetContentId(contentId.c_str());
        }
    } else if (kind == ATTACH_EMBEDDED_MSG) {
        IUnknown* opened = nullptr;
        hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &opened);
        if (FAILED(hr)) {
            return hr;
        }
        const Holder<IMessage> embedded(static_cast<IMessage*>(opened));
        // Memory up to a limit, then a temporary file, as for the whole text.
        auto* spool = new CSmartStream();
        StreamPtr body(new CIStreamToStream(spool));
        spool->Release();
        std::string ignored;
        hr = Write(embedded.get(), flags, depth + 1, *body, &ignored);
        if (FAILED(hr)) {
            return hr;
        }
        *part = std::make_unique<OwnedBodyPart>(std::move(body), kMimeMessage, kMimeRfc822, kMime7Bit,
                                                kMimeAttachment);
    } else {
        // OLE objects and references: what they hold is not a file this text can carry.
        return MAPI_E_NO_SUPPORT;
    }
    std::string name = TextOf(props.Find(PR_ATTACH_LONG_FILENAME_W));
    if (name.empty()) {
        name = TextOf(props.Find(PR_ATTACH_FILENAME_W));
    }
    if (name.empty()) {
        name = TextOf(props.Find(PR_DISPLAY_NAME_W));
    }
    name = WithoutControls(std::move(name));
    if (!name.empty()) {
        (void)(*part)->SetName(name.c_str());
    }
    return S_OK;
}

HRESULT MailConvertor::WriteHeaders(LPMESSAGE message, ULONG flags, int depth, Stream& out,
                                    std::string* messageId) {
    const ULONG tags[] = {
        PR_CLIENT_SUBMIT_TIME,
        PR_MESSAGE_DELIVERY_TIME,
        PR_SUBJECT_W,
        PR_INTERNET_MESSAGE_ID_W,
        PR_IMPORTANCE,
        PR_SENT_REPRESENTING_NAME_W,
        PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
        PR_SENT_REPRESENTING_ADDRTYPE_W,
        PR_SENT_REPRESENTING_SMTP_ADDRESS_W,
        PR_SENT_REPRESENTING_ENTRYID,
        PR_SENDER_NAME_W,
        PR_SENDER_EMAIL_ADDRESS_W,
        PR_SENDER_ADDRTYPE_W,
        PR_SENDER_SMTP_ADDRESS_W,
        PR_SENDER_ENTRYID,
        PR_READ_RECEIPT_REQUESTED,
    };
    PropValues props;
    HRESULT hr = props.Read(message, Tags(tags));
    if (FAILED(hr)) {
        return hr;
    }
    std::string text;
    const auto field = [&](std::string_view name, std::string_view value) {
        ComposeHeaderField(name, ": ", value, true, &text);
    };

    // Date.
    FILETIME when{};
    if (const SPropValue* submitted = props.Find(PR_CLIENT_SUBMIT_TIME)) {
        when = submitted->Value.ft;
    } else if (const SPropValue* delivered = props.Find(PR_MESSAGE_DELIVERY_TIME)) {
        when = delivered->Value.ft;
    } else {
        GetSystemTimeAsFileTime(&when);
    }
    char date[64] = {};
    if (!FormatRfc822Date(when, date, sizeof date)) {
        GetSystemTimeAsFileTime(&when);
        if (!FormatRfc822Date(when, date, sizeof date)) {
            return E_FAIL;
        }
    }
    field("Date", date);

    // From and Sender.
    const Mailbox representing = ResolveMailbox(props.Data(), props.Count(), kRepresentingTags);
    const Mailbox sender = ResolveMailbox(props.Data(), props.Count(), kSenderTags);
    // An embedded message is someone's message as it stands: the profile's user did not write it.
    Mailbox user{Utf8(userName_), Utf8(userAddress_)};
    const Mailbox* from = !representing.address.empty() ? &representing
                          : !sender.address.empty()     ? &sender
                          : depth == 0                  ? &user
                                                        : nullptr;
    const auto format = [](const Mailbox& mailbox) {
        std::string formatted;
        NamedAddress(mailbox.name.empty() ? nullptr : mailbox.name.c_str(),
                     mailbox.address.empty() ? nullptr : mailbox.address.c_str())
            .Format(formatted, true, true);
        return formatted;
    };
    if (from != nullptr && !from->address.empty()) {
        // The receipt goes to whoever the message is from.
        if (const SPropValue* receipt = props.Find(PR_READ_RECEIPT_REQUESTED);
            receipt != nullptr && receipt->Value.b != 0) {
            field("Disposition-Notification-To", format(*from));
        }
        field("From", format(*from));
        if (from == &representing && !sender.address.empty() &&
            !EqualsIgnoringCase(sender.address, representing.address)) {
            field("Sender", format(sender));
        }
    }

    // Recipients.
    std::vector<std::string> lists[3];
    hr = ReadRecipients(message, flags, lists);
    if (FAILED(hr)) {
        return hr;
    }
    static constexpr std::string_view kListNames[3] = {"To", "Cc", "Bcc"};
    for (int k = 0; k < 3; ++k) {
        for (const std::string& line : lists[k]) {
            field(kListNames[k], line);
        }
    }

    // Subject, Message-ID, Importance.
    const std::string subject = TextOf(props.Find(PR_SUBJECT_W));
    if (!subject.empty()) {
        const std::unique_ptr<char[]> encoded = MimeEncodeHeader(subject.c_str());
        if (encoded == nullptr) {
            return E_OUTOFMEMORY;
        }
        field("Subject", encoded.get());
    }
    std::string id = TextOf(props.Find(PR_INTERNET_MESSAGE_ID_W));
    // A stored identifier with a control byte (a line break above all) would not come back from
    // the server as it was written, nor be found by it: a new one takes its place.
    if (WithoutControls(id) != id) {
        id.clear();
    }
    if (id.empty()) {
        const std::unique_ptr<char[]> made = MakeMessageId(domain_.empty() ? nullptr : domain_.c_str());
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        id = made.get();
    }
    field("Message-ID", id);
    *messageId = id;
    if (const SPropValue* importance = props.Find(PR_IMPORTANCE)) {
        static constexpr const char* kImportance[] = {"low", "normal", "high"};
        if (importance->Value.l >= 0 && importance->Value.l <= 2) {
            field("Importance", kImportance[importance->Value.l]);
        }
    }
    field("MIME-Version", "1.0");
    return WriteText(out, text) ? S_OK : WriteFailure();
}

HRESULT MailConvertor::ReadRecipients(LPMESSAGE message, ULONG flags, std::vector<std::string> (&lists)[3]) {
    LPMAPITABLE opened = nullptr;
    HRESULT hr = message->GetRecipientTable(MAPI_UNICODE, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IMAPITable> table(opened);
    const ULONG columns[] = {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W,
                             PR_ADDRTYPE_W,     PR_SMTP_ADDRESS_W, PR_ENTRYID};
    RowsHolder rows;
    hr = ReadAllRows(table.get(), Tags(columns), &rows);
    if (FAILED(hr)) {
        return hr;
    }
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        const SPropValue* type = Find(row.lpProps, row.cValues, PR_RECIPIENT_TYPE);
        // The type may carry MAPI_SUBMITTED (0x80000000) beside it.
        const ULONG kind = type != nullptr ? static_cast<ULONG>(type->Value.l) & 0x0FFFFFFF : MAPI_TO;
        if (kind < MAPI_TO || kind > MAPI_BCC || (kind == MAPI_BCC && (flags & kConvertNoBcc) != 0)) {
            continue;
        }
        Mailbox mailbox = ResolveMailbox(row.lpProps, row.cValues, kRecipientTags);
        if (mailbox.address.empty() && mailbox.name.empty()) {
            continue;
        }
        // A recipient nobody resolved keeps what was typed, as the address a reader will see.
        if (mailbox.address.empty()) {
            mailbox.address = mailbox.name;
            mailbox.name.clear();
        }
        std::vector<std::string>& lines = lists[kind - MAPI_TO];
        if (lines.empty() || lines.back().size() > kRecipientLineLimit) {
            lines.emplace_back();
        }
        std::string& list = lines.back();
        if (!list.empty()) {
            list.append(", ");
        }
        NamedAddress(mailbox.name.empty() ? nullptr : mailbox.name.c_str(), mailbox.address.c_str())
            .Format(list, true, true);
    }
    return S_OK;
}

MailConvertor::Mailbox MailConvertor::ResolveMailbox(const SPropValue* values, ULONG count,
                                                     const MailboxTags& tags) {
    Mailbox mailbox;
    mailbox.name = WithoutControls(TextOf(Find(values, count, tags.name)));
    mailbox.address = TextOf(Find(values, count, tags.smtpAddress));
    if (!mailbox.address.empty()) {
        return mailbox;
    }
    const std::string type = TextOf(Find(values, count, tags.addressType));
    const std::string address = TextOf(Find(values, count, tags.address));
    if (type.empty() || EqualsIgnoringCase(type, "SMTP")) {
        mailbox.address = address;
        return mailbox;
    }
    // Another kind of address: the address book knows the entry's SMTP address, when it has one.
    const SPropValue* entryId = Find(values, count, tags.entryId);
    if (addressBook_ != nullptr && entryId != nullptr && entryId->Value.bin.cb != 0) {
        ULONG objectType = 0;
        IUnknown* opened = nullptr;
        if (SUCCEEDED(addressBook_->OpenEntry(entryId->Value.bin.cb,
                                              reinterpret_cast<LPENTRYID>(entryId->Value.bin.lpb), nullptr, 0,
                                              &objectType, &opened)) &&
            opened != nullptr) {
            const Holder<IMAPIProp> entry(static_cast<IMAPIProp*>(opened));
            const ULONG tags[] = {PR_SMTP_ADDRESS_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W};
            PropValues found;
            if (SUCCEEDED(found.Read(entry.get(), Tags(tags)))) {
                mailbox.address = TextOf(found.Find(PR_SMTP_ADDRESS_W));
                if (mailbox.address.empty() &&
                    EqualsIgnoringCase(TextOf(found.Find(PR_ADDRTYPE_W)), "SMTP")) {
                    mailbox.address = TextOf(found.Find(PR_EMAIL_ADDRESS_W));
                }
            }
        }
    }
    if (mailbox.address.empty()) {
        mailbox.address = address;
    }
    return mailbox;
}

}  // namespace sorvan
