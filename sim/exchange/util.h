// Small helpers shared by the simulator's pieces: decimals, form decoding, JSON text, time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exsim {

using Params = std::vector<std::pair<std::string, std::string>>;

// Fixed-point text as the exchange writes it: "43210.12000000".
std::string dec(double v, int decimals);

// Percent-decoding of one form component ("+" is a blank).
std::string urlDecode(std::string_view s);

// Splits an application/x-www-form-urlencoded text into decoded pairs, in order.
Params parseForm(std::string_view s);

// The value of the first pair named `name`, or nullptr.
const std::string* findParam(const Params& p, std::string_view name);

// JSON string literal, quotes included.
std::string jsonStr(std::string_view s);
void appendJsonStr(std::string& out, std::string_view s);

std::string base64Encode(const unsigned char* data, size_t len);
// Returns false on malformed input.
bool base64Decode(std::string_view in, std::string& out);

int64_t wallMs();  // real clock, ms since the epoch
int64_t wallUs();

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Strict decimal parse ("0.001", "12", no exponent, no sign unless allowNeg).
bool parseNumber(std::string_view s, double& out, bool allowNeg = false);
bool parseInt(std::string_view s, int64_t& out);

// Count of decimals in a decimal text ("0.0010" -> 4).
int decimalsOf(std::string_view s);

uint64_t mix64(uint64_t x);

}  // namespace exsim
