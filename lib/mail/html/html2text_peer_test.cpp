// The HTML-to-text stream against a reference on Python's html.parser (html_peer.py), over a
// generated corpus of documents that both read into the same tokens: text runs, the five entities
// and others, decimal references, stray '&' and '<', tags with quoted attributes, comments,
// declarations, processing instructions, script, style and title.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/html/html2text_stream.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

// The random number is drawn before the letter is tested, so every character uses up exactly one
// draw whatever it is. Only ASCII lower-case letters change, in attribute values and script text
// as well as in names.
std::string RandomCase(std::string text, std::mt19937& rng) {
    for (char& c : text) {
        if (rng() % 2 != 0 && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string Word(std::mt19937& rng) {
    // '&' and '<' are absent, so they come only from the markup and entity tables, while '>',
    // quotes and '=' also turn up in plain text.
    static const std::string kLetters = "abcdefghijklmnopqrstuvwxyz0123456789 \t.,;:!?'\"()=/>-_*";
    std::string word;
    const std::size_t length = 1 + rng() % 12;
    for (std::size_t i = 0; i < length; ++i) {
        word += kLetters[rng() % kLetters.size()];
    }
    if (rng() % 8 == 0) {
        // Adds a two-byte UTF-8 letter and a lone byte that is not valid UTF-8, so both readers
        // must agree on malformed text too.
        word += "caf\xc3\xa9 \xe9";
    }
    return word;
}

std::string Piece(std::mt19937& rng) {
    static const char* const kMarkup[] = {
        "<p>",
        "</p>",
        "<br>",
        "<br />",
        "<div class=\"a b\">",
        "</div>",
        "<span title='x > y'>",
        "</span>",
        "<a href=\"http://example.org/?a=1&amp;b=2\">",
        "</a>",
        "<img src=x alt=\"y\" />",
        "<pre>",
        "<li>",
        "<!-- a comment - with -- dashes -->",
        "<!DOCTYPE html>",
        "<?xml version=\"1.0\"?>",
        "\r\n",
        "\n",
        "\r",
        " & ",
        " < ",
        "&#65;",
        "&#0;",
        "&#12;",
        "&#8364;",
        "&apos;",
        "&copy;",
        "<script type=\"text/javascript\">var a = b / c; s = \"</p>\"; // note\n</script>",
        "<script>if (a < b && c > d) { x = '<p>'; }</script>",
        "<style>p { color: red } /* x */ a{background:url(http://x/y)}</style>",
        "<title>The title</title>",
        "<TABLE border=1>",
        "</TABLE>",
    };
    static const char* const kEntities[] = {"&gt;", "&lt;", "&nbsp;", "&quot;", "&amp;"};
    // Of four outcomes one is an entity, one is markup and two are words, so about half the pieces
    // are text. Script, style and title elements come as whole pieces with their end tags, so none
    // stays open over the rest of a document.
    switch (rng() % 4) {
        case 0:
            return RandomCase(kEntities[rng() % std::size(kEntities)], rng);
        case 1:
            return RandomCase(kMarkup[rng() % std::size(kMarkup)], rng);
        default:
            return Word(rng);
    }
}

std::string Convert(const std::string& html) {
    testing::ScriptedStream source(html);
    Html2TextStream text(&source);
    const auto outcome = testing::ReadToEnd(text, 4096);
    // A non-fatal check, since gtest's fatal ones cannot be used in a function that returns a
    // value.
    EXPECT_EQ(outcome.last, 0);
    return outcome.bytes;
}

TEST(Html2TextPeerTest, TextEqualsHtmlParserReference) {
    // The fixed seed, used only through remainders and not through library distributions, gives
    // the same documents on each run, so a failure can be repeated.
    std::mt19937 rng(161);
    std::vector<std::string> documents;
    std::string requests;
    for (int n = 0; n < 400; ++n) {
        std::string document;
        const std::size_t pieces = 1 + rng() % 60;
        for (std::size_t i = 0; i < pieces; ++i) {
            document += Piece(rng);
        }
        // A document ends in text, so that the reference holds nothing back at its end.
        document += "end";
        // Each request is one line, and the documents hold line breaks and arbitrary bytes, so
        // they travel as hex.
        requests += "text " + testing::PeerHex(document) + "\n";
        documents.push_back(std::move(document));
    }
    const auto answers = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_HTML_PEER, requests);
    // Must stop the test on a mismatch, because the loop below indexes the answers by document
    // number.
    ASSERT_EQ(answers.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // "-" stands for an empty result.
        const std::string expected = answers[i] == "-" ? std::string() : testing::PeerUnhex(answers[i]);
        EXPECT_EQ(Convert(documents[i]), expected) << documents[i];
    }
}

}  // namespace
}  // namespace sorvan
