#include "bridge/check/rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "bridge/config/config.h"
#include "common/text.h"

namespace qex::check {
namespace {

constexpr size_t kVerdictWidth = 6;

// Isolated margin reaches spot only through cross margin (the exchange has no direct transfer).
constexpr const char* kCrossNotEnabledHint =
    "not enabled for this account or key; if you trade it, or move isolated margin to spot "
    "(ISOMARGIN2SPOTDUST goes through cross margin), open it at the exchange (a key made "
    "before the account was opened needs renewing)";

// What to do about the refusals traders meet most. notEnabled: the code means the account
// kind was never opened, which is fine for someone who does not trade it.
struct CodeHint {
  int64_t code;
  bool notEnabled;
  const char* hint;
};

constexpr CodeHint kCodeHints[] = {
    {-1021, false,
     "the computer's clock is off by more than the exchange allows: synchronise it with "
     "internet time, then try again"},
    {-1022, false,
     "secretkey is not the private key whose public key is registered with this API key: "
     "copy the matching key, or register this key's public key"},
    {-2014, false,
     "apikey is malformed: copy it again from the exchange's API management page (64 letters "
     "and digits, no blanks)"},
    {-2015, false,
     "the exchange refuses this key: check that it still exists, that this computer's IP "
     "address is in its allowed list, and that reading is enabled for it"},
    {-1002, false, "the key is not allowed this call: enable the permission for it"},
    {-1003, false, "too many requests from this IP address: wait a minute, then try again"},
    {-3003, true, kCrossNotEnabledHint},
    {-11001, true, kNotEnabledHint},
};

const CodeHint* findCodeHint(int64_t code) {
  for (const auto& h : kCodeHints)
    if (h.code == code) return &h;
  return nullptr;
}

// Where the UTF-8 character after the one at pos starts.
size_t nextCharacter(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Columns a text takes: one per character (the rows' texts are Latin).
size_t textColumns(std::string_view text) {
  size_t columns = 0;
  for (size_t pos = 0; pos < text.size(); pos = nextCharacter(text, pos)) ++columns;
  return columns;
}

const char* verdictText(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "ok";
    case Verdict::Warn:
      return "WARN";
    case Verdict::Fail:
      return "FAIL";
    case Verdict::Skip:
      return "skip";
    case Verdict::Info:
      return "info";
  }
  return "?";
}

// text on one line of width columns: cut at the last blank that leaves room for "...".
std::string oneLine(const std::string& text, size_t width) {
  if (textColumns(text) <= width) return text;
  constexpr std::string_view kCut = "...";
  std::string line = wrapText(text, width - kCut.size()).front();
  return line + std::string(kCut);
}

}  // namespace

std::string formatRows(const std::vector<Row>& rows, std::string_view firstColumn) {
  size_t nameWidth = std::max<size_t>(5, textColumns(firstColumn));
  for (const auto& r : rows) nameWidth = std::max(nameWidth, textColumns(r.name));
  const size_t detailColumn = nameWidth + 2 + kVerdictWidth + 2;
  const size_t detailWidth = kTableColumns > detailColumn + 20 ? kTableColumns - detailColumn : 20;
  const auto pad = [](std::string text, size_t width) {
    const size_t columns = textColumns(text);
    if (columns < width) text.append(width - columns, ' ');
    return text;
  };
  // Lines after the first go under the first, at indent.
  const auto block = [](const std::vector<std::string>& lines, size_t indent) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.append(indent, ' ');
      out += lines[i] + "\n";
    }
    return out;
  };
  std::string out =
      pad(std::string(firstColumn), nameWidth) + "  " + pad("RESULT", kVerdictWidth) + "  DETAIL\n";
  for (const auto& r : rows) {
    const bool attention = r.verdict == Verdict::Warn || r.verdict == Verdict::Fail;
    out += pad(r.name, nameWidth) + "  " + pad(verdictText(r.verdict), kVerdictWidth) + "  ";
    // A row that needs nothing done keeps to its one line.
    out += attention ? block(wrapText(r.detail, detailWidth), detailColumn)
                     : oneLine(r.detail, detailWidth) + "\n";
    if (!r.hint.empty() && attention) {
      constexpr std::string_view kHint = "hint: ";
      out += std::string(detailColumn, ' ') + std::string(kHint) +
             block(wrapText(r.hint, detailWidth - kHint.size()), detailColumn + kHint.size());
    }
  }
  return out;
}

std::string formatRun(const Run& run, std::string_view firstColumn) {
  std::string out = formatRows(run.rows, firstColumn) + "\n";
  for (const std::string& closing : run.closing) {
    for (const std::string& line : wrapText(closing, kTableColumns)) out += line + "\n";
  }
  return out;
}

std::vector<std::string> wrapText(std::string_view text, size_t width) {
  width = std::max<size_t>(width, 1);
  std::vector<std::string> lines(1);
  const auto room = [&] { return width - textColumns(lines.back()); };
  while (!text.empty()) {
    const size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    if (word.empty()) continue;
    const size_t columns = textColumns(word);
    const size_t needed = columns + (lines.back().empty() ? 0 : 1);
    if (needed <= room()) {
      if (!lines.back().empty()) lines.back() += ' ';
      lines.back() += word;
      continue;
    }
    if (!lines.back().empty()) lines.emplace_back();
    // A word longer than a line (an address, say) is broken after the last of its own
    // separators that fits, so that each piece reads whole; without one, where the line ends.
    while (textColumns(word) > width) {
      size_t cut = 0;
      for (size_t n = 0; n < width; ++n) cut = nextCharacter(word, cut);
      const size_t separator = word.substr(0, cut).find_last_of("/?&,.");
      if (separator != std::string_view::npos && separator + 1 >= cut / 2) cut = separator + 1;
      lines.back() = std::string(word.substr(0, cut));
      lines.emplace_back();
      word.remove_prefix(cut);
    }
    lines.back() = std::string(word);
  }
  return lines;
}

void shareCauses(std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> firsts;  // cause, row
  for (Row& row : rows) {
    if (row.cause.empty() || (row.verdict != Verdict::Warn && row.verdict != Verdict::Fail)) {
      continue;
    }
    const auto first = std::find_if(firsts.begin(), firsts.end(),
                                    [&](const auto& f) { return f.first == row.cause; });
    if (first == firsts.end()) {
      firsts.emplace_back(row.cause, row.name);
      continue;
    }
    row.detail = "same cause as " + first->second;
    row.hint.clear();
  }
}

void runAndExit(std::string_view intro, std::string_view firstColumn,
                const std::function<Run()>& run) {
  std::fputs((std::string(intro) + "\n\n").c_str(), stdout);
  std::fflush(stdout);
  const Run done = run();
  std::fputs(formatRun(done, firstColumn).c_str(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // Stream tasks may still be reading; they end with the process.
  std::_Exit(done.status);
}

std::optional<int64_t> errorCode(std::string_view text) {
  constexpr std::string_view kPrefix = "<APIError> code=";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const size_t end = text.find(',');
  if (end == std::string_view::npos) return std::nullopt;
  char* stop = nullptr;
  const std::string number(text.substr(0, end));
  const long long code = std::strtoll(number.c_str(), &stop, 10);
  if (stop == number.c_str() || *stop != '\0') return std::nullopt;
  return code;
}

bool mentionsTls(std::string_view text) {
  const std::string lower = lowerAscii(text);
  return lower.find("ssl") != std::string::npos || lower.find("certificate") != std::string::npos ||
         lower.find("tls") != std::string::npos || lower.find("ca file") != std::string::npos;
}

std::string hostOf(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

std::string hostNameOf(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    const size_t close = url.find(']');
    return lowerAscii(url.substr(1, close == std::string_view::npos ? url.size() : close - 1));
  }
  return lowerAscii(url.substr(0, url.find(':')));
}

std::string shownHostName(std::string_view url) {
  const std::string host = hostNameOf(url);
  if (host.empty()) return "no host";
  return mayShowConfigText(host) ? host : "a host not shown (it may be part of a key)";
}

std::string pathOf(std::string_view url) {
  const std::string host = hostOf(url);
  const size_t at = url.find(host);
  return std::string(url.substr(at == std::string_view::npos ? 0 : at + host.size()));
}

std::string failureCause(std::string_view error, std::string_view url) {
  if (auto code = errorCode(error)) {
    if (*code == -2014 || *code == -2015 || *code == -1022) return "the key refused";
    if (*code == -1021) return "the clock";
    return {};
  }
  if (startsWith(error, "<APIError>")) return {};
  return (mentionsTls(error) ? "certificate refused by " : "no answer from ") + hostOf(url);
}

std::string hintForFailure(std::string_view error) {
  if (auto code = errorCode(error)) {
    if (const CodeHint* h = findCodeHint(*code)) return h->hint;
    return "see the exchange's list of error codes for code " + std::to_string(*code);
  }
  if (error.substr(0, 10) == "<APIError>") return "the exchange answered with an error";
  return mentionsTls(error) ? kTlsHint : kTransportHint;
}

NotEnabled notEnabledCode(int64_t code) {
  const CodeHint* h = findCodeHint(code);
  if (h == nullptr || !h->notEnabled) return {};
  return {true, h->hint};
}

std::string withoutRepeatedParts(const std::string& text) {
  constexpr std::string_view kSeparator = ": ";
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const size_t at = rest.find(kSeparator);
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSeparator.size());
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::find(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i), parts[i]) !=
        parts.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (!out.empty()) out += kSeparator;
    out += parts[i];
  }
  return out;
}

std::string secondsText(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace qex::check
