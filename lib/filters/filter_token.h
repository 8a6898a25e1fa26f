// The semantic value of the filter script's tokens and grammar symbols: the text of a number,
// string, relation name or text block (owned by the reader for the whole parse), or a small number.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan::WMFilters {

struct FilterToken {
    const std::string* text;
    std::int32_t number;
};

}  // namespace sorvan::WMFilters
