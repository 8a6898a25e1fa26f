/*
 * Parses one card from memory or a stream and then answers contact lookups on it. Parse builds a
 * fresh parser, takes over the card it made and decodes its Base64 values; before that, or after a
 * failed Parse, the getters have no card to ask. Most getters turn a property type and a mask of
 * type flags into an index with Find, and ValueIn turns the index into text owned by the card, so
 * a -1 runs through to a null answer. The phone and name getters follow different rules when the
 * card has no REV property.
 */
#include "lib/mail/vcard/vcard_reader.h"

#include <cstring>

#include "lib/base/stream/stream.h"
#include "lib/mail/vcard/vcard_parser.h"

namespace sorvan {

VCardReader::VCardReader(const char* text, std::int32_t length) : text_(text), length_(length) {}

VCardReader::VCardReader(Stream* stream) : stream_(stream) {}

VCardReader::~VCardReader() = default;

int VCardReader::Parse(bool skipPhoto) {
    // Dropped before the scan, so a failed Parse cannot leave an earlier card answering the
    // getters. Texts and property pointers taken from the earlier card die here.
    card_.reset();
    // The stream is read as the scanner needs it: a card followed by more text is not read whole.
    std::unique_ptr<VCARD::vCardParser> parser = text_ != nullptr
                                                     ? std::make_unique<VCARD::vCardParser>(text_, length_)
                                                     : std::make_unique<VCARD::vCardParser>(stream_);
    if (parser->Parse(skipPhoto) == -1) {
        return -1;
    }
    card_ = parser->TakeCard();
    // PHOTO and names outside the property table stay in Base64 after this, which is why
    // ExactNameValue converts for itself. The result is not looked at: a value that cannot be
    // decoded does not fail the parse.
    card_->DecodeBase64Values();
    return 0;
}

std::int32_t VCardReader::Find(const char* type, std::uint32_t mask) const {
    if (card_ == nullptr) {
        return -1;
    }
    // Mask 0 stands for "whatever the flags" and takes the first property of the type.
    return mask != 0 ? card_->FindProperty(VCardPropertyType(type), mask, 0)
                     : card_->FindPropertyOfType(VCardPropertyType(type), 0);
}

const char* VCardReader::ValueIn(std::int32_t propertyIndex, std::int32_t valueIndex) const {
    if (card_ == nullptr) {
        return nullptr;
    }
    const VCardProperty* property = card_->PropertyAt(propertyIndex);
    return property != nullptr ? property->ValueAt(valueIndex).Text() : nullptr;
}

// Falls back to LABEL when no ADR matches the kind, not when the matching ADR has an empty street.
// For "ADR;HOME:;;st;c" value 2 is "st" and value 3, the locality, is "c".
const char* VCardReader::AddressStreet(ContactKind kind, int* fromLabel) const {
    if (fromLabel != nullptr) {
        *fromLabel = 0;
    }
    const std::int32_t adr = Find("ADR", VCardPlaceFlags(kind));
    if (adr >= 0) {
        return ValueIn(adr, 2);
    }
    const std::int32_t label = Find("LABEL", VCardPlaceFlags(kind));
    if (label < 0) {
        return nullptr;
    }
    if (fromLabel != nullptr) {
        *fromLabel = 1;
    }
    return ValueIn(label, 0);
}

const char* VCardReader::AddressPart(ContactKind kind, std::int32_t index) const {
    return ValueIn(Find("ADR", VCardPlaceFlags(kind)), index);
}

const char* VCardReader::AddressLocality(ContactKind kind) const {
    return AddressPart(kind, 3);
}

const char* VCardReader::AddressRegion(ContactKind kind) const {
    return AddressPart(kind, 4);
}

const char* VCardReader::AddressPostalCode(ContactKind kind) const {
    return AddressPart(kind, 5);
}

const char* VCardReader::AddressCountry(ContactKind kind) const {
    return AddressPart(kind, 6);
}

const char* VCardReader::Label(ContactKind kind) const {
    return ValueIn(Find("LABEL", VCardPlaceFlags(kind)), 0);
}

const char* VCardReader::Email(ContactKind kind) const {
    return ValueIn(Find("EMAIL", kind == kContactGeneral ? kVCardPref : VCardPlaceFlags(kind)), 0);
}

// The TEL search runs to its end, fallback kinds included, before X-VYN-TEL is looked at, so a
// work TEL can win over a preferred X-VYN-TEL.
const char* VCardReader::Phone(ContactKind kind) const {
    const char* phone = PhoneOfType("TEL", kind);
    return phone != nullptr ? phone : PhoneOfType("X-VYN-TEL", kind);
}

const char* VCardReader::PhoneOfType(const char* type, ContactKind kind) const {
    if (card_ == nullptr) {
        return nullptr;
    }
    std::uint32_t mask = 0;
    // A card without REV is searched by the kind's flag alone. One with REV is searched by the
    // fuller phone masks, which can include the voice flag.
    if (HasNoRev()) {
        mask = kind == kContactHome      ? kVCardHome
               : kind == kContactWork    ? kVCardWork
               : kind == kContactMobile  ? kVCardCell
               : kind == kContactGeneral ? kVCardPref
                                         : 0;
    } else if (kind == kContactGeneral) {
        mask = PreferredPhoneFlags();
        if (mask == 0) {
            mask = kVCardCell | kVCardVoice;
        }
    } else {
        mask = VCardPhoneFlags(kind);
    }
    // With cell and voice as the mask, the tries are cell+voice, cell+voice+pref and cell+pref;
    // the last one finds a preferred number that is not marked as voice.
    const std::uint32_t tries[] = {mask, mask | kVCardPref,
                                   (mask & ~(kVCardVoice | kVCardPref)) | kVCardPref};
    // A number property with no number in it answers nothing: the search goes on past it, as it
    // would have had the property been left out (a card read back after its empty numbers were
    // dropped then answers the same).
    for (std::uint32_t tried : tries) {
        for (std::int32_t found = card_->FindProperty(VCardPropertyType(type), tried, 0); found >= 0;
             found = card_->FindProperty(VCardPropertyType(type), tried, found + 1)) {
            const char* phone = ValueIn(found, 0);
            if (phone != nullptr && *phone != '\0') {
                return phone;
            }
        }
    }
    if (kind != kContactGeneral) {
        return nullptr;
    }
    // The kinds in this list are not kContactGeneral, so the nested calls stop at the check above
    // and the recursion is one level deep.
    for (ContactKind fallback : {kContactMobile, kContactHome, kContactWork}) {
        if (const char* phone = PhoneOfType(type, fallback)) {
            return phone;
        }
    }
    return nullptr;
}

const char* VCardReader::Fax(ContactKind kind) const {
    const std::uint32_t mask = kind == kContactHome   ? kVCardFax | kVCardHome
                               : kind == kContactWork ? kVCardFax | kVCardWork
                                                      : 0;
    return ValueIn(Find("TEL", mask), 0);
}

std::uint32_t VCardReader::PreferredPhoneFlags() const {
    // 0x140 is contained in the three other masks, so it comes last: tried first, it could answer
    // for a phone whose kind a fuller mask would have told.
    for (std::uint32_t mask : {0x150u, 0x540u, 0x160u, 0x140u}) {
        if (Find("TEL", mask) >= 0) {
            return mask;
        }
    }
    return 0;
}

ContactKind VCardReader::PreferredPhoneKind() const {
    switch (PreferredPhoneFlags()) {
        case 0x150:
            return kContactHome;
        case 0x540:
            return kContactMobile;
        case 0x160:
            return kContactWork;
        // Both 0x140, which tells no kind, and 0, for no match, end here.
        default:
            return kContactOther;
    }
}

const char* VCardReader::GivenName(bool phonetic) const {
    return ValueAt(phonetic ? "X-VYN-YOMI-N" : "N", 1);
}

// The family name and the prefix trade places on a card without REV. "N:Doe;John;;;" gives "Doe"
// as family name when there is a REV, and as prefix when there is none; NamePrefix has to mirror
// this choice.
const char* VCardReader::FamilyName(bool phonetic) const {
    return ValueAt(phonetic ? "X-VYN-YOMI-N" : "N", HasNoRev() ? 3 : 0);
}

const char* VCardReader::NamePrefix() const {
    return ValueAt("N", HasNoRev() ? 0 : 3);
}

const char* VCardReader::MiddleName() const {
    return ValueAt("N", 2);
}

const char* VCardReader::NameSuffix() const {
    return ValueAt("N", 4);
}

const char* VCardReader::Nickname() const {
    return FirstValue("NICKNAME", 0);
}

const char* VCardReader::DoType() const {
    return FirstValue("X-VYN-DO-TYPE", 0);
}

// Answers the UTF-8 form of the note, where most getters hand out the stored bytes. Being const
// does not keep it from decoding values inside the card.
const char* VCardReader::Note() const {
    if (card_ == nullptr) {
        return nullptr;
    }
    card_->DecodeBase64Values();
    VCardProperty* note = card_->PropertyAt(Find("NOTE", 0));
    return note != nullptr ? note->ValueAsUtf8(0) : nullptr;
}

// Unlisted names such as X-VYN-HREF share one id, so the name itself is compared, and case counts.
// Base64 is converted in place; a property that fails to convert is passed over for the next one
// of that name.
const char* VCardReader::ExactNameValue(const char* name) const {
    if (card_ == nullptr) {
        return nullptr;
    }
    for (std::int32_t i = 0; i < card_->PropertyCount(); ++i) {
        VCardProperty* property = card_->PropertyAt(i);
        const char* own = property->Type().Name();
        if (own == nullptr || std::strcmp(own, name) != 0) {
            continue;
        }
        if (property->Encoding() == kVCardBase64 && property->ConvertEncoding(kVCardPlain) != 0) {
            continue;
        }
        return property->ValueAt(0).Text();
    }
    return nullptr;
}

const char* VCardReader::Href() const {
    return ExactNameValue("X-VYN-HREF");
}

const char* VCardReader::Uid() const {
    return ExactNameValue("UID");
}

const char* VCardReader::FirstValue(const char* type, std::uint32_t mask) const {
    return ValueIn(Find(type, mask), 0);
}

const char* VCardReader::ValueOf(const char* type, std::uint32_t mask, std::int32_t index) const {
    return ValueIn(Find(type, mask), index);
}

VCardProperty* VCardReader::PropertyOf(const char* type, std::uint32_t mask) const {
    return card_ != nullptr ? card_->PropertyAt(Find(type, mask)) : nullptr;
}

const char* VCardReader::ValueAt(const char* type, std::int32_t index) const {
    return ValueIn(Find(type, 0), index);
}

const char* VCardReader::PropertyValue(std::int32_t propertyIndex, std::int32_t valueIndex) const {
    return ValueIn(propertyIndex, valueIndex);
}

// False without a card as well, so false alone does not prove that a REV is present.
bool VCardReader::HasNoRev() const {
    return card_ != nullptr && Find("REV", 0) < 0;
}

int VCardReader::DecodeValues() {
    return card_ != nullptr ? card_->DecodeBase64Values() : -1;
}

bool VCardReader::IsGroup() const {
    return card_ != nullptr && card_->GroupIndex() >= 0;
}

bool VCardReader::GroupIsBasic() const {
    // IsGroup must come first: it guards the dereference of the property at GroupIndex.
    return IsGroup() && card_->PropertyAt(card_->GroupIndex())->HasTypeFlags(kVCardBasic);
}

std::uint32_t VCardReader::GroupKind() const {
    if (!IsGroup()) {
        return 0;
    }
    // A group that is not basic is reported as 1, which keeps it apart from 0 for no group.
    return GroupIsBasic() ? kVCardBasic : 1;
}

std::int32_t VCardReader::GroupMemberCount() const {
    return card_ != nullptr ? card_->GroupMemberCount() : -1;
}

const char* VCardReader::GroupName() const {
    return IsGroup() ? ValueIn(card_->GroupIndex(), 0) : nullptr;
}

const char* VCardReader::GroupAddress() const {
    return GroupIsBasic() ? ValueIn(card_->GroupIndex(), 1) : nullptr;
}

const char* VCardReader::GroupMember(std::int32_t i) const {
    if (card_ == nullptr || GroupIsBasic()) {
        return nullptr;
    }
    return ValueIn(card_->GroupMemberIndex(i), 0);
}

// Also false for an index with no member. GroupMemberAddress and GroupListMemberAddress split on
// this answer, so at most one of them gives an address for a member.
bool VCardReader::GroupMemberIsList(std::int32_t i) const {
    if (card_ == nullptr) {
        return false;
    }
    const VCardProperty* member = card_->PropertyAt(card_->GroupMemberIndex(i));
    return member != nullptr && member->HasTypeFlags(kVCardDlList);
}

const char* VCardReader::GroupMemberAddress(std::int32_t i) const {
    if (card_ == nullptr || GroupIsBasic() || GroupMemberIsList(i)) {
        return nullptr;
    }
    return ValueIn(card_->GroupMemberIndex(i), 1);
}

const char* VCardReader::GroupListMemberAddress(std::int32_t i) const {
    if (card_ == nullptr || GroupIsBasic() || !GroupMemberIsList(i)) {
        return nullptr;
    }
    return ValueIn(card_->GroupMemberIndex(i), 1);
}

}  // namespace sorvan
