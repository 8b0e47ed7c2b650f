// The exchange's ban of one API (spot /api and /sapi, USD-M /fapi or COIN-M /dapi): an
// answer with HTTP 429 (a limit broken) or 418 (address banned) names in Retry-After how
// many seconds to stay away. Until they have passed nothing is sent to that API, since every
// request during a ban may lengthen it. One record per exchange client; safe to read and
// note from any thread (the scheduler, the order task, start-up).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qex::exchange {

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

// Retry-After as whole seconds (digits only, as the exchange sends it); nullopt otherwise.
std::optional<long long> retryAfterSeconds(std::string_view value);

// "HH:MM:SS" of a moment, in UTC.
std::string utcClockText(BanRecord::Clock::time_point t);

}  // namespace qex::exchange
