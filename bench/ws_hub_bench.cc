// The WebSocket topic hub beside a plain Beast WebSocket relay written for
// this benchmark: one publisher, 100 subscribers of its topic, the same
// frames through both on loopback; deliveries per second, median and p99
// latency from the publisher's send to a subscriber's read, and the ratio.
// Then the resident memory of a hub process holding 10,000 idle connections.
//
//   ws_hub_bench [frames=10000] [subscribers=100] [idle=10000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/usable_cpus.h"
#include "http/http_server.h"
#include "http/route_table.h"
#include "ws/ws_http_service.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The publisher stamps frames with this and the readers subtract it; the values compare because
// both sides run in one process on one steady clock.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the reference: a plain relay ----

class Relay {
 public:
  // Port 0 lets the kernel choose a free port, which Port() reports. The first accept is queued
  // before the threads start, since run() returns at once when it has no work.
  explicit Relay(int threads) : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The threads must be joined before any member goes, as their handlers use the lock and the
  // subscriber list. ioc_ is declared first and so is destroyed last, after the sockets that subs_
  // may still own.
  ~Relay() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // One connection. Each pending handler captures a shared_ptr to it, so it lives as long as an
  // operation is outstanding or subs_ lists it.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, Relay& r) : ws(std::move(s)), relay(r) {}
    websocket::stream<beast::tcp_stream> ws;
    Relay& relay;
    beast::flat_buffer buf;
    std::deque<std::shared_ptr<const std::string>> queue;  // on the strand
    // True while an async_write is outstanding; a WebSocket stream allows only one at a time, so
    // Send starts a write only when this is false.
    bool writing = false;

    void Start() {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
      ws.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
    // Keeps one read pending by calling itself at the end of the handler. "sub" subscribes the
    // connection, and other text goes to all subscribers, the sender too if it subscribed. A read
    // error ends the chain and drops the session from the list.
    void Read() {
      ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->relay.Remove(self.get());
        std::string text = beast::buffers_to_string(self->buf.data());
        // Reads append to the buffer, so without this the next message would begin with the old
        // one.
        self->buf.clear();
        if (text == "sub") {
          self->relay.Add(self);
          // Sent after Add, so a client that has read "ok" is already in the list and gets every
          // later broadcast. RunLoad counts on this order.
          self->Send(std::make_shared<const std::string>("ok"));
        } else {
          self->relay.Broadcast(std::make_shared<const std::string>(std::move(text)));
        }
        self->Read();
      });
    }
    // Broadcast calls this from another session's strand. Posting to this session's own strand
    // keeps queue and writing free of locks.
    void Send(std::shared_ptr<const std::string> frame) {
      asio::post(ws.get_executor(), [self = shared_from_this(), frame] {
        self->queue.push_back(frame);
        if (!self->writing) self->WriteNext();
      });
    }
    void WriteNext() {
      writing = true;
      ws.text(true);
      ws.async_write(asio::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // The frame is popped only now because asio::buffer does not own its bytes: the queue's
        // reference keeps them alive during the write.
        self->queue.pop_front();
        if (ec || self->queue.empty()) {
          self->writing = false;
          return;
        }
        self->WriteNext();
      });
    }
  };

  void Accept() {
    // A strand per socket keeps one session's handlers from overlapping while different sessions
    // run in parallel on the pool. The handler accepts again even after an error.
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), *this)->Start();
      Accept();
    });
  }
  void Add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    subs_.push_back(s);
  }
  void Remove(Session* s) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [s](const auto& p) { return p.get() == s; });
  }
  // Copies the list under the lock and sends outside it, so subscribing and leaving wait only for
  // the copy. The copied pointers keep sessions alive meanwhile, and all of them share one frame
  // string.
  void Broadcast(const std::shared_ptr<const std::string>& frame) {
    std::vector<std::shared_ptr<Session>> subs;
    {
      std::lock_guard lock(mu_);
      subs = subs_;
    }
    for (auto& s : subs) s->Send(frame);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> subs_;
  std::vector<std::thread> threads_;
};

// ---- the load: one publisher, n subscribers ----

int64_t NumberAfter(const std::string& text, const char* key) {
  // A plain text search, not a JSON parse: with key "seq" in its quotes, the text "seq":12 gives
  // 12. A missing key gives -1.
  size_t p = text.find(key);
  if (p == std::string::npos) return -1;
  p += std::strlen(key);
  while (p < text.size() && (text[p] == ' ' || text[p] == ':')) ++p;
  return std::strtoll(text.c_str() + p, nullptr, 10);
}

struct LoadResult {
  double deliveries_per_s = 0;
  double median_us = 0;
  double p99_us = 0;
};

// Runs the same load against either server; hub selects the path and the form of the subscribe
// message. Readers subscribe first, the publisher then sends all frames, and the latencies are
// merged once every reader has ended.
LoadResult RunLoad(int port, bool hub, int frames, int subscribers) {
  const std::string path = hub ? "/ws/mq" : "/";
  auto dial = [&](asio::io_context& ioc) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->next_layer().set_option(tcp::no_delay(true));
    // The decorator edits the upgrade request, so it must be set before handshake().
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://bench"); }));
    ws->handshake("127.0.0.1:" + std::to_string(port), path);
    ws->text(true);
    return ws;
  };
  // Newest sequence number each reader has seen, -1 before the first frame. Readers store it and
  // the publisher polls it to pace itself.
  std::vector<std::atomic<int64_t>> last(subscribers);
  // Each reader appends only to its own list, so no lock is needed; the lists are read after the
  // joins.
  std::vector<std::vector<int64_t>> lat(subscribers);
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  for (int i = 0; i < subscribers; ++i) {
    last[i] = -1;
    readers.emplace_back([&, i] {
      asio::io_context ioc;
      auto ws = dial(ioc);
      ws->write(asio::buffer(hub ? std::string(R"({"__topic":"/cmd","cmd":"subscribe","channels":"b"})")
                                 : std::string("sub")));
      beast::flat_buffer buf;
      ws->read(buf);  // the subscribe reply
      buf.clear();
      ready.fetch_add(1);
      lat[i].reserve(frames);
      while (true) {
        ws->read(buf);
        std::string text = beast::buffers_to_string(buf.data());
        buf.clear();
        int64_t seq = NumberAfter(text, "\"seq\"");
        // The quotes are part of the key, so "t" cannot match inside "__topic".
        lat[i].push_back(NowNs() - NumberAfter(text, "\"t\""));
        last[i].store(seq, std::memory_order_release);
        // The last frame is the only normal way out of the loop, so each subscriber must receive
        // it for the join below to return.
        if (seq == frames - 1) break;
      }
      beast::error_code ec;
      ws->next_layer().close(ec);
    });
  }
  while (ready.load() < subscribers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asio::io_context ioc;
  auto pub = dial(ioc);
  // With nothing read yet (-1), frames 0 to 63 pass the check and frame 64 waits until every
  // subscriber has read frame 0. This bounds the queues, so latency does not merely measure a
  // growing backlog.
  const int64_t window = 64;
  auto start = Clock::now();
  for (int64_t seq = 0; seq < frames; ++seq) {
    // At most `window` frames in flight towards the slowest subscriber.
    for (int i = 0; i < subscribers; ++i) {
      while (last[i].load(std::memory_order_acquire) < seq - window) std::this_thread::yield();
    }
    std::string frame = R"({"__topic":"b","seq":)" + std::to_string(seq) + R"(,"t":)" + std::to_string(NowNs()) +
                        R"(,"data":"0123456789abcdef0123456789abcdef"})";
    pub->write(asio::buffer(frame));
  }
  // Joining before the clock is read makes the time cover the last delivery, not just the last
  // send.
  for (auto& t : readers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  beast::error_code ec;
  pub->next_layer().close(ec);
  std::vector<int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  // Counts one delivery per frame and subscriber: 10000 frames to 100 subscribers make 1,000,000.
  // The p99 is then the sorted sample at index 990,000.
  r.deliveries_per_s = static_cast<double>(all.size()) / secs;
  r.median_us = static_cast<double>(all[all.size() / 2]) / 1000.0;
  r.p99_us = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  return r;
}

// ---- memory of idle hub connections ----

long RssKb(pid_t pid) {
  // The kernel reports VmRSS in kB; strtol skips the blanks after the six-character label. The
  // result is -1 if the process or the line is absent.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Serves the hub from a forked child, so its resident memory excludes the client's sockets and
// buffers. The pipe carries the child's port to the parent.
void IdleMemory(int idle) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    // The hub process: serves until killed.
    ::close(ready[0]);
    gnss::ServeMux mux;
    auto hub = gnss::NewWsHttpServiceWithMux("/ws/mq", mux);
    gnss::HttpServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.max_conns_per_address = SIZE_MAX;  // every subscriber comes from one loopback address
    opts.max_conns_per_network = SIZE_MAX;
    gnss::HttpServer server(opts, mux.AsHandler());
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the parent.
    if (server.Listen()) ::_exit(1);
    int port = server.Port();
    (void)!::write(ready[1], &port, sizeof port);
    ::_exit(server.Serve() ? 1 : 0);
  }
  ::close(ready[1]);
  int port = 0;
  // If the child exits before writing, this returns 0 rather than blocking, because the parent has
  // closed its own write end.
  if (::read(ready[0], &port, sizeof port) != sizeof port) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = RssKb(child);
  std::vector<int> fds;
  // The upgrade is sent as raw bytes, so the client needs only a descriptor per connection, not a
  // WebSocket stream.
  std::string req =
      "GET /ws/mq HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://bench\r\n\r\n";
  int failed = 0;
  for (int i = 0; i < idle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      ++failed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    std::string reply;
    char buf[512];
    // The reply may arrive in pieces, so it is gathered up to the blank line that ends the
    // headers. A connection closed early fails the 101 check below.
    while (reply.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    if (reply.rfind("HTTP/1.1 101", 0) != 0) ++failed;
    fds.push_back(fd);
  }
  // The descriptors stay open until after the second reading; closing them sooner would let the
  // hub release what is being measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = RssKb(child);
  // Both readings are in kB, so growth from 20,000 to 120,000 over 10,000 connections prints +10.0
  // KB each.
  std::printf("idle hub connections: %zu (%d failed)  hub RSS %.1f MB -> %.1f MB  (+%.1f KB per connection)\n",
              fds.size(), failed, before / 1024.0, after / 1024.0,
              fds.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(fds.size()));
  for (int fd : fds) ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 10000;
  int subscribers = argc > 2 ? std::atoi(argv[2]) : 100;
  int idle = argc > 3 ? std::atoi(argv[3]) : 10000;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The memory child is forked before this process starts any thread.
  IdleMemory(idle);

  LoadResult ours;
  {
    gnss::ServeMux mux;
    auto hub = gnss::NewWsHttpServiceWithMux("/ws/mq", mux);
    gnss::HttpServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.max_conns_per_address = SIZE_MAX;  // every subscriber comes from one loopback address
    opts.max_conns_per_network = SIZE_MAX;
    gnss::HttpServer server(opts, mux.AsHandler());
    if (server.Listen()) return 1;
    // Serve needs its own thread because the load runs on this one. The lambda refers to server,
    // so the join must come before the block ends.
    std::thread serve([&] {
      if (gnss::Error err = server.Serve()) std::fprintf(stderr, "serve: %s\n", err.message().c_str());
    });
    ours = RunLoad(server.Port(), true, frames, subscribers);
    server.Shutdown();
    serve.join();
  }
  // The hub is shut down and joined before the relay exists, so the two never compete for the
  // CPUs.
  LoadResult ref;
  {
    // As many threads as the hub's event loops (one per usable CPU), at least two.
    Relay relay(static_cast<int>(std::max<std::size_t>(2, gnss::UsableCpus().count)));
    ref = RunLoad(relay.Port(), false, frames, subscribers);
  }
  std::printf("1 publisher -> %d subscribers, %d frames\n", subscribers, frames);
  std::printf("%-22s %12.0f deliveries/s  median %8.1f us  p99 %8.1f us\n", "hub", ours.deliveries_per_s,
              ours.median_us, ours.p99_us);
  std::printf("%-22s %12.0f deliveries/s  median %8.1f us  p99 %8.1f us\n", "plain Beast relay", ref.deliveries_per_s,
              ref.median_us, ref.p99_us);
  // Above 1 the hub delivered more per second than the relay.
  std::printf("ratio (hub / relay)    %.2f\n", ours.deliveries_per_s / ref.deliveries_per_s);
  return 0;
}
