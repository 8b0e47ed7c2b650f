// The /_sim control interface and the request journal.
#include <simdjson.h>

#include "sim/exchange/sim.h"
#include "sim/exchange/view_support.h"
#include "sim/exchange/wallet_view.h"

namespace exsim {

Sim::Sim(Options opts, AccountKey key)
    : opts_(std::move(opts)), key_(std::move(key)), market_(opts_.seed) {
  accounts_.reset();
  clockOffsetMs_ = opts_.clockOffsetMs;
  refusals_ = opts_.refusals;
}

void Sim::reset() {
  accounts_.reset();
  journal_.clear();
  faults_.clear();
  bans_.clear();
  pathBans_.clear();
  weights_.clear();
  weightMode_ = WeightMode::Real;
  weightValue_.clear();
  clockOffsetMs_ = opts_.clockOffsetMs;
  refusals_ = opts_.refusals;
  pinnedMs_.reset();
  if (onReset) onReset();
}

std::optional<Fault> Sim::takeFault(const HttpRequest& req) {
  auto it = faults_.find(req.path);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Params params = parseForm(req.query);
  for (auto& kv : parseForm(req.body)) params.push_back(std::move(kv));
  auto& queue = it->second;
  for (auto f = queue.begin(); f != queue.end(); ++f) {
    bool meets = true;
    for (const auto& [name, value] : f->match) {
      const std::string* given = findParam(params, name);
      meets = meets && given != nullptr && *given == value;
    }
    if (!meets) continue;
    Fault taken = *f;
    if (--f->remaining <= 0) queue.erase(f);
    if (queue.empty()) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

namespace {

// The request-weight limit a REST path counts under, as the exchange bans: the spot API
// (/api with /sapi), and since 2026-06-30 USD-M and COIN-M together.
std::string limitOfPath(const std::string& path) {
  if (path.rfind("/api/", 0) == 0 || path.rfind("/sapi/", 0) == 0) return "spot";
  if (path.rfind("/fapi/", 0) == 0 || path.rfind("/dapi/", 0) == 0) return "futures";
  return "";
}

std::string limitOfApi(const std::string& api) {
  return api == "delivery" ? "futures" : api;
}

}  // namespace

std::optional<HttpResponse> Sim::banAnswer(const std::string& method,
                                           const std::string& path) const {
  // A /sapi endpoint, a method and a path, has a limit of its own and answers 429 alone, never
  // escalating to 418. A hold given without a method holds every method of the path.
  for (const std::string& key : {method + " " + path, path}) {
    auto own = pathBans_.find(key);
    if (own == pathBans_.end()) continue;
    const int64_t left = own->second.untilMs - wallMs();
    if (left > 0) {
      HttpResponse r = errorResponse(429, -1003,
                                     "Too many requests; current limit of IP is 12000 requests "
                                     "per minute on this endpoint. Please slow down.");
      r.headers.emplace_back("Retry-After", std::to_string((left + 999) / 1000));
      return r;
    }
  }
  auto it = bans_.find(limitOfPath(path));
  if (it == bans_.end()) return std::nullopt;
  const int64_t left = it->second.untilMs - wallMs();
  if (left <= 0) return std::nullopt;
  HttpResponse r =
      it->second.status == 418
          ? errorResponse(418, -1003,
                          "Way too much request weight used; IP banned until " +
                              std::to_string(it->second.untilMs) +
                              ". Please use WebSocket Streams for live updates to avoid bans.")
          : errorResponse(429, -1003,
                          "Too much request weight used; current limit is 6000 request weight "
                          "per 1 MINUTE. Please use WebSocket Streams for live updates to avoid "
                          "polling the API.");
  r.headers.emplace_back("Retry-After", std::to_string((left + 999) / 1000));
  return r;
}

void Sim::idleConnection(uint64_t conn, std::function<void()> close) {
  idle_[conn] = std::move(close);
}

void Sim::journalRecord(const HttpRequest& req, int status) {
  std::string o = "{\"method\":" + jsonStr(req.method) + ",\"path\":" + jsonStr(req.path) +
                  ",\"conn\":" + std::to_string(req.conn);
  auto map = [&](const char* key, const Params& p) {
    o += ",\"";
    o += key;
    o += "\":{";
    bool first = true;
    for (size_t i = 0; i < p.size(); ++i) {
      // The last value of a repeated name is the one shown.
      bool later = false;
      for (size_t j = i + 1; j < p.size(); ++j) later |= p[j].first == p[i].first;
      if (later) continue;
      if (!first) o += ',';
      first = false;
      appendJsonStr(o, p[i].first);
      o += ':';
      appendJsonStr(o, p[i].second);
    }
    o += '}';
  };
  map("query", parseForm(req.query));
  map("body", parseForm(req.body));
  Params h;
  for (auto& kv : req.headers)
    h.emplace_back(kv.first, kv.first == "x-mbx-apikey" ? "<redacted>" : kv.second);
  map("headers", h);
  o += ",\"status\":" + std::to_string(status) + "}";
  // Long benchmark runs would otherwise grow it without bound; tests stay far below this.
  if (journal_.size() >= 200000) journal_.erase(journal_.begin(), journal_.begin() + 100000);
  journal_.push_back(std::move(o));
}

namespace {

HttpResponse okJson(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

HttpResponse bad(std::string_view msg) {
  HttpResponse r;
  r.status = 400;
  r.contentType = "application/json";
  r.body = "{\"error\":" + jsonStr(msg) + "}";
  return r;
}

std::optional<std::string> getStr(simdjson::dom::element& e, const char* key) {
  std::string_view v;
  if (e[key].get(v) == simdjson::SUCCESS) return std::string(v);
  return std::nullopt;
}

std::optional<int64_t> getInt(simdjson::dom::element& e, const char* key) {
  int64_t v;
  if (e[key].get(v) == simdjson::SUCCESS) return v;
  double d;
  if (e[key].get(d) == simdjson::SUCCESS) return static_cast<int64_t>(d);
  std::string_view s;
  if (e[key].get(s) == simdjson::SUCCESS && parseInt(s, v)) return v;
  return std::nullopt;
}

}  // namespace

HttpResponse Sim::handleControl(const HttpRequest& req) {
  if (!req.loopback) {
    HttpResponse r = bad("control interface is for loopback peers only");
    r.status = 403;
    return r;
  }
  const std::string& p = req.path;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string bodyText = req.body.empty() ? std::string("{}") : req.body;
  simdjson::padded_string padded(bodyText);
  bool parsed = parser.parse(padded).get(doc) == simdjson::SUCCESS && doc.is_object();

  if (p == "/_sim/reset" && req.method == "POST") {
    reset();
    return okJson("{\"ok\":true}");
  }
  if (p == "/_sim/journal" && req.method == "GET") {
    std::string o = "[";
    for (size_t i = 0; i < journal_.size(); ++i) {
      if (i) o += ',';
      o += journal_[i];
    }
    return okJson(o + "]");
  }
  if (p == "/_sim/journal/clear" && req.method == "POST") {
    journal_.clear();
    return okJson("{\"ok\":true}");
  }
  if (p == "/_sim/state" && req.method == "GET") return okJson(stateJson(*this));
  if (p == "/_sim/orders" && req.method == "GET") {
    // Every order carried out since the last reset, in the order placed.
    static constexpr const char* kBooks[] = {"spot", "cross", "isolated", "futures", "delivery"};
    std::string o = "[";
    for (const PlacedOrder& order : accounts_.orders) {
      if (o.size() > 1) o += ',';
      o += "{\"book\":\"";
      o += kBooks[static_cast<int>(order.book)];
      o += "\",\"symbol\":" + jsonStr(order.symbol) +
           ",\"clientOrderId\":" + jsonStr(order.clientOrderId) +
           ",\"orderId\":" + std::to_string(order.orderId) +
           ",\"side\":" + (order.buy ? "\"BUY\"" : "\"SELL\"") +
           ",\"origQty\":" + jsonStr(d8(order.qty)) + "}";
    }
    return okJson(o + "]");
  }
  if (p == "/_sim/connections" && req.method == "GET") {
    return okJson("{\"accepted\":" + std::to_string(accepted_) + ",\"handshakes\":" +
                  std::to_string(handshakes_) + ",\"idle\":" + std::to_string(idle_.size()) + "}");
  }
  if (p == "/_sim/connections/close-idle" && req.method == "POST") {
    // As a server ending keep-alive connections: each idle one is shut for sending at once.
    auto closing = std::move(idle_);
    idle_.clear();
    for (auto& [conn, close] : closing) close();
    return okJson("{\"closed\":" + std::to_string(closing.size()) + "}");
  }
  if (req.method != "POST") return bad("unknown control request");
  if (!parsed) return bad("body must be a JSON object");

  if (p == "/_sim/fault") {
    auto path = getStr(doc, "path");
    auto action = getStr(doc, "action");
    static const char* kActions[] = {"respond",  "delay",     "reset", "drop",
                                     "truncate", "malformed", "hang",  "fill"};
    bool known = false;
    for (auto* a : kActions) known |= action && *action == a;
    if (!path || !known) return bad("fault needs path and a known action");
    Fault f;
    f.action = *action;
    f.status = static_cast<int>(getInt(doc, "status").value_or(0));
    f.body = getStr(doc, "body");
    f.contentType = getStr(doc, "contentType");
    f.weight = getStr(doc, "weight");
    if (auto seconds = getInt(doc, "retryAfter")) f.retryAfter = std::to_string(*seconds);
    if (!f.weight) {
      if (auto w = getInt(doc, "weight")) f.weight = std::to_string(*w);
    }
    f.delayMs = static_cast<int>(getInt(doc, "delayMs").value_or(0));
    f.remaining = static_cast<int>(getInt(doc, "count").value_or(1));
    f.padTo = getInt(doc, "padTo").value_or(0);
    if (f.padTo < 0 || f.padTo > (int64_t{1} << 30)) return bad("padTo must be 0 to 1 GiB");
    bool gzip = false;
    f.gzip = doc["gzip"].get(gzip) == simdjson::SUCCESS && gzip;
    bool take = false;
    if (doc["take"].get(take) == simdjson::SUCCESS) f.take = take;
    if (f.remaining < 1) return bad("count must be at least 1");
    simdjson::dom::object match;
    if (doc["match"].get(match) == simdjson::SUCCESS) {
      for (auto field : match) {
        std::string_view v;
        if (field.value.get(v) != simdjson::SUCCESS) return bad("match values are texts");
        f.match.emplace_back(std::string(field.key), std::string(v));
      }
    }
    auto orderStatus = getStr(doc, "orderStatus");
    auto executed = getStr(doc, "executedQty");
    if (f.action == "fill" || orderStatus || executed) {
      // {"orderStatus":"EXPIRED","executedQty":"0.0005","expiryReason":"..."}
      OrderFate fate;
      if (orderStatus) fate.status = *orderStatus;
      if (auto reason = getStr(doc, "expiryReason")) fate.expiryReason = *reason;
      if (executed && !parseNumber(*executed, fate.executed))
        return bad("executedQty must be a decimal text");
      if (fate.executed < 0) return bad("executedQty must not be negative");
      f.fate = fate;
    }
    faults_[*path].push_back(std::move(f));
    return okJson("{\"ok\":true}");
  }
  if (p == "/_sim/ban") {
    // {"api":"spot"|"futures"|"delivery","status":418|429,"seconds":N}: every request of that
    // API's limit is answered so, with Retry-After, until N seconds have passed; futures and
    // delivery share one limit, so a ban of either covers both.
    // {"path":"/sapi/...","method":"GET","seconds":N}: that endpoint alone answers 429 (its
    // own limit); without "method", every method of the path does.
    const auto status = getInt(doc, "status").value_or(418);
    const auto seconds = getInt(doc, "seconds");
    if (!seconds || *seconds < 1) return bad("ban needs seconds of at least 1");
    if (auto path = getStr(doc, "path")) {
      if (path->rfind("/sapi/", 0) != 0) return bad("a ban of one path is of a /sapi path");
      if (getInt(doc, "status") && status != 429) return bad("a /sapi path answers 429 alone");
      const auto method = getStr(doc, "method");
      if (method && *method != "GET" && *method != "POST")
        return bad("a ban's method is GET or POST");
      pathBans_[method ? *method + " " + *path : *path] = Ban{429, wallMs() + *seconds * 1000};
      return okJson("{\"ok\":true}");
    }
    auto api = getStr(doc, "api");
    if (!api || (*api != "spot" && *api != "futures" && *api != "delivery"))
      return bad("ban needs api spot, futures or delivery, or a /sapi path");
    if (status != 418 && status != 429) return bad("ban status is 418 or 429");
    bans_[limitOfApi(*api)] = Ban{static_cast<int>(status), wallMs() + *seconds * 1000};
    return okJson("{\"ok\":true}");
  }
  if (p == "/_sim/weight") {
    bool omit = false;
    if (doc["omit"].get(omit) == simdjson::SUCCESS && omit) {
      weightMode_ = WeightMode::Omit;
    } else if (auto v = getStr(doc, "value")) {
      weightMode_ = WeightMode::Fixed;
      weightValue_ = *v;
    } else if (auto n = getInt(doc, "value")) {
      weightMode_ = WeightMode::Fixed;
      weightValue_ = std::to_string(*n);
    } else {
      weightMode_ = WeightMode::Real;
    }
    return okJson("{\"ok\":true}");
  }
  if (p == "/_sim/clock") {
    // {"offsetMs":N} moves the clock from the wall clock; {"pinMs":T} stops it at T, so that
    // no minute or day turns over during a test.
    auto off = getInt(doc, "offsetMs");
    auto pin = getInt(doc, "pinMs");
    if (!off && !pin) return bad("clock needs offsetMs or pinMs");
    if (off) {
      clockOffsetMs_ = *off;
      pinnedMs_.reset();
    }
    if (pin) pinnedMs_ = *pin;
    return okJson("{\"ok\":true,\"serverTime\":" + std::to_string(now()) + "}");
  }
  if (p == "/_sim/refuse") {
    // The whole set at once: what the body leaves out is not refused.
    Refusals next;
    if (auto key = getStr(doc, "key")) {
      auto parsed = parseKeyRefusal(*key);
      if (!parsed) return bad("key must be none, unknown-key or bad-signature");
      next.key = *parsed;
    }
    simdjson::dom::array kinds;
    if (doc["disabled"].get(kinds) == simdjson::SUCCESS) {
      for (auto k : kinds) {
        std::string_view kind;
        if (k.get(kind) != simdjson::SUCCESS || !isAccountKind(kind))
          return bad("disabled lists account kinds: " + accountKinds());
        next.disabled.emplace(kind);
      }
    }
    simdjson::dom::array withheld;
    if (doc["withhold"].get(withheld) == simdjson::SUCCESS) {
      for (auto k : withheld) {
        std::string_view permission;
        if (k.get(permission) != simdjson::SUCCESS || !isKeyPermission(permission))
          return bad("withhold lists key permissions: " + keyPermissions());
        next.withheld.emplace(permission);
      }
    }
    bool flag = false;
    next.withdrawals = doc["withdrawals"].get(flag) == simdjson::SUCCESS && flag;
    flag = false;
    next.oneWay = doc["oneWay"].get(flag) == simdjson::SUCCESS && flag;
    refusals_ = std::move(next);
    return okJson("{\"ok\":true}");
  }
  if (p == "/_sim/stream") {
    if (!streamControl) return bad("streams are not available");
    auto [good, text] = streamControl(bodyText);
    if (!good) return bad(text);
    return okJson(text);
  }
  return bad("unknown control request");
}

}  // namespace exsim
