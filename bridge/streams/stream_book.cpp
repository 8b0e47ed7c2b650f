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
    for (auto& [id, link] : links_) {
      if (!link.raw && link.names.count(r.name) > 0) {
        chosen = id;
        break;
      }
    }
    const auto hasRoom = [&](const Link& link) {
      return !link.raw && static_cast<int>(link.names.size()) < cap_;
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
  }
  want(id, *link, out);
  return out;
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
  const std::vector<std::string> names = std::move(sent->second);
  link->asked.erase(sent);
  if (refusal.empty()) {
    for (const std::string& name : names) {
      Name& n = link->names[name];
      n.phase = Phase::Routed;
      forSub(out, BookAction::Kind::Deliver, id, n.subs);
    }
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
  return out;
}

BookActions StreamBook::answerDue(LinkId id, uint64_t msgId) {
  BookActions out;
  Link* link = find(id);
  if (!link) return out;
  const auto sent = link->asked.find(msgId);
  if (sent == link->asked.end()) return out;
  const std::vector<std::string> names = std::move(sent->second);
  link->asked.erase(sent);
  link->expired.insert(msgId);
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
      "SUBSCRIBE " + std::to_string(msgId) + " of " + std::to_string(names.size()) +
          " streams had no answer in time; " +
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
  for (auto& [name, n] : node.mapped().names) {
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
