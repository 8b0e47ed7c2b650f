// The messages on a stream connection beside the events themselves: what a message from the
// exchange is (an event of a named stream, the answer to a control message, a notice of the
// connection, something else), and the control messages vexil sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qex::streams {

struct ConnectionMessage {
  enum class Kind {
    Event,       // {"stream":"<name>","data":<event>}: stream and data set
    Unreadable,  // not readable JSON; stream set when its start names one
    Answer,      // {"result":...,"id":n}, or an error answer with refusal set
    Shutdown,    // {"e":"serverShutdown",...}, wrapped or not: the exchange ends the connection
    Other,       // anything else
  };
  Kind kind = Kind::Other;
  std::string stream;
  std::string_view data;     // the event, inside the message
  std::size_t readable = 0;  // bytes readable from data.data()
  uint64_t id = 0;
  std::string refusal;  // "code 2: Invalid request: invalid stream"; empty for a success
  std::string error;    // why an unreadable message could not be read
};

// What a message read from a combined connection is. At least `readable` bytes may be read
// from message.data() (at least message.size() + 64).
ConnectionMessage readConnectionMessage(std::string_view message, std::size_t readable);

// Whether a message from a one-stream connection is the exchange's disconnection notice.
bool isShutdownNotice(std::string_view message, std::size_t readable);

// Where an event stands in its stream's order: an aggregate trade by its id "a", a kline by
// its open time "t" (with its close time "T" and whether it has closed, "x"). Kind None for
// anything else, or an event without them.
struct EventMark {
  enum class Kind { None, Trade, Kline };
  Kind kind = Kind::None;
  int64_t id = 0;       // "a", or the kline's "t"
  int64_t close = 0;    // the kline's "T"
  bool closed = false;  // the kline's "x"
};
// At least `readable` bytes may be read from event.data() (at least event.size()).
EventMark readEventMark(std::string_view event, std::size_t readable);

// {"method":"SUBSCRIBE","params":[...],"id":n}, written by the JSON writer.
std::string subscribeMessage(const std::vector<std::string>& names, uint64_t id);

// How long a control message of ours may be. The exchange's stream hosts read a client's
// message in pieces of 4,096 bytes and leave a longer one unanswered.
inline constexpr std::size_t kControlMessageMax = 3000;

// The length a name adds to a subscribe message.
std::size_t subscribeCost(std::string_view name);

}  // namespace qex::streams
