#include "bridge/exchange/no_proxy.h"

#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"

namespace qex::exchange {
namespace {

// Hosts that never go through a proxy.
constexpr std::string_view kLoopback = "127.0.0.1,localhost,::1";

// The bytes of an IPv4 (4) or IPv6 (16) address text; empty when it is none.
std::vector<unsigned char> addressBytes(const std::string& text) {
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(text.c_str());
  if (parsed == nullptr) return {};
  const unsigned char* data = ASN1_STRING_get0_data(parsed);
  std::vector<unsigned char> out(data, data + ASN1_STRING_length(parsed));
  ASN1_OCTET_STRING_free(parsed);
  return out;
}

bool nameMatches(std::string_view token, std::string_view host) {
  if (!token.empty() && token.back() == '.') token.remove_suffix(1);
  if (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.empty()) return false;
  if (token.size() == host.size()) return sameIgnoringCase(token, host);
  return token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
         sameIgnoringCase(token, host.substr(host.size() - token.size()));
}

// "address" or "address/bits"; bits 0 (or none) means the whole address.
bool addressMatches(std::string_view token, const std::vector<unsigned char>& host) {
  std::string network(token);
  unsigned bits = 0;
  if (auto slash = network.find('/'); slash != std::string::npos) {
    bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
    network.resize(slash);
  }
  const std::vector<unsigned char> net = addressBytes(network);
  if (net.size() != host.size()) return false;
  const unsigned width = static_cast<unsigned>(host.size()) * 8;
  if (bits > width) return false;
  if (bits == 0) bits = width;
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (net[i] != host[i]) return false;
  }
  if (bits % 8 == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
  return (net[bits / 8] & mask) == (host[bits / 8] & mask);
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string noProxyList(const EnvLookup& env) {
  const char* setting = env("no_proxy");
  if (setting == nullptr) setting = env("NO_PROXY");
  if (setting == nullptr || *setting == '\0') return std::string(kLoopback);
  if (std::string_view(setting) == "*") return "*";
  return std::string(setting) + "," + std::string(kLoopback);
}

bool onNoProxyList(std::string_view list, std::string_view host) {
  if (list.empty()) return false;
  if (list == "*") return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::vector<unsigned char> address = addressBytes(std::string(host));
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && blank(list[at])) ++at;
    const size_t start = at;
    while (at < list.size() && !blank(list[at]) && list[at] != ',') ++at;
    const std::string_view token = list.substr(start, at - start);
    if (!token.empty()) {
      if (address.empty() ? nameMatches(token, host) : addressMatches(token, address)) return true;
    }
    while (at < list.size() && blank(list[at])) ++at;
    if (at >= list.size() || list[at] != ',') break;
    while (at < list.size() && list[at] == ',') ++at;
  }
  return false;
}

}  // namespace qex::exchange
