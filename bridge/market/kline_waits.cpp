#include "bridge/market/kline_waits.h"

#include <algorithm>

namespace qex::market {

KlineWaits::Added KlineWaits::add(Waiting waiting) {
  Added added;
  const bool known = std::any_of(waiting_.begin(), waiting_.end(),
                                 [&](const Waiting& w) { return w.text == waiting.text; });
  if (known) return added;
  if (waiting_.size() >= kCapacity) {
    added.dropped = std::move(waiting_.front());
    waiting_.pop_front();
  }
  waiting_.push_back(std::move(waiting));
  added.waits = true;
  return added;
}

void KlineWaits::release(const std::function<bool(Family)>& mayAsk,
                         const std::function<bool(const std::string&)>& enqueue) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!mayAsk(it->family)) {
      ++it;
      continue;
    }
    if (!enqueue(it->text)) return;
    it = waiting_.erase(it);
  }
}

}  // namespace qex::market
