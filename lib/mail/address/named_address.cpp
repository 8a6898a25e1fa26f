/*
 * Stores a mailbox as two owned C strings and turns them into header text. FindAt decides where
 * the local part ends, and the splitting, domain and local-part quoting methods build on its
 * answer. Format passes the name through AppendPhrase, which chooses between encoded words, a
 * quoted string and bare text, and writes the address with its control bytes blanked. FormatPlain
 * joins the raw texts instead. Setters put a new copy in place of the old one, so a pointer from a
 * getter does not survive a change to that text.
 */
#include "lib/mail/address/named_address.h"

#include <cstring>

#include "lib/base/text/string_utils.h"
#include "lib/mail/encoded_word_decoder.h"
#include "lib/mail/encoded_word_encoder.h"
#include "lib/mail/header_chars.h"

namespace sorvan {

namespace {

// Taking an unsigned char keeps bytes of 0x80 and above from reaching the control test as negative
// values. A space is not in the set, so "John Smith" stays bare.
bool NeedsQuotes(unsigned char c) {
    return IsHeaderControl(c) || std::strchr("\"(),.:;<>@[\\]", c) != nullptr;
}

// What the encoded-word writer encodes: 8-bit bytes and line breaks. Other control bytes it
// leaves as they are, so they are turned into spaces like those of an unencoded name.
bool NeedsEncoding(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || c == '\r' || c == '\n') {
            return true;
        }
    }
    // A name that holds what looks like an encoded word would be decoded by readers (inside
    // quotes too), so the name read back would not be the one written: it is encoded itself.
    const std::string_view view(text);
    // The search for the closing mark starts after both opening characters, so that they cannot
    // share a question mark: "=?=" is not taken for an encoded word.
    const std::size_t open = view.find("=?");
    return open != std::string_view::npos && view.find("?=", open + 2) != std::string_view::npos;
}

std::unique_ptr<char[]> Copy(const char* text) {
    return std::unique_ptr<char[]>(StrDupNew(text));
}

std::unique_ptr<char[]> CopyPart(const char* text, std::size_t length) {
    return std::unique_ptr<char[]>(StrNDup(text, length));
}

}  // namespace

void QuoteIfNeeded(std::string& text) {
    bool needed = false;
    for (const char c : text) {
        if (NeedsQuotes(static_cast<unsigned char>(c))) {
            needed = true;
            break;
        }
    }
    if (!needed) {
        return;
    }
    std::string quoted;
    quoted.reserve(text.size() + 8);
    quoted += '"';
    // The characters escaped here are themselves in the set that forces quoting, so a text holding
    // one of them cannot leave by the early return above.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    text.swap(quoted);
}

namespace address_format {

void AppendWithoutControls(std::string& out, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        out += IsHeaderControl(static_cast<unsigned char>(*p)) ? ' ' : *p;
    }
}

void AppendPhrase(std::string& out, const char* text, bool encode, bool quote) {
    if (encode && NeedsEncoding(text)) {
        // Encoded words are never quoted: a reader would take the quotes as part of the name.
        const std::unique_ptr<char[]> words = MimeEncodeHeader(text);
        AppendWithoutControls(out, words.get());
        return;
    }
    std::string phrase;
    // Controls become spaces before the blank check and the quoting test. A name with only a tab
    // as its special byte therefore ends up unquoted, and one made of nothing but controls counts
    // as blank.
    AppendWithoutControls(phrase, text);
    if (quote && phrase.find_first_not_of(' ') == std::string::npos) {
        // A blank phrase is no phrase to a reader: "  : a@x;" would not read as a group.
        out += '"' + phrase + '"';
        return;
    }
    if (quote) {
        QuoteIfNeeded(phrase);
    }
    out += phrase;
}

}  // namespace address_format

NamedAddress::NamedAddress(const char* name, const char* address)
    : name_(Copy(name)), address_(Copy(address)) {}

// The texts are held by unique_ptr, so a copy has to duplicate them; the two objects then change
// independently.
NamedAddress::NamedAddress(const NamedAddress& other)
    : name_(Copy(other.name_.get())), address_(Copy(other.address_.get())) {}

NamedAddress& NamedAddress::operator=(const NamedAddress& other) {
    if (this != &other) {
        name_ = Copy(other.name_.get());
        address_ = Copy(other.address_.get());
    }
    return *this;
}

void NamedAddress::SetName(const char* name) {
    name_ = Copy(name);
}

void NamedAddress::SetAddress(const char* address) {
    address_ = Copy(address);
}

void NamedAddress::SetDecodedName(const char* text) {
    name_ = MimeDecodeHeader(text, false);
}

void NamedAddress::Clear() {
    name_.reset();
    address_.reset();
}

// Walks the address once, toggling on each unescaped double quote. In "a\"@b"@x the escaped quote
// is skipped as a pair, the first @ is still inside quotes, and the second is returned. A quote
// that is never closed hides every later @.
const char* NamedAddress::FindAt() const {
    if (address_ == nullptr) {
        return nullptr;
    }
    bool quoted = false;
    for (const char* p = address_.get(); *p != '\0'; ++p) {
        // A backslash as the last byte is not treated as a pair, since skipping ahead would carry
        // the loop past the terminator.
        if (quoted && *p == '\\' && p[1] != '\0') {
            ++p;  // a quoted pair: an escaped quote does not close the section
        } else if (*p == '"') {
            quoted = !quoted;
        } else if (*p == '@' && !quoted) {
            return p;
        }
    }
    return nullptr;
}

std::unique_ptr<char[]> NamedAddress::GetLocalPart() const {
    std::unique_ptr<char[]> local;
    Split(&local, nullptr);
    return local;
}

std::unique_ptr<char[]> NamedAddress::GetDomain() const {
    std::unique_ptr<char[]> domain;
    Split(nullptr, &domain);
    return domain;
}

// Either output pointer may be null when the caller wants one part only, which is how GetLocalPart
// and GetDomain use it.
void NamedAddress::Split(std::unique_ptr<char[]>* local, std::unique_ptr<char[]>* domain) const {
    const char* at = FindAt();
    if (local != nullptr) {
        *local = at == nullptr ? Copy(address_.get()) : CopyPart(address_.get(), at - address_.get());
    }
    if (domain != nullptr) {
        *domain = at == nullptr ? nullptr : Copy(at + 1);
    }
}

void NamedAddress::SetDomain(const char* domain) {
    if (address_ == nullptr) {
        return;
    }
    const char* at = FindAt();
    // The new text is complete before address_ is replaced, because `at` points into the old
    // buffer. A null domain counts as empty, so "john" becomes "john@".
    std::string text = at == nullptr
                           ? std::string(address_.get())
                           : std::string(address_.get(), static_cast<std::size_t>(at - address_.get()));
    text += '@';
    text += domain != nullptr ? domain : "";
    address_ = Copy(text.c_str());
}

std::unique_ptr<char[]> NamedAddress::QuoteLocalPart() const {
    if (address_ == nullptr) {
        return nullptr;
    }
    const char* at = FindAt();
    const std::size_t localLength = at == nullptr ? std::strlen(address_.get()) : at - address_.get();
    std::string text(address_.get(), localLength);
    // The length test keeps a lone double quote from serving as both the opening and the closing
    // one.
    const bool alreadyQuoted = localLength >= 2 && text.front() == '"' && text.back() == '"';
    if (!alreadyQuoted) {
        QuoteIfNeeded(text);
    }
    // Appends the rest from the @ on, unchanged; without an @ this points at the terminator and
    // adds nothing.
    text += address_.get() + localLength;
    return Copy(text.c_str());
}

std::unique_ptr<char[]> NamedAddress::FormatPlain() const {
    std::string text;
    // An empty name counts as absent when there is an address, so the result is the bare address
    // without angle brackets.
    if (name_ != nullptr && name_[0] != '\0' && address_ != nullptr) {
        text = std::string(name_.get()) + " <" + address_.get() + ">";
    } else if (name_ != nullptr && address_ == nullptr) {
        text = name_.get();
    } else if (address_ != nullptr) {
        text = address_.get();
    }
    return Copy(text.c_str());
}

const char* NamedAddress::Format(std::string& out, bool encode, bool quote) const {
    // An offset is kept rather than a pointer, because appending may move the buffer. The returned
    // pointer is valid only until `out` is next changed.
    const std::size_t start = out.size();
    if (name_ != nullptr && name_[0] != '\0') {
        address_format::AppendPhrase(out, name_.get(), encode, quote);
        if (address_ != nullptr) {
            out += " <";
            // The null address already consists of its brackets, so writing it again inside them
            // would give "<<>>".
            if (std::strcmp(address_.get(), "<>") != 0) {
                address_format::AppendWithoutControls(out, address_.get());
            }
            out += '>';
        }
    } else if (address_ != nullptr) {
        address_format::AppendWithoutControls(out, address_.get());
    }
    return out.c_str() + start;
}

}  // namespace sorvan
