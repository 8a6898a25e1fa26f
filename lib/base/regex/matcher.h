// A compiled regular expression (Perl-compatible, UTF-8) with an optional stored subject: the
// program uses it to check that a whole text has a given form and, where asked, to take out
// the captured substrings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace sorvan {

// The substrings of one match: entry 0 is the whole match, entry i the i-th group. A group
// that did not take part in the match, or matched the empty string, has a null entry.
class Captures {
public:
    Captures() = default;
    Captures(const Captures&) = delete;
    Captures& operator=(const Captures&) = delete;

    std::int32_t Count() const { return static_cast<std::int32_t>(texts_.size()); }
    // Null for an index outside [0, Count) and for an empty or unset substring.
    const char* At(std::int32_t index) const;
    void Clear() { texts_.clear(); }

    // A copy of at most `length` characters of `text` (fewer when a terminator comes first), or
    // a null entry for a null text.
    void Append(const char* text, std::size_t length);

private:
    std::vector<std::unique_ptr<char[]>> texts_;
};

class Matcher {
public:
    // Without a pattern nothing is compiled. A pattern that does not compile throws
    // std::invalid_argument("Invalid matcher pattern") with the engine's message left as the
    // thread's error text.
    explicit Matcher(const char* pattern = nullptr, bool caseInsensitive = false);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Replaces the compiled pattern. -1 for a null pattern (ERROR_BAD_ARGUMENTS) or one that
    // does not compile (the engine's message in LastMessage, the offset in ErrorOffset).
    [[nodiscard]] int Compile(const char* pattern, bool caseInsensitive);

    // Keeps a copy of the text (`length` -1: up to its terminator). -1 for a null text.
    int SetSubject(const char* text, std::int32_t length = -1);

    // 1 for a match, 0 for none, -1 for an error (LastMessage tells which). With `captures`, a
    // match rebuilds them.
    int Match(const char* text, std::int32_t length = -1, Captures* captures = nullptr);
    // Match over the stored subject; -1 with "Subject not set" when there is none.
    int MatchSubject();

    // Static text or this matcher's copy of the engine's message; null when nothing failed.
    const char* LastMessage() const { return lastMessage_; }
    std::int32_t ErrorOffset() const { return errorOffset_; }
    // Substrings of the last successful match (the whole match counts as one), else 0.
    std::int32_t MatchCount() const { return matchCount_; }
    bool IsCompiled() const { return compiled_ != nullptr; }

private:
    struct CodeFree {
        void operator()(pcre2_real_code_8* code) const;
    };
    struct MatchDataFree {
        void operator()(pcre2_real_match_data_8* data) const;
    };

    std::unique_ptr<pcre2_real_code_8, CodeFree> compiled_;
    const char* lastMessage_ = nullptr;
    std::int32_t errorOffset_ = 0;
    std::unique_ptr<char[]> subject_;
    std::int32_t subjectCapacity_ = 0;
    std::int32_t subjectLength_ = -1;
    std::int32_t matchCount_ = 0;
    char messageBuffer_[256] = {};
};

// The text the matcher reports for a failed match, from the matching engine's result code:
// "Null error", "Bad option", "Invalid compiled pattern", "Unknown node", "Not enough memory",
// "Match limit", "Bad UTF8", or "Matching error" for any other failure. Null for a result that
// is no failure (a match, or no match).
const char* MatchErrorText(int engineResult);

}  // namespace sorvan
