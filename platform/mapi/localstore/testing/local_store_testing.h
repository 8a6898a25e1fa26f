// Helpers shared by the local store's test programs.
#pragma once

#include <sys/statvfs.h>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore::test {

// A reference that releases at the end of its scope.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Reset(); }
    void Reset() {
        if (p_ != nullptr) {
            p_->Release();
        }
        p_ = nullptr;
    }
    T** operator&() {
        Reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

inline std::vector<BYTE> Bytes(const SBinary& bin) {
    return std::vector<BYTE>(bin.lpb, bin.lpb + bin.cb);
}

inline std::vector<BYTE> EntryIdOf(IMAPIProp* object) {
    LPSPropValue value = nullptr;
    EXPECT_EQ(HrGetOneProp(object, PR_ENTRYID, &value), S_OK);
    std::vector<BYTE> id = value != nullptr ? Bytes(value->Value.bin) : std::vector<BYTE>();
    MAPIFreeBuffer(value);
    return id;
}

inline HRESULT SetTextProp(IMAPIProp* object, ULONG tag, const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
    value.Value.lpszW = const_cast<LPWSTR>(text.c_str());
    return HrSetOneProp(object, &value);
}

// Values and restrictions for tables and searches. They point at what the caller passes (a text,
// a value, clauses), which must outlive them: a temporary text is refused.
inline SPropValue LongValue(ULONG tag, LONG v) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = v;
    return value;
}

inline SPropValue WideValue(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<LPWSTR>(text);
    return value;
}
inline SPropValue WideValue(ULONG tag, const std::u16string& text) {
    return WideValue(tag, text.c_str());
}
SPropValue WideValue(ULONG tag, std::u16string&& text) = delete;

inline SRestriction ContentOf(ULONG tag, SPropValue* needle, ULONG fuzzy) {
    SRestriction r{};
    r.rt = RES_CONTENT;
    r.res.resContent = {fuzzy, tag, needle};
    return r;
}

inline SRestriction PropertyOf(ULONG relop, ULONG tag, SPropValue* value) {
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {relop, tag, value};
    return r;
}

inline SRestriction ExistOf(ULONG tag) {
    SRestriction r{};
    r.rt = RES_EXIST;
    r.res.resExist.ulPropTag = tag;
    return r;
}

inline SRestriction NotOf(SRestriction* clause) {
    SRestriction r{};
    r.rt = RES_NOT;
    r.res.resNot.lpRes = clause;
    return r;
}

// The clauses joined by `rt`, RES_AND or RES_OR.
template <std::size_t N>
SRestriction JoinedBy(ULONG rt, SRestriction (&clauses)[N]) {
    SRestriction r{};
    r.rt = rt;
    if (rt == RES_AND) {
        r.res.resAnd = {static_cast<ULONG>(N), clauses};
    } else {
        r.res.resOr = {static_cast<ULONG>(N), clauses};
    }
    return r;
}

inline HRESULT SetLongProp(IMAPIProp* object, ULONG tag, LONG v) {
    SPropValue value = LongValue(tag, v);
    return HrSetOneProp(object, &value);
}

// The store's IPM subtree, opened for writing.
inline HRESULT OpenSubtree(IMsgStore* store, IMAPIFolder** folder) {
    LPSPropValue subtree = nullptr;
    if (HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtree); FAILED(hr)) {
        return hr;
    }
    ULONG type = 0;
    const HRESULT hr = store->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                                        nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(folder));
    MAPIFreeBuffer(subtree);
    return hr;
}

// A new message of `folder`, saved empty and kept open for writing (*message, the caller's to
// release, also on failure once made), and its entry ID.
inline HRESULT NewSavedMessage(IMAPIFolder* folder, IMessage** message, std::vector<BYTE>* id) {
    if (HRESULT hr = folder->CreateMessage(nullptr, 0, message); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = (*message)->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
        return hr;
    }
    LPSPropValue entry = nullptr;
    if (HRESULT hr = HrGetOneProp(*message, PR_ENTRYID, &entry); FAILED(hr)) {
        return hr;
    }
    id->assign(entry->Value.bin.lpb, entry->Value.bin.lpb + entry->Value.bin.cb);
    MAPIFreeBuffer(entry);
    return S_OK;
}

// Object notifications as a client keeps them.
struct ObjectEvent {
    ULONG event = 0;
    std::vector<BYTE> id;
    std::vector<BYTE> parent;
    std::vector<BYTE> oldParent;
    ULONG type = 0;
    std::vector<ULONG> tags;
    std::string messageClass;
};

class ObjectSink final : public IMAPIAdviseSink {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            AddRef();
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override { return refs_.Release(); }
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        std::lock_guard lock(mutex_);
        for (ULONG i = 0; i < count; ++i) {
            const NOTIFICATION& n = notifications[i];
            ObjectEvent e;
            e.event = n.ulEventType;
            auto bytes = [](ULONG cb, LPENTRYID id) {
                const auto* p = reinterpret_cast<const BYTE*>(id);
                return p == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(p, p + cb);
            };
            if (n.ulEventType == fnevNewMail) {
                e.id = bytes(n.info.newmail.cbEntryID, n.info.newmail.lpEntryID);
                e.parent = bytes(n.info.newmail.cbParentID, n.info.newmail.lpParentID);
                e.messageClass = n.info.newmail.lpszMessageClass != nullptr ? n.info.newmail.lpszMessageClass : "";
            } else {
                e.id = bytes(n.info.obj.cbEntryID, n.info.obj.lpEntryID);
                e.parent = bytes(n.info.obj.cbParentID, n.info.obj.lpParentID);
                e.oldParent = bytes(n.info.obj.cbOldParentID, n.info.obj.lpOldParentID);
                e.type = n.info.obj.ulObjType;
                if (n.info.obj.lpPropTagArray != nullptr) {
                    const SPropTagArray& tags = *n.info.obj.lpPropTagArray;
                    e.tags.assign(tags.aulPropTag, tags.aulPropTag + tags.cValues);
                }
            }
            events_.push_back(std::move(e));
        }
        return 0;
    }
    // The events so far once there are at least `count` (waiting at most 10 s).
    std::vector<ObjectEvent> WaitFor(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (events_.size() >= count || std::chrono::steady_clock::now() > deadline) {
                    return events_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    RefCount refs_;
    std::mutex mutex_;
    std::vector<ObjectEvent> events_;
};

// A folder on tmpfs when the machine has one: these rounds test what processes do to one file,
// not the disk, whose flushes would only slow them.
class MemoryFolder {
public:
    MemoryFolder() {
        // Only a tmpfs with room to spare (a container's may be small).
        struct statvfs room {};
        char pattern[] = "/dev/shm/sorvan-localstore-XXXXXX";
        if (::statvfs("/dev/shm", &room) == 0 &&
            static_cast<unsigned long long>(room.f_bavail) * room.f_frsize >= (512ULL << 20) &&
            ::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        } else {
            path_ = fallback_.Path();
        }
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;
    ~MemoryFolder() {
        if (path_ != fallback_.Path()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    win32::test::TemporaryDirectory fallback_;
    std::string path_;
};

// The descriptors this process holds on the store file or its companions (-wal, -shm, -journal).
inline std::vector<std::string> DescriptorsOf(const std::string& path) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.compare(0, path.size(), path) == 0) {
            out.push_back(entry.path().filename().string() + " -> " + target);
        }
    }
    return out;
}

}  // namespace mapi::localstore::test
