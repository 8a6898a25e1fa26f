// What the writers make of hostile text: quoted-printable bodies and header values. Every line
// the QP encoder writes stays within its length, holds no blanks alone and ends in no blank, and
// decodes back to the input; every line of a written header field is either short or holds no
// place to cut, none holds blanks alone, and a value the encoder made into words reads back
// through our decoder as it was written. (The same round trip through Python's readers runs in the
// tests, over a generated corpus: a peer process is too slow for each input here.)
//
// The first byte picks the QP mode and how the input is cut into blocks; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/codec/quoted_printable.h"
#include "lib/base/testing/codec_texts.h"
#include "lib/base/thread/object_pool.h"
#include "lib/mail/charset_converter.h"
#include "lib/mail/encoded_word_decoder.h"
#include "lib/mail/encoded_word_encoder.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/testing/header_lines.h"

namespace {

using namespace sorvan;
using testing::WithCrLf;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The lines of a text whose lines end in CR LF (the last may lack it).
template <class Visit>
void ForEachLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        visit(text.substr(start, end - start), start == 0);
        start = end + 2;
    }
}

bool BlanksAlone(std::string_view line) {
    return !line.empty() && line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string TakeResult(char* out, std::int32_t length) {
    std::string text(out, static_cast<std::size_t>(length));
    MemFree(out);
    return text;
}

void WriteQPBody(std::uint8_t control, std::string_view data) {
    // The low three bits are the options' bits.
    const unsigned options = control & (kQPStrict | kQPBinary | kQPHeader);
    const bool binary = (options & kQPBinary) != 0;
    const bool header = (options & kQPHeader) != 0;
    const std::size_t blockSize = 1 + (control >> 3);
    QPEncoder encoder;
    encoder.Start(options);
    std::string text;
    for (std::size_t done = 0;;) {
        const std::size_t block = std::min(blockSize, data.size() - done);
        const bool last = done + block == data.size();
        char* out = nullptr;
        std::int32_t length = 0;
        Check(encoder.EncodeBlock(data.data() + done, static_cast<std::int32_t>(block), last, &out,
                                  &length) == 0);
        text += TakeResult(out, length);
        done += block;
        if (last) {
            break;
        }
    }
    const std::size_t limit = static_cast<std::size_t>(header ? kQPHeaderLineLength : kQPLineLength);
    ForEachLine(text, [&](std::string_view line, bool) {
        Check(line.size() <= limit);
        Check(!BlanksAlone(line));
        Check(line.empty() || !IsBlank(line.back()));
    });
    char* decoded = nullptr;
    std::int32_t decodedLength = 0;
    Check(QPDecode(text.data(), static_cast<std::int32_t>(text.size()), &decoded, &decodedLength, true,
                   header) == 0);
    Check(TakeResult(decoded, decodedLength) == (binary ? std::string(data) : WithCrLf(std::string(data))));
}

// Writes the field and checks its lines; returns the value unfolded (RFC 5322: the CR LF of each
// fold removed) and without the name and separator.
std::string WriteField(std::string_view value) {
    std::string field;
    ComposeHeaderField("Subject", ": ", value, true, &field);
    Check(field.size() >= 2 && field.ends_with("\r\n"));
    std::string unfolded;
    ForEachLine(field, [&](std::string_view line, bool first) {
        Check(!BlanksAlone(line));
        Check(first || (!line.empty() && IsBlank(line[0])));
        Check(line.size() <= kHeaderFoldWidth || !testing::HasCut(line, first ? 8 : std::string_view::npos));
        unfolded += line;
    });
    Check(unfolded.starts_with("Subject: "));
    return unfolded.substr(9);
}

void WriteHeaderValue(std::string_view data) {
    // Raw values, line breaks and all: the field stays one field of well-formed lines.
    WriteField(data);

    // Values through the word encoder: words of at most 75 characters that read back as written.
    const std::string text(data.substr(0, data.find('\0')));
    const std::unique_ptr<char[]> encoded = MimeEncodeHeader(text.c_str());
    Check(encoded != nullptr);
    const std::string words = encoded.get();
    const bool plain = words == text;
    if (!plain) {
        for (std::size_t start = 0; start < words.size();) {
            std::size_t end = words.find(' ', start);
            end = end == std::string::npos ? words.size() : end;
            Check(end - start <= static_cast<std::size_t>(kEncodedWordLimit));
            start = end + 1;
        }
    }
    const std::string unfolded = WriteField(words);
    if (text.find_first_of("\r\n") == std::string::npos) {
        Check(unfolded == words);
    }
    if (IsWellFormedUtf8(text)) {
        std::int32_t length = 0;
        const std::unique_ptr<char[]> decoded = MimeDecodeWords(unfolded.c_str(), &length);
        Check(decoded != nullptr &&
              std::string_view(decoded.get(), static_cast<std::size_t>(length)) == text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1u << 14)) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    WriteQPBody(data[0], text);
    WriteHeaderValue(text);
    return 0;
}
