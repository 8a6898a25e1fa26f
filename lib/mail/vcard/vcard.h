// The vCard model: one contact card as an ordered list of properties, each with a type (known by
// name and by its row in the property-name table), TYPE flags, a few parameters, an encoding mark
// and up to 24 byte values. The reader fills it, the writer turns it back into text and the
// contact-field operations read and change it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvan {

// Ids of the property-name table rows used by name in the code; 51 is an unknown name, 52 a name
// not resolved yet.
enum VCardPropertyId : std::int32_t {
    kVCardAdr = 0,
    kVCardAgent = 1,
    kVCardBday = 2,
    kVCardEmail = 5,
    kVCardFn = 6,
    kVCardLabel = 9,
    kVCardN = 12,
    kVCardNickname = 14,
    kVCardNote = 15,
    kVCardOrg = 16,
    kVCardPhoto = 19,
    kVCardRev = 21,
    kVCardTel = 25,
    kVCardVersion = 30,
    kVCardGroupMember = 41,
    kVCardSecondTel = 43,
    kVCardDoType = 48,
    kVCardYomiN = 49,
    kVCardTableSize = 51,
    kVCardUnknown = 51,
    kVCardUnresolved = 52,
};

// TYPE flags.
inline constexpr std::uint32_t kVCardDom = 0x1, kVCardIntl = 0x2, kVCardPostal = 0x4, kVCardParcel = 0x8,
                               kVCardHome = 0x10, kVCardWork = 0x20, kVCardPref = 0x40, kVCardMsg = 0x80,
                               kVCardVoice = 0x100, kVCardFax = 0x200, kVCardCell = 0x400,
                               kVCardVideo = 0x800, kVCardPager = 0x1000, kVCardBbs = 0x2000,
                               kVCardModem = 0x4000, kVCardCar = 0x8000, kVCardIsdn = 0x10000,
                               kVCardPcs = 0x20000, kVCardInternet = 0x40000, kVCardBasic = 0x80000,
                               kVCardFtp = 0x100000, kVCardTlx = 0x200000, kVCardDlName = 0x400000,
                               kVCardDlList = 0x800000, kVCardJpeg = 0x1000000;

// Value limits: text read from a card is cut to 40960 bytes (between UTF-8 characters), which
// bounds what a hostile card can make us hold; a value set by the caller (the contact export, the
// account editor) is kept whole, so that a long note of our own store is written in full. A photo
// may hold up to 1 MiB of decoded bytes and is refused beyond, however it is set.
inline constexpr std::int32_t kVCardValueLimit = 40960;
inline constexpr std::int32_t kVCardPhotoLimit = 1024 * 1024;

// Which of a contact's fields a reader or writer call means: the general or preferred one, or
// the home, work or mobile one (mobile: phones only). Any other value means none of these;
// PreferredPhoneKind answers kContactOther for such a phone.
enum ContactKind : int {
    kContactGeneral = 0,
    kContactHome = 2,
    kContactWork = 3,
    kContactMobile = 4,
    kContactOther = 5,
};

// How a property's values stand on its line.
enum VCardEncoding : int {
    kVCardPlain = 0,
    kVCardBase64 = 1,
    kVCardQuotedPrintable = 2,
};

// The flags of a field kind: HOME or WORK for places (none for other kinds), and the voice phone
// of the place or the mobile for phones (none for other kinds).
std::uint32_t VCardPlaceFlags(ContactKind kind);
std::uint32_t VCardPhoneFlags(ContactKind kind);

// The table name of id 0-50, else null.
const char* VCardTableName(std::int32_t id);
// The word the writer writes for one flag value ("X-TYPE" for any other value).
const char* VCardTypeWord(std::uint32_t flag);

// Each non-null text followed by one blank, in order, for as long as the next one still fits a
// 4096-byte buffer with its terminating zero; the first text that does not fit ends the join.
std::string JoinWithSpaces(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                           const char* t6);

class VCardPropertyType {
public:
    VCardPropertyType() = default;
    explicit VCardPropertyType(std::int32_t id) : id_(id) {}
    explicit VCardPropertyType(const char* name);
    VCardPropertyType(const VCardPropertyType& other) = default;
    VCardPropertyType& operator=(const VCardPropertyType& other) = default;

    // The name text; an id-only type of a table row takes the table name. Null for 51 and 52
    // without a name.
    const char* Name();
    // The id, resolving a name against the table (case-blind) on first use.
    std::int32_t Id();
    bool SameAs(VCardPropertyType& other);
    bool Differs(VCardPropertyType& other);
    void SetName(const char* name);
    void SetId(std::int32_t id);
    bool HasName() const { return hasName_; }

private:
    std::string name_;
    bool hasName_ = false;
    std::int32_t id_ = kVCardUnresolved;
};

// One value: bytes with their own length (any byte, NUL included), and the UTF-8 text made from
// it by ValueAsUtf8, held apart.
struct VCardValue {
    std::string text;
    bool present = false;
    std::string converted;
    bool hasConverted = false;

    bool Empty() const { return !present || text.empty(); }
    // The bytes, or null for an empty value.
    const char* Text() const { return Empty() ? nullptr : text.c_str(); }
    std::int32_t Length() const { return Empty() ? 0 : static_cast<std::int32_t>(text.size()); }
};

class VCard;

class VCardProperty {
public:
    static constexpr int kMaxValues = 24;
    static constexpr std::size_t kExtraSize = 64;

    VCardProperty() = default;
    explicit VCardProperty(VCardPropertyType type) : type_(std::move(type)) {}

    VCardPropertyType& Type() { return type_; }
    void SetType(VCardPropertyType type);
    std::int32_t Id() { return type_.Id(); }

    void AddTypeFlags(std::uint32_t mask) { flags_ |= mask; }
    void SetTypeFlags(std::uint32_t mask) { flags_ = mask; }
    bool HasTypeFlags(std::uint32_t mask) const { return (flags_ & mask) == mask; }
    std::uint32_t TypeFlags() const { return flags_; }

    int SetEncoding(VCardEncoding mode);
    void ForceEncoding(VCardEncoding mode) { encoding_ = mode; }
    VCardEncoding Encoding() const { return encoding_; }

    void SetLanguage(const char* text);
    void SetCharset(const char* text);
    const char* Language() const { return hasLanguage_ ? language_.c_str() : nullptr; }
    const char* Charset() const { return hasCharset_ ? charset_.c_str() : nullptr; }

    // Appends ";" and the word; -1 for null or a word that does not fit the 64-byte field.
    int AddExtraParameter(const char* word);
    const std::string& ExtraParameters() const { return extra_; }

    // How scanned text treats a ';' inside the value: as a separator between values, or (NOTE) as
    // text, every further piece being joined to the value read so far.
    enum SeparatorKind : int { kSeparatesValues = 0, kJoinsValues = 1 };
    SeparatorKind Separators() const { return separatorKind_; }
    void SetSeparatorKind(SeparatorKind kind) { separatorKind_ = kind; }

    // Appends a value; a zero length with bytes means up to the terminating zero. -1 with 24
    // values, or for a photo beyond its limit. Other text is kept whole, whatever its length.
    int AddValue(const char* bytes, std::int32_t length);
    int SetValueAt(const char* bytes, std::int32_t index, std::int32_t length);
    const VCardValue& ValueAt(std::int32_t index) const;
    std::int32_t ValueCount() const { return static_cast<std::int32_t>(values_.size()); }
    // The value as UTF-8: valid UTF-8 as it stands, anything else read as UTF-16. Null when empty.
    const char* ValueAsUtf8(std::int32_t index, bool alwaysConvert = false);

    // The paths below take text from a card being read: they cut a value to the value limit and
    // log the cut, once for the property.
    // Value text as the reader meets it: joined to the last value with ";" under kJoinsValues (the
    // text of a "NOTE"), else a value of its own.
    int AddScannedText(const char* text, std::int32_t length);
    // Joins `text` to the last value with ";"; with no value, or an empty last one, it is the value.
    int AppendJoined(const char* text, std::int32_t length);
    // The text of a folded line, trimmed of blanks at both ends, continues the last value without
    // a separator. On a card that skips its photo the text is dropped and a "PHOTO" loses its
    // values.
    int AppendContinuation(const VCard& card, const char* text, std::int32_t length);
    // 0 plain, 1 base64, 2 quoted-printable. All values convert or none does.
    int ConvertEncoding(VCardEncoding mode);
    // Value 0 after base64 decoding, or null with `*length` 0.
    const char* DecodedFirstValue(std::int32_t* length);
    int FillEmptyFrom(VCardProperty& other);
    void Clear();
    void ClearValues() { values_.clear(); }

    // Set when a value was refused for its size (the reader then drops the property).
    bool Oversize() const { return oversize_; }
    // Set when a value read from a card was cut to the value limit: the value is not the card's,
    // and storing it back would lose the rest.
    bool WasCut() const { return cutReported_; }

private:
    // Where a value's text comes from: the caller's own text goes whole, text read from a card is
    // cut to the value limit (and the cut reported).
    enum class ValueSource : int { kCaller, kReadCard };

    // The value `bytes` make under the size rules; -1 for a photo beyond its limit.
    int MakeValue(const char* bytes, std::int32_t length, ValueSource source, VCardValue* value);
    int AppendValue(const char* bytes, std::int32_t length, ValueSource source);
    // Appends to a value's text: a photo beyond its limit is refused (-1, text unchanged); other
    // text read from a card is cut to the value limit between characters.
    int AppendUnderLimit(std::string* text, const char* bytes, std::size_t length, ValueSource source);
    int JoinToLast(const char* text, std::int32_t length, const char* separator);
    void ReportCut();

    SeparatorKind separatorKind_ = kSeparatesValues;
    VCardPropertyType type_;
    std::uint32_t flags_ = 0;
    std::vector<VCardValue> values_;
    std::string extra_;
    std::string language_;
    bool hasLanguage_ = false;
    std::string charset_;
    bool hasCharset_ = false;
    VCardEncoding encoding_ = kVCardPlain;
    bool cutReported_ = false;
    bool oversize_ = false;
};

class VCard {
public:
    VCard() = default;
    VCard(const VCard&) = delete;
    VCard& operator=(const VCard&) = delete;

    std::int32_t Version() const { return version_; }
    void SetVersion(std::int32_t version) { version_ = version; }
    bool SkipPhoto() const { return skipPhoto_; }
    void SetSkipPhoto(bool skip) { skipPhoto_ = skip; }
    // Whether the parser dropped a PHOTO over kVCardPhotoLimit (the card stands without it).
    bool PhotoDropped() const { return photoDropped_; }
    void NotePhotoDropped() { photoDropped_ = true; }

    std::int32_t PropertyCount() const { return static_cast<std::int32_t>(properties_.size()); }
    VCardProperty* PropertyAt(std::int32_t i) const;
    std::int32_t FindProperty(VCardPropertyType type, std::uint32_t mask, std::int32_t start = 0) const;
    std::int32_t FindPropertyOfType(VCardPropertyType type, std::int32_t start = 0) const;
    int RemoveAt(std::int32_t i);
    std::int32_t StoreProperty(std::unique_ptr<VCardProperty> property, bool append);
    std::int32_t StoreCopy(const VCardProperty& source, bool append);
    std::int32_t SetPropertyValue(VCardPropertyType type, std::uint32_t mask, const char* text, bool append);
    std::int32_t SetPropertyValues(VCardPropertyType type, std::uint32_t mask, const char* const* texts,
                                   std::int32_t count, bool append);
    void AddPhotoValue(const char* bytes, std::int32_t length);
    int DecodeBase64Values();

    // Distribution lists: the list property (first "X-VYN-GROUP_MEMBER" flagged DL_NAME) or -1.
    std::int32_t GroupIndex() const;
    // Index of member i (group properties without DL_NAME, in card order) or -1.
    std::int32_t GroupMemberIndex(std::int32_t i) const;
    std::int32_t GroupMemberCount() const;
    // Members (of a list not flagged BASIC), then the list property, removed.
    void RemoveGroup();
    // Takes over from `source`: empty values filled, missing properties copied. The count of
    // copies, -1 when either card is a list.
    int TakeOver(const VCard& source);

private:
    std::int32_t version_ = 0;
    std::vector<std::unique_ptr<VCardProperty>> properties_;
    bool skipPhoto_ = false;
    bool photoDropped_ = false;
};

}  // namespace sorvan
