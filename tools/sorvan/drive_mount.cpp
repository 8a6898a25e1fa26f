#include "tools/sorvan/drive_mount.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "platform/win32/drives.h"
#include "platform/win32/registry.h"

namespace sorvan::cli {

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";
constexpr char kFuseDriveValue[] = "FuseDrive";

std::atomic<int> receivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnStopSignal(int signal) {
    receivedSignal.store(signal);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];

// The value `name` under HKLM\`keyName`, created when missing; false when the key cannot be had.
bool ReadValue(const char* keyName, const char* name, SavedValue* saved) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD size = 0;
    DWORD type = 0;
    saved->present = false;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size <= 65536) {
        saved->data.resize(size);
        if (RegQueryValueExA(key, name, nullptr, &type, saved->data.data(), &size) == ERROR_SUCCESS) {
            saved->present = true;
            saved->type = type;
            saved->data.resize(size);
        }
    }
    RegCloseKey(key);
    return true;
}

bool WriteText(const char* keyName, const char* name, const std::string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    const bool written = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

void PutBack(const char* keyName, const char* name, const SavedValue& saved) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return;
    }
    if (saved.present) {
        (void)RegSetValueExA(key, name, 0, saved.type, saved.data.data(),
                             static_cast<DWORD>(saved.data.size()));
    } else {
        (void)RegDeleteValueA(key, name);
    }
    RegCloseKey(key);
}

}  // namespace

char ParseDriveLetter(const std::string& text) {
    if (text.empty() || text.size() > 2 || (text.size() == 2 && text[1] != ':')) {
        return '\0';
    }
    const char c = text[0];
    if (c >= 'a' && c <= 'z') {
        return static_cast<char>(c - 'a' + 'A');
    }
    return c >= 'A' && c <= 'Z' ? c : '\0';
}

char FreeDriveLetter() {
    for (char letter = 'Z'; letter >= 'A'; --letter) {
        const std::string name{letter, ':'};
        SavedValue folder;
        if (!ReadValue(win32::kDosDevicesKey, name.c_str(), &folder) || folder.present) {
            continue;
        }
        if (!win32::IsMountPoint(win32::DriveFolder(letter))) {
            return letter;
        }
    }
    return '\0';
}

bool BorrowedDrive::Set(char letter, const std::string& folder, std::string* error) {
    letter_ = letter;
    const std::string name{letter, ':'};
    if (!ReadValue(kProductKey, kFuseDriveValue, &drive_) ||
        !ReadValue(win32::kDosDevicesKey, name.c_str(), &folder_)) {
        *error = "the registry of the home cannot be written";
        return false;
    }
    folderSet_ = true;
    if (!WriteText(win32::kDosDevicesKey, name.c_str(), folder)) {
        *error = "the drive's folder cannot be written to the registry";
        return false;
    }
    driveSet_ = true;
    if (!WriteText(kProductKey, kFuseDriveValue, name)) {
        *error = "FuseDrive cannot be written to the registry";
        return false;
    }
    return true;
}

void BorrowedDrive::RestoreDriveValue() {
    if (driveSet_) {
        PutBack(kProductKey, kFuseDriveValue, drive_);
    }
}

void BorrowedDrive::RestoreFolderValue() {
    if (folderSet_) {
        PutBack(win32::kDosDevicesKey, std::string{letter_, ':'}.c_str(), folder_);
    }
}

StopSignals::StopSignals() {
    receivedSignal.store(0);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], &action, &previousActions[i]);
    }
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], &previousActions[i], nullptr);
    }
}

int StopSignals::Received() {
    return receivedSignal.load();
}

void StopSignals::Sleep(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    (void)nanosleep(&pause, nullptr);  // a signal ends it early
}

long long StopSignals::NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        std::error_code kind;
        names.push_back(entry.path().filename().string() + (entry.is_directory(kind) ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    return text;
}

}  // namespace sorvan::cli
