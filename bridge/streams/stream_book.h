// A family's stream bookkeeping: which stream names go on which connection, the SUBSCRIBE
// messages sent for them, what each answer (or its absence) does, and what each
// subscription hears when its connection ends. No I/O, no threads, no clock: each call takes
// one event and returns the actions the caller carries out. One state per stream name on a
// connection. Not thread-safe: the hub (stream_hub.h) calls it under its lock, from the
// command's thread (place) and from the connections' reading tasks (everything else).
//
// Rules kept here:
// - per_connection 1: every subscription opens a connection of its own ("raw"). Otherwise a
//   name goes to the connection that carries it, then to one with room, then to a new one;
//   a new connection takes names into its opening address while they fit, later ones wait
//   for a SUBSCRIBE.
// - A name that cannot fit one control message or one opening address is refused at once.
// - Every SUBSCRIBE is answered or ends: one unanswered after the answer limit has its names
//   placed once more, in the address of a new connection (whose failure then fails them); a
//   late answer is logged once.
// - One refused name fails only itself: a refused SUBSCRIBE of several names sends each
//   again alone; an opening of n names refused by HTTP is tried again in halves, at most
//   2*ceil(log2 n) more openings; a name refused alone fails.
// - Renewal (renew()): a shared connection near its end is replaced before it ends. The
//   replacement carries the same names, and those still waiting for a SUBSCRIBE or its answer
//   with their subscriptions; names asked for meanwhile go on it. Each name's
//   subscriptions move to it when it acknowledges the name. While both deliver, each event is
//   judged once per name (admit()): a trade is taken when its id is later than the last one
//   taken, a closed kline when its open time is later than the last one forwarded; outside
//   the overlap nothing is refused. The old connection closes when, for every name, the
//   replacement's first id is not later than the old one's last + 1 (the feeds have met), or
//   at retireDue() (kRetireAfter after the replacement acknowledged every name). A
//   replacement that does not open fails the subscriptions waiting on it; the old
//   connection's stay and end with it. A kline subscription whose next closed kline after a
//   renewal does not follow the last one forwarded ends: it missed a kline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/streams/stream_messages.h"

namespace qex::streams {

// How long an old connection may deliver beside its replacement once the replacement has
// acknowledged all its names.
inline constexpr int64_t kRetireAfterMs = 60000;

using LinkId = uint64_t;  // a connection, from 1 on
using SubId = uint64_t;   // a subscription, chosen by the caller

struct BookAction {
  enum class Kind {
    Open,     // start connection `link` at the address of `names` (raw: /ws/<name>); `count`
              // subscriptions wait on it
    Flush,    // `link` has names waiting: compose() at the pacing's next slot
    Watch,    // SUBSCRIBE `id` went out on `link`: call answerDue() after the answer limit
    Deliver,  // `sub` delivers from now on
    Fail,     // `sub` could not open: `text`
    End,      // `sub`'s stream ended: `text`
    Close,    // close `link`: `text`
    Log,      // a log line: `text`
    Ignored,  // a message of no use: `text` logged once per connection, then counted
    Retire,   // `link`'s replacement carries its names: call retireDue(link) after kRetireAfter
  };
  Kind kind = Kind::Log;
  LinkId link = 0;
  SubId sub = 0;
  uint64_t id = 0;
  bool raw = false;
  bool renewal = false;  // an Open that renews a connection
  std::size_t count = 0;
  std::vector<std::string> names;
  std::string text;
};
using BookActions = std::vector<BookAction>;

struct BookRequest {
  SubId sub = 0;
  std::string name;
};

class StreamBook {
 public:
  // Places subscriptions asked for together at `cap` streams per connection.
  BookActions place(const std::vector<BookRequest>& requests, int cap);
  // The connection stands: its address's subscriptions deliver.
  BookActions opened(LinkId link);
  // The connection could not open; `refusedByHttp`: the exchange answered the opening
  // request with a refusal that a bad name can cause.
  BookActions openFailed(LinkId link, const std::string& error, bool refusedByHttp);
  // When the pacing lets a control message go: the SUBSCRIBE to send (empty: none).
  std::string compose(LinkId link, BookActions& out);
  // An answer to control message `id`; `refusal` empty for a success.
  BookActions answered(LinkId link, uint64_t id, const std::string& refusal);
  // The answer limit of SUBSCRIBE `id` has passed.
  BookActions answerDue(LinkId link, uint64_t id);
  // The connection ended (after opened()).
  BookActions ended(LinkId link, const std::string& error);
  // `sub` ends on its own (the terminal fell behind); a raw connection left with nobody closes.
  BookActions drop(LinkId link, SubId sub, const std::string& error);

  // Replaces `link` (shared and open, not already being replaced) by a new connection that
  // carries the same names; `why` goes in the log line. Nothing when it cannot be replaced.
  BookActions renew(LinkId link, const std::string& why);
  // The replacement has carried `link`'s names long enough: `link` closes.
  BookActions retireDue(LinkId link);

  // The subscriptions an event of `name` on `link` goes to; null when none.
  const std::vector<SubId>* routes(LinkId link, std::string_view name) const;
  // Judges an event of `name` on `link` once for all its subscriptions: the subscriptions it
  // goes to (null when none, or refused as already forwarded); `out` gets what it ends.
  const std::vector<SubId>* admit(LinkId link, std::string_view name, const EventMark& mark,
                                  BookActions& out);
  // The names `link` routes events of.
  std::vector<std::string> routedNames(LinkId link) const;
  // Connections open or opening.
  int links() const { return static_cast<int>(links_.size()); }

 private:
  enum class Phase { Address, Waiting, Asked, Routed };
  struct Name {
    Phase phase = Phase::Waiting;
    std::vector<SubId> subs;     // Routed: delivering; otherwise waiting for the name
    std::vector<SubId> joining;  // Routed: attached at the next compose, on the reading task
    uint64_t askedId = 0;
    bool alone = false;  // goes in a SUBSCRIBE of its own
    bool retry = false;  // placed once more already: not again
    // Renewal: the first and last id (trade id or kline open time) delivered for the name on
    // this connection; whether it came from the connection it replaces; whether its
    // subscriptions went to the replacement; whether the feeds have met.
    int64_t first = -1;
    int64_t last = -1;
    bool carried = false;
    bool handedOver = false;
    bool met = false;
  };
  struct Mark {  // per name: the last trade taken and the last closed kline forwarded
    int64_t trade = -1;
    int64_t klineOpen = -1;
    int64_t klineClose = -1;
    bool gapCheck = false;  // renewed: the next closed kline must follow the last one
  };
  struct Link {
    bool raw = false;
    bool open = false;
    bool flushQueued = false;
    std::vector<std::string> address;
    std::size_t addressLength = 0;
    std::map<std::string, Name, std::less<>> names;
    std::vector<std::string> queue;  // names waiting for compose(), in order
    std::map<uint64_t, std::vector<std::string>> asked;
    std::set<uint64_t> expired;  // ids whose answer came too late to count
    uint64_t nextId = 1;
    std::shared_ptr<int> splitsLeft;  // openings left to a refused address's halves
    LinkId replacedBy = 0;            // being renewed by this connection
    LinkId replaces = 0;              // renews this connection (0 once it has ended)
    bool renewal = false;             // opened to renew a connection: never split
    bool retireAsked = false;
    bool closing = false;
    int unmet = 0;  // renewed: names whose feeds have not met yet
  };
  struct Carried {  // a name with the subscriptions that go with it
    std::string name;
    std::vector<SubId> subs;
    bool retry = false;
  };

  Link* find(LinkId id);
  const Link* find(LinkId id) const;
  LinkId newLink(bool raw);
  void want(LinkId id, Link& link, BookActions& out);  // queues a flush once
  // Opens new connections whose addresses carry `names`, as many as the cap and the address
  // length need, each sharing `splitsLeft` when set.
  void openWith(std::vector<Carried> names, std::shared_ptr<int> splitsLeft, BookActions& out);
  void failAll(Link& link, const std::string& error, BookActions& out);
  // The replacement `id` routes `name`: the old connection's subscriptions of it move there.
  void handOver(LinkId id, Link& link, const std::string& name, BookActions& out);
  // Once the replacement acknowledged every name it carries over: a Retire of the old one.
  void checkAcknowledged(LinkId id, Link& link, BookActions& out);
  // Whether the feeds of `name` have met; the old connection closes when all have.
  void checkMet(LinkId oldId, Link& old, Link& fresh, const std::string& name, BookActions& out);

  std::map<LinkId, Link> links_;
  std::map<std::string, Mark, std::less<>> marks_;
  LinkId nextLink_ = 1;
  int cap_ = 1;
};

// 2*ceil(log2 n): the openings a refused address of n names may take to find its bad ones.
int splitAttempts(std::size_t names);

}  // namespace qex::streams
