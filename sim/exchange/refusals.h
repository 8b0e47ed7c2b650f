// Set-up problems the simulated exchange can be told to show, the way a real account shows
// them: the API key unknown to the exchange, signatures made with another private key, and
// markets not enabled for the account. A skewed clock is the clock offset (/_sim/clock).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace exsim {

struct HttpResponse;

enum class KeyRefusal {
  None,
  UnknownKey,    // every keyed request: -2015
  BadSignature,  // every signed request: -1022
};

struct Refusals {
  KeyRefusal key = KeyRefusal::None;
  std::set<std::string> disabled;  // account kinds, see accountKinds()
  // The API key's permissions: by default it has every one vexil uses; these it lacks (see
  // keyPermissions()). Withdrawals are off unless allowed.
  std::set<std::string> withheld;
  bool withdrawals = false;
  // The position mode of futures and delivery (one setting for both): hedge unless one-way.
  bool oneWay = false;
};

// "none", "unknown-key", "bad-signature".
std::optional<KeyRefusal> parseKeyRefusal(std::string_view text);

// The account kinds that can be disabled, for usage texts: "margin isolated futures delivery".
std::string accountKinds();
bool isAccountKind(std::string_view kind);

// The permissions a key can be made to lack, for usage texts: "trading futures transfer".
std::string keyPermissions();
bool isKeyPermission(std::string_view permission);

// The -2015 answer of a request the key lacks the permission for; nullopt when it may go on.
std::optional<HttpResponse> permissionAnswer(const Refusals& refusals, std::string_view method,
                                             std::string_view path);

// GET /sapi/v1/account/apiRestrictions: the key's permissions as the exchange lists them.
std::string apiRestrictionsJson(const Refusals& refusals, int64_t createTime);

// The answer of a signed request whose path belongs to a disabled account kind, the code the
// exchange gives for an account that was never opened; nullopt when the request may go on.
std::optional<HttpResponse> disabledAnswer(const Refusals& refusals, std::string_view path);

}  // namespace exsim
