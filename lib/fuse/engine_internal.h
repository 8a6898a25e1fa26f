// What the engine and its callbacks share: the process-wide binding of the library.
#pragma once

#include "platform/dokan/dokan.h"

namespace sorvan::Rido::internal {

struct OperationTables {
    dokan::DOKAN_OPERATIONS_372 v372{};
    dokan::DOKAN_OPERATIONS_387 v387{};
    dokan::DOKAN_OPERATIONS_600 v600{};
};

// Zeroes the three tables and fills the engine's fifteen operations into each.
void FillOperationTables(OperationTables* tables);

}  // namespace sorvan::Rido::internal
