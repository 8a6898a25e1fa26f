// Header blocks and encoded words from hostile input: the readers take only the bytes given,
// what the entity writes back reads as the same fields (nothing a value holds can start a field
// of its own), decoding always gives text of the stated length, the repairing decoder always
// gives well-formed UTF-8, and the encoder's words decode back to well-formed input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/mail/charset_converter.h"
#include "lib/mail/encoded_word_decoder.h"
#include "lib/mail/encoded_word_encoder.h"
#include "lib/mail/header_list.h"
#include "lib/mail/header_text.h"
#include "lib/mail/message_id.h"
#include "lib/mail/mime_entity.h"

namespace {

using namespace sorvan;

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG, and the
// fuzzer records the input as a crash.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The name as it is expected after being written: "Sub\r\nject" becomes "Subject".
std::string WithoutLineBreaks(std::string_view name) {
    std::string kept;
    for (const char c : name) {
        if (c != '\r' && c != '\n') {
            kept += c;
        }
    }
    return kept;
}

void ReadBlocks(const std::string& bytes) {
    ReadOnlyMemoryStream stream(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    HeaderList list;
    const std::int64_t end = list.Parse(&stream, 0);
    // Parsing may stop before the end of the input, where the header block ends, but never beyond
    // it.
    Check(end >= 0 && end <= static_cast<std::int64_t>(bytes.size()));
    std::int32_t length = 0;
    for (int i = 0; i < list.FieldCount(); ++i) {
        // The name is copied because a view need not be terminated, and the lookups below take a C
        // string.
        const std::string name(list.FieldAt(i).NameView());
        list.GetValueUnfolded(name.c_str(), &length, 0);
        list.GetValueJoined(name.c_str(), &length, 1);
    }
    StringStream copy;
    Check(list.Write(&copy, nullptr, true) >= 0);

    // Both modes get a fresh stream and entity, since reading the headers uses the stream up to
    // the body.
    for (const bool dotMode : {false, true}) {
        ReadOnlyMemoryStream input(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        MimeEntity entity(&input, dotMode);
        Check(entity.ReadHeaders() == 0);
        StringStream written;
        Check(entity.WriteHeaders(&written) == 0);
        // Headers that ended with the input have no empty line to write back. Adding one closes
        // the block, so that the parse below can be required to consume everything written.
        if (!entity.EndedByEmptyLine()) {
            Check(written.Write("\r\n", 2) == 2);
        }
        HeaderList again;
        Check(again.Parse(&written, 0) == written.Size());
        Check(again.FieldCount() == entity.FieldCount());
        for (int i = 0; i < entity.FieldCount(); ++i) {
            Check(again.FieldAt(i).NameView() == WithoutLineBreaks(entity.FieldAt(i).NameView()));
        }
        StringStream body;
        entity.WriteBody(&body, true);
    }
}

void DecodeWords(const std::string& text) {
    // Starts at -1 so that a decoder which leaves the length unset fails the check.
    std::int32_t length = -1;
    const std::unique_ptr<char[]> narrow = MimeDecodeWords(text.c_str(), &length);
    Check(narrow != nullptr && length >= 0 && narrow[static_cast<std::size_t>(length)] == '\0');
    const std::unique_ptr<char16_t[]> wide = MimeDecodeWordsWide(text.c_str(), &length);
    Check(wide != nullptr && length >= 0 && wide[static_cast<std::size_t>(length)] == u'\0');
    const std::unique_ptr<char[]> repaired = MimeDecodeHeader(text.c_str(), true);
    Check(repaired != nullptr && IsWellFormedUtf8(repaired.get()));

    const std::unique_ptr<char[]> encoded = MimeEncodeHeader(text.c_str());
    Check(encoded != nullptr);
    const std::string_view words(encoded.get());
    Check(words.find_first_of("\r\n") == std::string_view::npos);
    // A trailing blank is accepted only when the encoder returned the text unchanged.
    Check(words.empty() || (words.back() != ' ' && words.back() != '\t') || words == text);
    // Text the encoder left alone is not compared, because it may itself look like an encoded
    // word: "=?utf-8?Q?a?=" would decode to "a". Malformed UTF-8 is left out as well, since only
    // well-formed text is expected to come back byte for byte.
    if (words != text && IsWellFormedUtf8(text)) {
        const std::unique_ptr<char[]> back = MimeDecodeWords(encoded.get(), &length);
        Check(std::string_view(back.get(), static_cast<std::size_t>(length)) == text);
    }

    const std::unique_ptr<char[]> id = MakeMessageId(text.c_str());
    Check(std::string_view(id.get()).find_first_of("\r\n \t") == std::string_view::npos);
    // The result is not looked at; the call is there for the memory accesses it makes.
    StripHeaderComments(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ReadBlocks(bytes);
    // The text functions take terminated texts: the input up to its first NUL.
    DecodeWords(std::string(bytes.c_str()));
    return 0;
}
