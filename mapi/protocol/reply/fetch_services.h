// What the FETCH reply parser needs of the back end above it: the callback that receives each
// message, the map of folder names, and the cache of named-property ids. The back end implements
// them; the parser only calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

class BodyStructurePart;
class PropValueList;

// The objects of one message, handed out at its start.
struct FetchMessageObjects {
    ULONG flagsBase = 0;      // 0x40 associated; 0x80000000 Unicode strings
    void* rowArea = nullptr;  // the message record's row area (table mode only)
    class NamedPropLookup* names = nullptr;
    PropValueList* list = nullptr;
    class FolderNameMap* folders = nullptr;
    BodyStructurePart* root = nullptr;
};

class CFetchHeaderParserCallback {
public:
    virtual ~CFetchHeaderParserCallback() = default;
    // At the start of each FETCH response: fills the message's objects, which stay alive until
    // the parse returns (the message's "X-" headers are stored in its list at the reply's end).
    virtual void BeginMessage(FetchMessageObjects* objects) = 0;
    // The message's UID; *table receives its recipient table (may stay null).
    virtual void SetUid(std::uint32_t uid, ITableData** table) = 0;
    // The message read without failure; `unmodified` when its stored times agree.
    virtual void EndMessage(std::uint32_t uid, bool unmodified) = 0;
};

// Folder id to display name, filled by the LIST reader.
class FolderNameMap {
public:
    void Set(std::uint32_t folder, std::u16string name) { names_[folder] = std::move(name); }
    // Null when the folder is not known.
    const std::u16string* Find(std::uint32_t folder) const {
        const auto it = names_.find(folder);
        return it == names_.end() ? nullptr : &it->second;
    }
    void Clear() { names_.clear(); }

private:
    std::map<std::uint32_t, std::u16string> names_;
};

// The ids of named properties as the readers ask for them: the store's named-property cache
// (NamedPropCache of mapi/common, which implements this) or a test's table.
class NamedPropLookup {
public:
    virtual ~NamedPropLookup() = default;
    // The property id (0x8000 to 0xFFFE) of the string-named property `name` in `propertySet`,
    // created when `create`; a failure leaves *id untouched.
    virtual HRESULT GetPropId(const GUID& propertySet, const WCHAR* name, bool create, std::uint16_t* id) = 0;
};

// The property set of Internet headers {00020386-0000-0000-C000-000000000046}.
inline constexpr GUID kPsInternetHeaders = {
    0x00020386, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace sorvan
