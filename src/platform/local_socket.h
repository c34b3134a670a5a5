#pragma once

// The logon channel's local endpoint: a Unix stream socket standing in for the named pipe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orra::platform {

// One connected byte stream. Read and Write may run in different threads; Close is called
// once, by the owner, after both are done.
class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // Waits for bytes and reads at most buf.size() of them; 0 means the peer closed its end
  // (a reset by the peer counts as closing). Cancelling `stop` ends the wait with an error and
  // shuts the connection down for good.
  virtual base::Result<size_t> Read(std::span<char> buf, std::stop_token stop) = 0;
  // Writes all of `data`, watching `stop` like Read.
  virtual base::Error Write(std::string_view data, std::stop_token stop) = 0;
  // The user id of the process at the other end, as the kernel saw it: for a server the client
  // that connected, for a client the process that listens.
  virtual uid_t PeerUid() const = 0;
  // Bounds each later Read and Write by `timeout` (zero: no bound); passing it is an error.
  virtual base::Error SetTimeout(std::chrono::milliseconds timeout) = 0;
  // Whether the peer has closed or reset its end, without consuming anything; for a server
  // that waits on something else while a client may have given up.
  virtual bool PeerClosed() const { return false; }
  virtual void Close() = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Waits for the next client. Fails once Close has been called or `stop` is cancelled.
  virtual base::Result<std::unique_ptr<LocalConnection>> Accept(std::stop_token stop) = 0;
  // Makes pending and later Accept calls fail, removes the socket file and gives up the
  // endpoint so that another server may open it. Only the first call does anything.
  virtual base::Error Close() = 0;
};

// Who may connect to a listener's socket file.
enum class SocketReach {
  kListed,    // root, the owner and the listed uids
  kEveryone,  // every local user: the server decides what each peer uid may do
};

// Opens `path` exclusively: while another live listener holds it this fails; a file left by a
// process that died is replaced. With kListed the socket file is mode 0600 and each of
// `allowed_uids` other than root and the owner gets read and write through an access-list
// entry, which is what connecting takes; with kEveryone it is mode 0666. A lock file
// "<path>.lock" beside it marks the owner for as long as the listener lives.
base::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::string& path,
                                                         std::span<const uid_t> allowed_uids = {},
                                                         SocketReach reach = SocketReach::kListed);

// Connects to the listener at `path`. `timeout` bounds the connect (a listener whose backlog
// is full) and every later Read and Write: passing it is an error; zero means no bound.
base::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::string& path,
                                                         std::chrono::milliseconds timeout);

}  // namespace orra::platform
