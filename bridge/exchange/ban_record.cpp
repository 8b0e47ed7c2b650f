#include "bridge/exchange/ban_record.h"

#include <cstdio>

#include "bridge/exchange/weight_limits.h"

namespace qex::exchange {

std::optional<long long> retryAfterSeconds(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Three days is the exchange's longest ban; ten digits keep the sum far from overflow.
  if (value.empty() || value.size() > 10) return std::nullopt;
  long long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

std::string utcClockText(BanRecord::Clock::time_point t) {
  // Seconds since 1970 count no leap seconds, so the time of day is the remainder of a day.
  const long long secs =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() % 86400;
  const long long day = secs < 0 ? secs + 86400 : secs;
  char text[16];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", day / 3600, day / 60 % 60, day % 60);
  return text;
}

bool BanRecord::note(long status, std::optional<std::string_view> retryAfter, std::string errorText,
                     Clock::time_point now) {
  if (status != 418 && status != 429) return false;
  if (!retryAfter) return false;
  const std::optional<long long> seconds = retryAfterSeconds(*retryAfter);
  if (!seconds || *seconds == 0) return false;
  const Clock::time_point until =
      std::chrono::ceil<std::chrono::seconds>(now + std::chrono::seconds(*seconds));
  std::lock_guard<std::mutex> hold(mutex_);
  if (until <= until_) return false;
  until_ = until;
  errorText_ = std::move(errorText);
  return true;
}

std::optional<BanRecord::Clock::time_point> BanRecord::bannedUntil(Clock::time_point now) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (now >= until_) return std::nullopt;
  return until_;
}

std::optional<std::string> BanRecord::refusal(Clock::time_point now) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (now >= until_) return std::nullopt;
  return errorText_ + " (not sent: banned until " + utcClockText(until_) + " UTC)";
}

std::string banNoticeText(std::string_view limit, std::string_view endpoint,
                          BanRecord::Clock::time_point until, std::string_view errorText) {
  const std::string when = " until " + utcClockText(until) + " UTC: " + std::string(errorText);
  if (endpoint.empty()) {
    return "the exchange bans " + std::string(limit) + when +
           "; until then nothing is sent there and those queries and orders fail at once";
  }
  return "the exchange holds back " + std::string(endpoint) + when +
         "; until then nothing is sent to that endpoint and what needs it fails at once; the "
         "rest of " +
         std::string(limit) + " goes on";
}

std::optional<ApiBans::Scope> ApiBans::note(std::string_view method, std::string_view path,
                                            long status, std::optional<std::string_view> retryAfter,
                                            std::string errorText, Clock::time_point now) {
  if (status == 429 && isPerEndpointPath(path)) {
    std::string endpoint = endpointName(method, path);
    BanRecord* record = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = endpoints_.find(endpoint);
      if (it == endpoints_.end()) {
        it = endpoints_.emplace(endpoint, std::make_unique<BanRecord>()).first;
      }
      record = it->second.get();  // records live as long as this object
    }
    if (!record->note(status, retryAfter, std::move(errorText), now)) return std::nullopt;
    return Scope{std::move(endpoint)};
  }
  if (!whole_.note(status, retryAfter, std::move(errorText), now)) return std::nullopt;
  return Scope{};
}

std::optional<std::string> ApiBans::refusal(std::string_view method, std::string_view path,
                                            Clock::time_point now) const {
  if (auto whole = whole_.refusal(now)) return whole;
  if (path.empty()) return std::nullopt;
  const BanRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = endpoints_.find(endpointName(method, path));
    if (it == endpoints_.end()) return std::nullopt;
    record = it->second.get();
  }
  return record->refusal(now);
}

std::optional<ApiBans::Clock::time_point> ApiBans::bannedUntil(const Scope& scope,
                                                               Clock::time_point now) const {
  if (scope.endpoint.empty()) return whole_.bannedUntil(now);
  const BanRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = endpoints_.find(scope.endpoint);
    if (it == endpoints_.end()) return std::nullopt;
    record = it->second.get();
  }
  return record->bannedUntil(now);
}

}  // namespace qex::exchange
