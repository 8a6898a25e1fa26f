/*
 * Holds a vCard in memory as a list of properties, each with a type, flags, an encoding and a row
 * of values. Incoming text ends up in AppendUnderLimit, which refuses an oversized photo, cuts
 * other long text read from a card and leaves a caller's text whole. A property type is set by
 * name or by table id and works out the other on first use, so even lookups may write to it. The
 * card finds properties by type and flags in a linear search and hands out positions, which shift
 * when a property is removed or replaced.
 */
#include "lib/mail/vcard/vcard.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/quoted_printable.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/text/utf16_to_utf8.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan {

namespace {

// The position of a name is its id: Id() returns the index it finds, and other code compares that
// with constants such as kVCardPhoto. A name added, removed or moved has to change together with
// those constants, or one property would be taken for another.
constexpr const char* kPropertyNames[kVCardTableSize] = {"ADR",
                                                         "AGENT",
                                                         "BDAY",
                                                         "CLASS",
                                                         "CATEGORIES",
                                                         "EMAIL",
                                                         "FN",
                                                         "GEO",
                                                         "KEY",
                                                         "LABEL",
                                                         "LOGO",
                                                         "MAILER",
                                                         "N",
                                                         "NAME",
                                                         "NICKNAME",
                                                         "NOTE",
                                                         "ORG",
                                                         "PRODID",
                                                         "PROFILE",
                                                         "PHOTO",
                                                         "ROLE",
                                                         "REV",
                                                         "SORT_STRING",
                                                         "SOUND",
                                                         "SOURCE",
                                                         "TEL",
                                                         "TITLE",
                                                         "TZ",
                                                         "UID",
                                                         "URL",
                                                         "VERSION",
                                                         "X-VYN_YAHOO_ID",
                                                         "X-VYN_GOOGLE_ID",
                                                         "X-VYN_MSN_ID",
                                                         "X-VYN_ICQ_ID",
                                                         "X-VYN_AOL_ID",
                                                         "X-VYN_SKYPE_ID",
                                                         "X-VYN_SPOUSE_ID",
                                                         "X-VYN_VOIP_ADDRESS",
                                                         "X-VYN_OFFICE",
                                                         "X-VYN_MANAGER",
                                                         "X-VYN-GROUP_MEMBER",
                                                         "X-VYN-ANNIVERSARY",
                                                         "X-VYN-TEL",
                                                         "X-VYN-CUSTOMERID",
                                                         "X-VYN-GOVERMENTID",
                                                         "X-VYN-ACCOUNT-NAME",
                                                         "X-VYN-AGENT-TEL",
                                                         "X-VYN-DO-TYPE",
                                                         "X-VYN-YOMI-N",
                                                         "X-VYN-YOMI-ORG"};

// The longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::int32_t CutBetweenCharacters(const char* bytes, std::int32_t length, std::int32_t limit) {
    if (length <= limit) {
        return length;
    }
    std::int32_t cut = limit;
    // Back over continuation bytes to the lead byte, and drop that character when incomplete.
    std::int32_t lead = cut;
    // bytes[limit] is the first byte left out and can be read because length is greater than
    // limit. If it is a continuation byte, the cut falls inside a character. With limit 5 and a
    // three-byte character at 4 to 6, the cut moves back to 4; if byte 5 starts a character, the
    // cut stays at 5. At most four steps are taken, so a run of stray continuation bytes cannot
    // use up the whole text.
    while (lead > 0 && lead > cut - 4 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    return lead;
}

}  // namespace

std::uint32_t VCardPlaceFlags(ContactKind kind) {
    return kind == kContactHome ? kVCardHome : kind == kContactWork ? kVCardWork : 0;
}

// Home, work and mobile numbers also carry kVCardVoice; any other kind gives 0, without the voice
// flag.
std::uint32_t VCardPhoneFlags(ContactKind kind) {
    return kind == kContactHome     ? kVCardHome | kVCardVoice
           : kind == kContactWork   ? kVCardWork | kVCardVoice
           : kind == kContactMobile ? kVCardCell | kVCardVoice
                                    : 0;
}

const char* VCardTableName(std::int32_t id) {
    return id >= 0 && id < kVCardTableSize ? kPropertyNames[id] : nullptr;
}

// Answers for exactly one flag: 1 << 4 gives "HOME", while 0, a bit from 25 up or a combination
// such as home and work matches no single bit and gives "X-TYPE". A caller with several flags has
// to ask for each bit separately.
const char* VCardTypeWord(std::uint32_t flag) {
    for (int bit = 0; bit < 25; ++bit) {
        if (flag == (1u << bit)) {
            // The table lists VOICE after MESS in bit order.
            static constexpr const char* kBitOrder[] = {
                "DOM",      "INTL",  "POSTAL", "PARCEL", "HOME",    "WORK",    "PREF", "MESS", "VOICE",
                "FAX",      "CELL",  "VIDEO",  "PAGER",  "BBS",     "MODEM",   "CAR",  "ISDN", "PCS",
                "INTERNET", "BASIC", "FTP",    "TLX",    "DL_NAME", "DL_LIST", "JPEG"};
            return kBitOrder[bit];
        }
    }
    return "X-TYPE";
}

// Null texts are skipped, and each text taken is followed by a space, the last one included: "a",
// null, "b" gives "a b ".
std::string JoinWithSpaces(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                           const char* t6) {
    // The text a 4096-byte buffer holds before its terminating zero.
    constexpr std::size_t kRoom = 4095;
    std::string joined;
    for (const char* text : {t1, t2, t3, t4, t5, t6}) {
        if (text == nullptr) {
            continue;
        }
        const std::size_t length = std::strlen(text);
        // The + 1 is the space. joined never grows past kRoom, so the subtraction cannot wrap. A
        // text that does not fit is left out whole and ends the join, even if a later one would be
        // short enough.
        if (length + 1 > kRoom - joined.size()) {
            break;
        }
        joined.append(text, length);
        joined += ' ';
    }
    return joined;
}

VCardPropertyType::VCardPropertyType(const char* name) {
    SetName(name);
}

// Takes the name from the table on first use and keeps it. Null means that there is neither a name
// nor an id inside the table. The pointer is good until the name or the id is set again.
const char* VCardPropertyType::Name() {
    if (!hasName_) {
        const char* table = VCardTableName(id_);
        if (table == nullptr) {
            return nullptr;
        }
        name_ = table;
        hasName_ = true;
    }
    return name_.c_str();
}

std::int32_t VCardPropertyType::Id() {
    if (id_ != kVCardUnresolved) {
        return id_;
    }
    if (!hasName_) {
        return kVCardUnknown;
    }
    // Stored before the search, so a name the table lacks is remembered as unknown and not
    // searched for on each call.
    id_ = kVCardUnknown;
    for (std::int32_t i = 0; i < kVCardTableSize; ++i) {
        if (AsciiEqualIgnoreCase(name_, kPropertyNames[i])) {
            id_ = i;
            break;
        }
    }
    return id_;
}

bool VCardPropertyType::SameAs(VCardPropertyType& other) {
    const char* a = Name();
    const char* b = other.Name();
    return a != nullptr && b != nullptr && AsciiEqualIgnoreCase(a, b);
}

// Not the opposite of SameAs: when either side has no name, both return false. FillEmptyFrom
// therefore accepts a property without a name.
bool VCardPropertyType::Differs(VCardPropertyType& other) {
    const char* a = Name();
    const char* b = other.Name();
    return a != nullptr && b != nullptr && !AsciiEqualIgnoreCase(a, b);
}

void VCardPropertyType::SetName(const char* name) {
    if (name == nullptr) {
        return;
    }
    name_ = name;
    hasName_ = true;
    // The old id belonged to the old name; this makes Id() search again.
    id_ = kVCardUnresolved;
}

void VCardPropertyType::SetId(std::int32_t id) {
    // Without this, Name() would go on returning the name of the previous id.
    name_.clear();
    hasName_ = false;
    id_ = id;
}

// Carries over the name only; the id is looked up again when asked for. A type without a name
// leaves the property with a default type.
void VCardProperty::SetType(VCardPropertyType type) {
    type_ = VCardPropertyType();
    type_.SetName(type.Name());
}

// The first encoding other than plain stays: a later call returns -1, even for the same mode. Code
// that has to change it goes through ForceEncoding or ConvertEncoding.
int VCardProperty::SetEncoding(VCardEncoding mode) {
    if (encoding_ != kVCardPlain) {
        return -1;
    }
    encoding_ = mode;
    return 0;
}

// Null means that no language is given, while an empty text counts as one that is set.
void VCardProperty::SetLanguage(const char* text) {
    hasLanguage_ = text != nullptr;
    language_ = text != nullptr ? text : "";
}

void VCardProperty::SetCharset(const char* text) {
    hasCharset_ = text != nullptr;
    charset_ = text != nullptr ? text : "";
}

int VCardProperty::AddExtraParameter(const char* word) {
    if (word == nullptr) {
        return -1;
    }
    const std::size_t free = kExtraSize - 1 - extra_.size();
    // The + 1 is the ';' written before each word, so a word of four letters needs five free
    // characters. A word that does not fit is refused whole and the earlier ones stay.
    const std::size_t need = std::strlen(word) + 1;
    if (need > free) {
        return -1;
    }
    extra_ += ';';
    extra_ += word;
    return 0;
}

// A length of 0 means that bytes is zero-terminated and is measured here, so data that may hold
// zero bytes must come with its length. Null, an empty text or a negative length gives a value
// that is not present and still counts as success, which lets an empty field keep its place in the
// list.
int VCardProperty::MakeValue(const char* bytes, std::int32_t length, ValueSource source, VCardValue* value) {
    *value = VCardValue();
    if (bytes != nullptr && length == 0) {
        length = static_cast<std::int32_t>(std::strlen(bytes));
    }
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    if (AppendUnderLimit(&value->text, bytes, static_cast<std::size_t>(length), source) != 0) {
        return -1;
    }
    value->present = true;
    return 0;
}

int VCardProperty::AppendUnderLimit(std::string* text, const char* bytes, std::size_t length,
                                    ValueSource source) {
    // A photo is checked first because its limit also holds for a caller's bytes. It is never cut:
    // a piece that would pass the limit is refused whole and oversize_ is set.
    if (type_.Id() == kVCardPhoto) {
        // Base64 text of a photo is a third longer than its bytes.
        const std::size_t limit =
            encoding_ == kVCardBase64 ? (std::size_t{kVCardPhotoLimit} + 2) / 3 * 4 + 4 : kVCardPhotoLimit;
        // The min keeps the subtraction from wrapping when the text already fills the limit. For
        // Base64 the limit counts encoded characters: a photo limit of 3 bytes would give (3 + 2)
        // / 3 * 4 + 4 = 8, four for the data and four to spare.
        if (length > limit - std::min(limit, text->size())) {
            oversize_ = true;
            return -1;
        }
        text->append(bytes, length);
        return 0;
    }
    if (source == ValueSource::kCaller) {
        // Our own text (a note of the store being exported) is never cut: cutting it here would
        // lose the rest of the field without a word.
        text->append(bytes, length);
        return 0;
    }
    // One byte beyond the limit shows whether the cut splits a character; the rest never counts,
    // so a long text is not copied whole.
    constexpr std::size_t kKept = std::size_t{kVCardValueLimit} + 1;
    // With a limit of 100, a text of 98 bytes takes at most 3 more and reaches 101; the cut below
    // then brings it back to 100 or to the start of the character that crosses the limit.
    text->append(bytes, std::min(length, kKept - std::min(kKept, text->size())));
    if (text->size() > static_cast<std::size_t>(kVCardValueLimit)) {
        text->resize(static_cast<std::size_t>(
            CutBetweenCharacters(text->data(), static_cast<std::int32_t>(text->size()), kVCardValueLimit)));
        ReportCut();
    }
    return 0;
}

// Logs once per property, since a long text that arrives in many pieces can be cut again at each
// of them.
void VCardProperty::ReportCut() {
    if (cutReported_) {
        return;
    }
    cutReported_ = true;
    // A type that was never set has no name, and %s must not be given a null pointer.
    const char* name = type_.Name();
    LogError("Truncation occurred in VCARD field. The %s field was forcibly truncated to 40KB.",
             name != nullptr ? name : "null");
}

// The value is complete before it joins the list, so a refused photo or a full list leaves the
// property's values as they were.
int VCardProperty::AppendValue(const char* bytes, std::int32_t length, ValueSource source) {
    if (ValueCount() >= kMaxValues) {
        return -1;
    }
    VCardValue value;
    if (MakeValue(bytes, length, source, &value) != 0) {
        return -1;
    }
    values_.push_back(std::move(value));
    return 0;
}

int VCardProperty::AddValue(const char* bytes, std::int32_t length) {
    return AppendValue(bytes, length, ValueSource::kCaller);
}

// Writing past the end fills the gap with empty values: index 3 on a property with one value makes
// four, with 1 and 2 empty. The new value is built before the list is touched, so a refusal
// changes nothing.
int VCardProperty::SetValueAt(const char* bytes, std::int32_t index, std::int32_t length) {
    if (index < 0 || index >= kMaxValues) {
        return -1;
    }
    VCardValue value;
    if (MakeValue(bytes, length, ValueSource::kCaller, &value) != 0) {
        return -1;
    }
    if (index >= ValueCount()) {
        values_.resize(static_cast<std::size_t>(index) + 1);
    }
    values_[static_cast<std::size_t>(index)] = std::move(value);
    return 0;
}

// An index out of range gives one shared empty value, so callers can read without checking the
// count first. A reference into the list lasts only until the list changes.
const VCardValue& VCardProperty::ValueAt(std::int32_t index) const {
    static const VCardValue kEmpty;
    if (index < 0 || index >= ValueCount()) {
        return kEmpty;
    }
    return values_[static_cast<std::size_t>(index)];
}

// The text is taken as UTF-16 when it holds a zero byte or is not valid UTF-8, or when
// alwaysConvert asks for it. The result points into the value itself and lasts until that value is
// changed, converted again or removed. Null means an index out of range, an empty value or a
// conversion without a result.
const char* VCardProperty::ValueAsUtf8(std::int32_t index, bool alwaysConvert) {
    if (index < 0 || index >= ValueCount() || values_[static_cast<std::size_t>(index)].Empty()) {
        return nullptr;
    }
    VCardValue& value = values_[static_cast<std::size_t>(index)];
    // The search for a zero byte is needed because IsValidUtf8 gets only a zero-terminated
    // pointer: of the bytes 41 00 42 00 it would see a valid "A".
    const bool plainUtf8 =
        std::memchr(value.text.data(), 0, value.text.size()) == nullptr && IsValidUtf8(value.text.c_str());
    if (plainUtf8 && !alwaysConvert) {
        return value.text.c_str();
    }
    // The bytes as UTF-16 code units (an odd last byte is left out); the value keeps its length.
    std::int32_t length = static_cast<std::int32_t>(value.text.size() & ~std::size_t{1});
    if (length == 0) {
        return nullptr;
    }
    // Copied because the bytes of a string need not be aligned for char16_t. length goes in as a
    // byte count, 4 for a text of 5 bytes, and comes back as the length of the UTF-8 text.
    std::vector<char16_t> units(static_cast<std::size_t>(length / 2));
    std::memcpy(units.data(), value.text.data(), static_cast<std::size_t>(length));
    char* converted = Utf16ToUtf8(units.data(), &length);
    if (converted == nullptr) {
        return nullptr;
    }
    value.converted.assign(converted, static_cast<std::size_t>(length));
    value.hasConverted = true;
    MemFree(converted);
    return value.converted.c_str();
}

// Extends the last value instead of starting a new one. A missing or empty last value simply takes
// the text, without a separator. After that an empty text still adds its separator, so "a", "" and
// "b" joined by ";" give "a;;b" and the later parts keep their places.
int VCardProperty::JoinToLast(const char* text, std::int32_t length, const char* separator) {
    if (values_.empty()) {
        return AppendValue(text, length, ValueSource::kReadCard);
    }
    VCardValue& last = values_.back();
    if (last.Empty()) {
        return MakeValue(text, length, ValueSource::kReadCard, &last);
    }
    if (text == nullptr) {
        return 0;
    }
    if (length == 0) {
        length = static_cast<std::int32_t>(std::strlen(text));
    }
    // Joined in place: a "NOTE" of many short parts costs no more than its length.
    const std::size_t before = last.text.size();
    std::string joined = separator;
    joined.append(text, static_cast<std::size_t>(length));
    // Separator and text go in as one piece, so the limit counts both and a refusal cannot leave a
    // lone separator behind.
    if (AppendUnderLimit(&last.text, joined.data(), joined.size(), ValueSource::kReadCard) != 0) {
        last.text.resize(before);
        return -1;
    }
    // The cached UTF-8 text was made from the shorter value and no longer matches.
    last.converted.clear();
    last.hasConverted = false;
    return 0;
}

// The first text of a property starts a value in any case; after it, separatorKind_ decides
// whether a further text becomes a value of its own or is joined to the last one.
int VCardProperty::AddScannedText(const char* text, std::int32_t length) {
    if (ValueCount() > 0 && separatorKind_ == kJoinsValues) {
        return JoinToLast(text, length, ";");
    }
    return AppendValue(text, length, ValueSource::kReadCard);
}

int VCardProperty::AppendJoined(const char* text, std::int32_t length) {
    return JoinToLast(text, length, ";");
}

int VCardProperty::AppendContinuation(const VCard& card, const char* text, std::int32_t length) {
    if (card.SkipPhoto()) {
        if (Id() == kVCardPhoto) {
            values_.clear();
        }
        return 0;
    }
    if (text == nullptr) {
        return 0;
    }
    if (length == 0) {
        length = static_cast<std::int32_t>(std::strlen(text));
    }
    std::string_view trimmed(text, static_cast<std::size_t>(length));
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = trimmed.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return 0;
    }
    // Blanks at both ends are dropped, those that mark a folded line among them, and the join uses
    // no separator: "abc" followed by "  def " becomes "abcdef".
    trimmed = trimmed.substr(first, trimmed.find_last_not_of(kBlanks) - first + 1);
    return JoinToLast(trimmed.data(), static_cast<std::int32_t>(trimmed.size()), "");
}

// Base64 reaches another encoding by way of plain: it is decoded first and then encoded anew. An
// equal mode returns at once, which keeps values from being encoded twice.
int VCardProperty::ConvertEncoding(VCardEncoding mode) {
    if (mode == encoding_) {
        return 0;
    }
    if (encoding_ == kVCardBase64) {
        // Decode into a copy first, so a failure leaves every value as it was.
        std::vector<VCardValue> decoded = values_;
        for (VCardValue& value : decoded) {
            if (value.Empty()) {
                continue;
            }
            // Four characters carry three bytes, so 8 characters decode to at most 6, and the
            // buffer has 8 * 3 / 4 + 1 = 7. outLength goes in as the room and comes back as the
            // number of bytes written.
            std::string out(value.text.size() * 3 / 4 + 1, '\0');
            std::int32_t outLength = static_cast<std::int32_t>(out.size());
            if (Base64Decode(value.text.data(), static_cast<std::int32_t>(value.text.size()), out.data(),
                             &outLength, true) != 0) {
                return -1;
            }
            out.resize(static_cast<std::size_t>(outLength));
            value.text = std::move(out);
            value.present = !value.text.empty();
            value.hasConverted = false;
        }
        values_ = std::move(decoded);
    }
    encoding_ = kVCardPlain;
    if (mode == kVCardPlain) {
        return 0;
    }
    // Encoding works on a copy too. Values that were Base64 are decoded and stored by now and the
    // mode is plain, so if a step below fails, the property is left plain with its decoded values.
    std::vector<VCardValue> encoded = values_;
    for (VCardValue& value : encoded) {
        if (value.Empty()) {
            continue;
        }
        const auto size = static_cast<std::int32_t>(value.text.size());
        if (mode == kVCardBase64) {
            const std::int32_t need = Base64EncodedLength(size);
            if (need <= 0) {
                return -1;
            }
            std::string out(static_cast<std::size_t>(need), '\0');
            std::int32_t outLength = need;
            if (Base64Encode(value.text.data(), size, out.data(), &outLength, false) != 0) {
                return -1;
            }
            out.resize(static_cast<std::size_t>(outLength));
            value.text = std::move(out);
        } else if (mode == kVCardQuotedPrintable) {
            QPEncoder encoder;
            char* out = nullptr;
            std::int32_t outLength = 0;
            // Line breaks in the value are escaped (binary), so the value stays on its line.
            if (encoder.Encode(value.text.data(), size, &out, &outLength, kQPBinary) != 0) {
                return -1;
            }
            std::string text(out, static_cast<std::size_t>(outLength));
            MemFree(out);
            // Soft line breaks would break the property line; the text stands for the same bytes
            // without them.
            std::string unbroken;
            // A soft break is "=" followed by CR and LF: "ab=\r\ncd" becomes "abcd". An equals
            // sign of the value itself is written as "=3D" in quoted-printable, so it is not
            // mistaken for a break.
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '=' && i + 2 < text.size() + 0 && text[i + 1] == '\r' && text[i + 2] == '\n') {
                    i += 2;
                    continue;
                }
                unbroken += text[i];
            }
            value.text = std::move(unbroken);
        } else {
            return -1;
        }
        value.hasConverted = false;
    }
    values_ = std::move(encoded);
    if (mode == kVCardQuotedPrintable) {
        SetCharset("utf-8");
    }
    // Set only after the encoded values are stored, so a failed conversion never leaves the new
    // mode on old values.
    encoding_ = mode;
    return 0;
}

// Base64 is decoded in place, so afterwards all values of the property are plain, not just the
// first. If one does not decode, the property stays as it was and the result is null with length
// 0. length is written on every path and must not be null. The returned pointer lasts until the
// first value changes.
const char* VCardProperty::DecodedFirstValue(std::int32_t* length) {
    if (encoding_ == kVCardBase64 && ConvertEncoding(kVCardPlain) != 0) {
        *length = 0;
        return nullptr;
    }
    encoding_ = kVCardPlain;
    const VCardValue& value = ValueAt(0);
    *length = value.Length();
    return value.Text();
}

// Text already present is never replaced: "Smith", "" filled from "Jones", "Ann" becomes "Smith",
// "Ann" and returns 1. A different type or different flags give -1 and change nothing.
int VCardProperty::FillEmptyFrom(VCardProperty& other) {
    if (type_.Differs(other.type_) || flags_ != other.flags_) {
        return -1;
    }
    int filled = 0;
    for (std::int32_t i = 0; i < other.ValueCount(); ++i) {
        if (ValueAt(i).Empty() && !other.ValueAt(i).Empty()) {
            const VCardValue& source = other.ValueAt(i);
            if (SetValueAt(source.text.data(), i, source.Length()) == 0) {
                ++filled;
            }
        }
    }
    return filled;
}

void VCardProperty::Clear() {
    values_.clear();
    SetLanguage(nullptr);
    SetCharset(nullptr);
    type_ = VCardPropertyType();
    flags_ = 0;
}

// The card keeps ownership. Each property has its own allocation, so the pointer stays good while
// others are added or removed, though its position may change.
VCardProperty* VCard::PropertyAt(std::int32_t i) const {
    if (i < 0 || i >= PropertyCount()) {
        return nullptr;
    }
    return properties_[static_cast<std::size_t>(i)].get();
}

// type is a copy because SameAs may fill in its name. The search is const for the card, yet it can
// fill in the names of the properties it passes. A negative start counts as 0; to find the next
// match, pass the last position plus one.
std::int32_t VCard::FindProperty(VCardPropertyType type, std::uint32_t mask, std::int32_t start) const {
    for (std::int32_t i = start < 0 ? 0 : start; i < PropertyCount(); ++i) {
        VCardProperty& property = *properties_[static_cast<std::size_t>(i)];
        if (property.Type().SameAs(type) && property.HasTypeFlags(mask)) {
            return i;
        }
    }
    return -1;
}

std::int32_t VCard::FindPropertyOfType(VCardPropertyType type, std::int32_t start) const {
    return FindProperty(std::move(type), 0, start);
}

// Destroys the property and moves the later ones down by one, so positions obtained earlier may
// now name another property.
int VCard::RemoveAt(std::int32_t i) {
    if (i < 0 || i >= PropertyCount()) {
        return -1;
    }
    properties_.erase(properties_.begin() + i);
    return 0;
}

// Takes ownership. Without append, the first match for type and flags is removed and the new
// property goes to the end, not to the old position: replacing position 0 of three returns 2.
std::int32_t VCard::StoreProperty(std::unique_ptr<VCardProperty> property, bool append) {
    if (property == nullptr) {
        return -1;
    }
    if (!append) {
        const std::int32_t found = FindProperty(property->Type(), property->TypeFlags(), 0);
        if (found >= 0) {
            RemoveAt(found);
        }
    }
    properties_.push_back(std::move(property));
    return PropertyCount() - 1;
}

std::int32_t VCard::StoreCopy(const VCardProperty& source, bool append) {
    // Values are copied with their lengths: a decoded photo holds zero bytes.
    auto copy = std::make_unique<VCardProperty>(source);
    return StoreProperty(std::move(copy), append);
}

std::int32_t VCard::SetPropertyValue(VCardPropertyType type, std::uint32_t mask, const char* text,
                                     bool append) {
    const bool hasText = text != nullptr && text[0] != '\0';
    if (!append) {
        const std::int32_t found = FindProperty(type, mask, 0);
        if (found >= 0) {
            if (hasText) {
                VCardProperty& property = *properties_[static_cast<std::size_t>(found)];
                // The new text is plain, and SetEncoding would refuse to change a mode already
                // set. Only the first value is replaced; any others stay.
                property.ForceEncoding(kVCardPlain);
                if (property.SetValueAt(text, 0, 0) != 0) {
                    return -1;
                }
            } else {
                RemoveAt(found);
            }
            return found;
        }
    }
    if (!hasText) {
        return 0;
    }
    auto property = std::make_unique<VCardProperty>(type);
    property->SetTypeFlags(mask);
    if (property->AddValue(text, 0) != 0) {
        return -1;
    }
    return StoreProperty(std::move(property), false);
}

std::int32_t VCard::SetPropertyValues(VCardPropertyType type, std::uint32_t mask, const char* const* texts,
                                      std::int32_t count, bool append) {
    if (texts == nullptr || count <= 0) {
        return 0;
    }
    if (count > VCardProperty::kMaxValues) {
        return -1;
    }
    if (!append) {
        const std::int32_t found = FindProperty(type, mask, 0);
        if (found >= 0) {
            VCardProperty& property = *properties_[static_cast<std::size_t>(found)];
            // Overwrites in place from index 0. A null text leaves an empty value at its index,
            // and values from count on keep their old text. A refusal part of the way leaves the
            // earlier ones replaced.
            for (std::int32_t i = 0; i < count; ++i) {
                if (property.SetValueAt(texts[i], i, 0) != 0) {
                    return -1;
                }
            }
            return found;
        }
    }
    // Built apart from the card, so a refused value leaves the card unchanged.
    auto property = std::make_unique<VCardProperty>(type);
    property->SetTypeFlags(mask);
    for (std::int32_t i = 0; i < count; ++i) {
        if (property->SetValueAt(texts[i], i, 0) != 0) {
            return -1;
        }
    }
    return StoreProperty(std::move(property), append);
}

// Adds a further value to the first photo property; on a card without one, nothing happens.
void VCard::AddPhotoValue(const char* bytes, std::int32_t length) {
    const std::int32_t found = FindPropertyOfType(VCardPropertyType(kVCardPhoto));
    if (found >= 0) {
        properties_[static_cast<std::size_t>(found)]->AddValue(bytes, length);
    }
}

int VCard::DecodeBase64Values() {
    for (auto& property : properties_) {
        const std::int32_t id = property->Id();
        // Photos and properties whose names are not in the table keep their encoding.
        // DecodedFirstValue can still decode a photo when its bytes are wanted.
        if (id == kVCardUnknown || id == kVCardPhoto) {
            continue;
        }
        if (property->Encoding() == kVCardBase64) {
            // A value that does not decode keeps the whole property encoded.
            property->ConvertEncoding(kVCardPlain);
        } else if (property->Encoding() == kVCardQuotedPrintable) {
            property->ForceEncoding(kVCardPlain);
        }
    }
    return 0;
}

// The group itself is the kVCardGroupMember property flagged kVCardDlName; its members have the
// same type without that flag. Counting, finding and removing members all depend on this
// difference.
std::int32_t VCard::GroupIndex() const {
    return FindProperty(VCardPropertyType(kVCardGroupMember), kVCardDlName, 0);
}

// i counts members only: with a member at 0, the group at 1 and a member at 2, i = 1 gives 2. A
// negative i or one past the last member gives -1.
std::int32_t VCard::GroupMemberIndex(std::int32_t i) const {
    std::int32_t seen = 0;
    for (std::int32_t at = 0; at < PropertyCount(); ++at) {
        VCardProperty& property = *properties_[static_cast<std::size_t>(at)];
        if (property.Id() == kVCardGroupMember && !property.HasTypeFlags(kVCardDlName)) {
            if (seen == i) {
                return at;
            }
            ++seen;
        }
    }
    return -1;
}

std::int32_t VCard::GroupMemberCount() const {
    std::int32_t count = 0;
    for (const auto& property : properties_) {
        if (property->Id() == kVCardGroupMember && !property->HasTypeFlags(kVCardDlName)) {
            ++count;
        }
    }
    return count;
}

void VCard::RemoveGroup() {
    const std::int32_t list = GroupIndex();
    if (list < 0) {
        return;
    }
    // A group flagged kVCardBasic is removed alone and its member properties stay.
    if (!PropertyAt(list)->HasTypeFlags(kVCardBasic)) {
        // Runs from the end because RemoveAt shifts only the properties behind the removed one,
        // and those have been visited already.
        for (std::int32_t at = PropertyCount() - 1; at >= 0; --at) {
            VCardProperty& property = *properties_[static_cast<std::size_t>(at)];
            if (property.Id() == kVCardGroupMember && !property.HasTypeFlags(kVCardDlName)) {
                RemoveAt(at);
            }
        }
    }
    // Searched for again, since removing members in front of the group has moved it: from 1 to 0
    // when a member stood at 0.
    RemoveAt(GroupIndex());
}

// What this card already says wins: a property matched by type and flags at most has its empty
// values filled, and one without a match is copied. The result counts the copies, not the filled
// properties. A group on either side gives -1 before anything changes.
int VCard::TakeOver(const VCard& source) {
    if (GroupIndex() >= 0 || source.GroupIndex() >= 0) {
        return -1;
    }
    int copies = 0;
    for (const auto& from : source.properties_) {
        const std::int32_t found = FindProperty(from->Type(), from->TypeFlags(), 0);
        if (found >= 0) {
            PropertyAt(found)->FillEmptyFrom(*from);
            continue;
        }
        if (StoreCopy(*from, false) >= 0) {
            ++copies;
        }
    }
    return copies;
}

}  // namespace sorvan
