#include "lib/mail/vcard/vcard_parser.h"

#include <cstring>
#include <string>

#include "lib/base/scan/scanner_error.h"

namespace sorvan::VCARD {

vCardParser::vCardParser(const char* text, std::int32_t length) : memory_(text), remaining_(length) {}

int vCardParser::Parse(bool skipPhoto) {
    if (memory_ == nullptr) {
        return -1;
    }
    card_ = std::make_unique<VCard>();
    card_->SetSkipPhoto(skipPhoto);
    try {
        return yylex();
    } catch (const ScannerError&) {
        return -1;
    }
}

int vCardParser::LexerInput(char* buffer, int size) {
    if (memory_ == nullptr) {
        return -1;
    }
    const std::int32_t count = remaining_ < size ? remaining_ : size;
    if (count <= 0) {
        return 0;
    }
    std::memcpy(buffer, memory_, static_cast<std::size_t>(count));
    memory_ += count;
    remaining_ -= count;
    return count;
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

int vCardParser::AddEncoding(int mode) {
    if (current_ == nullptr) {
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
    if (current_->ValueCount() > 0 && current_->SeparatorKind() == 1) {
        current_->AppendJoined(text, length);
    } else {
        current_->AddValue(text, length);
    }
    valueSeen_ = true;
    return 0;
}

int vCardParser::Separator() {
    if (current_ == nullptr) {
        return -1;
    }
    if (!valueSeen_) {
        current_->AddValue(nullptr, 0);
    }
    current_->SetSeparatorKind(current_->Id() == kVCardNote ? 1 : 0);
    valueSeen_ = false;
    return 0;
}

void vCardParser::Store() {
    if (current_ == nullptr) {
        return;
    }
    if (current_->Id() == kVCardPhoto) {
        if (current_->Oversize()) {
            // Too large to keep whole: the card stands without it.
            current_.reset();
            return;
        }
        if (card_->SkipPhoto()) {
            current_->ClearValues();
        }
    }
    card_->StoreProperty(std::move(current_), true);
}

}  // namespace sorvan::VCARD
