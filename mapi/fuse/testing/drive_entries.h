// Test support: a drive's entries used the way the file-system callbacks use them, without a
// mount (the caller holds the engine's tree lock).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fuse/engine.h"
#include "lib/fuse/entry.h"

namespace sorvan::testing {

// The names a directory lists (refilled as a listing refills it).
inline std::vector<std::string> ListEntries(Rido::Entry* directory) {
    std::vector<Rido::Entry*> children;
    Rido::FillChildrenIterator iterator(&children);
    auto* dir = sorvan::CastTo<Rido::DirEntry>(directory);
    EXPECT_NE(dir, nullptr);
    if (dir != nullptr) {
        dir->EnumerateChildren(&iterator, false);
    }
    std::vector<std::string> names;
    for (Rido::Entry* child : children) {
        names.push_back(child->Name());
    }
    return names;
}

// The entry at a path of the tree ("a\\b"), or null; the tree keeps it.
inline Rido::Entry* EntryAt(Rido::Engine& engine, const std::string& path) {
    Rido::Entry* entry = engine.Find(path.c_str(), path.size());
    if (entry != nullptr) {
        engine.ReleaseEntry(entry);
    }
    return entry;
}

// A file's whole content.
inline std::string ReadEntry(Rido::Entry* entry) {
    auto* file = sorvan::CastTo<Rido::FileEntry>(entry);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
        return {};
    }
    std::string text(static_cast<std::size_t>(std::max<std::int64_t>(0, file->GetSize())), '\0');
    const std::int32_t read = file->Read(text.data(), 0, static_cast<std::int32_t>(text.size()));
    text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return text;
}

}  // namespace sorvan::testing
