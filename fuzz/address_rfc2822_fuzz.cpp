// RFC 2822 address lists from hostile input, and the round trip of what parses: the list that
// Format writes (with and without encoded words) holds no control byte and reads back, as one
// field, to the same groups, names and addresses, compared as Folded says. Each address read
// splits at its first "@" outside a quoted section (a backslash in one escapes the next byte):
// the local part before it, the domain after it, the whole address as the local part when there
// is none, as the part getters give them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/mail/address/mail_address_list.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
}

// Names: control bytes as spaces, blank runs folded, trimmed. Addresses: control bytes as
// spaces, blank runs in quoted sections folded and those outside dropped, as the reader does.
std::string Folded(const char* text, bool isName) {
    std::string folded;
    if (text == nullptr) {
        return folded;
    }
    bool quoted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const bool blank = IsBlank(*p);
        if (!isName) {
            if (quoted && *p == '\\' && p[1] != '\0') {
                folded += *p++;
                folded += IsBlank(*p) ? ' ' : *p;
                continue;
            }
            quoted = *p == '"' ? !quoted : quoted;
            if (!blank) {
                folded += *p;
            } else if (quoted && folded.back() != ' ') {
                folded += ' ';
            }
        } else if (!blank) {
            folded += *p;
        } else if (!folded.empty() && folded.back() != ' ') {
            folded += ' ';
        }
    }
    if (isName && !folded.empty() && folded.back() == ' ') {
        folded.pop_back();
    }
    return folded;
}

std::string Describe(const MailAddressList& list) {
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        text += address->IsGroup() ? "G" + Folded(address->GetName(), true) + "{" : "";
        for (int k = 0; k < address->GetCount(); ++k) {
            const NamedAddress* record = address->GetMember(k);
            text += Folded(record->GetName(), true) + "|" + Folded(record->GetAddress(), false) + ";";
        }
        text += address->IsGroup() ? "}" : "";
    }
    return text;
}

bool Holds(const char* text, const char* what) {
    return text != nullptr && std::strstr(text, what) != nullptr;
}

bool HoldsEightBit(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            return true;
        }
    }
    return false;
}

// What our own reader can take back by design. A name holding "=?" is decoded again (as every
// reader does); unencoded, a name of 8-bit bytes is refused; encoded, a group name with a line
// break or with what looks like an encoded word was encoded, and group names are not decoded.
bool ReadsBack(const MailAddressList& list, bool encode) {
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        const char* group = address->GetName();
        if (encode && (Holds(group, "\r") || Holds(group, "\n") || Holds(group, "=?"))) {
            return false;
        }
        for (int k = 0; k < address->GetCount(); ++k) {
            const char* name = address->GetMember(k)->GetName();
            if (Holds(name, "=?") || (!encode && HoldsEightBit(name))) {
                return false;
            }
        }
    }
    return true;
}

std::string Text(const std::unique_ptr<char[]>& part) {
    return part == nullptr ? std::string("<none>") : std::string(part.get());
}

void CheckSplit(const MailAddressList& list) {
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        for (int k = 0; k < address->GetCount(); ++k) {
            const NamedAddress* record = address->GetMember(k);
            std::unique_ptr<char[]> local;
            std::unique_ptr<char[]> domain;
            record->Split(&local, &domain);
            Check(Text(local) == Text(record->GetLocalPart()) && Text(domain) == Text(record->GetDomain()));
            const char* whole = record->GetAddress();
            if (whole == nullptr) {
                Check(local == nullptr && domain == nullptr);
                continue;
            }
            const std::string text(whole);
            std::size_t at = std::string::npos;
            bool quoted = false;
            for (std::size_t p = 0; p < text.size(); ++p) {
                if (quoted && text[p] == '\\' && p + 1 < text.size()) {
                    ++p;
                } else if (text[p] == '"') {
                    quoted = !quoted;
                } else if (text[p] == '@' && !quoted) {
                    at = p;
                    break;
                }
            }
            Check(local != nullptr && Text(local) == text.substr(0, at));
            Check(at == std::string::npos ? domain == nullptr : Text(domain) == text.substr(at + 1));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MailAddressList list;
    if (list.ParseRfc2822(text.c_str(), true) != 0) {
        return 0;
    }
    CheckSplit(list);
    const std::string original = Describe(list);
    for (const bool encode : {false, true}) {
        const std::string formatted = list.Format(encode, list.Count());
        for (const char c : formatted) {
            Check(!IsBlank(c) || c == ' ');
        }
        if (list.Count() == 0 || !ReadsBack(list, encode)) {
            continue;
        }
        MailAddressList again;
        Check(again.ParseRfc2822(formatted.c_str(), true) == 0);
        Check(Describe(again) == original);
    }
    return 0;
}
