// Test support: filter sets made from a seed, for the round-trip tests, the fuzz seeds, the tests
// against the Pigeonhole peer and the benchmarks. The same seed and options give the same set on
// every machine (own generator and arithmetic, no std distributions).
//
// Every generated filter is valid, so the writer takes every set. With `readsBackWhole` the set
// avoids what the reader normalises (ids of 3 or less, To/Cc/From with the "header" directive,
// names past 255 characters, stop actions before others, a copied file-into to "Trash", ...): its
// script reads back into a set that writes the same text. Without it the set may hold all of those.
// With `standardOnly` the filters use only what plain Sieve (RFC 5228 with body, copy, envelope,
// vacation and relational) knows, with valid addresses, UTF-8 texts and header names, so that a
// stock Sieve compiler takes their script once the require line names only standard capabilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/filters/filter_set.h"

namespace sorvan::WMFilters::testing {

struct GeneratorOptions {
    std::uint32_t seed = 1;
    // Ordinary filters, besides the special ones.
    std::int32_t filters = 16;
    // Also the filters with special names (the attachment filters, the anti-spam filters, the
    // vacation filter).
    bool specialFilters = true;
    // Addresses on the blacklist (at most 1024) and its trash flag.
    std::int32_t blacklist = 8;
    bool trash = true;
    // Tests and actions a filter holds at most; how deep groups nest.
    std::int32_t mostTests = 5;
    std::int32_t mostActions = 4;
    std::int32_t mostGroupDepth = 3;
    // Length of the long texts some actions and values get (0: only short ones).
    std::size_t longTextLength = 0;
    // Quotes, backslashes, dots at line starts, relation names, bytes past 0x7F in texts.
    bool awkwardTexts = true;
    bool readsBackWhole = true;
    bool standardOnly = false;
};

std::unique_ptr<FilterSet> GenerateFilterSet(const GeneratorOptions& options);

// The capabilities a stock Sieve compiler knows that a standard-only set's script may use, as the
// require line's list ("\"fileinto\", \"envelope\", ...").
const char* StandardCapabilities();

// The set's script (FilterSet::Write into a string); empty when the writer fails.
std::string ScriptOf(const FilterSet& set);

// The script with its require line (the first line) replaced by one that names `capabilities`.
std::string WithRequireLine(const std::string& script, const char* capabilities);

// The set read from `script`, or null.
std::unique_ptr<FilterSet> LoadScript(const std::string& script);

}  // namespace sorvan::WMFilters::testing
