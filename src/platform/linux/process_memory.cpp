#include "platform/process_memory.h"

#include <malloc.h>

namespace orra::platform {

// Setting the bound turns glibc's sliding bound off.
void MapLargeAllocationsAlone() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

// glibc trims every arena, not only the main heap's top.
void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace orra::platform
