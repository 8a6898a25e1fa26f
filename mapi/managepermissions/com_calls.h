// How the add-in calls the host's object model: interface pointers held for a scope, failures
// raised as the COM-error exception carrying the interface, entry IDs as hexadecimal texts.
#pragma once

#include <string>
#include <vector>

#include "platform/com/oleauto.h"

namespace sorvan {

// A counted interface pointer released at the end of a scope.
template <class T>
class ComHeld {
public:
    ComHeld() = default;
    explicit ComHeld(T* object) : object_(object) {}
    ComHeld(const ComHeld&) = delete;
    ComHeld& operator=(const ComHeld&) = delete;
    ~ComHeld() { Reset(); }
    void Reset() {
        if (object_ != nullptr) {
            object_->Release();
            object_ = nullptr;
        }
    }
    T** Out() {
        Reset();
        return &object_;
    }
    T* Get() const { return object_; }
    // Hands the reference to the caller.
    T* Detach() {
        T* object = object_;
        object_ = nullptr;
        return object;
    }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// A failing call raises the COM error with its interface.
inline void CheckCom(HRESULT hr, const IID& source) {
    if (FAILED(hr)) {
        _com_issue_errorex(hr, source);
    }
}

// A folder's EntryID text the add-in reads: 8 to 129 characters, at most 64 bytes.
inline constexpr std::size_t kEntryIdTextMin = 8;
inline constexpr std::size_t kEntryIdTextMax = 129;
inline constexpr std::size_t kEntryIdBytesMax = 64;

// Hexadecimal (either case) to bytes; false for an odd length, another character or more than
// `limit` bytes. The way back is BytesToHexW (mapi/common/calendar/global_object_id.h).
bool HexTextToBytes(const std::u16string& text, std::size_t limit, std::vector<unsigned char>* bytes);

}  // namespace sorvan
