/*
 * Runs one blocking libcurl transfer per call and turns its outcome into a reply or an error text.
 * HttpGet and HttpPostForm each choose a proxy through ProxyForUrl, set the shared options,
 * perform the transfer and pass the result to Finish. During the transfer libcurl calls OnBody and
 * OnHeader, which gather the body and the status line in a Transfer on the caller's stack. The
 * one-time library initialisation is the only state that requests share.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "http/http_server.h"

namespace gnss {
namespace {

// A peer may send any amount; a reply larger than this is refused.
constexpr size_t kMaxReplyBytes = 64u << 20;

// The first of the variables that is set and not empty.
std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so the lower-case name still gets its turn.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Expects a lower-case host. The digits-and-dots test keeps a name such as "127.example.com" from
// passing as a loopback address.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// NO_PROXY entries: "*" for every host, a host or domain (".example.com" only
// its subdomains, "example.com" itself and its subdomains), each optionally
// with ":port".
bool NoProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // Without a further comma the count is larger than what remains, and substr cuts it to the end
    // of the list.
    std::string entry = LowerAscii(TrimBlanks(list.substr(start, comma - start)));
    // One past the size ends the loop after the last entry.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    // A port is split off only at a lone colon: "example.com:8080" gives "example.com" and "8080",
    // while an IPv6 address such as "fe80::1" stays whole.
    if (size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry.erase(colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    // "*.example.com" becomes ".example.com" and so matches subdomains only.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (host.ends_with(entry)) return true;
    } else if (host == entry || host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

void GlobalInit() {
  static std::once_flag once;
  // Threads making their first requests together wait here until the initialisation is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::string status_line;
  bool too_large = false;
};

// Returning less than n makes libcurl abort the transfer; too_large then tells Finish why. The
// check comes before the append, so the body never grows past the limit.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxReplyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// libcurl passes one complete header line per call, without a terminating zero, hence the view
// with an explicit length.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // Each reply of a redirect chain starts with its own status line.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Overwriting leaves the last reply's line, which belongs to the status code Finish reads.
    t->status_line = std::string(line);
  }
  return n;
}

// "HTTP/1.1 404 Not Found" → "404 Not Found"; HTTP/2 carries no reason phrase.
std::string StatusText(const std::string& status_line, int status) {
  size_t sp = status_line.find(' ');
  if (sp != std::string::npos) {
    std::string rest(TrimBlanks(std::string_view(status_line).substr(sp + 1)));
    // A blank means a reason phrase followed the code. A lone "404" takes its phrase from
    // HttpStatusText, and a code not listed there, such as 418, stays a bare number.
    if (rest.find(' ') != std::string::npos) return rest;
  }
  std::string out = std::to_string(status);
  std::string_view reason = HttpStatusText(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::string ProxyForUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  std::string scheme = LowerAscii(std::string(parsed->scheme()));
  std::string host = LowerAscii(std::string(parsed->encoded_host()));
  std::string port(parsed->port());
  // The default port lets a NO_PROXY entry "example.com:443" match an https URL that names no
  // port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // IPv6 hosts lose their brackets to compare equal to bare addresses in NO_PROXY.
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (IsLoopbackHost(host)) return "";
  std::string proxy;
  if (scheme == "https") {
    proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    proxy = EnvAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  if (NoProxyMatches(EnvAny("NO_PROXY", "no_proxy"), host, port)) return "";
  return proxy;
}

namespace {

// The options both requests share; the transfer and the error buffer must
// outlive the request.
void SetCommonOptions(CURL* c, const std::string& url, const std::string& proxy, Transfer& t, char* errbuf,
                      std::chrono::milliseconds timeout) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The empty text turns off the library's own reading of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // Keeps libcurl from using signals for time-outs, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

Result<HttpClientReply> Finish(CURL* c, CURLcode rc, Transfer& t, const char* errbuf) {
  // Tested before rc, because the aborted write also sets an error code whose general text would
  // hide the cause.
  if (t.too_large) return Fail<HttpClientReply>(Sprintf("应答超过%d字节", static_cast<int64_t>(kMaxReplyBytes)));
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') {
      text += ": ";
      text += errbuf;
    }
    return Fail<HttpClientReply>(text);
  }
  long status = 0;
  // An HTTP error status such as 404 also arrives here, as libcurl reports it with CURLE_OK unless
  // told otherwise.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  HttpClientReply reply;
  reply.status = static_cast<int>(status);
  reply.status_text = StatusText(t.status_line, reply.status);
  reply.body = std::move(t.body);
  return Ok(std::move(reply));
}

}  // namespace

Result<HttpClientReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail<HttpClientReply>("HTTP客户端初始化失败");
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string proxy = ProxyForUrl(url);
  CURL* c = curl.get();
  SetCommonOptions(c, url, proxy, t, errbuf, timeout);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect fails the transfer and is returned as an error.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  CURLcode rc = curl_easy_perform(c);
  return Finish(c, rc, t, errbuf);
}

Result<HttpClientReply> HttpPostForm(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                     const std::string& ca_file, std::chrono::milliseconds timeout) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail<HttpClientReply>("HTTP客户端初始化失败");
  CURL* c = curl.get();
  std::string form;
  for (const auto& [name, value] : fields) {
    // The fields "a"="b c" and "d"="" build "a=b%20c&d=&", whose last "&" is dropped after the
    // loop.
    for (const std::string* part : {&name, &value}) {
      char* escaped = curl_easy_escape(c, part->data(), static_cast<int>(part->size()));
      if (escaped == nullptr) return Fail<HttpClientReply>("表单编码失败");
      if (part == &value) form += '=';
      form += escaped;
      curl_free(escaped);
    }
    form += '&';
  }
  if (!form.empty()) form.pop_back();
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string proxy = ProxyForUrl(url);
  SetCommonOptions(c, url, proxy, t, errbuf, timeout);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so form must stay unchanged until the
  // transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  return Finish(c, rc, t, errbuf);
}

}  // namespace gnss
