// How many streams one stream connection carries ([streams] per_connection): the exchange's
// stream hosts carry up to 1024 on one connection; the default keeps what one lost
// connection ends to 200 subscriptions. 1 is one connection per stream at "<base>/ws/<name>".
#pragma once

#include <cstdint>

namespace qex {

inline constexpr int kPerConnectionDefault = 200;
inline constexpr int kPerConnectionMin = 1;
inline constexpr int kPerConnectionMax = 1024;

// When a shared stream connection is renewed ([streams] max_connection_age_s): the exchange
// ends every connection at 24 hours; 23 h 30 min leaves room for the spread and the pacing.
inline constexpr int64_t kMaxConnectionAgeDefaultS = 84600;
inline constexpr int64_t kMaxConnectionAgeMinS = 1;
inline constexpr int64_t kMaxConnectionAgeMaxS = 86400;

}  // namespace qex
