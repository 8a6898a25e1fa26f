// One mailbox of an address header: a display name and an address, and the text forms of both.
//
// Names are UTF-8 (decoded from RFC 2047 words when they come from a parser); addresses are kept
// as they were written: a local part, "@" and a domain, a bare local part, or "<>". Texts are
// owned copies; an absent text is null.
#pragma once

#include <memory>
#include <string>

namespace sorvan {

// Puts `text` in double quotes, with a backslash before every double quote and backslash, when
// it holds a control byte or one of the specials "(),.:;<>@[\] and the double quote. Anything
// else (an empty text, spaces, bytes of 0x80 and above) is left as it is. The FETCH reply
// parser passes every display name it reads through it.
void QuoteIfNeeded(std::string& text);

class NamedAddress {
public:
    NamedAddress() = default;
    // Copies both texts; null stays absent.
    NamedAddress(const char* name, const char* address);
    NamedAddress(const NamedAddress& other);
    NamedAddress& operator=(const NamedAddress& other);
    NamedAddress(NamedAddress&&) noexcept = default;
    NamedAddress& operator=(NamedAddress&&) noexcept = default;

    // Null when absent.
    const char* GetName() const { return name_.get(); }
    const char* GetAddress() const { return address_.get(); }
    // Replace the text by a copy (null makes it absent).
    void SetName(const char* name);
    void SetAddress(const char* address);
    // Replaces the name by `text` with its encoded words decoded (null makes it absent).
    void SetDecodedName(const char* text);
    void Clear();

    // The "@" between local part and domain: the first one outside a quoted section of the
    // address. Null when there is none or no address.
    const char* FindAt() const;
    // New texts; null where the part is absent (a missing "@" makes the whole address the local
    // part and leaves the domain absent).
    std::unique_ptr<char[]> GetLocalPart() const;
    std::unique_ptr<char[]> GetDomain() const;
    void Split(std::unique_ptr<char[]>* local, std::unique_ptr<char[]>* domain) const;
    // Replaces what follows the "@", or appends "@" and the domain; nothing without an address.
    void SetDomain(const char* domain);
    // The address with its local part quoted where QuoteIfNeeded would; a local part that is
    // already a quoted string is left as it is. Null without an address.
    std::unique_ptr<char[]> QuoteLocalPart() const;
    // `name <address>`, the name alone, the address alone or "", with no quoting or encoding.
    std::unique_ptr<char[]> FormatPlain() const;

    // Appends the mailbox as header text to `out` and returns the first appended byte. The name
    // goes as AppendPhrase writes it. The text appended never holds a control byte: one left in
    // a name or address would end the header line it is written on (or start a new field), so
    // it becomes a space unless the name is encoded.
    const char* Format(std::string& out, bool encode, bool quote) const;

private:
    std::unique_ptr<char[]> name_;
    std::unique_ptr<char[]> address_;
};

namespace address_format {

// Appends a display name or a group name as a phrase: encoded words when `encode` is set and the
// text holds 8-bit bytes or a line break; otherwise with control bytes turned into spaces, then
// quoted when `quote` is set (a blank or empty phrase always, as `""` or `"  "`).
void AppendPhrase(std::string& out, const char* text, bool encode, bool quote);

// Appends `text` with every control byte turned into a space.
void AppendWithoutControls(std::string& out, const char* text);

}  // namespace address_format

}  // namespace sorvan
