// The HTTP proxy a stream tunnels through, as the environment names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/exchange/no_proxy.h"
#include "common/result.h"

namespace qex::streams {

// An HTTP proxy to tunnel through with CONNECT.
struct Proxy {
  std::string host;
  std::string port;
  std::string credentials;  // "user:password" from the proxy address, decoded, or empty
};

// The proxy the environment names for a connection to host:port: https_proxy/HTTPS_PROXY
// for TLS, http_proxy for plain connections, all_proxy/ALL_PROXY for either, unless the host
// is on the no-proxy list that REST requests use too (no_proxy/NO_PROXY and the loopback,
// by libcurl's rules: bridge/exchange/no_proxy.h). The address is read by libcurl's URL
// parser, as REST requests read it: no scheme means http://, no port means 1080. An unusable
// proxy address is an error that never shows the address.
using EnvLookup = exchange::EnvLookup;
Result<std::optional<Proxy>> proxyFromEnvironment(bool tls, std::string_view host,
                                                  std::string_view port, const EnvLookup& env);

// The Proxy-Authorization value for the proxy's credentials ("Basic <base64>").
std::string proxyAuthorization(const Proxy& proxy);

}  // namespace qex::streams
