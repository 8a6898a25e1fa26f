/*
 * Keeps mail filters in order, a sorted blacklist of sender addresses, and the raw texts of
 * filters that were refused. Load creates a set and has Parse fill it from a stream; EndFilter
 * takes a finished filter, breaks the blacklist filter up into addresses and the trash flag, and
 * passes other filters to AddFilter. Automatic ids come from the counter nextId_, which adding and
 * remapping both move forward. Refused texts carry a position among the filters, so removing a
 * filter has to adjust them too. The containers hold raw pointers, and whatever is removed from
 * them for good is deleted here.
 */
#include "lib/filters/filter_set.h"

#include <cstring>
#include <string>
#include <utility>

#include "lib/base/core/errors.h"
#include "lib/base/text/ascii_case.h"

namespace sorvan::WMFilters {

namespace {

// Byte order of the ASCII lower-case forms.
int CompareAddresses(const char* a, const char* b) {
    // Compares as unsigned bytes, so bytes from 0x80 up sort after ASCII whatever the sign of
    // char. The terminating zero sorts lowest, which puts "ab" before "abc". The blacklist is
    // searched and filled by this order, so a change here must suit both.
    for (;; ++a, ++b) {
        const auto left = static_cast<unsigned char>(AsciiLower(*a));
        const auto right = static_cast<unsigned char>(AsciiLower(*b));
        if (left != right || left == '\0') {
            return left < right ? -1 : (left > right ? 1 : 0);
        }
    }
}

int CompareAddressKey(const void* key, const void* value) {
    return CompareAddresses(static_cast<const char*>(key), static_cast<const char*>(value));
}

bool IsReservedName(const char* name) {
    return name != nullptr && (AsciiEqualIgnoreCase(name, kRejectAttachmentsName) ||
                               AsciiEqualIgnoreCase(name, kReplaceAttachmentsName) ||
                               AsciiEqualIgnoreCase(name, kBlacklistName));
}

// Names compared as the set does: exactly, at most 256 characters.
bool SameName(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strncmp(a, b, 256) == 0;
}

}  // namespace

std::unique_ptr<FilterSet> FilterSet::Create() {
    return std::make_unique<FilterSet>();
}

std::unique_ptr<FilterSet> FilterSet::Create(const char* user, const char* domain) {
    auto set = std::make_unique<FilterSet>();
    set->SetAccountName(user, domain);
    return set;
}

// "bob" and "localhost" give "bob@localhost"; a lone part is used as it is, and with neither the
// present name stays. The result is cut to 255 characters.
void FilterSet::SetAccountName(const char* user, const char* domain) {
    std::string name;
    if (user != nullptr && domain != nullptr) {
        name = std::string(user) + "@" + domain;
    } else if (user != nullptr) {
        name = user;
    } else if (domain != nullptr) {
        name = domain;
    } else {
        return;
    }
    AssignText(accountName_, name.substr(0, 255).c_str());
}

std::unique_ptr<FilterSet> FilterSet::Load(Stream* stream) {
    return Load(stream, nullptr, nullptr);
}

std::unique_ptr<FilterSet> FilterSet::Load(Stream* stream, const char* user, const char* domain) {
    if (stream == nullptr) {
        return nullptr;
    }
    std::unique_ptr<FilterSet> set = Create(user, domain);
    // A failed parse discards the whole set, so a caller gets either a fully parsed set or null.
    if (set->Parse(*stream) != 0) {
        return nullptr;
    }
    return set;
}

FilterSet::~FilterSet() = default;

// The filter comes by reference so that ownership moves only on success: after -1 the caller still
// holds it, after 0 the pointer is empty. With replace set, a filter of the same name gives up its
// slot and its id to the new one.
int FilterSet::AddFilter(std::unique_ptr<Filter>& filter, bool replace) {
    if (filter == nullptr || !filter->IsValid() || filter->GetId() > kMostFilterId) {
        return -1;
    }
    for (std::int32_t i = 0; i < filters_.Count(); ++i) {
        const Filter* existing = filters_.At(i);
        if (existing->GetName() == nullptr) {
            return -1;
        }
        // Tested before the name, so a clash of ids refuses the filter even with replace set,
        // unless an earlier filter has already matched by name.
        if (filter->GetId() > 0 && existing->GetId() == filter->GetId()) {
            return -1;
        }
        if (SameName(existing->GetName(), filter->GetName())) {
            if (!replace) {
                return -1;
            }
            if (existing->GetId() > 0) {
                return ReplaceFilter(existing->GetId(), filter);
            }
            break;
        }
    }
    // Placed after the loop so that replacing by name still works in a full set, as it adds no
    // entry.
    if (filters_.Count() >= kMostFilters) {
        return -1;
    }
    if (filter->GetId() <= 0) {
        if (nextId_ >= kMostFilterId) {
            return -1;
        }
        filter->SetId(++nextId_);
    } else if (filter->GetId() > nextId_) {
        nextId_ = filter->GetId() + 1;
    }
    filters_.Append(filter.release());
    return 0;
}

int FilterSet::ReplaceFilter(std::int32_t id, std::unique_ptr<Filter>& filter) {
    if (filter == nullptr || !filter->IsValid()) {
        return -1;
    }
    for (std::int32_t i = 0; i < filters_.Count(); ++i) {
        if (filters_.At(i)->GetId() == id) {
            // The new filter takes on the id it replaces, whatever it had before, so references by
            // id stay valid and the order is unchanged.
            filter->SetId(id);
            delete filters_.Exchange(i, filter.release());
            return 0;
        }
    }
    return -1;
}

int FilterSet::RemoveFilter(std::int32_t id) {
    for (std::int32_t i = 0; i < filters_.Count(); ++i) {
        if (filters_.At(i)->GetId() == id) {
            delete filters_.Take(i);
            // The kept texts stay among the same neighbours.
            for (RefusedFilter& refused : refused_) {
                // With index 1 removed, a text at position 3 moves to 2, while one at position 1
                // stays and now stands before the filter that followed.
                if (refused.position > i) {
                    --refused.position;
                }
            }
            return 0;
        }
    }
    return -1;
}

Filter* FilterSet::FindFilter(std::int32_t id) const {
    for (std::int32_t i = 0; i < filters_.Count(); ++i) {
        if (filters_.At(i)->GetId() == id) {
            return filters_.At(i);
        }
    }
    return nullptr;
}

int FilterSet::Reorder(const std::int32_t* ids, std::int32_t count) {
    if (ids == nullptr || count > kMostReorderIds || count != filters_.Count()) {
        return -1;
    }
    // Each filter once: an id given twice would leave one filter in two slots and another in none.
    std::vector<Filter*> order;
    std::vector<bool> used(static_cast<std::size_t>(count), false);
    for (std::int32_t k = 0; k < count; ++k) {
        std::int32_t found = -1;
        for (std::int32_t i = 0; i < count && found < 0; ++i) {
            if (!used[static_cast<std::size_t>(i)] && filters_.At(i)->GetId() == ids[k]) {
                found = i;
            }
        }
        if (found < 0) {
            return -1;
        }
        used[static_cast<std::size_t>(found)] = true;
        order.push_back(filters_.At(found));
    }
    // Starts only once every id has been matched, so a bad list leaves the order untouched. The
    // pointers Exchange returns are dropped without a delete because each of them is also in
    // order.
    for (std::int32_t i = 0; i < count; ++i) {
        filters_.Exchange(i, order[static_cast<std::size_t>(i)]);
    }
    return 0;
}

int FilterSet::AddToBlacklist(const char* address) {
    if (blacklist_.Count() >= kMostBlacklistAddresses) {
        SetErrorText(kBlacklistFullText);
        return -1;
    }
    char* extracted = nullptr;
    if (address == nullptr || *address == '\0' || std::strlen(address) > kMostBlacklistAddressLength ||
        ExtractAddress(address, &extracted) != 0) {
        SetErrorText(kBlacklistInvalidText);
        return -1;
    }
    std::int32_t position = 0;
    // Find also yields the slot where a missing address belongs, and inserting there keeps the
    // list sorted. A duplicate sets the error text yet returns 0, since the address is already
    // blocked; the new copy is freed.
    if (blacklist_.Find(extracted, &CompareAddressKey, &position)) {
        delete[] extracted;
        SetErrorText(kBlacklistDuplicateText);
        return 0;
    }
    if (blacklist_.InsertAt(position, extracted) != 0) {
        delete[] extracted;
        return -1;
    }
    return 0;
}

int FilterSet::RemoveFromBlacklist(std::int32_t i) {
    char* address = blacklist_.Take(i);
    if (address == nullptr) {
        return -1;
    }
    delete[] address;
    return 0;
}

bool FilterSet::IsEmpty() const {
    // Refused texts count as content: a set holding nothing else still has something to write
    // back.
    return filters_.Count() == 0 && blacklist_.Count() == 0 && refused_.empty();
}

int FilterSet::EndFilter(std::unique_ptr<Filter> filter) {
    if (filter == nullptr) {
        return -1;
    }
    const char* name = filter->GetName();
    if (name != nullptr && std::strcmp(name, kBlacklistName) == 0) {
        filter->SetId(kBlacklistId);
        // The flag is stored as the presence of a test, so it starts false and only an address
        // book test turns it on.
        trash_ = false;
        for (std::int32_t i = 0; i < filter->TestCount(); ++i) {
            const auto* test = dynamic_cast<const Expression*>(filter->Test(i));
            if (test == nullptr) {
                continue;
            }
            if (test->GetField() == kFieldSenderInAddressbook) {
                trash_ = true;
            } else if (test->GetDirective() == kDirectiveEnvelope && test->GetValue() != nullptr) {
                std::string address = test->GetValue();
                // Restores the wildcard that the operator stands for: ends with "@junk.example"
                // becomes "*@junk.example", and starts with "bob" becomes "bob*".
                if (test->GetOperator() == kOperatorStartsWith) {
                    address += '*';
                } else if (test->GetOperator() == kOperatorEndsWith) {
                    address.insert(address.begin(), '*');
                }
                AddToBlacklist(address.c_str());
            }
        }
        return 0;
    }
    return AddFilter(filter, false);
}

void FilterSet::KeepRefusedFilter(std::int32_t position, std::string text) {
    refused_.push_back(RefusedFilter{position, std::move(text)});
}

void FilterSet::RemapIds(std::int32_t reserved) {
    RemapFirstIds(reserved);
    // A filter further on may hold the id just given to a special one: two filters with one id
    // would make finding, replacing, removing and running a filter by its id hit the wrong one.
    for (std::int32_t i = 0; i < filters_.Count(); ++i) {
        Filter* filter = filters_.At(i);
        if (IsReservedName(filter->GetName()) || filter->GetId() > reserved || nextId_ >= kMostFilterId) {
            continue;
        }
        for (std::int32_t k = 0; k < filters_.Count(); ++k) {
            // Only a clash with a specially named filter leads to a new id. Filters past the first
            // four are where this matters, as the first pass does not look at their ids before it
            // stops.
            if (k != i && filters_.At(k)->GetId() == filter->GetId() &&
                IsReservedName(filters_.At(k)->GetName())) {
                filter->SetId(++nextId_);
                break;
            }
        }
    }
}

void FilterSet::RemapFirstIds(std::int32_t reserved) {
    const std::int32_t examined = filters_.Count() < 4 ? filters_.Count() : 4;
    for (std::int32_t i = 0; i < examined; ++i) {
        Filter* filter = filters_.At(i);
        const char* name = filter->GetName();
        if (name == nullptr) {
            return;
        }
        if (AsciiEqualIgnoreCase(name, kRejectAttachmentsName)) {
            filter->SetId(kRejectAttachmentsId);
        } else if (AsciiEqualIgnoreCase(name, kReplaceAttachmentsName)) {
            filter->SetId(kReplaceAttachmentsId);
        } else if (AsciiEqualIgnoreCase(name, kBlacklistName)) {
            filter->SetId(kBlacklistId);
        } else if (filter->GetId() <= reserved) {
            // Shifts all ordinary filters by the same amount, which keeps their ids distinct: with
            // reserved at 3, ids 1 and 2 become 4 and 5, and a counter of 2 becomes 5. Ids too
            // close to INT32_MAX are left alone to avoid signed overflow.
            for (std::int32_t k = 0; k < filters_.Count(); ++k) {
                Filter* other = filters_.At(k);
                if (!IsReservedName(other->GetName()) && other->GetId() <= INT32_MAX - reserved) {
                    other->SetId(other->GetId() + reserved);
                }
            }
            if (nextId_ <= INT32_MAX - reserved) {
                nextId_ += reserved;
            }
            return;
        }
    }
}

// Takes what stands between the first '<' and the last '>', so "Bob <bob@localhost>" gives
// "bob@localhost"; text without '>' is used whole. The caller owns the copy and frees it with
// delete[]; on failure it is null. A null copy argument only checks the text.
int ExtractAddress(const char* text, char** copy) {
    if (copy != nullptr) {
        *copy = nullptr;
    }
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    const std::string_view whole(text);
    std::string_view address = whole;
    const std::size_t close = whole.rfind('>');
    if (close != std::string_view::npos) {
        const std::size_t open = whole.find('<');
        // Catches a '>' with no '<' before it, as in "a>" or "a><b", where the length computed
        // below would make no sense.
        if (open == std::string_view::npos || open > close) {
            return -1;
        }
        address = whole.substr(open + 1, close - open - 1);
        // An empty entry would match the empty envelope sender of every bounce and vacation reply;
        // one with an angle bracket of its own would be refused when the saved script is read.
        if (address.empty() || address.size() > 254 ||
            address.find_first_of("<>") != std::string_view::npos) {
            return -1;
        }
    } else if (address.size() > 255) {
        return -1;
    }
    if (copy != nullptr) {
        *copy = StrNDup(address.data(), address.size());
    }
    return 0;
}

bool IsBlacklistAddress(const char* text) {
    return ExtractAddress(text, nullptr) == 0;
}

}  // namespace sorvan::WMFilters
