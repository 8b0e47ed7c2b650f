#include "bridge/streams/stream_address.h"

#include <optional>

#include "bridge/streams/stream_names.h"
#include "common/text.h"

namespace qex::streams {

// Splits "host:port", "[v6]:port", "host" into its parts (port empty when absent).
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (hp.empty()) return false;
  if (hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = std::string(rest.substr(1));
    }
  } else {
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(hp.substr(0, colon));
      port = std::string(hp.substr(colon + 1));
    } else {
      host = std::string(hp);
    }
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    auto n = parseDecimal(port);
    if (!n || *n < 1 || *n > 65535 || port[0] == '+' || port[0] == '-') return false;
  }
  return true;
}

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

Result<StreamAddress> parseStreamAddress(std::string_view url) {
  StreamAddress out;
  std::string_view rest;
  const std::string scheme = lowerAscii(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos)
    return fail("bad stream address: " + std::string(url));
  rest = url.substr(url.find("://") + 3);
  if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else {
    return fail("bad stream address (scheme " + scheme + "): " + std::string(url));
  }
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!out.target.empty() && out.target[0] == '?') out.target.insert(0, "/");
  // The target is written into the opening request's first line as it is.
  for (unsigned char c : out.target) {
    if (c <= 0x20 || c >= 0x7f) {
      return fail("bad stream address (a blank or control character in its path): " +
                  visibleText(url));
    }
  }
  if (authority.find('@') != std::string_view::npos) {
    return fail("bad stream address (user information): " + std::string(url));
  }
  if (!splitHostPort(authority, out.host, out.port)) {
    return fail("bad stream address: " + std::string(url));
  }
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return out;
}

}  // namespace qex::streams
