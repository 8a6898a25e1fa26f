/*
 * Turns registry text into a tree of keys and values, and a tree back into text. Parsing runs
 * through a Reader that takes the text line by line, checks the header first, then hangs each
 * value on the key opened last; a refusal anywhere leaves the tree empty. The tree is one flat
 * ordered map from folded full path to key, not linked nodes, so the keys below a path are the run
 * of entries that begin with that path and a backslash. Writing walks that map and picks for each
 * value the most readable form that still gives back its exact type and bytes.
 */
#include "platform/win32/registry_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/win32/text_lines.h"
#include "platform/win32/utf.h"

namespace win32::registry {
namespace {

constexpr std::array<std::string_view, 4> kRoots = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                                    "HKEY_USERS"};
constexpr DWORD kRegSz = 1;
constexpr DWORD kRegBinary = 3;
constexpr DWORD kRegDword = 4;

// Folds ASCII letters only, byte for byte. The bytes of a multi-byte UTF-8 character are all 0x80
// or above and pass unchanged, so a folded text has the same length and offsets as its source,
// which SubkeyNames relies on.
char FoldChar(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                               [](char x, char y) { return FoldChar(x) == FoldChar(y); });
}

// Returns the digit's value, 0 to 15, or -1 for any other character; the callers test for the
// negative before they compute with it.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The stored bytes of a REG_SZ as the text between quotes, when they are one: UTF-16 with one
// terminator at the end and no control character, which a quoted text can carry.
bool StringDataAsText(const std::vector<BYTE>& data, std::string& text) {
    if (data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    std::u16string wide(data.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        // Each unit is stored low byte first: 61 00 becomes 0x0061.
        wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    if (wide.back() != u'\0') {
        return false;
    }
    // The terminator has to go before the scan below, which would otherwise take it for a control
    // character. A zero left inside the string is still caught there, as quoted text could not
    // bring it back.
    wide.pop_back();
    if (std::any_of(wide.begin(), wide.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; })) {
        return false;
    }
    text = Utf16ToUtf8(wide);
    return Utf8ToUtf16(text) == wide;  // no lone surrogate
}

// The inverse of StringDataAsText: UTF-16 units low byte first, then a two-byte terminator. Empty
// text gives the two zero bytes alone, not empty data.
std::vector<BYTE> TextAsStringData(std::string_view text) {
    const std::u16string wide = Utf8ToUtf16(text);
    std::vector<BYTE> data;
    data.reserve(wide.size() * 2 + 2);
    for (char16_t c : wide) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // These are the two characters ReadQuoted accepts after a backslash, so the pair must
        // change together.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

// Empty data leaves the bare prefix, which reads back as an empty list.
void AppendHex(std::string& out, std::string_view prefix, const std::vector<BYTE>& data) {
    out += prefix;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
        if (i + 1 < data.size()) {
            out += ',';
            // Breaks after every 25th byte, but only when another follows: 25 bytes stay on one
            // line, and 26 put the last one on a second line. The comma stays before the backslash
            // and the next line is indented, the shape ReadHexList takes.
            if ((i + 1) % 25 == 0) {
                out += "\\\n  ";
            }
        }
    }
}

// Good for one Run. It works on views into the caller's text without copying it, so that text must
// outlive the call.
class Reader {
public:
    Reader(std::string_view text, Tree& tree) : text_(text), tree_(tree) {}

    bool Run(std::string& error) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            text_.remove_prefix(3);
        }
        bool headerSeen = false;
        // The key that value lines go to. The pointer stays good while more keys are made, since a
        // std::map does not move its entries on insertion.
        Key* key = nullptr;
        std::string_view line;
        while (NextLine(line)) {
            if (line.empty() || line.front() == ';') {
                continue;
            }
            if (!headerSeen) {
                // The header must match exactly, case included; blank and comment lines may stand
                // before it.
                if (line != kFileHeader) {
                    return Fail(error, "not a registry file (no header)");
                }
                headerSeen = true;
                continue;
            }
            if (line.front() == '[') {
                // This also refuses a lone "[", whose last character is the bracket itself, so the
                // line has at least two characters when 2 is taken from its size below.
                if (line.back() != ']') {
                    return Fail(error, "a key line without its closing bracket");
                }
                const std::string_view path = line.substr(1, line.size() - 2);
                if (!IsValidKeyPath(path)) {
                    return Fail(error, "not a key path");
                }
                // A key named twice in the file, in whatever case, is the same key: later values
                // join or replace the earlier ones.
                key = &tree_.Create(path);
                continue;
            }
            if (key == nullptr) {
                return Fail(error, "a value before any key");
            }
            Value value;
            if (!ReadValue(line, value)) {
                return Fail(error, reason_);
            }
            key->SetValue(std::move(value));
        }
        if (!headerSeen) {
            return Fail(error, "not a registry file (no header)");
        }
        return true;
    }

private:
    // The next line without its end (LF or CR LF); false at the end of the text.
    bool NextLine(std::string_view& line) {
        if (!TakeLine(text_, line)) {
            return false;
        }
        ++lineNumber_;
        return true;
    }

    // Empties the tree, so no half-read file reaches the caller. That also ends the life of the
    // key Run points at, so Run returns right after it.
    bool Fail(std::string& error, std::string_view reason) {
        error = "line " + std::to_string(lineNumber_) + ": " + std::string(reason);
        tree_ = Tree();
        return false;
    }

    // Keeps the reason for Run, which passes it to Fail, and returns false so that a reader can
    // refuse and return in one statement. Only the pointer is kept, so the reason has to be a
    // string literal.
    bool Refuse(const char* reason) {
        reason_ = reason;
        return false;
    }

    // A quoted text from `rest`, its escapes undone; `rest` goes on after the closing quote.
    bool ReadQuoted(std::string_view& rest, std::string& text) {
        if (rest.empty() || rest.front() != '"') {
            return Refuse("a quoted text expected");
        }
        size_t at = 1;
        while (at < rest.size() && rest[at] != '"') {
            if (rest[at] == '\\') {
                if (at + 1 >= rest.size() || (rest[at + 1] != '\\' && rest[at + 1] != '"')) {
                    return Refuse("an unknown escape in a quoted text");
                }
                // Steps onto the escaped character, which is then copied without the loop
                // condition seeing it; otherwise the quote in \" would end the text.
                ++at;
            }
            text += rest[at++];
        }
        if (at >= rest.size()) {
            return Refuse("a quoted text without its closing quote");
        }
        rest.remove_prefix(at + 1);
        return true;
    }

    // Needs a line that is not empty, which Run has made sure of. A line opening with '@' leaves
    // the name empty, and an empty quoted name means the same default value.
    bool ReadValue(std::string_view line, Value& value) {
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else if (!ReadQuoted(line, value.name)) {
            return false;
        }
        if (value.name.size() > kMaxValueNameLength) {
            return Refuse("a value name longer than 16383 characters");
        }
        if (line.empty() || line.front() != '=') {
            return Refuse("'=' expected after the value name");
        }
        line.remove_prefix(1);
        if (!line.empty() && line.front() == '"') {
            std::string text;
            if (!ReadQuoted(line, text)) {
                return false;
            }
            if (!line.empty()) {
                return Refuse("text after the closing quote");
            }
            value.type = kRegSz;
            value.data = TextAsStringData(text);
            return true;
        }
        if (line.substr(0, 6) == "dword:") {
            return ReadDword(line.substr(6), value);
        }
        if (line.substr(0, 4) == "hex:") {
            value.type = kRegBinary;
            return ReadHexList(line.substr(4), value.data);
        }
        if (line.substr(0, 4) == "hex(") {
            const size_t close = line.find("):");
            // The type starts at offset 4, so a close at 4 means no digits and one past 12 means
            // more than eight. Eight hex digits are the most a 32-bit DWORD holds, so the sum
            // below cannot overflow.
            if (close == std::string_view::npos || close == 4 || close > 12) {
                return Refuse("a malformed hex(type) prefix");
            }
            DWORD type = 0;
            for (char c : line.substr(4, close - 4)) {
                const int digit = HexDigit(c);
                if (digit < 0) {
                    return Refuse("a malformed hex(type) prefix");
                }
                type = type * 16 + static_cast<DWORD>(digit);
            }
            value.type = type;
            return ReadHexList(line.substr(close + 2), value.data);
        }
        // An empty right side ends here too, as does the editor's "name"=- form for deleting a
        // value.
        return Refuse("an unknown value form");
    }

    bool ReadDword(std::string_view digits, Value& value) {
        if (digits.empty() || digits.size() > 8) {
            return Refuse("a dword of 1 to 8 hex digits expected");
        }
        DWORD number = 0;
        for (char c : digits) {
            const int digit = HexDigit(c);
            if (digit < 0) {
                return Refuse("a dword of 1 to 8 hex digits expected");
            }
            number = number * 16 + static_cast<DWORD>(digit);
        }
        value.type = kRegDword;
        // Stored low byte first, whatever the machine's own order: 0000002a becomes 2a 00 00 00.
        value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                      static_cast<BYTE>(number >> 24)};
        return true;
    }

    // Bytes "01,02,ff", a line ending in a backslash going on over the next line.
    bool ReadHexList(std::string_view list, std::vector<BYTE>& data) {
        for (;;) {
            const bool goesOn = !list.empty() && list.back() == '\\';
            if (goesOn) {
                list.remove_suffix(1);
            }
            while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) {
                list.remove_prefix(1);
            }
            size_t at = 0;
            while (at < list.size()) {
                if (list.size() - at < 2 || HexDigit(list[at]) < 0 || HexDigit(list[at + 1]) < 0) {
                    return Refuse("a hex byte expected");
                }
                data.push_back(static_cast<BYTE>(HexDigit(list[at]) * 16 + HexDigit(list[at + 1])));
                at += 2;
                if (at < list.size()) {
                    if (list[at] != ',') {
                        return Refuse("',' expected between hex bytes");
                    }
                    ++at;
                    // A comma at the end of a line is right only when the list goes on.
                    if (at == list.size() && !goesOn) {
                        return Refuse("a hex list ending in ','");
                    }
                }
            }
            if (!goesOn) {
                return true;
            }
            if (!NextLine(list)) {
                return Refuse("a hex list going on past the end of the file");
            }
        }
    }

    std::string_view text_;
    Tree& tree_;
    size_t lineNumber_ = 0;
    const char* reason_ = "";
};

}  // namespace

// Returns a pointer into `values`, which holds only until a value is added or removed.
Value* Key::FindValue(std::string_view name) {
    for (Value& value : values) {
        if (EqualFolded(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

// Replacing keeps the old value's place and the case of its name; only the type and data change.
// Looking first is what keeps names unique without regard to case.
void Key::SetValue(Value value) {
    if (Value* existing = FindValue(value.name)) {
        existing->type = value.type;
        existing->data = std::move(value.data);
        return;
    }
    values.push_back(std::move(value));
}

bool Key::DeleteValue(std::string_view name) {
    const auto found =
        std::find_if(values.begin(), values.end(), [&](const Value& value) { return EqualFolded(value.name, name); });
    if (found == values.end()) {
        return false;
    }
    values.erase(found);
    return true;
}

std::string FoldPath(std::string_view path) {
    std::string folded(path);
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldChar);
    return folded;
}

bool IsValidKeyPath(std::string_view path) {
    const size_t rootEnd = path.find('\\');
    const std::string_view root = path.substr(0, rootEnd);
    if (std::none_of(kRoots.begin(), kRoots.end(), [&](std::string_view known) { return EqualFolded(root, known); })) {
        return false;
    }
    if (rootEnd == std::string_view::npos) {
        return true;
    }
    std::string_view rest = path.substr(rootEnd + 1);
    // `depth` counts components below the root, so the 512th still passes and the 513th refuses
    // the path. An empty component covers both a doubled backslash and one at the end of the path.
    for (size_t depth = 1;; ++depth) {
        const size_t end = rest.find('\\');
        const std::string_view component = rest.substr(0, end);
        if (component.empty() || component.size() > kMaxKeyNameLength || depth > kMaxKeyDepth) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(end + 1);
    }
}

Key* Tree::Find(std::string_view path) {
    const auto found = keys_.find(FoldPath(path));
    return found == keys_.end() ? nullptr : &found->second;
}

const Key* Tree::Find(std::string_view path) const {
    const auto found = keys_.find(FoldPath(path));
    return found == keys_.end() ? nullptr : &found->second;
}

// Takes the path as it is given; the Reader checks it with IsValidKeyPath first. For A\B\C it
// makes A, then A\B, then the whole path.
Key& Tree::Create(std::string_view path, bool* created) {
    const auto make = [this](std::string_view keyPath) {
        auto [entry, inserted] = keys_.try_emplace(FoldPath(keyPath));
        // Only a new entry gets its path, so a key keeps the case of its first mention when it is
        // named again in another.
        if (inserted) {
            entry->second.path = std::string(keyPath);
        }
        return std::pair<Key*, bool>(&entry->second, inserted);
    };
    // The keys above are made here, each once: through Create each would make the ones above it
    // again, and a path of a few dozen levels from a hostile file would take time doubling per level.
    for (size_t end = path.find('\\'); end != std::string_view::npos; end = path.find('\\', end + 1)) {
        make(path.substr(0, end));
    }
    // `created` speaks for this last key alone, not for keys made above it.
    const auto [key, inserted] = make(path);
    if (created != nullptr) {
        *created = inserted;
    }
    return *key;
}

bool Tree::DeleteTree(std::string_view path) {
    const std::string folded = FoldPath(path);
    const auto found = keys_.find(folded);
    if (found == keys_.end()) {
        return false;
    }
    keys_.erase(found);
    // The backslash keeps siblings out: "A\" begins "A\B" but not "AB". The key itself was erased
    // on its own because siblings can sort between it and its subkeys: "A", "AB", "A\B".
    const std::string below = folded + '\\';
    auto at = keys_.lower_bound(below);
    while (at != keys_.end() && at->first.compare(0, below.size(), below) == 0) {
        at = keys_.erase(at);
    }
    return true;
}

std::vector<std::string> Tree::SubkeyNames(std::string_view path) const {
    const std::string below = FoldPath(path) + '\\';
    std::vector<std::string> names;
    for (auto at = keys_.lower_bound(below); at != keys_.end() && at->first.compare(0, below.size(), below) == 0;
         ++at) {
        // A further backslash after the prefix marks a deeper descendant, which is passed over.
        if (at->first.find('\\', below.size()) == std::string::npos) {
            names.push_back(at->second.path.substr(below.size()));
        }
    }
    return names;
}

bool Tree::HasSubkeys(std::string_view path) const {
    const std::string below = FoldPath(path) + '\\';
    // If any key begins with the prefix, the first entry not below it does, so one look is enough.
    const auto at = keys_.lower_bound(below);
    return at != keys_.end() && at->first.compare(0, below.size(), below) == 0;
}

bool ParseRegistryText(std::string_view text, Tree& tree, std::string& error) {
    tree = Tree();
    return Reader(text, tree).Run(error);
}

std::string WriteRegistryText(const Tree& tree) {
    std::string out(kFileHeader);
    out += "\n";
    // A path sorts before every longer path that begins with it, so a key is written ahead of its
    // subkeys.
    for (const auto& [folded, key] : tree.Keys()) {
        out += "\n[" + key.path + "]\n";
        for (const Value& value : key.values) {
            if (value.name.empty()) {
                out += '@';
            } else {
                AppendQuoted(out, value.name);
            }
            out += '=';
            std::string text;
            if (value.type == kRegSz && StringDataAsText(value.data, text)) {
                AppendQuoted(out, text);
            } else if (value.type == kRegDword && value.data.size() == 4) {
                char digits[16];
                // Highest byte first, the reverse of ReadDword: 01 02 03 04 is written as
                // 04030201.
                std::snprintf(digits, sizeof digits, "dword:%02x%02x%02x%02x", value.data[3], value.data[2],
                              value.data[1], value.data[0]);
                out += digits;
            } else if (value.type == kRegBinary) {
                AppendHex(out, "hex:", value.data);
            } else {
                // Takes all other types, and also strings that quotes cannot carry, as hex(1), and
                // dwords that are not four bytes long, as hex(4), so no bytes are lost.
                char prefix[24];
                std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
                AppendHex(out, prefix, value.data);
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace win32::registry
