/*
 * Carries an account's details between a parsed vCard and the editor's field struct, in both
 * directions. On reading, a FieldReader copies chosen property values into the fields and records,
 * under the field's name, any property that was cut. On writing, a fresh card is filled property
 * by property and turned into text. FieldTexts supplies the field names that tie the two halves
 * together: CutFieldsUnchanged walks it for the old and the new fields to find cut text still in
 * place. A value position changed in the reading code has to change in the writing code as well.
 */
#include "mapi/accountinfo/account_vcard.h"

#include "lib/base/stream/string_stream.h"
#include "lib/mail/vcard/vcard.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "lib/mail/vcard/vcard_writer.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Ordered like PersonalDetail, so an index from 0 to 6 is both the enum value and the slot in
// `personal`. The loops that read and write these stop at kPersonalEmail (7), which must stay
// equal to the number of entries here. A detail added before it also shifts the names "personal.7"
// to "personal.9" spelled out in ReadAccountFields.
constexpr const char* kPersonalProperties[] = {"X-VYN_YAHOO_ID", "X-VYN_GOOGLE_ID", "X-VYN_MSN_ID",
                                               "X-VYN_ICQ_ID",   "X-VYN_AOL_ID",    "X-VYN_SKYPE_ID",
                                               "X-VYN_SPOUSE_ID"};

// Null becomes an empty string, so callers can pass on what a value or a reader accessor returned
// without testing it.
std::u16string Wide(const char* text) {
    return text != nullptr ? win32::Utf8ToUtf16(text) : std::u16string();
}

std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// Holds references to the reader and the result, so it must not outlive either. Its methods use
// the reader's card without a null test; ReadAccountFields makes that test before it creates one.
class FieldReader {
public:
    FieldReader(const VCardReader& reader, AccountCardRead& out) : reader_(reader), out_(out) {}

    // Value `value` of property `index` (none for -1) into `target`, noting a cut.
    void Take(const char* field, std::u16string& target, std::int32_t index, std::int32_t value) {
        // Without a property the target keeps what it held, which is the empty string of a fresh
        // AccountFields.
        VCardProperty* property = reader_.Card()->PropertyAt(index);
        if (property == nullptr) {
            return;
        }
        target = Wide(property->ValueAt(value).Text());
        NoteCut(field, target, property);
    }
    void Take(const char* field, std::u16string& target, const char* type, std::uint32_t mask,
              std::int32_t value) {
        Take(field, target, reader_.Find(type, mask), value);
    }
    // A text a reader accessor gave: value 0 of some property of the card.
    void TakeText(const char* field, std::u16string& target, const char* text) {
        target = Wide(text);
        NoteCut(field, target, PropertyHolding(text));
    }
    // `field` has to be the name FieldTexts gives the same field, or CutFieldsUnchanged will not
    // find the entry. An empty text is not noted, as it holds no shortened value that could be
    // stored back.
    void NoteCut(const char* field, const std::u16string& text, VCardProperty* property) {
        if (property != nullptr && property->WasCut() && !text.empty()) {
            const char* name = property->Type().Name();
            out_.cutFields[field] = name != nullptr ? name : "?";
        }
    }

    // Compares pointers, not characters, so two properties with the same number are told apart and
    // the one the accessor picked is found. This needs a pointer into the card's own values: a
    // copy of the text would match nothing and its cut would go unnoted.
    VCardProperty* PropertyHolding(const char* text) const {
        if (text == nullptr) {
            return nullptr;
        }
        const VCard* card = reader_.Card();
        for (std::int32_t i = 0; i < card->PropertyCount(); ++i) {
            VCardProperty* property = card->PropertyAt(i);
            for (std::int32_t v = 0; v < property->ValueCount(); ++v) {
                if (property->ValueAt(v).Text() == text) {
                    return property;
                }
            }
        }
        return nullptr;
    }

    void Address(const char* prefix, AddressParts& parts, std::uint32_t place) {
        const std::string p = prefix;
        const std::int32_t adr = reader_.Find("ADR", place);
        // One ADR for the place settles it, even with empty parts, and LABEL is then ignored.
        // Values 0 and 1 are the post office box and extended address of the vCard format and have
        // no field here: "box;ext;1 Main St;Town" gives the street "1 Main St" and the city
        // "Town".
        if (adr >= 0) {
            Take((p + ".street").c_str(), parts.street, adr, 2);
            Take((p + ".city").c_str(), parts.city, adr, 3);
            Take((p + ".state").c_str(), parts.state, adr, 4);
            Take((p + ".postalCode").c_str(), parts.postalCode, adr, 5);
            Take((p + ".country").c_str(), parts.country, adr, 6);
            return;
        }
        const std::int32_t label = reader_.Find("LABEL", place);
        VCardProperty* property = reader_.Card()->PropertyAt(label);
        if (property == nullptr) {
            return;
        }
        // Here a single text supplies all five parts, so a cut cannot be pinned to one of them and
        // is noted for each part that came out non-empty.
        parts = SplitAddressText(Wide(property->ValueAt(0).Text()));
        NoteCut((p + ".street").c_str(), parts.street, property);
        NoteCut((p + ".city").c_str(), parts.city, property);
        NoteCut((p + ".state").c_str(), parts.state, property);
        NoteCut((p + ".postalCode").c_str(), parts.postalCode, property);
        NoteCut((p + ".country").c_str(), parts.country, property);
    }

private:
    const VCardReader& reader_;
    AccountCardRead& out_;
};

// An empty text adds no property at all, so a field the user cleared is absent from the stored
// card rather than present with no value.
void PutText(VCard& card, const char* type, std::uint32_t mask, const std::u16string& text) {
    if (!text.empty()) {
        (void)card.SetPropertyValue(VCardPropertyType(type), mask, Narrow(text).c_str(), true);
    }
}

// Unlike PutText this writes empty values too, because a value is known only by its position:
// leaving out an empty first name would move the middle name into its place. The pointers refer to
// the strings in `values`, which outlive the call.
void PutValues(VCard& card, const char* type, std::uint32_t mask, const std::vector<std::string>& values) {
    std::vector<const char*> texts;
    for (const std::string& value : values) {
        texts.push_back(value.c_str());
    }
    (void)card.SetPropertyValues(VCardPropertyType(type), mask, texts.data(),
                                 static_cast<std::int32_t>(texts.size()), true);
}

void PutAddress(VCard& card, std::uint32_t place, const AddressParts& parts) {
    if (parts.Empty()) {
        return;
    }
    // The two leading empty values keep the street at position 2, where FieldReader::Address looks
    // for it.
    PutValues(card, "ADR", place,
              {"", "", Narrow(parts.street), Narrow(parts.city), Narrow(parts.state),
               Narrow(parts.postalCode), Narrow(parts.country)});
    // Empty parts still add their space, so an address with no state or postal code has three
    // spaces between city and country.
    const std::u16string label = parts.street + u' ' + parts.city + u' ' + parts.state + u' ' +
                                 parts.postalCode + u' ' + parts.country;
    (void)card.SetPropertyValue(VCardPropertyType("LABEL"), place, Narrow(label).c_str(), true);
}

}  // namespace

// The pointers lead into `fields`, so the result is valid only while that object lives and must
// not be taken from a temporary. The list has the same length and order for every AccountFields,
// empty texts included, and CutFieldsUnchanged depends on that. The photo is not in it.
std::vector<std::pair<std::string, const std::u16string*>> FieldTexts(const AccountFields& fields) {
    std::vector<std::pair<std::string, const std::u16string*>> texts = {
        {"title", &fields.name.title}, {"first", &fields.name.first},   {"middle", &fields.name.middle},
        {"last", &fields.name.last},   {"suffix", &fields.name.suffix}, {"mobile", &fields.mobile},
        {"home", &fields.home},        {"work", &fields.work},
    };
    for (const auto& [prefix, parts] :
         {std::pair{"home", &fields.homeAddress}, std::pair{"work", &fields.workAddress}}) {
        const std::string p = prefix;
        texts.emplace_back(p + ".street", &parts->street);
        texts.emplace_back(p + ".city", &parts->city);
        texts.emplace_back(p + ".state", &parts->state);
        texts.emplace_back(p + ".postalCode", &parts->postalCode);
        texts.emplace_back(p + ".country", &parts->country);
    }
    texts.emplace_back("email", &fields.email);
    texts.emplace_back("nickname", &fields.nickname);
    texts.emplace_back("company", &fields.company);
    texts.emplace_back("jobTitle", &fields.jobTitle);
    texts.emplace_back("note", &fields.note);
    for (std::size_t i = 0; i < fields.personal.size(); ++i) {
        texts.emplace_back("personal." + std::to_string(i), &fields.personal[i]);
    }
    for (std::size_t i = 0; i < fields.business.size(); ++i) {
        texts.emplace_back("business." + std::to_string(i), &fields.business[i]);
    }
    return texts;
}

AccountCardRead ReadAccountFields(const VCardReader& reader) {
    AccountCardRead read;
    if (reader.Card() == nullptr) {
        return read;
    }
    AccountFields& f = read.fields;
    FieldReader take(reader, read);
    // N holds last, first, middle, title and suffix in that order, hence the positions 3, 1, 2, 0,
    // 4 for fields listed in dialog order.
    take.Take("title", f.name.title, "N", 0, 3);
    take.Take("first", f.name.first, "N", 0, 1);
    take.Take("middle", f.name.middle, "N", 0, 2);
    take.Take("last", f.name.last, "N", 0, 0);
    take.Take("suffix", f.name.suffix, "N", 0, 4);
    const char* mobile = reader.Phone(kContactMobile);
    // The general number stands in only when the mobile accessor returns null; a non-null but
    // empty text would be taken as it is.
    take.TakeText("mobile", f.mobile, mobile != nullptr ? mobile : reader.Phone(kContactGeneral));
    take.TakeText("home", f.home, reader.Phone(kContactHome));
    take.TakeText("work", f.work, reader.Phone(kContactWork));
    take.Address("home", f.homeAddress, kVCardHome);
    take.Address("work", f.workAddress, kVCardWork);
    take.Take("email", f.email, "EMAIL", kVCardPref, 0);
    // A note that is not UTF-8 is read as UTF-16 units; the conversion joins surrogate pairs and
    // makes a lone half U+FFFD, so no invalid form reaches the field and the store.
    if (VCardProperty* note = reader.PropertyOf("NOTE", 0)) {
        f.note = Wide(note->ValueAsUtf8(0));
        take.NoteCut("note", f.note, note);
    }
    take.Take("nickname", f.nickname, "NICKNAME", 0, 0);
    // ORG feeds two fields, value 0 here and value 1 for the department below, so one cut ORG can
    // be noted under both "company" and "business.4".
    take.Take("company", f.company, "ORG", 0, 0);
    take.Take("jobTitle", f.jobTitle, "TITLE", 0, 0);
    for (int i = 0; i < kPersonalEmail; ++i) {
        take.Take(("personal." + std::to_string(i)).c_str(), f.personal[static_cast<std::size_t>(i)],
                  kPersonalProperties[i], 0, 0);
    }
    // From here on the names are written out by hand and must equal the enum value used as the
    // index: kPersonalEmail is 7, kBusinessFax is 2.
    take.Take("personal.7", f.personal[kPersonalEmail], "EMAIL", kVCardHome, 0);
    take.Take("personal.8", f.personal[kPersonalVoip], "X-VYN_VOIP_ADDRESS", kVCardHome, 0);
    take.Take("personal.9", f.personal[kPersonalBirthday], "BDAY", 0, 0);
    take.Take("business.0", f.business[kBusinessWebPage], "URL", kVCardWork, 0);
    take.Take("business.1", f.business[kBusinessEmail], "EMAIL", kVCardWork, 0);
    take.Take("business.3", f.business[kBusinessVoip], "X-VYN_VOIP_ADDRESS", kVCardWork, 0);
    take.Take("business.4", f.business[kBusinessDepartment], "ORG", 0, 1);
    take.Take("business.5", f.business[kBusinessOffice], "X-VYN_OFFICE", 0, 0);
    take.Take("business.6", f.business[kBusinessRole], "ROLE", 0, 0);
    take.Take("business.7", f.business[kBusinessManager], "X-VYN_MANAGER", 0, 0);
    take.Take("business.8", f.business[kBusinessAgent], "AGENT", 0, 0);
    take.Take("business.2", f.business[kBusinessFax], "TEL", kVCardWork | kVCardFax, 0);
    // A photo the reader dropped for its size is not held, and the dialog stores nothing in its
    // place unless the user chose or removed a picture.
    if (reader.Card() != nullptr && reader.Card()->PhotoDropped()) {
        // FieldTexts has no "photo", so CutFieldsUnchanged does not report this entry; a caller
        // has to look for it in cutFields.
        read.cutFields["photo"] = "PHOTO";
    }
    if (VCardProperty* photo = reader.PropertyOf("PHOTO", 0)) {
        std::int32_t length = 0;
        const char* bytes = photo->DecodedFirstValue(&length);
        if (bytes != nullptr && length > 0) {
            // Copied by length, since picture bytes may contain zeros. hasPhoto is set only when
            // at least one byte was decoded.
            f.photo.assign(bytes, static_cast<std::size_t>(length));
            f.hasPhoto = true;
        }
    }
    return read;
}

std::string WriteAccountCard(const AccountFields& f, const std::string& revision) {
    VCardWriter writer(nullptr);
    writer.SetVersion30(true);
    // The card belongs to the writer, so what is put into it below is what Write turns into text.
    // Properties appear in the order of these calls.
    VCard& card = *writer.Card();
    PutValues(card, "N", 0,
              {Narrow(f.name.last), Narrow(f.name.first), Narrow(f.name.middle), Narrow(f.name.title),
               Narrow(f.name.suffix)});
    if (!f.name.Empty()) {
        PutText(card, "FN", 0, JoinNameParts(f.name));
    }
    // VOICE matters on the way back: the stored card has a REV, and with one the reader does not
    // accept a plain HOME number as the home phone.
    PutText(card, "TEL", kVCardCell | kVCardVoice, f.mobile);
    PutText(card, "TEL", kVCardHome | kVCardVoice, f.home);
    PutText(card, "TEL", kVCardWork | kVCardVoice, f.work);
    PutAddress(card, kVCardHome, f.homeAddress);
    PutAddress(card, kVCardWork, f.workAddress);
    PutText(card, "EMAIL", kVCardPref, f.email);
    PutText(card, "EMAIL", kVCardHome, f.personal[kPersonalEmail]);
    PutText(card, "EMAIL", kVCardWork, f.business[kBusinessEmail]);
    PutText(card, "NOTE", 0, f.note);
    PutText(card, "NICKNAME", 0, f.nickname);
    PutValues(card, "ORG", 0, {Narrow(f.company), Narrow(f.business[kBusinessDepartment])});
    PutText(card, "TITLE", 0, f.jobTitle);
    for (int i = 0; i < kPersonalEmail; ++i) {
        PutText(card, kPersonalProperties[i], 0, f.personal[static_cast<std::size_t>(i)]);
    }
    PutText(card, "X-VYN_VOIP_ADDRESS", kVCardHome, f.personal[kPersonalVoip]);
    PutText(card, "BDAY", 0, f.personal[kPersonalBirthday]);
    PutText(card, "URL", kVCardWork, f.business[kBusinessWebPage]);
    PutText(card, "X-VYN_VOIP_ADDRESS", kVCardWork, f.business[kBusinessVoip]);
    PutText(card, "X-VYN_OFFICE", 0, f.business[kBusinessOffice]);
    PutText(card, "ROLE", 0, f.business[kBusinessRole]);
    PutText(card, "X-VYN_MANAGER", 0, f.business[kBusinessManager]);
    PutText(card, "AGENT", 0, f.business[kBusinessAgent]);
    PutText(card, "TEL", kVCardWork | kVCardFax, f.business[kBusinessFax]);
    if (f.hasPhoto && !f.photo.empty()) {
        (void)writer.SetPhoto(f.photo.data(), static_cast<std::int32_t>(f.photo.size()));
    }
    if (!revision.empty()) {
        (void)card.SetPropertyValue(VCardPropertyType("REV"), 0, revision.c_str(), true);
    }
    StringStream out;
    // A failed write yields an empty string, which a successful one cannot be mistaken for, as
    // even an empty dialog gives N and ORG lines.
    if (writer.Write(&out, true, kVCardBase64) != 0) {
        return {};
    }
    return std::string(out.Text());
}

std::vector<std::string> CutFieldsUnchanged(const AccountCardRead& read, const AccountFields& now) {
    std::vector<std::string> properties;
    const auto before = FieldTexts(read.fields);
    const auto after = FieldTexts(now);
    // Old and new texts are paired by index. The result follows field order and may repeat a name:
    // a cut ORG is listed twice if company and department are both unchanged, and once if only one
    // was edited.
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto cut = read.cutFields.find(before[i].first);
        if (cut != read.cutFields.end() && *before[i].second == *after[i].second) {
            properties.push_back(cut->second);
        }
    }
    return properties;
}

}  // namespace sorvan
