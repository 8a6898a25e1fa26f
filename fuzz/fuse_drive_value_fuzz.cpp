// The "FuseDrive" value as the user may have written it: the first byte picks the value's type,
// the rest is its data, handed over in a buffer of exactly that size.
//
// Checked beyond "no crash": only a REG_SZ text changes anything; a drive is an upper-case ASCII
// letter named by the text's first byte; no drive means an empty text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/protocol/runtime/connection_registry_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvan::FuseDriveSetting;
    using sorvan::fuzz::Check;
    if (size == 0) {
        return 0;
    }
    const DWORD types[] = {REG_SZ, REG_SZ, REG_BINARY, REG_DWORD};
    const DWORD type = types[data[0] % 4];
    const std::vector<BYTE> value(data + 1, data + size);
    const FuseDriveSetting setting = sorvan::ParseFuseDriveValue(type, value);
    if (type != REG_SZ) {
        Check(setting.action == FuseDriveSetting::Action::kKeep);
        return 0;
    }
    switch (setting.action) {
        case FuseDriveSetting::Action::kDrive:
            Check(setting.letter >= 'A' && setting.letter <= 'Z');
            Check(!value.empty() && (value[0] & ~0x20) == setting.letter);
            Check(value.size() < 2 || value[1] == 0 || value[1] == ':');
            break;
        case FuseDriveSetting::Action::kNoDrive:
            Check(value.empty() || value[0] == 0);
            break;
        case FuseDriveSetting::Action::kKeep:
            Check(setting.letter == 0 && !value.empty() && value[0] != 0);
            break;
    }
    return 0;
}
