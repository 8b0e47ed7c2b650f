// Where the exchange is. Production by default; config.ini's [endpoints] may choose the demo
// environment (environment.h) and move any single address.
#pragma once

#include <string>

#include "bridge/exchange/environment.h"

namespace qex::exchange {

struct Endpoints {
  Environment environment = Environment::Production;
  std::string spot = "https://api.binance.com";
  std::string futures = "https://fapi.binance.com";
  std::string delivery = "https://dapi.binance.com";
  std::string spotStream = "wss://stream.binance.com:9443";
  std::string futuresStream = "wss://fstream.binance.com/market";
  std::string deliveryStream = "wss://dstream.binance.com";
  std::string caFile;  // extra trusted authorities (PEM); empty: the system's store only
};

}  // namespace qex::exchange
