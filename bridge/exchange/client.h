// Exchange clients: one per market, each building, signing (signing.h) and sending REST
// requests through the shared HTTP transport (transport.h), turning failed answers into the
// exchange error text with the credentials withheld, and holding sends back while the
// exchange bans the API.
#pragma once

#include <chrono>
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
#include "bridge/exchange/signing.h"
#include "bridge/exchange/transport.h"
#include "common/result.h"

namespace qex::exchange {

// The exchange error text of a failed answer (status >= 400):
// "<APIError> code=%d, msg=%s", or "<APIError> rsp=%s" with the raw body; whatever of the
// credentials it quotes is withheld by the scrubber.
std::string exchangeErrorText(long httpStatus, std::string_view body,
                              const SecretScrubber& scrubber);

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
  long timeoutMs = 0;            // a time limit of its own; 0: the transport's (30 s)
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

  // While the exchange bans this client's API (a 429 or 418 with Retry-After), or, given a
  // method and path, holds that /sapi endpoint back: the ban's error text followed by
  // " (not sent: banned until HH:MM:SS UTC)"; nullopt otherwise.
  std::optional<std::string> banRefusal(std::string_view method = {},
                                        std::string_view path = {}) const;

  // Called once, on the requesting thread, with the ban's end, its error text and its scope
  // (empty: the whole API; else the /sapi endpoint, "GET /sapi/v1/margin/account") each time
  // an answer bans or moves a ban later.
  using BanNotice = std::function<void(BanRecord::Clock::time_point until,
                                       const std::string& errorText, const std::string& endpoint)>;
  void setBanNotice(BanNotice notice);

  // Called on the requesting thread after every send() (call() included), refused ones too:
  // the request, what became of it and how long it took. Set before the client is shared
  // between threads.
  using AnswerObserver =
      std::function<void(const Request& request, const Sent& sent, std::chrono::milliseconds took)>;
  void setAnswerObserver(AnswerObserver observer);

  // The bans this client keeps to: clients of APIs the exchange counts under one limit share
  // them. Set before the client is shared between threads.
  void shareBans(std::shared_ptr<ApiBans> bans);
  const std::shared_ptr<ApiBans>& bans() const { return bans_; }

  // The full URL and body a request would be sent with (signing included), for tests.
  struct Built {
    std::string url;
    std::string body;
  };
  Result<Built> build(const Request& request) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::shared_ptr<HttpClient> http_;
  std::string baseUrl_;
  std::string apiKey_;
  KeyType keyType_;
  Environment environment_;
  Result<SigningKey> key_;   // read once at construction, or why it could not be
  SecretScrubber scrubber_;  // for every error text this client returns
  std::shared_ptr<ApiBans> bans_ = std::make_shared<ApiBans>();
  BanNotice banNotice_;  // set before the client is shared between threads
  AnswerObserver answerObserver_;

  Sent sendUnobserved(const Request& request) const;
};

// URL-encoding of one name or value (RFC 3986 unreserved characters kept).
std::string urlEncode(std::string_view text);

// Milliseconds since 1970 on the local clock.
int64_t nowMillis();

}  // namespace qex::exchange
