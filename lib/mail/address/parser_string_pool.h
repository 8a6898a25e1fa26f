// The semantic values of the address grammars: byte strings addressed by index, reused from
// parse to parse so that parsing short headers again and again allocates little.
//
// Grammar actions build a value by appending to the string of its first part, never by making
// a new string of two old ones: joining n words then costs time and memory linear in their
// length, not quadratic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan {

class ParserStringPool {
public:
    ParserStringPool();

    // The index of the next free string, set to `text`.
    int Get(std::string_view text);
    // The index of the next free string, set to a copy of string `index`.
    int Copy(int index);
    std::string& operator[](int index) { return strings_[static_cast<std::size_t>(index)]; }
    int InUse() const { return used_; }
    // Frees every string for reuse. Strings grown far beyond what short headers need are given
    // back, so that one huge header does not pin its memory for the life of the list.
    void Reset();

private:
    std::vector<std::string> strings_;
    int used_ = 0;
};

}  // namespace sorvan
