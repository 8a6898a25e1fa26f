// The property half every local store object shares: its values as the store keeps them, what
// this instance changed, and the IMAPIProp calls over them. Internal to the library.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/localstore/store_objects.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_interfaces.h"

namespace mapi::localstore {

class PropLogic {
public:
    PropLogic(SharedPtr shared, std::uint32_t node, bool writable)
        : shared_(std::move(shared)), node_(node), writable_(writable) {}
    virtual ~PropLogic() = default;
    PropLogic(const PropLogic&) = delete;
    PropLogic& operator=(const PropLogic&) = delete;

    [[nodiscard]] HRESULT DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values);
    [[nodiscard]] HRESULT DoGetPropList(ULONG flags, LPSPropTagArray* tags);
    [[nodiscard]] HRESULT DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems);
    [[nodiscard]] HRESULT DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
    [[nodiscard]] HRESULT DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags);
    [[nodiscard]] HRESULT DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                                            LPMAPINAMEID** names);
    // A stream on property `tag` (IID_IStream), given `self` to hold the object alive.
    [[nodiscard]] HRESULT OpenStream(IUnknown* self, ULONG tag, ULONG flags, LPUNKNOWN* stream);

    // What a stream's Commit hands back: the value's raw bytes in a spill file.
    [[nodiscard]] HRESULT AcceptStream(ULONG id, ULONG type, const std::shared_ptr<SpillFile>& spill);
    // Reads part of a value's committed bytes (for a stream opened to read).
    [[nodiscard]] HRESULT ReadStoredPart(std::uint32_t node, ULONG id, std::uint64_t offset, void* data,
                                         std::size_t size);

    bool Writable() const { return writable_; }
    std::uint32_t NodeNumber() const { return node_; }
    const SharedPtr& Shared() const { return shared_; }

protected:
    // Hooks, called with mutex_ held.
    // The value of a computed property (tag's type may be PT_UNSPECIFIED); MAPI_E_NOT_FOUND when
    // `id` is not computed here or has no value now.
    virtual HRESULT Computed(ULONG tag, LPVOID parent, SPropValue* value) { return MAPI_E_NOT_FOUND; }
    virtual bool IsComputed(ULONG id) const { return false; }
    virtual void ComputedTags(std::vector<ULONG>* tags) {}
    // A value this object takes in its own way (PR_MESSAGE_FLAGS): S_OK taken, S_FALSE not its
    // own, or the problem.
    virtual HRESULT SetSpecial(const SPropValue& value) { return S_FALSE; }
    // Values this object keeps in step with others (a message's subject parts): `ids` were set
    // by one call, or deleted by it when `removed`.
    virtual void FollowValues(const std::vector<ULONG>& ids, bool removed) {}
    // Folders and the store write every change at once.
    virtual HRESULT AfterChange() { return S_OK; }

    // A kept text value of either width, as UTF-16; false when there is none or it cannot be read.
    bool KeptText(ULONG id, std::u16string* text);
    // Keeps `text` as the value of `id` (PT_UNICODE); drops the value of `id`.
    void KeepText(ULONG id, std::u16string_view text);
    void DropValue(ULONG id);

    // The encoded bytes of a value, read from the file or its spill file when not in memory.
    HRESULT LoadBytes(ULONG id, const StoredValue& value, std::vector<BYTE>* bytes);
    // Writes this instance's changes of properties to the file (folders, the store).
    HRESULT PersistChanges();

    SharedPtr shared_;
    const std::uint32_t node_;
    bool writable_;
    std::mutex mutex_;
    PropMap props_;
    std::set<ULONG> changed_;
    std::set<ULONG> deleted_;
};

// Shared computed values.
HRESULT SetBinary(const std::vector<BYTE>& bytes, LPVOID parent, ULONG tag, SPropValue* value);
void SetLong(ULONG tag, LONG v, SPropValue* value);
void SetBool(ULONG tag, bool v, SPropValue* value);
FILETIME NowFileTime();
StoredValue EncodeFileTime(const FILETIME& time);
// A value given as text in either width, as the stored form of the other width when asked.
bool IsTextType(ULONG type);

}  // namespace mapi::localstore
