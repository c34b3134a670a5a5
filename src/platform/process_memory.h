#pragma once

// How the agent's heap gives memory back: a directory's answer is megabytes once, then the
// process idles for hours.

namespace orra::platform {

// Every allocation of 256 KiB or more gets pages of its own, returned when it is freed. glibc
// otherwise raises that bound after the first such free, and the next multi-megabyte answer
// then stays resident in a thread's heap. Called once, before the threads start.
void MapLargeAllocationsAlone();

// The heap's freed pages given back to the system: a large answer decoded on a worker thread
// leaves many small blocks behind.
void ReturnFreedMemory();

}  // namespace orra::platform
