// The submit command built from random addresses and counts: CleanSubmitAddress through the
// builder, in the code page the input picks.
//
// Input: byte 0 picks the code page, byte 1 the form, bytes 2-3 how many times the recipients
// are repeated (up to 8191, enough to pass the length limit), then addresses separated by 0xFF
// (the first the sender), each read as UTF-16LE code units.
//
// Checked beyond "no crash": the command never passes its limit; a refused append leaves it as
// it was; and an independent reader of the finished command finds the tag, the sender and every
// accepted recipient exactly as the builder said it cleaned them, each atom made only of atom
// bytes, and no line end outside a literal but the last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/transport/submit/submit_address.h"
#include "mapi/transport/submit/submit_command.h"
#include "platform/mapi/code_page.h"

namespace {

using sorvan::fuzz::Check;

bool IsAtomByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '<' || c == '>' || c == '@' || c == '_';
}

// Reads the command back, independently of the builder.
class CommandReader {
public:
    explicit CommandReader(std::string_view text) : text_(text) {}

    bool Literal(std::string_view expected) { return Take(expected); }
    // An atom or a non-synchronising literal.
    bool Address(std::string* out) {
        if (at_ < text_.size() && text_[at_] == '{') {
            const std::size_t close = text_.find("+}\r\n", at_);
            if (close == std::string_view::npos || close == at_ + 1) {
                return false;
            }
            std::size_t length = 0;
            for (std::size_t i = at_ + 1; i < close; ++i) {
                if (text_[i] < '0' || text_[i] > '9' || length > text_.size()) {
                    return false;
                }
                length = length * 10 + static_cast<std::size_t>(text_[i] - '0');
            }
            const std::size_t start = close + 4;
            if (length > text_.size() - start) {
                return false;
            }
            *out = std::string(text_.substr(start, length));
            at_ = start + length;
            return true;
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && IsAtomByte(text_[at_])) {
            ++at_;
        }
        *out = std::string(text_.substr(start, at_ - start));
        return at_ > start;
    }
    bool Number() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }
    bool AtEnd() const { return at_ == text_.size(); }
    bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

private:
    bool Take(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::u16string Utf16(const std::vector<std::uint8_t>& bytes) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    static constexpr UINT kCodePages[] = {1252, 1251, 932, 65001, 20127};
    Check(mapi::SetAnsiCodePage(kCodePages[input.Byte() % 5]));
    const bool dataForm = (input.Byte() & 1) != 0;
    const std::uint32_t repeat = 1 + ((input.Byte() | (input.Byte() << 8)) & 0x1FFF);
    std::vector<std::u16string> addresses;
    std::vector<std::uint8_t> current;
    while (!input.Empty()) {
        const std::uint8_t byte = input.Byte();
        if (byte == 0xFF) {
            addresses.push_back(Utf16(current));
            current.clear();
        } else {
            current.push_back(byte);
        }
    }
    addresses.push_back(Utf16(current));

    // CleanSubmitAddress alone: the cleaned text is a piece of the input, and the form follows
    // the atom alphabet.
    for (const std::u16string& address : addresses) {
        std::string narrow(address.begin(), address.end());
        const std::string original = narrow;
        const bool atom = sorvan::CleanSubmitAddress(narrow);
        Check(original.find(narrow) != std::string::npos);
        bool allAtom = true;
        for (const char c : narrow) {
            allAtom = allAtom && IsAtomByte(c);
        }
        Check(atom == allAtom);
    }

    sorvan::SubmitCommand command;
    std::string sender;
    if (FAILED(command.Start("A000001", addresses[0], &sender))) {
        Check(command.Text().empty());
        return 0;
    }
    std::vector<std::string> accepted;
    // Enough appends to pass the limit with addresses of a few bytes, few enough to keep runs fast.
    std::size_t appends = 0;
    for (std::uint32_t round = 0; round < repeat && appends < 30000; ++round) {
        const std::size_t acceptedBefore = accepted.size();
        for (std::size_t i = 1; i < addresses.size(); ++i) {
            const std::string_view before = command.Text();
            const std::size_t length = before.size();
            const std::string tail(before.substr(length - std::min<std::size_t>(length, 64)));
            std::string cleaned;
            ++appends;
            const HRESULT hr = command.AddRecipient(addresses[i], &cleaned);
            Check(command.Text().size() <= sorvan::SubmitCommand::kMaxLength);
            if (FAILED(hr)) {
                Check(command.Text().size() == length && command.Text().ends_with(tail));
                continue;
            }
            accepted.push_back(cleaned);
        }
        if (accepted.size() == acceptedBefore) {
            break;  // every later round would be refused the same way
        }
    }
    const HRESULT finished = dataForm ? command.FinishData(0x12345) : command.FinishMessage(1, 22, 333);
    Check(command.Text().size() <= sorvan::SubmitCommand::kMaxLength);
    if (FAILED(finished)) {
        Check(!command.Finished());
        return 0;
    }
    Check(!accepted.empty());

    CommandReader reader(command.Text());
    std::string address;
    Check(reader.Literal("A000001 VYNSUBMIT FROM "));
    Check(reader.Address(&address) && address == sender);
    Check(reader.Literal(" TO ("));
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        Check(i == 0 || reader.Literal(" "));
        Check(reader.Address(&address) && address == accepted[i]);
    }
    if (dataForm) {
        Check(reader.Literal(") DATA {74565}\r\n"));
    } else {
        Check(reader.Literal(") MESSAGE (1 22 333)\r\n"));
    }
    Check(reader.AtEnd());
    return 0;
}
