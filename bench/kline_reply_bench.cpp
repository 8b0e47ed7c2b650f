// Cost of turning kline pages into the "CTP#KLINE=" reply: parse + record formatting per
// 1000 klines beside a bare simdjson walk over the same pages, and the peak heap use of a
// 100,000-kline reply compared with the reply's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "bridge/market/kline_fetcher.h"

namespace {

// Counting allocator: live heap bytes and their high-water mark.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void noteAlloc(size_t n) {
  int64_t now = g_live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  // The size sits in front of the block so that delete can count it back.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  noteAlloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr int64_t kMinute = 60000;

// One page as the exchange writes it: twelve fields per kline, prices with eight decimals.
std::string makePage(int64_t firstOpen, int count) {
  std::string out = "[";
  char buf[512];
  for (int i = 0; i < count; ++i) {
    const int64_t open = firstOpen + i * kMinute;
    const double base = 43000.0 + (i % 97) * 1.37;
    int n = std::snprintf(buf, sizeof buf,
                          "%s[%lld,\"%.8f\",\"%.8f\",\"%.8f\",\"%.8f\",\"%.8f\",%lld,\"%.8f\",%d,"
                          "\"%.8f\",\"%.8f\",\"0\"]",
                          i ? "," : "", static_cast<long long>(open), base, base + 12.5,
                          base - 8.25, base + 3.75, 12.3456789 + i % 13,
                          static_cast<long long>(open + kMinute - 1), 530000.123 + i, 1200 + i % 50,
                          6.1728 + i % 7, 265000.5 + i);
    out.append(buf, static_cast<size_t>(n));
  }
  out += ']';
  return out;
}

const std::string& samplePage() {
  static const std::string page = makePage(1'700'000'000'000, 1000);
  return page;
}

void BM_ParseAndFormat1000(benchmark::State& state) {
  const std::string& page = samplePage();
  for (auto _ : state) {
    std::string body = page;  // each answer arrives as a fresh body
    auto parsed = qex::market::parseKlinePage(body);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    qex::market::KlineList list;
    list.prepend(std::move(*parsed));
    std::string reply = "CTP#KLINE=";
    qex::market::appendKlineRecords(reply, list, "S", "BTCUSDT", "1m", 8 * 3600);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ParseAndFormat1000)->Unit(benchmark::kMicrosecond);

// The floor: the same body copy and a simdjson walk reading the same seven fields.
void BM_SimdjsonWalk1000(benchmark::State& state) {
  const std::string& page = samplePage();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::string body = page;
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    size_t sum = 0;
    auto doc = parser.iterate(body.data(), body.size(), body.capacity());
    for (auto kline : doc.get_array()) {
      int index = 0;
      for (auto field : kline.get_array()) {
        if (index == 0 || index == 6) {
          sum += static_cast<size_t>(int64_t(field.get_int64()));
        } else if (index <= 5) {
          sum += std::string_view(field.get_string()).size();
        }
        if (++index > 6) break;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_SimdjsonWalk1000)->Unit(benchmark::kMicrosecond);

// A 100,000-kline reply through the real paging loop, pages generated as they are asked for.
void measurePeak() {
  constexpr int64_t kCount = 100'000;
  const int64_t now = 1'700'000'000'000;
  const int64_t newestOpen = now / kMinute * kMinute;

  // The paging loop logs a progress line per page; keep the report readable.
  std::fflush(stdout);
  std::cout.flush();
  const int savedOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);

  const int64_t baseline = g_live.load();
  g_peak.store(baseline);
  int pages = 0;
  qex::market::PageRequest request = [&](int64_t size,
                                         int64_t endTime) -> qex::Result<std::string> {
    ++pages;
    const int64_t last = std::min(endTime / kMinute * kMinute, newestOpen);
    return makePage(last - (size - 1) * kMinute, static_cast<int>(size));
  };
  size_t replySize = 0;
  size_t klines = 0;
  {
    auto list = qex::market::fetchKlinePages(kCount, now, request, [](auto) {});
    std::string reply = "CTP#KLINE=";
    qex::market::appendKlineRecords(reply, *list, "S", "BTCUSDT", "1m", 8 * 3600);
    replySize = reply.size();
    klines = list->size();
  }
  const int64_t peak = g_peak.load() - baseline;

  std::fflush(stdout);
  std::cout.flush();
  dup2(savedOut, 1);
  close(savedOut);
  close(devNull);

  std::printf("\n100,000-kline reply: %zu klines from %d pages, reply %zu bytes\n", klines, pages,
              replySize);
  std::printf("peak live heap during fetch + format: %lld bytes = %.2f x reply size\n",
              static_cast<long long>(peak), double(peak) / double(replySize));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  measurePeak();
  return 0;
}
