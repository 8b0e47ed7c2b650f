// Trading filters: the "FILTER" command.
#pragma once
#include <string>
#include <vector>
namespace qex {
std::string GetFilter(const std::vector<std::string>& splitStr);
}  // namespace qex
