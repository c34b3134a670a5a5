#pragma once

// Which local accounts are system accounts: root, and every uid outside the regular range that
// login.defs sets for people (UID_MIN..UID_MAX). The agent never changes such an account and
// never signs anyone into one.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace orra::platform {

struct RegularUidRange {
  uint32_t min = 1000;
  uint32_t max = 60000;
};

// UID_MIN and UID_MAX of a login.defs text; a key that is missing or not a number keeps its
// default.
RegularUidRange ParseRegularUidRange(std::string_view loginDefs);

bool IsSystemUid(uint32_t uid, const RegularUidRange& range);

// Whether this machine's name service knows `name` as a system account, with the range of
// /etc/login.defs. For code loaded into another program: it reads no environment and no
// setting of the agent. A name the name service does not know is not a system account.
bool IsMachineSystemAccount(std::string_view name);

}  // namespace orra::platform
