// Random restriction trees for the criteria targets: every kind of node, the tags the writer
// treats apart and a few generic ones, values mostly of the tag's own type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/protocol/criteria/restriction_builder.h"

namespace sorvan::fuzz {

using sorvan::testing::RestrictionBuilder;

// Turns fuzz bytes into a restriction tree. MakeTree picks a tag from this table and a node kind,
// calls itself for nodes that hold others, and gets the operands of content and property nodes
// from MakeValue, which draws text and binary payloads through Bytes. All of them consume the same
// Input, so what one node uses up shifts what the following nodes see.
inline constexpr ULONG kTags[] = {
    0x0037001F, 0x0037001E, 0x00390040, 0x0042001F, 0x0065001E, 0x0C1A001F, 0x0C1F001F, 0x0C150003,
    0x0E02001F, 0x0E03001E, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E090102, 0x0E1D001F,
    0x1000001F, 0x3001001F, 0x3003001E, 0x32E80014, 0x00170003, 0x0E1B000B, 0x67000002, 0x67000003,
    0x6700000B, 0x67000014, 0x67000040, 0x67000007, 0x6700001E, 0x6700001F, 0x67000102, 0x6700101F,
};

inline std::string Bytes(Input& in) {
    // Usually 0 to 7 bytes. A first byte of 23, 47 and so on up to 239 takes the other branch,
    // where the next byte doubled gives an even length up to 510.
    const std::size_t n = in.Byte() % 24 == 23 ? in.Byte() * 2u : in.Byte() % 8;
    const auto taken = in.Take(n);
    return std::string(taken.begin(), taken.end());
}

inline SPropValue* MakeValue(Input& in, RestrictionBuilder& b, ULONG tag) {
    // Mostly the tag's own type, now and then another.
    if (in.Byte() % 8 == 0) {
        // Only the value gets this tag; the node keeps the one MakeTree chose, which is how
        // mismatched types arise.
        tag = kTags[in.Byte() % std::size(kTags)];
    }
    switch (PROP_TYPE(tag)) {
        case PT_UNICODE: {
            const std::string bytes = Bytes(in);
            std::u16string text;
            // Little-endian pairs, with an odd last byte dropped and zero units skipped so the
            // text has no early terminator: 41 00 00 00 42 gives "A".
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
                // Forces a length of 36, 146 or 256, cutting longer content or padding shorter
                // content with one repeated byte.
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

inline SRestriction MakeTree(Input& in, RestrictionBuilder& b, int depth) {
    const ULONG tag = kTags[in.Byte() % std::size(kTags)];
    // Once the input is used up the node is an Exist leaf, so it cannot have children and the
    // recursion ends.
    const std::uint8_t kind = in.Empty() ? 8 : in.Byte() % 13;
    // Bounds the nesting of And, Or and Not; Sub and Comment nodes are not cut here.
    if (depth > 80 && kind <= 2) {
        return RestrictionBuilder::Exist(tag);
    }
    switch (kind) {
        case 0:
        case 1: {
            std::vector<SRestriction> children;
            // 0 to 5 children, so And and Or nodes without any occur too.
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
            // The remainder is taken before the OR: the low bits vary from 0 to 3 while
            // FL_IGNORECASE is set every time.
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
            return in.Byte() % 2 == 0 ? RestrictionBuilder::Comment() : b.Comment(MakeTree(in, b, depth + 1));
        default:
            return RestrictionBuilder::CompareProps(in.Byte() % 7, tag, tag);
    }
}

}  // namespace sorvan::fuzz
