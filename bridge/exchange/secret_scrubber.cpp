#include "bridge/exchange/secret_scrubber.h"

#include <algorithm>

namespace qex::exchange {
namespace {

// The Base64 body of a PEM block (marker lines and line breaks dropped); other texts as given.
std::string keyBody(std::string_view secret) {
  if (secret.substr(0, 5) != "-----") return std::string(secret);
  std::string body;
  size_t pos = 0;
  while (pos < secret.size()) {
    size_t end = secret.find('\n', pos);
    if (end == std::string_view::npos) end = secret.size();
    std::string_view line = secret.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "-----") body += line;
    pos = end + 1;
  }
  return body;
}

}  // namespace

SecretScrubber::SecretScrubber(std::string_view apiKey, std::string_view secret) {
  for (std::string key : {std::string(apiKey), keyBody(secret)}) {
    if (key.empty()) continue;
    if (key.size() < kPiece) {
      shortKeys_.push_back(std::move(key));
      continue;
    }
    for (size_t i = 0; i + kPiece <= key.size(); ++i) pieces_.insert(key.substr(i, kPiece));
  }
}

std::vector<std::pair<size_t, size_t>> SecretScrubber::quoted(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> found;
  auto mark = [&](size_t begin, size_t end) {
    if (!found.empty() && begin <= found.back().second) {
      found.back().second = std::max(found.back().second, end);
    } else {
      found.emplace_back(begin, end);
    }
  };
  std::vector<std::pair<size_t, size_t>> whole;
  for (const std::string& key : shortKeys_) {
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      whole.emplace_back(at, at + key.size());
    }
  }
  std::sort(whole.begin(), whole.end());
  auto nextWhole = whole.begin();
  // Both kinds of match are marked in the order they start, so that neighbours merge.
  auto markWholeUpTo = [&](size_t i) {
    for (; nextWhole != whole.end() && nextWhole->first <= i; ++nextWhole) {
      mark(nextWhole->first, nextWhole->second);
    }
  };
  if (!pieces_.empty() && text.size() >= kPiece) {
    for (size_t i = 0; i + kPiece <= text.size(); ++i) {
      markWholeUpTo(i);
      if (pieces_.find(text.substr(i, kPiece)) != pieces_.end()) mark(i, i + kPiece);
    }
  }
  markWholeUpTo(std::string_view::npos);
  return found;
}

std::string SecretScrubber::scrub(std::string text) const {
  const auto found = quoted(text);
  if (found.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const auto& [begin, end] : found) {
    out.append(text, from, begin - from);
    out += kSecretPlaceholder;
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

bool SecretScrubber::quotesSecret(std::string_view text) const {
  return !quoted(text).empty();
}

}  // namespace qex::exchange
