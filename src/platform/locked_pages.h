#pragma once

// Memory pages for secrets: anonymous, locked into RAM, kept out of core dumps, and switched
// between read-write and read-only. Each call returns 0 or the errno of the failing call.

#include <cstddef>

namespace orra::platform {

enum class PageProtection { kReadWrite, kReadOnly };

// The system's memory page size, read once.
size_t PageSize();

// One anonymous read-write page (not yet locked), excluded from core dumps.
int AllocatePage(char** page);
int FreePage(char* page);
int LockPage(char* page);
int UnlockPage(char* page);
int ProtectPage(char* page, PageProtection protection);

// Keeps the process out of core dumps and ptrace by unprivileged peers.
int MakeProcessNonDumpable();

}  // namespace orra::platform
