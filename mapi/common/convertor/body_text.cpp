#include "mapi/common/convertor/body_text.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/charset_converter.h"
#include "lib/mail/html/html2text_stream.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/streams/property_stream_read.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mlang.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/rtf/rtf_html.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr ULONG kBodyNarrow = PR_BODY_A;
constexpr ULONG kBodyWide = CHANGE_PROP_TYPE(PR_BODY_A, PT_UNICODE);
constexpr ULONG kHtmlNarrow = CHANGE_PROP_TYPE(PR_HTML, PT_STRING8);
constexpr ULONG kHtmlWide = CHANGE_PROP_TYPE(PR_HTML, PT_UNICODE);

// A body larger than this is not held: a text part of it could not be written.
constexpr std::size_t kMaxBodyBytes = std::numeric_limits<std::int32_t>::max() / 2;

struct BodyValuesFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};

// The depth-first search of a tree that never enters an attachment, without marking anything:
// the server's reader marked the bodies it found by the same rules.
const BodyStructurePart* FindPart(const BodyStructurePart* tree, bool (*accept)(const BodyStructurePart&)) {
    return tree == nullptr ? nullptr : const_cast<BodyStructurePart*>(tree)->Find(accept);
}

// The bytes of one property: 8-bit text without its terminator, wide text as its UTF-16 bytes,
// binary as it is. A value too large for GetProps is read from its stream. *found false (and
// S_OK) when the message has no such property; any other failure of the store is returned.
HRESULT ReadBodyProperty(IMAPIProp* message, ULONG tag, std::string* bytes, bool* found) {
    bytes->clear();
    *found = false;
    SizedSPropTagArray<1> tags{1, {tag}};
    ULONG count = 0;
    LPSPropValue read = nullptr;
    HRESULT hr =
        message->GetProps(tags.AsTagArray(), PROP_TYPE(tag) == PT_UNICODE ? MAPI_UNICODE : 0, &count, &read);
    const std::unique_ptr<SPropValue, BodyValuesFree> values(read);
    if (FAILED(hr)) {
        return hr;
    }
    if (read == nullptr || count != 1) {
        return MAPI_E_CALL_FAILED;
    }
    const SPropValue& value = read[0];
    if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
        if (value.Value.err == MAPI_E_NOT_FOUND) {
            return S_OK;
        }
        if (value.Value.err != MAPI_E_NOT_ENOUGH_MEMORY) {
            return value.Value.err;
        }
        hr = ReadWholePropertyStream(message, tag, kMaxBodyBytes, bytes);
        if (hr == MAPI_E_NOT_FOUND) {
            // Called too large, then not there: no body.
            bytes->clear();
            return S_OK;
        }
        *found = SUCCEEDED(hr);
        if (FAILED(hr)) {
            bytes->clear();
        }
        return hr;
    }
    if (PROP_ID(value.ulPropTag) != PROP_ID(tag) || PROP_TYPE(value.ulPropTag) != PROP_TYPE(tag)) {
        return MAPI_E_CALL_FAILED;
    }
    switch (PROP_TYPE(tag)) {
        case PT_STRING8:
            if (value.Value.lpszA != nullptr) {
                bytes->assign(value.Value.lpszA);
            }
            break;
        case PT_UNICODE:
            if (value.Value.lpszW != nullptr) {
                const std::u16string_view wide(reinterpret_cast<const char16_t*>(value.Value.lpszW));
                bytes->assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
            }
            break;
        default:
            if (value.Value.bin.cb > 0 && value.Value.bin.lpb == nullptr) {
                return MAPI_E_CORRUPT_DATA;
            }
            bytes->assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
            break;
    }
    *found = true;
    return S_OK;
}

// UTF-16 little-endian bytes as UTF-8 (an odd last byte dropped).
std::string WideBytesToUtf8(const std::string& bytes) {
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return win32::Utf16ToUtf8(wide);
}

// Reads `tag` into `body`: wide text becomes UTF-8, other bytes keep `codePage`.
HRESULT ReadInto(IMAPIProp* message, ULONG tag, UINT codePage, BodyText* body) {
    std::string bytes;
    bool found = false;
    const HRESULT hr = ReadBodyProperty(message, tag, &bytes, &found);
    if (FAILED(hr) || !found) {
        return hr;
    }
    body->present = true;
    body->tag = tag;
    if (PROP_TYPE(tag) == PT_UNICODE) {
        body->bytes = WideBytesToUtf8(bytes);
        body->codePage = CP_UTF8;
    } else {
        body->bytes = std::move(bytes);
        body->codePage = codePage;
    }
    return S_OK;
}

// The code page of a part's bytes when the part names a charset, else `otherwise`.
UINT PartCodePage(const BodyStructurePart* part, UINT otherwise) {
    if (part == nullptr || part->GetPartCharset().empty()) {
        return otherwise;
    }
    const UINT page = mapi::CodePageOfCharset(part->GetPartCharset().c_str());
    return page != 0 ? page : otherwise;
}

// HTML made from the compressed RTF; absent when there is none or it gives no HTML.
void RtfAsHtml(IMAPIProp* message, BodyText* body) {
    IUnknown* opened = nullptr;
    if (FAILED(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, &opened)) || opened == nullptr) {
        return;
    }
    const Holder<IStream> compressed(static_cast<IStream*>(opened));
    LPSTREAM rtf = nullptr;
    const HRESULT hr = WrapCompressedRTFStream(compressed.get(), 0, &rtf);
    if (FAILED(hr) || rtf == nullptr) {
        LogWarning("message body: compressed RTF unreadable (0x%08X)", static_cast<unsigned>(hr));
        return;
    }
    const Holder<IStream> plain(rtf);
    std::u16string html;
    (void)ConvertRtfToHtml(plain.get(), &html);
    if (html.empty()) {
        LogWarning("message body: the RTF gave no HTML");
        return;
    }
    body->present = true;
    body->bytes = win32::Utf16ToUtf8(html);
    body->codePage = CP_UTF8;
    body->tag = 0;
}

}  // namespace

const BodyStructurePart* FindHtmlBodyPart(const BodyStructurePart* tree) {
    return FindPart(tree, IsHtmlBodyPart);
}

HRESULT GetPlainBody(IMAPIProp* message, BodyText* body) {
    *body = BodyText();
    const HRESULT hr = ReadInto(message, kBodyWide, CP_UTF8, body);
    // A store that cannot give wide text: its 8-bit text is all it has.
    return hr == MAPI_E_BAD_CHARWIDTH ? ReadInto(message, kBodyNarrow, GetACP(), body) : hr;
}

HRESULT GetHtmlBody(IMAPIProp* message, const BodyStructurePart* tree, ULONG storeMask, UINT internetCodePage,
                    BodyText* body) {
    *body = BodyText();
    if ((storeMask & kStoreHtmlOk) != 0) {
        const BodyStructurePart* part = FindHtmlBodyPart(tree);
        HRESULT hr = ReadInto(message, PR_HTML, PartCodePage(part, internetCodePage), body);
        if (FAILED(hr) || !body->present) {
            // The binary read failed outright, or the store keeps the HTML as text only (and
            // answers no binary form of it): the HTML as text.
            hr = ReadInto(message, kHtmlWide, CP_UTF8, body);
            if (hr == MAPI_E_BAD_CHARWIDTH) {
                hr = ReadInto(message, kHtmlNarrow, GetACP(), body);
            }
        }
        if (FAILED(hr)) {
            *body = BodyText();
            return hr;
        }
    }
    if (!body->present) {
        RtfAsHtml(message, body);
    }
    return S_OK;
}

std::string BodyAsUtf8(const BodyText& body) {
    if (body.codePage == CP_UTF8 && IsWellFormedUtf8(body.bytes)) {
        return body.bytes;
    }
    const char* charset = body.codePage == 0 ? nullptr : mapi::CodePageCharsetName(body.codePage);
    if (charset == nullptr || body.codePage == 20127) {
        return UndeclaredTextToUtf8(body.bytes);
    }
    return win32::Utf16ToUtf8(CharsetTextToUtf16(body.bytes, charset));
}

BodyText HtmlBodyToText(const BodyText& html) {
    BodyText plain;
    const std::string source = BodyAsUtf8(html);
    StreamPtr input(new StringStream());
    if (source.size() > kMaxBodyBytes ||
        input->WriteFully(source.data(), static_cast<std::int32_t>(source.size())) !=
            static_cast<std::int32_t>(source.size()) ||
        input->Seek(0, kSeekBegin) != 0) {
        return plain;
    }
    StreamPtr text(new Html2TextStream(input.Get()));
    char chunk[16384];
    for (;;) {
        const std::int32_t got = text->Read(chunk, sizeof chunk);
        if (got < 0 || plain.bytes.size() > kMaxBodyBytes) {
            LogWarning("message body: no plain text could be derived from the HTML");
            return BodyText();
        }
        if (got == 0) {
            break;
        }
        plain.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    plain.present = true;
    plain.codePage = CP_UTF8;
    return plain;
}

BodyPartText EncodeBodyForPart(const BodyText& body, UINT codePage, const std::string& charset) {
    // Bytes already in the message's code page pass as they are; text that names no charset, or
    // claims US-ASCII, is read as undeclared text first.
    if (body.codePage == codePage && codePage != 0 && codePage != 20127 && !charset.empty() &&
        (codePage != CP_UTF8 || IsWellFormedUtf8(body.bytes))) {
        return {body.bytes, charset};
    }
    std::string utf8 = BodyAsUtf8(body);
    if (codePage != CP_UTF8 && codePage != 0 && !charset.empty()) {
        std::string bytes;
        if (SUCCEEDED(ConvertToMultiByteText(win32::Utf8ToUtf16(utf8), codePage, true, &bytes))) {
            return {std::move(bytes), charset};
        }
    }
    return {std::move(utf8), "utf-8"};
}

}  // namespace sorvan
