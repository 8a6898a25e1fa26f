/*
 * Converts between the positional SPropValue array and ServiceSettings. One index selects both the
 * array slot and the expected tag in kServicePropTags, so a slot's meaning comes from its position
 * and its tag only confirms it. Reading copies the strings out, while writing lends pointers to
 * the settings' own strings. The reader and the writer list the same index and field pairs, and a
 * change to one list needs the same change in the other, or a value is lost on the way round.
 */
#include "mapi/common/profile/service_settings.h"

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Compares the whole tag, property type included. A PT_ERROR entry keeps the property id but
// differs in the low 16 bits, so it does not match and its Value is not read as text or a number.
bool Present(const SPropValue& value, int index) {
    return value.ulPropTag == kServicePropTags[index];
}

void ReadText(const SPropValue* values, int index, std::optional<std::u16string>& field) {
    if (Present(values[index], index) && values[index].Value.lpszW != nullptr) {
        // An owned copy, so the settings outlive the array. An empty string that is not null is
        // still a present value, distinct from a missing one.
        field = std::u16string(win32::WideView(values[index].Value.lpszW));
    }
}

void ReadNumber(const SPropValue* values, int index, std::optional<ULONG>& field) {
    if (Present(values[index], index)) {
        field = values[index].Value.ul;
    }
}

void ReadFlag(const SPropValue* values, int index, std::optional<bool>& field) {
    if (Present(values[index], index)) {
        field = values[index].Value.b != 0;
    }
}

// Keeps the property id and swaps the type for PT_ERROR, the form that Present rejects, so a
// missing field is missing again after a write and a read.
void Missing(SPropValue& value, int index) {
    value = SPropValue{};
    value.ulPropTag = CHANGE_PROP_TYPE(kServicePropTags[index], PT_ERROR);
    value.Value.err = MAPI_E_NOT_FOUND;
}

void WriteText(SPropValue* values, int index, const std::optional<std::u16string>& field) {
    if (!field.has_value()) {
        Missing(values[index], index);
        return;
    }
    values[index] = SPropValue{};
    values[index].ulPropTag = kServicePropTags[index];
    // Borrowed, not copied: the const_cast only satisfies the structure's type, and nobody may
    // write through or free this pointer. An empty field still gives a non-null pointer, so it
    // reads back as present.
    values[index].Value.lpszW = const_cast<LPWSTR>(field->c_str());
}

void WriteNumber(SPropValue* values, int index, const std::optional<ULONG>& field) {
    if (!field.has_value()) {
        Missing(values[index], index);
        return;
    }
    values[index] = SPropValue{};
    values[index].ulPropTag = kServicePropTags[index];
    values[index].Value.ul = *field;
}

void WriteFlag(SPropValue* values, int index, const std::optional<bool>& field) {
    if (!field.has_value()) {
        Missing(values[index], index);
        return;
    }
    values[index] = SPropValue{};
    values[index].ulPropTag = kServicePropTags[index];
    // Normalises the flag: an entry read as 5 becomes true and is written back as 1.
    values[index].Value.b = *field ? 1 : 0;
}

}  // namespace

// No count is passed, so a non-null array must hold every slot read below. A null array gives
// settings with all fields missing.
ServiceSettings ReadServiceSettings(const SPropValue* values) {
    ServiceSettings s;
    if (values == nullptr) {
        return s;
    }
    ReadText(values, kServerName, s.serverName);
    ReadNumber(values, kServerPorts, s.serverPorts);
    ReadText(values, kUserAccountName, s.accountName);
    ReadText(values, kUserPassword, s.password);
    ReadText(values, kUserDisplayName, s.displayName);
    ReadText(values, kUserEmailAddress, s.emailAddress);
    ReadFlag(values, kRememberPassword, s.rememberPassword);
    ReadNumber(values, kSenderEntryId, s.senderEntryId);
    ReadNumber(values, kSenderSearchKey, s.senderSearchKey);
    ReadFlag(values, kUseGssapi, s.useGssapi);
    ReadFlag(values, kSecureAuth, s.secureAuth);
    ReadNumber(values, kServerSslConnection, s.sslConnection);
    ReadFlag(values, kUseCachedStore, s.useCachedStore);
    ReadNumber(values, kCacheLevel, s.cacheLevel);
    ReadNumber(values, kCacheSyncInterval, s.cacheSyncInterval);
    ReadText(values, kPstFilePath, s.pstFilePath);
    ReadText(values, kAliasEmails, s.aliasEmails);
    ReadNumber(values, kSystrayMessageFilter, s.systrayMessageFilter);
    ReadNumber(values, kAutoConfigOption, s.autoConfigOption);
    return s;
}

// Overwrites each slot without freeing what it pointed to; a caller that owns such memory has to
// release it by other means.
void WriteServiceSettings(const ServiceSettings& s, SPropValue* values) {
    WriteText(values, kServerName, s.serverName);
    WriteNumber(values, kServerPorts, s.serverPorts);
    WriteText(values, kUserAccountName, s.accountName);
    WriteText(values, kUserPassword, s.password);
    WriteText(values, kUserDisplayName, s.displayName);
    WriteText(values, kUserEmailAddress, s.emailAddress);
    WriteFlag(values, kRememberPassword, s.rememberPassword);
    WriteNumber(values, kSenderEntryId, s.senderEntryId);
    WriteNumber(values, kSenderSearchKey, s.senderSearchKey);
    WriteFlag(values, kUseGssapi, s.useGssapi);
    WriteFlag(values, kSecureAuth, s.secureAuth);
    WriteNumber(values, kServerSslConnection, s.sslConnection);
    WriteFlag(values, kUseCachedStore, s.useCachedStore);
    WriteNumber(values, kCacheLevel, s.cacheLevel);
    WriteNumber(values, kCacheSyncInterval, s.cacheSyncInterval);
    WriteText(values, kPstFilePath, s.pstFilePath);
    WriteText(values, kAliasEmails, s.aliasEmails);
    WriteNumber(values, kSystrayMessageFilter, s.systrayMessageFilter);
    WriteNumber(values, kAutoConfigOption, s.autoConfigOption);
}

}  // namespace sorvan
