// The counted B-tree array loader over arbitrary input. The first byte chooses the element size
// and the fan-out (a reader must know the element size; the form does not carry it); the rest is
// the saved form. Whatever happens, the array holds only complete elements read from the input,
// and a form that loads saves back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/archive/btree_array_io.h"
#include "lib/base/container/btree_array.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::int32_t elementSize = 8 + (data[0] & 0x1F);
    const std::int32_t fanOut = 2 + (data[0] >> 5);
    const auto* form = reinterpret_cast<const char*>(data + 1);
    const std::size_t formSize = size - 1;

    BTreeArray array(fanOut, elementSize);
    ReadOnlyMemoryStream input(form, static_cast<std::int64_t>(formSize));
    const std::int32_t result = Load(array, &input);

    // Every element held is a copy of the input at its place.
    const auto count = static_cast<std::size_t>(array.Count());
    Check(formSize >= 4 + count * static_cast<std::size_t>(elementSize) || count == 0);
    for (std::size_t i = 0; i < count; ++i) {
        const char* element = static_cast<const char*>(array.At(static_cast<std::int32_t>(i)));
        Check(std::memcmp(element, form + 4 + i * static_cast<std::size_t>(elementSize),
                          static_cast<std::size_t>(elementSize)) == 0);
    }
    if (result < 0) {
        return 0;
    }
    Check(static_cast<std::size_t>(result) == 4 + count * static_cast<std::size_t>(elementSize));
    Check(static_cast<std::size_t>(result) <= formSize);

    StringStream output;
    Check(Save(array, &output) == result);
    Check(output.Text() == std::string_view(form, static_cast<std::size_t>(result)));
    return 0;
}
