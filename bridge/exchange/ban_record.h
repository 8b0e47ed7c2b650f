// The exchange's bans: an answer with HTTP 429 (a limit broken) or 418 (address banned)
// names in Retry-After how many seconds to stay away. Until they have passed nothing is sent
// where the ban applies, since every request during a ban may lengthen it. Safe to read and
// note from any thread (the scheduler, the order task, start-up).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qex::exchange {

// One ban: until when, and the answer that set it.
class BanRecord {
 public:
  using Clock = std::chrono::system_clock;

  // Notes a failed answer. A 429 or 418 with a Retry-After of whole seconds bans the API
  // until then (rounded up to the second; a later ban already noted stands); any other
  // answer (and a Retry-After of 0) changes nothing. True when the ban was set or moved later by
  // this answer.
  bool note(long status, std::optional<std::string_view> retryAfter, std::string errorText,
            Clock::time_point now = Clock::now());

  // While banned: the ban's answer text followed by " (not sent: banned until HH:MM:SS UTC)";
  // nullopt once the ban has passed or when there was none.
  std::optional<std::string> refusal(Clock::time_point now = Clock::now()) const;

  // The moment the ban ends; nullopt when there is none at `now`.
  std::optional<Clock::time_point> bannedUntil(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point until_{};
  std::string errorText_;
};

// The bans of one request-weight limit, scoped as the exchange counts it (weight_limits.h). A
// 418, and a 429 on any path but a /sapi one, bans every path of the limit: the spot API (/api
// with /sapi), or USD-M and COIN-M together (/fapi and /dapi share one limit per address). The
// /sapi endpoints are counted each on its own, a method and a path, and never escalate to a
// ban, so a 429 on one holds back that endpoint alone: a margin order's look-up (GET) and the
// margin order itself (POST) are held apart. Shared by the clients of the same limit.
class ApiBans {
 public:
  using Clock = BanRecord::Clock;

  // Where a noted ban applies: the whole limit (endpoint empty) or one /sapi endpoint
  // ("POST /sapi/v1/margin/order").
  struct Scope {
    std::string endpoint;
  };

  // Notes a failed answer to a request (its path without the query); the scope it set or moved
  // later, or nullopt when it changed nothing (see BanRecord::note).
  std::optional<Scope> note(std::string_view method, std::string_view path, long status,
                            std::optional<std::string_view> retryAfter, std::string errorText,
                            Clock::time_point now = Clock::now());

  // Why a request must not go now: the whole limit's ban first, then its endpoint's own;
  // nullopt when it may go. An empty path asks about the whole limit alone.
  std::optional<std::string> refusal(std::string_view method = {}, std::string_view path = {},
                                     Clock::time_point now = Clock::now()) const;

  // The end of the ban of a scope; nullopt when there is none at `now`.
  std::optional<Clock::time_point> bannedUntil(const Scope& scope,
                                               Clock::time_point now = Clock::now()) const;

 private:
  BanRecord whole_;
  mutable std::mutex mutex_;  // guards the map; each record guards itself
  std::map<std::string, std::unique_ptr<BanRecord>, std::less<>> endpoints_;
};

// The log line of a ban just noted: of the whole limit (`limit` as people read it, "the
// spot API"; endpoint empty) or of one /sapi endpoint ("GET /sapi/v1/margin/account").
std::string banNoticeText(std::string_view limit, std::string_view endpoint,
                          BanRecord::Clock::time_point until, std::string_view errorText);

// Retry-After as whole seconds (digits only, as the exchange sends it); nullopt otherwise.
std::optional<long long> retryAfterSeconds(std::string_view value);

// "HH:MM:SS" of a moment, in UTC.
std::string utcClockText(BanRecord::Clock::time_point t);

}  // namespace qex::exchange
