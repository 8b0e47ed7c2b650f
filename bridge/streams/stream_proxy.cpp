#include "bridge/streams/stream_proxy.h"

#include <openssl/evp.h>

#include <cstddef>

#include "bridge/streams/stream_address.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex::streams {
namespace {

// libcurl's port for a proxy address that names none; REST requests go there too.
constexpr std::string_view kDefaultProxyPort = "1080";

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

  // As libcurl reads a proxy: no scheme is http://, no port is 1080.
  if (setting.find("://") == std::string::npos) setting.insert(0, "http://");
  auto parts = readUrl(setting);
  // The setting may carry credentials: errors never show it.
  if (!parts) return fail("unusable proxy address in the environment (" + parts.error() + ")");
  if (parts->scheme != "http") {
    return fail("unsupported proxy scheme " + visibleText(parts->scheme) +
                " (only http:// proxies can tunnel)");
  }
  Proxy proxy;
  proxy.host = parts->host;
  proxy.port = parts->port.empty() ? std::string(kDefaultProxyPort) : parts->port;
  if (parts->hasUserInfo) proxy.credentials = parts->user + ":" + parts->password;
  return std::optional<Proxy>{std::move(proxy)};
}

}  // namespace qex::streams
