// Where a stream connects: the stream address of a market and the parts of a ws:// or
// wss:// address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/markets.h"
#include "bridge/exchange/endpoints.h"
#include "common/result.h"

namespace qex::streams {

// A stream name as it goes into an address: every byte outside [A-Za-z0-9_.~-] percent-
// encoded (upper-case hex), except "@", which a path may hold as it is and which every
// stream name carries between symbol and kind. "币安人生usdt@aggTrade" becomes
// "%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9Fusdt@aggTrade"; an ASCII name stays as it is. Every
// address of ours takes its names through this one function.
std::string encodeStreamName(std::string_view name);

// The other way: every "%XY" (hex, either case) becomes its byte; anything else stays.
std::string decodeStreamName(std::string_view name);

// "<family's stream base>/ws/<encoded name>", the base taken from the endpoints: one stream.
std::string streamUrl(const exchange::Endpoints& endpoints, Family family, std::string_view name);

// streamUrl, or the refusal when the endpoints' environment offers no stream of the family.
Result<std::string> offeredStreamUrl(const exchange::Endpoints& endpoints, Family family,
                                     std::string_view name);

// "<family's stream base>/stream?streams=<a>/<b>/...": several streams on one connection,
// each event wrapped as {"stream":"<name>","data":<event>}.
std::string combinedStreamUrl(const exchange::Endpoints& endpoints, Family family,
                              const std::vector<std::string>& names);
Result<std::string> offeredCombinedStreamUrl(const exchange::Endpoints& endpoints, Family family,
                                             const std::vector<std::string>& names);

// How long the names of a combined address may be together, "/" between them included. The
// exchange's stream hosts refuse an opening request whose address passes about 8,000
// characters; half of it leaves room for the base and for names that grow when encoded.
inline constexpr std::size_t kCombinedNamesMax = 4000;

// An address as libcurl's URL parser reads it, which is how REST requests read theirs (the
// request's own address and the environment's proxy): one reading for both.
struct UrlParts {
  std::string scheme;    // lower case
  std::string user;      // percent-decoded; empty when the address names none
  std::string password;  // percent-decoded
  bool hasUserInfo = false;
  std::string host;   // without brackets for an IPv6 literal
  std::string port;   // empty when the address names none
  std::string path;   // at least "/", dot segments removed
  std::string query;  // without "?"; empty when none
  bool hasQuery = false;
};
// An error names what is wrong, never the address's user information.
Result<UrlParts> readUrl(std::string_view url);

// A parsed ws:// or wss:// address (http:// and https:// are read as their WebSocket kin).
struct StreamAddress {
  bool tls = true;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // always set: 443 / 80 when the address names none
  std::string target;  // path (and query), at least "/"
};
// User information, a zone id, port 0 and a target with a blank, control or non-ASCII byte are
// refused.
Result<StreamAddress> parseStreamAddress(std::string_view url);

}  // namespace qex::streams
