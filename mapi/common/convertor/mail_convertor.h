// The convertor of a MAPI message into an Internet message (RFC 5322 headers and a MIME body), the
// text a store saves to the server and a transport submits.
//
// What it writes: Date (PR_CLIENT_SUBMIT_TIME, else PR_MESSAGE_DELIVERY_TIME, else now), From
// (the sent-representing mailbox, else the sender, else the profile's user) and Sender when the
// sender is another mailbox, To, Cc and Bcc from the recipient table (Bcc left out under
// kConvertNoBcc), Subject in RFC 2047 words where needed, Message-ID (PR_INTERNET_MESSAGE_ID,
// else a new one, also in place of a stored one with a control byte), Importance, MIME-Version;
// the plain body (PR_BODY_W) as UTF-8 text/plain, the HTML body (PR_HTML, in the code page of
// PR_INTERNET_CPID, else UTF-8) as UTF-8 text/html, the two side by side in a
// multipart/alternative; attachments by value as base64 leaves (their name in RFC 2231 form where
// needed, control characters of names as spaces, their type from PR_ATTACH_MIME_TAG, their
// Content-ID), and embedded messages as message/rfc822 parts, converted by the same rules; a
// message with attachments is a multipart/mixed. Attachment data and embedded messages are read
// as streams, never held whole in memory.
//
// What it refuses with MAPI_E_NO_SUPPORT, writing nothing: properties that only travel inside
// the MIME text would be lost by a poorer copy, so a message whose class needs calendar,
// contact or signed parts (IPM.Appointment, IPM.Schedule.*, IPM.Task*, IPM.Contact,
// IPM.DistList, IPM.Activity, IPM.Note.SMIME*, each with any subclass; REPORT.* classes such
// as read receipts are written as notes), an attachment
// that is not by value or an embedded message (OLE, by reference), and, when a stored message
// is converted (kConvertNewMessage absent) with the part tree the server reported for it (see
// SetStoredPartTree), a tree that holds a part the convertor does not write (any multipart but
// mixed and alternative: signed, related, report, ...; calendar, TNEF and S/MIME parts).
//
// Results of Convert: S_OK; E_INVALIDARG for a null message or stream address, kConvertCreateStream
// with a stream already in *stream, or neither; MAPI_E_NO_SUPPORT as above; otherwise the first
// failure of reading the message or writing the text (E_OUTOFMEMORY for exhausted memory). On
// any failure nothing is written: *stream stays null, or the caller's stream is untouched.
//
// A convertor is used by one thread at a time; it takes no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class BodyStructurePart;
class Stream;
class WMime;

// Convert's flags.
inline constexpr ULONG kConvertCreateStream = 0x1;  // a new stream is made and handed out
inline constexpr ULONG kConvertNewMessage = 0x4;    // a new message, or one being submitted
inline constexpr ULONG kConvertNoBcc = 0x8;         // no Bcc header

class MailConvertor {
public:
    // `serviceValues`: the profile's nineteen service values (service_props.h order), or null;
    // the convertor copies what it reads of them (the user's display name and e-mail address,
    // the server name). `addressBook` may be null; it is not owned and must outlive the
    // convertor. Without it, a mailbox whose address is not SMTP keeps the address it has.
    MailConvertor(const SPropValue* serviceValues, LPADRBOOK addressBook);
    // Releases the stream made by kConvertCreateStream.
    ~MailConvertor();
    MailConvertor(const MailConvertor&) = delete;
    MailConvertor& operator=(const MailConvertor&) = delete;

    // The root of the body structure the server reported for the message to convert next, or
    // null when unknown; not owned, read by the next Convert only. The stored message object
    // hands it in before it converts itself.
    void SetStoredPartTree(const BodyStructurePart* root) { storedTree_ = root; }

    // Writes `message`. With kConvertCreateStream, *stream must be null and receives a new
    // stream (memory up to 1 MiB, then a temporary file) positioned at its start, whose Stat
    // size is the text's size; the convertor keeps its one reference until it is destroyed or
    // converts again, and the caller does not release it. Without it, the text is appended at
    // the position of the caller's *stream.
    [[nodiscard]] HRESULT Convert(LPMESSAGE message, IStream** stream, ULONG flags);

    // The Message-ID the last successful Convert wrote ("<...>"), empty before.
    const std::string& MessageId() const { return messageId_; }

    // Where a mailbox's texts are among a message's properties or a recipient row.
    struct MailboxTags;

    static constexpr std::size_t kRecipientLineLimit = 8191;

private:
    struct Mailbox;

    // The whole text of `message` into `out`; `depth` counts the embedded levels above it.
    HRESULT Write(LPMESSAGE message, ULONG flags, int depth, Stream& out, std::string* messageId);
    HRESULT WriteHeaders(LPMESSAGE message, ULONG flags, int depth, Stream& out, std::string* messageId);
    // The parts of the message's attachments in table order.
    HRESULT AttachmentParts(LPMESSAGE message, ULONG flags, int depth, const SPropValue* hasAttach,
                            std::vector<std::unique_ptr<WMime>>* parts);
    HRESULT AttachmentPart(IAttach* attach, ULONG flags, int depth, std::unique_ptr<WMime>* part);
    // The To, Cc and Bcc lines: a list longer than kRecipientLineLimit goes on in another line,
    // right after the recipient whose text passed the limit.
    HRESULT ReadRecipients(LPMESSAGE message, ULONG flags, std::vector<std::string> (&lists)[3]);
    // The mailbox of a sender-like group of properties, or of a recipient row: its SMTP address,
    // else its address when that is SMTP (or of no stated kind), else the address book's SMTP
    // address of its entry, else the address it has.
    Mailbox ResolveMailbox(const SPropValue* values, ULONG count, const MailboxTags& tags);

    std::u16string userName_;
    std::u16string userAddress_;
    std::string domain_;
    LPADRBOOK addressBook_;
    const BodyStructurePart* storedTree_ = nullptr;
    IStream* output_ = nullptr;
    std::string messageId_;
};

}  // namespace sorvan
