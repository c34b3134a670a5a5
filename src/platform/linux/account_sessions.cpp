/*
 * Lists, logs off and ends the interactive sessions of Linux accounts through one of two backends
 * that New picks: logind over the system D-Bus, or a utmp file read as raw records, where a
 * session is ended by signalling its leader. Enum calls the backend's list outside the mutex and
 * then replaces the remembered id-to-user map under it. User therefore answers only for ids from
 * the latest successful Enum.
 */
#include "platform/linux/account_sessions.h"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <utmpx.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/user_processes.h"

namespace orra::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// Lets unique_ptr release both kinds of bus handle; the connection is flushed of queued outgoing
// messages before it closes.
struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusFree>;
using BusMessage = std::unique_ptr<sd_bus_message, BusFree>;

// A fresh connection per call: sd-bus connections are not shared between threads.
int openBus(Bus* bus) {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_system(&raw); r < 0) {
    ReportAccountFailuref("connect to the system bus: {}", std::strerror(-r));
    return kStatusGenFailure;
  }
  bus->reset(raw);
  return kStatusOk;
}

constexpr auto kLeaderExitWait = std::chrono::milliseconds(2000);

class LogindSessions : public LinuxAccounts::Sessions {
 public:
  // The owner is not needed because logind finds the session by id alone. A NoSuchSession reply
  // maps to kStatusNotFound and any other failure to kStatusGenFailure.
  int Logoff(std::string_view id, uid_t /*owner*/) override {
    Bus bus;
    if (int status = openBus(&bus); status != kStatusOk) return status;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string session(id);
    const int r = sd_bus_call_method(bus.get(), kLogind, kLogindPath, kLogindManager,
                                     "TerminateSession", &error, nullptr, "s", session.c_str());
    int status = kStatusOk;
    if (r < 0) {
      ReportAccountFailuref("terminate session {}: {}", session,
                            error.message != nullptr ? error.message : std::strerror(-r));
      status = sd_bus_error_has_name(&error, "org.freedesktop.login1.NoSuchSession")
                   ? kStatusNotFound
                   : kStatusGenFailure;
    }
    sd_bus_error_free(&error);
    return status;
  }

  // logind ends the user's sessions and services; whatever it does not own goes after them.
  int EndUser(uid_t uid, bool* ended) override {
    Bus bus;
    if (int status = openBus(&bus); status != kStatusOk) return status;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), kLogind, kLogindPath, kLogindManager,
                                     "TerminateUser", &error, nullptr, "u", uint32_t{uid});
    // A NoSuchUser reply is not reported as a failure, and the process sweep below still runs for
    // that uid.
    const bool unknown = sd_bus_error_has_name(&error, "org.freedesktop.login1.NoSuchUser");
    if (r < 0 && !unknown) {
      ReportAccountFailuref("terminate user {}: {}", uid,
                            error.message != nullptr ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    bool left = false;
    // The sweep runs whether or not logind succeeded. ended is true when logind accepted the
    // request or the sweep set left, and the result is kStatusOk even when neither happened.
    EndProcessesOf(uid, &left);
    *ended = r >= 0 || left;
    return kStatusOk;
  }

 protected:
  int list(std::vector<std::pair<std::string, std::string>>* sessions) override {
    Bus bus;
    if (int status = openBus(&bus); status != kStatusOk) return status;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus.get(), kLogind, kLogindPath, kLogindManager, "ListSessions",
                               &error, &raw, "");
    // The reply is wrapped at once so it is released on every return, including the error path.
    BusMessage reply(raw);
    if (r < 0) {
      ReportAccountFailuref("list sessions: {}",
                            error.message != nullptr ? error.message : std::strerror(-r));
      sd_bus_error_free(&error);
      return kStatusGenFailure;
    }
    sd_bus_error_free(&error);
    // Each element is (id, uid, user, seat, object path), and only id and user are kept. A read
    // returns 0 past the last element, which ends the loop with r == 0 and counts as success. A
    // negative r from entering the array or from a read is a failure, and entries already appended
    // stay in sessions.
    r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(susso)");
    while (r >= 0) {
      const char* id = nullptr;
      uint32_t uid = 0;
      const char* user = nullptr;
      const char* seat = nullptr;
      const char* path = nullptr;
      r = sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path);
      if (r <= 0) break;
      sessions->emplace_back(id, user);
    }
    if (r < 0) {
      ReportAccountFailuref("read the session list: {}", std::strerror(-r));
      return kStatusGenFailure;
    }
    return kStatusOk;
  }
};

class UtmpSessions : public LinuxAccounts::Sessions {
 public:
  // `this_machine`: the utmp file is this machine's, and so are the uids of its accounts.
  UtmpSessions(std::string path, bool this_machine)
      : path_(std::move(path)), this_machine_(this_machine) {}

  // A record's pid may have ended and been given to another process since: only a leader
  // that still runs as the session's user is signalled.
  int Logoff(std::string_view id, uid_t owner) override {
    pid_t pid = 0;
    // The whole id must be a decimal pid: "1234x" stops at 'x' and is rejected, and so is an empty
    // id.
    const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (ec != std::errc() || ptr != id.data() + id.size()) return kStatusNotFound;
    // WaitForExit takes a list, so the single leader descriptor goes in a vector. Either an
    // invalid descriptor or a failed SIGHUP gives kStatusNotFound. Otherwise the wait is bounded
    // by kLeaderExitWait.
    std::vector<ScopedFd> leader;
    leader.push_back(OpenOwnedProcess(pid, owner));
    if (!leader.front().is_valid() || !SignalProcess(leader.front(), SIGHUP)) {
      return kStatusNotFound;
    }
    WaitForExit(std::move(leader), kLeaderExitWait);
    return kStatusOk;
  }

  int EndUser(uid_t uid, bool* ended) override {
    *ended = false;
    // For a utmp file under another prefix the uids are not this machine's, so nothing is
    // signalled and ended stays false.
    if (this_machine_) EndProcessesOf(uid, ended);
    return kStatusOk;
  }

 protected:
  // Read as records rather than through getutxent, which keeps process-wide state.
  int list(std::vector<std::pair<std::string, std::string>>* sessions) override {
    std::ifstream in(path_, std::ios::binary);
    // A missing utmp file yields an empty list, not an error.
    if (!in) return errno == ENOENT ? kStatusOk : kStatusGenFailure;
    utmpx record;
    while (in.read(reinterpret_cast<char*>(&record), sizeof record)) {
      // Only USER_PROCESS records are kept, and pids 0 and 1 are skipped. ut_user need not end in
      // a NUL, so strnlen bounds it by the field size.
      if (record.ut_type != USER_PROCESS || record.ut_pid <= 1) continue;
      sessions->emplace_back(
          std::to_string(record.ut_pid),
          std::string(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user)));
    }
    return kStatusOk;
  }

 private:
  const std::string path_;
  const bool this_machine_;
};

}  // namespace

std::unique_ptr<LinuxAccounts::Sessions> LinuxAccounts::Sessions::New(const std::string& prefix) {
  // For example, prefix "/mnt/img/" loses its trailing slash and reads "/mnt/img/run/utmp". Prefix
  // "/" on a machine without systemd becomes "" and reads "/run/utmp" as this machine's file.
  if (prefix == "/" && sd_booted() > 0) return std::make_unique<LogindSessions>();
  std::string root = prefix;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return std::make_unique<UtmpSessions>(root + "/run/utmp", prefix == "/");
}

int LinuxAccounts::Sessions::Enum(std::vector<std::string>* ids) {
  std::vector<std::pair<std::string, std::string>> sessions;
  // On failure the previous map and ids are left as they were.
  if (int status = list(&sessions); status != kStatusOk) return status;
  base::MutexLock lock(mu_);
  users_.clear();
  ids->clear();
  // A repeated id is pushed to ids each time, but the map keeps the user from its first occurrence
  // because emplace does not overwrite.
  for (auto& [id, user] : sessions) {
    ids->push_back(id);
    users_.emplace(std::move(id), std::move(user));
  }
  return kStatusOk;
}

int LinuxAccounts::Sessions::User(std::string_view id, std::string* user) {
  base::MutexLock lock(mu_);
  // users_ compares with std::less<>, so the string_view is looked up without building a
  // std::string.
  auto it = users_.find(id);
  if (it == users_.end()) return kStatusNotFound;
  *user = it->second;
  return kStatusOk;
}

}  // namespace orra::platform
