// Which hosts are reached without a proxy. REST (through libcurl) and the streams follow the
// same rules, so a setting that keeps one away from a proxy keeps the other away too.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qex::exchange {

// Looks up an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The no-proxy list: no_proxy (else NO_PROXY) from the environment, then the loopback
// names, which never go through a proxy. "*" alone stays "*".
std::string noProxyList(const EnvLookup& env);

// Whether host (a name, or an IPv4 or IPv6 address without brackets) is on the list, by
// libcurl's rules: "*" names every host; entries are separated by commas and blanks; a name
// matches itself and every name below it ("example.com" and ".example.com" both match
// "www.example.com", neither matches "nonexample.com"), in any case, trailing dots
// ignored; an address matches itself or, written as "address/bits", its network.
bool onNoProxyList(std::string_view list, std::string_view host);

}  // namespace qex::exchange
