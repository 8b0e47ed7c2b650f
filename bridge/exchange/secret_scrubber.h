// Hides the credentials inside texts that came from outside (the exchange's error texts and
// raw answer bodies) before anything logs, prints or sends them. The exchange quotes the API
// key in some refusals; codes and wording around it must still reach the trader, so only the
// quoted stretch is replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qex::exchange {

// What stands where a key was.
inline constexpr std::string_view kSecretPlaceholder = "[key withheld]";

class SecretScrubber {
 public:
  SecretScrubber() = default;
  // apiKey as configured; secret as configured (the Base64 body) or wrapped as PEM, whose
  // body is then what counts.
  SecretScrubber(std::string_view apiKey, std::string_view secret);

  // The text with every stretch that quotes a key replaced by kSecretPlaceholder: the whole
  // of a key shorter than kPiece, else any run of kPiece or more characters of a key.
  std::string scrub(std::string text) const;

  // True when scrub would change the text.
  bool quotesSecret(std::string_view text) const;

  static constexpr size_t kPiece = 12;

 private:
  // Stretches [begin, end) of text that quote a key, in order and not overlapping.
  std::vector<std::pair<size_t, size_t>> quoted(std::string_view text) const;

  struct PieceHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<std::string> shortKeys_;  // keys shorter than kPiece, matched whole
  // Every kPiece-long piece of the longer keys.
  std::unordered_set<std::string, PieceHash, std::equal_to<>> pieces_;
};

}  // namespace qex::exchange
