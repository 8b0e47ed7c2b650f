// Exchange clients: one shared HTTP client (libcurl, 30 s per request, safe from several
// threads) under three market clients that build, sign and send REST requests. Every answer
// passes the weight observer before the caller sees it. Connections are kept warm per origin
// (one market each) and reused by every request, orders included; a request other than GET
// is sent at most once, never resent by libcurl on a fresh connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange/endpoints.h"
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
// "<APIError> code=%d, msg=%s", or "<APIError> rsp=%s" with the raw body.
std::string exchangeErrorText(long httpStatus, std::string_view body);

struct HttpAnswer {
  long status = 0;
  std::string body;
};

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

  // Performs one request. Fails only when no answer arrived (transport's own text). A GET
  // may go out again on a new connection when a reused one failed before any answer; any
  // other method fails then instead ("Server returned nothing ...", with the cause).
  Result<HttpAnswer> perform(std::string_view method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body);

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
  std::string path;            // "/api/v3/klines"
  Params params;               // encoded in name order
  bool formBody = false;       // true for order and transfer requests: params go into the body
  Auth auth = Auth::None;
};

class Client {
 public:
  // environment: what may be sent at all (environment.h); a refused request fails at once.
  Client(std::shared_ptr<HttpClient> http, std::string baseUrl, std::string apiKey,
         std::string pemSecret, KeyType keyType, Environment environment = Environment::Production);

  // Sends the request; the answer's body on status < 400, else the exchange error text
  // (or the transport's text when no answer came).
  Result<std::string> call(const Request& request) const;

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
};

// URL-encoding of one name or value (RFC 3986 unreserved characters kept).
std::string urlEncode(std::string_view text);

// Milliseconds since 1970 on the local clock.
int64_t nowMillis();

}  // namespace qex::exchange
