#include "bridge/market/klines.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/markets.h"
#include "bridge/market/kline_fetcher.h"
#include "bridge/market/kline_record.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex::market {
namespace {

constexpr int64_t kMaxPage = 1000;
constexpr std::chrono::milliseconds kPagePause{200};

std::string decodeError(simdjson::error_code e) {
  return std::string("invalid kline answer: ") + simdjson::error_message(e);
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\t' || s.back() == ',' || s.back() == ']')) {
    s.remove_suffix(1);
  }
  return s;
}

// The decimal texts are JSON strings at the exchange; a bare number is taken as written.
simdjson::error_code rawText(simdjson::ondemand::value v, std::string_view& out) {
  simdjson::ondemand::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type == simdjson::ondemand::json_type::string) return v.get_string().get(out);
  if (type == simdjson::ondemand::json_type::number) {
    out = trimRight(v.raw_json_token());
    return simdjson::SUCCESS;
  }
  return simdjson::INCORRECT_TYPE;
}

size_t decimalDigits(int64_t v) {
  char buf[24];
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

simdjson::ondemand::parser& threadParser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

}  // namespace

size_t KlinePage::textBytes() const {
  size_t n = 0;
  for (const Item& it : items_) n += it.length;
  return n;
}

Result<KlinePage> parseKlinePage(std::string& body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  KlinePage page;
  auto& parser = threadParser();
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
    return fail(decodeError(e));
  }
  simdjson::ondemand::array klines;
  if (auto e = doc.get_array().get(klines)) return fail(decodeError(e));
  // The kept texts are a part of the JSON: half of it is plenty for the exchange's klines.
  page.text_.reserve(body.size() / 2 + 64);
  for (auto element : klines) {
    simdjson::ondemand::array fields;
    if (auto e = element.get_array().get(fields)) return fail(decodeError(e));
    KlinePage::Item item{0, 0, static_cast<uint32_t>(page.text_.size()), 0};
    bool numbers = true;
    int index = 0;
    for (auto field : fields) {
      simdjson::ondemand::value v;
      if (auto e = field.get(v)) return fail(decodeError(e));
      if (index == 0) {
        if (auto e = v.get_int64().get(item.openTime)) return fail(decodeError(e));
      } else if (index <= 5) {
        std::string_view text;
        if (auto e = rawText(v, text)) return fail(decodeError(e));
        numbers = numbers && isRecordNumber(text);
        if (index > 1) page.text_ += ',';
        page.text_ += text;
      } else if (index == 6) {
        if (auto e = v.get_int64().get(item.closeTime)) return fail(decodeError(e));
      }
      ++index;
      if (index > 6) break;
    }
    if (index < 7) return fail(fmt::format("invalid kline answer: kline with {} fields", index));
    if (page.received_++ == 0) page.firstOpenTime_ = item.openTime;
    page.newestLeftOut_ = !numbers;
    if (!numbers) {
      VLOG("kline opening at", item.openTime,
           "left out: a price or volume is not a decimal number");
      page.text_.resize(item.offset);
      continue;
    }
    if (page.text_.size() > std::numeric_limits<uint32_t>::max()) {
      return fail("invalid kline answer: page too large");
    }
    item.length = static_cast<uint32_t>(page.text_.size() - item.offset);
    page.items_.push_back(item);
  }
  // Pages are held until the whole reply is built: give back what the texts did not use.
  if (page.text_.capacity() > page.text_.size() + page.text_.size() / 4) page.text_.shrink_to_fit();
  return page;
}

std::vector<Kline> KlineList::toVector() const {
  std::vector<Kline> out;
  out.reserve(count_);
  forEach([&](const Kline& k) { out.push_back(k); });
  return out;
}

void KlineList::prepend(KlinePage page) {
  count_ += page.size();
  pages_.push_back(std::move(page));
}

void KlineList::cutTo(size_t n) {
  // The newest klines sit at the front of pages_.
  size_t excess = count_ > n ? count_ - n : 0;
  for (auto& page : pages_) {
    if (excess == 0) break;
    size_t drop = std::min(excess, page.size());
    page.dropNewest(drop);
    excess -= drop;
    count_ -= drop;
  }
  std::erase_if(pages_, [](const KlinePage& p) { return p.empty(); });
}

Result<KlineList> fetchKlinePages(int64_t limit, int64_t nowMs, const PageRequest& request,
                                  const Sleeper& sleep) {
  KlineList gathered;
  if (limit < 1) return gathered;
  if (limit > kMaxKlineCount) {
    VLOG(fmt::format("K线数量 {} 超过上限, 按 {} 根获取", limit, kMaxKlineCount));
    limit = kMaxKlineCount;
  }
  int64_t remaining = limit;
  int64_t endTime = nowMs;
  while (remaining > 2) {
    auto body = request(std::min(remaining, kMaxPage), endTime);
    if (!body) return fail("获取K线失败: " + body.error());
    auto page = parseKlinePage(*body);
    if (!page) return fail("获取K线失败: " + page.error());
    if (page->received() == 0) break;
    const int64_t firstOpen = page->firstOpenTime();
    // The newest kline of the first page is the bar still forming (unless it was left out).
    if (remaining == limit && !page->newestLeftOut()) page->dropNewest(1);
    const auto kept = static_cast<int64_t>(page->size());
    gathered.prepend(std::move(*page));
    remaining -= kept;
    if (remaining > 0) sleep(kPagePause);
    VLOG(fmt::format("已获取 {} 根K线，剩余 {} 根", gathered.size(), remaining));
    // An answer that does not reach back before the end time asked for would page for ever,
    // and nothing opens before the earliest time there is (compared before subtracting).
    if (firstOpen > endTime || firstOpen == std::numeric_limits<int64_t>::min()) break;
    endTime = firstOpen - 1;
  }
  if (gathered.size() > static_cast<uint64_t>(limit)) gathered.cutTo(static_cast<size_t>(limit));
  return gathered;
}

void appendKlineRecords(std::string& out, const KlineList& klines, std::string_view tag,
                        std::string_view symbol, std::string_view interval, int64_t tzOffset) {
  // Everything before the bar time is the same for every record.
  std::string prefix;
  prefix.reserve(tag.size() + symbol.size() + 24);
  prefix += ';';
  prefix += tag;
  prefix += '_';
  prefix += symbol;
  prefix += ',';
  prefix += std::to_string(unitToSeconds(interval) / 60);
  prefix += ',';

  size_t total = out.size();
  klines.forEach([&](const Kline& k) {
    total += prefix.size() + decimalDigits(k.closeTime / 1000 + tzOffset + 1) + 1 + k.ohlcv.size();
  });
  out.reserve(total);

  klines.forEach([&](const Kline& k) {
    out += prefix;
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, k.closeTime / 1000 + tzOffset + 1);
    out.append(buf, res.ptr);
    out += ',';
    out += k.ohlcv;
  });
}

KlineFetcher::KlineFetcher(std::shared_ptr<exchange::Client> spot,
                           std::shared_ptr<exchange::Client> future,
                           std::shared_ptr<exchange::Client> delevery)
    : Spotclient(std::move(spot)),
      Futureclient(std::move(future)),
      Deleveryclient(std::move(delevery)),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

KlineFetcher NewKlineFetcher(std::shared_ptr<exchange::Client> Spotclient,
                             std::shared_ptr<exchange::Client> Futureclient,
                             std::shared_ptr<exchange::Client> Deleveryclient) {
  return KlineFetcher(std::move(Spotclient), std::move(Futureclient), std::move(Deleveryclient));
}

Result<KlineList> KlineFetcher::fetch(const std::shared_ptr<exchange::Client>& client,
                                      std::string_view path, const std::string& symbol,
                                      const std::string& interval, int64_t limit) const {
  if (!client) {
    if (limit <= 2) return KlineList{};
    return fail("获取K线失败: exchange client not configured");
  }
  auto request = [&](int64_t pageSize, int64_t endTime) -> Result<std::string> {
    exchange::Request req;
    req.method = "GET";
    req.path = std::string(path);
    req.params = {{"symbol", symbol},
                  {"interval", interval},
                  {"limit", std::to_string(pageSize)},
                  {"endTime", std::to_string(endTime)}};
    req.auth = exchange::Auth::None;
    return client->call(req);
  };
  return fetchKlinePages(limit, exchange::nowMillis(), request, sleep_);
}

Result<KlineList> KlineFetcher::FetchHistoricalKlines_Spot(const std::string& symbol,
                                                           const std::string& interval,
                                                           int64_t limit) const {
  return fetch(Spotclient, familyRow(Family::Spot).klinesPath, symbol, interval, limit);
}

Result<KlineList> KlineFetcher::FetchHistoricalKlines_Future(const std::string& symbol,
                                                             const std::string& interval,
                                                             int64_t limit) const {
  return fetch(Futureclient, familyRow(Family::Futures).klinesPath, symbol, interval, limit);
}

Result<KlineList> KlineFetcher::FetchHistoricalKlines_Delevery(const std::string& symbol,
                                                               const std::string& interval,
                                                               int64_t limit) const {
  return fetch(Deleveryclient, familyRow(Family::Delivery).klinesPath, symbol, interval, limit);
}

}  // namespace qex::market

namespace qex {

namespace {

// Whether the family's klines may be asked for now: no ban of its API stands.
bool klinesMayBeAsked(const Context& ctx, Family family) {
  const auto& client = ctx.client(family);
  return !client || !client->banRefusal("GET", familyRow(family).klinesPath);
}

// A command that failed only because its API is banned waits for the ban's end; the reply for
// the terminal, empty when an identical command already waits.
std::string waitForBanEnd(Context& ctx, market::KlineWaits& waits, Family family, std::string text,
                          std::string failure) {
  const std::string logged = text;
  auto added = waits.add({std::move(text), family, failure});
  if (added.dropped) {
    const std::string answer = added.dropped->failure + "; not tried again: " +
                               std::to_string(market::KlineWaits::kCapacity) +
                               " newer kline commands wait for the ban to end";
    VLOG(std::string_view(answer).substr(0, 500));
    ctx.sendmsg2qexo(answer);
  }
  if (!added.waits) {
    VLOG(logged, "already waits for the ban to end; answered once it is over");
    return {};
  }
  VLOG(logged, "waits for the ban to end instead of being tried again meanwhile");
  return failure;
}

}  // namespace

void releaseWaitingKlines(Context& ctx, market::KlineWaits& waits) {
  if (waits.size() == 0) return;
  waits.release([&](Family family) { return klinesMayBeAsked(ctx, family); },
                [&](const std::string& text) {
                  if (!ctx.cmdq.Enqueue(text)) return false;
                  VLOG(text, "back in the command queue: the ban is over");
                  return true;
                });
}

std::string GetKline(Context& ctx, market::KlineWaits& waits,
                     const std::vector<std::string>& splitStr) {
  VLOG(bracketed(splitStr));
  if (splitStr.size() < 5) return "CTP#KLINE=";
  const std::string& tag = splitStr[1];
  const std::string& symbol = splitStr[2];
  const std::string& interval = splitStr[3];
  const int64_t count = parseDecimal(splitStr[4]).value_or(0);

  auto fetcher = market::NewKlineFetcher(ctx.Spotclient, ctx.Futureclient, ctx.Deleveryclient);
  Result<market::KlineList> klines = market::KlineList{};
  const std::optional<Family> family = familyOfTag(tag);
  if (!family) return "CTP#KLINE=";
  switch (*family) {
    case Family::Spot:
      klines = fetcher.Fetch_N_Klines_Spot(symbol, interval, count);
      break;
    case Family::Futures:
      klines = fetcher.Fetch_N_Klines_Future(symbol, interval, count);
      break;
    case Family::Delivery:
      klines = fetcher.Fetch_N_Klines_Delevery(symbol, interval, count);
      break;
  }

  const std::string fields = tag + "," + symbol + "," + interval + "," + splitStr[4];
  if (!klines) {
    std::string failure = "CTP#MSG=error in getkline " + fields + "error=" + klines.error();
    if (!klinesMayBeAsked(ctx, *family)) {
      return waitForBanEnd(ctx, waits, *family, "KLINE," + fields, std::move(failure));
    }
    // Tried again when the scheduler reaches it; a full queue drops it.
    (void)ctx.cmdq.Enqueue("KLINE," + fields);
    return failure;
  }
  std::string reply = "CTP#KLINE=";
  market::appendKlineRecords(reply, *klines, tag, symbol, interval, ctx.timezone_offset);
  return reply;
}

}  // namespace qex
