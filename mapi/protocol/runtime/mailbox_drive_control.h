// The connection checker's drive step: runs the mailbox drive on the letter the "FuseDrive" value
// names, moves it when the letter changes and stops it when the value is emptied or cannot be
// read. Engines come from a factory (none: the program has no drive, and nothing runs). Used by
// the checker's thread only; not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "mapi/protocol/runtime/connection_registry_values.h"
#include "mapi/protocol/runtime/drive_engine.h"

namespace sorvan {

class MailboxDriveControl {
public:
    // How long a drive may take to come up.
    static constexpr int kStartTimeoutMs = 1000;

    MailboxDriveControl(ProfileContext& context, Rido::EngineFactory factory)
        : context_(context), factory_(factory) {}
    MailboxDriveControl(const MailboxDriveControl&) = delete;
    MailboxDriveControl& operator=(const MailboxDriveControl&) = delete;
    ~MailboxDriveControl() { Stop(); }

    // kKeep changes nothing; kNoDrive stops a running drive; kDrive starts the drive on its
    // letter (stopping one on another letter first) unless it runs there already. A drive that
    // does not start leaves none running, logged as a warning. A start refused because the
    // letter's folder is already mounted (another process of the home serves it) is not tried
    // again, nor logged again, until the value names another letter or none.
    void Apply(const FuseDriveSetting& setting);
    // Stops a running drive ("OLK Rido Engine stopped").
    void Stop();
    // "X:" while a drive runs, else empty.
    std::string Drive() const { return letter_ == 0 ? std::string() : std::string{letter_, ':'}; }

private:
    ProfileContext& context_;
    Rido::EngineFactory factory_;
    std::unique_ptr<Rido::Engine> engine_;
    char letter_ = 0;
    // The letter whose start was refused as already mounted; 0 when none.
    char refused_ = 0;
};

}  // namespace sorvan
