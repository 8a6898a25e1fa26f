/*
 * Turns a folder's access list into editable UTF-16 text and sends the edits back to the server.
 * ToAclEntries widens the server's strings, and AclRows parses them into rows for display.
 * SaveAclEntry and RemoveAclEntry touch only the two maps they are given: the entries, and a
 * pending map holding one change per identifier, so a later edit replaces an earlier one.
 * ApplyAclChanges then sends the pending changes, reading each text to set from the entries, so
 * both maps must come from the same editing session.
 */
#include "mapi/managepermissions/acl_changes.h"

#include <cstdint>

#include "mapi/managepermissions/dialog_texts.h"

namespace sorvan {

namespace {

constexpr BYTE kFolderRefType = 3;

std::u16string Widen(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (const char c : text) {
        // US-ASCII; a byte above it cannot be a letter of the rights nor a valid identifier byte,
        // so it is kept as a replacement rather than widened to a Latin-1 letter.
        wide.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'\xFFFD');
    }
    return wide;
}

bool SplitText(const std::u16string& text, RightsPair* pair) {
    // The texts come from the server: one longer than a 16-bit length cannot be a pair.
    if (text.size() > 0x7FFF) {
        return false;
    }
    return SplitRightsPair(pair, text.c_str(), static_cast<std::int16_t>(text.size()), false);
}

}  // namespace

StoreEntryId AclFolderRef(ULONG ownerId, ULONG folderId) {
    StoreEntryId ref{};
    ref.type = kFolderRefType;
    ref.owner = ownerId;
    ref.objectNumber = folderId;
    return ref;
}

AclEntries ToAclEntries(const AclMap& list) {
    AclEntries entries;
    for (const auto& [identifier, rights] : list) {
        entries[Widen(identifier)] = Widen(rights);
    }
    return entries;
}

// Without an '@', find returns npos and substr keeps the whole text; "anna@host" gives "anna", and
// "@host" gives an empty key, which ApplyAclChanges reports as a failed set.
std::u16string AclKeyFromPicked(std::u16string_view picked) {
    return std::u16string(picked.substr(0, picked.find(u'@')));
}

std::vector<AclRow> AclRows(const AclEntries& entries) {
    std::vector<AclRow> rows;
    int index = 0;
    for (const auto& [identifier, text] : entries) {
        RightsPair pair;
        if (SplitText(text, &pair)) {
            rows.push_back({index, identifier, pair});
        }
        // Counts unparsable entries too, so a row's index is its position in the map: if the
        // second of three fails to parse, the rows carry 0 and 2.
        ++index;
    }
    return rows;
}

std::optional<RightsPreset> MailboxListPreset(const RightsPair& pair) {
    const RightsPair standard{pair.granted & ~kRightsIgnoredByPresets,
                              pair.denied & ~kRightsIgnoredByPresets};
    const RightsPreset preset = ClassifyRights(standard);
    if (preset == RightsPreset::kNone && standard != PresetRights(RightsPreset::kNone, false)) {
        return RightsPreset::kCustom;
    }
    // Nothing is left after masking, yet it matches no preset, so there is no preset to show.
    if (preset == RightsPreset::kCustom && standard == RightsPair{}) {
        return std::nullopt;
    }
    return preset;
}

bool SaveAclEntry(const std::u16string& key, const RightsPair& pair, AclEntries* entries,
                  PendingAclChanges* pending) {
    char16_t text[kRightsPairBufferSize];
    // Formatting comes first, so a failure leaves both maps unchanged.
    if (!FormatRightsPair(pair, text, kRightsPairBufferSize)) {
        return false;
    }
    (*entries)[key] = text;
    (*pending)[key] = AclChange::kSet;
    return true;
}

void RemoveAclEntry(const std::u16string& identifier, AclEntries* entries, PendingAclChanges* pending) {
    (*pending)[identifier] = AclChange::kRemove;
    // Erased last, because the identifier may refer to the key inside this very map.
    entries->erase(identifier);
}

std::u16string RefusalBoxText(UINT id, const std::u16string& refusal) {
    std::u16string text = DialogText(id);
    if (!refusal.empty()) {
        text += u"\n\n";
        text += refusal;
    }
    return text;
}

AclApplyResult ApplyAclChanges(CBackEnd* backEnd, const StoreEntryId& folder, ULONG recursive,
                               const AclEntries& entries, PendingAclChanges* pending,
                               const std::function<void()>& afterSet) {
    AclApplyResult result;
    PendingAclChanges failed;
    for (const auto& [identifier, change] : *pending) {
        if (change == AclChange::kRemove) {
            if (backEnd == nullptr || FAILED(backEnd->DeleteAcl(folder, identifier.c_str()))) {
                result.failedRemovals.push_back(identifier);
                // Pushed for every failed removal, even when empty, to keep the index in step with
                // failedRemovals.
                result.removalRefusals.push_back(backEnd != nullptr ? backEnd->LastRefusalText() : u"");
                failed.emplace(identifier, change);
            }
            continue;
        }
        const auto entry = identifier.empty() ? entries.end() : entries.find(identifier);
        if (entry == entries.end()) {
            result.failedSets.push_back(identifier);
            failed.emplace(identifier, change);
            continue;
        }
        if (backEnd == nullptr ||
            FAILED(backEnd->SetAcl(folder, recursive, identifier.c_str(), entry->second.c_str()))) {
            // Only the first non-empty refusal among the sets is kept.
            if (backEnd != nullptr && result.setRefusal.empty()) {
                result.setRefusal = backEnd->LastRefusalText();
            }
            result.failedSets.push_back(identifier);
            failed.emplace(identifier, change);
        }
        // Runs after a failed set as well, but not after removals or sets with no entry.
        if (afterSet) {
            afterSet();
        }
    }
    // Swapped only after the loop, which iterates over this map; the failures stay pending for
    // another attempt.
    pending->swap(failed);
    return result;
}

}  // namespace sorvan
