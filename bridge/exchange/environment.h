// Which of the exchange's environments vexil talks to: production (the default) or the demo
// environment (real prices, the live filters and limits, no real funds), chosen by
// [endpoints] environment= in config.ini. In the demo environment a request never goes to a
// production address: what the demo does not offer is refused before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::exchange {

struct Endpoints;

enum class Environment { Production, Demo };

// "production" or "demo".
std::string_view environmentName(Environment environment);

// The value of environment= in [endpoints]: empty is production, "demo" the demo
// environment; any other value fails with the end of a line that says what is accepted
// ("is not known: ..."), which the caller leads with the setting it read.
Result<Environment> parseEnvironment(std::string_view value);

// Every address of an environment, from the one table of them; an empty address is one the
// environment does not offer. The extra trusted authorities (caFile) are left empty.
Endpoints endpointsFor(Environment environment);

// Why a REST request to base + path must not be sent, or nullopt when it may go. In the demo
// environment: every /sapi path (margin, wallet, dust, transfers) and every request whose
// family has no address there. Production refuses nothing.
std::optional<std::string> restRefusal(Environment environment, std::string_view base,
                                       std::string_view path);

// The same for a stream of the family named familyName ("futures") whose base is streamBase.
std::optional<std::string> streamRefusal(Environment environment, std::string_view streamBase,
                                         std::string_view familyName);

}  // namespace qex::exchange
