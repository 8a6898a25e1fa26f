/*
 * Writes a card as vCard text to a stream, in two passes over its properties. Write first settles
 * the encoding of the properties inside the card itself, so the caller's card is changed by it;
 * Serialise then puts out the lines, one WriteProperty call for each property it keeps. Text goes
 * out through Put, which remembers a failure in writeFailed_, so the steps between ignore its
 * result and Serialise reports the outcome at the end. Serialise also fixes versionWritten_ before
 * any property is written, because the parameter syntax depends on it.
 */
#include "lib/mail/vcard/vcard_writer.h"

#include <cstring>
#include <ctime>

#include "lib/base/stream/stream.h"

namespace sorvan {

namespace {

// The order in which the TYPE words are written ("VOICE" after "TLX").
constexpr std::uint32_t kWordOrder[] = {kVCardDom,   kVCardIntl,  kVCardPostal,   kVCardParcel, kVCardHome,
                                        kVCardWork,  kVCardPref,  kVCardMsg,      kVCardFax,    kVCardCell,
                                        kVCardVideo, kVCardPager, kVCardBbs,      kVCardModem,  kVCardCar,
                                        kVCardIsdn,  kVCardPcs,   kVCardInternet, kVCardBasic,  kVCardFtp,
                                        kVCardTlx,   kVCardVoice, kVCardDlName,   kVCardDlList, kVCardJpeg};

// Bytes that make a value leave plain text: 8-bit bytes, every control byte but TAB (a CR or LF
// would end the line, a NUL cut the value) and the vCard separators.
bool NeedsEncoding(const VCardValue& value) {
    // Read as unsigned char: where char is signed, a byte such as 0xC3 would be negative and miss
    // the 0x80 test.
    for (unsigned char c : value.text) {
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F || c == ',' || c == '/' || c == ':' ||
            c == ';' || c == '\\') {
            return true;
        }
    }
    return false;
}

// A narrower test than NeedsEncoding: a value that passes here passes there too, while "a,b" needs
// encoding but has no control byte.
bool HasControlBytes(const VCardValue& value) {
    for (unsigned char c : value.text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string VCardRevisionStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // UTC, as the closing "Z" promises. tm_year counts from 1900 and tm_mon from 0: 5 March 2024,
    // 07:08:09 is held as 124 and 2 and gives "20240305T070809Z".
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// A card passed in stays the caller's and must outlive the writer; without one the writer makes an
// empty card and deletes it itself.
VCardWriter::VCardWriter(VCard* card) : card_(card) {
    if (card_ == nullptr) {
        card_ = new VCard();
        ownsCard_ = true;
    }
}

VCardWriter::~VCardWriter() {
    if (ownsCard_) {
        delete card_;
    }
}

int VCardWriter::Put(std::string_view text) {
    if (output_ == nullptr) {
        writeFailed_ = true;
        return -1;
    }
    // Once a write has failed nothing more is sent, so no later piece lands after a gap.
    if (text.empty() || writeFailed_) {
        return writeFailed_ ? -1 : 0;
    }
    const auto length = static_cast<std::int32_t>(text.size());
    // A short write counts as a failure; the remainder is not retried.
    if (output_->Write(text.data(), length) != length) {
        writeFailed_ = true;
        return -1;
    }
    return 0;
}

int VCardWriter::Write(Stream* stream, bool withPhoto, VCardEncoding encodingMode) {
    if (stream == nullptr) {
        return -1;
    }
    output_ = stream;
    // Only a card without a revision is stamped; one already there is kept, however old.
    if (card_->FindPropertyOfType(VCardPropertyType(kVCardRev)) < 0) {
        card_->SetPropertyValue(VCardPropertyType(kVCardRev), 0, VCardRevisionStamp().c_str(), false);
    }
    for (std::int32_t i = 0; i < card_->PropertyCount(); ++i) {
        VCardProperty& property = *card_->PropertyAt(i);
        if (property.Id() == kVCardPhoto) {
            // The photo goes to base64 whatever encodingMode says, and even when withPhoto will
            // leave it out.
            property.ConvertEncoding(kVCardBase64);
            continue;
        }
        const char* name = property.Type().Name();
        if (name != nullptr && std::strstr(name, "X-ADDRESSBOOKSERVER") != nullptr) {
            continue;
        }
        bool needs = false;
        bool control = false;
        if (property.Encoding() != kVCardBase64) {
            for (std::int32_t v = 0; v < property.ValueCount(); ++v) {
                needs = needs || NeedsEncoding(property.ValueAt(v));
                control = control || HasControlBytes(property.ValueAt(v));
            }
        } else {
            // Base64 text says nothing: look at the bytes it stands for.
            VCardProperty plain = property;
            // The trial decoding runs on a copy, so a property that turns out to need no change
            // keeps its base64 text.
            if (plain.ConvertEncoding(kVCardPlain) == 0) {
                for (std::int32_t v = 0; v < plain.ValueCount(); ++v) {
                    needs = needs || NeedsEncoding(plain.ValueAt(v));
                    control = control || HasControlBytes(plain.ValueAt(v));
                }
            } else {
                // Text that does not decode is taken as the worst case, which makes a plain
                // encodingMode choose base64.
                needs = true;
                control = true;
            }
        }
        if (!needs) {
            continue;
        }
        // Plain text cannot carry line breaks or NULs: those values stay in base64.
        const VCardEncoding mode = encodingMode == kVCardPlain && control ? kVCardBase64 : encodingMode;
        property.ConvertEncoding(mode);
    }
    return Serialise(withPhoto);
}

int VCardWriter::Serialise(bool withPhoto) {
    if (output_ == nullptr) {
        return -1;
    }
    // Each run starts clean: a failure of an earlier one is not carried over.
    writeFailed_ = false;
    Put("BEGIN:VCARD\r\n");
    versionWritten_ = card_->Version();
    if (versionWritten_ != 0 && versionWritten_ != 1) {
        return -1;
    }
    Put(versionWritten_ == 1 ? "VERSION:3.0\r\n" : "VERSION:2.1\r\n");
    for (std::int32_t i = 0; i < card_->PropertyCount(); ++i) {
        VCardProperty& property = *card_->PropertyAt(i);
        const std::int32_t id = property.Id();
        // The version line is already out, taken from the card's Version(); a stored property
        // would repeat it.
        if (id == kVCardVersion) {
            continue;
        }
        if (id == kVCardPhoto) {
            if (!withPhoto) {
                continue;
            }
            if (property.Encoding() == kVCardPlain) {
                property.ForceEncoding(kVCardBase64);
            }
        }
        WriteProperty(property);
    }
    Put("END:VCARD\r\n");
    return writeFailed_ ? -1 : 0;
}

void VCardWriter::WriteProperty(VCardProperty& property) {
    const char* name = property.Type().Name();
    Put(name != nullptr ? name : "X-UNKNOW");
    bool first = true;
    for (std::uint32_t flag : kWordOrder) {
        if (property.HasTypeFlags(flag)) {
            WriteTypeWord(flag, &first);
        }
    }
    // Each word the reader did not know is a parameter of its own, whatever the flags.
    const std::string_view extra = property.ExtraParameters();
    // `at` stands on the separator before a word, and empty words are dropped: ";ABC;;D" gives
    // "ABC" and "D".
    for (std::size_t at = 0; at < extra.size();) {
        std::size_t end = extra.find(';', at + 1);
        end = end == std::string_view::npos ? extra.size() : end;
        if (end > at + 1) {
            WriteWord(extra.substr(at + 1, end - at - 1), &first);
        }
        at = end;
    }
    if (property.Encoding() == kVCardBase64) {
        Put(versionWritten_ == 1 ? ";ENCODING=B" : ";B");
    } else if (property.Encoding() == kVCardQuotedPrintable) {
        Put(versionWritten_ == 1 ? ";ENCODING=QUOTED-PRINTABLE" : ";QUOTED-PRINTABLE");
    }
    WriteCharsetParameter(property);
    WriteLanguageParameter(property);
    Put(":");
    // Values are separated by ";" whatever their separator kind: a line break would end the
    // property.
    for (std::int32_t v = 0; v < property.ValueCount(); ++v) {
        // An empty value still gets its separator, so later ones keep their position: "Lee", ""
        // and "Ann" give "Lee;;Ann".
        if (v > 0) {
            Put(";");
        }
        const VCardValue& value = property.ValueAt(v);
        if (!value.Empty()) {
            Put(std::string_view(value.text.c_str()));
        }
    }
    Put("\r\n");
}

// `first` is shared by the known and the extra words of a property, so in 3.0 they form one list:
// HOME and WORK give ";TYPE=HOME,WORK", and in 2.1 ";HOME;WORK".
void VCardWriter::WriteWord(std::string_view word, bool* first) {
    if (versionWritten_ == 1) {
        Put(*first ? ";TYPE=" : ",");
    } else {
        Put(";");
    }
    Put(word);
    *first = false;
}

void VCardWriter::WriteTypeWord(std::uint32_t flag, bool* first) {
    WriteWord(VCardTypeWord(flag), first);
}

int VCardWriter::WriteCharsetParameter(const VCardProperty& property) {
    return WriteNamedParameter(";CHARSET=", property.Charset());
}

int VCardWriter::WriteLanguageParameter(const VCardProperty& property) {
    return WriteNamedParameter(";LANGUAGE=", property.Language());
}

// Here -1 means there was no value and nothing was written; a failed write still returns 0 and
// shows only in writeFailed_.
int VCardWriter::WriteNamedParameter(std::string_view prefix, const char* value) {
    if (value == nullptr) {
        return -1;
    }
    Put(prefix);
    Put(value);
    return 0;
}

}  // namespace sorvan
