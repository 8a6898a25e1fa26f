// The mailbox drive of one profile: the file-system engine (lib/fuse) bound to the profile's
// stores. The root lists a status file and one directory per store; a store directory its status
// file and its root folder; a folder directory its status file, its subfolders and one directory
// per message; a message directory its status file and one file per body.
//
// Every view rebuilds lazily on the platform clock (seconds since 1970): a root, store or message
// listing is reused for 3 seconds, a folder listing for 10, a status text for 3; a last time in
// the future counts as expired. All of it runs under the engine's tree lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/fuse/engine.h"
#include "lib/fuse/entry.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/runtime/property_text.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;
class Stream;
class StringStream;

// Seconds since 1970 on the platform clock (which tests replace).
std::int64_t OlkFuseNow();
// Whether a product made at `last` is still fresh at `now` for `window` seconds: now lies in
// [last, last + window). A time in the future is stale.
bool OlkFuseFresh(std::int64_t last, std::int64_t now, std::int64_t window);
// "%08X (%s)" of a result and its symbolic name.
std::string OlkFuseErrorText(HRESULT code);

// The "GenericWrapper" line and the wrapper's dump of `object` (may be null), as the status files
// of the wrapper store's objects end.
void OlkFuseWriteWrapperSection(Stream& text, IUnknown* object);

// The state every view keeps: the store kind it belongs to (StoreKind values), the time of its
// last listing or text, and a name.
class OlkFuseObject {
public:
    explicit OlkFuseObject(std::uint32_t storeKind = 0) : storeKind_(storeKind) {}
    std::uint32_t StoreKind() const { return storeKind_; }

protected:
    std::uint32_t storeKind_;
    std::int64_t time_ = 0;
    std::string name_;
};

class OlkFuseEngine final : public Rido::Engine {
public:
    // The engine keeps the entry-ID describer's folder-name cache while it exists.
    explicit OlkFuseEngine(ProfileContext& context);
    ~OlkFuseEngine() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseEngine>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseEngine, Rido::Engine, Thread, ACastable>(this, id);
    }
    bool CreateRoot() override;
    ProfileContext& Context() { return context_; }

private:
    ProfileContext& context_;
};

// The factory the connection checker is given.
std::unique_ptr<Rido::Engine> MakeOlkFuseEngine(ProfileContext& context);

class OlkFuseRoot final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    OlkFuseRoot(OlkFuseEngine* engine, ProfileContext& context)
        : Rido::ListDirEntry(engine), context_(context) {}
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseRoot>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseRoot, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this, id);
    }
    const char* GetName(char*) override { return "/"; }
    void Fill() override;
    ProfileContext& Context() { return context_; }

private:
    // Adds a store directory over `store` (may be null); `replace` puts it over one of that name.
    void AddStore(const char* name, IMsgStore* store, std::uint32_t kind, bool replace);
    ProfileContext& context_;
};

// A read-only text file whose content a view writes into a string stream at most every
// `window` seconds (3 unless given); the subclass writes the lines. Named "status.txt" unless
// given another name (made an entry name here).
class OlkFuseTextFile : public OlkFuseObject, public Rido::StreamFileEntry {
public:
    OlkFuseTextFile(Rido::Entry* parent, std::uint32_t storeKind, std::string name = "status.txt",
                    std::int64_t window = 3);
    ~OlkFuseTextFile() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseTextFile>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseTextFile, Rido::StreamFileEntry, Rido::FileEntry, Rido::Entry, ACastable>(
            this, id);
    }
    const char* GetName(char*) override { return name_.c_str(); }
    bool CanWrite() override { return false; }
    Stream* CreateStream() override;

protected:
    // Writes the text into the emptied stream; false leaves no text (the open fails).
    virtual bool Produce(Stream& text) = 0;

private:
    StringStream* text_;
    std::int64_t window_;
};

class OlkFuseRootStatus final : public OlkFuseTextFile {
public:
    explicit OlkFuseRootStatus(Rido::Entry* root) : OlkFuseTextFile(root, 0) {}

private:
    bool Produce(Stream& text) override;
};

// A file over a foundation stream (a copied body).
class OlkFuseStream : public Rido::StreamFileEntry {
public:
    // Takes a reference to `stream` (with `adopt`, the caller's).
    OlkFuseStream(Rido::Entry* parent, Stream* stream, const char* name, bool adopt = false);
    ~OlkFuseStream() override;
    const char* GetName(char*) override { return name_.c_str(); }
    bool CanWrite() override { return false; }
    Stream* CreateStream() override;
    bool IsStale(const void*, std::int64_t, std::int64_t) override;
    // Serves `stream` from the next access on (takes a reference; the old content goes with its
    // last reader).
    void Rebind(Stream* stream);

private:
    std::string name_;
    Stream* content_;
    bool reopen_ = false;
};

// A file over a MAPI stream (a body); its content is what the stream holds.
class OlkFuseIStream final : public OlkFuseStream {
public:
    OlkFuseIStream(Rido::Entry* parent, IStream* stream, const char* name);
};

// The texts of property values as the drive writes them, over a profile: identifiers open in its
// server store (36 bytes) or its local store (others), and its special folders name numbers.
class OlkFusePropertyTextContext final : public PropertyTextContext {
public:
    explicit OlkFusePropertyTextContext(ProfileContext& context);
    const SpecialFolderIds& SpecialIds() override { return ids_; }
    bool DescribeEntryId(Stream& out, ULONG size, const BYTE* id) override;
    void DescribeRemoteEntryId(Stream& out, ULONG size, const BYTE* id, const char* typeLabel,
                               const char* nameLabel) override;

private:
    ProfileContext& context_;
    SpecialFolderIds ids_;
};

// "properties": one file per property of a MAPI object (two per binary: raw and described), a
// directory per multi-valued one; string properties are read in both widths. Rebuilt whole at
// most every 10 seconds; every MAPI result goes to the creator's result slot.
class OlkFuseProperties final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    // Takes a reference to `object`; `result` outlives this directory's parent.
    OlkFuseProperties(Rido::Entry* parent, IMAPIProp* object, HRESULT* result, std::uint32_t kind);
    ~OlkFuseProperties() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseProperties>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseProperties, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this,
                                                                                                        id);
    }
    const char* GetName(char*) override { return "properties"; }
    void Fill() override;
    // The value at `position` of the last listing, or null.
    const SPropValue* ValueAt(ULONG position) const;

private:
    IMAPIProp* object_;
    HRESULT* result_;
    MapiPropPtr values_;
    // The values read one by one when reading them together failed.
    std::vector<std::unique_ptr<MapiPropPtr>> singles_;
    std::vector<SPropValue> singleValues_;
};

// One multi-valued property of a "properties" directory: a file per element (two per binary).
class OlkFuseMVProperty final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    OlkFuseMVProperty(OlkFuseProperties* parent, ULONG position, ULONG tag, std::uint32_t kind);
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseMVProperty>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseMVProperty, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this,
                                                                                                        id);
    }
    const char* GetName(char*) override { return name_.c_str(); }
    void Fill() override;
    ULONG Position() const { return position_; }

private:
    ULONG position_;
    ULONG tag_;
};

// A read-only file whose content is written once, when the entry is made.
class OlkFuseFixedFile : public OlkFuseObject, public Rido::StreamFileEntry {
public:
    // Takes the caller's reference to `content` (null: an empty text).
    OlkFuseFixedFile(Rido::Entry* parent, std::string name, Stream* content, std::uint32_t kind);
    ~OlkFuseFixedFile() override;
    const char* GetName(char*) override { return name_.c_str(); }
    bool CanWrite() override { return false; }
    Stream* CreateStream() override;

private:
    Stream* content_;
};

// "namedProperties" of a store: one file per named property, or per identifier 0x8000-0x81FF
// when the store lists none. Rebuilt whole at most every 10 seconds.
class OlkFuseNamedProperties final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    // Takes a reference to `object`.
    OlkFuseNamedProperties(Rido::Entry* parent, IMAPIProp* object, HRESULT* result, std::uint32_t kind);
    ~OlkFuseNamedProperties() override;
    const char* GetName(char*) override { return "namedProperties"; }
    void Fill() override;

private:
    IMAPIProp* object_;
    HRESULT* result_;
};

// "knownProperties" of the root: one file per row of the known-property table, listed once.
class OlkFusePropertiesDescription final : public Rido::ListDirEntry {
public:
    explicit OlkFusePropertiesDescription(Rido::Entry* root) : Rido::ListDirEntry(root) {}
    const char* GetName(char*) override { return "knownProperties"; }
    void Fill() override;
};

class OlkFuseMsgStore final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    // Takes a reference to `store` (may be null).
    OlkFuseMsgStore(Rido::Entry* root, IMsgStore* store, const char* name, std::uint32_t kind);
    ~OlkFuseMsgStore() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseMsgStore>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseMsgStore, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this,
                                                                                                      id);
    }
    const char* GetName(char*) override { return name_.c_str(); }
    void Fill() override;

    IMsgStore* Store() const { return store_; }
    HRESULT PropertiesResult() const { return propertiesResult_; }
    HRESULT NamedPropertiesResult() const { return namedPropertiesResult_; }

private:
    IMsgStore* store_;
    HRESULT propertiesResult_ = S_OK;
    HRESULT namedPropertiesResult_ = S_OK;
};

class OlkFuseMsgStoreStatus final : public OlkFuseTextFile {
public:
    explicit OlkFuseMsgStoreStatus(OlkFuseMsgStore* store) : OlkFuseTextFile(store, store->StoreKind()) {}

private:
    bool Produce(Stream& text) override;
};

class OlkFuseFolder final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    // Takes a reference to `folder`.
    OlkFuseFolder(Rido::Entry* parent, LPMAPIFOLDER folder, std::uint32_t kind);
    ~OlkFuseFolder() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseFolder>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseFolder, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this, id);
    }
    const char* GetName(char*) override { return name_.c_str(); }
    void Fill() override;

    // Contents rows asked for in one QueryRows.
    static constexpr LONG kRowBatch = 256;

    MapiFolderPtr& Folder() { return folder_; }
    HRESULT subfoldersResult = E_FAIL;
    HRESULT messagesResult = E_FAIL;
    HRESULT assocMessagesResult = E_FAIL;
    HRESULT searchCriteriaResult = E_FAIL;
    HRESULT searchFolderRestrictionResult = E_FAIL;
    HRESULT propertiesResult = S_OK;
    ULONG searchState = 0;
    std::uint64_t messagesSize = 0;
    std::uint32_t messagesCount = 0;
    std::uint64_t assocMessagesSize = 0;
    std::uint32_t assocMessagesCount = 0;

private:
    // Whether `id` names this folder or one of the folders above it, or the folders above are as
    // many as kFolderDepthLimit: a hierarchy whose child links form a cycle (the server's top
    // folder listed under its own subtree) is shown once, not as an endless tree.
    bool IsAncestorOrSelf(const HeldEntryId& id);
    // Adds the message directories of one contents table; its result.
    HRESULT ListMessages(bool associated, std::uint64_t* size, std::uint32_t* count);
    MapiFolderPtr folder_;
};

// "searchCriteria.txt" of a folder that answers GetSearchCriteria: its state, the folders it
// searches and its restriction, asked again when the text is 3 seconds old.
class OlkFuseSearchCriteria final : public OlkFuseTextFile {
public:
    explicit OlkFuseSearchCriteria(OlkFuseFolder* folder)
        : OlkFuseTextFile(folder, folder->StoreKind(), "searchCriteria.txt") {}

private:
    bool Produce(Stream& text) override;
};

// "searchFolderRestriction.txt" of a local store's folder: the restriction it kept when the file
// first appeared.
class OlkFuseSearchFolderRestriction final : public OlkFuseTextFile {
public:
    // Owns `restriction` (a MAPI buffer).
    OlkFuseSearchFolderRestriction(OlkFuseFolder* folder, LPSRestriction restriction)
        : OlkFuseTextFile(folder, folder->StoreKind(), "searchFolderRestriction.txt", INT64_MAX),
          restriction_(restriction) {}
    ~OlkFuseSearchFolderRestriction() override;

private:
    bool Produce(Stream& text) override;
    LPSRestriction restriction_;
};

class OlkFuseFolderStatus final : public OlkFuseTextFile {
public:
    explicit OlkFuseFolderStatus(OlkFuseFolder* folder) : OlkFuseTextFile(folder, folder->StoreKind()) {}

private:
    bool Produce(Stream& text) override;
};

class OlkFuseMessage final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    OlkFuseMessage(OlkFuseFolder* folder, ULONG size, const BYTE* entryId, bool associated);
    ~OlkFuseMessage() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseMessage>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseMessage, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this,
                                                                                                     id);
    }
    const char* GetName(char*) override { return name_.c_str(); }
    void Fill() override;
    // Opens the message when it is not open, or again 3 seconds after the last open.
    bool EnsureOpen();
    LPMESSAGE Message() { return EnsureOpen() ? message_.Get() : nullptr; }
    const std::string& EntryId() const { return entryId_; }
    bool Associated() const { return associated_; }
    // Row `index` of the recipient rows of the last listing, or null.
    const SRow* RecipientRow(ULONG index) const;

    // Recipient rows read at one listing; later ones are not shown.
    static constexpr LONG kRecipientLimit = 1000;

    HRESULT attachmentsResult = E_FAIL;
    HRESULT propertiesResult = E_FAIL;
    HRESULT recipientsResult = E_FAIL;
    HRESULT textBodyResult = E_FAIL;
    HRESULT htmlBodyResult = E_FAIL;
    HRESULT rtfCompressedResult = E_FAIL;
    HRESULT rtfResult = E_FAIL;

private:
    // Adds the file `name` over the property as a stream, or else over a copy of its value
    // (`withZero`: a text's terminating zero byte too). The result of the last call.
    HRESULT AddBody(ULONG tag, const char* name, bool withZero);
    void AddRtfBodies();
    void AddAttachments();
    void AddRecipients();

    LPMAPITABLE recipientTable_ = nullptr;
    LPSRowSet recipientRows_ = nullptr;
    std::string entryId_;
    bool associated_;
    MapiMessagePtr message_;
    std::int64_t openedAt_ = 0;
};

// A recipient of a message: the properties of its row of the message's recipient table, one a
// line, rebuilt at most every 5 seconds.
class OlkFuseRcpt final : public OlkFuseTextFile {
public:
    OlkFuseRcpt(OlkFuseMessage* message, ULONG index, std::string name);

private:
    bool Produce(Stream& text) override;
    ULONG index_;
};

// An attachment of a message: its status, its properties and, for one stored by value, its data
// under its file name.
class OlkFuseAttach final : public OlkFuseObject, public Rido::ListDirEntry {
public:
    OlkFuseAttach(OlkFuseMessage* message, ULONG number, const char* displayName);
    ~OlkFuseAttach() override;
    static ClassIdentifier ClassId() { return ClassIdOf<OlkFuseAttach>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<OlkFuseAttach, Rido::ListDirEntry, Rido::DirEntry, Rido::Entry, ACastable>(this, id);
    }
    const char* GetName(char*) override { return name_.c_str(); }
    void Fill() override;
    // Opens the attachment when it is not open, or again 3 seconds after the last open.
    bool EnsureOpen();
    LPATTACH Attachment() { return EnsureOpen() ? attach_ : nullptr; }

    HRESULT attachResult = E_FAIL;
    HRESULT propertiesResult = S_OK;

private:
    ULONG number_;
    LPATTACH attach_ = nullptr;
    std::int64_t openedAt_ = 0;
};

class OlkFuseAttachStatus final : public OlkFuseTextFile {
public:
    explicit OlkFuseAttachStatus(OlkFuseAttach* attach) : OlkFuseTextFile(attach, attach->StoreKind()) {}

private:
    bool Produce(Stream& text) override;
};

class OlkFuseMessageStatus final : public OlkFuseTextFile {
public:
    explicit OlkFuseMessageStatus(OlkFuseMessage* message) : OlkFuseTextFile(message, message->StoreKind()) {}

private:
    bool Produce(Stream& text) override;
};

}  // namespace sorvan
