#include "lib/base/codec/rtf_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/codec/compressed_rtf.h"

namespace sorvan {
namespace {

// The tokens of `rtf` in a compact form: "{", "}", "\word", "\word=N", "sym:c", "hex:N", "text:...",
// "bin:...", space separated.
std::string Tokens(std::string_view rtf) {
    RtfTokenizer tokenizer(rtf);
    std::string out;
    for (RtfToken token = tokenizer.Next(); token.kind != RtfToken::Kind::kEnd; token = tokenizer.Next()) {
        if (!out.empty()) {
            out += ' ';
        }
        switch (token.kind) {
            case RtfToken::Kind::kGroupStart:
                out += '{';
                break;
            case RtfToken::Kind::kGroupEnd:
                out += '}';
                break;
            case RtfToken::Kind::kWord:
                out += "\\" + std::string(token.text);
                if (token.hasParameter) {
                    out += "=" + std::to_string(token.parameter);
                }
                break;
            case RtfToken::Kind::kSymbol:
                out += token.symbol == 0 ? std::string("sym:none") : "sym:" + std::string(1, token.symbol);
                break;
            case RtfToken::Kind::kHexByte:
                out += "hex:" + std::to_string(token.byte);
                break;
            case RtfToken::Kind::kText:
                out += "text:" + std::string(token.text);
                break;
            case RtfToken::Kind::kBinary:
                out += "bin:" + std::string(token.text);
                break;
            case RtfToken::Kind::kEnd:
                break;
        }
    }
    return out;
}

TEST(RtfTokenizerTest, SplitsControlWordsEscapesAndData) {
    struct Case {
        std::string rtf;
        std::string tokens;
    };
    const Case cases[] = {
        {"{\\rtf1\\ansi hello}", "{ \\rtf=1 \\ansi text:hello }"},
        // One blank delimits a word and is not text; the next one is.
        {"\\b  x", "\\b text: x"},
        {"\\li-120\\fi-x", "\\li=-120 \\fi text:-x"},
        {"\\u-4096?", "\\u=-4096 text:?"},
        // Parameters saturate instead of overflowing.
        {"\\x99999999999999999999 ", "\\x=2147483647"},
        {"\\x-99999999999999999999", "\\x=-2147483648"},
        {"\\'e9\\'zz", "hex:233 hex:0"},
        // A cut escape takes what follows, a backslash counting as 0.
        {"\\'4\\x", "hex:64 text:x"},
        {"\\'4", "hex:4"},
        {"\\", "sym:none"},
        {"\\*\\~\\-\\{", "sym:* sym:~ sym:- sym:{"},
        {"a\r\nb\n", "text:a text:b"},
        // \bin's data is taken by count: braces and backslashes in it are data.
        {"\\bin3 {\\}x", "bin:{\\} text:x"},
        {"\\bin5 ab", "bin:ab"},
        {"\\bin0 ab", "\\bin=0 text:ab"},
        {"\\bin-3 ab", "\\bin=-3 text:ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tokens(c.rtf), c.tokens) << c.rtf;
    }
}

// RtfToText reads through the same tokenizer: \bin data is never text, even when it holds braces
// or letters.
TEST(RtfTokenizerTest, RtfToTextSkipsBinaryData) {
    const std::string rtf = "{\\rtf1 a{\\pict\\bin4 }}}}}b\\bin2 zzc}";
    std::string text(rtf.size() + 1, '\0');
    auto size = static_cast<std::int32_t>(text.size());
    ASSERT_EQ(RtfToText(text.data(), &size, rtf.data(), static_cast<std::uint32_t>(rtf.size())), 0);
    EXPECT_EQ(text.substr(0, static_cast<std::size_t>(size) - 1), "abc");
}

}  // namespace
}  // namespace sorvan
