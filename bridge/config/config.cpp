#include "bridge/config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/ini_reader.h"
#include "common/record_fields.h"
#include "platform/os.h"

namespace qex {
namespace {

// The [endpoints] keys that name one address each (ca_file among them).
struct EndpointKey {
  std::string_view name;
  std::string exchange::Endpoints::*field;
};

const EndpointKey kEndpointKeys[] = {
    {"spot", &exchange::Endpoints::spot},
    {"futures", &exchange::Endpoints::futures},
    {"delivery", &exchange::Endpoints::delivery},
    {"spot_stream", &exchange::Endpoints::spotStream},
    {"futures_stream", &exchange::Endpoints::futuresStream},
    {"delivery_stream", &exchange::Endpoints::deliveryStream},
    {"ca_file", &exchange::Endpoints::caFile},
};

// What [endpoints] says, before the environment's addresses are filled in.
struct EndpointsSection {
  std::string environment;
  exchange::Endpoints explicitKeys{exchange::Environment::Production, "", "", "", "", "", "", ""};
};

// A whole number of milliseconds within the fast mode's limits, or 0 for none.
void applyFastPoll(VexilConfig& cfg, const std::string& v) {
  cfg.fastPoll = std::chrono::milliseconds(0);
  cfg.fastPollError.clear();
  const bool digits = !v.empty() && v.size() <= 9 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long value = digits ? std::stol(v) : -1;
  if (v.empty() || value == 0) return;
  if (value >= kFastPollMin && value <= kFastPollMax) {
    cfg.fastPoll = std::chrono::milliseconds(value);
    return;
  }
  cfg.fastPollError = "[orders] fast_poll_ms=" + v + " refused: it must be a whole number of " +
                      "milliseconds from " + std::to_string(kFastPollMin) + " to " +
                      std::to_string(kFastPollMax) + " (0 or empty: off); orders keep the " +
                      "default pacing";
}

void apply(VexilConfig& cfg, EndpointsSection& endpoints, const IniEntry& e) {
  const std::string_view s(e.section), n(e.name);
  const std::string& v = e.value;
  if (s == "config") {
    if (n == "apikey") cfg.apikey = v;
    if (n == "secretkey") cfg.secretkey = v;
  } else if (s == "endpoints") {
    // A missing or empty key keeps the environment's value.
    if (n == "environment") endpoints.environment = v;
    if (v.empty()) return;
    for (const EndpointKey& key : kEndpointKeys) {
      if (n == key.name) endpoints.explicitKeys.*key.field = v;
    }
  } else if (s == "streams") {
    if (n == "connect_budget") {
      // A positive whole number in plain digits; anything else keeps the default.
      const bool digits =
          !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
      const int budget = digits ? std::stoi(v) : 0;
      if (budget > 0) {
        cfg.connectBudget = budget;
        cfg.connectBudgetRefusal.clear();
      } else {
        cfg.connectBudgetRefusal = "config.ini: [streams] connect_budget=" + v +
                                   " is not a positive whole number; the default " +
                                   std::to_string(VexilConfig{}.connectBudget) +
                                   " connection attempts per 5 minutes stays";
        cfg.connectBudget = VexilConfig{}.connectBudget;
      }
    }
    if (n == "per_connection") {
      const bool digits =
          !v.empty() && v.size() <= 4 && v.find_first_not_of("0123456789") == std::string::npos;
      const int streams = digits ? std::stoi(v) : 0;
      if (streams >= kPerConnectionMin && streams <= kPerConnectionMax) {
        cfg.perConnection = streams;
        cfg.perConnectionRefusal.clear();
      } else {
        cfg.perConnectionRefusal =
            "config.ini: [streams] per_connection=" + visibleText(v) +
            " is not a whole number from " + std::to_string(kPerConnectionMin) + " to " +
            std::to_string(kPerConnectionMax) + "; the default " +
            std::to_string(kPerConnectionDefault) + " streams per connection stays";
        cfg.perConnection = kPerConnectionDefault;
      }
    }
  } else if (s == "orders") {
    if (n == "spot_broker_tag") cfg.spotBrokerTag = v;
    if (n == "futures_broker_tag") cfg.futuresBrokerTag = v;
    if (n == "fast_poll_ms") applyFastPoll(cfg, v);
  }
}

// One line of a text: its content and its own line end ("\r\n", "\n" or none at the end).
struct Line {
  std::string_view content;
  std::string_view end;
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({text, {}});
      break;
    }
    const bool cr = nl > 0 && text[nl - 1] == '\r';
    lines.push_back({text.substr(0, cr ? nl - 1 : nl), text.substr(cr ? nl - 1 : nl, cr ? 2 : 1)});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<VexilConfig> readConfig(const std::string& path) {
  // The path is UTF-8; the platform's reader keeps folders with Chinese names reachable.
  auto text = os::readWholeFile(path);
  if (!text) return fail(text.error());
  auto entries = parseIni(*text);
  if (!entries) return fail(path + ": " + entries.error());
  VexilConfig cfg;
  EndpointsSection endpoints;
  for (const auto& e : *entries) apply(cfg, endpoints, e);
  auto environment = exchange::parseEnvironment(endpoints.environment);
  if (!environment) return fail(path + ": " + environment.error());
  cfg.endpoints = exchange::endpointsFor(*environment);
  // Explicit keys still move single addresses, in either environment.
  for (const EndpointKey& key : kEndpointKeys) {
    const std::string& value = endpoints.explicitKeys.*key.field;
    if (!value.empty()) cfg.endpoints.*key.field = value;
  }
  return cfg;
}

std::string withConfigValue(std::string_view text, std::string_view name, std::string_view value,
                            std::string_view lineEnd) {
  using ini_detail::trim;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = text.substr(0, kBom.size()) == kBom;
  if (bom) text.remove_prefix(kBom.size());
  const std::vector<Line> lines = splitLines(text);
  if (!lines.empty() && !lines.front().end.empty()) lineEnd = lines.front().end;

  // Where [config] starts and the last line that sets name in it.
  std::string_view section;
  std::ptrdiff_t header = -1, target = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i].content);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      section = trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      if (section == "config" && header < 0) header = static_cast<std::ptrdiff_t>(i);
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (section == "config" && sep != std::string_view::npos && trim(line.substr(0, sep)) == name) {
      target = static_cast<std::ptrdiff_t>(i);
    }
  }

  std::string out(bom ? kBom : "");
  const auto setting = [](std::string_view key) { return std::string(key) + "="; };
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (static_cast<std::ptrdiff_t>(i) == target) {
      const std::string_view content = line.content;
      const size_t sep = content.find_first_of("=:");
      const std::string_view rest = content.substr(sep + 1);
      const std::string_view kept = ini_detail::cutInlineComment(rest);
      const std::string_view comment = rest.substr(kept.size());
      size_t lead = 0;
      while (lead < kept.size() && ini_detail::isBlank(kept[lead])) ++lead;
      out.append(content.substr(0, sep + 1));
      out.append(kept.substr(0, lead));
      out.append(value);
      if (!comment.empty()) out.append(" ").append(comment);
      out.append(line.end);
      continue;
    }
    out.append(line.content);
    if (static_cast<std::ptrdiff_t>(i) == header && target < 0) {
      out.append(line.end.empty() ? lineEnd : line.end);
      out.append(setting(name)).append(value);
      // The header was the last line without a line end: so is the added line.
      if (!line.end.empty()) out.append(line.end);
      continue;
    }
    out.append(line.end);
  }
  if (header < 0) {
    if (!lines.empty() && lines.back().end.empty()) out.append(lineEnd);
    out.append("[config]").append(lineEnd);
    for (std::string_view key : {std::string_view("apikey"), std::string_view("secretkey")}) {
      if (key != name) out.append(setting(key)).append(lineEnd);
    }
    out.append(setting(name)).append(value).append(lineEnd);
  }
  return out;
}

}  // namespace qex
