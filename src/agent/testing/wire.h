#pragma once

// A conversation cycle over an in-memory connection, for tests that look at what the agent
// sends: the conversation's loops run, and every written envelope can be read back decoded.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/conversation.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "cloud/testing/memory_connection.h"

namespace orra::agent::testing {

class Wire {
 public:
  Wire() {
    conversation.Reset();
    conversation.SetConn(conn);
    run_ = std::async(std::launch::async, [this] { conversation.Run(); });
  }
  ~Wire() {
    conn->Close().IgnoreError();
    run_.wait();
  }

  // Every message sent so far, once a marker queued now has been written: whatever was
  // queued before the marker is then in the list.
  std::vector<cloud::protocol::Message> SentSoFar() {
    const int marker = ++markers_;
    (void)conversation.BufferResponse("marker", cloud::protocol::GetDeviceStatus{});
    std::vector<cloud::protocol::Message> out;
    for (auto end = std::chrono::steady_clock::now() + cloud::testing::kMemoryConnectionHang;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      out.clear();
      int markers = 0;
      for (const auto& frame : conn->written()) {
        auto message = cloud::protocol::DecodeMessage(frame.data);
        if (!message) continue;
        if (message->channel == "marker") {
          ++markers;
        } else {
          out.push_back(*message);
        }
      }
      if (markers == marker) break;
    }
    return out;
  }

  cloud::conversation conversation;
  std::shared_ptr<cloud::testing::MemoryConnection> conn =
      std::make_shared<cloud::testing::MemoryConnection>();

 private:
  int markers_ = 0;
  std::future<void> run_;
};

}  // namespace orra::agent::testing
