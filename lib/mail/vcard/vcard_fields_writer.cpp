// The write side of the contact fields: which property, flags and value index carry each field.
#include <cstring>
#include <string>

#include "lib/base/text/email_address.h"
#include "lib/mail/vcard/vcard_dates.h"
#include "lib/mail/vcard/vcard_writer.h"

namespace sorvan {

namespace {

// Null and the empty string count alike as no text, so callers need no null test of their own
// before using this.
bool HasText(const char* text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

// A mask of 0 means the flags do not matter: the lookup then goes by type alone instead of passing
// 0 on as a filter.
std::int32_t VCardWriter::Find(const char* type, std::uint32_t mask) const {
    return mask != 0 ? card_->FindProperty(VCardPropertyType(type), mask, 0)
                     : card_->FindPropertyOfType(VCardPropertyType(type), 0);
}

// Writes the structured name to N and builds the FN display name from the same parts. It returns 0
// rather than a property index. When no part has text it returns -1, but only after the N values
// have been set, and FN is then left as it was.
std::int32_t VCardWriter::SetName(const char* given, const char* family, const char* prefix,
                                  const char* middle, const char* suffix) {
    // The order is that of the N property, family first, and differs from the parameter order.
    // Readers of the card find each part by its position, so a missing part stays in the array as
    // null instead of being dropped.
    const char* values[] = {family, given, middle, prefix, suffix};
    if (card_->SetPropertyValues(VCardPropertyType(kVCardN), 0, values, 5, false) < 0) {
        return -1;
    }
    std::string display;
    // The display name uses reading order. Prefix "Dr", given "Ann", family "Lee" and suffix "Jr"
    // give "Dr Ann Lee Jr", while a null or empty middle name adds neither text nor a space.
    for (const char* part : {prefix, given, middle, family}) {
        if (HasText(part)) {
            display += part;
            display += ' ';
        }
    }
    if (HasText(suffix)) {
        display += suffix;
    }
    if (display.empty()) {
        return -1;
    }
    return card_->SetPropertyValue(VCardPropertyType(kVCardFn), 0, display.c_str(), false) < 0 ? -1 : 0;
}

std::int32_t VCardWriter::SetPhoneticName(const char* given, std::int32_t givenLength, const char* family,
                                          std::int32_t familyLength) {
    auto property = std::make_unique<VCardProperty>(VCardPropertyType(kVCardYomiN));
    // Family goes to index 0 and given to index 1, as in N. A null name gets length 0 whatever
    // length the caller passed, so the length cannot describe bytes that are not there.
    if (property->SetValueAt(family, 0, family != nullptr ? familyLength : 0) != 0 ||
        property->SetValueAt(given, 1, given != nullptr ? givenLength : 0) != 0) {
        return -1;
    }
    const std::int32_t index = card_->StoreProperty(std::move(property), false);
    if (index < 0) {
        return -1;
    }
    if (given != nullptr || family != nullptr) {
        // StoreProperty has taken the pointer, so the property is reached again through its index.
        // With a name present the result is that of ConvertEncoding; the index itself is returned
        // only when both names are null.
        return card_->PropertyAt(index)->ConvertEncoding(kVCardBase64);
    }
    return index;
}

std::int32_t VCardWriter::SetOrganization(const char* company, const char* department) {
    const char* values[] = {company, department};
    return card_->SetPropertyValues(VCardPropertyType(kVCardOrg), 0, values, 2, false);
}

// Keeps two properties in step for one kind: ADR with the separate parts and LABEL with the same
// parts as one line. Both use the same flags, so changing how one is looked up means changing the
// other.
std::int32_t VCardWriter::SetAddress(ContactKind kind, const char* street, const char* locality,
                                     const char* region, const char* postalCode, const char* country) {
    const std::uint32_t flags = VCardPlaceFlags(kind);
    const char* parts[] = {street, locality, region, postalCode, country};
    bool any = false;
    for (const char* part : parts) {
        any = any || HasText(part);
    }
    // An address with no text in any part is a request to clear it: both ADR and LABEL of this
    // kind go, and that counts as success.
    if (!any) {
        card_->RemoveAt(card_->FindProperty(VCardPropertyType(kVCardAdr), flags, 0));
        card_->RemoveAt(card_->FindProperty(VCardPropertyType(kVCardLabel), flags, 0));
        return 0;
    }
    // ADR has seven positions. The first two, post office box and extended address, have no
    // parameter here, and their nulls keep the street at index 2 and the country at index 6.
    const char* values[] = {nullptr, nullptr, street, locality, region, postalCode, country};
    if (card_->SetPropertyValues(VCardPropertyType(kVCardAdr), flags, values, 7, false) < 0) {
        return -1;
    }
    std::string label;
    // Street "1 Elm St", locality "Salem", a null region, postal code "97301" and country "US"
    // give "1 Elm St Salem 97301 US". The test on i keeps a space from following the country.
    for (int i = 0; i < 5; ++i) {
        if (parts[i] != nullptr) {
            label += parts[i];
            if (i < 4) {
                label += ' ';
            }
        }
    }
    return card_->SetPropertyValue(VCardPropertyType(kVCardLabel), flags, label.c_str(), false) < 0 ? -1 : 0;
}

std::int32_t VCardWriter::SetLabel(const char* text, ContactKind kind) {
    return card_->SetPropertyValue(VCardPropertyType(kVCardLabel), VCardPlaceFlags(kind), text, false);
}

std::int32_t VCardWriter::SetPhone(const char* text, ContactKind kind) {
    std::uint32_t mask = kind == kContactGeneral ? kVCardVoice | kVCardPref : VCardPhoneFlags(kind);
    // MarkPreferredPhone adds the preference flag to a number, which then may be found only with
    // that flag in the mask. Widening the mask here makes the edit land on that number. For
    // kContactGeneral the flag is already in the mask, so both lookups are the same and this
    // branch cannot be taken.
    if (card_->FindProperty(VCardPropertyType(kVCardTel), mask, 0) < 0 &&
        card_->FindProperty(VCardPropertyType(kVCardTel), mask | kVCardPref, 0) >= 0) {
        mask |= kVCardPref;
    }
    return card_->SetPropertyValue(VCardPropertyType(kVCardTel), mask, text, false);
}

std::int32_t VCardWriter::SetFax(const char* text, ContactKind kind) {
    const std::uint32_t mask = kind == kContactHome   ? kVCardFax | kVCardHome
                               : kind == kContactWork ? kVCardFax | kVCardWork
                                                      : 0;
    return card_->SetPropertyValue(VCardPropertyType(kVCardTel), mask, text, false);
}

std::int32_t VCardWriter::SetEmail(const char* text, ContactKind kind, bool validate) {
    // Only real text is checked. Null or empty text goes on to SetPropertyValue even when validate
    // is set.
    if (validate && HasText(text) && !IsValidEmailAddress(text)) {
        return -1;
    }
    const std::uint32_t mask = kind == kContactGeneral ? kVCardPref : VCardPlaceFlags(kind);
    return card_->SetPropertyValue(VCardPropertyType(kVCardEmail), mask, text, false);
}

std::int32_t VCardWriter::SetNickname(const char* text) {
    return card_->SetPropertyValue(VCardPropertyType(kVCardNickname), 0, text, false);
}

std::int32_t VCardWriter::SetNote(const char* text) {
    return card_->SetPropertyValue(VCardPropertyType(kVCardNote), 0, text, false);
}

std::int32_t VCardWriter::SetDoType(const char* text) {
    return card_->SetPropertyValue(VCardPropertyType(kVCardDoType), 0, text, false);
}

std::int32_t VCardWriter::SetBirthday(const char* text) {
    char normalised[32];
    const char* value = text;
    if (HasText(text)) {
        // A date that cannot be normalised is refused before the card is touched, so an earlier
        // birthday stays. Null or empty text skips this step and is passed on unchanged.
        if (NormaliseBirthday(text, normalised, sizeof normalised) != 0) {
            return -1;
        }
        value = normalised;
    }
    return SetValue("BDAY", value, 0, kVCardPlain);
}

std::int32_t VCardWriter::SetValue(const char* type, const char* text, std::uint32_t mask,
                                   VCardEncoding encoding) {
    const std::int32_t index = card_->SetPropertyValue(VCardPropertyType(type), mask, text, false);
    // The text is stored first and encoded in place afterwards. Without text there is nothing to
    // encode, so the index is returned as it is; otherwise the caller gets the result of
    // ConvertEncoding.
    if (index < 0 || !HasText(text)) {
        return index;
    }
    return card_->PropertyAt(index)->ConvertEncoding(encoding);
}

std::int32_t VCardWriter::SetRawValue(const char* type, const char* bytes, std::int32_t length,
                                      std::uint32_t mask, VCardEncoding encoding) {
    auto property = std::make_unique<VCardProperty>(VCardPropertyType(type));
    property->SetTypeFlags(mask);
    // The length is passed along with the bytes, so the data need not end in a zero byte. Null
    // bytes or a length of 0 or less still store a property, with its flags but no value.
    if (bytes != nullptr && length > 0 && property->AddValue(bytes, length) != 0) {
        return -1;
    }
    const std::int32_t index = card_->StoreProperty(std::move(property), false);
    if (index < 0) {
        return -1;
    }
    if (bytes != nullptr) {
        return card_->PropertyAt(index)->ConvertEncoding(encoding);
    }
    return index;
}

std::int32_t VCardWriter::SetPhoto(const char* bytes, std::int32_t length) {
    return SetRawValue("PHOTO", bytes, length, 0, kVCardPlain);
}

void VCardWriter::MarkPreferredPhone(ContactKind kind) {
    static constexpr std::uint32_t kPreferred[] = {0x150, 0x540, 0x160};
    std::int32_t preferred = -1;
    std::uint32_t foundBy = 0;
    // The masks are tried in order and the first hit ends the search. foundBy keeps that mask
    // without the preference bit, so that it can be compared with the plain flags of the requested
    // kind.
    for (std::uint32_t mask : kPreferred) {
        preferred = card_->FindProperty(VCardPropertyType(kVCardTel), mask, 0);
        if (preferred >= 0) {
            foundBy = mask & ~kVCardPref;
            break;
        }
    }
    const std::uint32_t requested = VCardPhoneFlags(kind);
    if (preferred >= 0 && foundBy == requested) {
        return;
    }
    // The old number loses its preference before the new one is looked up, so the two are not
    // flagged together. If the requested kind has no number, the old flag is gone all the same.
    if (preferred >= 0) {
        VCardProperty* phone = card_->PropertyAt(preferred);
        phone->SetTypeFlags(phone->TypeFlags() & ~kVCardPref);
    }
    const std::int32_t target = card_->FindProperty(VCardPropertyType(kVCardTel), requested, 0);
    if (target >= 0) {
        card_->PropertyAt(target)->AddTypeFlags(requested | kVCardPref);
    }
}

std::int32_t VCardWriter::SetGroup(const char* name, const char* address, bool local) {
    // The old group goes first, before the arguments are checked, so a call that returns -1 for a
    // null name or address has still removed it.
    card_->RemoveGroup();
    if (name == nullptr) {
        return -1;
    }
    // A local list carries only its name, and its members come later through AddGroupMember. The
    // other form stores name and address with kVCardBasic, the flag that makes AddGroupMember
    // refuse it.
    if (local) {
        return card_->SetPropertyValue(VCardPropertyType(kVCardGroupMember), kVCardDlName, name, false);
    }
    if (address == nullptr) {
        return -1;
    }
    const char* values[] = {name, address};
    return card_->SetPropertyValues(VCardPropertyType(kVCardGroupMember), kVCardDlName | kVCardBasic, values,
                                    2, false);
}

// Needs a group set earlier by SetGroup with local true. A single contact must bring a name or an
// address, and either one is enough; a nested list is not held to that.
std::int32_t VCardWriter::AddGroupMember(const char* name, const char* address, bool isList) {
    const std::int32_t list = card_->GroupIndex();
    if (list < 0 || card_->PropertyAt(list)->HasTypeFlags(kVCardBasic)) {
        return -1;
    }
    if (!isList && name == nullptr && address == nullptr) {
        return -1;
    }
    const char* values[] = {name, address};
    // The last argument is true here, where SetGroup passes false for its one entry. Several
    // members share this type and mask, so keep that difference.
    return card_->SetPropertyValues(VCardPropertyType(kVCardGroupMember), isList ? kVCardDlList : 0, values,
                                    2, true);
}

// Takes ownership of other in every case, so it is destroyed on return unless it becomes the
// writer's card. The result is that of TakeOver, or -1.
int VCardWriter::Merge(std::unique_ptr<VCard> other, bool keepMine) {
    if (other == nullptr || card_ == nullptr) {
        return -1;
    }
    if (keepMine) {
        return card_->TakeOver(*other);
    }
    // The path below deletes card_, which is allowed only when this writer owns it.
    if (!ownsCard_) {
        return -1;
    }
    // The roles are swapped: other absorbs the current card and then replaces it. The old card is
    // deleted only after this succeeds, so a failure leaves card_ in place. After success,
    // pointers into the old card are no longer valid.
    const int copies = other->TakeOver(*card_);
    if (copies < 0) {
        return -1;
    }
    delete card_;
    card_ = other.release();
    return copies;
}

}  // namespace sorvan
