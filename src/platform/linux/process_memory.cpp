#include "platform/process_memory.h"

#include <malloc.h>

namespace orra::platform {

// glibc trims every arena, not only the main heap's top.
void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace orra::platform
