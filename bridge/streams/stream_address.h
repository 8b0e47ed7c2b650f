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

// A parsed ws:// or wss:// address.
struct StreamAddress {
  bool tls = true;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // always set: 443 / 80 when the address names none
  std::string target;  // path (and query), at least "/"
};
Result<StreamAddress> parseStreamAddress(std::string_view url);

// Splits "host:port", "[v6]:port" or "host" (port empty when absent); false when the host is
// empty or the port is not a number from 1 to 65535.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port);

}  // namespace qex::streams
