#include "mapi/common/convertor/mail_convertor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/encoding_writer.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/random.h"
#include "lib/calendar/component.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/mail/address/named_address.h"
#include "lib/mail/charset_converter.h"
#include "lib/mail/encoded_word_encoder.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/message_id.h"
#include "lib/mail/mime/mime_parameter.h"
#include "lib/mail/mime/wmime.h"
#include "lib/mail/mime_keywords.h"
#include "lib/mail/vcard/vcard_writer.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/contact/contact_exporter.h"
#include "mapi/common/convertor/body_text.h"
#include "mapi/common/object/prop_streams.h"
#include "mapi/common/object/server_objects.h"
#include "mapi/common/streams/istream_to_stream.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/header_words.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/mlang.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

struct MailConvertor::Mailbox {
    std::string name;     // UTF-8, without control characters (empty: none)
    std::string address;  // 8-bit, checked for the header; empty: none
};

// Where a mailbox's texts are: a sender-like group of the message's properties, or the columns of
// a recipient row. Tags are matched by identifier, whatever width the store gave.
struct MailConvertor::MailboxTags {
    ULONG name;
    ULONG address;
    ULONG addressType;
    ULONG smtpAddress;
    ULONG entryId;
};

namespace {

constexpr ULONG kTagMessageCodePage = 0x3FFD0003;
constexpr ULONG kTagTransportHeaders = 0x007D001F;
constexpr ULONG kTagReceivedByAddressType = 0x0075001F;
constexpr ULONG kTagReceivedByAddress = 0x0076001F;
constexpr ULONG kTagInReplyTo = 0x1042001F;
constexpr ULONG kTagMessageId = 0x1035001F;
constexpr ULONG kTagAttachReplaceTime = 0x7FF90040;
// The base location of an attachment, beside PR_ATTACH_CONTENT_LOCATION.
constexpr ULONG kTagContentBase = 0x10F3001F;

constexpr MailConvertor::MailboxTags kRepresentingTags = {
    PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, PR_SENT_REPRESENTING_ADDRTYPE_W,
    PR_SENT_REPRESENTING_SMTP_ADDRESS_W, PR_SENT_REPRESENTING_ENTRYID};
constexpr MailConvertor::MailboxTags kSenderTags = {PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W,
                                                    PR_SENDER_ADDRTYPE_W, PR_SENDER_SMTP_ADDRESS_W,
                                                    PR_SENDER_ENTRYID};
constexpr MailConvertor::MailboxTags kReceivedByTags = {
    PR_RECEIVED_BY_NAME_W, kTagReceivedByAddress, kTagReceivedByAddressType, PR_NULL, PR_RECEIVED_BY_ENTRYID};
constexpr MailConvertor::MailboxTags kRecipientTags = {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W,
                                                       PR_SMTP_ADDRESS_W, PR_ENTRYID};

// A message attached in itself, or a chain of them a peer built, must not recurse without end.
constexpr int kMaxEmbeddingDepth = 16;
// A quoted name or an address longer than this goes out as words, or not at all, so that no line
// of a folded recipient list passes 998 octets.
constexpr std::size_t kQuotedLimit = 400;
constexpr std::size_t kIdentifierLimit = 900;
// Raw bytes of a conversation index whose base64 still fits one line.
constexpr std::size_t kConversationIndexLimit = 700;

// The names the header block writes itself, and the stored fields a copy must not repeat.
constexpr std::string_view kOwnNames[] = {
    "MIME-Version",
    "X-MS-Has-Attach",
    "X-MAPI-Message-Class",
    "X-Uniform-Type-Identifier",
    "Message-ID",
    "Subject",
    "X-Priority",
    "X-MSMail-Priority",
    "In-Reply-To",
    "Importance",
    "Sensitivity",
    "Date",
    "From",
    "Sender",
    "Thread-Topic",
    "Thread-Index",
    "To",
    "Cc",
    "Bcc",
    "Content-Type",
    "Content-Transfer-Encoding",
    "X-MAPIStreamId",
    "X-Mailer",
    "X-MimeOLE",
};

struct MapiFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
using PropsHolder = std::unique_ptr<SPropValue, MapiFree>;
struct RowsFree {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using RowsHolder = std::unique_ptr<SRowSet, RowsFree>;

// Every row of `table` from its current position to its end, read in growing batches; stops at
// the first failure of the table or of `visit`.
template <class Visit>
HRESULT EachRow(IMAPITable* table, Visit visit) {
    for (LONG batch = 64;; batch += 64) {
        LPSRowSet read = nullptr;
        const HRESULT hr = table->QueryRows(batch, 0, &read);
        const RowsHolder rows(read);
        if (FAILED(hr)) {
            return hr;
        }
        if (read == nullptr || read->cRows == 0) {
            return S_OK;
        }
        for (ULONG r = 0; r < read->cRows; ++r) {
            if (const HRESULT visited = visit(read->aRow[r]); FAILED(visited)) {
                return visited;
            }
        }
        if (batch > 0x7FFFFFFF - 64) {
            return S_OK;
        }
    }
}

// A tag array of up to 32 tags.
struct TagList {
    ULONG cValues = 0;
    ULONG aulPropTag[32] = {};
    LPSPropTagArray Get() { return reinterpret_cast<LPSPropTagArray>(this); }
    void Add(ULONG tag) { aulPropTag[cValues++] = tag; }
};

template <std::size_t N>
TagList Tags(const ULONG (&tags)[N]) {
    static_assert(N <= 32);
    TagList list;
    for (const ULONG tag : tags) {
        list.Add(tag);
    }
    return list;
}

// The wide texts of `tags` (PT_UNICODE, PT_MV_UNICODE) as 8-bit ones.
void NarrowTexts(TagList* tags) {
    for (ULONG k = 0; k < tags->cValues; ++k) {
        const ULONG type = PROP_TYPE(tags->aulPropTag[k]);
        if (type == PT_UNICODE || type == PT_MV_UNICODE) {
            tags->aulPropTag[k] =
                CHANGE_PROP_TYPE(tags->aulPropTag[k], type == PT_UNICODE ? PT_STRING8 : PT_MV_STRING8);
        }
    }
}

// A message's recipient or attachment table asked for wide texts, or, from a store that cannot
// give them (MAPI_E_BAD_CHARWIDTH), for 8-bit ones, and then with `columns` narrowed to match.
HRESULT OpenTextTable(LPMESSAGE message, bool recipients, TagList* columns, LPMAPITABLE* table) {
    const auto open = [&](ULONG flags) {
        return recipients ? message->GetRecipientTable(flags, table)
                          : message->GetAttachmentTable(flags, table);
    };
    HRESULT hr = open(MAPI_UNICODE);
    if (hr == MAPI_E_BAD_CHARWIDTH) {
        NarrowTexts(columns);
        hr = open(0);
    }
    return hr;
}

// The value of the property (any type but PT_ERROR) with the tag's identifier, or null.
const SPropValue* FindId(const SPropValue* values, ULONG count, ULONG tag) {
    if (tag == PR_NULL) {
        return nullptr;
    }
    for (ULONG k = 0; k < count; ++k) {
        if (PROP_ID(values[k].ulPropTag) == PROP_ID(tag) && PROP_TYPE(values[k].ulPropTag) != PT_ERROR) {
            return &values[k];
        }
    }
    return nullptr;
}

// The values of some properties of one object, read at once.
class PropValues {
public:
    // GetProps of `tags` (missing ones become PT_ERROR entries, as GetProps gives them); a reply
    // of another count is MAPI_E_CALL_FAILED. Texts are asked for wide whatever the store's mask
    // says (an address the ANSI code page lacks would reach a header as question marks); a store
    // that cannot give wide texts answers MAPI_E_BAD_CHARWIDTH and is asked again for 8-bit ones.
    HRESULT Read(IMAPIProp* object, TagList tags, ULONG flags = MAPI_UNICODE) {
        narrowed_ = false;
        HRESULT hr = ReadOnce(object, tags, flags);
        if (hr != MAPI_E_BAD_CHARWIDTH) {
            return hr;
        }
        NarrowTexts(&tags);
        narrowed_ = true;
        return ReadOnce(object, tags, flags & ~static_cast<ULONG>(MAPI_UNICODE));
    }
    // The wide texts were read as 8-bit ones.
    bool Narrowed() const { return narrowed_; }
    const SPropValue* Find(ULONG tag) const { return FindId(values_.get(), count_, tag); }
    // The property is there but too large to be handed out as a value (it must be opened).
    bool TooLarge(ULONG tag) const {
        for (ULONG k = 0; k < count_; ++k) {
            const SPropValue& value = values_.get()[k];
            if (PROP_ID(value.ulPropTag) == PROP_ID(tag) && PROP_TYPE(value.ulPropTag) == PT_ERROR) {
                return value.Value.err == MAPI_E_NOT_ENOUGH_MEMORY;
            }
        }
        return false;
    }
    bool Has(ULONG tag) const { return Find(tag) != nullptr || TooLarge(tag); }
    const SPropValue* Data() const { return values_.get(); }
    ULONG Count() const { return count_; }

private:
    HRESULT ReadOnce(IMAPIProp* object, TagList& tags, ULONG flags) {
        LPSPropValue read = nullptr;
        count_ = 0;
        const HRESULT hr = object->GetProps(tags.Get(), flags, &count_, &read);
        values_.reset(read);
        if (FAILED(hr)) {
            count_ = 0;
            return hr;
        }
        return read == nullptr || count_ != tags.cValues ? MAPI_E_CALL_FAILED : S_OK;
    }

    PropsHolder values_;
    ULONG count_ = 0;
    bool narrowed_ = false;
};

std::string Utf8(std::u16string_view text) {
    std::string out;
    if (FAILED(ConvertToMultiByteText(text, CP_UTF8, false, &out))) {
        out.clear();
    }
    return out;
}

// A string value of either width as UTF-16 (8-bit text read in the ANSI code page); empty when
// absent.
std::u16string WideOf(const SPropValue* value) {
    std::u16string wide;
    if (value == nullptr) {
        return wide;
    }
    if (PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
        if (value->Value.lpszW != nullptr) {
            wide = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        }
    } else if (PROP_TYPE(value->ulPropTag) != PT_STRING8 || FAILED(StringValueToWide(*value, &wide))) {
        wide.clear();
    }
    return wide;
}

std::string TextOf(const SPropValue* value) {
    return Utf8(WideOf(value));
}

HRESULT WriteFailure() {
    return GetLastError() == ERROR_OUTOFMEMORY || GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY
                                                                                            : E_FAIL;
}

bool IsAsciiPrintable(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= 0x20 && c < 0x7F; });
}

// A text between double quotes, with '"' and '\' escaped, so that no quote or backslash of the
// text ends or bends the quoted string.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// The longest run of a text without a blank: a quoted string cannot be folded inside one.
std::size_t LongestRun(std::u16string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char16_t c : text) {
        run = c == u' ' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// An identifier (Message-ID, In-Reply-To) as it can stand in a header: printable ASCII without
// blanks, not too long for its line.
bool IsHeaderIdentifier(std::string_view text) {
    return !text.empty() && text.size() <= kIdentifierLimit &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// An address as it can stand between angle brackets (a local part with blanks is quoted when
// written): no control character or bracket, none too long for its line.
bool IsHeaderAddress(std::string_view text) {
    return !text.empty() && text.size() <= kQuotedLimit && std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '<' || c == '>';
    });
}

// An address in 8-bit text: the ANSI code page's form when it has every character, else UTF-8.
std::string AddressBytes(std::u16string_view address) {
    std::string out;
    if (SUCCEEDED(ConvertToMultiByteText(address, CP_ACP, true, &out))) {
        return out;
    }
    return Utf8(address);
}

// A display name for NamedAddress (UTF-8): a control character (a line break above all) would
// make the name a reader decodes unusable, so each becomes a space.
std::string DisplayName(std::u16string name) {
    for (char16_t& c : name) {
        if (c < 0x20 || c == 0x7F) {
            c = u' ';
        }
    }
    return Utf8(name);
}

// The mailbox as header text: the name quoted or in RFC 2047 words, the address in brackets. A
// name with a run of text too long for one line (a quoted string or atom cannot be folded inside
// it) goes as folded words, so that no line passes 998 octets.
std::string MailboxText(const std::string& name, const std::string& address) {
    std::string out;
    std::size_t run = 0;
    std::size_t longest = 0;
    for (const char c : name) {
        run = c == ' ' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    if (longest > kQuotedLimit && MimeEncodeWords(name, "utf-8", 'Q', "\r\n ", 0, &out)) {
        std::string bare;
        NamedAddress(nullptr, address.c_str()).Format(bare, true, true);
        return out + " <" + bare + ">";
    }
    out.clear();
    NamedAddress(name.empty() ? nullptr : name.c_str(), address.c_str()).Format(out, true, true);
    return out;
}
}  // namespace

int MessageKindOf(std::string_view messageClass) {
    return CalendarMapping::MessageClassIndex(messageClass);
}

namespace {

enum class TextUse { kPhrase, kUnstructured };

// A text for a header: printable ASCII as it stands (a display name between quotes), any other
// text (control characters included, so that no line break of it reaches the header) as RFC 2047
// words in the message's charset, or in UTF-8 when that charset lacks a character or is unknown.
// Empty for an empty text, or when no words could be made.
std::string EncodeHeaderText(std::u16string_view text, UINT codePage, const std::string& charset,
                             TextUse use) {
    if (text.empty()) {
        return {};
    }
    // Text that looks like an encoded word ("=?" and a later "?=") would be decoded by readers,
    // so it goes out as words itself.
    const std::size_t open = text.find(u"=?");
    const bool lookalike =
        open != std::u16string_view::npos && text.find(u"?=", open + 2) != std::u16string_view::npos;
    if (IsAsciiPrintable(text) && LongestRun(text) <= kQuotedLimit && !lookalike) {
        std::string ascii(text.begin(), text.end());
        return use == TextUse::kPhrase ? Quoted(ascii) : ascii;
    }
    std::string bytes;
    std::string wordCharset = charset;
    IMultiLanguage2* engine = mapi::MultiLanguage();
    bool converted = false;
    if (codePage != 0 && codePage != CP_UTF8 && !charset.empty() && text.size() < 0x10000000 &&
        !IsAsciiPrintable(text)) {
        UINT sourceSize = static_cast<UINT>(text.size());
        UINT size = 0;
        DWORD mode = 0;
        const auto* source = reinterpret_cast<const WCHAR*>(text.data());
        if (engine->ConvertStringFromUnicode(&mode, codePage, source, &sourceSize, nullptr, &size) == S_OK) {
            bytes.resize(size);
            sourceSize = static_cast<UINT>(text.size());
            converted = engine->ConvertStringFromUnicode(&mode, codePage, source, &sourceSize, bytes.data(),
                                                         &size) == S_OK;
            bytes.resize(converted ? size : 0);
        }
    }
    if (!converted) {
        bytes = Utf8(text);
        wordCharset = "utf-8";
    }
    const std::unique_ptr<char[]> words = EncodeHeaderWordsQ(bytes.data(), bytes.size(), wordCharset.c_str());
    return words != nullptr ? std::string(words.get()) : std::string();
}

}  // namespace

namespace {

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

// The line of `text` that starts at `*position`, without its LF or CRLF; `*position` moves past it.
// False at the end of the text.
bool NextHeaderLine(std::string_view text, std::size_t* position, std::string_view* line) {
    if (*position >= text.size()) {
        return false;
    }
    std::size_t end = text.find('\n', *position);
    if (end == std::string_view::npos) {
        end = text.size();
    }
    *line = text.substr(*position, end - *position);
    *position = end + 1;
    if (!line->empty() && line->back() == '\r') {
        line->remove_suffix(1);
    }
    return true;
}

}  // namespace

std::vector<std::string> GetContentTypeParams(std::string_view headerText) {
    std::vector<std::string> params;
    // The first Content-Type field, its continuation lines joined.
    std::string value;
    bool inField = false;
    std::size_t position = 0;
    std::string_view line;
    while (NextHeaderLine(headerText, &position, &line)) {
        if (line.empty()) {
            break;  // the end of the header block
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (inField) {
                value.append(line);
            }
            continue;
        }
        if (inField) {
            break;
        }
        const std::size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            name.remove_suffix(1);
        }
        if (AsciiEqualIgnoreCase(name, "Content-Type")) {
            inField = true;
            value.assign(line.substr(colon + 1));
        }
    }
    if (!inField) {
        return params;
    }
    // Pieces between the semicolons outside quoted strings.
    std::vector<std::string> pieces(1);
    bool quoted = false;
    bool escaped = false;
    bool balanced = true;
    std::vector<bool> pieceBalanced;
    for (const char c : value) {
        if (quoted) {
            pieces.back() += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == ';') {
            pieceBalanced.push_back(balanced);
            pieces.emplace_back();
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '"') {
            quoted = true;
        }
        pieces.back() += c;
    }
    pieceBalanced.push_back(!quoted);
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const std::string& piece = pieces[k];
        if (piece.size() < 2 || !pieceBalanced[k]) {
            continue;
        }
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == piece.size()) {
            continue;
        }
        std::string_view name(piece.data(), equals);
        if (!IsMimeToken(name)) {
            continue;
        }
        // RFC 2231 sections ("name*0*") name the same parameter.
        const std::size_t star = name.find('*');
        if (star != std::string_view::npos) {
            name = name.substr(0, star);
        }
        if (AsciiEqualIgnoreCase(name, "name") || AsciiEqualIgnoreCase(name, "filename") ||
            AsciiEqualIgnoreCase(name, "boundary") || AsciiEqualIgnoreCase(name, "charset")) {
            continue;
        }
        params.push_back(piece);
    }
    return params;
}

namespace {

// The clean fields of a header block, CR LF ended, but those whose name `excluded` takes.
template <class Excluded>
std::string CleanFieldsExcept(std::string_view block, Excluded excluded) {
    std::string out;
    std::string field;
    bool keep = false;
    const auto finish = [&] {
        if (keep && !field.empty()) {
            out += field;
        }
        field.clear();
        keep = false;
    };
    std::size_t position = 0;
    std::string_view line;
    while (NextHeaderLine(block, &position, &line)) {
        if (line.empty()) {
            break;
        }
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        // A bare CR or another control character would end the field, or the block, for some
        // reader; a line too long would be cut by a relay.
        const bool clean = line.size() + 2 <= MailConvertor::kLineLimit &&
                           std::none_of(line.begin(), line.end(), [](char c) {
                               const auto byte = static_cast<unsigned char>(c);
                               return (byte < 0x20 && c != '\t') || byte == 0x7F;
                           });
        if (continuation) {
            if (!keep) {
                continue;
            }
            if (!clean) {
                keep = false;
                continue;
            }
            // A line of blanks alone reads as the end of the block to some readers.
            if (line.find_first_not_of(" \t") == std::string_view::npos) {
                continue;
            }
            field.append(line).append("\r\n");
            continue;
        }
        finish();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || !clean) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        if (std::any_of(name.begin(), name.end(), [](char c) { return c <= 0x20 || c >= 0x7F; })) {
            continue;
        }
        if (excluded(name)) {
            continue;
        }
        keep = true;
        field.assign(line).append("\r\n");
    }
    finish();
    return out;
}

}  // namespace

std::string CopiedTransportHeaders(std::string_view block, const std::vector<std::string>& written) {
    return CleanFieldsExcept(block, [&](std::string_view name) {
        return std::any_of(std::begin(kOwnNames), std::end(kOwnNames),
                           [&](std::string_view n) { return AsciiEqualIgnoreCase(n, name); }) ||
               std::any_of(written.begin(), written.end(),
                           [&](const std::string& n) { return AsciiEqualIgnoreCase(n, name); }) ||
               (AsciiStartsWithIgnoreCase(name, "Content-") &&
                !AsciiEqualIgnoreCase(name, "Content-Language"));
    });
}

std::string CopyPartHeaders(std::string_view headerText) {
    static constexpr std::string_view kExcluded[] = {
        "Content-Type",
        "Content-ID",
        "Content-Location",
        "Content-Disposition",
        "Content-Transfer-Encoding",
        "X-MAPIStreamId",
        "X-Vyn-RecId",
    };
    return CleanFieldsExcept(headerText, [](std::string_view name) {
        return std::any_of(std::begin(kExcluded), std::end(kExcluded),
                           [&](std::string_view n) { return AsciiEqualIgnoreCase(n, name); });
    });
}

namespace {

// RFC 2231's attribute characters, which an extended parameter value carries as they are.
bool IsAttributeChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// ";", CR LF, tab and `name=value`: a quoted string for printable ASCII that fits its line, else
// RFC 2231 sections of UTF-8 (name*0*=utf-8''..., name*1*=...), each on its own short line.
void AppendFoldedParameter(std::string* out, std::string_view name, std::string_view value) {
    const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    // Readers decode what looks like an encoded word even inside quotes: such a value goes in
    // sections, where "=?" is written %-coded.
    if (ascii && value.size() <= 400 && value.find("=?") == std::string_view::npos) {
        out->append(";\r\n\t").append(name).append("=").append(Quoted(value));
        return;
    }
    constexpr std::size_t kSection = 60;
    std::string section = "utf-8''";
    int number = 0;
    const auto flush = [&] {
        out->append(";\r\n\t").append(name).append("*").append(std::to_string(number++)).append("*=");
        out->append(section);
        section.clear();
    };
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsAttributeChar(byte)) {
            section += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            section += '%';
            section += kHex[byte >> 4];
            section += kHex[byte & 0xF];
        }
        if (section.size() >= kSection) {
            flush();
        }
    }
    if (!section.empty() || number == 0) {
        flush();
    }
}

// A Content-ID or location a header can carry: no control, blank, '<' or '>', short enough.
bool IsHeaderReference(std::string_view text) {
    return text.size() <= kIdentifierLimit && IsContentId(text);
}

}  // namespace

std::string WriteAttachmentHeaders(const AttachmentHeaderFields& fields, const std::string& charset) {
    std::string out;
    if (fields.method == ATTACH_EMBEDDED_MSG) {
        out.append("Content-Type: message/rfc822");
        // Only a name that needs no encoded words: readers do not decode them in parameters.
        if (!fields.displayName.empty() && fields.displayName.size() <= 400 &&
            std::all_of(fields.displayName.begin(), fields.displayName.end(),
                        [](char c) { return c >= 0x20 && c < 0x7F; })) {
            out.append(";\r\n\tname=").append(Quoted(fields.displayName));
        }
        out.append("\r\n");
    } else {
        std::string type = "application/octet-stream";
        const std::size_t slash = fields.mimeTag.find('/');
        if (fields.method == ATTACH_BY_VALUE && slash != std::string::npos &&
            IsMimeToken(std::string_view(fields.mimeTag).substr(0, slash)) &&
            IsMimeToken(std::string_view(fields.mimeTag).substr(slash + 1)) && fields.mimeTag.size() <= 200) {
            type = fields.mimeTag;
        }
        out.append("Content-Type: ").append(type);
        out.append(";\r\n\tcharset=").append(Quoted(charset));
        const std::string& name = !fields.displayName.empty() ? fields.displayName : fields.fileName;
        if (!name.empty()) {
            AppendFoldedParameter(&out, "name", name);
        }
        for (const std::string& param : GetContentTypeParams(fields.serverHeader)) {
            const bool clean = param.size() <= 400 && std::none_of(param.begin(), param.end(), [](char c) {
                                   const auto byte = static_cast<unsigned char>(c);
                                   return byte < 0x20 || byte == 0x7F;
                               });
            if (clean) {
                out.append(";\r\n\t").append(param);
            }
        }
        out.append("\r\n");
    }
    std::string_view contentId = fields.contentId;
    if (contentId.size() >= 2 && contentId.front() == '<' && contentId.back() == '>') {
        // Kept with its brackets, as some clients store it: the field brackets it once.
        contentId = contentId.substr(1, contentId.size() - 2);
    }
    if (!contentId.empty() && IsHeaderReference(contentId)) {
        out.append("Content-ID: <").append(contentId).append(">\r\n");
    }
    if (!fields.contentLocation.empty() && IsHeaderReference(fields.contentLocation)) {
        out.append("Content-Location: ").append(fields.contentLocation).append("\r\n");
    }
    out.append("Content-Disposition: ").append(fields.method == ATTACH_OLE ? "x-ole-data" : "attachment");
    const std::string& file = !fields.fileName.empty() ? fields.fileName : fields.displayName;
    if (fields.method != ATTACH_EMBEDDED_MSG && !file.empty()) {
        AppendFoldedParameter(&out, "filename", file);
    }
    out.append("\r\n");
    out.append(fields.method == ATTACH_EMBEDDED_MSG ? "Content-Transfer-Encoding: 8bit\r\n"
                                                    : "Content-Transfer-Encoding: base64\r\n");
    if (fields.method == ATTACH_EMBEDDED_MSG && fields.hasReplaceTime) {
        SYSTEMTIME time{};
        if (FileTimeToSystemTime(&fields.replaceTime, &time)) {
            // Room for six fields of five digits each: gcc sizes the text by the WORD's range.
            char text[48];
            std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02uZ", time.wYear, time.wMonth, time.wDay,
                          time.wHour, time.wMinute, time.wSecond);
            out.append("X-Vyn-RecId: ").append(text).append("\r\n");
        }
    }
    out.append("X-MAPIStreamId: ").append(std::to_string(fields.streamId)).append("\r\n");
    if (!fields.serverHeader.empty()) {
        out.append(CopyPartHeaders(fields.serverHeader));
    }
    out.append("\r\n");
    return out;
}

namespace {

// The one-off provider's UID that a one-off entry identifier holds after its four flag bytes.
constexpr BYTE kOneOffUid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
constexpr ULONG kOneOffUnicode = 0x8000;

// The NUL-terminated string at *offset of an entry, in either width; false when it runs past the
// entry's end.
bool TakeString(const BYTE* entry, std::size_t size, bool wide, std::size_t* offset, std::u16string* out) {
    out->clear();
    if (wide) {
        for (std::size_t k = *offset; k + 1 < size; k += 2) {
            const char16_t unit = static_cast<char16_t>(entry[k] | (entry[k + 1] << 8));
            if (unit == 0) {
                *offset = k + 2;
                return true;
            }
            out->push_back(unit);
        }
        return false;
    }
    for (std::size_t k = *offset; k < size; ++k) {
        if (entry[k] == 0) {
            std::string narrow(reinterpret_cast<const char*>(entry + *offset), k - *offset);
            *offset = k + 1;
            SPropValue value{};
            value.ulPropTag = PR_DISPLAY_NAME_A;
            value.Value.lpszA = narrow.data();
            if (FAILED(StringValueToWide(value, out))) {
                out->clear();
            }
            return true;
        }
    }
    return false;
}

}  // namespace

// The Reply-To mailboxes of a flat entry list: each one-off entry's name and address, joined by
// ",", CR LF and a tab. Counts and sizes are bounded by the value's own size; a malformed entry
// ends the walk, an entry of another kind or without a usable address is skipped (both logged).
std::string ReplyToMailboxes(const BYTE* data, std::size_t size, UINT codePage, const std::string& charset) {
    std::string out;
    if (data == nullptr || size < 8) {
        return out;
    }
    const auto read32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
               (static_cast<std::uint32_t>(data[at + 2]) << 16) |
               (static_cast<std::uint32_t>(data[at + 3]) << 24);
    };
    const std::uint32_t count = read32(0);
    std::size_t offset = 8;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (size - offset < 4) {
            LogWarning("Reply-To: entry %u of %u lies past the value's %zu bytes", k, count, size);
            break;
        }
        const std::uint32_t length = read32(offset);
        offset += 4;
        if (length > size - offset) {
            LogWarning("Reply-To: entry %u claims %u bytes, %zu are left", k, length, size - offset);
            break;
        }
        const BYTE* entry = data + offset;
        // Entries start on 4-byte boundaries; the last one need not be padded.
        const std::size_t padded = (static_cast<std::size_t>(length) + 3) & ~static_cast<std::size_t>(3);
        offset += std::min(padded, size - offset);
        if (length < 24 || std::memcmp(entry + 4, kOneOffUid, sizeof kOneOffUid) != 0) {
            LogDebug("Reply-To: entry %u is no one-off entry; skipped", k);
            continue;
        }
        const ULONG flags = static_cast<ULONG>(entry[22]) | (static_cast<ULONG>(entry[23]) << 8);
        const bool wide = (flags & kOneOffUnicode) != 0;
        std::size_t at = 24;
        std::u16string name;
        std::u16string type;
        std::u16string address;
        if (!TakeString(entry, length, wide, &at, &name) || !TakeString(entry, length, wide, &at, &type) ||
            !TakeString(entry, length, wide, &at, &address)) {
            LogWarning("Reply-To: entry %u has an unterminated text; skipped", k);
            continue;
        }
        const std::string bytes = AddressBytes(address);
        if (!IsHeaderAddress(bytes)) {
            LogWarning("Reply-To: entry %u has no address a header can carry; skipped", k);
            continue;
        }
        if (!out.empty()) {
            out += ",\r\n\t";
        }
        out += MailboxText(DisplayName(name), bytes);
    }
    return out;
}
namespace {

// The text part of one body: its bytes in the message's charset, or in UTF-8 where that lacks a
// character, quoted-printable, declaring the charset it carries.
std::unique_ptr<WMime> BodyPart(const BodyText& body, std::uint8_t subtype, UINT codePage,
                                const std::string& charset) {
    BodyPartText text = EncodeBodyForPart(body, codePage, charset);
    StreamPtr stream = TextStream(std::move(text.bytes));
    if (!stream) {
        return nullptr;
    }
    auto part = std::make_unique<OwnedBodyPart>(std::move(stream), kMimeText, subtype, kMimeQuotedPrintable,
                                                kMimeNotSet);
    if (part->AddParameter("charset", text.charset) != 0) {
        return nullptr;
    }
    return part;
}

// The plain and the HTML body of a message as the text parts they are written as, each null when
// the message has none; a message with only an HTML body gets a plain one derived from it.
HRESULT BodyLeaves(LPMESSAGE message, const BodyStructurePart* tree, ULONG storeMask, const PropValues& props,
                   UINT codePage, const std::string& charset, std::unique_ptr<WMime>* plainPart,
                   std::unique_ptr<WMime>* htmlPart) {
    BodyText plain;
    BodyText html;
    HRESULT hr = GetPlainBody(message, &plain);
    if (SUCCEEDED(hr)) {
        const SPropValue* internet = props.Find(PR_INTERNET_CPID);
        hr = GetHtmlBody(
            message, tree, storeMask,
            internet != nullptr && internet->Value.l > 0 ? static_cast<UINT>(internet->Value.l) : 0, &html);
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (!plain.present && html.present) {
        plain = HtmlBodyToText(html);
    }
    if (plain.present) {
        *plainPart = BodyPart(plain, kMimePlain, codePage, charset);
        if (*plainPart == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    if (html.present) {
        *htmlPart = BodyPart(html, kMimeHtml, codePage, charset);
        if (*htmlPart == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

void AppendLine(std::string* text, std::string_view name, std::string_view value) {
    text->append(name).append(": ").append(value).append("\r\n");
}

// The text of an 8-bit or wide value as the code page's bytes would read back: the header's
// search for a display name's charset is done by EncodeHeaderText; here only the narrow name of
// the code page's charset.
std::string NarrowName(const WCHAR* name, std::size_t capacity) {
    std::string out;
    for (std::size_t k = 0; k < capacity && name[k] != 0; ++k) {
        if (name[k] > 0x20 && name[k] < 0x7F) {
            out.push_back(static_cast<char>(name[k]));
        }
    }
    return out;
}

}  // namespace

MailConvertor::MailConvertor(ProfileContext* profile, const WCHAR* displayName, const WCHAR* emailAddress,
                             LPADRBOOK addressBook)
    : addressBook_(addressBook), profile_(profile) {
    if (displayName != nullptr) {
        userName_ = reinterpret_cast<const char16_t*>(displayName);
    }
    if (emailAddress != nullptr) {
        userAddress_ = reinterpret_cast<const char16_t*>(emailAddress);
    }
    if (profile != nullptr && userAddress_.empty()) {
        userAddress_ = profile->GetUserAddress();
        LPSPropValue values = nullptr;
        if (SUCCEEDED(profile->GetRemoteServiceProps(&values, nullptr)) && values != nullptr) {
            const SPropValue& name = values[kUserDisplayName];
            if (name.ulPropTag == PR_USER_DISPLAY_NAME && name.Value.lpszW != nullptr) {
                userName_ = reinterpret_cast<const char16_t*>(name.Value.lpszW);
            }
            MAPIFreeBuffer(values);
        }
        // "account@" of a profile that names no server is no address.
        if (!userAddress_.empty() && userAddress_.back() == u'@') {
            userAddress_.clear();
        }
    }
}

MailConvertor::~MailConvertor() {
    if (output_ != nullptr) {
        output_->Release();
    }
}

std::string MailConvertor::Boundary() {
    if (boundary_[0] == 0) {
        std::memcpy(boundary_, "--===sorvan=", 12);
        char* digits = boundary_ + 12;
        for (int k = 0; k < 5; ++k) {
            std::uint32_t number = RandomInRange(0, 0x7FFFFFFF);
            for (int d = 0; d < 4; ++d) {
                digits[k * 4 + d] = static_cast<char>('0' + number % 10);
                number /= 10;
            }
        }
        std::memcpy(boundary_ + 32, "=sorvan===--", 12);
    }
    return std::string(boundary_, 42);
}

void MailConvertor::SetBoundaryCounter(unsigned counter) {
    (void)Boundary();
    char field[5];
    std::snprintf(field, sizeof field, "%04u", counter % 10000);
    std::memcpy(boundary_ + 28, field, 4);
}

namespace {

unsigned CounterOf(const char* boundary) {
    unsigned counter = 0;
    for (int k = 28; k < 32; ++k) {
        counter = counter * 10 + static_cast<unsigned>(boundary[k] - '0');
    }
    return counter;
}

}  // namespace

void MailConvertor::OpenMultipart(const char* contentType, int encoding) {
    (void)Boundary();
    // Modulo 10000: a counter cut to its first four digits would give a nested multipart the
    // boundary of one that is still open.
    SetBoundaryCounter(CounterOf(boundary_) + 1);
    ++depth_;
    text_.append("Content-Type: ").append(contentType).append(";\r\n\tboundary=\"");
    text_.append(boundary_ + 2, 40).append("\"\r\n");
    if (encoding == kMime8Bit) {
        text_.append("Content-Transfer-Encoding: 8bit\r\n");
    }
    text_.append("\r\n");
}

void MailConvertor::WriteDelimiter() {
    text_.append("\r\n").append(boundary_, 42).append("\r\n");
}

void MailConvertor::CloseMultipart() {
    text_.append("\r\n").append(boundary_, 42).append("--\r\n");
    SetBoundaryCounter(CounterOf(boundary_) + 9999);
    --depth_;
}

HRESULT MailConvertor::Flush() {
    if (text_.empty()) {
        return S_OK;
    }
    if (!WriteText(*out_, text_)) {
        return WriteFailure();
    }
    text_.clear();
    return S_OK;
}

HRESULT MailConvertor::Convert(LPMESSAGE message, IStream** stream, ULONG flags) {
    flags_ = flags;
    if (message == nullptr || stream == nullptr) {
        return E_INVALIDARG;
    }
    const bool create = (flags & kConvertCreateStream) != 0;
    if (create != (*stream == nullptr)) {
        return E_INVALIDARG;
    }
    return CatchAndMap("MailConvertor::Convert", [&]() -> HRESULT {
        // The text goes to a stream of its own first: a refusal or a failure half-way must leave
        // the caller's stream as it was.
        auto* buffer = new CSmartStream();
        const Holder<IStream> text(buffer);
        messageId_.clear();
        std::string messageId;
        {
            CIStreamToStream out(buffer);
            out_ = &out;
            text_.clear();
            depth_ = 0;
            serverMessage_ = false;
            HRESULT hr = WriteMessage(message, flags, 0);
            out_ = nullptr;
            text_.clear();
            messageId.swap(messageId_);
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

HRESULT MailConvertor::WriteMessage(LPMESSAGE message, ULONG flags, int depth) {
    if (depth > kMaxEmbeddingDepth) {
        return MAPI_E_NO_SUPPORT;
    }
    const ULONG savedFlags = std::exchange(flags_, flags);
    struct Restore {
        ULONG& flags;
        ULONG saved;
        ~Restore() { flags = saved; }
    } restore{flags_, savedFlags};

    const BodyStructurePart* tree = nullptr;
    ULONG streamId = 0;
    void* server = nullptr;
    if (SUCCEEDED(message->QueryInterface(IID_SORVAN_IMessage, &server)) && server != nullptr) {
        const Holder<IVynMessage> vyn(static_cast<IVynMessage*>(server));
        serverMessage_ = true;
        tree = vyn->BodyStructure();
        streamId = vyn->ServerStreamId();
    }
    const ULONG classTags[] = {PR_MESSAGE_CLASS_W, PR_INTERNET_CPID, PR_HASATTACH};
    PropValues props;
    HRESULT hr = props.Read(message, Tags(classTags));
    if (FAILED(hr)) {
        return hr;
    }
    const std::string messageClass = TextOf(props.Find(PR_MESSAGE_CLASS_W));
    const int kind = MessageKindOf(messageClass);
    UINT codePage = 0;
    ULONG storeMask = 0;
    hr = WriteHeaders(message, kind, depth, streamId, &codePage, &storeMask);
    if (FAILED(hr)) {
        return hr;
    }

    // The attachment table, restricted as the server's tables are for a server message.
    Holder<IMAPITable> table;
    ULONG attachments = 0;
    bool related = false;
    {
        LPMAPITABLE opened = nullptr;
        const ULONG columns[] = {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_CONTENT_ID_W,
                                 kTagAttachReplaceTime};
        TagList list = Tags(columns);
        hr = OpenTextTable(message, false, &list, &opened);
        const SPropValue* hasAttach = props.Find(PR_HASATTACH);
        if (FAILED(hr)) {
            // A message that says it has none need not have a table; one that does not say must
            // not lose its attachments to a failed read.
            if (hasAttach == nullptr || hasAttach->Value.b != 0) {
                return hr;
            }
        } else {
            table.reset(opened);
            hr = table->SetColumns(list.Get(), 0);
            SPropValue method{};
            method.ulPropTag = PR_ATTACH_METHOD;
            method.Value.l = static_cast<LONG>(NO_ATTACHMENT);
            SRestriction restriction{};
            restriction.rt = RES_PROPERTY;
            restriction.res.resProperty = {RELOP_NE, PR_ATTACH_METHOD, &method};
            if (SUCCEEDED(hr)) {
                hr = table->Restrict(serverMessage_ ? &restriction : nullptr, 0);
            }
            if (SUCCEEDED(hr)) {
                hr = table->GetRowCount(0, &attachments);
            }
            if (SUCCEEDED(hr) && attachments > 0 && kind <= 2) {
                LPSRowSet first = nullptr;
                hr = table->QueryRows(1, 0, &first);
                const RowsHolder rows(first);
                if (SUCCEEDED(hr) && first != nullptr && first->cRows > 0) {
                    const SRow& row = first->aRow[0];
                    related = !TextOf(FindId(row.lpProps, row.cValues, PR_ATTACH_CONTENT_ID_W)).empty();
                }
            }
            if (FAILED(hr)) {
                return hr;
            }
        }
    }

    const bool smime = kind == 17 || kind == 18;
    const bool report = kind == 19;
    const bool item = kind >= 3 && kind <= 16;
    std::unique_ptr<WMime> plain;
    std::unique_ptr<WMime> html;
    if (!smime && !report) {
        hr = BodyLeaves(message, tree, storeMask, props, codePage, charset_, &plain, &html);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (!item && !smime && !report && plain == nullptr && html == nullptr && attachments == 0) {
        // A text without a body still has its one part.
        BodyText empty;
        empty.present = true;
        plain = BodyPart(empty, kMimePlain, codePage, charset_);
        if (plain == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    const bool both = plain != nullptr && html != nullptr;
    const bool anyBody = plain != nullptr || html != nullptr;
    enum class Outer { kNone, kMixed, kRelated, kAlternative, kReport };
    Outer outer = Outer::kNone;
    if (report) {
        outer = Outer::kReport;
    } else if (!smime) {
        outer = attachments > 0 ? (related ? Outer::kRelated : Outer::kMixed)
                : both          ? Outer::kAlternative
                                : Outer::kNone;
    }
    if (outer == Outer::kMixed) {
        OpenMultipart("multipart/mixed", kMimeNotSet);
    } else if (outer == Outer::kRelated) {
        OpenMultipart("multipart/related", kMimeNotSet);
    } else if (outer == Outer::kAlternative) {
        OpenMultipart("multipart/alternative", kMime8Bit);
    } else if (outer == Outer::kReport) {
        OpenMultipart("multipart/report;  report-type=disposition-notification", kMimeNotSet);
    }
    if (report) {
        // The report has no bodies of its own, and its attachments are not written.
        hr = WriteReadReceipt(message);
        if (FAILED(hr)) {
            return hr;
        }
        text_.append("\r\n");
        return Flush();
    }
    bool alternative = outer == Outer::kAlternative;
    if (!alternative && (both || (item && anyBody))) {
        if (outer != Outer::kNone) {
            WriteDelimiter();
        }
        OpenMultipart("multipart/alternative", kMime8Bit);
        alternative = true;
    }
    for (WMime* leaf : {plain.get(), html.get()}) {
        if (leaf == nullptr) {
            continue;
        }
        if (outer != Outer::kNone || alternative) {
            WriteDelimiter();
        }
        hr = Flush();
        if (FAILED(hr)) {
            return hr;
        }
        if (leaf->Write(out_) != 0) {
            return WriteFailure();
        }
    }
    if (item) {
        // A meeting request without its calendar part, or a contact without its card, would be
        // sent as a plain note that the recipient cannot act on: a failure ends the conversion.
        const bool inside = outer != Outer::kNone || alternative;
        if (kind == 5 || kind == 6) {
            hr = WriteContactPart(message, kind == 6, inside);
        } else {
            const std::uint8_t exportKind = kind == 3                 ? CalendarMapping::kExportJournal
                                            : kind == 7 || kind >= 13 ? CalendarMapping::kExportTask
                                                                      : CalendarMapping::kExportEvent;
            hr = WriteCalendarPart(message, exportKind, inside);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (alternative) {
        CloseMultipart();
    }
    if (attachments > 0) {
        hr = WriteAttachments(message, table.get(), depth, outer != Outer::kNone, kind != 18);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (outer == Outer::kMixed || outer == Outer::kRelated) {
        CloseMultipart();
    }
    // A line break after the close delimiter; a single part's body is left as it is (a break
    // after an attached message's body would become part of its text).
    if (outer != Outer::kNone) {
        text_.append("\r\n");
    } else if (smime && attachments == 0) {
        // Headers alone still end with their empty line.
        text_.append("\r\n");
    }
    return Flush();
}

HRESULT MailConvertor::WriteAttachments(LPMESSAGE message, IMAPITable* table, int depth, bool outer,
                                        bool withHeaders) {
    HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    return EachRow(table, [&](const SRow& row) -> HRESULT {
        const SPropValue* number = FindId(row.lpProps, row.cValues, PR_ATTACH_NUM);
        const SPropValue* method = FindId(row.lpProps, row.cValues, PR_ATTACH_METHOD);
        if (number == nullptr) {
            return MAPI_E_CORRUPT_DATA;
        }
        if (method != nullptr && method->Value.l == static_cast<LONG>(NO_ATTACHMENT)) {
            return S_OK;
        }
        LPATTACH opened = nullptr;
        if (const HRESULT opening =
                message->OpenAttach(static_cast<ULONG>(number->Value.l), &IID_IAttachment, 0, &opened);
            FAILED(opening)) {
            return opening;
        }
        const Holder<IAttach> attach(opened);
        if (outer) {
            WriteDelimiter();
        }
        return WriteAttachment(attach.get(), depth, withHeaders);
    });
}

namespace {

// A name for a parameter: control characters (a line break above all) would make the name a
// reader decodes unusable, so each becomes a space.
std::string ParameterText(std::u16string text) {
    for (char16_t& c : text) {
        if (c < 0x20 || c == 0x7F) {
            c = u' ';
        }
    }
    return Utf8(text);
}

// A stream copied to the text as it stands, or through the encoder of `encoding`.
HRESULT CopyEncoded(Stream* source, Stream* out, int encoding) {
    const StreamPtr encoder(WrapEncoder(encoding, out));
    if (!encoder) {
        return E_OUTOFMEMORY;
    }
    std::int64_t count = 0;
    if (source->CopyTo(*encoder, &count) != 0) {
        return WriteFailure();
    }
    if (auto* writer = dynamic_cast<EncodingWriter*>(encoder.Get());
        writer != nullptr && writer->Finish() != 0) {
        return WriteFailure();
    }
    return S_OK;
}

// Element by element, for storages that cannot copy themselves; nesting is bounded, as the
// storage may come from a peer.
HRESULT CopyStorageElements(IStorage* from, IStorage* to, int depth) {
    if (depth > 32) {
        return STG_E_DOCFILECORRUPT;
    }
    STATSTG own{};
    if (SUCCEEDED(from->Stat(&own, STATFLAG_NONAME))) {
        (void)to->SetClass(own.clsid);
    }
    IEnumSTATSTG* listed = nullptr;
    HRESULT hr = from->EnumElements(0, nullptr, 0, &listed);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IEnumSTATSTG> elements(listed);
    constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
    constexpr DWORD kWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    for (;;) {
        STATSTG element{};
        ULONG fetched = 0;
        hr = elements->Next(1, &element, &fetched);
        if (FAILED(hr) || fetched == 0) {
            return FAILED(hr) ? hr : S_OK;
        }
        const std::unique_ptr<void, MapiFree> name(element.pwcsName);
        if (element.type == STGTY_STREAM) {
            IStream* source = nullptr;
            IStream* target = nullptr;
            hr = from->OpenStream(element.pwcsName, nullptr, kRead, 0, &source);
            const Holder<IStream> heldSource(source);
            if (SUCCEEDED(hr)) {
                hr = to->CreateStream(element.pwcsName, kWrite, 0, 0, &target);
            }
            const Holder<IStream> heldTarget(target);
            if (SUCCEEDED(hr)) {
                hr = source->CopyTo(target, element.cbSize, nullptr, nullptr);
            }
        } else if (element.type == STGTY_STORAGE) {
            IStorage* source = nullptr;
            IStorage* target = nullptr;
            hr = from->OpenStorage(element.pwcsName, nullptr, kRead, nullptr, 0, &source);
            const Holder<IStorage> heldSource(source);
            if (SUCCEEDED(hr)) {
                hr = to->CreateStorage(element.pwcsName, kWrite, 0, 0, &target);
            }
            const Holder<IStorage> heldTarget(target);
            if (SUCCEEDED(hr)) {
                hr = CopyStorageElements(source, target, depth + 1);
            }
            if (SUCCEEDED(hr)) {
                hr = target->Commit(0);
            }
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
}

// The bytes of an OLE object's storage: the in-house storage's own stream, or a new in-house
// storage the object is copied into.
HRESULT OleStorageStream(IAttach* attach, StreamPtr* body) {
    IUnknown* opened = nullptr;
    HRESULT hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, 0, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IStorage> storage(static_cast<IStorage*>(opened));
    void* own = nullptr;
    Holder<IVynStorage> inHouse;
    if (SUCCEEDED(storage->QueryInterface(IID_IVynStorage, &own)) && own != nullptr) {
        inHouse.reset(static_cast<IVynStorage*>(own));
    } else {
        CStorage* made = nullptr;
        hr = CreatePropStorage(&made, true, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        inHouse.reset(made);
        hr = storage->CopyTo(0, nullptr, nullptr, made);
        if (hr == STG_E_INVALIDFUNCTION || hr == E_NOTIMPL) {
            hr = CopyStorageElements(storage.get(), made, 0);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    constexpr DWORD kConsolidate = 8;  // STGC_CONSOLIDATE
    hr = inHouse->Commit(kConsolidate);
    if (FAILED(hr)) {
        return hr;
    }
    IStream* bytes = inHouse->GetStream();
    if (bytes == nullptr) {
        return E_FAIL;
    }
    LARGE_INTEGER start{};
    hr = bytes->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    body->Assign(new CIStreamToStream(bytes));
    return S_OK;
}

}  // namespace

HRESULT MailConvertor::WriteAttachment(IAttach* attach, int depth, bool withHeaders) {
    const ULONG tags[] = {PR_ATTACH_METHOD,
                          PR_ATTACH_MIME_TAG_W,
                          PR_DISPLAY_NAME_W,
                          PR_ATTACH_FILENAME_W,
                          PR_ATTACH_LONG_FILENAME_W,
                          PR_ATTACH_CONTENT_ID_W,
                          PR_ATTACH_CONTENT_LOCATION_W,
                          kTagContentBase,
                          kTagAttachReplaceTime};
    PropValues props;
    HRESULT hr = props.Read(attach, Tags(tags));
    if (FAILED(hr)) {
        return hr;
    }
    const SPropValue* method = props.Find(PR_ATTACH_METHOD);
    const ULONG kind = method != nullptr ? static_cast<ULONG>(method->Value.l) : ATTACH_BY_VALUE;
    if (kind == NO_ATTACHMENT) {
        return S_OK;
    }
    if (kind != ATTACH_BY_VALUE && kind != ATTACH_EMBEDDED_MSG && kind != ATTACH_OLE) {
        // By reference and the like: what they point to is not in the message.
        return MAPI_E_NO_SUPPORT;
    }
    StreamPtr body;
    Holder<IMessage> nested;
    if (kind == ATTACH_BY_VALUE) {
        hr = OpenPropertyStream(attach, PR_ATTACH_DATA_BIN, &body);
    } else if (kind == ATTACH_OLE) {
        hr = OleStorageStream(attach, &body);
    } else {
        IUnknown* opened = nullptr;
        hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &opened);
        if (SUCCEEDED(hr)) {
            nested.reset(static_cast<IMessage*>(opened));
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    if (kind == ATTACH_BY_VALUE && !withHeaders) {
        // A multipart-signed message's attachment is its signed entity: copied as it stands, so
        // that the signature still verifies.
        return CopyEncoded(body.Get(), out_, kMimeNotSet);
    }
    AttachmentHeaderFields fields;
    fields.method = kind;
    fields.mimeTag = TextOf(props.Find(PR_ATTACH_MIME_TAG_W));
    fields.displayName = ParameterText(WideOf(props.Find(PR_DISPLAY_NAME_W)));
    std::u16string file = WideOf(props.Find(PR_ATTACH_LONG_FILENAME_W));
    if (file.empty()) {
        file = WideOf(props.Find(PR_ATTACH_FILENAME_W));
    }
    fields.fileName = ParameterText(file);
    fields.contentId = TextOf(props.Find(PR_ATTACH_CONTENT_ID_W));
    fields.contentLocation = TextOf(props.Find(PR_ATTACH_CONTENT_LOCATION_W));
    if (fields.contentLocation.empty()) {
        fields.contentLocation = TextOf(props.Find(kTagContentBase));
    }
    if (const SPropValue* replace = props.Find(kTagAttachReplaceTime)) {
        fields.hasReplaceTime = true;
        fields.replaceTime = replace->Value.ft;
    }
    void* server = nullptr;
    if (SUCCEEDED(attach->QueryInterface(IID_SORVAN_IAttach, &server)) && server != nullptr) {
        const Holder<IVynAttach> vyn(static_cast<IVynAttach*>(server));
        fields.streamId = vyn->ServerStreamId();
        if (const BodyStructurePart* part = vyn->BodyStructure()) {
            fields.serverHeader = part->mimeHeader;
        }
    }
    text_.append(WriteAttachmentHeaders(fields, charset_));
    hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    if (!nested) {
        // An empty file writes nothing, not even a line break.
        if (body->Size() == 0) {
            return S_OK;
        }
        hr = CopyEncoded(body.Get(), out_, kMimeBase64);
        if (SUCCEEDED(hr)) {
            text_.append("\r\n");
        }
        return hr;
    }
    // An attached message is converted into the same text, after its part's header, with this
    // convertor's boundary and counters.
    return WriteMessage(nested.get(), (flags_ & ~kConvertCreateStream) | kConvertNested, depth + 1);
}

HRESULT MailConvertor::WriteHeaders(LPMESSAGE message, int kind, int depth, ULONG streamId, UINT* codePage,
                                    ULONG* storeMask) {
    // The code page and charset of the whole conversion.
    const ULONG pageTags[] = {PR_STORE_SUPPORT_MASK, PR_INTERNET_CPID, kTagMessageCodePage};
    PropValues pages;
    UINT page = CP_UTF8;
    // A message that reports no mask is read as one of a store that keeps HTML.
    *storeMask = kStoreMaskUnreported;
    if (SUCCEEDED(pages.Read(message, Tags(pageTags), 0))) {
        if (const SPropValue* mask = pages.Find(PR_STORE_SUPPORT_MASK)) {
            *storeMask = static_cast<ULONG>(mask->Value.l);
        }
        if (const SPropValue* internet = pages.Find(PR_INTERNET_CPID);
            internet != nullptr && internet->Value.l > 0) {
            page = static_cast<UINT>(internet->Value.l);
        } else if (const SPropValue* stored = pages.Find(kTagMessageCodePage);
                   stored != nullptr && stored->Value.l > 0) {
            page = static_cast<UINT>(stored->Value.l);
        }
    }
    // A code page nobody can name would leave `charset=""` and words without a charset: UTF-8
    // takes its place.
    MIMECPINFO info{};
    if (mapi::MultiLanguage()->GetCodePageInfo(page, 0, &info) != S_OK ||
        NarrowName(info.wszHeaderCharset, std::size(info.wszHeaderCharset)).empty()) {
        page = CP_UTF8;
        (void)mapi::MultiLanguage()->GetCodePageInfo(page, 0, &info);
    }
    charset_ = NarrowName(info.wszHeaderCharset, std::size(info.wszHeaderCharset));
    if (charset_.empty()) {
        charset_ = "utf-8";
    }
    *codePage = page;

    const auto text = [](ULONG tag) { return CHANGE_PROP_TYPE(tag, PT_UNICODE); };
    TagList tags;
    for (const ULONG tag : {text(PR_SUBJECT_W),
                            text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W),
                            text(PR_SENT_REPRESENTING_NAME_W),
                            text(kTagReceivedByAddress),
                            text(PR_RECEIVED_BY_NAME_W),
                            text(PR_SENDER_EMAIL_ADDRESS_W),
                            text(PR_SENDER_NAME_W),
                            PR_REPLY_RECIPIENT_ENTRIES,
                            text(kTagMessageId),
                            text(PR_CONVERSATION_TOPIC_W),
                            PR_CONVERSATION_INDEX,
                            text(kTagTransportHeaders),
                            PR_INTERNET_CPID,
                            PR_PRIORITY,
                            PR_IMPORTANCE,
                            PR_SENSITIVITY,
                            PR_CLIENT_SUBMIT_TIME,
                            PR_READ_RECEIPT_REQUESTED,
                            text(kTagInReplyTo),
                            PR_MESSAGE_DELIVERY_TIME,
                            text(PR_SENT_REPRESENTING_ADDRTYPE_W),
                            PR_SENT_REPRESENTING_ENTRYID,
                            text(PR_SENDER_ADDRTYPE_W),
                            PR_SENDER_ENTRYID,
                            PR_SENT_REPRESENTING_SMTP_ADDRESS_W,
                            PR_SENDER_SMTP_ADDRESS_W,
                            text(kTagReceivedByAddressType),
                            PR_RECEIVED_BY_ENTRYID}) {
        tags.Add(tag);
    }
    PropValues props;
    HRESULT hr = props.Read(message, tags, MAPI_UNICODE);
    if (FAILED(hr)) {
        return hr;
    }
    const SPropValue* all = props.Data();
    const ULONG count = props.Count();
    const auto find = [&](ULONG tag) { return FindId(all, count, tag); };

    std::vector<std::string> written;
    fromAddress_.clear();
    text_.append("MIME-Version: 1.0\r\n");
    if (kind == 2) {
        text_.append("X-MAPI-Message-Class: IPM.StickyNote\r\n");
        text_.append("X-Uniform-Type-Identifier: com.apple.mail-note\r\n");
    }
    if ((flags_ & kConvertNested) == 0) {
        AppendLine(&text_, "X-Mailer", ProductText());
        text_.append("X-MimeOLE: Produced by ").append(ProductText()).append("\r\n");
    }
    if (const SPropValue* priority = find(PR_PRIORITY)) {
        // Low is 5 in the scale readers use (1 highest, 3 normal, 5 lowest).
        const LONG value = priority->Value.l;
        text_.append(value == -1  ? "X-Priority: 5\r\nX-MSMail-Priority: Low\r\n"
                     : value == 1 ? "X-Priority: 1\r\nX-MSMail-Priority: High\r\n"
                                  : "X-Priority: 3\r\nX-MSMail-Priority: Normal\r\n");
    }
    if (const SPropValue* importance = find(PR_IMPORTANCE)) {
        AppendLine(&text_, "Importance",
                   importance->Value.l == 0   ? "Low"
                   : importance->Value.l == 2 ? "High"
                                              : "Normal");
    }
    if (const SPropValue* sensitivity = find(PR_SENSITIVITY)) {
        static constexpr const char* kNames[] = {"Normal", "Personal", "Private", "Company-Confidential"};
        const LONG value = sensitivity->Value.l;
        AppendLine(&text_, "Sensitivity", kNames[value >= 1 && value <= 3 ? value : 0]);
    }

    FILETIME when{};
    if (const SPropValue* submitted = find(PR_CLIENT_SUBMIT_TIME)) {
        when = submitted->Value.ft;
    } else if (const SPropValue* delivered = find(PR_MESSAGE_DELIVERY_TIME)) {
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
    AppendLine(&text_, "Date", date);

    const Mailbox representing = ResolveMailbox(all, count, kRepresentingTags, page);
    const Mailbox sender = ResolveMailbox(all, count, kSenderTags, page);

    std::string id = TextOf(find(kTagMessageId));
    if (!id.empty() && !IsHeaderIdentifier(id)) {
        // A line break or blank would end or bend the field, and the server would not find the
        // message by it: a new identifier takes its place.
        LogWarning("Message-ID of %zu bytes cannot stand in a header; a new one is made", id.size());
        id.clear();
    }
    if (id.empty()) {
        std::string address = sender.address;
        if (address.empty()) {
            address = AddressBytes(userAddress_);
        }
        const std::size_t at = address.rfind('@');
        const std::string domain = address.empty()           ? std::string("sorvancalendar")
                                   : at != std::string::npos ? address.substr(at + 1)
                                                             : std::string();
        const std::unique_ptr<char[]> made = MakeMessageId(domain.empty() ? nullptr : domain.c_str());
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        id = made.get();
    }
    AppendLine(&text_, "Message-ID", id);
    if (depth == 0) {
        messageId_ = id;
    }
    const std::string inReplyTo = TextOf(find(kTagInReplyTo));
    if (IsHeaderIdentifier(inReplyTo)) {
        AppendLine(&text_, "In-Reply-To", inReplyTo);
    } else if (!inReplyTo.empty()) {
        LogWarning("In-Reply-To of %zu bytes cannot stand in a header; left out", inReplyTo.size());
    }

    // Originators.
    Mailbox from = representing;
    Mailbox second = sender;
    bool receipt = true;
    if (from.address.empty() && second.address.empty()) {
        from = ResolveMailbox(all, count, kReceivedByTags, page);
        receipt = false;
        // An attached message is someone's message as it stands: the profile's user did not write it.
        if (from.address.empty() && depth == 0 && IsHeaderAddress(AddressBytes(userAddress_))) {
            from.address = AddressBytes(userAddress_);
            from.name = DisplayName(userName_);
        }
    }
    const auto mailboxText = [](const Mailbox& mailbox) {
        return MailboxText(mailbox.name, mailbox.address);
    };
    if (!from.address.empty() || !second.address.empty()) {
        const SPropValue* asked = find(PR_READ_RECEIPT_REQUESTED);
        if (receipt && asked != nullptr && asked->Value.b != 0) {
            AppendLine(&text_, "Disposition-Notification-To",
                       mailboxText(!from.address.empty() ? from : second));
            written.emplace_back("Disposition-Notification-To");
        }
        if (!from.address.empty()) {
            AppendLine(&text_, "From", mailboxText(from));
            fromAddress_ = from.address;
        }
        if (!second.address.empty()) {
            if (from.address.empty()) {
                AppendLine(&text_, "From", mailboxText(second));
                fromAddress_ = second.address;
            } else if (!AsciiEqualIgnoreCase(second.address, from.address)) {
                AppendLine(&text_, "Sender", mailboxText(second));
            }
        }
    }
    if (const SPropValue* entries = find(PR_REPLY_RECIPIENT_ENTRIES)) {
        const std::string replyTo =
            ReplyToMailboxes(entries->Value.bin.lpb, entries->Value.bin.cb, page, charset_);
        if (!replyTo.empty()) {
            AppendLine(&text_, "Reply-To", replyTo);
            written.emplace_back("Reply-To");
        }
    }
    const std::string subject =
        EncodeHeaderText(WideOf(find(PR_SUBJECT_W)), page, charset_, TextUse::kUnstructured);
    if (!subject.empty()) {
        ComposeHeaderField("Subject", ": ", subject, true, &text_);
    }
    const std::string topic =
        EncodeHeaderText(WideOf(find(PR_CONVERSATION_TOPIC_W)), page, charset_, TextUse::kUnstructured);
    if (!topic.empty()) {
        ComposeHeaderField("Thread-Topic", ": ", topic, true, &text_);
    }
    if (const SPropValue* index = find(PR_CONVERSATION_INDEX);
        index != nullptr && index->Value.bin.cb > 0 && index->Value.bin.cb <= kConversationIndexLimit) {
        const auto size = static_cast<std::int32_t>(index->Value.bin.cb);
        std::int32_t length = Base64EncodedLength(size) + 1;
        std::string encoded(static_cast<std::size_t>(length), '\0');
        if (Base64Encode(index->Value.bin.lpb, size, encoded.data(), &length, false) == 0) {
            encoded.resize(static_cast<std::size_t>(length));
            AppendLine(&text_, "Thread-Index", encoded);
        }
    }
    hr = WriteRecipients(message, page, &written);
    if (FAILED(hr)) {
        return hr;
    }
    const std::string stored = TextOf(find(kTagTransportHeaders));
    if (!stored.empty()) {
        text_.append(CopiedTransportHeaders(stored, written));
    }
    if ((flags_ & kConvertNested) != 0) {
        // The server's number of the attached message, else the convertor's own count from 1.
        const ULONG number = streamId != 0 ? streamId : ++streamIdCounter_;
        text_.append("X-MAPIStreamId: ").append(std::to_string(number)).append("\r\n");
    }
    return Flush();
}

HRESULT MailConvertor::WriteRecipients(LPMESSAGE message, UINT codePage, std::vector<std::string>* written) {
    const ULONG columns[] = {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W,
                             PR_SMTP_ADDRESS_W, PR_RECIPIENT_TYPE,  PR_ENTRYID};
    TagList list = Tags(columns);
    LPMAPITABLE opened = nullptr;
    HRESULT hr = OpenTextTable(message, true, &list, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IMAPITable> table(opened);
    hr = table->SetColumns(list.Get(), 0);
    if (SUCCEEDED(hr) && serverMessage_) {
        // A server message's other rows stand for addresses the server already resolved; a row of
        // another kind that carries its SMTP address is written too, since a message saved
        // through the store keeps its rows in this text alone.
        char smtpA[] = "SMTP";
        WCHAR smtpW[] = {'S', 'M', 'T', 'P', 0};
        SPropValue values[2]{};
        values[0].ulPropTag = PR_ADDRTYPE_A;
        values[0].Value.lpszA = smtpA;
        values[1].ulPropTag = PR_ADDRTYPE_W;
        values[1].Value.lpszW = smtpW;
        SRestriction either[3]{};
        for (int k = 0; k < 2; ++k) {
            either[k].rt = RES_PROPERTY;
            either[k].res.resProperty = {RELOP_EQ, values[k].ulPropTag, &values[k]};
        }
        either[2].rt = RES_EXIST;
        either[2].res.resExist = {0, PR_SMTP_ADDRESS_W, 0};
        SRestriction restriction{};
        restriction.rt = RES_OR;
        restriction.res.resOr = {3, either};
        hr = table->Restrict(&restriction, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    }
    if (FAILED(hr)) {
        return hr;
    }
    std::string lists[3];
    ULONG rowNumber = 0;
    hr = EachRow(table.get(), [&](const SRow& row) -> HRESULT {
        const ULONG number = rowNumber++;
        const SPropValue* type = FindId(row.lpProps, row.cValues, PR_RECIPIENT_TYPE);
        // The type may carry MAPI_SUBMITTED (0x80000000) beside it.
        const ULONG kind = type != nullptr ? static_cast<ULONG>(type->Value.l) & 0x0FFFFFFF : 0;
        if (kind < MAPI_TO || kind > MAPI_BCC || (kind == MAPI_BCC && (flags_ & kConvertNoBcc) != 0)) {
            return S_OK;
        }
        const Mailbox mailbox = ResolveMailbox(row.lpProps, row.cValues, kRecipientTags, codePage);
        if (mailbox.address.empty()) {
            LogWarning("Recipient row %u has no address a header can carry; left out", number);
            return S_OK;
        }
        std::string& line = lists[kind - MAPI_TO];
        if (!line.empty()) {
            line.append(",\r\n ");
        }
        line.append(MailboxText(mailbox.name, mailbox.address));
        return S_OK;
    });
    if (FAILED(hr)) {
        return hr;
    }
    static constexpr const char* kNames[3] = {"To", "Cc", "Bcc"};
    for (int k = 0; k < 3; ++k) {
        if (!lists[k].empty()) {
            AppendLine(&text_, kNames[k], lists[k]);
            written->emplace_back(kNames[k]);
        }
    }
    return S_OK;
}

MailConvertor::Mailbox MailConvertor::ResolveMailbox(const SPropValue* values, ULONG count,
                                                     const MailboxTags& tags, UINT codePage) {
    Mailbox mailbox;
    mailbox.name = DisplayName(WideOf(FindId(values, count, tags.name)));
    std::u16string address = WideOf(FindId(values, count, tags.smtpAddress));
    if (address.empty()) {
        const std::string type = TextOf(FindId(values, count, tags.addressType));
        const std::u16string own = WideOf(FindId(values, count, tags.address));
        if (type.empty() || AsciiEqualIgnoreCase(type, "SMTP")) {
            address = own;
        } else {
            // Another kind of address: the address book knows the entry's SMTP address, when it has one.
            const SPropValue* entryId = FindId(values, count, tags.entryId);
            if (addressBook_ != nullptr && entryId != nullptr && entryId->Value.bin.cb != 0) {
                ULONG objectType = 0;
                IUnknown* opened = nullptr;
                if (SUCCEEDED(addressBook_->OpenEntry(entryId->Value.bin.cb,
                                                      reinterpret_cast<LPENTRYID>(entryId->Value.bin.lpb),
                                                      nullptr, 0, &objectType, &opened)) &&
                    opened != nullptr) {
                    const Holder<IMAPIProp> entry(static_cast<IMAPIProp*>(opened));
                    const ULONG entryTags[] = {PR_SMTP_ADDRESS_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W};
                    PropValues found;
                    if (SUCCEEDED(found.Read(entry.get(), Tags(entryTags)))) {
                        address = WideOf(found.Find(PR_SMTP_ADDRESS_W));
                        if (address.empty() &&
                            AsciiEqualIgnoreCase(TextOf(found.Find(PR_ADDRTYPE_W)), "SMTP")) {
                            address = WideOf(found.Find(PR_EMAIL_ADDRESS_W));
                        }
                    }
                }
            }
            if (address.empty()) {
                address = own;
            }
        }
    }
    if (!address.empty()) {
        const std::string bytes = AddressBytes(address);
        if (IsHeaderAddress(bytes)) {
            mailbox.address = bytes;
        } else {
            LogWarning("An address of %zu bytes cannot stand in a header; left out", bytes.size());
        }
    }
    return mailbox;
}

HRESULT MailConvertor::WriteCalendarPart(LPMESSAGE message, std::uint8_t exportKind, bool inside) {
    CalendarMapping::CalendarMapper mapper;
    CalendarMapping::CalendarMapper::ExportSource source;
    source.message = message;
    source.profile = profile_;
    source.displayName = userName_.empty() ? nullptr : reinterpret_cast<const WCHAR*>(userName_.c_str());
    source.address = userAddress_.empty() ? nullptr : reinterpret_cast<const WCHAR*>(userAddress_.c_str());
    source.addressBook = addressBook_;
    mapper.SetExportSource(source);
    HRESULT hr = mapper.Export(exportKind);
    if (FAILED(hr)) {
        return hr;
    }
    std::string method;
    if (const Calendar::Value* value = mapper.Root()->GetPropertyValue(Calendar::kPropertyMethod)) {
        if (const Calendar::MethodValue* word = Calendar::AsMethodValue(value);
            word != nullptr && word->GetValue() != 0) {
            if (const char* text = Calendar::MethodWord(word->GetValue())) {
                method = text;
            }
        }
    }
    if (inside) {
        WriteDelimiter();
    }
    text_.append("Content-Type: text/calendar;\r\n\tcharset=\"utf-8\"");
    if (!method.empty()) {
        text_.append(";\r\n\tmethod=").append(Quoted(method));
    }
    text_.append("\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
    hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    return mapper.WriteTo(out_);
}

HRESULT MailConvertor::WriteContactPart(LPMESSAGE message, bool distributionList, bool inside) {
    std::string card;
    // A contact whose properties cannot be read has no card: the part fails before its delimiter.
    HRESULT hr = ExportContactCard(message, distributionList, &card);
    if (FAILED(hr)) {
        return hr;
    }
    if (inside) {
        WriteDelimiter();
    }
    // The card writer does not fold: a line past 998 octets (a long note) or a byte a 7bit part
    // may not carry would break the message, so such a card goes quoted-printable.
    const std::uint8_t encoding = VCardPartEncoding(card);
    text_.append("Content-Type: text/x-vcard;\r\n\tcharset=\"utf-8\"\r\n");
    if (encoding == kMimeQuotedPrintable) {
        text_.append("Content-Transfer-Encoding: quoted-printable\r\n");
    }
    text_.append("\r\n");
    hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    ReadOnlyMemoryStream source(card.data(), static_cast<std::int32_t>(card.size()));
    return CopyEncoded(&source, out_, encoding);
}

namespace {

bool IsToken(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::u16string_view word) {
        return word.size() == text.size() &&
               std::equal(word.begin(), word.end(), text.begin(), [](char16_t a, char16_t b) {
                   const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
                   return lower(a) == lower(b);
               });
    });
}

// A report text: 7-bit text in double quotes, other text as UTF-8; a control character becomes
// a space, so that no text starts a line of its own.
std::string ReportText(std::u16string text) {
    for (char16_t& c : text) {
        if (c < 0x20 || c == 0x7F) {
            c = u' ';
        }
    }
    if (IsAsciiPrintable(text)) {
        return Quoted(Utf8(text));
    }
    return Utf8(text);
}

// A report text as UTF-16: 8-bit text (from a store that cannot give wide texts) read in the
// report's code page, wide text as it is.
std::u16string ReportWide(const SPropValue* value, UINT codePage) {
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_STRING8 || value->Value.lpszA == nullptr) {
        return WideOf(value);
    }
    ULONG size = 0;
    if (FAILED(ConvertToWide(nullptr, &size, value->Value.lpszA, codePage)) || size < sizeof(WCHAR)) {
        return {};
    }
    std::u16string out(size / sizeof(WCHAR), u'\0');
    if (FAILED(ConvertToWide(reinterpret_cast<LPWSTR>(out.data()), &size, value->Value.lpszA, codePage))) {
        return {};
    }
    out.resize(size / sizeof(WCHAR));
    while (!out.empty() && out.back() == u'\0') {
        out.pop_back();
    }
    return out;
}

}  // namespace

std::string DispositionLine(std::u16string_view mode, std::u16string_view disposition) {
    const std::size_t slash = mode.find(u'/');
    const bool valid = slash != std::u16string_view::npos &&
                       IsToken(mode.substr(0, slash), {u"manual-action", u"automatic-action"}) &&
                       IsToken(mode.substr(slash + 1), {u"MDN-sent-manually", u"MDN-sent-automatically"}) &&
                       IsToken(disposition, {u"displayed", u"deleted", u"dispatched", u"processed"});
    if (!valid) {
        return "Disposition: manual-action/MDN-sent-manually; displayed\r\n";
    }
    return "Disposition: " + Utf8(mode) + "; " + Utf8(disposition) + "\r\n";
}

HRESULT MailConvertor::WriteReadReceipt(LPMESSAGE message) {
    constexpr ULONG kOriginalSubject = 0x0049001F;
    constexpr ULONG kOriginalDisplayTo = 0x0074001F;
    constexpr ULONG kOriginalDeliveryTime = 0x00550040;
    constexpr ULONG kReportTime = 0x00320040;
    constexpr ULONG kDispositionMode = 0x0081001F;
    constexpr ULONG kDisposition = 0x0080001F;
    const ULONG tags[] = {kOriginalSubject, kOriginalDisplayTo, kOriginalDeliveryTime, kReportTime,
                          kDispositionMode, kDisposition,       PR_INTERNET_CPID};
    PropValues props;
    HRESULT hr = props.Read(message, Tags(tags));
    if (FAILED(hr)) {
        return hr;
    }
    // The report's own code page, for texts a store gives as 8-bit: 1252 unless the message says.
    const SPropValue* internet = props.Find(PR_INTERNET_CPID);
    const UINT reportPage =
        internet != nullptr && internet->Value.l > 0 ? static_cast<UINT>(internet->Value.l) : 1252;
    const auto time = [&](ULONG tag) {
        char text[64] = {};
        const SPropValue* value = props.Find(tag);
        return value != nullptr && FormatRfc822Date(value->Value.ft, text, sizeof text) ? std::string(text)
                                                                                        : std::string();
    };
    std::string human = "Your message\r\n\r\n";
    const std::u16string to = ReportWide(props.Find(kOriginalDisplayTo), reportPage);
    if (!to.empty()) {
        human.append("   To: ").append(ReportText(to)).append("\r\n");
    }
    const std::u16string subject = ReportWide(props.Find(kOriginalSubject), reportPage);
    if (!subject.empty()) {
        human.append("   Subject: ").append(ReportText(subject)).append("\r\n");
    }
    if (const std::string sent = time(kOriginalDeliveryTime); !sent.empty()) {
        human.append("   Sent: ").append(sent).append("\r\n");
    }
    human.append("\r\n");
    if (const std::string read = time(kReportTime); !read.empty()) {
        human.append("was read on ").append(read).append("\r\n");
    }
    human.append("\r\n");
    WriteDelimiter();
    text_.append(
        "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
    hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    ReadOnlyMemoryStream humanText(human.data(), static_cast<std::int32_t>(human.size()));
    hr = CopyEncoded(&humanText, out_, kMimeQuotedPrintable);
    if (FAILED(hr)) {
        return hr;
    }
    // RFC 8098 names the reader's own address here, the one the receipt comes from.
    std::string fields;
    if (!fromAddress_.empty()) {
        fields.append("Final-Recipient: rfc822;").append(fromAddress_).append("\r\n");
    }
    fields.append(DispositionLine(ReportWide(props.Find(kDispositionMode), reportPage),
                                  ReportWide(props.Find(kDisposition), reportPage)));
    // The text ends with its line break; the delimiter brings its own.
    WriteDelimiter();
    // Readers parse this part as header fields and do not decode it: ASCII fields (the usual
    // case) go as 7bit, so that an '=' of an address is not read as "=3D".
    const bool ascii = std::all_of(fields.begin(), fields.end(), [](char c) { return (c & 0x80) == 0; });
    text_.append("Content-Type: message/disposition-notification\r\nContent-Disposition: inline\r\n");
    text_.append(ascii ? "Content-Transfer-Encoding: 7bit\r\n\r\n"
                       : "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
    hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    ReadOnlyMemoryStream fieldText(fields.data(), static_cast<std::int32_t>(fields.size()));
    hr = CopyEncoded(&fieldText, out_, ascii ? kMimeNotSet : kMimeQuotedPrintable);
    if (FAILED(hr)) {
        return hr;
    }
    CloseMultipart();
    return S_OK;
}

}  // namespace sorvan
