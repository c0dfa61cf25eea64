/*
 * Parks one send inside a blocked write on a second thread, so a send from the main thread surely
 * overlaps it and must be refused, then checks that sending works again afterwards.
 */
#include "ws/ws_conn_ex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "http/websocket_dial.h"
#include "support/test_sync.h"
#include "support/ws_peer_fixture.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;

TEST(WsConnExTest, ASecondSenderIsRefusedWhileAFrameIsBeingWritten) {
  // A connection whose write blocks until released.
  class SlowConn : public WsDialConn {
   public:
    Result<WsFrame> ReadFrame(const std::function<void()>&) override { return Fail<WsFrame>("no"); }
    Error WriteFrame(int, std::string_view) override {
      // Raised before the wait, so a reader seeing true knows the write is still held until
      // release.
      writing = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return Error();
    }
    void Close() override {}
    std::atomic<bool> writing{false};
    std::atomic<bool> release{false};
  };
  auto slow = std::make_shared<SlowConn>();
  WsConnEx conn(slow);
  // Nothing else sets release, so the join below depends on this second callable to end the write.
  testing::JoinedThread first([&] { EXPECT_TRUE(conn.SendWsMessage(kWsOpText, "a").ok()); },
                              [&] { slow->release = true; });
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return slow->writing.load(); }));
  EXPECT_EQ(conn.SendWsMessage(kWsOpText, "b").message(), "发送失败,多线程重入!");
  first.Join();
  // release stays true, so later writes return at once.
  EXPECT_TRUE(conn.SendPingMessage().ok());
  EXPECT_EQ(SendWsMessage(nullptr, kWsOpText, "x").message(), "尚未建立连接");
  EXPECT_FALSE(conn.CheckTimeOut(std::chrono::hours(1)));
}

}  // namespace
}  // namespace gnss
