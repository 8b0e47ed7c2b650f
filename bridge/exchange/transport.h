// The HTTP transport under the exchange clients (libcurl): one client shared by every market,
// safe from several threads, 30 s per request unless told otherwise, peers always verified
// (the system's trust plus an optional CA file), the loopback never sent through a proxy.
// Connections are kept warm per origin (one market each) and reused by every request, orders
// included; a request other than GET is sent at most once, never resent by libcurl on a fresh
// connection. Every answer passes the weight observer before the caller sees it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qex::exchange {

// The most an answer's body may hold once decompressed; a larger one fails the call.
inline constexpr size_t kMaxAnswerBody = size_t{64} << 20;

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> retryAfter;  // the Retry-After header's first value, if any
};

// How far a request got: answered (any status), provably never sent (no connection, name or
// TLS handshake: the request was not written), or perhaps sent with no whole answer back (a
// broken connection, an empty or cut reply, the time limit). Only the last leaves an order's
// outcome unknown.
enum class Delivery { Answered, NotSent, NoAnswer };

// The first value of one of the answer's headers (its name matched without regard to case),
// trimmed; nullopt when the answer has no such header.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Called on the requesting thread for every answer that arrived (any status), before the
// caller sees it: the request's method, its URL's path (no query) and the answer's headers,
// for the request weight they report.
using WeightObserver =
    std::function<void(std::string_view method, std::string_view path, const HeaderLookup& header)>;

// Asked before every request with its method and URL: a text refuses the request, which then
// fails with that text before anything is sent.
using RequestGuard =
    std::function<std::optional<std::string>(std::string_view method, const std::string& url)>;

class HttpClient {
 public:
  // caFile: extra trusted CAs (PEM) besides the system store; verification is always on.
  explicit HttpClient(std::string caFile = {}, long timeoutMs = 30000);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setWeightObserver(WeightObserver observer);
  // Set before the client is shared between threads; whoever calls, it asks the guard first.
  void setRequestGuard(RequestGuard guard);

  // Performs one request. Fails only when no answer arrived (transport's own text) or its
  // body passed kMaxAnswerBody after decompression ("answer too large: ..."). A GET
  // may go out again on a new connection when a reused one failed before any answer; any
  // other method fails then instead ("Server returned nothing ...", with the cause).
  // delivery, when given, tells how far the request got; freshConnection opens a new
  // connection for it instead of reusing a warm one; timeoutMs, when above 0, replaces the
  // client's time limit for this request alone.
  Result<HttpAnswer> perform(std::string_view method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body, Delivery* delivery = nullptr,
                             bool freshConnection = false, long timeoutMs = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qex::exchange
