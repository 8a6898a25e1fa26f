/*
 * Checks decoding and encoding against hand-written rules, recorded results of Python's urllib and
 * a round trip over the non-zero bytes. The decoding tables go through one helper that makes a
 * writable copy and compares the returned length with the text's own. The recorded results are
 * constants, so the tests run without Python.
 */
#include "lib/base/text/url_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sorvan {
namespace {

std::string Decoded(const char* text) {
    std::string buffer = text;
    // The decoder writes into its argument, so it works on the string's own buffer; the string
    // keeps its old size until it is cut below.
    const std::size_t length = UrlDecodeInPlace(buffer.data());
    // Holds just for inputs without "%00", since a decoded zero byte would stop strlen early.
    EXPECT_EQ(length, std::strlen(buffer.c_str())) << text;
    return buffer.substr(0, length);
}

TEST(UrlDecodeTest, Rules) {
    struct Case {
        const char* encoded;
        const char* decoded;
    };
    const Case cases[] = {
        {"a+b%41%4", "a bA%4"},  // a lone digit after the last '%': the tail stays
        {"%", "%"},
        {"ab%", "ab%"},
        {"%+", "%+"},        // decoding has ended: this '+' stays too
        {"%zz%41", "%zzA"},  // an invalid digit keeps the '%' and goes on
        {"%4z", "%4z"},
        {"%%41", "%A"},
        {"%7e%7E", "~~"},
        {"%c3%A9", "\xC3\xA9"},
        {"+++", "   "},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decoded(c.encoded), c.decoded) << c.encoded;
    }
    EXPECT_EQ(UrlDecodeInPlace(nullptr), 0u);
}

TEST(UrlDecodeTest, AgreesWithPythonUnquote) {
    // Expected texts from Python 3: urllib.parse.unquote_to_bytes(s.replace(b'+', b' ')), random
    // texts of escapes valid and broken (seed 20240611).
    struct Case {
        const char* encoded;
        const char* decoded;
    };
    // Texts such as "%4G" and "%%" check that a broken escape gives up the '%' alone and that a
    // valid one right after it still decodes.
    const Case cases[] = {
        {"%207%4G%G1", " 7%4G%G1"},
        {"Z7", "Z7"},
        {"%41%2b", "A+"},
        {"%7e %", "~ %"},
        {"%4GZ%G1", "%4GZ%G1"},
        {"%", "%"},
        {"%4G%f", "%4G%f"},
        {"%20%%", " %%"},
        {"% aZa%4G", "% aZa%4G"},
        {"%2b%20Z%41Z %f", "+ ZAZ %f"},
        {"%2b%20%2b", "+ +"},
        {"a%41%20", "aA "},
        {"%%%41%4G%20%7eZ", "%%A%4G ~Z"},
        {"%e9a",
         "\xE9"
         "a"},
        {"%%4G7%7e%41%4", "%%4G7~A%4"},
        {"%417aa%G1", "A7aa%G1"},
        {"%4GZ%2b+%7e%", "%4GZ+ ~%"},
        {"%2b", "+"},
        {"7+", "7 "},
        {"Z%41+", "ZA "},
        {"", ""},
        {"%2077%G1%41 ", " 77%G1A "},
        {"  %4", "  %4"},
        {"%4G%4G%%%%%41%4", "%4G%4G%%%%A%4"},
        {"Z%%%C3%A9%C3%A9%", "Z%%\xC3\xA9\xC3\xA9%"},
        {"%7e%20+%7e%41", "~  ~A"},
        {"777%4GaZ", "777%4GaZ"},
        {"%4G%7e%%%f", "%4G~%%%f"},
        {"%C3%A9%4", "\xC3\xA9%4"},
        {"7%7eZ", "7~Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decoded(c.encoded), c.decoded) << c.encoded;
    }
}

TEST(UrlDecodeTest, AnEscapedZeroByteCountsInTheLength) {
    // An array rather than a pointer to the literal, because the decoder writes to it: 'a', 0 and
    // 'b' end up in the first three places.
    char text[] = "a%00b";
    EXPECT_EQ(UrlDecodeInPlace(text), 3u);
    // Both strings are given their length, since building them from a plain pointer would stop at
    // the zero byte.
    EXPECT_EQ(std::string(text, 3), std::string("a\0b", 3));
}

TEST(UrlEncodeTest, AgreesWithPythonQuote) {
    // Expected texts from Python 3: urllib.parse.quote_from_bytes(s, safe='') and quote_plus(s,
    // safe=''), with the four characters it leaves alone ("_.-~") escaped as well (seed 20240611).
    struct Case {
        const char* text;
        const char* encoded;
        const char* encodedWithPlus;
    };
    const Case cases[] = {
        {"Ll", "Ll", "Ll"},
        {"V C*o%", "V%20C%2Ao%25", "V+C%2Ao%25"},
        {"i\\eq|FF", "i%5Ceq%7CFF", "i%5Ceq%7CFF"},
        {"<6}WQOw8 ", "%3C6%7DWQOw8%20", "%3C6%7DWQOw8+"},
        {" u\x01[ #\x3F", "%20u%01%5B%20%23%3F", "+u%01%5B+%23%3F"},
        {"-", "%2D", "%2D"},
        {" i1HlL", "%20i1HlL", "+i1HlL"},
        {" ", "%20", "+"},
        {" f\xA9-X7n#$b", "%20f%A9%2DX7n%23%24b", "+f%A9%2DX7n%23%24b"},
        {"&\x01UsD", "%26%01UsD", "%26%01UsD"},
        {"  |y", "%20%20%7Cy", "++%7Cy"},
        {"D77 @\xFF P", "D77%20%40%FF%20P", "D77+%40%FF+P"},
        {"_.~+", "%5F%2E%7E%2B", "%5F%2E%7E%2B"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // The prefix shows that UrlEncode appends and leaves what the string already held.
        std::string encoded = "keep:";
        UrlEncode(c.text, encoded, false);
        EXPECT_EQ(encoded, std::string("keep:") + c.encoded);
        std::string withPlus;
        UrlEncode(c.text, withPlus, true);
        EXPECT_EQ(withPlus, c.encodedWithPlus);
    }
}

TEST(UrlEncodeTest, EveryByteRoundTrips) {
    std::string all;
    // Starts at 1 because a zero byte would end the text for UrlEncode.
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    for (const bool spaceAsPlus : {false, true}) {
        std::string encoded;
        UrlEncode(all.c_str(), encoded, spaceAsPlus);
        // Nothing outside this set may come out, so a byte passed through unescaped by mistake is
        // found here.
        EXPECT_EQ(
            encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%+"),
            std::string::npos);
        // Works in both modes: a '+' in the text is written as %2B, so a bare '+' in the encoding
        // stands for a space.
        EXPECT_EQ(Decoded(encoded.c_str()), all);
    }
}

}  // namespace
}  // namespace sorvan
