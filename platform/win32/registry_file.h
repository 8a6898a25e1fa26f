// The registry's keys and values in memory, and their file in the registry editor's text form:
//
//     Windows Registry Editor Version 5.00
//
//     [HKEY_CURRENT_USER\Software\Example]
//     "Text"="C:\\Path with \"quotes\""
//     "Number"=dword:0000002a
//     "Bytes"=hex:01,02,ff
//     @="the default value"
//     "Other"=hex(7):41,00,00,00,00,00
//
// The file is UTF-8 (the editor writes UTF-16; nothing here reads its files). A hex list may go
// on over several lines, each but the last ending in a backslash; ';' begins a comment line.
// Key paths and value names compare without regard to ASCII case and keep the case they were
// made with. The reader treats the file as hostile: any malformed line makes the whole file
// refused, with the line and the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace win32::registry {

inline constexpr std::string_view kFileHeader = "Windows Registry Editor Version 5.00";
// The platform's own limits: a key name of 255 characters, a value name of 16383, a tree of 512
// levels below its root. Every key holds its full path, so without the last a hostile file's one
// deep key line would cost memory growing with the square of its length.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr size_t kMaxKeyDepth = 512;

struct Value {
    std::string name;  // UTF-8; empty for the default value
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct Key {
    std::string path;  // the full path with its root, "HKEY_CURRENT_USER\Software\Example"
    std::vector<Value> values;

    Value* FindValue(std::string_view name);
    // Replaces a value of that name, or adds one at the end.
    void SetValue(Value value);
    bool DeleteValue(std::string_view name);
};

// A path with its letters folded, the key of the tree's map.
std::string FoldPath(std::string_view path);

// Whether `path` is a root and up to 512 components of 1 to 255 characters, none holding a
// backslash.
bool IsValidKeyPath(std::string_view path);

class Tree {
public:
    Key* Find(std::string_view path);
    const Key* Find(std::string_view path) const;
    // Finds the key, or makes it and every missing key above it; `created` tells which.
    Key& Create(std::string_view path, bool* created = nullptr);
    // Removes the key and everything below it. False when it does not exist.
    bool DeleteTree(std::string_view path);
    // The names (last components) of the direct subkeys, in folded order.
    std::vector<std::string> SubkeyNames(std::string_view path) const;
    bool HasSubkeys(std::string_view path) const;

    const std::map<std::string, Key>& Keys() const { return keys_; }

private:
    std::map<std::string, Key> keys_;
};

// Reads the text into `tree` (which it empties first). False with `error` set to "line N:
// reason" when the text is not a registry file of the form above; the tree is then empty.
bool ParseRegistryText(std::string_view text, Tree& tree, std::string& error);

// The tree as text that ParseRegistryText reads back into the same tree.
std::string WriteRegistryText(const Tree& tree);

}  // namespace win32::registry
