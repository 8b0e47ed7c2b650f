// How termsim shows what it receives: time stamps, long texts folded, JSON indented.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace termsim {

// "HH:MM:SS.mmm" in local time.
std::string stamp(std::chrono::system_clock::time_point t);

// Texts longer than `limit` bytes become their first `keep` bytes (never cutting a UTF-8
// character in two) followed by " … (N bytes)".
std::string fold(std::string_view text, size_t limit = 300, size_t keep = 200);

// The JSON value indented by two blanks per level; nullopt when the text is not one
// well-bracketed JSON object or array.
std::optional<std::string> prettyJson(std::string_view json);

// The text as one transcript entry: a "KEY=" followed by JSON is indented when `pretty`,
// everything else (and JSON without `pretty`) folded.
std::string display(std::string_view text, bool pretty);

}  // namespace termsim
