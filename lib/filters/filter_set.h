// One account's server-side filters: the blacklist of sender addresses with its trash switch, the
// ordered filters, and the filters a script held that the set could not take, kept as their
// script text so that a save writes them back unchanged.
//
// Results: 0 for success, -1 for a refusal that changes nothing. Only the blacklist sets the
// thread's error text (SetErrorText). A set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/text/owned_string.h"
#include "lib/filters/filter.h"
#include "lib/filters/filter_list.h"

namespace sorvan {
class Stream;
}

namespace sorvan::WMFilters {

inline constexpr std::int32_t kMostBlacklistAddresses = 1024;
inline constexpr std::size_t kMostBlacklistAddressLength = 256;
// Ids above this would overflow the id counter or the shift of RemapIds: refused.
inline constexpr std::int32_t kMostFilterId = INT32_MAX - 4;
// The most ids Reorder takes, and the most filters a set holds.
inline constexpr std::int32_t kMostReorderIds = 4096;
inline constexpr std::int32_t kMostFilters = 4096;

// The blacklist's error texts.
inline constexpr char kBlacklistFullText[] = "Limit of 1024 blacklisted addresses reached";
inline constexpr char kBlacklistInvalidText[] = "Cannot add invalid email address to blacklist";
inline constexpr char kBlacklistDuplicateText[] = "Address already in blacklist";

class FilterSet {
public:
    // A filter the reader could not take (invalid, or an earlier filter's id or name): its script
    // text from its "##Filter" line to the next, and how many of the set's filters stood before it.
    struct RefusedFilter {
        std::int32_t position;
        std::string text;
    };

    // An empty set without account name.
    static std::unique_ptr<FilterSet> Create();
    // Account name "user@domain" (at most 255 characters), or the one part given.
    static std::unique_ptr<FilterSet> Create(const char* user, const char* domain);

    // Reads a script; null for a missing stream or a script that does not parse whole (the script
    // grammar of the reader, filter_lexer.h).
    static std::unique_ptr<FilterSet> Load(Stream* stream);
    static std::unique_ptr<FilterSet> Load(Stream* stream, const char* user, const char* domain);

    FilterSet() = default;
    FilterSet(const FilterSet&) = delete;
    FilterSet& operator=(const FilterSet&) = delete;
    ~FilterSet();

    // Reads a script into this set, then runs RemapIds(3); 0 when the whole script parsed.
    int Parse(Stream& stream);

    // Writes the whole script: the capability line, the marker line when there is an account name,
    // the two attachment filters, the blacklist block, the other filters with the refused filters'
    // texts where they stood. -1 for a missing stream, an invalid filter or a failed write.
    int Write(Stream* stream) const;
    // The blacklist's pseudo-filter; nothing while the blacklist is empty and the trash flag clear.
    int WriteBlacklist(Stream& stream) const;

    // Refused for a missing or invalid filter, an id above kMostFilterId, a set that holds
    // kMostFilters filters (unless the filter replaces one), an id or (without
    // `replace`) a name of a filter already in the set, or a filter without name in the set. A
    // filter with id 0 or below gets the next id. On success the set owns the filter (`filter` is
    // emptied); with `replace` an existing filter of the same name is replaced in place.
    int AddFilter(std::unique_ptr<Filter>& filter, bool replace);
    // The new filter takes the id and the place of the filter with that id, which is destroyed.
    int ReplaceFilter(std::int32_t id, std::unique_ptr<Filter>& filter);
    int RemoveFilter(std::int32_t id);
    Filter* FindFilter(std::int32_t id) const;
    // Rewrites the order of the filters to that of `ids` (one id a filter, each naming one).
    int Reorder(const std::int32_t* ids, std::int32_t count);

    std::int32_t FilterCount() const { return filters_.Count(); }
    Filter* FilterAt(std::int32_t i) const { return filters_.At(i); }

    // Adds the address (a bare address or a display name with the address in angle brackets) at
    // its place in the list sorted without regard to case. An address already there answers 0
    // with the error text kBlacklistDuplicateText.
    int AddToBlacklist(const char* address);
    int RemoveFromBlacklist(std::int32_t i);
    void ClearBlacklist() { blacklist_.Clear(); }
    std::int32_t BlacklistCount() const { return blacklist_.Count(); }
    const char* BlacklistAddress(std::int32_t i) const { return blacklist_.At(i); }

    bool GetTrash() const { return trash_; }
    void SetTrash(bool trash) { trash_ = trash; }
    std::int32_t GetNextId() const { return nextId_; }
    const char* GetAccountName() const { return accountName_.Get(); }

    // No filters, no refused filters and an empty blacklist.
    bool IsEmpty() const;

    std::int32_t RefusedFilterCount() const { return static_cast<std::int32_t>(refused_.size()); }
    const RefusedFilter& RefusedFilterAt(std::int32_t i) const {
        return refused_[static_cast<std::size_t>(i)];
    }

    // The reader's end of a filter: the "blacklist" filter fills the blacklist and the trash flag
    // and is destroyed; any other goes through AddFilter. -1 when the set refused the filter (the
    // reader then keeps its text with KeepRefusedFilter).
    int EndFilter(std::unique_ptr<Filter> filter);
    // Keeps a refused filter's text after the first `position` filters.
    void KeepRefusedFilter(std::int32_t position, std::string text);
    // Gives the special names their ids and moves ordinary ids out of 1 to `reserved` (all of them
    // when one of the first four filters has such an id; otherwise only an id a special name took).
    void RemapIds(std::int32_t reserved);

private:
    void SetAccountName(const char* user, const char* domain);
    void RemapFirstIds(std::int32_t reserved);
    int WriteRefused(Stream& stream, std::size_t* next, std::int64_t upTo) const;

    TextList blacklist_{kTextFanOut};
    bool trash_ = false;
    OwningList<Filter> filters_;
    std::int32_t nextId_ = 3;
    OwnedString accountName_;
    std::vector<RefusedFilter> refused_;
};

// The blacklist's address check. Empty text is refused. With a '>' the address is what lies
// between the first '<' and the last '>' (refused when there is no '<' before the last '>', when
// that is empty, longer than 254 characters or holds '<' or '>'); without one the whole text
// (refused above 255 characters). With `copy` a new copy (new[]) of the address is handed over.
int ExtractAddress(const char* text, char** copy);
bool IsBlacklistAddress(const char* text);

}  // namespace sorvan::WMFilters
