/*
 * Runs WebSocket sessions end to end. EchoHub supplies the handler that takes a connection over
 * from the HTTP server, and a Python client in a process of its own talks to it and prints what it
 * receives. The tests compare that output with fixed text and then ask the hub why the connection
 * ended. The hub's callbacks and the test body meet through one mutex and condition variable, and
 * the client script and certificate are written once for the whole suite.
 */
#include "http/internal/websocket_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_sync.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::RawRequest;
using testing::RunCommand;
using testing::TempDir;
using testing::TestServer;

// A WebSocket client in Python: reads the greeting, sends a text, a binary
// and a large frame and prints the echoes, waits past the server's read
// time-out, echoes once more and closes.
constexpr char kClient[] = R"(
import asyncio, ssl, sys, websockets
async def main(url):
    ctx = None
    if url.startswith("wss"):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, ssl=ctx, max_size=None, compression=None,
                                  extra_headers={"Origin": "http://test"}) as ws:
        print("greeting:" + await ws.recv())
        await ws.send("abc")
        print("text:" + await ws.recv())
        await ws.send(b"\x00\x01\xff")
        print("binary:" + (await ws.recv()).hex())
        await ws.send("x" * 200000)
        print("big:" + str(len(await ws.recv())))
        await asyncio.sleep(1.5)
        await ws.send("late")
        print("late:" + await ws.recv())
async def wait(url):
    async with websockets.connect(url, compression=None) as ws:
        print("greeting:" + await ws.recv())
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print("closed:" + str(e.rcvd.code if e.rcvd else None))
if len(sys.argv) > 2:
    asyncio.run(wait(sys.argv[1]))
else:
    asyncio.run(main(sys.argv[1]))
)";

// Echoes every frame back; greets on open; records how the connection ended.
class EchoHub {
 public:
  HttpHandler Handler() {
    // The handler and its callbacks keep a pointer to the hub, so the hub must outlive the server
    // that uses them.
    return [this](ResponseWriter& w, HttpRequest& r) {
      WebSocketHandlers h;
      h.on_open = [this](const std::shared_ptr<WebSocketConn>& c) {
        // A peer that is already gone loses the frame; each test reads what
        // arrived.
        (void)c->Send("hello " + c->RemoteAddr().substr(0, 10));
        std::lock_guard lock(mu_);
        opened_ = true;
        cv_.notify_all();
      };
      h.on_message = [](const std::shared_ptr<WebSocketConn>& c, std::string_view payload, bool binary) {
        (void)c->Send(std::string(payload), binary);
      };
      h.on_close = [this](const std::shared_ptr<WebSocketConn>& c, const Error& why) {
        std::lock_guard lock(mu_);
        closes_.push_back(why.message());
        // Stored under the same lock as the close reason, so once WaitClose has returned a reason,
        // the result of this late send is there to read.
        send_after_close_ = c->Send("too late");
        cv_.notify_all();
      };
      w.Header().Set("X-Hub", "echo");
      // When the request is no WebSocket upgrade the call returns false and the response still
      // belongs to the handler, which answers 400.
      if (!r.AcceptWebSocket(std::move(h))) HttpError(w, "not a websocket request", 400);
    };
  }

  // Waits for on_open; false after 20 s.
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so an opening that happened earlier is not missed.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return opened_; });
  }
  // Waits for the first on_close; its reason, or "none" after 20 s.
  std::string WaitClose() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !closes_.empty(); })) return "none";
    return closes_.front();
  }
  Error send_after_close() {
    std::lock_guard lock(mu_);
    return send_after_close_;
  }

 private:
  // Guards all the members below except the condition variable itself.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> closes_;
  Error send_after_close_;
  bool opened_ = false;
};

class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    dir_->Write("client.py", kClient);
    ASSERT_TRUE(testing::MakeTestCertificate(*dir_, cert_, key_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void EchoRun(bool tls) {
    EchoHub hub;
    HttpServerOptions options;
    // The client sleeps 1.5 s before it sends "late", longer than this limit, so the echo proves
    // that the read time-out does not end an idle WebSocket.
    options.read_timeout = std::chrono::seconds(1);
    options.write_timeout = std::chrono::seconds(1);
    if (tls) {
      options.cert_file = cert_;
      options.key_file = key_;
    }
    TestServer server(hub.Handler(), options);
    std::string url = server.Url("/ws", tls);
    url.replace(0, 4, "ws");
    auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/client.py '" + url + "'");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              "greeting:hello 127.0.0.1:\n"
              "text:abc\n"
              "binary:0001ff\n"
              "big:200000\n"
              "late:late\n");
    EXPECT_EQ(hub.WaitClose(), "websocket: closed by peer");
    EXPECT_EQ(hub.send_after_close().message(), "websocket: connection closed");
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string cert_, key_;
};

TEST_F(WebSocketTest, HandlerTakesThePlainConnectionOverAndEchoes) {
  EchoRun(false);
}

TEST_F(WebSocketTest, HandlerTakesTheTlsConnectionOverAndEchoes) {
  EchoRun(true);
}

TEST_F(WebSocketTest, ServerShutdownEndsTheConnection) {
  EchoHub hub;
  // Held by pointer so that the server can be destroyed while the client is still connected.
  auto server = std::make_unique<TestServer>(hub.Handler());
  std::string url = server->Url("/ws");
  url.replace(0, 4, "ws");
  testing::CommandResult r;
  testing::JoinedThread client(
      [&] { r = RunCommand("/usr/bin/python3 " + dir_->path() + "/client.py '" + url + "' wait"); },
      [&] { server.reset(); });
  // Without this wait the server could go before the handshake was done, and the client would have
  // no greeting to print.
  ASSERT_TRUE(hub.WaitOpen());
  client.Join();
  EXPECT_EQ(hub.WaitClose(), "http: server shutdown");
  // "None" means that the client received no close frame before the connection ended.
  EXPECT_EQ(r.out, "greeting:hello 127.0.0.1:\nclosed:None\n");
}

TEST_F(WebSocketTest, RequestWithoutUpgradeIsAnsweredByTheHandler) {
  EchoHub hub;
  TestServer server(hub.Handler());
  EXPECT_EQ(RawRequest(server.port(), "GET", "/ws").status, 400);
  // Asking for another protocol is no WebSocket upgrade either.
  EXPECT_EQ(RawRequest(server.port(), "GET", "/ws", "Connection: Upgrade\r\nUpgrade: h2c\r\n").status, 400);
}

}  // namespace
}  // namespace gnss
