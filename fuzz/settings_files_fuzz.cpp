// The readers of the registry file and the settings kept in it, of the texts of resource and
// version files, and of what the configuration dialog's user typed: the registry's value queries
// (RegQueryValueExW/A), the profile store's sections (ReadSection, UidFromHex) and the service
// values read from them (ReadServiceValues, ReadServiceSettings), a profile's TLS trust
// (ReadProfileTrust), the "FuseDrive" value (ReadFuseDriveSetting), Outlook's work-offline switch
// (ReadWorkOfflineSwitch); the resource library's strings (LoadStringW/A) and the branding texts
// (LoadBrandingTexts); a library's product version (ReadLibraryVersion); the dialog's OK
// (CollectConfigValues) and the profile name as a file-name part (SanitiseProfileName); one-off
// entry identifiers read by the host (ReadOneOffEntryId).
//
// Input: the first byte picks the reader (modulo 5); the rest is
// - 0: a registry file after its header line ("[HKEY_CURRENT_USER\Software\x]\n\"a\"=dword:1\n");
// - 1: the dialog's texts, separated by NUL bytes (server, port, account, password, path,
//   interval, profile name), then one byte of its boxes;
// - 2: a resource file;
// - 3: the version block of a library file (behind the marker that announces it);
// - 4: a one-off entry identifier, also read as a section's hexadecimal name.
//
// Checked beyond "no crash":
// - the registry: every value reads back with the type and bytes of the file as its own reader
//   reads it (the narrow query alike for what is no text), a buffer one byte short is refused
//   with the size needed and left unwritten; a file that does not parse fails every call; a
//   section's stored properties are binary values of its key; the service values read from a
//   section, written back and read again, are the same; a profile's trust is its "CAFile" and
//   "Pin" texts; the drive and the work-offline switch are what their values' bytes say, read as
//   the caller reads them;
// - the dialog: OK refuses exactly an empty server, a port that is not 1 to 65535, an empty
//   account or password without GSSAPI, a cached store without an interval or a path, and an
//   interval that is no decimal number; the values it accepts, shown again and OK'd, are the
//   same; a sanitised name keeps only letters, digits, '-', '.' and '_' of the name, in order,
//   and stays as it is sanitised again;
// - the resource strings: a copy is the string's start with its terminator, never more than the
//   buffer; the narrow copy is the UTF-8 of the wide one cut at a character; the branding texts
//   load exactly when all five strings are there and not empty, and then are those strings;
// - the version: a product version read is the one the version block's query gives;
// - the one-off identifier: what is read, built again and read, is the same; a section name is
//   read exactly when it is 32 hexadecimal digits, and is written back in lower case.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/text/text_checks.h"
#include "mapi/common/profile/config_dialog_model.h"
#include "mapi/common/profile/service_entry.h"
#include "mapi/common/profile/service_paths.h"
#include "mapi/common/profile/service_settings.h"
#include "mapi/protocol/runtime/connection_registry_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/branding.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_file.h"
#include "platform/win32/resource.h"
#include "platform/win32/utf.h"
#include "platform/win32/version.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

// The files the readers read, removed when the run ends so that runs leave nothing behind.
struct ScratchFiles {
    const std::string base = "/tmp/settings_files_fuzz." + std::to_string(::getpid());
    const std::string registry = base + ".reg";
    const std::string resources = base + ".res";
    const std::string library = base + ".so";
    ~ScratchFiles() {
        for (const std::string* path : {&registry, &resources, &library}) {
            ::unlink(path->c_str());
            ::unlink((*path + ".lock").c_str());
        }
    }
};

const ScratchFiles& Files() {
    static const ScratchFiles files;
    return files;
}

void Write(const std::string& path, std::string_view head, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// ---- The registry.

constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER\\";
constexpr std::string_view kOutlookProfiles =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\";
constexpr std::string_view kTrustProfiles =
    "HKEY_CURRENT_USER\\Software\\Sorvan Raruderiz\\Tarnid\\Profiles\\";

// Whether a key path or value name read from the file can be asked for: the calls refuse names
// holding a control character and take UTF-16 or UTF-8, while the file's reader keeps any byte.
bool Reachable(std::string_view name) {
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }) &&
           IsValidUtf8(std::string(name).c_str());
}

// The key of `path` below HKEY_CURRENT_USER, opened; null when it is elsewhere or does not open.
HKEY OpenCurrentUser(const std::string& path) {
    if (!path.starts_with(kCurrentUser) || !Reachable(path)) {
        return nullptr;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.substr(kCurrentUser.size()).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

// The value's narrow bytes as RegQueryValueExA reads them whole; false when it does not.
bool QueryNarrow(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    data->assign(size, 0);
    return RegQueryValueExA(key, name.c_str(), nullptr, type, data->data(), &size) == ERROR_SUCCESS &&
           size <= data->size() && (data->resize(size), true);
}

void CheckValue(HKEY key, const win32::registry::Value& value) {
    const std::u16string wide = win32::Utf8ToUtf16(value.name);
    DWORD type = 0xFFFF;
    DWORD size = 0;
    Check(RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS);
    Check(type == value.type && size == value.data.size());
    // Exactly the size of the value's bytes: a read past them shows.
    std::vector<BYTE> data(value.data.size() + 1, 0xA5);
    DWORD given = size;
    Check(RegQueryValueExW(key, wide.c_str(), nullptr, nullptr, data.data(), &given) == ERROR_SUCCESS &&
          given == size && std::equal(value.data.begin(), value.data.end(), data.begin()) &&
          data.back() == 0xA5);
    if (size > 0) {
        // A buffer (never a null one, which would ask for the size) given one byte less room
        // than the value needs.
        std::vector<BYTE> small(size, 0x5A);
        DWORD room = size - 1;
        Check(RegQueryValueExW(key, wide.c_str(), nullptr, nullptr, small.data(), &room) == ERROR_MORE_DATA &&
              room == size && std::all_of(small.begin(), small.end(), [](BYTE b) { return b == 0x5A; }));
    }
    DWORD narrowType = 0;
    std::vector<BYTE> narrow;
    if (QueryNarrow(key, value.name, &narrowType, &narrow)) {
        Check(narrowType == value.type);
        if (!IsText(value.type)) {
            Check(narrow == value.data);
        }
    }
}

bool Same(const ServiceSettings& a, const ServiceSettings& b) {
    return a.serverName == b.serverName && a.serverPorts == b.serverPorts && a.accountName == b.accountName &&
           a.password == b.password && a.displayName == b.displayName && a.emailAddress == b.emailAddress &&
           a.rememberPassword == b.rememberPassword && a.senderEntryId == b.senderEntryId &&
           a.senderSearchKey == b.senderSearchKey && a.useGssapi == b.useGssapi &&
           a.secureAuth == b.secureAuth && a.sslConnection == b.sslConnection &&
           a.useCachedStore == b.useCachedStore && a.cacheLevel == b.cacheLevel &&
           a.cacheSyncInterval == b.cacheSyncInterval && a.pstFilePath == b.pstFilePath &&
           a.aliasEmails == b.aliasEmails && a.systrayMessageFilter == b.systrayMessageFilter &&
           a.autoConfigOption == b.autoConfigOption;
}

void CheckSections(const win32::registry::Tree& tree, const std::string& profile) {
    std::vector<MAPIUID> sections;
    if (FAILED(mapi::host::ListSections(profile, sections))) {
        return;
    }
    for (std::size_t s = 0; s < sections.size() && s < 4; ++s) {
        const std::string path =
            std::string(kOutlookProfiles) + profile + "\\" + mapi::host::UidHex(sections[s]);
        const win32::registry::Key* key = tree.Find(path);
        std::vector<mapi::host::StoredProperty> properties;
        if (FAILED(mapi::host::ReadSection(profile, sections[s], properties))) {
            Check(properties.empty());
            continue;
        }
        // Each is a binary value of the section's key.
        Check(key != nullptr);
        for (const mapi::host::StoredProperty& property : properties) {
            Check(
                std::any_of(key->values.begin(), key->values.end(), [&](const win32::registry::Value& value) {
                    return value.type == REG_BINARY && value.data == property.second;
                }));
        }
        // The service values, written back and read again, are the same.
        LPPROFSECT section = nullptr;
        if (FAILED(mapi::host::OpenProfileSectionObject(profile, sections[s], 0, &section))) {
            continue;
        }
        LPSPropValue values = nullptr;
        const HRESULT read = ReadServiceValues(section, &values);
        section->Release();
        if (FAILED(read) || values == nullptr) {
            continue;
        }
        const ServiceSettings settings = ReadServiceSettings(values);
        SPropValue written[kServicePropCount] = {};
        WriteServiceSettings(settings, written);
        Check(Same(ReadServiceSettings(written), settings));
        MAPIFreeBuffer(values);
    }
}

// A REG_SZ text of at most 65536 bytes, its trailing terminators gone, as UTF-8; empty otherwise.
std::string TrustText(const win32::registry::Key* key, std::string_view name) {
    if (key == nullptr) {
        return "";
    }
    for (const win32::registry::Value& value : key->values) {
        if (value.name.size() != name.size() ||
            !std::equal(name.begin(), name.end(), value.name.begin(),
                        [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
            continue;
        }
        if (value.type != REG_SZ || value.data.size() < 2 || value.data.size() > 65536) {
            return "";
        }
        std::u16string text(value.data.size() / 2, u'\0');
        std::memcpy(text.data(), value.data.data(), text.size() * 2);
        while (!text.empty() && text.back() == u'\0') {
            text.pop_back();
        }
        return win32::Utf16ToUtf8(text);
    }
    return "";
}

void CheckRegistry(std::string_view text) {
    static constexpr std::string_view kHead = "Windows Registry Editor Version 5.00\n";
    Write(Files().registry, kHead, text);
    win32::SetRegistryFile(Files().registry);
    win32::registry::Tree tree;
    std::string error;
    const std::string whole = std::string(kHead) + std::string(text);
    if (!win32::registry::ParseRegistryText(whole, tree, error)) {
        HKEY key = nullptr;
        Check(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key) == ERROR_BADDB);
        return;
    }
    std::size_t keys = 0;
    std::vector<std::string> profiles;
    std::vector<std::string> trusted;
    for (const auto& [folded, key] : tree.Keys()) {
        if (++keys > 16) {
            break;
        }
        const std::string& path = key.path;
        if (path.size() > kOutlookProfiles.size() && path.starts_with(kOutlookProfiles) && Reachable(path) &&
            path.find('\\', kOutlookProfiles.size()) == std::string::npos) {
            profiles.push_back(path.substr(kOutlookProfiles.size()));
        }
        if (path.size() > kTrustProfiles.size() && path.starts_with(kTrustProfiles) && Reachable(path)) {
            trusted.push_back(path.substr(kTrustProfiles.size()));
        }
        HKEY opened = OpenCurrentUser(path);
        if (opened == nullptr) {
            continue;
        }
        for (std::size_t v = 0; v < key.values.size() && v < 16; ++v) {
            if (Reachable(key.values[v].name)) {
                CheckValue(opened, key.values[v]);
            }
        }
        // The drive the "FuseDrive" value names, as the connection checker reads it.
        DWORD type = 0;
        std::vector<BYTE> drive;
        FuseDriveSetting expected;
        expected.action = FuseDriveSetting::Action::kNoDrive;
        if (QueryNarrow(opened, "FuseDrive", &type, &drive) && drive.size() <= kFuseDriveValueLimit) {
            expected = ParseFuseDriveValue(type, drive);
        }
        const FuseDriveSetting setting = ReadFuseDriveSetting(opened);
        Check(setting.action == expected.action && setting.letter == expected.letter);
        RegCloseKey(opened);
    }
    for (const std::string& profile : profiles) {
        CheckSections(tree, profile);
        for (int version = -1; version <= 6; ++version) {
            bool on = false;
            for (const std::string& name : WorkOfflineKeyNames(profile, version)) {
                HKEY opened = OpenCurrentUser(std::string(kCurrentUser) + name);
                if (opened == nullptr) {
                    continue;
                }
                BYTE data[256];
                DWORD size = sizeof data;
                on = RegQueryValueExA(opened, "00030398", nullptr, nullptr, data, &size) == ERROR_SUCCESS &&
                     IsWorkOfflineValueSet(
                         std::span<const BYTE>(data, std::min<std::size_t>(size, sizeof data)));
                RegCloseKey(opened);
                break;
            }
            Check(ReadWorkOfflineSwitch(profile, version) == on);
        }
    }
    for (const std::string& profile : trusted) {
        const TeskelSSL::TrustSettings trust = ReadProfileTrust(profile);
        const win32::registry::Key* key = tree.Find(std::string(kTrustProfiles) + profile);
        Check(trust.caFile == TrustText(key, "CAFile") && trust.pinnedSha256 == TrustText(key, "Pin"));
    }
}

// ---- The configuration dialog.

bool IsDecimal(std::u16string_view text, std::uint64_t limit) {
    if (text.empty()) {
        return false;
    }
    // Leading zeros are digits like any other: "00143" is 143.
    std::uint64_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        if (value > limit) {
            return false;
        }
    }
    return true;
}

void CheckDialog(std::string_view input) {
    std::vector<std::u16string> texts;
    while (texts.size() < 7) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        texts.push_back(win32::Utf8ToUtf16(input.substr(0, end)));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    const std::uint8_t boxes = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]);
    ConfigDialogState state;
    state.server = texts[0];
    state.port = texts[1];
    state.account = texts[2];
    state.password = texts[3];
    state.pstPath = texts[4];
    state.interval = texts[5];
    state.tls = (boxes & 1) != 0;
    state.remember = (boxes & 2) != 0;
    state.secureAuth = (boxes & 4) != 0;
    state.gssapi = (boxes & 8) != 0;
    state.autoConfig = (boxes & 16) != 0;
    state.cached = (boxes & 32) != 0;
    ServiceSettings held;
    held.displayName = u"held";
    held.systrayMessageFilter = 5;
    const ConfigOutcome outcome = CollectConfigValues(state, held);
    // The first control that refuses, in the dialog's order.
    int expected = 0;
    const std::u16string_view port = state.port;
    const bool portNumber = IsDecimal(port, 65535) && !IsDecimal(port, 0);
    if (state.server.empty()) {
        expected = kConfigServerField;
    } else if (!portNumber) {
        expected = kConfigPortField;
    } else if (state.account.empty() && !state.gssapi) {
        expected = kConfigAccountField;
    } else if (state.password.empty() && !state.gssapi) {
        expected = kConfigPasswordField;
    } else if ((state.interval.empty() && state.cached) ||
               (!state.interval.empty() && !IsDecimal(state.interval, 0xFFFFFFFFull))) {
        expected = kConfigIntervalField;
    } else if (state.pstPath.empty() && state.cached) {
        expected = kConfigPstField;
    }
    Check(outcome.failingControl == expected);
    if (expected == 0) {
        const ServiceSettings& values = outcome.values;
        Check(values.serverName == state.server && values.displayName == held.displayName &&
              values.useCachedStore == state.cached && values.pstFilePath == state.pstPath);
        // Shown again and OK'd: the same values.
        const ConfigOutcome again = CollectConfigValues(StateOfStoredValues(values), values);
        Check(again.failingControl == 0 && Same(again.values, values));
    }
    // The profile name as a part of file names.
    const std::u16string& name = texts[6];
    const std::u16string sanitised = SanitiseProfileName(name);
    std::size_t at = 0;
    for (const char16_t unit : sanitised) {
        at = name.find(unit, at);
        Check(at != std::u16string::npos);
        ++at;
        Check(unit >= 0x80 || unit == u'-' || unit == u'.' || unit == u'_' ||
              (unit >= u'0' && unit <= u'9') || ((unit | 0x20) >= u'a' && (unit | 0x20) <= u'z'));
    }
    Check(SanitiseProfileName(sanitised) == sanitised);
}

// ---- The resource library and the branding texts.

void CheckResources(std::string_view text) {
    Write(Files().resources, "", text);
    const std::u16string path = win32::Utf8ToUtf16(Files().resources);
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (library == nullptr) {
        return;
    }
    static constexpr UINT kIds[] = {106, 107, 108, 109, 142, 0, 1, 8047, 65535};
    bool allBranding = true;
    for (const UINT id : kIds) {
        LPCWSTR whole = nullptr;
        const int length = LoadStringW(library, id, reinterpret_cast<LPWSTR>(&whole), 0);
        Check(length >= 0 && (length == 0 || whole != nullptr));
        const std::u16string string =
            length > 0 ? std::u16string(reinterpret_cast<const char16_t*>(whole), length) : std::u16string();
        if (id == 106 || id == 107 || id == 108 || id == 109 || id == 142) {
            allBranding = allBranding && !string.empty();
        }
        for (const int room : {1, 2, 5, 64}) {
            // Exactly the room given: a write past it shows.
            std::vector<WCHAR> buffer(static_cast<std::size_t>(room), 0xBEEF);
            const int copied = LoadStringW(library, id, buffer.data(), room);
            // A missing string writes nothing; a present one ends in its terminator.
            Check(copied >= 0 && copied < room &&
                  (length == 0 || buffer[static_cast<std::size_t>(copied)] == 0) &&
                  std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), copied) ==
                      std::u16string_view(string).substr(0, static_cast<std::size_t>(copied)));
            std::vector<char> narrow(static_cast<std::size_t>(room), 'x');
            const int bytes = LoadStringA(library, id, narrow.data(), room);
            Check(bytes >= 0 && bytes < room && narrow[static_cast<std::size_t>(bytes)] == '\0');
            const std::string utf8 = win32::Utf16ToUtf8(string);
            Check(utf8.compare(0, static_cast<std::size_t>(bytes), narrow.data(),
                               static_cast<std::size_t>(bytes)) == 0);
            // Cut at a character: what follows the copy starts one.
            Check(static_cast<std::size_t>(bytes) == utf8.size() ||
                  (static_cast<unsigned char>(utf8[static_cast<std::size_t>(bytes)]) & 0xC0) != 0x80);
        }
    }
    const bool loaded = LoadBrandingTexts(library);
    Check(loaded == allBranding);
    if (loaded) {
        LPCWSTR whole = nullptr;
        const int length = LoadStringW(library, 106, reinterpret_cast<LPWSTR>(&whole), 0);
        Check(BrandingTextWide(BrandingText::kBrandName) ==
              std::u16string(reinterpret_cast<const char16_t*>(whole), static_cast<std::size_t>(length)));
        FreeBrandingTexts();
    }
    FreeLibrary(library);
}

// ---- The library's version.

void CheckVersion(std::string_view block) {
    Write(Files().library, SORVAN_VERSION_BLOCK_MARKER, block);
    VersionNumbers numbers{};
    if (!ReadLibraryVersion(Files().library, &numbers)) {
        return;
    }
    // What the block's own queries give.
    const std::u16string name = win32::Utf8ToUtf16(Files().library);
    std::vector<std::uint8_t> data(GetFileVersionInfoSizeW(name.c_str(), nullptr));
    Check(!data.empty() &&
          GetFileVersionInfoW(name.c_str(), 0, static_cast<DWORD>(data.size()), data.data()));
    LPVOID translation = nullptr;
    UINT length = 0;
    Check(VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation", &translation, &length) && length >= 4);
    WORD pair[2];
    std::memcpy(pair, translation, sizeof pair);
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", pair[0], pair[1]);
    LPVOID text = nullptr;
    Check(VerQueryValueW(data.data(), win32::Utf8ToUtf16(query).c_str(), &text, &length) && length > 1);
    const std::optional<VersionNumbers> parsed = ParseProductVersion(
        win32::Utf16ToUtf8(std::u16string(static_cast<const char16_t*>(text), length - 1)));
    Check(parsed.has_value() && *parsed == numbers);
}

// ---- One-off identifiers and section names.

void CheckOneOff(std::string_view bytes) {
    std::vector<BYTE> exact(bytes.begin(), bytes.end());
    std::u16string name;
    std::u16string type;
    std::u16string address;
    if (mapi::host::ReadOneOffEntryId(exact.data(), static_cast<ULONG>(exact.size()), name, type, address)) {
        ULONG size = 0;
        LPENTRYID built = nullptr;
        if (SUCCEEDED(mapi::host::BuildOneOffEntryId(name, type, address, &size, &built))) {
            std::u16string name2;
            std::u16string type2;
            std::u16string address2;
            Check(mapi::host::ReadOneOffEntryId(reinterpret_cast<const BYTE*>(built), size, name2, type2,
                                                address2) &&
                  name2 == name && type2 == type && address2 == address);
            MAPIFreeBuffer(built);
        }
    }
    const std::string hex(bytes);
    MAPIUID uid{};
    const bool read = mapi::host::UidFromHex(hex, uid);
    const bool expected =
        hex.size() == 32 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    Check(read == expected);
    if (read) {
        std::string lower = hex;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
        Check(mapi::host::UidHex(uid) == lower);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 32768) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            CheckRegistry(rest);
            break;
        case 1:
            CheckDialog(rest);
            break;
        case 2:
            CheckResources(rest);
            break;
        case 3:
            CheckVersion(rest);
            break;
        default:
            CheckOneOff(rest);
            break;
    }
    return 0;
}
