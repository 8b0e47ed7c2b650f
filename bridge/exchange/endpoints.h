// Where the exchange is. Production by default; config.ini's [endpoints] may move any of it.
#pragma once

#include <string>

namespace qex::exchange {

struct Endpoints {
  std::string spot = "https://api.binance.com";
  std::string futures = "https://fapi.binance.com";
  std::string delivery = "https://dapi.binance.com";
  std::string spotStream = "wss://stream.binance.com:9443";
  std::string futuresStream = "wss://fstream.binance.com/market";
  std::string deliveryStream = "wss://dstream.binance.com";
  std::string caFile;  // extra trusted authorities (PEM); empty: the system's store only
};

}  // namespace qex::exchange
