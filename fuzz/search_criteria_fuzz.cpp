// Random restriction trees through the search criteria writer (and the sort writer's search form):
// whatever the tree, the writer either refuses it with MAPI_E_TOO_COMPLEX and leaves the buffer
// as it was, or writes well-formed criteria: literals whose counts match the bytes that follow,
// parentheses that balance, single blanks only between criteria, no control byte outside a
// literal, and a size bounded by the tree's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "mapi/protocol/criteria/restriction_builder.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/criteria/sort_criteria_writer.h"

namespace {

using sorvan::fuzz::Check;
using sorvan::fuzz::Input;
using sorvan::testing::RestrictionBuilder;

constexpr ULONG kTags[] = {
    0x0037001F, 0x0037001E, 0x00390040, 0x0042001F, 0x0065001E, 0x0C1A001F, 0x0C1F001F, 0x0C150003,
    0x0E02001F, 0x0E03001E, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E090102, 0x0E1D001F,
    0x1000001F, 0x3001001F, 0x3003001E, 0x32E80014, 0x00170003, 0x0E1B000B, 0x67000002, 0x67000003,
    0x6700000B, 0x67000014, 0x67000040, 0x67000007, 0x6700001E, 0x6700001F, 0x67000102, 0x6700101F,
};

std::string Bytes(Input& in) {
    const std::size_t n = in.Byte() % 24 == 23 ? in.Byte() * 2u : in.Byte() % 8;
    const auto taken = in.Take(n);
    return std::string(taken.begin(), taken.end());
}

SPropValue* MakeValue(Input& in, RestrictionBuilder& b, ULONG tag) {
    // Mostly the tag's own type, now and then another.
    if (in.Byte() % 8 == 0) {
        tag = kTags[in.Byte() % std::size(kTags)];
    }
    switch (PROP_TYPE(tag)) {
        case PT_UNICODE: {
            const std::string bytes = Bytes(in);
            std::u16string text;
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                const char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                         static_cast<std::uint8_t>(bytes[i + 1]) << 8);
                if (c != 0) {
                    text += c;
                }
            }
            return b.Unicode(tag, text);
        }
        case PT_STRING8: {
            std::string text = Bytes(in);
            std::erase(text, '\0');
            return b.Ansi(tag, text);
        }
        case PT_BINARY: {
            std::string bytes = Bytes(in);
            if (in.Byte() % 4 == 0) {
                bytes.resize(36 + in.Byte() % 3 * 110, static_cast<char>(in.Byte()));
            }
            return b.Binary(tag, bytes);
        }
        case PT_I2:
            return b.Short(tag, static_cast<short>(in.Word()));
        case PT_BOOLEAN:
            return b.Boolean(tag, in.Byte() & 1);
        case PT_I8:
        case PT_SYSTIME:
        case PT_APPTIME:
            return b.Quad(tag, static_cast<std::int64_t>(std::uint64_t{in.Word()} << 32 | in.Word()));
        default:
            return b.Long(tag, in.Word());
    }
}

SRestriction MakeTree(Input& in, RestrictionBuilder& b, int depth) {
    const ULONG tag = kTags[in.Byte() % std::size(kTags)];
    const std::uint8_t kind = in.Empty() ? 8 : in.Byte() % 13;
    if (depth > 80 && kind <= 2) {
        return RestrictionBuilder::Exist(tag);
    }
    switch (kind) {
        case 0:
        case 1: {
            std::vector<SRestriction> children;
            const int count = in.Byte() % 6;
            for (int i = 0; i < count; ++i) {
                children.push_back(MakeTree(in, b, depth + 1));
            }
            return kind == 0 ? b.And(std::move(children)) : b.Or(std::move(children));
        }
        case 2:
            return b.Not(MakeTree(in, b, depth + 1));
        case 3:
        case 4:
            return b.Content(tag, MakeValue(in, b, tag), in.Byte() % 4 | FL_IGNORECASE);
        case 5:
        case 6:
            return b.Property(in.Byte() % 8, tag, MakeValue(in, b, tag));
        case 7:
            return RestrictionBuilder::Bitmask(in.Byte() % 3, tag,
                                               in.Byte() % 4 == 0 ? in.Byte() % 10 : in.Word());
        case 8:
            return RestrictionBuilder::Exist(tag);
        case 9:
            return b.Sub(in.Byte() % 4 == 0 ? 0x0E13000D : 0x0E12000D, MakeTree(in, b, depth + 1));
        case 10:
            return RestrictionBuilder::Size(in.Byte() % 7, tag, in.Word());
        case 11:
            return RestrictionBuilder::Comment();
        default:
            return RestrictionBuilder::CompareProps(in.Byte() % 7, tag, tag);
    }
}

// Literals, parentheses, blanks and bytes of the criteria text.
void CheckWellFormed(std::string_view text) {
    Check(!text.empty());
    int depth = 0;
    char previous = '\0';
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            std::size_t end = i + 1;
            std::uint64_t count = 0;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9' && count < (1ULL << 40)) {
                count = count * 10 + static_cast<unsigned>(text[end] - '0');
                ++end;
            }
            Check(end > i + 1 && text.substr(end, 4) == "+}\r\n");
            end += 4;
            Check(count <= text.size() - end);
            i = end + count;
            previous = 'x';
            continue;
        }
        Check(c >= 0x20 && c < 0x7F);
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            Check(depth > 0 && previous != ' ' && previous != '(');
            --depth;
        } else if (c == ' ') {
            Check(previous != ' ' && previous != '(' && previous != '\0');
        }
        previous = c;
        ++i;
    }
    Check(depth == 0 && previous != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    RestrictionBuilder b;
    const SRestriction root = MakeTree(in, b, 0);

    sorvan::CommandBuffer buffer;
    buffer.Init();
    buffer.Append("A1 UID SEARCH ");
    sorvan::SearchCriteriaWriter writer;
    writer.Init(&buffer);
    const HRESULT hr = sorvan::RestrictionToSearchCriteria(&writer, &root);
    Check(hr == S_OK || hr == MAPI_E_TOO_COMPLEX);
    if (hr != S_OK) {
        Check(buffer.Text() == "A1 UID SEARCH ");
    } else {
        const std::string_view criteria = buffer.Text().substr(14);
        CheckWellFormed(criteria);
        // Every node costs at least one input byte; a value is written at most three times (the
        // recipient keys), each of its bytes at most three times over (UTF-8 of a UTF-16 unit).
        Check(criteria.size() <= 128 * (size + 1) + 9 * size);
    }

    // The sort command's search form: the same criteria inside the character set and the extra.
    sorvan::CommandBuffer sort;
    sort.Init();
    sorvan::CommandBuffer extra;
    extra.Init();
    extra.Append("UNDELETED");
    sorvan::SortCriteriaWriter sorter = sorvan::SortCriteriaWriter::Begin(&sort);
    const HRESULT sortHr = sorter.AppendSearch(&root, extra);
    Check(sortHr == hr);
    Check(sortHr == S_OK
              ? sort.Text() == " UID SORT  UTF-8 (" + std::string(buffer.Text().substr(14)) + " UNDELETED)"
              : sort.Text() == " UID SORT ");
    return 0;
}
