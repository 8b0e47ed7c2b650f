// Kline page parsing and the kline records built from it.
#include <cstdint>
#include <string>

#include "bridge/market/kline_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  const std::string original = body;
  auto page = qex::market::parseKlinePage(body);
  if (body != original) __builtin_trap();  // the parser may pad, never change
  if (!page) return 0;
  qex::market::KlineList list;
  const size_t n = page->size();
  list.prepend(std::move(*page));
  std::string reply;
  qex::market::appendKlineRecords(reply, list, "S", "BTCUSDT", "1m", 8 * 3600);
  list.cutTo(n / 2);
  if (list.size() != n / 2) __builtin_trap();
  return 0;
}
