// The markets, in one table. The terminal names five markets by tag; they fall into three
// REST families (one exchange client each): spot with cross and isolated margin, USD-M
// futures and COIN-M delivery. Filters, prices, klines, snapshots, pings and streams all
// read their paths and addresses here.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/exchange/client.h"
#include "bridge/exchange/endpoints.h"
#include "bridge/exchange/weight_limits.h"

namespace qex {

struct Context;

enum class Family { Spot, Futures, Delivery };
inline constexpr std::size_t kFamilyCount = 3;

struct FamilyRow {
  Family family;
  std::string_view tag;       // "S", "F", "D": the tag its streams report under
  std::string_view name;      // "spot", "futures", "delivery" for people
  std::string_view pingWord;  // the terminal's ping command
  std::string_view pingPath;
  std::string_view klinesPath;
  std::string_view tickerPricePath;
  std::string_view exchangeInfoPath;
  std::string_view timePath;
  std::string_view orderPath;    // market orders (margin orders have their own path)
  std::string_view accountPath;  // the account snapshot (margin accounts have their own)
  std::string exchange::Endpoints::*restBase;
  std::string exchange::Endpoints::*streamBase;
  std::shared_ptr<exchange::Client> Context::*client;
  // How often the family's stream host pings each connection (the exchange's documentation
  // of its WebSocket market streams).
  std::chrono::seconds streamPingInterval;
  // The exchange's request-weight limit the family's /api, /fapi or /dapi paths count under
  // (its /sapi paths count per endpoint), and its name as people read it ("the spot API", "the
  // futures and delivery APIs"): families that name the same one share one ban, since a ban
  // earned on either covers both.
  exchange::WeightLimit weightLimit;
  std::string_view limitName;
};

// Spot, futures, delivery, in that order.
std::span<const FamilyRow> familyTable();
const FamilyRow& familyRow(Family family);

// Cross and isolated margin trade through the spot family under tags of their own, with
// account snapshots of their own.
enum class MarginKind { Cross, Isolated };

struct MarginRow {
  MarginKind kind;
  std::string_view tag;  // "CM", "IM"
  Family family;
  std::string_view accountPath;
};

const MarginRow& marginRow(MarginKind kind);

// The family of a terminal market tag: "S", "CM" and "IM" are spot, "F" futures, "D"
// delivery; nullopt for any other tag.
std::optional<Family> familyOfTag(std::string_view tag);

// A tagged name ("S_BTCUSDT", "D_BTCUSD_PERP") split at its first "_": the family of the tag
// before it and the name after it (may be empty); nullopt without "_" or for an unknown tag.
struct TaggedName {
  Family family;
  std::string_view tag;
  std::string_view name;
};
std::optional<TaggedName> splitTaggedName(std::string_view text);

}  // namespace qex
