// Entry identifiers and 8-bit texts from hostile input (the mapi value library's readers of
// sizes and bytes a store or server hands over): a held identifier keeps exactly the bytes
// given, also when they lie inside itself; a conversion to UTF-16 fails cleanly or gives a text
// whose size query agrees with the conversion, in every code page the program uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/values/held_entry_id.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr UINT kCodePages[] = {CP_UTF8, 1252, 1251, 932, 936, 949, 950, 20127, 28591, 65000, 12345};

void HoldEntryIds(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    const auto length = static_cast<ULONG>(size);
    sorvan::HeldEntryId held;
    Check(SUCCEEDED(held.Assign(length, data)));
    Check(held.Size() == length && held.Equals(length, data));
    Check(length == 0 || std::memcmp(held.Data(), data, size) == 0);
    // Part of itself: the tail, then the head.
    const std::vector<std::uint8_t> copy(data, data + size);
    const ULONG half = length / 2;
    Check(SUCCEEDED(held.Assign(length - half, held.Data() == nullptr ? nullptr : held.Data() + half)));
    Check(held.Equals(length - half, copy.data() + half));
    sorvan::HeldEntryId other;
    Check(SUCCEEDED(other.Assign(held)));
    Check(other.Equals(held.Size(), held.Data()));
    other.Clear();
    Check(other.Size() == 0 && other.Data() == nullptr);
}

void ConvertTexts(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size == 0) {
        return;
    }
    const UINT codePage = kCodePages[data[0] % std::size(kCodePages)];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The platform's call over the bytes as they are, NUL included.
    const int needed =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (needed > 0) {
        std::vector<WCHAR> wide(static_cast<std::size_t>(needed));
        Check(MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                  needed) == needed);
        // One unit short is refused, not cut.
        std::vector<WCHAR> small(static_cast<std::size_t>(needed));
        Check(MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), small.data(),
                                  needed - 1) == 0 ||
              needed == 1);
    }
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                        0);

    // The whole-text conversion of the text up to its first NUL.
    ULONG querySize = 0;
    const HRESULT queried = ConvertToWide(nullptr, &querySize, text.c_str(), codePage);
    if (FAILED(queried)) {
        return;
    }
    Check(querySize % 2 == 0 && querySize >= 2);
    std::vector<WCHAR> out(querySize / 2);
    ULONG size2 = querySize;
    Check(SUCCEEDED(ConvertToWide(out.data(), &size2, text.c_str(), codePage)));
    Check(size2 == querySize && out.back() == 0);
    if (querySize > 2) {
        std::vector<WCHAR> cut(querySize / 2 - 1);
        ULONG shortSize = querySize - 2;
        Check(FAILED(ConvertToWide(cut.data(), &shortSize, text.c_str(), codePage)) &&
              shortSize == querySize - 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) {
        return 0;
    }
    HoldEntryIds(data, size);
    ConvertTexts(data, size);
    return 0;
}
