// Test support: environment variables of the process set for the life of an object; each comes
// back to the value it had before the first Set (or goes again) when the object ends.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace win32::test {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { Restore(); }

    void Set(const std::string& name, const std::string& value) {
        if (saved_.find(name) == saved_.end()) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Gives every variable set its old value back now.
    void Restore() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        saved_.clear();
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace win32::test
