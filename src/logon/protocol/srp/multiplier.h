#pragma once

#include <string_view>

namespace orra::logon::srp {

// The SRP multiplier k of the logon handshake, read base 16. Both ends use this one value in
// place of the usual k = H(N, g); changing it breaks every deployed logon client.
inline constexpr std::string_view srpMultiplier =
    "45314B411ADD8191AED1AA95DCC12F6EBFC2CEDBED50B1BB857E6D62873FF53";

}  // namespace orra::logon::srp
