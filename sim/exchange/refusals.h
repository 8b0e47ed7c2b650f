// Set-up problems the simulated exchange can be told to show, the way a real account shows
// them: the API key unknown to the exchange, signatures made with another private key, and
// markets not enabled for the account. A skewed clock is the clock offset (/_sim/clock).
#pragma once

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
};

// "none", "unknown-key", "bad-signature".
std::optional<KeyRefusal> parseKeyRefusal(std::string_view text);

// The account kinds that can be disabled, for usage texts: "margin isolated futures delivery".
std::string accountKinds();
bool isAccountKind(std::string_view kind);

// The answer of a signed request whose path belongs to a disabled account kind, the code the
// exchange gives for an account that was never opened; nullopt when the request may go on.
std::optional<HttpResponse> disabledAnswer(const Refusals& refusals, std::string_view path);

}  // namespace exsim
