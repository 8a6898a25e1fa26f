// An owner of one reference to a COM object of the MAPI layer, released when it ends.
#pragma once

#include <memory>

namespace sorvan {

template <typename T>
struct Released {
    void operator()(T* object) const { object->Release(); }
};
template <typename T>
using Holder = std::unique_ptr<T, Released<T>>;

}  // namespace sorvan
