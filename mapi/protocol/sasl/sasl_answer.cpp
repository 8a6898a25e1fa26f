#include "mapi/protocol/sasl/sasl_answer.h"

#include <algorithm>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {
namespace {

// The longest answer line taken (a caller's reader may hold less).
constexpr std::int32_t kMaxLine = 65536;

int Challenge(std::string_view text, std::string* data) {
    *data = Base64DecodeText(text);
    return kSaslChallenge;
}

// A failed answer, with its cause in the last error: ERROR_ACCESS_DENIED for the server's
// refusal, ERROR_HOST_UNREACHABLE for its goodbye, ERROR_INVALID_DATA for a line of no known form.
int Failed(DWORD cause) {
    SetLastError(cause);
    return kSaslFailed;
}

// The status word after the tag: OK completes, everything else fails.
int Completion(std::string_view rest) {
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    return word.size() == 2 && AsciiStartsWithIgnoreCase(word, "OK") ? kSaslCompleted : Failed(ERROR_ACCESS_DENIED);
}

// One IMAP line: a result, or -2 to read on.
int ImapLine(std::string_view line, std::string_view tag, std::string* data) {
    if (line == "+") {
        return Challenge({}, data);
    }
    if (line.starts_with("+ ")) {
        return Challenge(line.substr(2), data);
    }
    if (line.starts_with("* ")) {
        // The server is closing the connection: no answer will come.
        if (AsciiStartsWithIgnoreCase(line.substr(2), "BYE") && (line.size() == 5 || line[5] == ' ')) {
            data->assign(line.substr(std::min<std::size_t>(6, line.size())));
            return Failed(ERROR_HOST_UNREACHABLE);
        }
        return -2;
    }
    if (!tag.empty() && line.size() > tag.size() && line.starts_with(tag) && line[tag.size()] == ' ') {
        return Completion(line.substr(tag.size() + 1));
    }
    return Failed(ERROR_INVALID_DATA);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// One SMTP line: a result, or -2 to read on.
int SmtpLine(std::string_view line, std::string* data) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) {
        return Failed(ERROR_INVALID_DATA);
    }
    if (line.size() > 3 && line[3] == '-') {
        return -2;
    }
    if (line.size() > 3 && line[3] != ' ') {
        return Failed(ERROR_INVALID_DATA);
    }
    switch (line[0]) {
        case '2':
            return kSaslCompleted;
        case '3': {
            const std::size_t space = line.rfind(' ');
            return Challenge(space == std::string_view::npos ? std::string_view() : line.substr(space + 1),
                             data);
        }
        default:
            return Failed(ERROR_ACCESS_DENIED);
    }
}

}  // namespace

int SaslReadAnswer(Stream* stream, std::string* data, int kind, std::string_view tag) {
    if (data != nullptr) {
        data->clear();
    }
    if (stream == nullptr || data == nullptr || (kind != kSaslImap && kind != kSaslSmtp)) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    LineTokenizer lines(stream, std::uint32_t{kLineEndCrLf} | kTokenStripDelimiter | kTokenNulIsText, false);
    // A plain stream is read through the tokenizer's own reader: let it hold the longest line.
    if (AsBufferedReader(stream) == nullptr && lines.SetBufferSize(kMaxLine) != 0) {
        return kSaslFailed;
    }
    for (;;) {
        std::int32_t count = kMaxLine;
        const char* token = lines.NextToken(&count);
        // A failed read keeps the reader's cause; the end of the data or a piece of a line has
        // its own.
        if (token == nullptr) {
            return kSaslFailed;
        }
        if (!lines.HasDelimiter()) {
            return Failed(count == 0 ? ERROR_HANDLE_EOF : ERROR_INVALID_DATA);
        }
        const std::string_view line(token, static_cast<std::size_t>(count));
        const int result = kind == kSaslImap ? ImapLine(line, tag, data) : SmtpLine(line, data);
        if (result != -2) {
            return result;
        }
    }
}

}  // namespace sorvan::sasl
