/*
 * Sends one structured entry to the systemd journal, each string being one field passed as its own
 * iovec. GetJournal hands its live instance to ScopedJournalForTesting::Current, which decides
 * what is returned.
 */
#include "platform/journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <vector>

namespace orra::platform {
namespace {

class SystemJournal : public Journal {
 public:
  base::Error Send(std::span<const std::string> fields) override {
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
      // iovec's base pointer is non-const, so the cast is needed to point it at the string.
      parts.push_back({const_cast<char*>(field.data()), field.size()});
    }
    const int rc = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    // The call reports failure as a negative errno, so it is negated here.
    if (rc < 0) return base::ErrnoError("sd_journal_sendv", -rc);
    return {};
  }
};

}  // namespace

Journal& GetJournal() {
  static SystemJournal live;
  return ScopedJournalForTesting::Current(live);
}

}  // namespace orra::platform
