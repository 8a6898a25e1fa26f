// Patterns from hostile input: the matcher compiles or refuses any pattern cleanly and matches
// any subject in bounded time; a wildcard made of letters, digits, blanks, '.' and '*' becomes a
// pattern that compiles and matches exactly the names the wildcard does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/regex/matcher.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/string_utils.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsWildcardChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '.' || c == '*';
}

// '*' any run, every other character itself.
bool WildcardMatches(std::string_view wildcard, std::string_view name, bool caseInsensitive) {
    std::vector<char> row(name.size() + 1, 0);
    row[name.size()] = 1;
    for (std::size_t w = wildcard.size(); w-- > 0;) {
        std::vector<char> next(name.size() + 1, 0);
        for (std::size_t n = name.size() + 1; n-- > 0;) {
            if (wildcard[w] == '*') {
                next[n] = row[n] || (n < name.size() && next[n + 1]);
            } else {
                next[n] = n < name.size() && row[n + 1] &&
                          (caseInsensitive ? sorvan::AsciiLower(wildcard[w]) == sorvan::AsciiLower(name[n])
                                           : wildcard[w] == name[n]);
            }
        }
        row = std::move(next);
    }
    return row[0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size < 1 || size > 1024) {
        return 0;
    }
    const bool caseInsensitive = (data[0] & 1) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = input.find('\0');
    const std::string pattern(input.substr(0, cut));
    const std::string subject(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

    Matcher matcher;
    if (matcher.Compile(pattern.c_str(), caseInsensitive) == 0) {
        Captures captures;
        const int matched =
            matcher.Match(subject.data(), static_cast<std::int32_t>(subject.size()), &captures);
        Check(matched >= -1 && matched <= 1);
        Check(matched != 1 || captures.Count() >= 1);
    } else {
        Check(!matcher.IsCompiled());
    }

    std::string wildcard = pattern;
    WildcardToRegex(wildcard);
    Matcher fromWildcard;
    const int compiled = fromWildcard.Compile(wildcard.c_str(), caseInsensitive);
    bool plain = true;
    for (const char c : pattern) {
        plain = plain && IsWildcardChar(c);
    }
    bool plainSubject = true;
    for (const char c : subject) {
        plainSubject = plainSubject && c >= 0x20 && c <= 0x7E;
    }
    if (plain) {
        Check(compiled == 0);
        if (plainSubject) {
            const int matched = fromWildcard.Match(subject.data(), static_cast<std::int32_t>(subject.size()));
            // -1 is the engine's match limit: a refusal in bounded time, never a wrong answer.
            Check(matched == -1 || matched == (WildcardMatches(pattern, subject, caseInsensitive) ? 1 : 0));
        }
    }
    return 0;
}
