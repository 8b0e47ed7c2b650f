#include "bridge/orders/client_order_id.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace qex::orders {
namespace {

void randomBytes(std::array<unsigned char, 16>& bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  // The system's generator as a fallback: an id must still be made.
  std::random_device rd;
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
}

}  // namespace

bool validBrokerTag(std::string_view tag, OrderFamily family) {
  if (tag.size() != 10) return false;
  const bool futures = family == OrderFamily::FuturesDelivery;
  for (char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || (futures && (c == '.' || c == ':' || c == '/'));
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> setBrokerTags(OrderState& state, std::string_view spotTag,
                                       std::string_view futuresTag) {
  struct TagRow {
    OrderFamily family;
    std::string_view key;
    std::string_view tag;
    std::string_view fallback;
    std::string_view alphabet;
    std::string OrderState::*slot;
  };
  const TagRow rows[] = {
      {OrderFamily::SpotMargin, "spot_broker_tag", spotTag, kDefaultSpotBrokerTag,
       R"(letters, digits, "_" and "-")", &OrderState::spotBrokerTag},
      {OrderFamily::FuturesDelivery, "futures_broker_tag", futuresTag, kDefaultFuturesBrokerTag,
       R"(letters, digits, "_", "-", ".", ":" and "/")", &OrderState::futuresBrokerTag},
  };
  std::vector<std::string> refused;
  // Set at start-up before any order runs.
  for (const TagRow& row : rows) {
    const bool valid = validBrokerTag(row.tag, row.family);
    state.*row.slot = valid ? std::string(row.tag) : std::string();
    if (!valid && !row.tag.empty()) {
      refused.push_back(std::string(row.key) + " in [orders] is not used: a tag is exactly ten " +
                        "characters, " + std::string(row.alphabet) + "; the default " +
                        std::string(row.fallback) + " stays");
    }
  }
  return refused;
}

std::string brokerTag(const OrderState& state, OrderFamily family) {
  if (family == OrderFamily::SpotMargin) {
    return state.spotBrokerTag.empty() ? std::string(kDefaultSpotBrokerTag) : state.spotBrokerTag;
  }
  return state.futuresBrokerTag.empty() ? std::string(kDefaultFuturesBrokerTag)
                                        : state.futuresBrokerTag;
}

std::string uuidHexPrefix() {
  std::array<unsigned char, 16> bytes{};
  randomBytes(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  hex.resize(22);
  return hex;
}

std::string newClientOrderId(const OrderState& state, OrderFamily family) {
  return brokerTag(state, family) + uuidHexPrefix();
}

}  // namespace qex::orders
