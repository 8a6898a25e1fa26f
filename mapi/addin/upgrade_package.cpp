#include "mapi/addin/upgrade_package.h"

namespace sorvan {

namespace {

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':') {
            return false;
        }
    }
    return true;
}

bool ReadUpgradeHead(std::string_view read, UpgradeHead* head) {
    const std::size_t open = read.find(" {");
    if (open == std::string_view::npos) {
        return false;
    }
    const std::size_t close = read.find('}', open + 2);
    if (close == std::string_view::npos) {
        return false;
    }
    // Without the CR LF the first package bytes cannot be told from the head's.
    if (read.substr(close + 1, 2) != "\r\n") {
        return false;
    }
    const std::string_view digits = read.substr(open + 2, close - open - 2);
    if (digits.empty() || digits.size() > 10) {
        return false;
    }
    std::int64_t size = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        size = size * 10 + (c - '0');
    }
    if (size > kUpgradeMaxSize) {
        return false;
    }
    const std::string_view name = Trim(read.substr(0, open));
    if (!IsPlainFileName(name)) {
        return false;
    }
    head->name = std::string(name);
    head->size = size;
    head->dataAt = close + 3;
    return true;
}

std::string UpgradeEntryTarget(int level, std::string_view entryName) {
    // Archives packed from a folder's "." name their entries "./name".
    while (entryName.starts_with("./")) {
        entryName.remove_prefix(2);
    }
    if (!IsPlainFileName(entryName)) {
        return {};
    }
    if (level == 0) {
        if (Contains(entryName, "tarnid32_2003.dll")) {
            return "tarnid32.dll";
        }
        if (Contains(entryName, "tarnid32.dll") ||
            (Contains(entryName, ".msi") && !Contains(entryName, "2003.msi"))) {
            return {};
        }
        return std::string(entryName);
    }
    if (Contains(entryName, "tarnid32_2003.dll") || Contains(entryName, "2003.msi")) {
        return {};
    }
    return std::string(entryName);
}

UpdaterPlan PlanUpdater(const std::vector<UnpackedEntry>& entries, const std::string& installFolder) {
    UpdaterPlan plan;
    for (const UnpackedEntry& entry : entries) {
        if (Contains(entry.name, kUpdaterName)) {
            plan.newUpdater = entry.path;
            plan.updaterParameters = "-d " + Quoted(entry.path) + " " + Quoted(installFolder);
            plan.endAfterUpdater = entries.size() == 2;
            break;
        }
    }
    const UnpackedEntry* installer = nullptr;
    for (const UnpackedEntry& entry : entries) {
        if (Contains(entry.name, ".msi")) {
            installer = &entry;
        }
    }
    if (installer != nullptr) {
        plan.installParameters = "-m " + installer->path;
        return plan;
    }
    // The destinations end in a doubled separator: a quoted argument ending "\" would escape its
    // closing quote for the updater's command-line parser.
    plan.installParameters = "-d ";
    for (const UnpackedEntry& entry : entries) {
        if (Contains(entry.name, kUpdaterName) || Contains(entry.name, "ver")) {
            continue;
        }
        std::string destination;
        if (Contains(entry.name, "tarnid32.dll") || Contains(entry.name, "tarnidRes32.dll") ||
            Contains(entry.name, "tarnid32_enu.dll")) {
            destination = "SYSTEM";
        } else if (Contains(entry.name, "zadHelper32.dll")) {
            destination = Quoted(installFolder + "\\");
        } else {
            destination = Quoted(installFolder + "\\lang\\\\");
        }
        plan.installParameters += " " + Quoted(entry.path) + " " + destination;
    }
    return plan;
}

}  // namespace sorvan
