// A fuzz target's scratch folder for files it makes per run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sorvan::fuzz {

// The process's folder /tmp/`prefix`-XXXXXX (the prefix of the first call names it), removed when
// the process ends; kept past the static destructors, which run before the handler.
inline const std::string& ScratchFolder(const char* prefix) {
    static const std::string& folder = *new std::string([prefix] {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchFolder(nullptr), ignored);
        });
        return pattern;
    }());
    return folder;
}

}  // namespace sorvan::fuzz
