// Writes a VCard as vCard 2.1 or 3.0 text, and sets the contact fields of its card the way the
// account editor and the contact export read them back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/mail/vcard/vcard.h"

namespace sorvan {

class CsvContactLexer;
class Stream;

class VCardWriter {
public:
    // With a card the writer uses it without owning it; with null it owns a new empty one.
    explicit VCardWriter(VCard* card);
    ~VCardWriter();
    VCardWriter(const VCardWriter&) = delete;
    VCardWriter& operator=(const VCardWriter&) = delete;

    VCard* Card() const { return card_; }
    void SetVersion30(bool flag) { card_->SetVersion(flag ? 1 : 0); }

    // Adds a "REV" stamp when missing, brings values that need it into `encodingMode` and writes
    // the card: 0, or -1 for a bad version or a short
    // write.
    int Write(Stream* stream, bool withPhoto, VCardEncoding encodingMode);
    // The text as it stands, without the stamp and the conversions.
    int Serialise(bool withPhoto);

    // Parameter parts of a property line, on the output in the version being written. A TYPE
    // word: ";TYPE=word" (3.0) or ";word" (2.1) while `*first` is set, which it then clears, and
    // ",word" (3.0) or ";word" (2.1) after; a value that is not one flag is written "X-TYPE".
    void WriteTypeWord(std::uint32_t flag, bool* first);
    // ";CHARSET=..." or ";LANGUAGE=...": 0, or -1 when the property has none.
    int WriteCharsetParameter(const VCardProperty& property);
    int WriteLanguageParameter(const VCardProperty& property);

    // The card as a one-part MIME message (headers "Subject", from FN or the list's name, and
    // "MIME-Version", then a text/x-vcard part) on `out`: 0 or -1 (vcard_mime.cpp).
    int WriteAsMimeMessage(Stream* out);
    // The card and a picture as multipart/mixed; without `picture` the card's own photo is
    // attached, and a card without one is written as WriteAsMimeMessage writes it. 0 or -1.
    int WriteAsMimeMessageWithPhoto(Stream* out, Stream* picture);
    // Fills the card from data row `row` (from 0) of a parsed lexer, replacing what the row names,
    // and makes the card version 3.0: the result of the last write (the note's).
    std::int32_t FillFromCsvContact(CsvContactLexer& lexer, std::int32_t row);

    // Contact fields: the index of the property written, 0 when nothing had to be written, -1 on
    // failure.
    std::int32_t SetName(const char* given, const char* family, const char* prefix, const char* middle,
                         const char* suffix);
    std::int32_t SetPhoneticName(const char* given, std::int32_t givenLength, const char* family,
                                 std::int32_t familyLength);
    std::int32_t SetOrganization(const char* company, const char* department);
    std::int32_t SetAddress(ContactKind kind, const char* street, const char* locality, const char* region,
                            const char* postalCode, const char* country);
    std::int32_t SetLabel(const char* text, ContactKind kind);
    std::int32_t SetPhone(const char* text, ContactKind kind);
    std::int32_t SetFax(const char* text, ContactKind kind);
    std::int32_t SetEmail(const char* text, ContactKind kind, bool validate);
    std::int32_t SetNickname(const char* text);
    std::int32_t SetNote(const char* text);
    std::int32_t SetDoType(const char* text);
    std::int32_t SetBirthday(const char* text);
    std::int32_t SetValue(const char* type, const char* text, std::uint32_t mask, VCardEncoding encoding);
    std::int32_t SetRawValue(const char* type, const char* bytes, std::int32_t length, std::uint32_t mask,
                             VCardEncoding encoding);
    std::int32_t SetPhoto(const char* bytes, std::int32_t length);
    void MarkPreferredPhone(ContactKind kind);
    std::int32_t SetGroup(const char* name, const char* address, bool local);
    std::int32_t AddGroupMember(const char* name, const char* address, bool isList);
    // Merges `other` into this card (keepMine) or this card into `other`, which the writer then
    // owns; the number of properties copied, -1 on failure.
    int Merge(std::unique_ptr<VCard> other, bool keepMine);
    std::int32_t Find(const char* type, std::uint32_t mask) const;

private:
    int Put(std::string_view text);
    void WriteWord(std::string_view word, bool* first);
    int WriteNamedParameter(std::string_view prefix, const char* value);
    void WriteProperty(VCardProperty& property);

    Stream* output_ = nullptr;
    VCard* card_ = nullptr;
    std::int32_t versionWritten_ = 1;
    bool ownsCard_ = false;
    bool writeFailed_ = false;
};

// The revision stamp "YYYYMMDDTHHMMSSZ" of the current UTC time.
std::string VCardRevisionStamp();

// The transfer encoding of a card's text in a MIME part (kMime7Bit or kMimeQuotedPrintable): the
// writer does not fold, so a line past 998 octets (a long note, a base64 value) or a byte a 7bit
// part may not carry makes the part quoted-printable.
std::uint8_t VCardPartEncoding(std::string_view text);

}  // namespace sorvan
