// An ENTRYLIST over entry identifiers the caller keeps in byte vectors: the view to hand to
// CopyMessages, DeleteMessages or OpenEntries. It holds no bytes of its own, so the vectors must
// outlive it and stay unchanged while it is used.
#pragma once

#include <vector>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

class EntryListOf {
public:
    explicit EntryListOf(const std::vector<std::vector<BYTE>>& ids) {
        bins_.reserve(ids.size());
        for (const std::vector<BYTE>& id : ids) {
            bins_.push_back(SBinary{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())});
        }
        list_.cValues = static_cast<ULONG>(bins_.size());
        list_.lpbin = bins_.data();
    }
    EntryListOf(const EntryListOf&) = delete;
    EntryListOf& operator=(const EntryListOf&) = delete;

    LPENTRYLIST Get() { return &list_; }

private:
    std::vector<SBinary> bins_;
    ENTRYLIST list_{};
};

}  // namespace sorvan
