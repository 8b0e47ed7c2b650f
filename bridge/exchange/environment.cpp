#include "bridge/exchange/environment.h"

#include "bridge/exchange/endpoints.h"

namespace qex::exchange {
namespace {

// The demo environment's addresses, as the exchange and its own SDKs name them. Spot: REST
// and market streams; USD-M futures: REST. No official address is published for the USD-M
// or COIN-M demo streams or for COIN-M demo REST, so those stay empty (refused) rather than
// guessed; explicit [endpoints] keys may still name addresses for them.
Endpoints demoEndpoints() {
  Endpoints demo;
  demo.environment = Environment::Demo;
  demo.spot = "https://demo-api.binance.com";
  demo.futures = "https://demo-fapi.binance.com";
  demo.delivery.clear();
  demo.spotStream = "wss://demo-stream.binance.com:9443";
  demo.futuresStream.clear();
  demo.deliveryStream.clear();
  return demo;
}

// What the demo environment lacks even where its family has an address.
constexpr std::string_view kDemoLacksPrefix = "/sapi/";

std::string refusalText(std::string_view what) {
  return "refused: the exchange's demo environment does not offer " + std::string(what) +
         " (environment=demo in config.ini); nothing was sent";
}

}  // namespace

std::string_view environmentName(Environment environment) {
  return environment == Environment::Demo ? "demo" : "production";
}

Result<Environment> parseEnvironment(std::string_view value) {
  if (value.empty()) return Environment::Production;
  if (value == "demo") return Environment::Demo;
  // The value is not quoted: config.ini may hold a key pasted in the wrong place.
  return fail(
      "is not known: leave it empty for the exchange's production environment, or write "
      "environment=demo");
}

Endpoints endpointsFor(Environment environment) {
  return environment == Environment::Demo ? demoEndpoints() : Endpoints{};
}

std::optional<std::string> restRefusal(Environment environment, std::string_view base,
                                       std::string_view path) {
  if (environment != Environment::Demo) return std::nullopt;
  if (base.empty() || path.substr(0, kDemoLacksPrefix.size()) == kDemoLacksPrefix) {
    return refusalText(std::string(path.substr(0, path.find('?'))));
  }
  return std::nullopt;
}

std::optional<std::string> streamRefusal(Environment environment, std::string_view streamBase,
                                         std::string_view familyName) {
  if (environment != Environment::Demo || !streamBase.empty()) return std::nullopt;
  return refusalText("the " + std::string(familyName) + " streams");
}

}  // namespace qex::exchange
