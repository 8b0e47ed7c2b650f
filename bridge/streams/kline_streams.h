// Live closed klines: the "WSKLINE" command.
#pragma once
#include <string>
namespace qex {
// Starts one stream per element of the ";"-list and returns at once with the reply.
std::string wsklines(const std::string& list);
}  // namespace qex
