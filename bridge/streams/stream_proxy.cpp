#include "bridge/streams/stream_proxy.h"

#include <openssl/evp.h>

#include <cstddef>

#include "bridge/streams/stream_address.h"
#include "common/text.h"

namespace qex::streams {
namespace {

// The TLS library's encoder, as request signing uses.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string proxyAuthorization(const Proxy& proxy) {
  return "Basic " + base64(proxy.credentials);
}

Result<std::optional<Proxy>> proxyFromEnvironment(bool tls, std::string_view host,
                                                  [[maybe_unused]] std::string_view port,
                                                  const EnvLookup& env) {
  auto get = [&](const char* name) -> std::string {
    const char* v = env(name);
    return v ? std::string(v) : std::string();
  };
  std::string setting = tls ? get("https_proxy") : get("http_proxy");
  if (setting.empty() && tls) setting = get("HTTPS_PROXY");
  if (setting.empty()) setting = get("all_proxy");
  if (setting.empty()) setting = get("ALL_PROXY");
  if (setting.empty()) return std::optional<Proxy>{};

  if (exchange::onNoProxyList(exchange::noProxyList(env), host)) return std::optional<Proxy>{};

  std::string_view rest = setting;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    const std::string scheme = lowerAscii(rest.substr(0, p));
    if (scheme != "http") {
      return fail("unsupported proxy scheme " + scheme + " (only http:// proxies can tunnel)");
    }
    rest = rest.substr(p + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  Proxy proxy;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    proxy.credentials = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  if (!splitHostPort(rest, proxy.host, proxy.port)) {
    return fail("unusable proxy address in the environment");
  }
  if (proxy.port.empty()) proxy.port = "80";
  return std::optional<Proxy>{std::move(proxy)};
}

}  // namespace qex::streams
