// Live aggregate-trade prices: the "WSPRICE" command.
#pragma once
#include <string>
namespace qex {
// Starts one stream per element of the ";"-list and returns at once with the reply.
std::string wsprice(const std::string& list);
}  // namespace qex
