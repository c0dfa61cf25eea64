// The HTTP/1.1 session over a wire of ours: the TLS kind of session with the
// TLS layer replaced by an in-memory stream, which hands the session the
// input in reads cut where the input's first bytes say and keeps what the
// session writes, on an event loop this thread polls until it is idle (no
// real time passes for the session: its time-outs are hours). Requests go
// through the real server context (Dispatch, the handler places) to a small
// route table of this target's. Each input is served twice, once in one
// piece and once cut; both must end the session, give back every byte of
// the bodies' budget, frame what they write as whole replies, answer no
// request twice or out of order, and write the same bytes (Date aside)
// after showing the handlers the same requests.
//
// Input: the first byte says how the rest comes in reads: 0xff one byte per
// read; otherwise its low five bits are a count of cuts, each the next byte
// giving the gap to it (1 to 256 bytes); the rest after the last cut is one read.
// With HTTP1_SESSION_FUZZ_SHOW set, what each run wrote goes to stderr.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/http_server.h"
#include "http/internal/http1_session_impl.h"
#include "http/internal/server_shared.h"
#include "http/route_table.h"

namespace gnss::fuzz {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The input as the session reads it, and what it writes.
struct Wire {
  std::vector<std::string_view> pieces;  // each given by reads of its own
  std::size_t piece = 0;                 // the next byte: pieces[piece][at]
  std::size_t at = 0;
  std::string written;

  // A read never joins two pieces; past the last one the peer has ended.
  template <class Buffers>
  std::size_t Read(const Buffers& buffers, beast::error_code& ec) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (piece == pieces.size()) break;
      std::string_view rest = pieces[piece].substr(at);
      std::size_t take = std::min(rest.size(), b.size());
      std::memcpy(b.data(), rest.data(), take);
      n += take;
      at += take;
      if (at == pieces[piece].size()) {
        ++piece;
        at = 0;
        break;
      }
    }
    if (n == 0 && asio::buffer_size(buffers) > 0) ec = asio::error::eof;
    return n;
  }
};

// The stream the session reads and writes: every operation completes at
// once (posted, never inline). Its lowest layer is a TCP stream that is
// never opened, for what the session asks of the socket itself (no time-out
// of its own, whether bytes are waiting, close): each of those fails or does
// nothing, as on a socket the peer has left.
class WireStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  WireStream(asio::io_context& loop, Wire& wire) : tcp_(loop), wire_(&wire) {}
  WireStream(WireStream&&) = default;

  executor_type get_executor() { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() { return tcp_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec;
          std::size_t n = wire_->Read(b, ec);
          Complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::const_buffer piece = *it;
            wire_->written.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
          }
          Complete(std::move(handler), beast::error_code(), n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void Complete(Handler handler, beast::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
  }

  beast::tcp_stream tcp_;
  Wire* wire_;
};

// No route of this target accepts an upgrade, so no session hands its wire on.
std::shared_ptr<WebSocketSession> StartWebSocket(WireStream, UpgradeRequest, const HttpHeaders&, WebSocketHandlers,
                                                 std::string, std::function<void()>) {
  Broken("an upgrade no handler accepted");
}

// What one handler call saw, in the order of the calls.
struct Seen {
  std::string method;
  std::string proto;
  std::string text;  // the request as the handler saw it, for comparing runs
};

// The state of one run: what the handlers saw.
struct Run {
  std::vector<Seen> seen;
};

Run* current_run = nullptr;

// The session's event loop, run by this thread alone.
struct EventLoop {
  asio::io_context loop{1};
  // Held for good: polling an io_context out of work would stop it.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
};

asio::io_context& Loop() {
  static auto* loop = new EventLoop;
  return loop->loop;
}

// A handler's body read waits for the loop to read the body; the loop runs
// on this thread, so the wait runs on a thread beside it while this one
// polls the loop, as the loop is handed to another thread in the server.
class BodyReadAside {
 public:
  Error Read(const std::function<Error(std::string&)>& reader, std::string& body) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
    job_ = [&] { return reader(body); };
    done_ = false;
    cv_.notify_all();
    while (!done_) {
      lock.unlock();
      if (Loop().poll() == 0) std::this_thread::yield();
      lock.lock();
    }
    return std::move(result_);
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return job_ != nullptr; });
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      Error err = job();
      lock.lock();
      result_ = std::move(err);
      done_ = true;
    }
  }

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::function<Error()> job_;
  Error result_;
  bool done_ = true;
  std::thread thread_;  // runs for the whole process
};

BodyReadAside& Aside() {
  static auto* aside = new BodyReadAside;
  return *aside;
}

std::string Escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The routes: an echo of the request (it reads the body), a fixed JSON reply
// (which leaves the body unread), the body sent back, and a reply of the
// status the query names.
PatternTable& Routes() {
  static auto* table = [] {
    auto* t = new PatternTable;
    (void)t->Add("/echo", [](ResponseWriter& w, HttpRequest& r) {
      Error err = r.ReadBody();
      if (err) return HttpError(w, err.message(), 400);
      if (!r.TakeBodyMemory(2 * r.body.size())) return HttpError(w, "held", 503);
      w.Header().Set("Content-Type", "text/plain");
      w.Write(Escaped(r.method) + " " + Escaped(r.target) + " " + std::to_string(r.body.size()) + "\n");
    });
    (void)t->Add("/json", [](ResponseWriter& w, HttpRequest&) {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{\"station\":\"ABCD\",\"ok\":true}");
    });
    (void)t->Add("/body/", [](ResponseWriter& w, HttpRequest& r) {
      Error err = r.ReadBody();
      if (err) return HttpError(w, err.message(), 400);
      w.Write(r.body);
    });
    (void)t->Add("/status", [](ResponseWriter& w, HttpRequest& r) {
      int status = 200;
      const std::string q = r.raw_query;
      for (int s : {204, 304, 404, 500}) {
        if (q.starts_with(std::to_string(s))) status = s;
      }
      if (q.ends_with("close")) w.Header().Set("Connection", "close");
      w.WriteHeader(status);
      w.Write("status");
    });
    return t;
  }();
  return *table;
}

// Every request gets its number (the handler calls of a run, from 1) in its
// reply, so a reply shows which request it answers.
void Serve(ResponseWriter& w, HttpRequest& r) {
  Run& run = *current_run;
  Seen& seen = run.seen.emplace_back();
  seen.method = r.method;
  seen.proto = r.proto;
  seen.text = r.method + " " + r.target + " " + r.proto + " host=" + r.host + "\n";
  for (const auto& [name, value] : r.headers.fields()) seen.text += name + ": " + value + "\n";
  if (r.body_reader) {
    const std::size_t call = run.seen.size() - 1;
    r.body_reader = [reader = std::move(r.body_reader), &run, call](std::string& body) {
      Error err = Aside().Read(reader, body);
      run.seen[call].text += err ? "body failed: " + err.message() : "body: " + body;
      return err;
    };
  }
  (void)w.Header().Set("X-Request-Id", std::to_string(run.seen.size()));
  const HttpHandler* route = Routes().Match(r.path);
  if (route == nullptr) return HttpNotFound(w);
  (*route)(w, r);
}

ServerContext& Context() {
  static auto* ctx = [] {
    HttpServerOptions o;
    // Hours: the session's timer never fires while an input is served.
    for (auto* t : {&o.read_timeout, &o.write_timeout, &o.request_read_timeout, &o.head_timeout}) {
      *t = std::chrono::hours(24);
    }
    // Limits an input of a few kilobytes reaches; the header limit may be
    // set apart (HTTP1_SESSION_FUZZ_HEADER_BYTES) to fuzz the rest past it.
    o.max_header_bytes = 1024;
    if (const char* bytes = std::getenv("HTTP1_SESSION_FUZZ_HEADER_BYTES")) o.max_header_bytes = std::atoi(bytes);
    o.max_body_bytes = 2000;
    o.max_bodies_bytes = 3000;
    o.body_bound = [](std::string_view, std::string_view path) -> std::size_t { return path == "/json" ? 16 : 2000; };
    o.max_handlers = 4;
    return new ServerContext(std::move(o), Serve);
  }();
  return *ctx;
}

bool ReadNumber(std::string_view s, uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

struct Served {
  std::string replies;  // without Date
  std::vector<Seen> seen;
  bool refused_last = false;        // the last reply is a refusal of the session's
  int last_status = 0;              // of the last reply
  std::size_t last_reply_size = 0;  // of replies
};

// The replies of both runs are the same up to the last, which is in each a
// refusal of a malformed head (400) or of one too long (431): a bad line is
// refused before its head is whole when one read brings the line whole;
// otherwise the parser waits for the head's end first, which a head past
// the limit does not reach.
bool RefusedAlike(const Served& a, const Served& b) {
  if (!a.refused_last || !b.refused_last) return false;
  std::string_view before_a = a.replies, before_b = b.replies;
  before_a.remove_suffix(a.last_reply_size);
  before_b.remove_suffix(b.last_reply_size);
  auto head_refusal = [](int status) { return status == 400 || status == 431; };
  return before_a == before_b && head_refusal(a.last_status) && head_refusal(b.last_status);
}

void CheckSame(const Served& whole, const Served& cut) {
  Check(whole.seen.size() == cut.seen.size(), "the handlers saw another count of requests when the input was cut");
  for (std::size_t i = 0; i < whole.seen.size(); ++i) {
    Check(whole.seen[i].text == cut.seen[i].text, "a handler saw another request when the input was cut",
          cut.seen[i].text);
  }
}

// Reads what the session wrote as a row of replies and checks each; keeps
// the bytes with the Date fields left out.
void CheckReplies(std::string_view out, const Run& run, Served& served) {
  std::string& same = served.replies;
  uint64_t last_id = 0;
  bool ended = false;  // a reply said the connection ends
  while (!out.empty()) {
    Check(!ended, "bytes after a reply that ends the connection", out.substr(0, 200));
    std::size_t head_end = out.find("\r\n\r\n");
    Check(head_end != std::string_view::npos, "a reply cut short", out.substr(0, 200));
    std::string_view head = out.substr(0, head_end + 2);
    out.remove_prefix(head_end + 4);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    uint64_t status = 0;
    Check(line.size() >= 13 && (line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) && line[12] == ' ' &&
              ReadNumber(line.substr(9, 3), status),
          "a status line that does not read", line);
    std::string_view version = line.substr(0, 8);
    const std::size_t reply_start = same.size();
    served.refused_last = false;
    same.append(line);
    same += "\r\n";
    std::optional<uint64_t> length, id;
    bool close = version == "HTTP/1.0", keep_alive = false;
    while (!head.empty()) {
      eol = head.find("\r\n");
      std::string_view field = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      std::size_t colon = field.find(": ");
      Check(colon != std::string_view::npos && colon > 0, "a field that does not read", field);
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      uint64_t n = 0;
      if (beast::iequals(name, "Content-Length")) {
        Check(!length && ReadNumber(value, n), "a Content-Length that does not read", field);
        length = n;
      } else if (beast::iequals(name, "X-Request-Id")) {
        Check(!id && ReadNumber(value, n), "a request number that does not read", field);
        id = n;
      } else if (beast::iequals(name, "Connection")) {
        close = close || beast::iequals(value, "close");
        keep_alive = beast::iequals(value, "keep-alive");
      }
      if (beast::iequals(name, "Date")) continue;
      same.append(field);
      same += "\r\n";
    }
    same += "\r\n";
    served.last_reply_size = same.size() - reply_start;
    served.last_status = static_cast<int>(status);
    if (status == 100) {
      Check(!id && !length, "a 100 Continue with fields");
      continue;
    }
    Check(status >= 200, "an interim reply other than 100 Continue", line);
    uint64_t body = length.value_or(0);
    if (id) {
      Check(*id > last_id && *id <= run.seen.size(), "a request answered twice, out of order or never seen", line);
      last_id = *id;
      const Seen& seen = run.seen[*id - 1];
      Check(seen.proto == version, "a reply in another version than its request", line);
      if (seen.method == "HEAD") body = 0;
    } else {
      // The session's own refusals end the connection.
      Check(status == 400 || status == 413 || status == 417 || status == 431 || status == 501 || status == 503,
            "a reply no handler wrote, of a status the session does not answer", line);
      close = true;
      served.refused_last = true;
    }
    Check(BodylessStatus(static_cast<int>(status)) ? !length : length.has_value(),
          "Content-Length missing, or given for a status without a body", line);
    if (BodylessStatus(static_cast<int>(status))) body = 0;
    Check(body <= out.size(), "a reply body cut short", line);
    same.append(out.substr(0, body));
    out.remove_prefix(body);
    served.last_reply_size = same.size() - reply_start;
    ended = close && !(version == "HTTP/1.0" && keep_alive);
  }
}

Served ServeOnce(std::vector<std::string_view> pieces) {
  ServerContext& ctx = Context();
  asio::io_context& loop = Loop();
  Wire wire;
  wire.pieces = std::move(pieces);
  Run run;
  current_run = &run;
  http1_session_internal::Start(WireStream(loop, wire), ctx, "192.0.2.1:4711", ConnectionPlace(), loop, true);
  while (loop.poll() != 0) {
  }
  current_run = nullptr;
  Check(ctx.connections.size() == 0, "the session neither ended nor read at the end of its input");
  Check(ctx.budget.used() == 0, "the bodies' budget was not given back");
  Check(ctx.body_waits.load() == 0, "a body wait was not given back");
  if (std::getenv("HTTP1_SESSION_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "%s\n----\n", wire.written.c_str());
  Served s;
  CheckReplies(wire.written, run, s);
  s.seen = std::move(run.seen);
  return s;
}

}  // namespace gnss::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gnss::fuzz;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> pieces;
  if (data[0] == 0xff) {
    for (std::size_t i = 0; i < input.size(); ++i) pieces.push_back(input.substr(i, 1));
  } else {
    std::size_t cuts = std::min<std::size_t>(data[0] & 31, input.size());
    std::string_view gaps = input.substr(0, cuts);
    input.remove_prefix(cuts);
    std::string_view rest = input;
    for (unsigned char g : gaps) {
      std::size_t n = std::min<std::size_t>(1u + g, rest.size());
      if (n == 0) break;
      pieces.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (!rest.empty()) pieces.push_back(rest);
  }
  if (input.empty()) return 0;

  Served whole = ServeOnce({input});
  Served cut = ServeOnce(pieces);
  CheckSame(whole, cut);
  if (whole.replies == cut.replies || RefusedAlike(whole, cut)) return 0;
  // The same early refusal of a malformed line means that one run may lack
  // a last refusal the other gave when the input ended inside that head;
  // once the peer ends the head, both must refuse it.
  const Served& shorter = whole.replies.size() < cut.replies.size() ? whole : cut;
  const Served& longer = whole.replies.size() < cut.replies.size() ? cut : whole;
  Check(longer.replies.starts_with(shorter.replies) && longer.refused_last &&
            longer.replies.size() - shorter.replies.size() == longer.last_reply_size,
        "other replies when the input was cut", cut.replies.substr(0, 400));
  const std::string ended = std::string(input) + "\r\n\r\n";
  pieces.push_back("\r\n\r\n");
  Served whole_ended = ServeOnce({ended});
  Served cut_ended = ServeOnce(pieces);
  CheckSame(whole_ended, cut_ended);
  std::string_view before_refusal = cut_ended.replies;
  before_refusal.remove_suffix(cut_ended.refused_last ? cut_ended.last_reply_size : 0);
  Check((whole_ended.replies == cut_ended.replies || RefusedAlike(whole_ended, cut_ended)) && cut_ended.refused_last &&
            before_refusal == shorter.replies,
        "a refusal that a head cut in pieces does not get once it ends", cut_ended.replies.substr(0, 400));
  return 0;
}
