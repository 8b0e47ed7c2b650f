#include "bridge/exchange/client.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/text.h"

namespace qex::exchange {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string exchangeErrorText(long /*httpStatus*/, std::string_view body,
                              const SecretScrubber& scrubber) {
  int64_t code = 0;
  std::string msg;
  {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element doc;
    simdjson::padded_string padded(body);
    simdjson::dom::object object;
    if (parser.parse(padded).get(doc) == simdjson::SUCCESS &&
        doc.get_object().get(object) == simdjson::SUCCESS) {
      // Names match without regard to case, the last duplicate wins, and a field of another
      // type counts as absent.
      for (auto field : object) {
        if (equalsNoCase(field.key, "code")) {
          int64_t v = 0;
          if (field.value.get_int64().get(v) == simdjson::SUCCESS) code = v;
        } else if (equalsNoCase(field.key, "msg")) {
          std::string_view v;
          if (field.value.get_string().get(v) == simdjson::SUCCESS) msg.assign(v);
        }
      }
    }
  }
  if (code != 0 || !msg.empty()) {
    return scrubber.scrub("<APIError> code=" + std::to_string(code) + ", msg=" + msg);
  }
  return scrubber.scrub("<APIError> rsp=" + std::string(body));
}

std::string urlEncode(std::string_view text) {
  return percentEncode(text);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Client::Client(std::shared_ptr<HttpClient> http, std::string baseUrl, std::string apiKey,
               std::string pemSecret, KeyType keyType, Environment environment)
    : http_(std::move(http)),
      baseUrl_(std::move(baseUrl)),
      apiKey_(std::move(apiKey)),
      keyType_(keyType),
      environment_(environment),
      key_(SigningKey::read(pemSecret)),
      scrubber_(apiKey_, pemSecret) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

namespace {

std::string encodeParams(Params params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const Param& a, const Param& b) { return a.name < b.name; });
  std::string out;
  for (const auto& p : params) {
    if (!out.empty()) out += '&';
    out += urlEncode(p.name);
    out += '=';
    out += urlEncode(p.value);
  }
  return out;
}

}  // namespace

Result<Client::Built> Client::build(const Request& request) const {
  if (auto refused = restRefusal(environment_, baseUrl_, request.path)) return fail(*refused);
  Params queryParams;
  std::string body;
  if (request.formBody) {
    body = encodeParams(request.params);
  } else {
    queryParams = request.params;
  }
  if (request.auth == Auth::Signed) {
    queryParams.push_back({"timestamp", std::to_string(nowMillis())});
  }
  std::string query = encodeParams(std::move(queryParams));
  if (request.auth == Auth::Signed) {
    if (!key_) return fail(key_.error());
    auto signature = key_->sign(keyType_, query + body);
    if (!signature) return fail(signature.error());
    if (!query.empty()) query += '&';
    query += "signature=" + urlEncode(signature.value());
  }
  Built built;
  built.url = baseUrl_ + request.path;
  if (!query.empty()) built.url += "?" + query;
  built.body = std::move(body);
  return built;
}

std::optional<std::string> Client::banRefusal(std::string_view method,
                                              std::string_view path) const {
  return bans_->refusal(method, path);
}

void Client::shareBans(std::shared_ptr<ApiBans> bans) {
  if (bans) bans_ = std::move(bans);
}

void Client::setBanNotice(BanNotice notice) {
  banNotice_ = std::move(notice);
}

void Client::setAnswerObserver(AnswerObserver observer) {
  answerObserver_ = std::move(observer);
}

Sent Client::send(const Request& request) const {
  if (!answerObserver_) return sendUnobserved(request);
  const auto start = std::chrono::steady_clock::now();
  Sent sent = sendUnobserved(request);
  answerObserver_(request, sent,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start));
  return sent;
}

Sent Client::sendUnobserved(const Request& request) const {
  Sent sent;
  sent.scrubber = &scrubber_;
  // A request during a ban could lengthen it: nothing goes out until it has passed.
  if (auto refusal = banRefusal(request.method, request.path)) {
    sent.error = std::move(*refusal);
    return sent;
  }
  auto built = build(request);
  if (!built) {
    sent.error = built.error();
    return sent;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (request.auth != Auth::None) headers.emplace_back("X-MBX-APIKEY", apiKey_);
  if (!built->body.empty()) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto answer = http_->perform(request.method, built->url, headers, built->body, &sent.delivery,
                               request.freshConnection, request.timeoutMs);
  if (!answer) {
    sent.error = scrubber_.scrub(answer.error());
    return sent;
  }
  sent.status = answer->status;
  sent.body = std::move(answer->body);
  if (sent.status >= 400) {
    sent.error = exchangeErrorText(sent.status, sent.body, scrubber_);
    const auto now = BanRecord::Clock::now();
    const auto scope =
        bans_->note(request.method, request.path, sent.status, answer->retryAfter, sent.error, now);
    if (scope && banNotice_) {
      if (auto until = bans_->bannedUntil(*scope, now)) {
        banNotice_(*until, sent.error, scope->endpoint);
      }
    }
  }
  return sent;
}

Result<std::string> Client::call(const Request& request) const {
  Sent sent = send(request);
  if (sent.delivery != Delivery::Answered || sent.status >= 400) return fail(sent.error);
  return std::move(sent.body);
}

}  // namespace qex::exchange
