#include "mapi/values/uid_array.h"

#include <algorithm>

#include "mapi/values/ca_exception.h"
#include "platform/mapi/com.h"

namespace sorvan {

std::uint32_t UidArray::GetAt(std::size_t index) const {
    if (index >= uids_.size()) {
        throw CAException(E_INVALIDARG);
    }
    return uids_[reversed_ ? uids_.size() - 1 - index : index];
}

void UidArray::Truncate(std::size_t count) {
    if (count < uids_.size()) {
        uids_.resize(count);
    }
}

std::vector<std::uint32_t> UidArray::Logical() const {
    std::vector<std::uint32_t> out(uids_.begin(), uids_.end());
    if (reversed_) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

}  // namespace sorvan
