// How many streams one stream connection carries ([streams] per_connection): the exchange's
// stream hosts carry up to 1024 on one connection; the default keeps what one lost
// connection ends to 200 subscriptions. 1 is one connection per stream at "<base>/ws/<name>".
#pragma once

namespace qex {

inline constexpr int kPerConnectionDefault = 200;
inline constexpr int kPerConnectionMin = 1;
inline constexpr int kPerConnectionMax = 1024;

}  // namespace qex
