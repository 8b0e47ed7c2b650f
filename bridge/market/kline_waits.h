// Kline commands that wait for the end of a ban. A "KLINE" that fails only because the
// exchange bans its API would fail again at once each time the scheduler reached it in cmdq,
// for as long as the ban lasts (a 418 may last days), taking a query slot and sending the
// terminal a message every time. Such a text leaves cmdq for this list instead: it spends no
// slot while it waits, and when the ban is over it goes back to the tail of cmdq, where it is
// served at the normal pace and under the weight gate. Only the scheduler's thread touches it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "bridge/core/markets.h"

namespace qex::market {

class KlineWaits {
 public:
  static constexpr size_t kCapacity = 20;

  struct Waiting {
    std::string text;     // the command, as it goes back to cmdq
    Family family;        // whose ban it waits for
    std::string failure;  // the message the terminal had when it began to wait
  };

  // What adding did: whether the text now waits (false: an identical one already does), and
  // the oldest, which left to make room, to be answered.
  struct Added {
    bool waits = false;
    std::optional<Waiting> dropped;
  };
  Added add(Waiting waiting);

  // Moves the texts whose family may be asked again, oldest first, through `enqueue`; one
  // that `enqueue` refuses (cmdq full) and everything after it wait for the next call, so
  // their order holds. Texts of a family still banned stay.
  void release(const std::function<bool(Family)>& mayAsk,
               const std::function<bool(const std::string&)>& enqueue);

  size_t size() const { return waiting_.size(); }

 private:
  std::deque<Waiting> waiting_;
};

}  // namespace qex::market
