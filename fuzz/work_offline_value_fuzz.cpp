// Outlook's work-offline switch: a profile name of the user's (the first byte's worth of bytes
// after the version byte) and the value's bytes (the rest), each in a buffer of exactly its size.
//
// Checked beyond "no crash": the switch is on exactly when the first byte is 1; every candidate
// key holds the profile name as one whole key name below "Profiles", so a name never reaches
// another key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/protocol/runtime/connection_registry_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvan::fuzz::Check;
    sorvan::fuzz::Input input(data, size);
    const int version = static_cast<int>(input.Byte() % 8) - 1;
    const std::size_t nameLength = input.Byte();
    std::string name;
    for (std::size_t i = 0; i < nameLength && !input.Empty(); ++i) {
        name.push_back(static_cast<char>(input.Byte()));
    }
    std::vector<BYTE> value;
    while (!input.Empty()) {
        value.push_back(input.Byte());
    }
    Check(sorvan::IsWorkOfflineValueSet(value) == (!value.empty() && value[0] == 1));

    const std::string_view tail = "\\0a0d020000000000c000000000000046";
    for (const std::string& key : sorvan::WorkOfflineKeyNames(name, version)) {
        Check(!name.empty() && name.find('\\') == std::string::npos);
        Check(key.size() > tail.size() + name.size());
        Check(std::string_view(key).substr(key.size() - tail.size()) == tail);
        const std::string_view profiles =
            std::string_view(key).substr(0, key.size() - tail.size() - name.size());
        Check(profiles.ends_with("\\Profiles\\"));
        Check(std::string_view(key).substr(profiles.size(), name.size()) == name);
    }
    return 0;
}
