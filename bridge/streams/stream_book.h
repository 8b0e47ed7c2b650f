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
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qex::streams {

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
  };
  Kind kind = Kind::Log;
  LinkId link = 0;
  SubId sub = 0;
  uint64_t id = 0;
  bool raw = false;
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

  // The subscriptions an event of `name` on `link` goes to; null when none.
  const std::vector<SubId>* routes(LinkId link, std::string_view name) const;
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

  std::map<LinkId, Link> links_;
  LinkId nextLink_ = 1;
  int cap_ = 1;
};

// 2*ceil(log2 n): the openings a refused address of n names may take to find its bad ones.
int splitAttempts(std::size_t names);

}  // namespace qex::streams
