// Reads vCard 2.1 and 3.0 text, from memory or a stream, into a VCard, and answers the contact
// fields of the card it read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/mail/vcard/vcard.h"
#include "lib/mail/vcard/vcard_unfolder.h"

namespace sorvan {

class Stream;

class VCardReader {
public:
    // The caller keeps the text alive until Parse returns.
    VCardReader(const char* text, std::int32_t length);
    explicit VCardReader(Stream* stream);
    ~VCardReader();
    VCardReader(const VCardReader&) = delete;
    VCardReader& operator=(const VCardReader&) = delete;

    // Input beyond this many bytes is refused.
    static constexpr std::int32_t kMaxInput = VCardUnfolder::kMaxInput;

    // 0, or -1 for text that does not start with "BEGIN:VCARD", a stream that fails, input beyond
    // kMaxInput before the card ends, or a scanner failure. The stream is read a piece at a time
    // and no further than the scanner needs. With `skipPhoto` the photo's values are dropped.
    int Parse(bool skipPhoto);
    VCard* Card() const { return card_.get(); }
    std::int32_t Version() const { return card_ != nullptr ? card_->Version() : 0; }

    // Contact fields. Texts belong to the card; null when the field is absent or nothing was
    // parsed.
    std::int32_t Find(const char* type, std::uint32_t mask) const;
    const char* AddressStreet(ContactKind kind, int* fromLabel) const;
    const char* AddressLocality(ContactKind kind) const;
    const char* AddressRegion(ContactKind kind) const;
    const char* AddressPostalCode(ContactKind kind) const;
    const char* AddressCountry(ContactKind kind) const;
    const char* Label(ContactKind kind) const;
    const char* Email(ContactKind kind) const;
    const char* Phone(ContactKind kind) const;
    const char* PhoneOfType(const char* type, ContactKind kind) const;
    const char* Fax(ContactKind kind) const;
    std::uint32_t PreferredPhoneFlags() const;
    ContactKind PreferredPhoneKind() const;
    const char* GivenName(bool phonetic) const;
    const char* FamilyName(bool phonetic) const;
    const char* NamePrefix() const;
    const char* MiddleName() const;
    const char* NameSuffix() const;
    const char* Nickname() const;
    const char* DoType() const;
    const char* Note() const;
    const char* Href() const;
    const char* Uid() const;
    const char* FirstValue(const char* type, std::uint32_t mask) const;
    const char* ValueOf(const char* type, std::uint32_t mask, std::int32_t index) const;
    VCardProperty* PropertyOf(const char* type, std::uint32_t mask) const;
    const char* ValueAt(const char* type, std::int32_t index) const;
    const char* PropertyValue(std::int32_t propertyIndex, std::int32_t valueIndex) const;
    bool HasNoRev() const;
    int DecodeValues();

    bool IsGroup() const;
    std::uint32_t GroupKind() const;
    std::int32_t GroupMemberCount() const;
    const char* GroupName() const;
    const char* GroupAddress() const;
    const char* GroupMember(std::int32_t i) const;
    const char* GroupMemberAddress(std::int32_t i) const;
    const char* GroupListMemberAddress(std::int32_t i) const;
    bool GroupMemberIsList(std::int32_t i) const;

private:
    const char* ValueIn(std::int32_t propertyIndex, std::int32_t valueIndex) const;
    const char* AddressPart(ContactKind kind, std::int32_t index) const;
    const char* ExactNameValue(const char* name) const;
    bool GroupIsBasic() const;

    const char* text_ = nullptr;
    std::int32_t length_ = 0;
    Stream* stream_ = nullptr;
    std::unique_ptr<VCard> card_;
};

}  // namespace sorvan
