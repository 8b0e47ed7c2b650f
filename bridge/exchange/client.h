// Exchange clients: one shared HTTP client (libcurl, 30 s per request, safe from several
// threads) under three market clients that build, sign and send REST requests. Every answer
// passes the weight observer before the caller sees it. Connections are kept warm per origin
// (one market each) and reused by every request, orders included; a request other than GET
// is sent at most once, never resent by libcurl on a fresh connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange/ban_record.h"
#include "bridge/exchange/endpoints.h"
#include "bridge/exchange/secret_scrubber.h"
#include "common/result.h"

namespace qex::exchange {

enum class KeyType { RSA, ED25519 };

// 200 characters or more: RSA; fewer: ED25519.
KeyType keyTypeFor(std::string_view secretBody);

// The configured key body wrapped as an unencrypted PKCS#8 PEM block.
std::string wrapPem(std::string_view secretBody);

// Base64 signature of payload with the PEM key: RSA PKCS#1 v1.5 SHA-256 or Ed25519.
Result<std::string> sign(std::string_view pemKey, KeyType type, std::string_view payload);

// The exchange error text of a failed answer (status >= 400):
// "<APIError> code=%d, msg=%s", or "<APIError> rsp=%s" with the raw body; whatever of the
// credentials it quotes is withheld by the scrubber.
std::string exchangeErrorText(long httpStatus, std::string_view body,
                              const SecretScrubber& scrubber);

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

// Called on the requesting thread for every answer that arrived (any status):
// present is false when the X-MBX-USED-WEIGHT header is missing; value is its first value.
using WeightObserver = std::function<void(bool present, const std::string& value)>;

class HttpClient {
 public:
  // caFile: extra trusted CAs (PEM) besides the system store; verification is always on.
  explicit HttpClient(std::string caFile = {}, long timeoutMs = 30000);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setWeightObserver(WeightObserver observer);

  // Performs one request. Fails only when no answer arrived (transport's own text) or its
  // body passed kMaxAnswerBody after decompression ("answer too large: ..."). A GET
  // may go out again on a new connection when a reused one failed before any answer; any
  // other method fails then instead ("Server returned nothing ...", with the cause).
  // delivery, when given, tells how far the request got; freshConnection opens a new
  // connection for it instead of reusing a warm one.
  Result<HttpAnswer> perform(std::string_view method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body, Delivery* delivery = nullptr,
                             bool freshConnection = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class Auth { None, Key, Signed };

struct Param {
  std::string name;
  std::string value;
};
using Params = std::vector<Param>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;            // from the market table, e.g. a family's klines path
  Params params;               // encoded in name order
  bool formBody = false;       // true for order and transfer requests: params go into the body
  Auth auth = Auth::None;
  bool freshConnection = false;  // a new connection, not a warm one that may be broken
};

// What became of one request: how far it got, the answer's status and body when it came, and
// the error text (the exchange error text for a status of 400 or above, else the transport's).
struct Sent {
  Delivery delivery = Delivery::NotSent;
  long status = 0;
  std::string body;
  std::string error;  // empty for an answer below 400
  // The client's scrubber (clients live as long as the process), for texts built later.
  const SecretScrubber* scrubber = nullptr;

  // The exchange error text of this answer's body, with quoted credentials withheld: for an
  // error record that came under a status below 400.
  std::string exchangeError() const {
    return exchangeErrorText(status, body, scrubber != nullptr ? *scrubber : SecretScrubber{});
  }
};

class Client {
 public:
  // environment: what may be sent at all (environment.h); a refused request fails at once.
  Client(std::shared_ptr<HttpClient> http, std::string baseUrl, std::string apiKey,
         std::string pemSecret, KeyType keyType, Environment environment = Environment::Production);

  // Sends the request (anything but a GET at most once) and tells what became of it.
  Sent send(const Request& request) const;

  // Sends the request; the answer's body on status < 400, else the exchange error text
  // (or the transport's text when no answer came), the credentials withheld from either.
  // While the API is banned nothing is sent and the call fails at once with banRefusal()'s
  // text (send() then tells NotSent with that text).
  Result<std::string> call(const Request& request) const;

  // While the exchange bans this client's API (a 429 or 418 with Retry-After): the ban's
  // error text followed by " (not sent: banned until HH:MM:SS UTC)"; nullopt otherwise.
  std::optional<std::string> banRefusal() const;

  // Called once, on the requesting thread, with the ban's end and its error text each time
  // an answer bans this API or moves its ban later.
  using BanNotice =
      std::function<void(BanRecord::Clock::time_point until, const std::string& errorText)>;
  void setBanNotice(BanNotice notice);

  // The full URL and body a request would be sent with (signing included), for tests.
  struct Built {
    std::string url;
    std::string body;
  };
  Result<Built> build(const Request& request) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  struct SigningKey;

  std::shared_ptr<HttpClient> http_;
  std::string baseUrl_;
  std::string apiKey_;
  std::string pemSecret_;
  KeyType keyType_;
  Environment environment_;
  std::shared_ptr<const SigningKey> key_;  // parsed once at construction, read-only after
  SecretScrubber scrubber_;                // for every error text this client returns
  std::shared_ptr<BanRecord> bans_ = std::make_shared<BanRecord>();
  BanNotice banNotice_;  // set before the client is shared between threads
};

// URL-encoding of one name or value (RFC 3986 unreserved characters kept).
std::string urlEncode(std::string_view text);

// Milliseconds since 1970 on the local clock.
int64_t nowMillis();

}  // namespace qex::exchange
