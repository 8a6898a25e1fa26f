// The text bodies of a message as the convertor writes them: which properties hold them, how a
// plain body is derived from an HTML one, and the bytes and charset each text part carries.
//
// The choice. PR_BODY is the plain body, read wide (8-bit only from a store that cannot give
// wide text: a narrow read would turn what the ANSI code page lacks into '?'). PR_HTML is read
// only from a store that says STORE_HTML_OK: as binary, else as text (a store may keep it so).
// The binary HTML's bytes are in the charset of the message's HTML part when the server's
// BODYSTRUCTURE tree names one (the first part, depth first and never inside an attachment,
// marked as the HTML body or of type text/html), else in PR_INTERNET_CPID's code page. Without
// HTML, the compressed RTF is made HTML by our RTF reader. A message that reports no store mask
// is read as one of a store that says STORE_HTML_OK (reading less would lose its HTML body).
//
// Inside the convertor a body is bytes and the code page they are in: the stored bytes of an
// 8-bit or binary property, UTF-8 for text read wide, derived, or made from RTF. A plain body
// derived from HTML is the HTML-to-text stream's output over the HTML as UTF-8 (in UTF-16 or
// ISO-2022-JP bytes a '<' or '&' may lie inside a character). When a part is written, its body is
// converted once: bytes already in the message's code page pass as they are; other text goes into
// the message's code page when that has every one of its characters, else into UTF-8, and the
// part declares what it carries. Nothing becomes '?'.
#pragma once

#include <string>

#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class BodyStructurePart;

// STORE_HTML_OK of PR_STORE_SUPPORT_MASK: the store keeps PR_HTML.
inline constexpr ULONG kStoreHtmlOk = 0x00010000;
// The mask of a message that reports none.
inline constexpr ULONG kStoreMaskUnreported = kStoreHtmlOk;

// One body: its bytes and their code page (0: text that names none, read as undeclared text is).
struct BodyText {
    bool present = false;
    std::string bytes;
    UINT codePage = CP_UTF8;
    // The property it was read from; 0 for a derived body or HTML made from RTF.
    ULONG tag = 0;
};

// The part of `tree` (null: none) that holds the HTML body; null when none.
const BodyStructurePart* FindHtmlBodyPart(const BodyStructurePart* tree);

// The plain body. Absent when the message has none; a failure of the store other than a missing
// property is returned (a body that could not be read must not go out as no body).
[[nodiscard]] HRESULT GetPlainBody(IMAPIProp* message, BodyText* body);
// The HTML body. `internetCodePage`: PR_INTERNET_CPID, 0 when absent, the code page of binary
// HTML whose part names no charset. RTF that gives no HTML leaves the body absent.
[[nodiscard]] HRESULT GetHtmlBody(IMAPIProp* message, const BodyStructurePart* tree, ULONG storeMask,
                                  UINT internetCodePage, BodyText* body);
// The plain text of an HTML body (UTF-8); absent when the HTML-to-text stream fails.
BodyText HtmlBodyToText(const BodyText& html);

// What a text part carries: its bytes and the charset it declares.
struct BodyPartText {
    std::string bytes;
    std::string charset;
};
// `body` for a part of a message in `codePage` named `charset`: as it is when already in that
// code page, in that code page when it has every character, else in UTF-8.
BodyPartText EncodeBodyForPart(const BodyText& body, UINT codePage, const std::string& charset);

// A body's text as UTF-8: a byte the code page does not define becomes U+FFFD.
std::string BodyAsUtf8(const BodyText& body);

}  // namespace sorvan
