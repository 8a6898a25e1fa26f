/*
 * Turns a message's MAPI properties into vCard text, for a single contact or for a distribution
 * list. ExportContactCard drives the work: one GetProps call fetches the fixed tag list, an
 * oversized note is patched in from its stream, and a ContactExporter then fills a card and writes
 * it out as 2.1 text. Properties with fixed tags are looked up in the fetched array, while named
 * ones are resolved and read from the message one at a time. An Export...From call has to come
 * first, because it creates the card and the writer that the other methods use. The exporter
 * borrows the value array and the message, so both must outlive the export.
 */
#include "mapi/common/contact/contact_exporter.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/streams/property_stream_read.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

namespace {

// The contact properties, by their MAPI numbers.
constexpr ULONG kDisplayName = 0x3001001F, kBody = 0x1000001F, kNickname = 0x3A4F001F, kTitle = 0x3A17001F,
                kProfession = 0x3A46001F, kSurname = 0x3A11001F, kGivenName = 0x3A06001F,
                kMiddleName = 0x3A44001F, kNamePrefix = 0x3A45001F, kGeneration = 0x3A05001F,
                kMobilePhone = 0x3A1C001F, kCarPhone = 0x3A1E001F, kPager = 0x3A21001F, kIsdn = 0x3A2D001F,
                kRadioPhone = 0x3A1D001F, kHomePhone = 0x3A09001F, kHomeFax = 0x3A25001F,
                kBusinessPhone = 0x3A08001F, kBusinessFax = 0x3A24001F, kPrimaryPhone = 0x3A1A001F,
                kPrimaryFax = 0x3A23001F, kPersonalHomePage = 0x3A50001F, kBusinessHomePage = 0x3A51001F,
                kFtpSite = 0x3A4C001F, kOfficeLocation = 0x3A19001F, kStreet = 0x3A29001F,
                kLocality = 0x3A27001F, kState = 0x3A28001F, kPostalCode = 0x3A2A001F, kCountry = 0x3A26001F,
                kHomeStreet = 0x3A5D001F, kHomeCity = 0x3A59001F, kHomeState = 0x3A5C001F,
                kHomePostalCode = 0x3A5B001F, kHomeCountry = 0x3A5A001F, kOtherStreet = 0x3A63001F,
                kOtherCity = 0x3A5F001F, kOtherState = 0x3A62001F, kOtherPostalCode = 0x3A61001F,
                kOtherCountry = 0x3A60001F, kCompanyName = 0x3A16001F, kDepartment = 0x3A18001F,
                kTelex = 0x3A2C001F, kContactEmailAddresses = 0x3A56101F, kManager = 0x3A4E001F,
                kAssistant = 0x3A30001F, kBirthday = 0x3A420040, kAssistantPhone = 0x3A2E001F,
                kBusiness2Phone = 0x3A1B001F, kAccount = 0x3A00001F, kCompanyMainPhone = 0x3A57001F,
                kCustomerId = 0x3A4A001F, kGovernmentId = 0x3A07001F, kHome2Phone = 0x3A2F001F,
                kSpouseName = 0x3A48001F, kWeddingAnniversary = 0x3A410040;

// Has the layout of an SPropTagArray, a count followed by the tags, but with room for a fixed
// number of them; ContactFetchTags relies on this when it casts. The array bound, the count in
// kFetchTags and the list itself must change together: a count above the number of listed tags
// would make GetProps ask for zero tags or read past the array.
struct FetchTags {
    ULONG cValues;
    ULONG aulPropTag[55];
};
constexpr FetchTags kFetchTags = {55,
                                  {kDisplayName,
                                   kBody,
                                   kNickname,
                                   kTitle,
                                   kProfession,
                                   kSurname,
                                   kGivenName,
                                   kMiddleName,
                                   kNamePrefix,
                                   kGeneration,
                                   kMobilePhone,
                                   kCarPhone,
                                   kPager,
                                   kIsdn,
                                   kRadioPhone,
                                   kHomePhone,
                                   kHomeFax,
                                   kBusinessPhone,
                                   kBusinessFax,
                                   kPrimaryPhone,
                                   kPrimaryFax,
                                   kPersonalHomePage,
                                   kBusinessHomePage,
                                   kFtpSite,
                                   kOfficeLocation,
                                   kStreet,
                                   kLocality,
                                   kState,
                                   kPostalCode,
                                   kCountry,
                                   kHomeStreet,
                                   kHomeCity,
                                   kHomeState,
                                   kHomePostalCode,
                                   kHomeCountry,
                                   kOtherStreet,
                                   kOtherCity,
                                   kOtherState,
                                   kOtherPostalCode,
                                   kOtherCountry,
                                   kCompanyName,
                                   kDepartment,
                                   kTelex,
                                   kContactEmailAddresses,
                                   kManager,
                                   kAssistant,
                                   kBirthday,
                                   kAssistantPhone,
                                   kBusiness2Phone,
                                   kAccount,
                                   kCompanyMainPhone,
                                   kCustomerId,
                                   kGovernmentId,
                                   kHome2Phone,
                                   kSpouseName}};

// Named properties of the contact set.
constexpr LONG kEmail1 = 0x8083, kEmail2 = 0x8093, kEmail3 = 0x80A3, kInstantMessaging = 0x8062,
               kYomiCompany = 0x802E, kYomiFirst = 0x802C, kYomiLast = 0x802D, kListName = 0x8053,
               kListOneOffMembers = 0x8054, kListMembers = 0x8055;

// The one-off provider's UID after the four flag bytes of a one-off entry identifier.
constexpr BYTE kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                      0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
// Tested against the 16-bit flags word at bytes 22 and 23 of a one-off entry, so it is the top bit
// of byte 23. Set means that all three texts are UTF-16, clear means 8-bit.
constexpr unsigned kOneOffWideTexts = 0x8000;
// A wrapped server entry identifier: the numbers of the owner, the message and the folder, each
// a signed 32-bit value, end at byte 57.
constexpr std::size_t kNestedListSize = 57;

// A failed conversion gives an empty string and not a partial one; callers treat empty as absent,
// so the property is then left out of the card.
std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    if (FAILED(ConvertToMultiByteText(text, CP_UTF8, false, &out))) {
        out.clear();
    }
    return out;
}

// An 8-bit text in the ANSI code page as UTF-8.
std::string AnsiToUtf8(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return {};
    }
    // StringValueToWide takes a property value, so the text is wrapped in one. The tag serves only
    // to mark it as PT_STRING8; no display name is involved. The const_cast is needed because
    // lpszA is a non-const pointer.
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_A;
    value.Value.lpszA = const_cast<char*>(text);
    std::u16string wide;
    if (FAILED(StringValueToWide(value, &wide))) {
        return {};
    }
    return WideToUtf8(wide);
}

// Converts by the type the value really has, not the type that was asked for. The index selects an
// element of a multi-valued text; a single value has only index 0. A null pointer, an index out of
// range or a type not listed here gives an empty string.
std::string TextOfValue(const SPropValue& value, ULONG index) {
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_UNICODE:
            return index == 0 && value.Value.lpszW != nullptr
                       ? WideToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW))
                       : std::string();
        case PT_STRING8:
            return index == 0 ? AnsiToUtf8(value.Value.lpszA) : std::string();
        case PT_MV_UNICODE:
            // The bound is checked before the element is touched, and the null check has to
            // precede the conversion, which scans the text for its terminating zero.
            return index < value.Value.MVszW.cValues && value.Value.MVszW.lppszW[index] != nullptr
                       ? WideToUtf8(reinterpret_cast<const char16_t*>(value.Value.MVszW.lppszW[index]))
                       : std::string();
        case PT_SYSTIME: {
            if (index != 0) {
                return {};
            }
            SYSTEMTIME universal{};
            SYSTEMTIME local{};
            TIME_ZONE_INFORMATION zone{};
            (void)GetTimeZoneInformation(&zone);
            // The shift to local time can change the date. With the machine in Berlin, 1980-05-16
            // 22:00 UTC becomes "1980-05-17T00:00:00.000Z", which keeps a birthday stored as local
            // midnight on its own day. The trailing Z is part of the fixed form and does not mean
            // UTC here.
            if (!FileTimeToSystemTime(&value.Value.ft, &universal) ||
                !SystemTimeToTzSpecificLocalTime(&zone, &universal, &local)) {
                return {};
            }
            char text[48];
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", local.wYear, local.wMonth,
                          local.wDay, local.wHour, local.wMinute, local.wSecond);
            return text;
        }
        default:
            return {};
    }
}

// The UTF-16 or 8-bit text that starts at *at and ends with its terminating zero inside the
// element; *at moves past the zero.
bool TakeText(const BYTE* entry, std::size_t size, bool wide, std::size_t* at, std::string* out) {
    // On failure neither *at nor *out is changed. The loop needs both bytes of a unit inside the
    // element, so an odd last byte is never read as half a character. For "Bob" starting at 24,
    // the units lie at 24, 26 and 28, the zero is found at 30 and *at becomes 32.
    if (wide) {
        std::u16string text;
        for (std::size_t k = *at; k + 1 < size; k += 2) {
            const auto unit = static_cast<char16_t>(entry[k] | (entry[k + 1] << 8));
            if (unit == 0) {
                *at = k + 2;
                *out = WideToUtf8(text);
                return true;
            }
            text.push_back(unit);
        }
        return false;
    }
    // *at may equal size when the previous text ended exactly at the element's end. The comparison
    // keeps size - *at from being zero or wrapping round, and the missing text is then reported as
    // a failure.
    const void* end = *at < size ? std::memchr(entry + *at, 0, size - *at) : nullptr;
    if (end == nullptr) {
        return false;
    }
    const std::string narrow(reinterpret_cast<const char*>(entry + *at),
                             static_cast<const BYTE*>(end) - (entry + *at));
    *at += narrow.size() + 1;
    *out = AnsiToUtf8(narrow.c_str());
    return true;
}

// Assembles a little-endian value byte by byte, since the offsets used (45, 49, 53) are not
// aligned for a 32-bit read. The shifts are done unsigned so that a high top byte cannot overflow
// a signed int; bytes 0C 00 00 00 give 12, and FF FF FF FF gives -1.
std::int32_t ReadInt32(const BYTE* at) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
        (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24));
}

// The value of one named property of the contact set, or null (unresolved, unreadable, PT_ERROR).
std::unique_ptr<SPropValue, FreeMapiBuffer> ReadNamed(IMessage* message, LONG id, ULONG type, ULONG flags) {
    // A local copy, because MAPINAMEID holds a non-const GUID pointer.
    GUID set = kPsetidAddress;
    MAPINAMEID name{};
    name.lpguid = &set;
    name.ulKind = MNID_ID;
    name.Kind.lID = id;
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray ids = nullptr;
    // Flags of 0, without MAPI_CREATE, mean that a name the store does not know stays unknown and
    // is not registered by an export. Such a name comes back as a warning with a PT_ERROR tag,
    // which is why the success codes are examined below as well.
    const HRESULT found = message->GetIDsFromNames(1, names, 0, &ids);
    const std::unique_ptr<SPropTagArray, FreeMapiBuffer> held(ids);
    if (FAILED(found) || found == MAPI_W_ERRORS_RETURNED || ids == nullptr || ids->cValues != 1 ||
        PROP_TYPE(ids->aulPropTag[0]) == PT_ERROR || PROP_ID(ids->aulPropTag[0]) == 0) {
        return nullptr;
    }
    // GetIDsFromNames supplies the property id without a usable type, so the caller's type is put
    // into the tag before the value is requested. The struct mirrors an SPropTagArray with one
    // entry.
    struct {
        ULONG cValues;
        ULONG aulPropTag[1];
    } tags = {1, {CHANGE_PROP_TYPE(ids->aulPropTag[0], type)}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT read = message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), flags, &count, &values);
    std::unique_ptr<SPropValue, FreeMapiBuffer> value(values);
    // GetProps can succeed and still return a PT_ERROR entry for an absent property. Comparing the
    // type catches that case and guarantees to callers that the union member matching their
    // requested type is the valid one.
    if (FAILED(read) || values == nullptr || count != 1 || PROP_TYPE(values[0].ulPropTag) != type) {
        return nullptr;
    }
    return value;
}

// An unresolved name, an unreadable value and an empty text all come back as an empty string,
// which SetText then ignores.
std::string NamedText(IMessage* message, LONG id) {
    const auto value = ReadNamed(message, id, PT_UNICODE, MAPI_UNICODE);
    return value != nullptr ? TextOfValue(*value, 0) : std::string();
}

}  // namespace

// The cast works because FetchTags begins with the same members as SPropTagArray. The array is
// static and constant, so callers must neither free nor modify it.
const SPropTagArray* ContactFetchTags() {
    return reinterpret_cast<const SPropTagArray*>(&kFetchTags);
}

// Bytes 0-3 are flags, 4-19 the provider UID, 20-21 a version, 22-23 the flags word, and the texts
// start at 24. An entry of exactly 24 bytes passes the first check but fails at the first text.
bool ReadOneOffMember(const BYTE* entry, std::size_t size, OneOffMember* member) {
    if (entry == nullptr || size < 24 ||
        std::memcmp(entry + 4, kOneOffProvider, sizeof kOneOffProvider) != 0) {
        return false;
    }
    const unsigned flags = static_cast<unsigned>(entry[22]) | (static_cast<unsigned>(entry[23]) << 8);
    const bool wide = (flags & kOneOffWideTexts) != 0;
    std::size_t at = 24;
    // The three texts lie back to back, so each call starts where the previous one left the offset
    // and the order must stay name, type, address. When a later text fails, the earlier fields of
    // the member are already filled; callers should ignore the member on false.
    return TakeText(entry, size, wide, &at, &member->name) &&
           TakeText(entry, size, wide, &at, &member->addressType) &&
           TakeText(entry, size, wide, &at, &member->address);
}

bool ReadNestedListAddress(const BYTE* entry, std::size_t size, std::string* address) {
    if (entry == nullptr || size < kNestedListSize) {
        return false;
    }
    // The longest 32-bit number, -2147483648, takes 11 characters, so three of them, two
    // underscores and the zero need 36 of the 40 bytes.
    char text[40];
    // The entry stores owner, message, folder, but the address is written owner, folder, message,
    // hence offset 53 before 49. Owner 1, message 7 and folder 12 give "1_12_7".
    std::snprintf(text, sizeof text, "%d_%d_%d", ReadInt32(entry + 45), ReadInt32(entry + 53),
                  ReadInt32(entry + 49));
    *address = text;
    return true;
}

// Starts over with a fresh card on each call, so nothing from an earlier item carries over. The
// writer keeps working on the card it is given here, so the two are always replaced together, card
// first.
int ContactExporter::ExportContactFrom(const SPropValue* values, ULONG count) {
    if (values == nullptr) {
        return -1;
    }
    card_ = std::make_unique<VCard>();
    writer_ = std::make_unique<VCardWriter>(card_.get());
    values_ = values;
    count_ = count;
    return ExportContact();
}

// Unlike the contact export, this one needs the message while it runs, because the list's name and
// members are named properties that the fetched array does not contain.
int ContactExporter::ExportDistributionListFrom(IMessage* message, const SPropValue* values, ULONG count) {
    if (values == nullptr || message == nullptr) {
        return -1;
    }
    card_ = std::make_unique<VCard>();
    writer_ = std::make_unique<VCardWriter>(card_.get());
    values_ = values;
    count_ = count;
    message_ = message;
    return ExportDistributionList();
}

std::string ContactExporter::ValueText(ULONG tag, ULONG index) const {
    for (ULONG k = 0; k < count_; ++k) {
        const SPropValue& value = values_[k];
        // Compares ids and ignores the type half of the tag, so a text delivered in another type
        // is still found and TextOfValue converts it. PT_ERROR entries, which is how GetProps
        // reports absent properties, are passed over.
        if (PROP_ID(value.ulPropTag) == PROP_ID(tag) && PROP_TYPE(value.ulPropTag) != PT_ERROR) {
            return TextOfValue(value, index);
        }
    }
    return {};
}

void ContactExporter::SetText(const char* type, std::uint32_t mask, const std::string& text) {
    if (!text.empty()) {
        (void)card_->SetPropertyValue(VCardPropertyType(type), mask, text.c_str(), false);
    }
}

// Returns whether the value had any text, not whether the card accepted it.
bool ContactExporter::AddField(const char* type, std::uint32_t mask, ULONG tag) {
    const std::string text = ValueText(tag);
    SetText(type, mask, text);
    return !text.empty();
}

// Builds one structured property from several tags. Positions carry the meaning, so a missing part
// stays as an empty string and does not shift the others; the property is dropped only when every
// tag is empty. The leadingEmpty parts do not count as content.
void ContactExporter::AddFields(const char* type, std::uint32_t mask, const ULONG* tags, int count,
                                int leadingEmpty) {
    std::vector<std::string> texts(static_cast<std::size_t>(leadingEmpty));
    bool any = false;
    for (int k = 0; k < count; ++k) {
        texts.push_back(ValueText(tags[k]));
        any = any || !texts.back().empty();
    }
    if (!any) {
        return;
    }
    // The pointers are collected only after the last push_back, since growth of the vector would
    // move the strings and leave earlier c_str() results dangling.
    std::vector<const char*> pointers;
    for (const std::string& text : texts) {
        pointers.push_back(text.c_str());
    }
    (void)card_->SetPropertyValues(VCardPropertyType(type), mask, pointers.data(),
                                   static_cast<std::int32_t>(pointers.size()), false);
}

int ContactExporter::ExportContact() {
    if (writer_ == nullptr || values_ == nullptr) {
        return -1;
    }
    // The order is that of the vCard N property: family name, given name, additional names,
    // prefix, suffix. A full set reads "Müller;Ann;Q.;Dr.;Jr.".
    const ULONG name[] = {kSurname, kGivenName, kMiddleName, kNamePrefix, kGeneration};
    AddFields("N", 0, name, 5);
    struct Field {
        const char* type;
        std::uint32_t mask;
        ULONG tag;
    };
    // Many rows share a property name and are told apart only by their type mask. Row order
    // matters, because the card keeps properties of one name in the order they were set.
    static constexpr Field kFields[] = {
        {"FN", 0, kDisplayName},
        {"NICKNAME", 0, kNickname},
        {"TITLE", 0, kTitle},
        {"ROLE", 0, kProfession},
        {"TEL", kVCardCar | kVCardVoice, kCarPhone},
        {"TEL", kVCardPager, kPager},
        {"TEL", kVCardIsdn, kIsdn},
        {"TEL", kVCardBbs, kRadioPhone},
        {"TEL", kVCardCell | kVCardVoice, kMobilePhone},
        {"TEL", kVCardHome | kVCardVoice, kHomePhone},
        {"TEL", kVCardWork | kVCardVoice, kBusinessPhone},
        {"X-VYN-TEL", kVCardWork | kVCardVoice, kBusiness2Phone},
        {"X-VYN-TEL", kVCardWork | kVCardVoice | kVCardPref, kCompanyMainPhone},
        {"TEL", kVCardHome | kVCardFax, kHomeFax},
        {"TEL", kVCardWork | kVCardFax, kBusinessFax},
        {"TEL", kVCardPref | kVCardFax, kPrimaryFax},
        {"X-VYN-TEL", kVCardHome | kVCardVoice, kHome2Phone},
        {"URL", kVCardHome, kPersonalHomePage},
        {"URL", kVCardWork, kBusinessHomePage},
        {"URL", kVCardFtp, kFtpSite},
    };
    for (const Field& field : kFields) {
        (void)AddField(field.type, field.mask, field.tag);
    }
    // Each array follows the ADR order from the street onwards. The 2 passed below fills the post
    // office box and extended address, for which there is no tag, so a work address starts
    // ";;Hauptstraße 1;Köln".
    const ULONG work[] = {kStreet, kLocality, kState, kPostalCode, kCountry};
    const ULONG home[] = {kHomeStreet, kHomeCity, kHomeState, kHomePostalCode, kHomeCountry};
    const ULONG other[] = {kOtherStreet, kOtherCity, kOtherState, kOtherPostalCode, kOtherCountry};
    AddFields("ADR", kVCardWork, work, 5, 2);
    AddFields("ADR", kVCardHome, home, 5, 2);
    AddFields("ADR", kVCardParcel, other, 5, 2);
    const ULONG organization[] = {kCompanyName, kDepartment};
    AddFields("ORG", 0, organization, 2);
    // Set after the addresses and the organization, which places these properties behind them in
    // the written card.
    static constexpr Field kLater[] = {
        {"X-VYN_MANAGER", 0, kManager},
        {"AGENT", 0, kAssistant},
        {"X-VYN_OFFICE", 0, kOfficeLocation},
        {"BDAY", 0, kBirthday},
        // Not among the fetched tags, so a converted contact never carries it.
        {"X-VYN-ANNIVERSARY", 0, kWeddingAnniversary},
        {"X-VYN-AGENT-TEL", 0, kAssistantPhone},
        {"X-VYN-ACCOUNT-NAME", 0, kAccount},
        {"X-VYN-CUSTOMERID", 0, kCustomerId},
        {"X-VYN-GOVERMENTID", 0, kGovernmentId},
        {"X-VYN_SPOUSE_ID", 0, kSpouseName},
        {"NOTE", 0, kBody},
    };
    for (const Field& field : kLater) {
        (void)AddField(field.type, field.mask, field.tag);
    }
    return 0;
}

// Needs the card made by ExportContactFrom; called before that, it does nothing and reports
// nothing. It must also run before WriteCard for its fields to appear in the output.
void ContactExporter::AddNamedContactFields(IMessage* message) {
    if (card_ == nullptr || message == nullptr) {
        return;
    }
    SetText("EMAIL", kVCardPref, NamedText(message, kEmail1));
    SetText("EMAIL", kVCardWork, NamedText(message, kEmail2));
    SetText("EMAIL", kVCardHome, NamedText(message, kEmail3));
    SetText("X-VYN_YAHOO_ID", 0, NamedText(message, kInstantMessaging));
    SetText("X-VYN-YOMI-ORG", 0, NamedText(message, kYomiCompany));
    const std::string first = NamedText(message, kYomiFirst);
    const std::string last = NamedText(message, kYomiLast);
    // One name is enough to write the property, and the other part is then left empty to hold its
    // place: a first name alone gives an empty last name followed by the first. The last name
    // comes first, as in N.
    if (!first.empty() || !last.empty()) {
        const char* texts[] = {last.c_str(), first.c_str()};
        (void)card_->SetPropertyValues(VCardPropertyType("X-VYN-YOMI-N"), 0, texts, 2, false);
    }
}

int ContactExporter::ExportDistributionList() {
    if (writer_ == nullptr || values_ == nullptr || message_ == nullptr) {
        return -1;
    }
    std::string listName;
    if (const auto name = ReadNamed(message_, kListName, PT_UNICODE, MAPI_UNICODE)) {
        listName = TextOfValue(*name, 0);
    }
    // Members are added only once the group has a name that the writer accepted. A list without
    // one still gets its note and still counts as a success.
    if (!listName.empty() && writer_->SetGroup(listName.c_str(), nullptr, true) >= 0) {
        const auto oneOffs = ReadNamed(message_, kListOneOffMembers, PT_MV_BINARY, 0);
        const auto members = ReadNamed(message_, kListMembers, PT_MV_BINARY, 0);
        // The one-off list drives the loop and supplies the names. Without it the count is 0 and
        // no member is written, even if the other list has entries.
        const ULONG count = oneOffs != nullptr ? oneOffs->Value.MVbin.cValues : 0;
        for (ULONG i = 0; i < count; ++i) {
            const SBinary& element = oneOffs->Value.MVbin.lpbin[i];
            // An empty element is passed over silently, while one with bytes that cannot be parsed
            // is logged.
            if (element.cb == 0 || element.lpb == nullptr) {
                continue;
            }
            OneOffMember member;
            if (!ReadOneOffMember(element.lpb, element.cb, &member)) {
                LogWarning("Distribution list member %u of %u bytes is malformed; skipped", i, element.cb);
                continue;
            }
            // The address type MAPIPDL marks a member that is itself a distribution list. The
            // address in its one-off entry is discarded, and the one built from the wrapped entry
            // is used in its place.
            const bool isList = member.addressType == "MAPIPDL";
            if (isList) {
                member.address.clear();
                // The two lists are parallel and matched by index, so the second is used only when
                // the lengths agree; otherwise an address could be given to the wrong list. A
                // nested list left without an address is still added by name.
                if (members != nullptr && members->Value.MVbin.cValues == count) {
                    const SBinary& wrapped = members->Value.MVbin.lpbin[i];
                    if (wrapped.cb != 0 && !ReadNestedListAddress(wrapped.lpb, wrapped.cb, &member.address)) {
                        LogWarning("Nested list %u: its entry of %u bytes is too short; no address", i,
                                   wrapped.cb);
                    }
                }
            }
            (void)writer_->AddGroupMember(member.name.c_str(), member.address.c_str(), isList);
        }
    }
    (void)AddField("NOTE", 0, kBody);
    return 0;
}

int ContactExporter::WriteCard(Stream* stream, int version) {
    if (writer_ == nullptr) {
        return -1;
    }
    // Only 3 selects vCard 3.0; every other number gives 2.1.
    writer_->SetVersion30(version == 3);
    return writer_->Write(stream, false, kVCardBase64);
}

namespace {

// A note larger than this is not held: the card, its base64 text and the part would not fit a
// message.
constexpr std::size_t kMaxNoteBytes = std::numeric_limits<std::int32_t>::max() / 4;

// When GetProps called the body too large, its text from the stream into *note, and the value
// made to point at it (the value array's block does not own its texts). A body the stream does
// not have is no note; another failure is returned.
HRESULT ReadLargeNote(IMessage* message, SPropValue* values, ULONG count, std::u16string* note) {
    for (ULONG k = 0; k < count; ++k) {
        SPropValue& value = values[k];
        // Matches the body only when GetProps replaced it by the "not enough memory" error. A body
        // that arrived whole, or failed for another reason, is left as it is.
        if (PROP_ID(value.ulPropTag) != PROP_ID(kBody) || PROP_TYPE(value.ulPropTag) != PT_ERROR ||
            value.Value.err != MAPI_E_NOT_ENOUGH_MEMORY) {
            continue;
        }
        std::string bytes;
        const HRESULT hr = ReadWholePropertyStream(message, kBody, kMaxNoteBytes, &bytes);
        // The value stays PT_ERROR, so ValueText later finds no text and the card gets no NOTE.
        if (hr == MAPI_E_NOT_FOUND) {
            return S_OK;
        }
        if (FAILED(hr)) {
            return hr;
        }
        // The stream delivers raw UTF-16 bytes, two per unit; an odd last byte is dropped by the
        // division. The string adds its own terminating zero, which the value needs because it is
        // later read as a zero-terminated text.
        note->resize(bytes.size() / 2);
        std::memcpy(note->data(), bytes.data(), note->size() * 2);
        value.ulPropTag = kBody;
        // The value now borrows the buffer of *note, so the caller must keep that string alive and
        // unchanged until the card has been filled.
        value.Value.lpszW = reinterpret_cast<LPWSTR>(note->data());
    }
    return S_OK;
}

}  // namespace

HRESULT ExportContactCard(IMessage* message, bool distributionList, std::string* text) {
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // The tags state their types, so flags of 0 still give wide texts. Absent properties do not
    // fail the call: they come back as PT_ERROR entries under a warning code, which FAILED lets
    // through.
    const HRESULT hr = message->GetProps(const_cast<LPSPropTagArray>(ContactFetchTags()), 0, &count, &values);
    const std::unique_ptr<SPropValue, FreeMapiBuffer> held(values);
    if (FAILED(hr)) {
        return hr;
    }
    // GetProps returns one entry for each requested tag, so any other count means that the array
    // is not the expected answer.
    if (values == nullptr || count != ContactFetchTags()->cValues) {
        return MAPI_E_CALL_FAILED;
    }
    // A note too large for GetProps is read from its stream: left out, it would be lost.
    std::u16string note;
    const HRESULT noted = ReadLargeNote(message, values, count, &note);
    if (FAILED(noted)) {
        return noted;
    }
    ContactExporter exporter;
    const int made = distributionList ? exporter.ExportDistributionListFrom(message, values, count)
                                      : exporter.ExportContactFrom(values, count);
    if (made != 0) {
        return E_FAIL;
    }
    // Comes after the export because the card must exist by now. A list has already read its own
    // named properties.
    if (!distributionList) {
        exporter.AddNamedContactFields(message);
    }
    StringStream stream;
    if (exporter.WriteCard(&stream, 2) != 0) {
        return E_FAIL;
    }
    // The caller's string is assigned only here, so it keeps its old content on every failure
    // path.
    text->assign(stream.Text());
    return S_OK;
}

}  // namespace sorvan
