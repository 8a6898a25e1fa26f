#include "lib/base/codec/mailbox_name.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/text/char_classes_internal.h"

namespace sorvan {

namespace {

bool IsPrintable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

bool IsReserved(unsigned char c) {
    return c == '"' || c == '%' || c == '*' || c == '~';
}

bool IsAllBlank(const char* name, std::int32_t length) {
    for (std::int32_t i = 0; i < length; ++i) {
        if (!IsBlank(name[i])) {
            return false;
        }
    }
    return true;
}

// Modified base64 has ',' where base64 has '/'. A '/' is no digit here: the server reads it as a
// hierarchy separator.
bool IsModifiedBase64Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// The six bits of a modified base64 digit.
unsigned ModifiedBase64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : 63;
}

// What the walk over a name does where the name is not acceptable: the check stops at the
// first fault, the repair mends it in place and goes on.
class NameWalk {
public:
    // `repair` null: check only.
    NameWalk(const char* name, std::int32_t length, char* repair, char reserved, char separator, char fill)
        : name_(name),
          length_(length),
          out_(repair),
          reserved_(reserved),
          separator_(separator),
          fill_(fill) {}

    // True when the name was acceptable as it was.
    bool Run();

private:
    // Records a fault; false when the walk must stop (check mode).
    bool Fault() {
        clean_ = false;
        return out_ != nullptr;
    }
    void Put(std::int32_t at, char c) { out_[at] = c; }
    void Fill(std::int32_t from, std::int32_t to) { std::memset(out_ + from, fill_, to - from); }
    bool Separator(std::int32_t at);
    // The run that started at `runStart` (the character after its '&') is closed by the '-' at
    // `at`.
    bool CloseRun(std::int32_t runStart, std::int32_t at, bool runBad);

    const char* name_;
    std::int32_t length_;
    char* out_;
    char reserved_;
    char separator_;
    char fill_;
    bool clean_ = true;
    std::int32_t levels_ = 0;
    std::int32_t lastSeparator_ = -2;
};

bool NameWalk::Separator(std::int32_t at) {
    // Consecutive separators make one level, and a leading one opens none. The previous
    // separator's position is kept because the repair may have overwritten it already.
    const bool opensLevel = at > 0 && lastSeparator_ != at - 1;
    lastSeparator_ = at;
    if (opensLevel) {
        ++levels_;
    }
    if (out_ == nullptr || levels_ < kMailboxDepthLimit) {
        return true;
    }
    Put(at, separator_);
    return Fault();
}

bool NameWalk::CloseRun(std::int32_t runStart, std::int32_t at, bool runBad) {
    const bool nextOpensRun =
        at + 1 < length_ && name_[at + 1] == '&' && !(at + 2 < length_ && name_[at + 2] == '-');
    if (!runBad && !nextOpensRun && IsValidEncodedRun(name_ + runStart, at - runStart)) {
        return true;
    }
    if (out_ != nullptr) {
        Fill(runStart - 1, at + 1);
    }
    return Fault();
}

bool NameWalk::Run() {
    if (IsAllBlank(name_, length_)) {
        if (!Fault()) {
            return false;
        }
        Put(length_ - 1, reserved_);
    }
    bool inRun = false;
    bool runBad = false;
    std::int32_t runStart = 0;
    std::int32_t i = 0;
    while (i < length_) {
        const unsigned char c = static_cast<unsigned char>(name_[i]);
        const bool forbidden = IsReserved(c) || !IsPrintable(c);
        if (inRun) {
            if (c == '-') {
                if (!CloseRun(runStart, i, runBad)) {
                    return false;
                }
                inRun = false;
            } else if (forbidden || c == '=') {
                if (!Fault()) {
                    return false;
                }
                runBad = true;
            }
            ++i;
            continue;
        }
        if (forbidden) {
            if (!Fault()) {
                return false;
            }
            Put(i, reserved_);
            ++i;
            continue;
        }
        if (c == '/') {
            if (!Separator(i)) {
                return false;
            }
            ++i;
            continue;
        }
        if (c != '&') {
            ++i;
            continue;
        }
        // The character after '&' goes with it: '-' makes the escaped ampersand, anything else
        // is the first character of a run, which the run's decoding judges.
        if (i + 1 < length_ && name_[i + 1] != '-') {
            inRun = true;
            runBad = false;
            runStart = i + 1;
        } else if (i + 1 == length_) {
            // A lone '&' at the end is a run opened and never closed.
            inRun = true;
            runBad = true;
            runStart = i + 1;
        }
        i += 2;
    }
    if (inRun) {
        if (!Fault()) {
            return false;
        }
        Fill(runStart - 1, length_);
    }
    return clean_;
}

}  // namespace

bool IsValidEncodedRun(const char* run, std::int32_t length) {
    if (run == nullptr || length <= 0 || length >= kMailboxNameLimit) {
        return false;
    }
    // The base64 decoder skips line breaks and knows no ','; every character is checked here
    // and ',' turned into '/' for it, the first one of the run included.
    std::string text(run, static_cast<std::size_t>(length));
    for (char& c : text) {
        if (!IsModifiedBase64Char(static_cast<unsigned char>(c))) {
            return false;
        }
        if (c == ',') {
            c = '/';
        }
    }
    std::int32_t decoded = length * 3 / 4 + 1;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(decoded));
    if (Base64DecodeUnpadded(text.data(), length, bytes.data(), &decoded, true) != 0 || decoded % 2 != 0) {
        return false;
    }
    // The bits of the last digit that make no byte must be zero: otherwise "&AOQ-" and "&AOR-"
    // would both spell the same name.
    const std::int64_t spare = std::int64_t{length} * 6 - std::int64_t{decoded} * 8;
    if (spare >= 6 || (spare > 0 && (ModifiedBase64Value(static_cast<unsigned char>(run[length - 1])) &
                                     ((1u << spare) - 1)) != 0)) {
        return false;
    }
    bool awaitingLowSurrogate = false;
    for (std::int32_t i = 0; i < decoded; i += 2) {
        const std::uint32_t unit = static_cast<std::uint32_t>(bytes[i]) << 8 | bytes[i + 1];
        // Characters that can be written directly must be, or the same name has two spellings;
        // U+0000 would end the name on the server.
        if (unit == 0 || (unit <= 0xFF && (unit == '&' || IsPrintable(static_cast<unsigned char>(unit))))) {
            return false;
        }
        if (awaitingLowSurrogate != IsLowSurrogate(unit)) {
            return false;
        }
        awaitingLowSurrogate = IsHighSurrogate(unit);
    }
    return !awaitingLowSurrogate;
}

bool IsValidMailboxName(const char* name, std::int32_t length) {
    if (name == nullptr || length <= 0 || length >= kMailboxNameLimit) {
        return false;
    }
    return NameWalk(name, length, nullptr, 0, 0, 0).Run();
}

bool RepairMailboxName(char* name, std::int32_t length, char reserved, char separator, char fill) {
    if (name == nullptr) {
        return false;
    }
    if (length < 0) {
        length = static_cast<std::int32_t>(strnlen(name, kMailboxNameLimit));
    }
    bool cut = false;
    if (length >= kMailboxNameLimit) {
        length = kMailboxNameLimit - 1;
        name[length] = '\0';
        cut = true;
    }
    if (length == 0) {
        return false;
    }
    const bool clean = NameWalk(name, length, name, reserved, separator, fill).Run();
    return clean && !cut;
}

}  // namespace sorvan
