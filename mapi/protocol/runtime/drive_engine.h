// The mailbox drive the connection checker starts on the letter of the "FuseDrive" value: an
// engine of the file-system library (lib/fuse) whose root the program's view supplies.
#pragma once

#include <memory>

#include "lib/fuse/engine.h"

namespace sorvan {

class ProfileContext;

namespace Rido {

// Makes the drive engine of a context; null when the program has none.
using EngineFactory = std::unique_ptr<Engine> (*)(ProfileContext& context);

}  // namespace Rido
}  // namespace sorvan
