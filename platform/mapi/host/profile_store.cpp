/*
 * Keeps MAPI profiles in the registry under HKEY_CURRENT_USER: one key per profile, one subkey per
 * section named by the hex form of its MAPIUID, and one binary value per property named by its
 * tag. The free functions check the profile name, build the path and turn registry codes into
 * HRESULTs. A section object for MAPI callers sits on top and holds just the profile name, the UID
 * and a write flag, so its reads go to the registry again and its writes pass through the same
 * free functions. A profile has to exist before a section can be written, while the section key
 * itself appears on the first write.
 */
#include "platform/mapi/host/profile_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/prop_object.h"
#include "platform/mapi/host/stored_values.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// Counted in UTF-8 bytes, since it is compared with std::string::size(): 33 two-byte letters make
// 66 and are refused.
constexpr size_t kMaxProfileName = 64;

// Both "no such key" codes become MAPI_E_NOT_FOUND, which callers here test for to treat an absent
// key as empty. Other codes are wrapped unchanged, so ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT FromRegistry(LSTATUS status) {
    if (status == ERROR_SUCCESS) {
        return S_OK;
    }
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED) {
        return MAPI_E_NOT_FOUND;
    }
    return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// The name becomes one component of a registry path. A backslash would split it into nested keys,
// and an empty name would leave the path without a profile part, which matters most for the tree
// deletions below.
bool IsValidProfileName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxProfileName &&
           std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

std::u16string ProfilePath(const std::string& profile) {
    return std::u16string(kProfilesKey) + u"\\" + win32::Utf8ToUtf16(profile);
}

// Does not check the profile name itself; the callers do that first, directly or through
// ProfileExists or ReadSection.
std::u16string SectionPath(const std::string& profile, const MAPIUID& section) {
    return ProfilePath(profile) + u"\\" + win32::Utf8ToUtf16(UidHex(section));
}

// A key under HKEY_CURRENT_USER, opened or made, closed when the holder goes.
class Key {
public:
    HRESULT Open(const std::u16string& path) {
        return FromRegistry(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, key_.Receive()));
    }
    // RegCreateKeyExW opens a key that is already there and makes missing parent keys on the way.
    // `created` tells the two outcomes apart and is false when the call fails, because the
    // disposition then stays 0.
    HRESULT Create(const std::u16string& path, bool* created = nullptr) {
        DWORD disposition = 0;
        const HRESULT hr = FromRegistry(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                                        KEY_ALL_ACCESS, nullptr, key_.Receive(), &disposition));
        if (created != nullptr) {
            *created = disposition == REG_CREATED_NEW_KEY;
        }
        return hr;
    }
    HKEY Get() const { return key_.Get(); }

private:
    win32::RegistryKey key_;
};

// A missing parent key counts as an empty list and succeeds, so a caller that must tell "absent"
// from "empty" has to check for the key beforehand.
HRESULT ListSubkeys(const std::u16string& path, std::vector<std::string>& names) {
    names.clear();
    Key key;
    if (HRESULT hr = key.Open(path); FAILED(hr)) {
        return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
    }
    for (DWORD index = 0;; ++index) {
        // Registry key names have at most 255 characters, so 256 leaves room for the terminator.
        // `chars` is both input and output: it goes in as the capacity and comes back as the
        // length without the terminator, hence the reset on each pass.
        char16_t name[256];
        DWORD chars = 256;
        const LSTATUS status = RegEnumKeyExW(key.Get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            return S_OK;
        }
        if (status != ERROR_SUCCESS) {
            return FromRegistry(status);
        }
        names.push_back(win32::Utf16ToUtf8(std::u16string_view(name, chars)));
    }
}

// Converts a string value between the widths when the stored type is the other one.
HRESULT ConvertWidth(ULONG wantedType, const SPropValue& stored, LPVOID parent, SPropValue& value) {
    value.ulPropTag = CHANGE_PROP_TYPE(stored.ulPropTag, wantedType);
    void* block = nullptr;
    if (wantedType == PT_UNICODE) {
        const std::u16string wide = win32::Utf8ToUtf16(stored.Value.lpszA);
        // Size in bytes with the terminator: "abc" takes (3 + 1) * 2 = 8.
        if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>((wide.size() + 1) * 2), parent, &block); FAILED(hr)) {
            return hr;
        }
        std::memcpy(block, wide.c_str(), (wide.size() + 1) * 2);
        value.Value.lpszW = static_cast<LPWSTR>(block);
    } else {
        const std::string narrow = win32::Utf16ToUtf8(win32::WideView(stored.Value.lpszW));
        if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(narrow.size() + 1), parent, &block); FAILED(hr)) {
            return hr;
        }
        std::memcpy(block, narrow.c_str(), narrow.size() + 1);
        value.Value.lpszA = static_cast<LPSTR>(block);
    }
    return S_OK;
}

// An IProfSect over one section. No properties are cached, so two objects on the same section see
// each other's writes at the next read, and a section that does not exist yet reads as empty.
class CProfileSection final : public PropObject<IProfSect, IID_IProfSect> {
public:
    CProfileSection(std::string profile, const MAPIUID& uid, bool writable)
        : profile_(std::move(profile)), uid_(uid), writable_(writable) {}

    // IMAPIProp is the base of IProfSect and has to be answered here; other interfaces, and a null
    // `object`, are left to PropObject.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && riid == IID_IMAPIProp) {
            AddRef();
            *object = static_cast<IMAPIProp*>(this);
            return S_OK;
        }
        return PropObject::QueryInterface(riid, object);
    }

    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return S_OK; }  // every change is written at once

    // Without `tags` it returns every stored property; with them, one entry per requested tag in
    // the same order, so the caller can index the result by its own array. A property that can't
    // be delivered becomes a PT_ERROR entry and turns the result into MAPI_W_ERRORS_RETURNED,
    // which is a success code.
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
        if (count == nullptr || values == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *count = 0;
        *values = nullptr;
        std::vector<StoredProperty> stored;
        // Not found is let through with `stored` empty: requested tags then come back as errors
        // one by one instead of the whole call failing.
        if (HRESULT hr = ReadSection(profile_, uid_, stored); FAILED(hr) && hr != MAPI_E_NOT_FOUND) {
            return hr;
        }
        std::vector<ULONG> wanted;
        if (tags == nullptr) {
            // Without MAPI_UNICODE the caller expects eight-bit strings, so a stored 0x3001001F is
            // asked for as 0x3001001E and Fill converts the text.
            for (const auto& [tag, bytes] : stored) {
                wanted.push_back((flags & MAPI_UNICODE) == 0 && PROP_TYPE(tag) == PT_UNICODE
                                     ? CHANGE_PROP_TYPE(tag, PT_STRING8)
                                     : tag);
            }
        } else {
            wanted.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
        }
        LPSPropValue array = nullptr;
        // At least one element is allocated, so an empty section still gives the caller a real
        // buffer to free.
        if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(std::max<size_t>(1, wanted.size()) * sizeof(SPropValue)),
                                            reinterpret_cast<void**>(&array));
            FAILED(hr)) {
            return hr;
        }
        bool missing = false;
        for (size_t i = 0; i < wanted.size(); ++i) {
            // `array` is passed as the parent too: text converted for an entry is chained to it,
            // and one MAPIFreeBuffer releases the lot, both for the caller and on the failure path
            // below.
            const HRESULT hr = Fill(wanted[i], stored, array, array[i]);
            if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_CORRUPT_DATA || hr == MAPI_E_INVALID_TYPE) {
                array[i].ulPropTag = CHANGE_PROP_TYPE(wanted[i], PT_ERROR);
                // An incompatible type is reported as not found, the same answer Fill gives when
                // the stored and wanted types do not match. Corrupt data keeps its own code.
                array[i].Value.err = hr == MAPI_E_INVALID_TYPE ? MAPI_E_NOT_FOUND : hr;
                missing = true;
            } else if (FAILED(hr)) {
                MAPIFreeBuffer(array);
                return hr;
            }
        }
        *count = static_cast<ULONG>(wanted.size());
        *values = array;
        return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
    }

    // Lists the tags with the same string narrowing as GetProps, so a tag from here can be passed
    // back there with the same flags.
    [[nodiscard]] HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override {
        if (tags == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::vector<StoredProperty> stored;
        if (HRESULT hr = ReadSection(profile_, uid_, stored); FAILED(hr) && hr != MAPI_E_NOT_FOUND) {
            return hr;
        }
        void* block = nullptr;
        if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(stored.size()))),
                                            &block);
            FAILED(hr)) {
            return hr;
        }
        auto* array = static_cast<LPSPropTagArray>(block);
        array->cValues = static_cast<ULONG>(stored.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            const ULONG tag = stored[i].first;
            array->aulPropTag[i] =
                (flags & MAPI_UNICODE) == 0 && PROP_TYPE(tag) == PT_UNICODE ? CHANGE_PROP_TYPE(tag, PT_STRING8) : tag;
        }
        *tags = array;
        return S_OK;
    }


    // Values that can't be stored do not fail the call: the rest are written, the result is S_OK,
    // and the rejected ones are listed in `problems` if the caller asked for it.
    [[nodiscard]] HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
        if (problems != nullptr) {
            *problems = nullptr;
        }
        if (count != 0 && values == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        std::vector<SPropProblem> found;
        if (HRESULT hr = WriteSection(profile_, uid_, count, values, &found); FAILED(hr)) {
            return hr;
        }
        return ReportProblems(found, problems);
    }

    // Tags that are not stored are passed over silently, and `problems` is always left null. A
    // section that was never written gives MAPI_E_NOT_FOUND.
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        if (problems != nullptr) {
            *problems = nullptr;
        }
        if (tags == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        return DeleteSectionProperties(profile_, uid_,
                                       std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + tags->cValues));
    }


private:
    // The value of `tag` (by property identifier) into `value`, chained to `parent`.
    static HRESULT Fill(ULONG tag, const std::vector<StoredProperty>& stored, LPVOID parent, SPropValue& value) {
        // Matches on the identifier alone, so the type in `tag` says how the value is wanted, not
        // which one. The first match decides; WriteSection removes values of the same identifier
        // with another type to keep one per property.
        for (const auto& [storedTag, bytes] : stored) {
            if (PROP_ID(storedTag) != PROP_ID(tag)) {
                continue;
            }
            const ULONG wantedType = PROP_TYPE(tag);
            const ULONG storedType = PROP_TYPE(storedTag);
            // PT_UNSPECIFIED takes whatever type is stored.
            if (wantedType == PT_UNSPECIFIED || wantedType == storedType) {
                return DecodeStoredValue(storedTag, bytes, parent, value);
            }
            // The two string widths are the one pair converted into each other; a PT_LONG property
            // asked for as PT_BOOLEAN, say, is not found.
            const bool strings = (wantedType == PT_UNICODE || wantedType == PT_STRING8) &&
                                 (storedType == PT_UNICODE || storedType == PT_STRING8);
            if (!strings) {
                return MAPI_E_NOT_FOUND;
            }
            SPropValue decoded{};
            if (HRESULT hr = DecodeStoredValue(storedTag, bytes, parent, decoded); FAILED(hr)) {
                return hr;
            }
            return ConvertWidth(wantedType, decoded, parent, value);
        }
        return MAPI_E_NOT_FOUND;
    }

    // Leaves `problems` null when there is nothing to report, so a caller tests the pointer and
    // not a count.
    static HRESULT ReportProblems(const std::vector<SPropProblem>& found, LPSPropProblemArray* problems) {
        if (found.empty() || problems == nullptr) {
            return S_OK;
        }
        void* block = nullptr;
        const size_t size = offsetof(SPropProblemArray, aProblem) + found.size() * sizeof(SPropProblem);
        if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(size), &block); FAILED(hr)) {
            return hr;
        }
        auto* array = static_cast<LPSPropProblemArray>(block);
        array->cProblem = static_cast<ULONG>(found.size());
        std::copy(found.begin(), found.end(), array->aProblem);
        *problems = array;
        return S_OK;
    }

    const std::string profile_;
    const MAPIUID uid_;
    const bool writable_;
};

}  // namespace

// Gives 32 lowercase digits, two per byte with a leading zero: bytes 0x0a, 0xff begin "0aff". The
// fixed width is what UidFromHex relies on to split the string again.
std::string UidHex(const MAPIUID& uid) {
    std::string hex;
    char digits[3];
    for (BYTE byte : uid.ab) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The inverse of UidHex. On a bad digit the bytes before it are already overwritten, so `uid` is
// meaningful only when the result is true.
bool UidFromHex(const std::string& hex, MAPIUID& uid) {
    if (hex.size() != 32) {
        return false;
    }
    for (size_t i = 0; i < 16; ++i) {
        // For "0a" the reader sees "0000000a" and yields 10, so the value always fits the BYTE
        // cast.
        ULONG tag = 0;
        // Two digits at a time through the eight-digit reader, padded.
        if (!TagFromValueName("000000" + hex.substr(2 * i, 2), tag)) {
            return false;
        }
        uid.ab[i] = static_cast<BYTE>(tag);
    }
    return true;
}

HRESULT CreateProfile(const std::string& profile) {
    if (!IsValidProfileName(profile)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    Key key;
    bool created = false;
    if (HRESULT hr = key.Create(ProfilePath(profile), &created); FAILED(hr)) {
        return hr;
    }
    // An existing key was merely opened by the call above, so the profile already there stays as
    // it was.
    if (!created) {
        return MAPI_E_COLLISION;
    }
    // The global section names the profile, as MAPI's does.
    const std::string name = profile;
    SPropValue value{};
    value.ulPropTag = PR_PROFILE_NAME_A;
    value.Value.lpszA = const_cast<LPSTR>(name.c_str());
    return WriteSection(profile, pbGlobalProfileSectionGuid, 1, &value, nullptr);
}

// Takes the profile's key with all its sections. The name check comes first because the path
// decides how much of the tree is removed.
HRESULT DeleteProfile(const std::string& profile) {
    if (!IsValidProfileName(profile)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return FromRegistry(RegDeleteTreeW(HKEY_CURRENT_USER, ProfilePath(profile).c_str()));
}

HRESULT ListProfiles(std::vector<std::string>& profiles) {
    return ListSubkeys(kProfilesKey, profiles);
}

// S_OK when the profile's key opens, MAPI_E_NOT_FOUND when it is absent; an ill-formed name is a
// parameter error, not an absence.
HRESULT ProfileExists(const std::string& profile) {
    if (!IsValidProfileName(profile)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    Key key;
    return key.Open(ProfilePath(profile));
}

HRESULT ListSections(const std::string& profile, std::vector<MAPIUID>& sections) {
    sections.clear();
    // Needed because ListSubkeys reports a missing key as an empty list: without it an unknown
    // profile would look like one with no sections.
    if (HRESULT hr = ProfileExists(profile); FAILED(hr)) {
        return hr;
    }
    std::vector<std::string> names;
    if (HRESULT hr = ListSubkeys(ProfilePath(profile), names); FAILED(hr)) {
        return hr;
    }
    for (const std::string& name : names) {
        MAPIUID uid{};
        // Subkeys whose names are not 32 hex digits are skipped, not treated as errors.
        if (UidFromHex(name, uid)) {
            sections.push_back(uid);
        }
    }
    return S_OK;
}

// Returns each property's raw stored bytes; decoding is left to the reader. A missing section or
// profile gives MAPI_E_NOT_FOUND, which several callers accept as empty. If a later value fails,
// `properties` keeps those read so far, so use it only on success.
HRESULT ReadSection(const std::string& profile, const MAPIUID& section, std::vector<StoredProperty>& properties) {
    properties.clear();
    if (!IsValidProfileName(profile)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    Key key;
    if (HRESULT hr = key.Open(SectionPath(profile, section)); FAILED(hr)) {
        return hr;
    }
    for (DWORD index = 0;; ++index) {
        char16_t name[64];
        DWORD chars = 64;
        DWORD type = 0;
        DWORD size = 0;
        // The first call passes no data buffer and just asks for the name, type and size; the
        // second fetches the bytes once the value is known to be a property.
        LSTATUS status = RegEnumValueW(key.Get(), index, name, &chars, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) {
            return S_OK;
        }
        if (status == ERROR_MORE_DATA) {
            continue;  // a name too long to be a tag
        }
        if (status != ERROR_SUCCESS) {
            return FromRegistry(status);
        }
        ULONG tag = 0;
        if (type != REG_BINARY || !TagFromValueName(win32::Utf16ToUtf8(std::u16string_view(name, chars)), tag)) {
            continue;  // not one of ours
        }
        std::vector<BYTE> bytes(size);
        // The first call replaced the capacity with the length of the name, so it has to be set
        // back or the same name would no longer fit with its terminator.
        chars = 64;
        status = RegEnumValueW(key.Get(), index, name, &chars, nullptr, nullptr, bytes.data(), &size);
        if (status != ERROR_SUCCESS) {
            return FromRegistry(status);
        }
        bytes.resize(size);
        properties.emplace_back(tag, std::move(bytes));
    }
}

// Adds or replaces the given properties and leaves the others alone. With `count` 0 it still makes
// the section key. A value that can't be encoded, or is of type PT_ERROR, is skipped and noted in
// `problems` with its index in `values`; a registry error ends the call.
HRESULT WriteSection(const std::string& profile, const MAPIUID& section, ULONG count, const SPropValue* values,
                     std::vector<SPropProblem>* problems) {
    if (!IsValidProfileName(profile) || (count != 0 && values == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The section's values read and written under the file's lock, and the file written once, not
    // once a value (each a copy of the whole tree and a write of the file with its sync): a
    // command of a cached profile, whose logon makes the local store's profile, wrote it 32 times
    // and now 15.
    win32::RegistryBatch batch;
    // Has to come before Create, which would otherwise make the missing profile key as a parent of
    // the section.
    if (HRESULT hr = ProfileExists(profile); FAILED(hr)) {
        return hr;
    }
    std::vector<StoredProperty> existing;
    if (HRESULT hr = ReadSection(profile, section, existing); FAILED(hr) && hr != MAPI_E_NOT_FOUND) {
        return hr;
    }
    Key key;
    if (HRESULT hr = key.Create(SectionPath(profile, section)); FAILED(hr)) {
        return hr;
    }
    for (ULONG i = 0; i < count; ++i) {
        std::vector<BYTE> stored;
        if (FAILED(EncodeStoredValue(values[i], stored)) || PROP_TYPE(values[i].ulPropTag) == PT_ERROR) {
            if (problems != nullptr) {
                problems->push_back(SPropProblem{i, values[i].ulPropTag, MAPI_E_INVALID_TYPE});
            }
            continue;
        }
        // The value name comes from the whole tag, type included, so writing 0x3001001F does not
        // overwrite a stored 0x3001001E. The old one is deleted here; otherwise both would remain
        // and Fill could return the stale text. An equal tag needs no deletion, as the write
        // replaces it.
        for (const auto& [tag, bytes] : existing) {
            if (PROP_ID(tag) == PROP_ID(values[i].ulPropTag) && tag != values[i].ulPropTag) {
                RegDeleteValueW(key.Get(), win32::Utf8ToUtf16(TagValueName(tag)).c_str());
            }
        }
        const LSTATUS status =
            RegSetValueExW(key.Get(), win32::Utf8ToUtf16(TagValueName(values[i].ulPropTag)).c_str(), 0, REG_BINARY,
                           stored.data(), static_cast<DWORD>(stored.size()));
        if (status != ERROR_SUCCESS) {
            return FromRegistry(status);
        }
    }
    // The outcome of the commit is the outcome of the call: the single writes having succeeded is
    // not enough.
    return FromRegistry(batch.Commit());
}

// Deletes by identifier whatever the stored type, so a PT_STRING8 tag also removes the property
// kept as PT_UNICODE. The tags are read into `existing` first, since deleting while enumerating by
// index would shift the values still to come.
HRESULT DeleteSectionProperties(const std::string& profile, const MAPIUID& section, const std::vector<ULONG>& tags) {
    std::vector<StoredProperty> existing;
    if (HRESULT hr = ReadSection(profile, section, existing); FAILED(hr)) {
        return hr;
    }
    Key key;
    if (HRESULT hr = key.Open(SectionPath(profile, section)); FAILED(hr)) {
        return hr;
    }
    for (ULONG wanted : tags) {
        for (const auto& [tag, bytes] : existing) {
            if (PROP_ID(tag) == PROP_ID(wanted)) {
                RegDeleteValueW(key.Get(), win32::Utf8ToUtf16(TagValueName(tag)).c_str());
            }
        }
    }
    return S_OK;
}

// Removes the section's key with its values; the profile and its other sections stay. A section
// that is not there gives MAPI_E_NOT_FOUND.
HRESULT DeleteSection(const std::string& profile, const MAPIUID& section) {
    if (!IsValidProfileName(profile)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return FromRegistry(RegDeleteTreeW(HKEY_CURRENT_USER, SectionPath(profile, section).c_str()));
}

// The profile must exist but the section need not: the object then reads as empty, and the first
// SetProps makes the key. Without MAPI_MODIFY in `flags`, SetProps and DeleteProps answer
// MAPI_E_NO_ACCESS.
HRESULT OpenProfileSectionObject(const std::string& profile, const MAPIUID& section, ULONG flags,
                                 LPPROFSECT* sectionObject) {
    if (sectionObject == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *sectionObject = nullptr;
    if (HRESULT hr = ProfileExists(profile); FAILED(hr)) {
        return hr;
    }
    *sectionObject = new CProfileSection(profile, section, (flags & MAPI_MODIFY) != 0);
    return S_OK;
}

}  // namespace mapi::host
