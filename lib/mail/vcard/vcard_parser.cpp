/*
 * Turns the scanner's tokens into a card, one property at a time. NewProperty opens the current
 * property, the flag, encoding, text and separator actions fill it, and Store hands it to the
 * card. Actions that find no current property return -1. Parse starts a new card, runs the scanner
 * and turns a ScannerError into -1.
 */
#include "lib/mail/vcard/vcard_parser.h"

#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/scan/scanner_error.h"

namespace sorvan::VCARD {

vCardParser::vCardParser(const char* text, std::int32_t length) : input_(text, length) {}

vCardParser::vCardParser(Stream* stream) : input_(stream) {}

int vCardParser::Parse(bool skipPhoto) {
    card_ = std::make_unique<VCard>();
    // Set before scanning, because Store consults it while the scanner runs.
    card_->SetSkipPhoto(skipPhoto);
    try {
        return yylex();
    } catch (const ScannerError&) {
        return -1;
    }
}

int vCardParser::LexerInput(char* buffer, int size) {
    // A failure reaches LexerError through the scanner and ends the parse.
    return input_.Read(buffer, size);
}

void vCardParser::LexerError(const char* message) {
    ThrowScannerError(message);
}

void vCardParser::NewProperty(const char* name, int length) {
    current_ = std::make_unique<VCardProperty>(VCardPropertyType(std::string(name, length).c_str()));
}

int vCardParser::AddFlag(std::uint32_t flag) {
    if (current_ == nullptr) {
        return -1;
    }
    current_->AddTypeFlags(flag);
    return 0;
}

int vCardParser::AddEncoding(VCardEncoding mode) {
    if (current_ == nullptr) {
        if (mode == kVCardBase64) {
            LogError("Failed to parse entry with B64 encoding in VCARD");
        }
        return -1;
    }
    current_->SetEncoding(mode);
    return 0;
}

int vCardParser::AddText(const char* text, int length) {
    if (current_ == nullptr) {
        return -1;
    }
    // A refused value (a 25th one, or a photo beyond its limit) does not end the card.
    current_->AddScannedText(text, length);
    valueSeen_ = true;
    return 0;
}

int vCardParser::Separator() {
    if (current_ == nullptr) {
        return -1;
    }
    // No text since the last separator means an empty value, so "a;;b" keeps three values and
    // later fields hold their positions.
    if (!valueSeen_) {
        current_->AddValue(nullptr, 0);
    }
    current_->SetSeparatorKind(current_->Id() == kVCardNote ? VCardProperty::kJoinsValues
                                                            : VCardProperty::kSeparatesValues);
    valueSeen_ = false;
    return 0;
}

void vCardParser::Store() {
    if (current_ == nullptr) {
        return;
    }
    if (current_->Id() == kVCardPhoto) {
        // Checked before the skip flag, so an oversized photo is dropped and noted even when
        // photos are skipped.
        if (current_->Oversize()) {
            // Too large to keep whole: the card stands without it.
            LogError("The PHOTO field of the VCARD is over the limit of %d bytes and was dropped.",
                     kVCardPhotoLimit);
            card_->NotePhotoDropped();
            current_.reset();
            return;
        }
        if (card_->SkipPhoto()) {
            current_->ClearValues();
        }
    }
    // The move leaves current_ null, so further actions are refused until the next NewProperty.
    card_->StoreProperty(std::move(current_), true);
}

}  // namespace sorvan::VCARD
