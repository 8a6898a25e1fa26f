// The mailbox drive the connection checker starts on the letter of the "FuseDrive" value (the
// engine comes with the file-system library). Until it exists the program runs no drive.
#pragma once

#include <memory>

namespace sorvan {

class ProfileContext;

namespace Rido {

class Engine {
public:
    virtual ~Engine() = default;
    // Mounts the profile's mailbox on `drive` ("X:"), waiting at most `timeoutMs` for it to come
    // up; false when it did not.
    virtual bool Start(const char* drive, int timeoutMs) = 0;
    // Unmounts it; returns once it is down.
    virtual void Stop() = 0;
};

// Makes the drive engine of a context; null when the program has none.
using EngineFactory = std::unique_ptr<Engine> (*)(ProfileContext& context);

}  // namespace Rido
}  // namespace sorvan
