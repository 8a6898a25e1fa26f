// A card as a MIME message, and a card filled from a row of a CSV address book.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/mail/csv/csv_contact_lexer.h"
#include "lib/mail/encoded_word_encoder.h"
#include "lib/mail/mime/wmime.h"
#include "lib/mail/mime_entity.h"
#include "lib/mail/vcard/vcard_writer.h"

namespace sorvan {

namespace {

// RFC 5322's bound on a line, CR LF not counted.
constexpr std::size_t kLineLimit = 998;

// The "Subject" text: the list's name for a distribution list, else value 0 of the first "FN";
// null when there is none.
const char* SubjectOf(VCard& card) {
    const std::int32_t list = card.GroupIndex();
    const std::int32_t index = list >= 0 ? list : card.FindPropertyOfType(VCardPropertyType(kVCardFn));
    if (index < 0) {
        return nullptr;
    }
    VCardProperty* property = card.PropertyAt(index);
    return property->ValueCount() > 0 ? property->ValueAsUtf8(0) : nullptr;
}

// "Subject" before "MIME-Version", each inserted before the fields already there. The subject is
// UTF-8 made into encoded words where it is not printable ASCII, so that no byte of a name can
// break the header.
int WriteMessageHeaders(VCard& card, Stream* out) {
    MimeEntity entity;
    entity.InsertHeader("MIME-Version", "1.0");
    const char* subject = SubjectOf(card);
    // A card without a name gets no Subject line at all. Nothing reaches the stream before
    // WriteHeaders, so a subject that cannot be encoded fails with no output.
    if (subject != nullptr && subject[0] != '\0') {
        const std::unique_ptr<char[]> encoded = MimeEncodeHeader(subject);
        if (encoded == nullptr) {
            return -1;
        }
        entity.InsertHeader("Subject", encoded.get());
    }
    return entity.WriteHeaders(out);
}

}  // namespace

// Chooses 7bit only when the text can travel unchanged, and quoted-printable at the first byte
// that rules it out. Empty text is 7bit.
std::uint8_t VCardPartEncoding(std::string_view text) {
    std::size_t line = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        // A line feed ends the line with or without a carriage return before it, and the count
        // starts again.
        if (c == '\n') {
            line = 0;
            continue;
        }
        // A carriage return is accepted only right before a line feed. One at the very end of the
        // text has no successor and counts as bare; the size test also keeps text[k + 1] within
        // the view.
        if (c >= 0x80 || c == '\0' || (c == '\r' && (k + 1 >= text.size() || text[k + 1] != '\n'))) {
            return kMimeQuotedPrintable;
        }
        // The count goes up before the comparison: a line of 998 characters plus CR LF stays 7bit,
        // and the 999th character switches to quoted-printable.
        if (c != '\r' && ++line > kLineLimit) {
            return kMimeQuotedPrintable;
        }
    }
    return kMime7Bit;
}

int VCardWriter::WriteAsMimeMessage(Stream* out) {
    if (out == nullptr) {
        return -1;
    }
    const std::int32_t list = card_->GroupIndex();
    // The list's first value is what becomes the subject, so a list without a name is refused
    // here, before any header is written.
    if (list >= 0 &&
        (card_->PropertyAt(list)->ValueCount() == 0 || card_->PropertyAt(list)->ValueAt(0).Empty())) {
        return -1;
    }
    if (WriteMessageHeaders(*card_, out) != 0) {
        return -1;
    }
    // The card is written to memory first because the encoding named in the part's header depends
    // on the whole text. The message headers are already in out by now, so a failure from here on
    // leaves a partial message there.
    StringStream text;
    if (Write(&text, false, kVCardBase64) != 0) {
        return -1;
    }
    WMimeStream part(&text, kMimeText, kMimeXVcard, VCardPartEncoding(text.Text()), kMimeInline, nullptr);
    return part.Write(out) == 0 ? 0 : -1;
}

// Writes a multipart message with the card first and the picture as an attachment. A picture
// passed by the caller wins over the photo stored in the card; with neither, the result is the
// plain single-part message.
int VCardWriter::WriteAsMimeMessageWithPhoto(Stream* out, Stream* picture) {
    const std::int32_t photo = card_->FindPropertyOfType(VCardPropertyType(kVCardPhoto));
    if (picture == nullptr && photo < 0) {
        return WriteAsMimeMessage(out);
    }
    if (out == nullptr || WriteMessageHeaders(*card_, out) != 0) {
        return -1;
    }
    WMimeMultipart message(kMimeMixed);
    StringStream text;
    if (Write(&text, false, kVCardBase64) != 0 ||
        message.AddStream(&text, kMimeText, kMimeXVcard, VCardPartEncoding(text.Text()), kMimeInline,
                          nullptr) == nullptr) {
        return -1;
    }
    // The decoded photo lives in a copy of its property until the message is written.
    VCardProperty decoded;
    std::unique_ptr<ReadOnlyMemoryStream> photoStream;
    if (picture == nullptr) {
        decoded = *card_->PropertyAt(photo);
        std::int32_t length = 0;
        const char* bytes = decoded.DecodedFirstValue(&length);
        // A photo that decodes to nothing leaves picture null. The message is then still multipart
        // but holds only the card, and this is not an error.
        if (bytes != nullptr && length > 0) {
            photoStream = std::make_unique<ReadOnlyMemoryStream>(bytes, length);
            picture = photoStream.get();
        }
    }
    // The attachment has the same file name and the generic octet-stream type whatever the image
    // format. Base64 carries its binary bytes through mail.
    if (picture != nullptr && message.AddStream(picture, kMimeApplication, kMimeOctetStream, kMimeBase64,
                                                kMimeAttachment, "ContactPicture.jpg") == nullptr) {
        return -1;
    }
    return message.Write(out) == 0 ? 0 : -1;
}

// Fills the card field by field from one row. A field that fails or is absent does not stop the
// others, and the returned value is that of the NOTE field alone.
std::int32_t VCardWriter::FillFromCsvContact(CsvContactLexer& lexer, std::int32_t row) {
    SetName(lexer.GetGivenName(row), lexer.GetCell(row, kCsvLast), lexer.GetNamePrefix(row),
            lexer.GetCell(row, kCsvMiddle), lexer.GetCell(row, kCsvSuffix));
    // The three address columns go to different flags: the first is the preferred one, the second
    // is work and the third is home, the last two being set further down.
    SetValue("EMAIL", lexer.GetEmail(row, kCsvEmail1), kVCardPref, kVCardPlain);
    // All phone and fax numbers share the TEL type, so only the flags tell them apart: cell, home
    // and work with voice, and work with fax.
    SetValue("TEL", lexer.GetMobilePhone(row), kVCardCell | kVCardVoice, kVCardPlain);
    SetValue("NICKNAME", lexer.GetNickname(row), 0, kVCardPlain);
    SetValue("TEL", lexer.GetHomePhone(row), kVCardHome | kVCardVoice, kVCardPlain);
    const char* address[5] = {};
    // The slots follow SetAddress's parameters: street, locality, region, postal code, country. A
    // row without a home address ends in SetAddress's clearing branch.
    lexer.GetHomeAddress(row, &address[0], &address[1], &address[2], &address[3], &address[4]);
    SetAddress(kContactHome, address[0], address[1], address[2], address[3], address[4]);
    const char* ids[6] = {};
    lexer.GetMessengerIds(row, &ids[0], &ids[1], &ids[2], &ids[3], &ids[4], &ids[5]);
    // Runs parallel to ids: entry k names the property for the k-th output of GetMessengerIds.
    // Reordering one without the other would file an ID under the wrong service.
    const char* idTypes[6] = {"X-VYN_YAHOO_ID", "X-VYN_GOOGLE_ID", "X-VYN_MSN_ID",
                              "X-VYN_SKYPE_ID", "X-VYN_ICQ_ID",    "X-VYN_AOL_ID"};
    for (int k = 0; k < 6; ++k) {
        SetValue(idTypes[k], ids[k], 0, kVCardPlain);
    }
    // Year, month and day in that order: the birthday reader takes a date that opens with a
    // number below 13 as day first, so "05/06/1990" (May 6) would become June 5.
    int year = 0;
    int month = 0;
    int day = 0;
    // Without a usable date BDAY is not touched. Year 1990, month 5 and day 6 become "1990-05-06",
    // which SetBirthday then normalises like any other input.
    if (lexer.GetBirthdayDate(row, &year, &month, &day) == 0) {
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
        SetBirthday(date);
    }
    SetValue("X-VYN_SPOUSE_ID", lexer.GetRelated(row, kCsvSpouse, "Spouse"), 0, kVCardPlain);
    SetValue("EMAIL", lexer.GetEmail(row, kCsvEmail3), kVCardHome, kVCardPlain);
    // Company at index 0 and department at index 1, the same layout SetOrganization writes.
    const char* organization[2] = {lexer.GetCell(row, kCsvCompany), lexer.GetCell(row, kCsvDepartment)};
    card_->SetPropertyValues(VCardPropertyType(kVCardOrg), 0, organization, 2, false);
    SetValue("TITLE", lexer.GetJobTitle(row), 0, kVCardPlain);
    SetValue("TEL", lexer.GetWorkPhone(row), kVCardWork | kVCardVoice, kVCardPlain);
    SetValue("TEL", lexer.GetWorkFax(row), kVCardWork | kVCardFax, kVCardPlain);
    // The array still holds the home address, so this call has to set all five slots, with null
    // for a missing part.
    lexer.GetWorkAddress(row, &address[0], &address[1], &address[2], &address[3], &address[4]);
    SetAddress(kContactWork, address[0], address[1], address[2], address[3], address[4]);
    SetValue("URL", lexer.GetWebsite(row, "Work"), kVCardWork, kVCardPlain);
    SetValue("EMAIL", lexer.GetEmail(row, kCsvEmail2), kVCardWork, kVCardPlain);
    SetValue("X-VYN_OFFICE", lexer.GetCell(row, kCsvOffice), 0, kVCardPlain);
    SetValue("ROLE", lexer.GetCell(row, kCsvProfession), 0, kVCardPlain);
    SetValue("X-VYN_MANAGER", lexer.GetRelated(row, kCsvManager, "Manager"), 0, kVCardPlain);
    SetValue("AGENT", lexer.GetRelated(row, kCsvAssistant, "Assistant"), 0, kVCardPlain);
    // The result is kept here because the version is still to be set before returning.
    const std::int32_t result = SetValue("NOTE", lexer.GetCell(row, kCsvNotes), 0, kVCardPlain);
    card_->SetVersion(1);
    return result;
}

}  // namespace sorvan
