// The EntryID text of a host folder, hostile: GetServerFolderIds and GetProviderFolderName never
// read past it. Without the provider's store only a 36-byte server EntryID (72 hexadecimal
// characters) gives ids, and then exactly the little-endian words at bytes 24 and 28; nothing is
// written on failure; the name is always empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/managepermissions/testing/host_folder.h"

using sorvan::fuzz::Check;
using sorvan::testing::HostFolder;

namespace {

int Hex(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') {
        return unit - u'0';
    }
    if (unit >= u'a' && unit <= u'f') {
        return unit - u'a' + 10;
    }
    if (unit >= u'A' && unit <= u'F') {
        return unit - u'A' + 10;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    // Mostly hexadecimal characters, any unit now and then.
    std::u16string text;
    static constexpr char16_t kDigits[] = u"0123456789abcdefABCDEF";
    for (std::size_t i = 0; i < size; ++i) {
        if ((data[i] & 0xE0) == 0xE0 && i + 1 < size) {
            text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
            ++i;
        } else {
            text.push_back(kDigits[data[i] % 22]);
        }
    }
    auto* folder = new HostFolder(text);
    ULONG owner = 0xA5A5A5A5;
    ULONG id = 0x5A5A5A5A;
    BYTE entryId[40];
    std::memset(entryId, 0xEE, sizeof entryId);
    ULONG entrySize = sizeof entryId;
    const int result = GetServerFolderIds(nullptr, folder, &owner, &id, entryId, &entrySize);
    bool hex = text.size() == 72;
    for (char16_t unit : text) {
        hex = hex && Hex(unit) >= 0;
    }
    Check(result == (hex ? 0 : 1));
    if (hex) {
        BYTE bytes[36];
        for (std::size_t i = 0; i < 36; ++i) {
            bytes[i] = static_cast<BYTE>(Hex(text[2 * i]) * 16 + Hex(text[2 * i + 1]));
        }
        ULONG wantOwner = 0;
        ULONG wantId = 0;
        std::memcpy(&wantOwner, bytes + 24, 4);
        std::memcpy(&wantId, bytes + 28, 4);
        Check(owner == wantOwner && id == wantId && entrySize == 36 && std::memcmp(entryId, bytes, 36) == 0);
    } else {
        Check(owner == 0xA5A5A5A5 && id == 0x5A5A5A5A && entrySize == sizeof entryId && entryId[0] == 0xEE);
    }
    Check(GetProviderFolderName(nullptr, folder).empty());
    folder->Release();
    return 0;
}
