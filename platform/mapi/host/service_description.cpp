/*
 * Turns the text of a service file into a ServiceDescription in two passes. ReadSections first
 * splits the whole text into sections keyed by folded name, keeping line numbers for error
 * messages, so a malformed line refuses the text even in a section the service never uses.
 * ParseServiceDescription then finds the service under [Services], reads its own section and
 * follows its Providers list into the provider sections. Values under hex tags are converted to
 * stored bytes by the type in the tag. The first failure ends the parse with a reason in `error`.
 */
#include "platform/mapi/host/service_description.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "platform/mapi/host/stored_values.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/win32/text_lines.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// Changes only a to z, whatever the locale, so UTF-8 bytes pass through intact. Names are compared
// in this upper-case form: "sorvan_ms" becomes "SORVAN_MS", and the keys of the lookup tables
// below must be written in upper case.
std::string Fold(std::string_view text) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return folded;
}

// Returns a view into the same text, so the result is valid only as long as that text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

struct Entry {
    std::string key;  // as written
    std::string value;
    size_t line = 0;
};

struct Section {
    std::vector<Entry> entries;
    size_t line = 0;

    // Null when the name is absent. ReadSections refuses a repeated name, so the first match is
    // the only one. The pointer refers into `entries` and does not survive a later push_back.
    const Entry* Find(std::string_view key) const {
        const std::string folded = Fold(key);
        for (const Entry& entry : entries) {
            if (Fold(entry.key) == folded) {
                return &entry;
            }
        }
        return nullptr;
    }
};

std::string LineError(size_t line, std::string_view reason) {
    return "line " + std::to_string(line) + ": " + std::string(reason);
}

// On failure `sections` keeps what was read up to the bad line, so the caller must not use it.
bool ReadSections(std::string_view text, std::map<std::string, Section>& sections, std::string& error) {
    // Points into the map. Inserting into a std::map does not move its elements, so the pointer
    // stays valid as further sections are added.
    Section* current = nullptr;
    size_t lineNumber = 0;
    std::string_view line;
    while (win32::TakeLine(text, line)) {
        // Counted before blank and comment lines are skipped, so the numbers in errors match the
        // lines of the text.
        ++lineNumber;
        line = Trim(line);
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // "[" has no closing bracket and "[]" is two characters long, so both are refused;
            // "[S]" has the least length that passes.
            if (line.back() != ']' || line.size() < 3) {
                error = LineError(lineNumber, "a section line without its name or closing bracket");
                return false;
            }
            // The key is folded, so "[Services]" and "[services]" collide and the second one is
            // reported through `added`.
            auto [entry, added] = sections.try_emplace(Fold(Trim(line.substr(1, line.size() - 2))));
            if (!added) {
                error = LineError(lineNumber, "a section named twice");
                return false;
            }
            current = &entry->second;
            current->line = lineNumber;
            continue;
        }
        // The first '=' splits the line, so a value may itself contain '='. An empty value is
        // accepted, an empty name is not.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            error = LineError(lineNumber, "neither a section nor a name=value line");
            return false;
        }
        if (current == nullptr) {
            error = LineError(lineNumber, "a value before any section");
            return false;
        }
        Entry entry{std::string(Trim(line.substr(0, equals))), std::string(Trim(line.substr(equals + 1))), lineNumber};
        if (current->Find(entry.key) != nullptr) {
            error = LineError(lineNumber, "a name given twice in its section");
            return false;
        }
        current->entries.push_back(std::move(entry));
    }
    return true;
}

// Accepts decimal, or hex after 0x: "0x3e1" gives 993. The whole text must be consumed, so "12x"
// fails, as do a minus sign and a number too large for ULONG. `number` may have been written even
// when the result is false, so use it only on true.
bool ParseNumber(std::string_view text, ULONG& number) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    return result == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Flags as a number or symbolic names joined by '|'.
bool ParseFlags(std::string_view text, ULONG& flags) {
    // One table serves both the service and the provider sections. The two families reuse the same
    // bits: SERVICE_DEFAULT_STORE and STATUS_DEFAULT_OUTBOUND are both 0x1.
    static const std::map<std::string, ULONG> kNames = {
        {"SERVICE_DEFAULT_STORE", 0x1},     {"SERVICE_SINGLE_COPY", 0x2},
        {"SERVICE_CREATE_WITH_STORE", 0x4}, {"SERVICE_PRIMARY_IDENTITY", 0x8},
        {"SERVICE_NO_PRIMARY_IDENTITY", 0x20}, {"STATUS_DEFAULT_OUTBOUND", 0x1},
        {"STATUS_DEFAULT_STORE", 0x2},      {"STATUS_PRIMARY_IDENTITY", 0x4},
        {"STATUS_SIMPLE_STORE", 0x8},       {"STATUS_XP_PREFER_LAST", 0x10},
        {"STATUS_NO_PRIMARY_IDENTITY", 0x20}, {"STATUS_NO_DEFAULT_STORE", 0x40},
        {"STATUS_TEMP_SECTION", 0x80},      {"STATUS_OWN_STORE", 0x100},
        {"STATUS_NEED_IPM_TREE", 0x800},    {"STATUS_PRIMARY_STORE", 0x1000},
        {"STATUS_SECONDARY_STORE", 0x2000},
    };
    flags = 0;
    // Takes one part per round: "STATUS_DEFAULT_STORE | STATUS_PRIMARY_IDENTITY" gives 0x2, then
    // 0x2 | 0x4 = 0x6. Without a further bar, substr takes the rest and the loop ends. An empty
    // part, as after a trailing '|', is neither a name nor a number and fails.
    for (;;) {
        const size_t bar = text.find('|');
        const std::string_view part = Trim(text.substr(0, bar));
        ULONG value = 0;
        const auto named = kNames.find(Fold(part));
        if (named != kNames.end()) {
            value = named->second;
        } else if (!ParseNumber(part, value)) {
            return false;
        }
        flags |= value;
        if (bar == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(bar + 1);
    }
}

// A name outside the table falls through to ParseNumber and fails there, while a plain number such
// as 35 is taken as it stands.
bool ParseResourceType(std::string_view text, ULONG& type) {
    static const std::map<std::string, ULONG> kNames = {{"MAPI_STORE_PROVIDER", MAPI_STORE_PROVIDER},
                                                        {"MAPI_AB_PROVIDER", MAPI_AB_PROVIDER},
                                                        {"MAPI_TRANSPORT_PROVIDER", MAPI_TRANSPORT_PROVIDER}};
    const auto named = kNames.find(Fold(text));
    if (named != kNames.end()) {
        type = named->second;
        return true;
    }
    return ParseNumber(text, type);
}

// A value under a hex tag, in the stored form of the tag's type.
bool ParseGivenValue(const Entry& entry, GivenValue& given) {
    if (!TagFromValueName(entry.key, given.tag)) {
        return false;
    }
    const std::string_view text = entry.value;
    given.stored.clear();
    switch (PROP_TYPE(given.tag)) {
    case PT_STRING8:
        // The bytes are kept as given plus a terminating zero, so "server.example" takes 15 bytes.
        // A zero inside the text is refused, since it would end the string early for a reader.
        given.stored.assign(text.begin(), text.end());
        given.stored.push_back(0);
        return text.find('\0') == std::string_view::npos;
    case PT_UNICODE: {
        // Each UTF-16 unit is stored low byte first, and two zero bytes end the string: U+00E9
        // becomes E9 00.
        const std::u16string wide = win32::Utf8ToUtf16(text);
        for (char16_t c : wide) {
            given.stored.push_back(static_cast<BYTE>(c & 0xFF));
            given.stored.push_back(static_cast<BYTE>(c >> 8));
        }
        given.stored.push_back(0);
        given.stored.push_back(0);
        return true;
    }
    case PT_LONG:
    case PT_I2:
    case PT_BOOLEAN: {
        ULONG number = 0;
        if (!ParseNumber(text, number)) {
            return false;
        }
        const size_t size = PROP_TYPE(given.tag) == PT_LONG ? 4 : 2;
        // Refuses what two bytes cannot hold instead of cutting it off: 70000 is above 65535.
        if (size == 2 && number > 0xFFFF) {
            return false;
        }
        // Writes the low byte first: 0x3e1 as PT_LONG becomes E1 03 00 00.
        for (size_t i = 0; i < size; ++i) {
            given.stored.push_back(static_cast<BYTE>(number >> (8 * i)));
        }
        return true;
    }
    case PT_BINARY: {
        // Two digits make one byte, so "00ff10" gives three bytes and "abc" is refused. An empty
        // text gives an empty value.
        if (text.size() % 2 != 0) {
            return false;
        }
        for (size_t i = 0; i < text.size(); i += 2) {
            BYTE byte = 0;
            const auto [end, result] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
            // The end has to be checked as well: for a pair like "1g" from_chars succeeds after
            // one digit and stops early.
            if (result != std::errc() || end != text.data() + i + 2) {
                return false;
            }
            given.stored.push_back(byte);
        }
        return true;
    }
    default:
        return false;
    }
}

// Exactly eight hex digits, which separates tags from names such as PR_DISPLAY_NAME. The cast
// matters because isxdigit is undefined for negative char values.
bool IsHexTagName(std::string_view key) {
    return key.size() == 8 && std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Appends in the order of the file. On failure the values before the bad one remain in `values`,
// and the callers discard them.
bool ReadGivenValues(const Section& section, std::vector<GivenValue>& values, std::string& error) {
    for (const Entry& entry : section.entries) {
        if (!IsHexTagName(entry.key)) {
            continue;  // a name of the platform's that nothing here uses
        }
        GivenValue given;
        if (!ParseGivenValue(entry, given)) {
            error = LineError(entry.line, "a value that does not fit its tag's type");
            return false;
        }
        values.push_back(std::move(given));
    }
    return true;
}

// `line` is where the Providers list stands, the only place to point at when the section itself is
// missing. On failure `provider` may be partly filled, and the caller drops it.
bool ReadProvider(const std::map<std::string, Section>& sections, std::string_view name, size_t line,
                  ProviderDescription& provider, std::string& error) {
    const auto found = sections.find(Fold(name));
    if (found == sections.end()) {
        error = LineError(line, "a provider without its section");
        return false;
    }
    const Section& section = found->second;
    provider.section = std::string(name);
    if (const Entry* library = section.Find("PR_PROVIDER_DLL_NAME")) {
        provider.library = library->value;
    }
    const Entry* type = section.Find("PR_RESOURCE_TYPE");
    if (type == nullptr || !ParseResourceType(type->value, provider.resourceType)) {
        // Points at the bad value if there is one, otherwise at the section's own line.
        error = LineError(type != nullptr ? type->line : section.line, "a provider without a known PR_RESOURCE_TYPE");
        return false;
    }
    if (const Entry* flags = section.Find("PR_RESOURCE_FLAGS"); flags != nullptr &&
                                                                 !ParseFlags(flags->value, provider.resourceFlags)) {
        error = LineError(flags->line, "PR_RESOURCE_FLAGS is neither a number nor known flags");
        return false;
    }
    if (const Entry* display = section.Find("PR_DISPLAY_NAME")) {
        provider.displayName = display->value;
    }
    if (const Entry* display = section.Find("PR_PROVIDER_DISPLAY")) {
        provider.providerDisplay = display->value;
    }
    return ReadGivenValues(section, provider.values, error);
}

}  // namespace

// `providers` is empty on every false return: the checks before the Providers list run while it is
// still empty, and the failures from there on reset the whole description.
bool ParseServiceDescription(std::string_view text, std::string_view service, ServiceDescription& description,
                             std::string& error) {
    description = ServiceDescription();
    std::map<std::string, Section> sections;
    if (!ReadSections(text, sections, error)) {
        return false;
    }
    // Looked up in folded form, because that is how ReadSections keys its map.
    const auto services = sections.find("SERVICES");
    if (services == sections.end() || services->second.Find(service) == nullptr) {
        error = "no service " + std::string(service) + " in [Services]";
        return false;
    }
    const auto own = sections.find(Fold(service));
    if (own == sections.end()) {
        error = LineError(services->second.Find(service)->line, "a service without its section");
        return false;
    }
    const Section& section = own->second;
    description.name = std::string(service);
    // The text beside the name in [Services] is the default, which PR_DISPLAY_NAME in the
    // service's own section replaces.
    description.displayName = services->second.Find(service)->value;
    if (const Entry* display = section.Find("PR_DISPLAY_NAME")) {
        description.displayName = display->value;
    }
    const Entry* library = section.Find("PR_SERVICE_DLL_NAME");
    if (library == nullptr || library->value.empty()) {
        error = LineError(section.line, "a service without PR_SERVICE_DLL_NAME");
        return false;
    }
    description.library = library->value;
    if (const Entry* entry = section.Find("PR_SERVICE_ENTRY_NAME")) {
        description.entryName = entry->value;
    }
    if (const Entry* flags = section.Find("PR_RESOURCE_FLAGS"); flags != nullptr &&
                                                                 !ParseFlags(flags->value, description.resourceFlags)) {
        error = LineError(flags->line, "PR_RESOURCE_FLAGS is neither a number nor known flags");
        return false;
    }
    if (const Entry* providers = section.Find("Providers")) {
        std::string_view list = providers->value;
        // "SORVAN_MS, SORVAN_XP" gives two names, trimmed. A trailing comma leaves an empty last
        // name, and an empty list is a single empty name; both are refused.
        for (;;) {
            const size_t comma = list.find(',');
            const std::string_view name = Trim(list.substr(0, comma));
            ProviderDescription provider;
            if (name.empty() || !ReadProvider(sections, name, providers->line, provider, error)) {
                // ReadProvider has already set `error` when it failed; only the empty name still
                // needs its message.
                if (name.empty()) {
                    error = LineError(providers->line, "an empty provider name");
                }
                description = ServiceDescription();
                return false;
            }
            // The service's library was checked above to be non-empty, so every provider in the
            // result has one.
            if (provider.library.empty()) {
                provider.library = description.library;
            }
            description.providers.push_back(std::move(provider));
            if (comma == std::string_view::npos) {
                break;
            }
            list.remove_prefix(comma + 1);
        }
    }
    if (!ReadGivenValues(section, description.values, error)) {
        description = ServiceDescription();
        return false;
    }
    return true;
}

}  // namespace mapi::host
