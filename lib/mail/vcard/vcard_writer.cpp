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
    for (unsigned char c : value.text) {
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F || c == ',' || c == '/' || c == ':' ||
            c == ';' || c == '\\') {
            return true;
        }
    }
    return false;
}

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
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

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

int VCardWriter::Put(const std::string& text) {
    if (text.empty() || writeFailed_) {
        return writeFailed_ ? -1 : 0;
    }
    const auto length = static_cast<std::int32_t>(text.size());
    if (output_->Write(text.data(), length) != length) {
        writeFailed_ = true;
        return -1;
    }
    return 0;
}

int VCardWriter::Write(Stream* stream, bool withPhoto, int encodingMode) {
    if (stream == nullptr) {
        return -1;
    }
    output_ = stream;
    if (card_->FindPropertyOfType(VCardPropertyType(kVCardRev)) < 0) {
        card_->SetPropertyValue(VCardPropertyType(kVCardRev), 0, VCardRevisionStamp().c_str(), false);
    }
    for (std::int32_t i = 0; i < card_->PropertyCount(); ++i) {
        VCardProperty& property = *card_->PropertyAt(i);
        if (property.Id() == kVCardPhoto) {
            property.ConvertEncoding(1);
            continue;
        }
        const char* name = property.Type().Name();
        if (name != nullptr && std::strstr(name, "X-ADDRESSBOOKSERVER") != nullptr) {
            continue;
        }
        bool needs = false;
        bool control = false;
        if (property.Encoding() != 1) {
            for (std::int32_t v = 0; v < property.ValueCount(); ++v) {
                needs = needs || NeedsEncoding(property.ValueAt(v));
                control = control || HasControlBytes(property.ValueAt(v));
            }
        } else {
            // Base64 text says nothing: look at the bytes it stands for.
            VCardProperty plain = property;
            if (plain.ConvertEncoding(0) == 0) {
                for (std::int32_t v = 0; v < plain.ValueCount(); ++v) {
                    needs = needs || NeedsEncoding(plain.ValueAt(v));
                    control = control || HasControlBytes(plain.ValueAt(v));
                }
            } else {
                needs = true;
                control = true;
            }
        }
        if (!needs) {
            continue;
        }
        // Plain text cannot carry line breaks or NULs: those values stay in base64.
        const int mode = encodingMode == 0 && control ? 1 : encodingMode;
        property.ConvertEncoding(mode);
    }
    return Serialise(withPhoto);
}

int VCardWriter::Serialise(bool withPhoto) {
    if (output_ == nullptr) {
        return -1;
    }
    writeFailed_ = false;
    Put("BEGIN:VCARD\r\n");
    versionWritten_ = card_->Version();
    if (versionWritten_ != 0 && versionWritten_ != 1) {
        return -1;
    }
    const bool v3 = versionWritten_ == 1;
    Put(v3 ? "VERSION:3.0\r\n" : "VERSION:2.1\r\n");
    for (std::int32_t i = 0; i < card_->PropertyCount(); ++i) {
        VCardProperty& property = *card_->PropertyAt(i);
        const std::int32_t id = property.Id();
        if (id == kVCardVersion) {
            continue;
        }
        if (id == kVCardPhoto) {
            if (!withPhoto) {
                continue;
            }
            if (property.Encoding() == 0) {
                property.ForceEncoding(1);
            }
        }
        const char* name = property.Type().Name();
        std::string line = name != nullptr ? name : "X-UNKNOW";
        // TYPE words, then each extra parameter word as a parameter of its own.
        bool first = true;
        auto addWord = [&](const std::string& word) {
            if (v3) {
                line += first ? ";TYPE=" : ",";
            } else {
                line += ';';
            }
            line += word;
            first = false;
        };
        for (std::uint32_t flag : kWordOrder) {
            if (property.HasTypeFlags(flag)) {
                addWord(VCardTypeWord(flag));
            }
        }
        const std::string& extra = property.ExtraParameters();
        for (std::size_t at = 0; at < extra.size();) {
            const std::size_t end = extra.find(';', at + 1);
            const std::string word =
                extra.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            if (!word.empty()) {
                addWord(word);
            }
            at = end == std::string::npos ? extra.size() : end;
        }
        if (property.Encoding() == 1) {
            line += v3 ? ";ENCODING=B" : ";B";
        } else if (property.Encoding() == 2) {
            line += v3 ? ";ENCODING=QUOTED-PRINTABLE" : ";QUOTED-PRINTABLE";
        }
        if (property.Charset() != nullptr) {
            line += ";CHARSET=";
            line += property.Charset();
        }
        if (property.Language() != nullptr) {
            line += ";LANGUAGE=";
            line += property.Language();
        }
        line += ':';
        // Values are separated by ";" whatever their separator kind: a line break would end the
        // property.
        for (std::int32_t v = 0; v < property.ValueCount(); ++v) {
            if (v > 0) {
                line += ';';
            }
            const VCardValue& value = property.ValueAt(v);
            if (!value.Empty()) {
                line.append(value.text.data(), std::strlen(value.text.c_str()));
            }
        }
        line += "\r\n";
        Put(line);
    }
    Put("END:VCARD\r\n");
    return writeFailed_ ? -1 : 0;
}

}  // namespace sorvan
