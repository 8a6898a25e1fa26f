/*
 * Takes a product upgrade from the server's offer to the started updater. The worker thread waits
 * until the profile has a remote back end; the task then logs on over a session of its own,
 * streams the package into the temporary folder, logs out, unpacks the tar archive and runs the
 * updater from a copy. The stages hand over through the UpgradeReport, first the package path and
 * then the entry list, so their order is fixed. The thread publishes that report under a lock once
 * the task is over.
 */
#include "mapi/addin/upgrade_task.h"

#include <chrono>
#include <memory>
#include <vector>

#include "lib/base/archive/tar_reader.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/file/file_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/message_box.h"
#include "platform/win32/file.h"
#include "platform/win32/process_control.h"
#include "platform/win32/sync.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// One byte less than this is asked for in a read, so a package of 300000 bytes takes at least two.
constexpr std::int32_t kDownloadBuffer = 262144;
// Applicable entries past this many are still written to the folder but not listed, so the updater
// is not told of them.
constexpr std::size_t kMaxListed = 128;
constexpr int kShowNormal = 1;
constexpr std::size_t kOfferReplyLimit = 4096;

// Answers the button pressed. The text id is recorded before the box opens, so the report holds it
// whatever the answer. The failure text is fetched without the product title; the other texts are
// formatted with it.
int UpgradeBox(std::uint32_t textId, UINT type, UpgradeReport* report) {
    report->boxes.push_back(textId);
    const std::string title = BrandingTextUtf8(BrandingText::kProductTitle);
    const std::string text =
        textId == kTextUpdaterFailed ? LanguageText(textId) : LanguageText(textId, title.c_str());
    const std::string caption = LanguageText(kTextUpgradeCaption, title.c_str());
    const std::u16string wideText = win32::Utf8ToUtf16(text);
    const std::u16string wideCaption = win32::Utf8ToUtf16(caption);
    return MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(), type);
}

// Starts `file` with `parameters` (no console, shown normally); with `wait`, waits for its end and
// answers its exit code (-1 when it cannot be read). -1 when it does not start.
DWORD StartUpdater(const std::string& file, const std::string& parameters, bool wait, UpgradeReport* report) {
    report->commandLines.push_back(file + " " + parameters);
    const std::u16string wideFile = win32::Utf8ToUtf16(file);
    const std::u16string wideParameters = win32::Utf8ToUtf16(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS makes the call hand back a process handle, which this function must
    // then close; without it there would be nothing to wait on and no exit code to read.
    info.fMask = SEE_MASK_NO_CONSOLE | (wait ? SEE_MASK_NOCLOSEPROCESS : 0);
    info.lpFile = wideFile.c_str();
    info.lpParameters = wideParameters.c_str();
    info.nShow = kShowNormal;
    if (!ShellExecuteExW(&info)) {
        return static_cast<DWORD>(-1);
    }
    if (!wait) {
        // Without `wait`, 0 says only that the process started, not how it ended.
        return 0;
    }
    // Kept when the call succeeds but gives no process handle. As a DWORD it is 0xFFFFFFFF, so
    // callers that compare with 0 take it as a failure.
    DWORD code = static_cast<DWORD>(-1);
    if (info.hProcess != nullptr) {
        (void)WaitForSingleObject(info.hProcess, INFINITE);
        if (!GetExitCodeProcess(info.hProcess, &code)) {
            code = static_cast<DWORD>(-1);
        }
        (void)CloseHandle(info.hProcess);
    }
    return code;
}

// The head line: up to CR LF, at most kUpgradeHeadRead bytes. Read byte by byte from the buffered
// reply so that nothing of the package is taken with it.
bool ReadHeadLine(Stream* reply, std::string* line) {
    // The limit covers the CR LF too: a line whose LF is byte 140 is accepted, while 140 bytes
    // without a line end are refused.
    while (line->size() < kUpgradeHeadRead) {
        char c = 0;
        if (reply->Read(&c, 1) != 1) {
            return false;
        }
        line->push_back(c);
        if (line->size() >= 2 && line->compare(line->size() - 2, 2, "\r\n") == 0) {
            return true;
        }
    }
    return false;
}

// Writes one archive member to `path`, replacing a file already there. A copy that fails leaves
// its partial file behind.
bool CopyTarMember(Stream* member, const std::string& path) {
    File target(path.c_str());
    if (target.Open(GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS) != 0) {
        LogWarning("Upgrade: %s cannot be created (%u)", path.c_str(), static_cast<unsigned>(GetLastError()));
        return false;
    }
    std::int64_t count = 0;
    const bool copied = member->CopyTo(target, &count) == 0;
    // Close stands first so that it also runs after a failed copy, and its own failure counts as a
    // failed copy.
    return target.Close(false) == 0 && copied;
}

}  // namespace

int DownloadUpgradePackage(Stream* reply, const std::string& folder, UpgradeReport* report) {
    std::string line;
    UpgradeHead head;
    if (reply == nullptr || !ReadHeadLine(reply, &line) || !ReadUpgradeHead(line, &head)) {
        LogWarning("Upgrade: the server's offer does not read");
        return -1;
    }
    // Set once the head reads, so a report can say offered and still have an empty package path
    // when the file cannot be written.
    report->offered = true;
    // ReadUpgradeHead accepts plain file names only, which keeps this join inside `folder`. The
    // head line ended at its CR LF, so `reply` already stands at the first package byte and
    // head.dataAt is not needed.
    const std::string path = folder + head.name;
    File file(path.c_str());
    if (file.Open(GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS) != 0) {
        LogWarning("Upgrade: %s cannot be created (%u)", path.c_str(), static_cast<unsigned>(GetLastError()));
        return -1;
    }
    std::vector<char> buffer(kDownloadBuffer);
    // Counts down to exactly the announced size, so the reply's completion line stays unread for
    // the caller. Size 0 skips the loop and leaves an empty file, which counts as a whole package.
    std::int64_t remaining = head.size;
    bool whole = true;
    while (remaining > 0) {
        const auto want =
            static_cast<std::int32_t>(remaining < kDownloadBuffer - 1 ? remaining : kDownloadBuffer - 1);
        const std::int32_t got = reply->Read(buffer.data(), want);
        if (got <= 0 || file.WriteFully(buffer.data(), got) != got) {
            whole = false;
            break;
        }
        remaining -= got;
    }
    if (file.Close(false) != 0) {
        whole = false;
    }
    if (!whole) {
        LogWarning("Upgrade: the package %s was cut short; deleted", head.name.c_str());
        (void)DeleteFileA(path.c_str());
        return -1;
    }
    report->package = path;
    report->size = head.size;
    return 0;
}

int UnpackUpgradePackage(const std::string& package, const std::string& folder, int level,
                         UpgradeReport* report) {
    File* archive = new File(package.c_str());
    // Declared before the reader, so that the archive outlives the TarReader that reads from it.
    StreamPtr held(archive);
    if (archive->Open(GENERIC_READ, OPEN_EXISTING) != 0) {
        return -1;
    }
    TarReader reader(archive);
    bool directory = false;
    for (Stream* entry = reader.First(nullptr, &directory);; entry = reader.Next(nullptr, &directory)) {
        // Goes at the end of each pass, before the loop's Next moves the reader on.
        StreamPtr member(entry);
        // A null entry has three meanings: a directory to pass over, the regular end of the
        // archive, or an entry that the reader refuses.
        if (entry == nullptr) {
            if (directory) {
                continue;
            }
            if (!reader.AtEnd()) {
                LogWarning("Upgrade: the package's entry after \"%s\" is refused (%u)", reader.Name().c_str(),
                           static_cast<unsigned>(GetLastError()));
                return -1;
            }
            return 0;
        }
        std::string target = UpgradeEntryTarget(level, reader.Name());
        // An entry named as the package itself would truncate the archive while it is read.
        if (folder + target == package) {
            target.clear();
        }
        // Entries that do not apply share one file, each truncating the one before.
        const std::string path = folder + (target.empty() ? std::string(kUnusedEntryName) : target);
        if (!CopyTarMember(entry, path)) {
            return -1;
        }
        if (target.empty()) {
            ++report->unused;
        } else if (report->entries.size() < kMaxListed) {
            report->entries.push_back({target, path});
        }
    }
}

int InstallUpgrade(const std::string& folder, const UpgradeOptions& options, UpgradeReport* report) {
    const UpdaterPlan plan = PlanUpdater(report->entries, options.installFolder);
    const std::string copy = folder + kUpdaterCopyName;
    if (!plan.newUpdater.empty()) {
        (void)UpgradeBox(kTextUpdaterUpdating, MB_OK | MB_ICONINFORMATION, report);
        // FALSE lets the copy replace an existing file of that name.
        if (!CopyFileA(plan.newUpdater.c_str(), copy.c_str(), FALSE)) {
            return -1;
        }
        const DWORD code = StartUpdater(copy, plan.updaterParameters, true, report);
        Sleep(1000);
        (void)DeleteFileA(copy.c_str());
        // A failed new updater ends the task here, before the installed updater is copied or
        // started.
        if (code != 0) {
            LogWarning("Upgrade: the new updater ended with %u", static_cast<unsigned>(code));
            return -1;
        }
        (void)UpgradeBox(kTextUpdaterUpdated, MB_OK, report);
        if (plan.endAfterUpdater) {
            return 0;
        }
    }
    const std::string installed = options.installFolder + kUpdaterName;
    if (!CopyFileA(installed.c_str(), copy.c_str(), FALSE)) {
        LogWarning("Upgrade: the installed updater %s cannot be copied", installed.c_str());
        return -1;
    }
    // Asked before the start, but the answer decides only whether the host closes: the updater is
    // started after Cancel too.
    const bool close = UpgradeBox(kTextUpgradeReady, MB_OKCANCEL | MB_ICONINFORMATION, report) == IDOK;
    // Not waited for, so the copy has to stay on disk for the running updater; the next
    // RunUpgradeTask deletes it at its start. When the start fails nothing uses the copy and it is
    // deleted at once.
    if (StartUpdater(copy, plan.installParameters, false, report) != 0) {
        (void)DeleteFileA(copy.c_str());
        (void)UpgradeBox(kTextUpdaterFailed, MB_OK | MB_ICONERROR, report);
    }
    if (close) {
        report->quitRequested = true;
        if (options.quit) {
            options.quit();
        }
    }
    return 0;
}

int RunUpgradeTask(const ConnectionSettings& settings, const UpgradeOptions& options, UpgradeReport* report) {
    char temp[261] = {};
    const DWORD length = GetTempPathA(sizeof temp, temp);
    // GetTempPathA answers 0 on failure and the needed size when the buffer is too small; in both
    // cases `temp` holds no usable path.
    if (length == 0 || length >= sizeof temp) {
        return -1;
    }
    const std::string folder(temp, length);
    (void)DeleteFileA((folder + kUpdaterCopyName).c_str());

    CImapStub stub(settings.context, settings);
    std::uint32_t validity = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (FAILED(stub.Logon(settings.user.c_str(), settings.password.c_str(), &validity, &first, &second))) {
        (void)stub.DoLogout();
        return -1;
    }
    int result = -1;
    Stream* reply = nullptr;
    if (SUCCEEDED(stub.Upgrade(options.product.c_str())) && (reply = stub.CurrentStream()) != nullptr) {
        // Exactly the 13 characters of the start, with no terminator, hence the comparison by
        // length.
        char start[kUpgradeReplyStart.size()] = {};
        if (reply->ReadFully(start, sizeof start) == static_cast<std::int32_t>(sizeof start) &&
            std::string_view(start, sizeof start) == kUpgradeReplyStart) {
            result = DownloadUpgradePackage(reply, folder, report);
        }
        if (result == 0) {
            // The rest of the reply, to its completion, before the logout's. Not after a reply
            // without an offer: its completion line was read from the middle and the wait for it
            // would last the whole time-out.
            std::string rest;
            (void)stub.ReceiveResponse(&rest, kOfferReplyLimit);
        }
    }
    (void)stub.DoLogout();
    // The session is logged out by now, so it is not kept open while the archive is unpacked and
    // the boxes wait for the user.
    if (result != 0) {
        return -1;
    }
    if (report->package.find(".tar") == std::string::npos) {
        return -1;  // downloaded, not unpacked
    }
    (void)UnpackUpgradePackage(report->package, folder, options.level, report);
    if (report->entries.empty()) {
        return -1;
    }
    return InstallUpgrade(folder, options, report);
}

bool UpgradeThread::Start(CMsgStoreWrapper* wrapper, const UpgradeOptions& options) {
    if (started_) {
        return false;
    }
    // Stays set after Stop, so one object runs at most one task.
    started_ = true;
    if (wrapper != nullptr) {
        // Taken before the thread exists, so the caller may drop its own reference as soon as
        // Start returns; Run releases this one.
        wrapper->AddRef();
    }
    // Set before the thread starts, so that Running is already true when Start returns.
    running_.store(true);
    thread_ = std::thread([this, wrapper, options] { Run(wrapper, options); });
    return true;
}

bool UpgradeThread::WaitASecond() {
    std::unique_lock lock(stopLock_);
    // The predicate is tested before blocking as well, so a Stop that came between two waits ends
    // the next one at once.
    return !stopWake_.wait_for(lock, std::chrono::milliseconds(win32::SleepDuration(1000)),
                               [this] { return stop_.load(); });
}

void UpgradeThread::Stop() {
    {
        // Changing the flag under the lock keeps it from falling between the waiter's test and its
        // sleep, where the notification would be lost.
        std::lock_guard lock(stopLock_);
        stop_.store(true);
    }
    stopWake_.notify_all();
    // False when the thread was never started or is already joined, which lets the destructor
    // follow an explicit Stop. The join must not come from the task's own thread, where
    // options.quit is called.
    if (thread_.joinable()) {
        thread_.join();
    }
}

UpgradeReport UpgradeThread::Report() {
    std::lock_guard lock(reportLock_);
    return report_;
}

void UpgradeThread::Run(CMsgStoreWrapper* wrapper, UpgradeOptions options) {
    try {
        ProfileContext* context = wrapper != nullptr ? wrapper->Context() : nullptr;
        bool connected = false;
        for (int wait = 0; wait < kConnectionWaits && !connected; ++wait) {
            // The wait comes first, so the connection is looked for after one second at the
            // earliest.
            if (!WaitASecond()) {
                break;  // the add-in goes
            }
            if (context == nullptr) {
                continue;
            }
            IMsgStore* server = context->GetRemoteBackEnd(wrapper->SpoolerSide());
            if (server != nullptr) {
                // The back end serves only as a sign that the profile is connected; the task uses
                // its own session.
                server->Release();
                connected = true;
            }
        }
        std::unique_ptr<ConnectionSettings> settings =
            connected && !stop_.load() ? context->GetConnectionSettings() : nullptr;
        if (settings != nullptr) {
            settings->context = context;
            UpgradeReport report;
            (void)RunUpgradeTask(*settings, options, &report);
            // Locked only for the handover, so Report does not block during the download; until
            // then it answers an empty report.
            std::lock_guard lock(reportLock_);
            report_ = std::move(report);
        }
    } catch (...) {
        // An exception that left the thread's function would end the whole process.
        LogError("Upgrade: the task failed");
    }
    if (wrapper != nullptr) {
        // Comes after the block above, so the context obtained from the wrapper is used only while
        // the reference is held.
        wrapper->Release();
    }
    // Cleared last: a caller that sees Running turn false finds the report in place.
    running_.store(false);
}

}  // namespace sorvan
