// 10,000 cached activity events rendered, queued through the conversation, written and deleted
// by the uploader (pause between batches set to 0), against the floor of reading the same rows
// and writing the same bytes to the same raw connection (a socket pair drained by a thread).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/message.h"
#include "log/logger.h"
#include "smoke.h"

namespace {

using namespace orra;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10000;

void Check(const base::Error& err) {
  if (err.failed()) {
    std::fprintf(stderr, "bench activity: %s\n", err.Text().c_str());
    std::exit(1);
  }
}

// One end of a socket pair as a message connection; a thread drains the other end.
class SocketConnection : public cloud::ConnectionInterface {
 public:
  SocketConnection() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::exit(1);
    drain_ = std::thread([fd = fds_[1], this] {
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) drained_ += static_cast<size_t>(n);
    });
  }
  ~SocketConnection() override {
    ::shutdown(fds_[0], SHUT_RDWR);
    drain_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<cloud::IncomingMessage> ReadMessage() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail(base::Error::New("closed"));
  }
  base::Error WriteMessage(cloud::MessageType, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fds_[0], data.data(), data.size());
      if (n < 0) return base::ErrnoError("write", errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  size_t drained() const { return drained_; }

 private:
  int fds_[2] = {-1, -1};
  std::thread drain_;
  std::atomic<size_t> drained_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

void Fill(vault::db::activityDb& db) {
  std::vector<vault::db::ActivityCtx> rows;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    rows.push_back({0, 0, now, "system", "user_signed_out",
                    std::vector<std::string>{"user" + std::to_string(i), "BENCH-PC"}});
  }
  Check(db.InsertActivityCache(rows));
}

// Seconds for the uploader to drain the cache.
double Upload(const std::string& dir) {
  vault::db::activityDb db;
  Check(db.InitWithPath(dir + "/upload.db"));
  Fill(db);
  activity::ActivityCache cache(db, "BENCH-PC");
  cache.pending().Set(true);
  auto flags = core::NewFlagWatcher();
  flags->Set({core::FlagWebsocketConnected});
  cloud::conversation conv;
  auto conn = std::make_shared<SocketConnection>();
  conv.Reset();
  conv.SetConn(conn);
  auto run = std::async(std::launch::async, [&] { conv.Run(); });
  activity::Uploader uploader(cache, conv, *flags,
                              {std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
  const auto start = Clock::now();
  std::jthread thread([&](std::stop_token stop) { uploader.RunUploader(stop); });
  // The uploader clears the pending flag only when its listing finds the cache empty, so this
  // ends after the last delete without a second reader contending for the database.
  while (cache.pending().Get()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  base::Result<int64_t> left = db.CountActivityCache();
  if (!left || *left != 0 || conn->drained() == 0) {
    std::fprintf(stderr, "bench activity: the cache was not drained to the connection\n");
    std::exit(1);
  }
  thread = {};
  Check(conv.Close());
  run.wait();
  return seconds;
}

// Seconds to read the same rows and write the same messages straight to the connection.
double Floor(const std::string& dir) {
  vault::db::activityDb db;
  Check(db.InitWithPath(dir + "/floor.db"));
  Fill(db);
  SocketConnection conn;
  const auto start = Clock::now();
  vault::db::ActivityCacheList list = db.ListActivityCache(kEvents);
  Check(list.error);
  for (size_t at = 0; at < list.rows.size(); at += activity::Uploader::kBatchSize) {
    std::vector<activity::ActivityMessage> batch;
    for (size_t i = at; i < std::min(list.rows.size(), at + activity::Uploader::kBatchSize); ++i) {
      batch.push_back(*activity::ToMessage(list.rows[i]));
    }
    auto envelope = cloud::protocol::EncodeMessage(cloud::protocol::kChannelLog, batch);
    Check(conn.WriteMessage(cloud::MessageType::kText, *envelope));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench_activity_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  // The uploader's per-batch log lines go to a file, as in the agent.
  log::ResetLogPathAndLogLevel(dir + "/service.log", dir + "/component.debug");
  double value = 1e9, floor = 1e9;
  for (int round = 0; round < bench::Repeats(3); ++round) {
    std::filesystem::remove(dir + "/upload.db");
    std::filesystem::remove(dir + "/floor.db");
    value = std::min(value, Upload(dir));
    floor = std::min(floor, Floor(dir));
  }
  std::filesystem::remove_all(dir);
  std::printf("bench activity-upload-10k: %.1f ms, floor %.1f ms, ratio %.2f\n", value * 1e3,
              floor * 1e3, value / floor);
  return 0;
}
