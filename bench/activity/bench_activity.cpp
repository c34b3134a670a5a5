// 10,000 cached activity events rendered, queued through the conversation, written and deleted
// by the uploader (pause between batches set to 0), in interleaved rounds, medians kept:
//   activity-upload-10k          vs the floor of plain engine calls on the same file selecting
//                                each batch's rows, writing its bytes (rendered in advance) to
//                                the same raw connection (a socket pair drained by a thread) and
//                                deleting its range
//   activity-upload-10k-vs-read  vs the same floor without the deletes

#include <sqlite3.h>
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
#include "base/testing/temp_folder.h"
#include "bench_common.h"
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

// A cache of kEvents rows at `path`, with the envelopes the uploader sends for them rendered in
// advance (batch by batch, oldest first) and each batch's first and last id.
struct Rendered {
  std::vector<std::string> envelopes;
  std::vector<std::pair<int64_t, int64_t>> ranges;
};

Rendered FillAndRender(const std::string& path) {
  vault::db::activityDb db;
  Check(db.InitWithPath(path));
  Fill(db);
  vault::db::ActivityCacheList list = db.ListActivityCache(kEvents);
  Check(list.error);
  Rendered out;
  for (size_t at = 0; at < list.rows.size(); at += activity::Uploader::kBatchSize) {
    const size_t end = std::min(list.rows.size(), at + activity::Uploader::kBatchSize);
    std::vector<activity::ActivityMessage> batch;
    for (size_t i = at; i < end; ++i) batch.push_back(*activity::ToMessage(list.rows[i]));
    out.envelopes.push_back(*cloud::protocol::EncodeMessage(cloud::protocol::kChannelLog, batch));
    out.ranges.emplace_back(static_cast<int64_t>(list.rows[at].ID),
                            static_cast<int64_t>(list.rows[end - 1].ID));
  }
  return out;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bench activity floor: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The floors: plain engine calls on the same file and pragmas, each batch's rows selected and
// read, its bytes (rendered in advance) written to the same kind of connection and, with
// `deletes`, its range deleted in a statement of its own. Seconds.
double Floor(const std::string& dir, bool deletes) {
  const std::string path = dir + "/floor.db";
  const Rendered rendered = FillAndRender(path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::exit(1);
  }
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=OFF;");
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* erase = nullptr;
  const std::string list =
      "SELECT id, level, log_time, actor, event, display_args FROM "
      "activity_cache ORDER BY id LIMIT " +
      std::to_string(activity::Uploader::kBatchSize);
  if (sqlite3_prepare_v2(db, list.c_str(), -1, &select, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "DELETE FROM activity_cache WHERE id BETWEEN ?1 AND ?2", -1, &erase,
                         nullptr) != SQLITE_OK) {
    std::exit(1);
  }
  SocketConnection conn;
  size_t sink = 0;
  const auto start = Clock::now();
  for (size_t b = 0; b < rendered.envelopes.size(); ++b) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      // id and level as the integers they are: asking an integer for its bytes makes the engine
      // write it out as text, which the uploader never does.
      sink +=
          static_cast<size_t>(sqlite3_column_int64(select, 0) + sqlite3_column_int64(select, 1));
      for (int c = 2; c < 6; ++c) sink += static_cast<size_t>(sqlite3_column_bytes(select, c));
    }
    sqlite3_reset(select);
    Check(conn.WriteMessage(cloud::MessageType::kText, rendered.envelopes[b]));
    if (deletes) {
      sqlite3_bind_int64(erase, 1, rendered.ranges[b].first);
      sqlite3_bind_int64(erase, 2, rendered.ranges[b].second);
      if (sqlite3_step(erase) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(erase);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(select);
  sqlite3_finalize(erase);
  sqlite3_close(db);
  return sink == 0 ? 0 : seconds;
}

}  // namespace

int main() {
  const orra::base::testing::TempFolder folder("bench-activity");
  const std::string& dir = folder.path();
  // The uploader's per-batch log lines go to a file, as in the agent.
  log::ResetLogPathAndLogLevel(dir + "/service.log", dir + "/component.debug");
  const int kRounds = orra::bench::Repeats(5);
  std::vector<double> values, reads, deletes;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(dir + "/upload.db");
    values.push_back(Upload(dir));
    for (auto* floor : {&reads, &deletes}) {
      for (const char* side : {"", "-wal", "-shm"})
        std::filesystem::remove(dir + "/floor.db" + side);
      floor->push_back(Floor(dir, floor == &deletes));
    }
  }
  using bench::Median;
  const double value = Median(values) * 1e3;
  std::printf("bench activity-upload-10k: %.1f ms, floor %.1f ms, ratio %.2f (median of %d)\n",
              value, Median(deletes) * 1e3, value / (Median(deletes) * 1e3), kRounds);
  std::printf(
      "bench activity-upload-10k-vs-read: %.1f ms, floor %.1f ms, ratio %.2f (median of %d)\n",
      value, Median(reads) * 1e3, value / (Median(reads) * 1e3), kRounds);
  return 0;
}
