#pragma once

// Loopback ports for the real servers a test starts beside the agent (sshd).

namespace orra::support {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int UnusedLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool LoopbackPortAccepts(int port);

}  // namespace orra::support
