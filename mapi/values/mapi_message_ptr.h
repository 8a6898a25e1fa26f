// Holds an open message with its entry identifier; saves it before letting it go when it was
// changed. Empty, its result is MAPI_E_UNCONFIGURED.
#pragma once

#include "mapi/values/held_entry_id.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MapiMessagePtr {
public:
    MapiMessagePtr();
    // A copy takes a reference of its own and owns it.
    MapiMessagePtr(const MapiMessagePtr& other);
    MapiMessagePtr& operator=(const MapiMessagePtr& other);
    ~MapiMessagePtr() { Discard(); }

    // Lets the message go: saved first (flags 0) when changed, released when owned. Returns the
    // save's result (S_OK when there was nothing to save); the holder's result becomes
    // MAPI_E_UNCONFIGURED.
    [[nodiscard]] HRESULT Reset();
    // Holds `message` with its PR_ENTRYID, taking a reference when `addRef`; when the identifier
    // cannot be read the holder stays empty with that failure as its result, unless the identifier
    // is optional (a message not saved yet has none): then it is held without one.
    [[nodiscard]] HRESULT FromMessage(LPMESSAGE message, bool addRef, bool owned, bool entryIdOptional = false);
    // Opens the message (IID_IMessage; asked for through QueryInterface when the object type is
    // not MAPI_MESSAGE) and keeps its identifier.
    [[nodiscard]] HRESULT OpenFromStore(LPMDB store, ULONG size, LPENTRYID entryId, ULONG flags);
    [[nodiscard]] HRESULT OpenFromFolder(LPMAPICONTAINER folder, ULONG size, LPENTRYID entryId, ULONG flags);
    // Creates a message in `folder` and, unless told to skip it, reads its PR_ENTRYID, saving it
    // once (KEEP_OPEN_READWRITE) when the identifier is not there yet; a second failure lets the
    // message go and is the result.
    [[nodiscard]] HRESULT Create(LPMAPIFOLDER folder, ULONG flags, bool skipEntryId);
    // Reads PR_ENTRYID again; MAPI_E_UNCONFIGURED without a message.
    [[nodiscard]] HRESULT RefreshEntryId();

    void SetChanged(bool changed) { changed_ = changed; }
    bool Changed() const { return changed_; }
    LPMESSAGE Get() const { return message_; }
    [[nodiscard]] HRESULT Result() const { return result_; }
    const HeldEntryId& EntryId() const { return entryId_; }

private:
    // Reset, logging a failed save.
    void Discard();
    HRESULT result_;
    HeldEntryId entryId_;
    bool changed_ = false;
    LPMESSAGE message_ = nullptr;
    bool owned_ = true;
};

}  // namespace sorvan
