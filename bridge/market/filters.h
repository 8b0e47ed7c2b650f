// Trading filters: the "FILTER" command.
#pragma once
#include <string>
#include <vector>
namespace qex {
std::string GetFilter(const std::vector<std::string>& splitStr);
// Forgets the exchange information cached per market (tests only; vexil never clears them).
void resetFilterCachesForTest();
}  // namespace qex
