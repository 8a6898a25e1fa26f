#include "mapi/protocol/runtime/mailbox_drive_control.h"

#include "lib/base/core/log_hook.h"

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
            Stop();
            return;
        case FuseDriveSetting::Action::kDrive:
            break;
    }
    if (engine_ != nullptr && setting.letter == letter_) {
        return;
    }
    Stop();
    if (factory_ == nullptr) {
        return;  // a program without the drive
    }
    letter_ = setting.letter;
    const std::string drive = Drive();
    engine_ = factory_(context_);
    if (engine_ == nullptr || engine_->Start(drive.c_str(), false, kStartTimeoutMs) == -1) {
        engine_.reset();
        letter_ = 0;
        LogWarning("Unable to start OLK Rido Engine using drive %s", drive.c_str());
        return;
    }
    LogInfo("OLK Rido Engine started using drive %s", drive.c_str());
}

}  // namespace sorvan
