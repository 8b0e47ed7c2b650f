#include "bridge/streams/stream_address.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "bridge/streams/stream_names.h"
#include "common/text.h"

namespace qex::streams {

namespace {

std::string baseOf(const exchange::Endpoints& endpoints, Family family) {
  std::string base = endpoints.*familyRow(family).streamBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::string> refusalOf(const exchange::Endpoints& endpoints, Family family) {
  const FamilyRow& row = familyRow(family);
  return exchange::streamRefusal(endpoints.environment, endpoints.*row.streamBase, row.name);
}

}  // namespace

std::string decodeStreamName(std::string_view name) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
      i += 2;
      continue;
    }
    out += name[i];
  }
  return out;
}

std::string encodeStreamName(std::string_view name) {
  return percentEncode(name, "@");
}

std::string streamUrl(const exchange::Endpoints& endpoints, Family family, std::string_view name) {
  return baseOf(endpoints, family) + "/ws/" + encodeStreamName(name);
}

Result<std::string> offeredStreamUrl(const exchange::Endpoints& endpoints, Family family,
                                     std::string_view name) {
  if (auto refused = refusalOf(endpoints, family)) return fail(*refused);
  return streamUrl(endpoints, family, name);
}

std::string combinedStreamUrl(const exchange::Endpoints& endpoints, Family family,
                              const std::vector<std::string>& names) {
  std::string url = baseOf(endpoints, family) + "/stream?streams=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) url += '/';
    url += encodeStreamName(names[i]);
  }
  return url;
}

Result<std::string> offeredCombinedStreamUrl(const exchange::Endpoints& endpoints, Family family,
                                             const std::vector<std::string>& names) {
  if (auto refused = refusalOf(endpoints, family)) return fail(*refused);
  return combinedStreamUrl(endpoints, family, names);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed address; nullopt when the address has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<UrlParts> readUrl(std::string_view text) {
  // libcurl reads a C string: a NUL inside would cut the address short.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in the address");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  const std::string copy(text);
  // Schemes libcurl was built without (ws:// in some builds) are read all the same.
  if (const CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(lowerAscii(curl_url_strerror(rc)));
  }
  if (urlPart(url.get(), CURLUPART_ZONEID)) return fail("a zone id in the address");
  UrlParts out;
  out.scheme = lowerAscii(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  const auto user = urlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  const auto password = urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  out.hasUserInfo = user.has_value() || password.has_value();
  out.user = user.value_or("");
  out.password = password.value_or("");
  out.host = urlPart(url.get(), CURLUPART_HOST).value_or("");
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return fail("no host in the address");
  out.port = urlPart(url.get(), CURLUPART_PORT).value_or("");
  if (out.port == "0") return fail("port 0 in the address");
  out.path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  const auto query = urlPart(url.get(), CURLUPART_QUERY);
  out.hasQuery = query.has_value();
  out.query = query.value_or("");
  return out;
}

Result<StreamAddress> parseStreamAddress(std::string_view url) {
  auto parts = readUrl(url);
  // An address may carry user information; the error leaves the address out.
  if (!parts) return fail("bad stream address (" + parts.error() + ")");
  StreamAddress out;
  if (parts->scheme == "wss" || parts->scheme == "https") {
    out.tls = true;
  } else if (parts->scheme == "ws" || parts->scheme == "http") {
    out.tls = false;
  } else {
    return fail("bad stream address (scheme " + visibleText(parts->scheme) + ")");
  }
  if (parts->hasUserInfo) return fail("bad stream address (user information)");
  out.host = parts->host;
  out.port = parts->port.empty() ? (out.tls ? "443" : "80") : parts->port;
  out.target = parts->path + (parts->hasQuery ? "?" + parts->query : "");
  // The target is written into the opening request's first line as it is.
  for (unsigned char c : out.target) {
    if (c <= 0x20 || c >= 0x7f) {
      return fail("bad stream address (a blank, control or non-ASCII character in its path): " +
                  visibleText(url));
    }
  }
  return out;
}

}  // namespace qex::streams
