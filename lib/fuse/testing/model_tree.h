// A tree of entries over a model the test changes: directories list the model's nodes at their
// path on each refill (at most every refillMs), files read the node's content. A writable
// file's content lives in the model, so what is written through a handle stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/fuse/engine.h"
#include "platform/win32/error.h"

namespace sorvan::Rido::testing {

// A default Node is a directory without children, which is what Model needs for its root and for
// the directories Put makes on the way. Each node owns its children, so destroying one destroys
// the whole subtree below it.
struct Node {
    bool directory = true;
    bool writable = false;
    std::string content;
    // A writable file's content once written (the model's reference).
    Stream* stream = nullptr;
    std::map<std::string, std::unique_ptr<Node>> children;

    // Gives up only the model's own reference. Content hands out an added reference for each open
    // of a writable file, so a handle still open when Put or Remove destroys the node keeps its
    // stream.
    ~Node() {
        if (stream != nullptr) {
            ReleaseStream(stream);
        }
    }
};

// The tree is reached only under mutex_, and no node pointer leaves the class: callers pass paths
// and get copies, streams or flags. That lets a test change the tree while entries read it.
class Model {
public:
    Model() : root_(std::make_unique<Node>()) {}

    // Adds (or replaces) the node at a '/'-separated path, making directories on the way.
    void Put(const std::string& path, bool directory, const std::string& content = {}, bool writable = false) {
        // Held for the whole walk, because a concurrent Remove could free the node the walk stands
        // on.
        const std::lock_guard<std::mutex> hold(mutex_);
        Node* node = root_.get();
        std::size_t at = 0;
        for (;;) {
            const std::size_t slash = path.find('/', at);
            const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            // The reference is into the map, and operator[] inserts a null pointer for a new name.
            // Both branches below fill it before moving on, so no null child stays behind for List
            // or Locate to dereference.
            auto& child = node->children[name];
            if (slash == std::string::npos) {
                // Assigning a new node destroys the old one with its subtree and written content.
                // Putting "a" again after "a/b" therefore loses "a/b" too.
                child = std::make_unique<Node>();
                child->directory = directory;
                child->content = content;
                child->writable = writable;
                return;
            }
            if (!child) {
                child = std::make_unique<Node>();
            }
            node = child.get();
            at = slash + 1;
        }
    }

    void Remove(const std::string& path) {
        const std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> parts = Split(path);
        Node* node = root_.get();
        // Walks to the parent of the last part: for "a/b/c" it visits "a" and "b", then erases "c"
        // from the children of "b". A missing directory turns node null, which makes the removal a
        // no-op. Writing i + 1 < size, not i < size - 1, keeps an empty path from wrapping the
        // unsigned size.
        for (std::size_t i = 0; i + 1 < parts.size() && node != nullptr; ++i) {
            auto it = node->children.find(parts[i]);
            node = it == node->children.end() ? nullptr : it->second.get();
        }
        if (node != nullptr && !parts.empty()) {
            node->children.erase(parts.back());
        }
    }

    // The names and kinds below a path (empty: the root), as a refill sees them.
    struct Item {
        std::string name;
        bool directory;
    };
    // Appends to items in name order, the order of the map. False means that the path no longer
    // exists and leaves items as they were; an empty directory returns true.
    bool List(const std::vector<std::string>& path, std::vector<Item>* items) {
        const std::lock_guard<std::mutex> hold(mutex_);
        Node* node = Locate(path);
        if (node == nullptr) {
            return false;
        }
        for (const auto& [name, child] : node->children) {
            items->push_back({name, child->directory});
        }
        return true;
    }

    // A new stream with the file's content, or null.
    Stream* Content(const std::vector<std::string>& path) {
        const std::lock_guard<std::mutex> hold(mutex_);
        Node* node = Locate(path);
        if (node == nullptr || node->directory) {
            ::SetLastError(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
        // The stream is made on the first open and kept in the node, so later opens share it and
        // see earlier writes. A failed first write leaves node->stream null, and the next open
        // tries again.
        if (node->writable) {
            if (node->stream == nullptr) {
                auto* stream = new StringStream();
                if (stream->WriteFully(node->content.data(), static_cast<std::int32_t>(node->content.size())) < 0) {
                    ReleaseStream(stream);
                    return nullptr;
                }
                node->stream = stream;
            }
            // The model keeps the reference from creation, and the caller gets one of its own to
            // release.
            return AddStreamRef(node->stream);
        }
        // A read-only file gets a separate stream for each open, filled from content, so handles
        // share nothing and the caller holds the only reference.
        auto* stream = new StringStream();
        if (stream->WriteFully(node->content.data(), static_cast<std::int32_t>(node->content.size())) < 0) {
            ReleaseStream(stream);
            return nullptr;
        }
        return stream;
    }

    // A missing path counts as not writable, so an entry that outlives its node reports false.
    bool Writable(const std::vector<std::string>& path) {
        const std::lock_guard<std::mutex> hold(mutex_);
        Node* node = Locate(path);
        return node != nullptr && node->writable;
    }

    // Counts the refills of all directories of the model that passed the interval check. It is
    // atomic because Fill raises it without holding mutex_.
    std::atomic<int> fills{0};
    // Refills of a directory are at least this far apart (0: every lookup refills).
    std::atomic<int> refillMs{0};

    // An empty path gives no parts, which Locate takes as the root. "a/b" gives "a" and "b"; a
    // trailing slash adds an empty last part, so "a/" gives "a" and "".
    static std::vector<std::string> Split(const std::string& path) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= path.size() && !path.empty()) {
            const std::size_t slash = path.find('/', at);
            parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
            if (slash == std::string::npos) {
                break;
            }
            at = slash + 1;
        }
        return parts;
    }

private:
    // The caller must hold mutex_ and may use the result only while it does, since Put and Remove
    // free nodes. Locking here would deadlock, as the mutex is not recursive.
    Node* Locate(const std::vector<std::string>& path) {
        Node* node = root_.get();
        for (const std::string& part : path) {
            auto it = node->children.find(part);
            if (it == node->children.end()) {
                return nullptr;
            }
            node = it->second.get();
        }
        return node;
    }

    std::mutex mutex_;
    std::unique_ptr<Node> root_;
};

// Keeps a path, not a Node pointer, and looks the node up again on each call, so it stays valid
// when the model replaces or removes the node. The path must not be empty, because GetName takes
// its last part.
class ModelFile final : public StreamFileEntry {
public:
    ModelFile(Entry* parent, Model* model, std::vector<std::string> path)
        : StreamFileEntry(parent), model_(model), path_(std::move(path)) {}
    const char* GetName(char*) override { return path_.back().c_str(); }
    Stream* CreateStream() override { return model_->Content(path_); }
    bool CanWrite() override { return model_->Writable(path_); }

private:
    Model* model_;
    std::vector<std::string> path_;
};

class ModelDirectory final : public ListDirEntry {
public:
    // The root.
    ModelDirectory(Engine* engine, Model* model) : ListDirEntry(engine), model_(model) {}
    ModelDirectory(Entry* parent, Model* model, std::vector<std::string> path)
        : ListDirEntry(parent), model_(model), path_(std::move(path)) {}

    // The root has an empty path, on which back() would be undefined.
    const char* GetName(char*) override { return path_.empty() ? "" : path_.back().c_str(); }

    // Lists one level only; each subdirectory fills itself when its own Fill is called. With
    // refillMs at 500, a call 499 ms after the last refill returns early and one at 500 ms
    // refills. The filled_ flag lets the first call through whatever the clock says.
    void Fill() override {
        const auto now = std::chrono::steady_clock::now();
        if (filled_ && now - lastFill_ < std::chrono::milliseconds(model_->refillMs.load())) {
            return;
        }
        filled_ = true;
        lastFill_ = now;
        ++model_->fills;
        std::vector<Model::Item> items;
        // The result is ignored on purpose of the sweep below: a vanished path yields no items, so
        // the children go. The model's lock is already released here, so it is not held during the
        // calls into the entry tree.
        model_->List(path_, &items);
        MarkChildren(true);
        for (const Model::Item& item : items) {
            std::vector<std::string> path = path_;
            path.push_back(item.name);
            // The cast gives both branches of the conditional a common type, since the two classes
            // do not convert to each other.
            Entry* child = item.directory ? static_cast<Entry*>(new ModelDirectory(this, model_, std::move(path)))
                                          : new ModelFile(this, model_, std::move(path));
            // False means the tree did not take the entry, so it is still owned here.
            if (!AddChild(child, false)) {
                delete child;
            }
        }
        RemoveMarkedChildren();
    }

private:
    Model* model_;
    std::vector<std::string> path_;
    bool filled_ = false;
    std::chrono::steady_clock::time_point lastFill_;
};

class ModelEngine : public Engine {
public:
    explicit ModelEngine(Model* model) : model_(model) {}
    ~ModelEngine() override {
        // Stopping comes first, so that the root is not removed under a running engine. Both calls
        // belong in this destructor, while the ModelEngine part still exists. The model is not
        // owned and must outlive the engine.
        Stop();
        RemoveRoot();
    }
    bool CreateRoot() override {
        auto* root = new ModelDirectory(this, model_);
        // SetRoot takes ownership only when it succeeds.
        if (!SetRoot(root)) {
            delete root;
            return false;
        }
        return true;
    }

private:
    Model* model_;
};

}  // namespace sorvan::Rido::testing
