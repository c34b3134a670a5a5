#pragma once

// The heap's freed pages given back to the system: a large answer decoded on a worker thread
// leaves its arena resident long after it is freed.

namespace orra::platform {

void ReturnFreedMemory();

}  // namespace orra::platform
