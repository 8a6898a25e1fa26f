#include "mapi/protocol/runtime/profile_context.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "lib/base/text/ascii_case.h"

namespace sorvan {

namespace {

// Holds the object's read or write lock for a scope, so that a failed copy cannot leave it held.
class ScopedProfileLock {
public:
    ScopedProfileLock(RWObject& object, bool write) : object_(object), write_(write) {
        if (write_) {
            object_.WriteLock(-1);
        } else {
            object_.ReadLock(-1);
        }
    }
    ScopedProfileLock(const ScopedProfileLock&) = delete;
    ScopedProfileLock& operator=(const ScopedProfileLock&) = delete;
    ~ScopedProfileLock() {
        if (write_) {
            object_.WriteUnlock();
        } else {
            object_.ReadUnlock();
        }
    }

private:
    RWObject& object_;
    bool write_;
};

// `text` cut to at most `limit` bytes, moved back to the start of a UTF-8 sequence when the cut
// would split one.
std::string CutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

void ProfileContext::SetConnectionSettings(const ConnectionSettings& settings) {
    auto copy = std::make_unique<ConnectionSettings>(settings);
    {
        ScopedProfileLock lock(*this, true);
        settings_.swap(copy);
    }
    // The replaced record is freed outside the lock.
}

std::unique_ptr<ConnectionSettings> ProfileContext::GetConnectionSettings() {
    ScopedProfileLock lock(*this, false);
    if (settings_ == nullptr) {
        return nullptr;
    }
    return std::make_unique<ConnectionSettings>(*settings_);
}

std::string ProfileContext::ProfileName() {
    ScopedProfileLock lock(*this, false);
    return profileName_;
}

void ProfileContext::SetProfileName(std::string_view name) {
    std::string copy(name);
    ScopedProfileLock lock(*this, true);
    profileName_.swap(copy);
}

bool ProfileContext::HasOfflineStore() {
    ScopedProfileLock lock(*this, false);
    return offlineStore_;
}

void ProfileContext::SetHasOfflineStore(bool present) {
    ScopedProfileLock lock(*this, true);
    offlineStore_ = present;
}

std::uint32_t ProfileContext::Identifier(ProfileId id) {
    const int index = static_cast<int>(id);
    if (index < 0 || index >= kProfileIdCount) {
        return 0;
    }
    ScopedProfileLock lock(*this, false);
    return identifiers_[index];
}

void ProfileContext::SetIdentifier(ProfileId id, std::uint32_t value) {
    const int index = static_cast<int>(id);
    if (index < 0 || index >= kProfileIdCount) {
        return;
    }
    ScopedProfileLock lock(*this, true);
    identifiers_[index] = value;
}

std::uint32_t ProfileContext::RootFolderId() {
    ScopedProfileLock lock(*this, false);
    return rootFolderId_;
}

void ProfileContext::SetRootFolderId(std::uint32_t id) {
    ScopedProfileLock lock(*this, true);
    rootFolderId_ = id;
}

std::uint32_t ProfileContext::SpecialFolderId(int index) {
    if (index < 0 || index >= kSpecialFolderCount) {
        return 0;
    }
    ScopedProfileLock lock(*this, false);
    return specialFolders_[index];
}

void ProfileContext::SetSpecialFolderId(int index, std::uint32_t id) {
    if (index < 0 || index >= kSpecialFolderCount) {
        return;
    }
    ScopedProfileLock lock(*this, true);
    specialFolders_[index] = id;
}

std::uint32_t ProfileContext::SessionFolderId(int row) {
    if (row < 0 || row >= kSessionFolderCount) {
        return 0;
    }
    ScopedProfileLock lock(*this, false);
    return sessionFolders_[row];
}

void ProfileContext::SetSessionFolderIds(const std::uint32_t (&ids)[kSessionFolderCount]) {
    ScopedProfileLock lock(*this, true);
    std::copy(std::begin(ids), std::end(ids), std::begin(sessionFolders_));
}

bool ProfileContext::ServerSupportsAcl() {
    ScopedProfileLock lock(*this, false);
    return serverSupportsAcl_;
}

void ProfileContext::SetServerSupportsAcl(bool supported) {
    ScopedProfileLock lock(*this, true);
    serverSupportsAcl_ = supported;
}

bool ProfileContext::PasswordInUtf8() {
    ScopedProfileLock lock(*this, false);
    return passwordInUtf8_;
}

void ProfileContext::SetPasswordInUtf8(bool utf8) {
    ScopedProfileLock lock(*this, true);
    passwordInUtf8_ = utf8;
}

ProfileContext::PasswordState ProfileContext::Password() {
    ScopedProfileLock lock(*this, false);
    return password_;
}

void ProfileContext::SetPassword(const PasswordState& state) {
    ScopedProfileLock lock(*this, true);
    password_ = state;
}

std::string ProfileContext::FirstUserText() {
    ScopedProfileLock lock(*this, false);
    return firstUserText_;
}

void ProfileContext::SetFirstUserText(std::string_view text) {
    std::string copy = CutText(text, kFirstUserTextLimit);
    ScopedProfileLock lock(*this, true);
    firstUserText_.swap(copy);
}

std::string ProfileContext::SecondUserText() {
    ScopedProfileLock lock(*this, false);
    return secondUserText_;
}

void ProfileContext::SetSecondUserText(std::string_view text) {
    std::string copy = CutText(text, kSecondUserTextLimit);
    ScopedProfileLock lock(*this, true);
    secondUserText_.swap(copy);
}

void ProfileContext::SetAliases(std::string_view aliases) {
    std::string copy(aliases);
    ScopedProfileLock lock(*this, true);
    aliases_.swap(copy);
}

std::string ProfileContext::Aliases() {
    ScopedProfileLock lock(*this, false);
    return aliases_;
}

std::string ProfileContext::MapAliasToPrimaryAddress(std::string_view address) {
    std::string aliases;
    std::string primary;
    {
        ScopedProfileLock lock(*this, false);
        aliases = aliases_;
        primary = secondUserText_;
    }
    if (primary.empty() || address.empty()) {
        return std::string(address);
    }
    std::string_view rest(aliases);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        if (AsciiEqualIgnoreCase(rest.substr(0, end), address)) {
            return primary;
        }
        rest.remove_prefix(end);
    }
    return std::string(address);
}

}  // namespace sorvan
