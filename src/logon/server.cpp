#include "logon/server.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/config.h"
#include "logon/handshake.h"
#include "logon/protocol/framing.h"
#include "logon/protocol/ipc_log.h"

namespace orra::logon {

std::chrono::milliseconds HandshakeDeadline() {
  const int64_t login = core::GetIntConfig(core::kConfigLoginTimeout, kDefaultLoginTimeout);
  return std::chrono::seconds(std::max<int64_t>(login, 0)) + kHandshakeGrace;
}

std::set<uid_t> AllowedPeerUids() {
  std::set<uid_t> allowed{0};
  auto setting = core::GetConfig(kConfigPipeAllowedUids);
  if (!setting) return allowed;
  for (const std::string& entry : base::Split(*setting, ",")) {
    const std::string_view text = base::TrimSpace(entry);
    if (text.empty()) continue;
    const auto uid = base::ParseInt(text);
    if (!uid || *uid < 0 || *uid > static_cast<int64_t>(static_cast<uid_t>(-1) - 1)) {
      ORRA_WARN(IpcLog(), "ignoring {} entry {}", kConfigPipeAllowedUids, base::Quote(text));
      continue;
    }
    allowed.insert(static_cast<uid_t>(*uid));
  }
  return allowed;
}

base::Result<std::unique_ptr<Server>> NewServer(const std::string& pipeName,
                                                ServerHandlers handlers,
                                                PeerAccountFn peerAccount) {
  std::set<uid_t> allowed = AllowedPeerUids();
  const std::vector<uid_t> granted(allowed.begin(), allowed.end());
  const platform::SocketReach reach =
      peerAccount ? platform::SocketReach::kEveryone : platform::SocketReach::kListed;
  auto listener = platform::ListenLocal(pipeName, granted, reach);
  if (!listener) return base::Fail(listener.error());
  return std::make_unique<Server>(std::move(*listener), std::move(handlers), std::move(allowed),
                                  HandshakeDeadline, std::move(peerAccount));
}

Server::Server(std::unique_ptr<platform::LocalListener> listener, ServerHandlers handlers,
               std::set<uid_t> allowed, DeadlineFn handshakeDeadline, PeerAccountFn peerAccount)
    : listener_(std::move(listener)),
      handlers_(std::move(handlers)),
      allowed_(std::move(allowed)),
      handshake_deadline_(std::move(handshakeDeadline)),
      peer_account_(std::move(peerAccount)),
      watch_([this](std::stop_token stop) { watchHandshakes(stop); }) {}

Server::~Server() { Close().IgnoreError(); }

namespace {

// Out of descriptors or memory: passes once other connections end, and a rebuilt server would
// fail on the same shortage.
bool isShortage(const base::Error& err) {
  const std::optional<int> code = err.Code();
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

}  // namespace

base::Error Server::Handle() {
  wg_.Add(1);
  auto connection = listener_->Accept(abort_.Token());
  bool logged = false;
  while (!connection && !abort_.Cancelled() && isShortage(connection.error())) {
    if (!logged) ORRA_ERROR(IpcLog(), "accept failed ({})", connection.error());
    logged = true;  // once per shortage, not ten times a second
    if (!base::SleepFor(kAcceptBackoff, abort_.Token())) break;
    connection = listener_->Accept(abort_.Token());
  }
  if (!connection) {
    wg_.Done();
    if (abort_.Cancelled()) {
      ORRA_INFO(IpcLog(), "ipc need to stop, stop handle");
    } else {
      ORRA_ERROR(IpcLog(), "accept failed ({})", connection.error());
    }
    return connection.error();
  }
  reapFinished();
  const uid_t uid = (*connection)->PeerUid();
  std::optional<std::string> ownAccount;
  if (!allowed_.contains(uid)) {
    if (peer_account_) ownAccount = peer_account_(uid);
    if (!ownAccount) {
      // The safe form of the pipe's default security: only root, the configured ids and, the
      // restricted way, the people with a local account.
      ORRA_WARN(IpcLog(), "ipc client refused (uid {})", uid);
      (*connection)->Close();
      wg_.Done();
      return {};
    }
  }
  // The task is counted before the accept is released, so Close never sees zero in between.
  auto state = std::make_shared<TaskState>();
  base::MutexLock lock(tasks_mu_);
  if (!makeRoom()) {
    (*connection)->Close();
    wg_.Done();
    return {};
  }
  try {
    tasks_.push_back(Task{
        std::jthread([this, state, c = std::move(*connection), ownAccount = std::move(ownAccount),
                      stop = connections_.Token()]() mutable {
          // The server's stop ends this task's reads like an eviction does.
          std::stop_callback closeAtStop(stop, [&] { state->close.request_stop(); });
          serve(std::move(c), *state, ownAccount);
          state->done.store(true);
          wg_.Done();
        }),
        state});
  } catch (const std::exception& e) {
    // No thread for this client (the system is out of threads or memory): only this client is
    // refused; its connection closed with the task that never ran, and its count is given back
    // so Close does not wait for it. The server and its other clients go on.
    wg_.Done();
    ORRA_ERROR(IpcLog(), "ipc client refused (cannot start its task: {})", e.what());
  }
  return {};
}

void Server::reapFinished() {
  base::MutexLock lock(tasks_mu_);
  tasks_.remove_if([](Task& task) { return task.state->done.load(); });  // joins them
}

bool Server::makeRoom() {
  const auto served = std::ranges::count_if(tasks_, [](const Task& task) {
    return !task.state->done.load() && !task.state->close.stop_requested();
  });
  if (static_cast<size_t>(served) < kMaxConnections) {
    cap_logged_ = false;
    return true;
  }
  // Idle connections must not lock the sign-ins out: the one that has waited longest for a
  // request gives way. A client in the middle of a request is never cut off.
  for (Task& task : tasks_) {
    if (task.state->idle.load() && !task.state->close.stop_requested()) {
      if (!cap_logged_) {
        ORRA_WARN(IpcLog(), "ipc connection cap ({}) reached: closing the longest idle clients",
                  kMaxConnections);
      }
      cap_logged_ = true;
      task.state->evicted.store(true);
      task.state->close.request_stop();
      return true;
    }
  }
  ORRA_WARN(IpcLog(), "ipc client refused (connection cap {} reached, every client busy)",
            kMaxConnections);
  return false;
}

base::Result<std::string> Server::boundedHandshake(TaskState& state, const base::json::Raw& data,
                                                   IChannel& channel, std::stop_token stop) {
  const auto ends = std::chrono::steady_clock::now() + handshake_deadline_();
  {
    base::MutexLock lock(tasks_mu_);
    state.handshakeEnds.store(ends.time_since_epoch().count());
    watch_again_ = true;
  }
  handshake_started_.notify_all();
  auto key = handlers_.handshake(data, channel, stop);
  state.handshakeEnds.store(0);
  return key;
}

void Server::watchHandshakes(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  base::MutexLock lock(tasks_mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kHandshakeWatchInterval;
    for (Task& task : tasks_) {
      const Clock::rep ends = task.state->handshakeEnds.load();
      if (ends == 0 || task.state->close.stop_requested()) continue;
      const Clock::time_point at{Clock::duration(ends)};
      if (at <= now) {
        ORRA_WARN(IpcLog(), "ipc client closed (handshake not finished in time)");
        task.state->close.request_stop();
      } else {
        next = std::min(next, at);
      }
    }
    handshake_started_.wait_until(lock.native(), stop, next, [this]() REQUIRES(tasks_mu_) {
      return std::exchange(watch_again_, false);
    });
  }
}

void Server::serve(std::unique_ptr<platform::LocalConnection> connection, TaskState& state,
                   const std::optional<std::string>& ownAccount) {
  const std::stop_token stop = state.close.get_token();
  FramedChannel base(*connection, std::string(kDelimiter), stop);
  ChannelPipe channel(base);
  const ServerHandlers bounded{
      [this, &state](const base::json::Raw& data, IChannel& ch, std::stop_token token) {
        return boundedHandshake(state, data, ch, token);
      },
      handlers_.router};
  const ServerHandlers handlers =
      ownAccount
          ? OwnAccountHandlers(bounded, *ownAccount, connection->PeerUid(), own_account_attempts_)
          : bounded;
  Session session{channel, handlers, stop, false, {}};
  base::Error err;
  while (true) {
    state.idle.store(true);
    auto message = channel.Read();
    state.idle.store(false);
    if (!message) {
      err = message.error();
      break;
    }
    if (!*message) break;
    HandleMessage(session, **message);
  }
  if (state.evicted.load()) {
    // Said once for the whole burst by makeRoom; a line per client would flood the log.
    ORRA_DEBUG(IpcLog(), "idle client closed at the connection cap");
  } else if (err.failed()) {
    ORRA_ERROR(IpcLog(), "channel closed unexpectedly ({})", err);
  } else {
    ORRA_DEBUG(IpcLog(), "channel closed by client");
  }
  connection->Close();
}

base::Error Server::Close() {
  base::MutexLock lock(lock_);
  if (stopped_) return {};
  stopped_ = true;
  abort_.Cancel();
  base::Error err = listener_->Close();
  if (err.failed()) ORRA_WARN(IpcLog(), "ipc close failed {}", err);
  if (!wg_.WaitFor(kCloseGrace)) {
    connections_.Cancel();
    wg_.Wait();
  }
  watch_.request_stop();  // no handshake is left to watch
  base::MutexLock tasks(tasks_mu_);
  tasks_.clear();  // all ended; joining is immediate
  return err;
}

}  // namespace orra::logon
