/*
 * Hands out strings by index from a vector that grows on demand and starts again from the front
 * after Reset. An index stays good until then, but a reference can be invalidated when Get grows
 * the vector.
 */
#include "lib/mail/address/parser_string_pool.h"

namespace sorvan {

namespace {

constexpr std::size_t kInitialStrings = 64;
// What a pool keeps between parses: enough strings and bytes for the headers of everyday mail.
constexpr std::size_t kKeptStrings = 1024;
constexpr std::size_t kKeptCapacity = 1024;

}  // namespace

ParserStringPool::ParserStringPool() : strings_(kInitialStrings) {}

int ParserStringPool::Get(std::string_view text) {
    if (static_cast<std::size_t>(used_) == strings_.size()) {
        strings_.emplace_back();
    }
    strings_[static_cast<std::size_t>(used_)].assign(text);
    return used_++;
}

int ParserStringPool::Copy(int index) {
    // The new slot is taken first, as that may move the strings; both are looked up by index
    // afterwards.
    const int copy = Get({});
    strings_[static_cast<std::size_t>(copy)] = strings_[static_cast<std::size_t>(index)];
    return copy;
}

void ParserStringPool::Reset() {
    if (strings_.size() > kKeptStrings) {
        strings_.resize(kKeptStrings);
        strings_.shrink_to_fit();
    }
    for (std::string& text : strings_) {
        if (text.capacity() > kKeptCapacity) {
            // Swapping with a temporary releases the buffer, whereas clear() could keep its
            // capacity.
            std::string().swap(text);
        }
    }
    used_ = 0;
}

}  // namespace sorvan
