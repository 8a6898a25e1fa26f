/*
 * Follows the drive setting with at most one engine, whose letter is kept in letter_ while it
 * runs. A letter refused as already mounted is remembered in refused_, and that memory ends when
 * another letter or no drive is asked for.
 */
#include "mapi/protocol/runtime/mailbox_drive_control.h"

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "platform/win32/error.h"

namespace sorvan {

void MailboxDriveControl::Stop() {
    if (engine_ != nullptr) {
        engine_->Stop();
        engine_.reset();
        LogInfo("OLK Rido Engine stopped");
    }
    letter_ = 0;
}

void MailboxDriveControl::Apply(const FuseDriveSetting& setting) {
    switch (setting.action) {
        case FuseDriveSetting::Action::kKeep:
            return;
        case FuseDriveSetting::Action::kNoDrive:
            refused_ = 0;
            Stop();
            return;
        case FuseDriveSetting::Action::kDrive:
            break;
    }
    if (engine_ != nullptr && setting.letter == letter_) {
        return;
    }
    if (setting.letter == refused_) {
        return;  // mounted by another process: told once
    }
    refused_ = 0;
    Stop();
    if (factory_ == nullptr) {
        return;  // a program without the drive
    }
    letter_ = setting.letter;
    // Drive() builds its text from letter_, so the letter is set first; the copy is still needed
    // for the warning after letter_ is cleared.
    const std::string drive = Drive();
    engine_ = factory_(context_);
    if (engine_ == nullptr || engine_->Start(drive.c_str(), false, kStartTimeoutMs) == -1) {
        // Read before the engine is destroyed, as its destructor may change the thread's last
        // error.
        const DWORD reason = engine_ != nullptr ? ::GetLastError() : 0;
        if (reason == HE_DOKAN_DRIVE || reason == HE_DOKAN_MOUNT) {
            refused_ = setting.letter;
        }
        engine_.reset();
        letter_ = 0;
        LogWarning("Unable to start OLK Rido Engine using drive %s", drive.c_str());
        return;
    }
    LogInfo("OLK Rido Engine started using drive %s", drive.c_str());
}

}  // namespace sorvan
