#pragma once

// The logon pipe server: a local socket listener, one task per client connection.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logon/own_account.h"
#include "logon/request.h"
#include "platform/local_socket.h"

namespace orra::logon {

// Configuration key: comma-separated user ids allowed to connect besides root.
inline constexpr std::string_view kConfigPipeAllowedUids = "pipe_allowed_uids";

// How long Close lets open connections finish before it cancels their reads.
inline constexpr std::chrono::seconds kCloseGrace{2};
// How long Handle waits before it tries again when the system is out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// At most this many clients are served at once. Each holds a thread and a descriptor, and the
// agent runs with the service manager's descriptor limit (1024 unless raised); a few sign-ins
// at a time is what a machine sees.
inline constexpr size_t kMaxConnections = 256;

// How long an `auth` handshake may run beyond the wait for the cloud: the client's answers come
// from a program that already holds the password, not from a person.
inline constexpr std::chrono::seconds kHandshakeGrace{10};
// How often the handshake watch looks when no handshake is running.
inline constexpr std::chrono::seconds kHandshakeWatchInterval{1};

// The whole time one `auth` handshake may take before its connection is closed: login_timeout
// (read now) and kHandshakeGrace. A client stopped mid-handshake (a su under SIGSTOP) would
// otherwise hold one of the kMaxConnections places for ever.
std::chrono::milliseconds HandshakeDeadline();

// Root, plus the ids in pipe_allowed_uids (entries that are not ids are logged and skipped).
std::set<uid_t> AllowedPeerUids();

class Server {
 public:
  using DeadlineFn = std::function<std::chrono::milliseconds()>;

  // `handshakeDeadline` is asked at the start of each handshake. A client whose uid is not in
  // `allowed` is served the restricted way (own_account.h) when `peerAccount` names its
  // account, and refused otherwise.
  Server(std::unique_ptr<platform::LocalListener> listener, ServerHandlers handlers,
         std::set<uid_t> allowed, DeadlineFn handshakeDeadline = HandshakeDeadline,
         PeerAccountFn peerAccount = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one client and starts its task. At kMaxConnections, the client that has waited
  // longest for its next request is closed to make room; when every client is busy, the new
  // one is refused. Returns the accept error once the server is closed
  // or accepting fails; the owner calls it again until then. Running out of descriptors or
  // memory is not such a failure: Handle waits kAcceptBackoff and tries again, for as long as
  // it lasts (rebuilding the server would need the very descriptors that are missing).
  base::Error Handle();
  // Stops accepting and waits for the pending accept and every connection task. Connections
  // still open after kCloseGrace have their reads cancelled. Later calls do nothing.
  base::Error Close();

 private:
  // What Handle knows of a connection task.
  struct TaskState {
    std::atomic<bool> done{false};
    std::atomic<bool> idle{false};  // waiting for the client's next request
    std::atomic<bool> evicted{false};
    // When the running handshake must have ended (steady clock ticks); 0 when none runs.
    std::atomic<std::chrono::steady_clock::rep> handshakeEnds{0};
    std::stop_source close;  // ends the task's reads: the server's stop, or an eviction
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<TaskState> state;
  };

  // Serves a connection; `ownAccount` set restricts it to that account's handshake.
  void serve(std::unique_ptr<platform::LocalConnection> connection, TaskState& state,
             const std::optional<std::string>& ownAccount);
  // The handshake of `state`'s connection, under its deadline.
  base::Result<std::string> boundedHandshake(TaskState& state, const base::json::Raw& data,
                                             IChannel& channel, std::stop_token stop);
  // Closes the connections whose handshake has outrun its deadline, until `stop`.
  void watchHandshakes(std::stop_token stop);
  void reapFinished();
  // Whether a new client may be served, closing the longest idle one at the cap.
  bool makeRoom() REQUIRES(tasks_mu_);

  const std::unique_ptr<platform::LocalListener> listener_;
  const ServerHandlers handlers_;
  const std::set<uid_t> allowed_;
  const DeadlineFn handshake_deadline_;
  const PeerAccountFn peer_account_;
  AttemptLimiter own_account_attempts_;
  bool stopped_ GUARDED_BY(lock_) = false;
  base::CancelScope abort_;        // closed by Close: tells a stop from an accept failure
  base::CancelScope connections_;  // cancelled when the grace period is over
  base::WaitGroup wg_;             // the pending accept and every connection task
  base::Mutex lock_;               // serialises Close
  base::Mutex tasks_mu_;
  std::list<Task> tasks_ GUARDED_BY(tasks_mu_);  // oldest first
  // One line per time the cap is reached, not one per client.
  bool cap_logged_ GUARDED_BY(tasks_mu_) = false;
  std::condition_variable_any handshake_started_;   // with tasks_mu_
  bool watch_again_ GUARDED_BY(tasks_mu_) = false;  // a new deadline to look at
  std::jthread watch_;                              // last: stopped and joined before the rest goes
};

// Opens the listener on `pipeName`, reachable by root and AllowedPeerUids(), and by every local
// user when `peerAccount` is given (each then served the restricted way or refused); its error
// is returned unchanged.
base::Result<std::unique_ptr<Server>> NewServer(const std::string& pipeName,
                                                ServerHandlers handlers,
                                                PeerAccountFn peerAccount = {});

}  // namespace orra::logon
