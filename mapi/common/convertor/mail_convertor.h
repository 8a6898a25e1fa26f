// The convertor of a MAPI message into an Internet message (RFC 5322 headers and a MIME body), the
// text a store saves to the server, a transport submits and MAPIToMIMEFile writes to a file.
//
// The message's class gives its kind (MessageKindOf). The header block: MIME-Version, the sticky
// note's two lines, X-Mailer and X-MimeOLE (not in an attached message), X-Priority with
// X-MSMail-Priority, Importance, Sensitivity, Date (PR_CLIENT_SUBMIT_TIME, else
// PR_MESSAGE_DELIVERY_TIME, else now), Message-ID (PR_INTERNET_MESSAGE_ID, else a new one),
// In-Reply-To, Disposition-Notification-To, From and Sender (the sent-representing mailbox and
// the sender, else the received-by mailbox, else the profile's user), Reply-To (the one-off
// entries of PR_REPLY_RECIPIENT_ENTRIES), Subject, Thread-Topic and Thread-Index (the
// conversation's topic and its index in base64), one To, one Cc and one Bcc line (Bcc left out
// under kConvertNoBcc) folded after each recipient, the stored transport headers the block has
// not written itself, and X-MAPIStreamId in an attached message (the server's number of it, else
// the convertor's own count from 1). No line of the block holds a
// control character or passes 998 octets: a text becomes RFC 2047 words in the message's
// charset (UTF-8 where that charset lacks a character), an identifier or address that cannot
// stand in a header is left out (logged), and a stored header field that is not clean is dropped.
//
// The structure: multipart/mixed with attachments (multipart/related for a note whose first
// attachment has a Content-ID), multipart/alternative for a plain and an HTML body side by side,
// else the one body part alone; the boundaries are the convertor's own, numbered by nesting.
// Bodies are written as quoted-printable text parts in the message's charset, or in UTF-8 where
// that lacks a character (body_text.h chooses and converts them); a message with only an HTML
// body gets a plain one derived from it.
//
// Calendar items, meeting and task messages and journal entries carry their bodies and a
// text/calendar part (the calendar export, method= the tree's METHOD) in a multipart/alternative;
// contacts and distribution lists a text/x-vcard part (vCard 2.1, quoted-printable when a line
// would pass 998 octets). A calendar or contact part that cannot be made fails the conversion.
// A read receipt (REPORT.IPM.Note.IPNRN) is a multipart/report of a text part and a
// message/disposition-notification part. S/MIME messages have no structure of their own: their
// attachment is the entity; a multipart-signed one's stored entity is copied byte for byte, so its
// signature still verifies.
//
// Attachments by value and OLE objects go as base64 parts with the message's charset parameter,
// their names as RFC 2231 parameters where needed (split into sections that keep each line
// short), their Content-ID and Content-Location when a header can carry them, an
// X-MAPIStreamId line, and the header fields the server recorded for the part; attached messages
// as message/rfc822 parts converted by the same rules into the same text, a meeting exception
// with its X-Vyn-RecId (UTC). Other attachment methods (by reference and the like) give
// MAPI_E_NO_SUPPORT.
//
// Results of Convert: S_OK; E_INVALIDARG for a null message or stream address, kConvertCreateStream
// with a stream already in *stream, or neither; MAPI_E_NO_SUPPORT as above; otherwise the first
// failure of reading the message or writing the text (E_OUTOFMEMORY for exhausted memory). On
// any failure nothing is handed out: *stream stays null, or the caller's stream is untouched.
//
// A convertor is used by one thread at a time; it takes no lock. Convertors on several threads
// may share the process's MLang and one address book.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class ProfileContext;
class Stream;

// Convert's flags.
inline constexpr ULONG kConvertCreateStream = 0x1;   // a new stream is made and handed out
inline constexpr ULONG kConvertNewMessage = 0x4;     // a new message, or one being submitted
inline constexpr ULONG kConvertNoBcc = 0x8;          // no Bcc header
inline constexpr ULONG kConvertNested = 0x08000000;  // an attached message inside its parent's text

// The kind of a message class: exact, case-sensitive rows from 1 "IPM.Note" to 19
// "REPORT.IPM.Note.IPNRN"; 0 for any other class (also a longer one that begins with a row).
int MessageKindOf(std::string_view messageClass);

// The parameters of the first "Content-Type" field of a header block, without the media type:
// "name=value" pieces split at the semicolons that lie outside quoted strings, blanks and line
// breaks outside quotes dropped. Left out: empty and one-character pieces, pieces without a name
// token before "=" or with an unclosed quote, and the parameters name, filename, boundary and
// charset (names compared without regard to case, RFC 2231 sections included).
std::vector<std::string> GetContentTypeParams(std::string_view headerText);

// The fields of a stored header block that a written block takes over, each CR LF ended: in
// their order, a field whose name is in `written` (compared without regard to case), among the
// names this convertor writes, or begins with "Content-" (but "Content-Language") is left out,
// and so is a field without a colon or a valid name, one holding a control character or a bare
// CR, a line longer than 998 octets, or lines of blanks alone. The block ends at its first empty
// line.
std::string CopiedTransportHeaders(std::string_view block, const std::vector<std::string>& written);

// The Reply-To text of a flat entry list (PR_REPLY_RECIPIENT_ENTRIES): each one-off entry as its
// display name (quoted, or RFC 2047 words in `charset`, else UTF-8) and its address in angle
// brackets, joined by ",", CR LF and a tab. Counts and sizes are bounded by `size`: a malformed
// entry ends the walk, one of another kind or without an address a header can carry is skipped.
std::string ReplyToMailboxes(const BYTE* data, std::size_t size, UINT codePage, const std::string& charset);

// What an attachment's part header is made of, as read from the attachment (texts in UTF-8).
struct AttachmentHeaderFields {
    ULONG method = 1;  // 1 by value, 5 attached message, 6 OLE object
    std::string mimeTag;
    std::string displayName;
    std::string fileName;  // the long file name, else the short one
    std::string contentId;
    std::string contentLocation;
    bool hasReplaceTime = false;  // a meeting exception's replace time
    FILETIME replaceTime{};
    ULONG streamId = 0;        // the server's number of the part, 0 when it has none
    std::string serverHeader;  // the server's header text of the part, empty when none
};

// The part header of an attachment, ending with its empty line: Content-Type (the mime tag when
// it is two tokens and the method is 1, else application/octet-stream; message/rfc822 for
// method 5), the charset, name and filename parameters and the server's other Content-Type
// parameters; Content-ID and Content-Location when they hold no control, blank, '<' or '>';
// Content-Disposition (x-ole-data for OLE objects); the transfer encoding (base64, 8bit for an
// attached message); X-Vyn-RecId; X-MAPIStreamId; the server's other fields (CopyPartHeaders).
// No line passes 998 octets and none holds a control character, whatever the fields hold.
std::string WriteAttachmentHeaders(const AttachmentHeaderFields& fields, const std::string& charset);

// The fields of a part's server header text, CR LF ended, but Content-Type, Content-ID,
// Content-Location, Content-Disposition, Content-Transfer-Encoding, X-MAPIStreamId and
// X-Vyn-RecId (and fields that are not clean, as for CopiedTransportHeaders).
std::string CopyPartHeaders(std::string_view headerText);

// The RFC 8098 disposition line of a read receipt: "Disposition: MODE; TYPE" when the mode is
// "manual-action" or "automatic-action", "/", "MDN-sent-manually" or "MDN-sent-automatically"
// and the type "displayed", "deleted", "dispatched" or "processed" (without regard to case);
// else "Disposition: manual-action/MDN-sent-manually; displayed".
std::string DispositionLine(std::u16string_view mode, std::u16string_view disposition);

class MailConvertor {
public:
    // `profile`: the calling provider's context, or null; its user writes a message that names no
    // sender. `displayName` and `emailAddress`: the user of MAPIToMIMEFile, in place of a
    // profile's (null otherwise). `addressBook` may be null; none of them is owned, and each must
    // outlive the convertor. Without an address book, a mailbox whose address is not SMTP keeps
    // the address it has.
    MailConvertor(ProfileContext* profile, const WCHAR* displayName, const WCHAR* emailAddress,
                  LPADRBOOK addressBook);
    // Releases the stream made by kConvertCreateStream.
    ~MailConvertor();
    MailConvertor(const MailConvertor&) = delete;
    MailConvertor& operator=(const MailConvertor&) = delete;

    // Writes `message`. With kConvertCreateStream, *stream must be null and receives a new
    // stream (memory up to 1 MiB, then a temporary file) positioned at its start, whose Stat
    // size is the text's size; the convertor keeps its one reference until it is destroyed or
    // converts again, and the caller does not release it. Without it, the text is appended at
    // the position of the caller's *stream.
    [[nodiscard]] HRESULT Convert(LPMESSAGE message, IStream** stream, ULONG flags);

    // The Message-ID the last successful Convert wrote ("<...>"), empty before.
    const std::string& MessageId() const { return messageId_; }

    // The boundary in its delimiter form ("--===sorvan=" 20 digits "=sorvan==="), made on the
    // first call; its last four digits count the open multiparts, modulo 10000.
    std::string Boundary();
    // Sets the counter of the boundary (made first when it is not yet).
    void SetBoundaryCounter(unsigned counter);

    static constexpr std::size_t kLineLimit = 998;

    struct Mailbox;
    struct MailboxTags;

private:
    struct Content;

    HRESULT WriteMessage(LPMESSAGE message, ULONG flags, int depth);
    // `streamId`: the server's number of the message, 0 when it has none.
    HRESULT WriteHeaders(LPMESSAGE message, int kind, int depth, ULONG streamId, UINT* codePage,
                         ULONG* storeMask);
    HRESULT WriteRecipients(LPMESSAGE message, UINT codePage, std::vector<std::string>* written);
    HRESULT WriteAttachments(LPMESSAGE message, IMAPITable* table, int depth, bool outer, bool withHeaders);
    HRESULT WriteAttachment(IAttach* attach, int depth, bool withHeaders);
    // The text/calendar part of `exportKind` (CalendarMapping's kinds), after a delimiter when
    // `inside` a multipart.
    HRESULT WriteCalendarPart(LPMESSAGE message, std::uint8_t exportKind, bool inside);
    HRESULT WriteContactPart(LPMESSAGE message, bool distributionList, bool inside);
    HRESULT WriteReadReceipt(LPMESSAGE message);
    Mailbox ResolveMailbox(const SPropValue* values, ULONG count, const MailboxTags& tags, UINT codePage);

    // The text buffer: header blocks are built here and written in one piece.
    HRESULT Flush();
    void OpenMultipart(const char* contentType, int encoding);
    void WriteDelimiter();
    void CloseMultipart();

    std::u16string userName_;
    std::u16string userAddress_;
    LPADRBOOK addressBook_;
    ProfileContext* profile_;
    IStream* output_ = nullptr;
    Stream* out_ = nullptr;
    std::string text_;
    ULONG flags_ = 0;
    std::uint16_t streamIdCounter_ = 0;
    int depth_ = 0;
    char boundary_[45] = {};
    std::string charset_;
    bool serverMessage_ = false;
    std::string messageId_;
    std::string fromAddress_;  // the From address of the last header block written
};

}  // namespace sorvan
