#include "bridge/streams/stream_book.h"

#include <algorithm>
#include <utility>

#include "bridge/streams/stream_address.h"
#include "bridge/streams/stream_messages.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex::streams {

namespace {

BookAction action(BookAction::Kind kind, LinkId link) {
  BookAction a;
  a.kind = kind;
  a.link = link;
  return a;
}

void forSub(BookActions& out, BookAction::Kind kind, LinkId link, const std::vector<SubId>& subs,
            const std::string& text = {}) {
  for (SubId sub : subs) {
    BookAction a = action(kind, link);
    a.sub = sub;
    a.text = text;
    out.push_back(std::move(a));
  }
}

void log(BookActions& out, LinkId link, std::string text) {
  BookAction a = action(BookAction::Kind::Log, link);
  a.text = std::move(text);
  out.push_back(std::move(a));
}

// "1 stream", "2 streams".
std::string countOf(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::size_t addressCost(const std::string& name) {
  return encodeStreamName(name).size() + 1;
}

// Why a name can go neither in a control message nor in an opening address; empty when it
// can.
std::string oversize(const std::string& name) {
  if (subscribeMessage({name}, UINT64_MAX).size() > kControlMessageMax ||
      addressCost(name) > kCombinedNamesMax) {
    return "the stream name is too long for the exchange (" + std::to_string(name.size()) +
           " bytes)";
  }
  return {};
}

}  // namespace

int splitAttempts(std::size_t names) {
  int levels = 0;
  for (std::size_t reach = 1; reach < names; reach *= 2) ++levels;
  return 2 * levels;
}

StreamBook::Link* StreamBook::find(LinkId id) {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : &it->second;
}

const StreamBook::Link* StreamBook::find(LinkId id) const {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : &it->second;
}

LinkId StreamBook::newLink(bool raw) {
  const LinkId id = nextLink_++;
  links_[id].raw = raw;
  return id;
}

void StreamBook::want(LinkId id, Link& link, BookActions& out) {
  if (!link.open || link.flushQueued || link.queue.empty()) return;
  link.flushQueued = true;
  out.push_back(action(BookAction::Kind::Flush, id));
}

BookActions StreamBook::place(const std::vector<BookRequest>& requests, int cap) {
  cap_ = std::max(cap, 1);
  BookActions out;
  std::vector<LinkId> fresh;
  std::vector<LinkId> touched;
  for (const BookRequest& r : requests) {
    if (std::string why = oversize(r.name); !why.empty()) {
      forSub(out, BookAction::Kind::Fail, 0, {r.sub}, why);
      continue;
    }
    if (cap_ == 1) {
      const LinkId id = newLink(true);
      Link& link = links_[id];
      link.address.push_back(r.name);
      Name& n = link.names[r.name];
      n.phase = Phase::Address;
      n.subs.push_back(r.sub);
      fresh.push_back(id);
      continue;
    }
    const auto isFresh = [&](LinkId id) {
      return std::find(fresh.begin(), fresh.end(), id) != fresh.end();
    };
    // The stream's own connection first, then room (a new connection's first), then a new
    // one.
    LinkId chosen = 0;
    // A connection being renewed takes no names: its replacement carries them.
    for (auto& [id, link] : links_) {
      if (!link.raw && link.replacedBy == 0 && link.names.count(r.name) > 0) {
        chosen = id;
        break;
      }
    }
    const auto hasRoom = [&](const Link& link) {
      return !link.raw && link.replacedBy == 0 && static_cast<int>(link.names.size()) < cap_;
    };
    for (LinkId id : fresh) {
      if (chosen == 0 && hasRoom(links_[id])) chosen = id;
    }
    for (auto& [id, link] : links_) {
      if (chosen == 0 && hasRoom(link)) chosen = id;
    }
    if (chosen == 0) {
      chosen = newLink(false);
      fresh.push_back(chosen);
    }
    Link& link = links_[chosen];
    auto [it, isNew] = link.names.try_emplace(r.name);
    Name& n = it->second;
    if (!isNew) {
      if (n.phase == Phase::Routed) {
        n.joining.push_back(r.sub);
        link.queue.push_back(r.name);
        touched.push_back(chosen);
      } else {
        n.subs.push_back(r.sub);
      }
      continue;
    }
    n.subs.push_back(r.sub);
    const std::size_t cost = addressCost(r.name);
    if (isFresh(chosen) && link.queue.empty() && link.addressLength + cost <= kCombinedNamesMax) {
      n.phase = Phase::Address;
      link.address.push_back(r.name);
      link.addressLength += cost;
    } else {
      n.phase = Phase::Waiting;
      link.queue.push_back(r.name);
      touched.push_back(chosen);
    }
  }
  for (LinkId id : touched) {
    if (Link* link = find(id)) want(id, *link, out);
  }
  for (LinkId id : fresh) {
    Link& link = links_[id];
    BookAction a = action(BookAction::Kind::Open, id);
    a.raw = link.raw;
    a.names = link.address;
    for (const auto& [name, n] : link.names) a.count += n.subs.size();
    out.push_back(std::move(a));
  }
  return out;
}

BookActions StreamBook::opened(LinkId id) {
  BookActions out;
  Link* link = find(id);
  if (!link) return out;
  link->open = true;
  for (const std::string& name : link->address) {
    Name& n = link->names[name];
    n.phase = Phase::Routed;
    forSub(out, BookAction::Kind::Deliver, id, n.subs);
    handOver(id, *link, name, out);
  }
  checkAcknowledged(id, *link, out);
  want(id, *link, out);
  return out;
}

void StreamBook::handOver(LinkId id, Link& link, const std::string& name, BookActions& out) {
  (void)id;
  (void)out;
  Link* old = link.replaces ? find(link.replaces) : nullptr;
  if (!old) return;
  const auto it = old->names.find(name);
  if (it == old->names.end() || it->second.phase != Phase::Routed || it->second.handedOver) return;
  Name& from = it->second;
  Name& to = link.names[name];
  to.subs.insert(to.subs.end(), from.subs.begin(), from.subs.end());
  to.subs.insert(to.subs.end(), from.joining.begin(), from.joining.end());
  from.subs.clear();
  from.joining.clear();
  from.handedOver = true;
}

void StreamBook::checkAcknowledged(LinkId id, Link& link, BookActions& out) {
  (void)id;
  Link* old = link.replaces ? find(link.replaces) : nullptr;
  if (!old || old->retireAsked) return;
  for (const auto& [name, n] : link.names) {
    if (n.carried && n.phase != Phase::Routed) return;
  }
  old->retireAsked = true;
  out.push_back(action(BookAction::Kind::Retire, link.replaces));
}

void StreamBook::failAll(Link& link, const std::string& error, BookActions& out) {
  for (auto& [name, n] : link.names) {
    forSub(out, BookAction::Kind::Fail, 0, n.subs, error);
    forSub(out, BookAction::Kind::Fail, 0, n.joining, error);
  }
}

BookActions StreamBook::openFailed(LinkId id, const std::string& error, bool refusedByHttp) {
  BookActions out;
  auto node = links_.extract(id);
  if (node.empty()) return out;
  Link& link = node.mapped();
  if (link.renewal) {
    // The old connection's subscriptions stay on it and end with it; those that waited here
    // fail.
    if (Link* old = find(link.replaces)) old->replacedBy = 0;
    log(out, id, "the renewal of a stream connection failed: " + error);
    failAll(link, error, out);
    return out;
  }
  std::shared_ptr<int> left = link.splitsLeft;
  if (refusedByHttp && !left) left = std::make_shared<int>(splitAttempts(link.address.size()));
  if (!refusedByHttp || link.address.size() < 2 || *left <= 0) {
    failAll(link, error, out);
    return out;
  }
  log(out, id,
      "the exchange refused an opening of " + std::to_string(link.address.size()) + " streams (" +
          error +
          "); they are tried again in halves, so that only a refused "
          "stream fails");
  std::vector<Carried> first, second;
  const std::size_t half = link.address.size() / 2;
  for (std::size_t i = 0; i < link.address.size(); ++i) {
    Name& n = link.names[link.address[i]];
    (i < half ? first : second).push_back({link.address[i], std::move(n.subs), n.retry});
    link.names.erase(link.address[i]);
  }
  // Names that waited for a SUBSCRIBE go with the first half.
  for (auto& [name, n] : link.names) first.push_back({name, std::move(n.subs), n.retry});
  openWith(std::move(first), left, out);
  openWith(std::move(second), left, out);
  return out;
}

void StreamBook::openWith(std::vector<Carried> names, std::shared_ptr<int> splitsLeft,
                          BookActions& out) {
  LinkId id = 0;
  for (Carried& c : names) {
    Link* link = id ? find(id) : nullptr;
    const std::size_t cost = addressCost(c.name);
    if (!link || static_cast<int>(link->address.size()) >= cap_ ||
        link->addressLength + cost > kCombinedNamesMax) {
      if (splitsLeft && *splitsLeft <= 0) {
        forSub(out, BookAction::Kind::Fail, 0, c.subs,
               "the exchange refused the opening of a connection that carried the stream");
        continue;
      }
      if (splitsLeft) --*splitsLeft;
      id = newLink(false);
      link = find(id);
      link->splitsLeft = splitsLeft;
      BookAction a = action(BookAction::Kind::Open, id);
      out.push_back(std::move(a));
    }
    Name& n = link->names[c.name];
    n.phase = Phase::Address;
    n.retry = c.retry;
    n.subs = std::move(c.subs);
    link->address.push_back(c.name);
    link->addressLength += cost;
  }
  // The Open actions name their addresses once these are complete.
  for (BookAction& a : out) {
    if (a.kind != BookAction::Kind::Open || !a.names.empty()) continue;
    if (const Link* link = find(a.link)) {
      a.names = link->address;
      for (const auto& [name, n] : link->names) a.count += n.subs.size();
    }
  }
}

std::string StreamBook::compose(LinkId id, BookActions& out) {
  Link* link = find(id);
  if (!link) return {};
  link->flushQueued = false;
  const uint64_t msgId = link->nextId;
  std::vector<std::string> params;
  std::size_t size = subscribeMessage({}, msgId).size();
  std::size_t taken = 0;
  for (; taken < link->queue.size(); ++taken) {
    const auto it = link->names.find(link->queue[taken]);
    if (it == link->names.end()) continue;
    Name& n = it->second;
    if (n.phase == Phase::Routed) {
      forSub(out, BookAction::Kind::Deliver, id, n.joining);
      n.subs.insert(n.subs.end(), n.joining.begin(), n.joining.end());
      n.joining.clear();
      continue;
    }
    if (n.phase != Phase::Waiting) continue;
    const std::size_t cost = subscribeCost(it->first);
    if (!params.empty() && (n.alone || size + cost > kControlMessageMax)) break;
    size += cost;
    params.push_back(it->first);
    n.phase = Phase::Asked;
    n.askedId = msgId;
    if (n.alone) {
      ++taken;
      break;
    }
  }
  link->queue.erase(link->queue.begin(), link->queue.begin() + static_cast<std::ptrdiff_t>(taken));
  want(id, *link, out);
  if (params.empty()) return {};
  ++link->nextId;
  link->asked[msgId] = params;
  BookAction watch = action(BookAction::Kind::Watch, id);
  watch.id = msgId;
  out.push_back(std::move(watch));
  return subscribeMessage(params, msgId);
}

BookActions StreamBook::answered(LinkId id, uint64_t msgId, const std::string& refusal) {
  BookActions out;
  Link* link = find(id);
  if (!link) return out;
  const auto sent = link->asked.find(msgId);
  if (sent == link->asked.end()) {
    if (link->expired.erase(msgId) > 0) {
      log(out, id,
          "a late answer to SUBSCRIBE " + std::to_string(msgId) +
              " ignored: its streams went on another connection");
    } else {
      BookAction a = action(BookAction::Kind::Ignored, id);
      a.text = "an answer to no SUBSCRIBE of ours ignored";
      out.push_back(std::move(a));
    }
    return out;
  }
  std::vector<std::string> names = std::move(sent->second);
  link->asked.erase(sent);
  // A name missing here went to this connection's replacement while it waited.
  std::erase_if(names, [&](const std::string& name) { return link->names.count(name) == 0; });
  if (names.empty()) return out;
  if (refusal.empty()) {
    for (const std::string& name : names) {
      Name& n = link->names[name];
      n.phase = Phase::Routed;
      forSub(out, BookAction::Kind::Deliver, id, n.subs);
      handOver(id, *link, name, out);
    }
    checkAcknowledged(id, *link, out);
    return out;
  }
  if (names.size() > 1) {
    log(out, id,
        "the exchange refused a SUBSCRIBE of " + std::to_string(names.size()) +
            " streams: " + visibleText(refusal) + "; each is asked for again alone");
    for (const std::string& name : names) {
      Name& n = link->names[name];
      n.phase = Phase::Waiting;
      n.alone = true;
      link->queue.push_back(name);
    }
    want(id, *link, out);
    return out;
  }
  log(out, id,
      "the exchange refused the stream " + visibleText(names.front()) + ": " +
          visibleText(refusal));
  auto node = link->names.extract(names.front());
  forSub(out, BookAction::Kind::Fail, id, node.mapped().subs,
         "the exchange refused the subscription: " + refusal);
  checkAcknowledged(id, *link, out);
  return out;
}

BookActions StreamBook::answerDue(LinkId id, uint64_t msgId) {
  BookActions out;
  Link* link = find(id);
  if (!link) return out;
  const auto sent = link->asked.find(msgId);
  if (sent == link->asked.end()) return out;
  std::vector<std::string> names = std::move(sent->second);
  link->asked.erase(sent);
  link->expired.insert(msgId);
  std::erase_if(names, [&](const std::string& name) { return link->names.count(name) == 0; });
  if (names.empty()) return out;
  std::vector<Carried> again;
  std::vector<SubId> given;
  for (const std::string& name : names) {
    auto node = link->names.extract(name);
    if (node.empty()) continue;
    Name& n = node.mapped();
    if (n.retry) {
      given.insert(given.end(), n.subs.begin(), n.subs.end());
    } else {
      again.push_back({name, std::move(n.subs), true});
    }
  }
  log(out, id,
      "SUBSCRIBE " + std::to_string(msgId) + " of " + countOf(names.size(), "stream") +
          " had no answer in time; " +
          (again.empty() ? std::string("they fail")
                         : "they are placed once more, on a new connection"));
  forSub(out, BookAction::Kind::Fail, id, given,
         "the exchange did not answer the subscription in time");
  openWith(std::move(again), nullptr, out);
  return out;
}

BookActions StreamBook::ended(LinkId id, const std::string& error) {
  BookActions out;
  auto node = links_.extract(id);
  if (node.empty()) return out;
  Link& ending = node.mapped();
  if (Link* old = ending.replaces ? find(ending.replaces) : nullptr) old->replacedBy = 0;
  Link* fresh = ending.replacedBy ? find(ending.replacedBy) : nullptr;
  if (fresh) fresh->replaces = 0;
  for (auto& [name, n] : ending.names) {
    if (fresh && n.phase == Phase::Routed) {
      if (const auto to = fresh->names.find(name); to != fresh->names.end()) {
        // Renewed: the subscriptions stay on the replacement, whether it routes the name yet
        // or not (a gap then, which a kline subscription hears of).
        to->second.subs.insert(to->second.subs.end(), n.subs.begin(), n.subs.end());
        to->second.subs.insert(to->second.subs.end(), n.joining.begin(), n.joining.end());
        continue;
      }
    }
    if (n.phase == Phase::Routed) {
      forSub(out, BookAction::Kind::End, 0, n.subs, error);
      forSub(out, BookAction::Kind::Fail, 0, n.joining, error);
    } else {
      forSub(out, BookAction::Kind::Fail, 0, n.subs, error);
    }
  }
  return out;
}

BookActions StreamBook::drop(LinkId id, SubId sub, const std::string& error) {
  BookActions out;
  Link* link = find(id);
  if (!link) return out;
  bool anyone = false;
  for (auto& [name, n] : link->names) {
    if (std::erase(n.subs, sub) > 0) forSub(out, BookAction::Kind::End, 0, {sub}, error);
    anyone = anyone || !n.subs.empty() || !n.joining.empty();
  }
  // A connection of its own serves nobody now. On a shared one the stream stays subscribed,
  // its events unrouted, and a later subscription of it is routed there again.
  if (link->raw && !anyone) {
    BookAction a = action(BookAction::Kind::Close, id);
    a.text = "no subscription left on the connection";
    out.push_back(std::move(a));
  }
  return out;
}

BookActions StreamBook::renew(LinkId id, const std::string& why) {
  BookActions out;
  Link* old = find(id);
  if (!old || old->raw || !old->open || old->replacedBy != 0 || old->closing ||
      (old->replaces != 0 && find(old->replaces))) {
    return out;
  }
  const LinkId freshId = newLink(false);
  BookAction open = action(BookAction::Kind::Open, freshId);
  open.renewal = true;
  old = find(id);
  Link& fresh = links_[freshId];
  fresh.replaces = id;
  fresh.renewal = true;
  old->replacedBy = freshId;
  old->unmet = 0;
  const auto carry = [&](const std::string& name) -> Name& {
    Name& m = fresh.names[name];
    const std::size_t cost = addressCost(name);
    if (static_cast<int>(fresh.address.size()) < cap_ &&
        fresh.addressLength + cost <= kCombinedNamesMax) {
      m.phase = Phase::Address;
      fresh.address.push_back(name);
      fresh.addressLength += cost;
    } else {
      m.phase = Phase::Waiting;
      fresh.queue.push_back(name);
    }
    return m;
  };
  std::vector<std::string> pending;
  for (auto& [name, n] : old->names) {
    if (n.phase != Phase::Routed) {
      pending.push_back(name);
      continue;
    }
    carry(name).carried = true;
    ++old->unmet;
    if (Mark& mark = marks_[name]; mark.klineClose >= 0) mark.gapCheck = true;
  }
  // Names still waiting for their SUBSCRIBE or its answer go with their subscriptions: the
  // old connection would end them. An answer that comes for them there finds nothing.
  for (const std::string& name : pending) {
    auto node = old->names.extract(name);
    Name& m = carry(name);
    m.subs = std::move(node.mapped().subs);
    m.retry = node.mapped().retry;
    open.count += m.subs.size();
  }
  log(out, id,
      why + ": a new connection takes its " + countOf(old->unmet + pending.size(), "stream") +
          " over before it ends");
  open.names = fresh.address;
  out.push_back(std::move(open));
  return out;
}

BookActions StreamBook::retireDue(LinkId id) {
  BookActions out;
  Link* old = find(id);
  if (!old || old->replacedBy == 0 || old->closing) return out;
  old->closing = true;
  BookAction a = action(BookAction::Kind::Close, id);
  a.text = "renewed: its replacement carries its streams";
  out.push_back(std::move(a));
  return out;
}

void StreamBook::checkMet(LinkId oldId, Link& old, Link& fresh, const std::string& name,
                          BookActions& out) {
  const auto o = old.names.find(name);
  const auto f = fresh.names.find(name);
  if (o == old.names.end() || f == fresh.names.end() || o->second.met || f->second.first < 0)
    return;
  if (o->second.last >= 0 && f->second.first > o->second.last + 1) return;
  o->second.met = true;
  if (--old.unmet > 0 || old.closing) return;
  old.closing = true;
  BookAction a = action(BookAction::Kind::Close, oldId);
  a.text = "renewed: its replacement's events follow on from its own";
  out.push_back(std::move(a));
}

const std::vector<SubId>* StreamBook::admit(LinkId id, std::string_view name, const EventMark& mark,
                                            BookActions& out) {
  Link* link = find(id);
  if (!link) return nullptr;
  const auto it = link->names.find(name);
  if (it == link->names.end() || it->second.phase != Phase::Routed) return nullptr;
  Name& n = it->second;
  // The pair in the overlap, if any: the old connection and its replacement.
  LinkId oldId = 0;
  Link* old = nullptr;
  Link* fresh = nullptr;
  if (link->replacedBy) {
    oldId = id;
    old = link;
    fresh = find(link->replacedBy);
  } else if (link->replaces) {
    oldId = link->replaces;
    old = find(oldId);
    fresh = link;
  }
  std::vector<SubId>* subs = &n.subs;
  bool overlap = false;
  if (old && fresh) {
    const auto o = old->names.find(name);
    const auto f = fresh->names.find(name);
    overlap = o != old->names.end() && o->second.phase == Phase::Routed &&
              f != fresh->names.end() && f->second.phase == Phase::Routed;
    if (overlap && link == old) subs = &f->second.subs;
  }
  if (mark.kind == EventMark::Kind::None) return subs;
  if (n.first < 0) n.first = mark.id;
  n.last = mark.id;
  if (overlap) checkMet(oldId, *old, *fresh, std::string(name), out);
  Mark& m = marks_[std::string(name)];
  if (mark.kind == EventMark::Kind::Trade) {
    if (overlap && m.trade >= 0 && mark.id <= m.trade) return nullptr;
    m.trade = mark.id;
    return subs;
  }
  if (!mark.closed) return subs;  // a kline still forming: dropped by the subscriptions
  if (overlap && m.klineOpen >= 0 && mark.id <= m.klineOpen) return nullptr;
  if (m.gapCheck && m.klineClose >= 0 && mark.id != m.klineClose + 1) {
    forSub(out, BookAction::Kind::End, 0, *subs,
           "a kline was missed while the stream's connection was renewed");
    subs->clear();
  }
  if (link->replacedBy == 0) m.gapCheck = false;
  m.klineOpen = mark.id;
  m.klineClose = mark.close;
  return subs;
}

const std::vector<SubId>* StreamBook::routes(LinkId id, std::string_view name) const {
  const Link* link = find(id);
  if (!link) return nullptr;
  const auto it = link->names.find(name);
  if (it == link->names.end() || it->second.phase != Phase::Routed) return nullptr;
  return &it->second.subs;
}

std::vector<std::string> StreamBook::routedNames(LinkId id) const {
  std::vector<std::string> out;
  if (const Link* link = find(id)) {
    for (const auto& [name, n] : link->names) {
      if (n.phase == Phase::Routed) out.push_back(name);
    }
  }
  return out;
}

}  // namespace qex::streams
