// The hub's bookkeeping alone: scripts of events (subscriptions placed, connections opened,
// refused or ended, control messages composed, answered, refused or never answered) and the
// actions each must give, one table; and the shared connection's message reader.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bridge/streams/stream_book.h"
#include "bridge/streams/stream_messages.h"

namespace streams = qex::streams;
using streams::BookAction;

namespace {

// One action as a short text: "open 1 a,b n2", "raw 1 a", "renew 2 a,b", "flush 1", "watch 1 #1",
// "deliver s1", "fail s1", "end s1", "close 1", "log", "ignored", "retire 1"; compose adds
// "send 1 a,b #1".
std::string show(const BookAction& a) {
  std::string names;
  for (const std::string& n : a.names) names += (names.empty() ? "" : ",") + n;
  switch (a.kind) {
    case BookAction::Kind::Open:
      if (a.renewal) return "renew " + std::to_string(a.link) + " " + names;
      return std::string(a.raw ? "raw " : "open ") + std::to_string(a.link) + " " + names + " n" +
             std::to_string(a.count);
    case BookAction::Kind::Flush:
      return "flush " + std::to_string(a.link);
    case BookAction::Kind::Watch:
      return "watch " + std::to_string(a.link) + " #" + std::to_string(a.id);
    case BookAction::Kind::Deliver:
      return "deliver s" + std::to_string(a.sub);
    case BookAction::Kind::Fail:
      return "fail s" + std::to_string(a.sub);
    case BookAction::Kind::End:
      return "end s" + std::to_string(a.sub);
    case BookAction::Kind::Close:
      return "close " + std::to_string(a.link);
    case BookAction::Kind::Log:
      return "log";
    case BookAction::Kind::Ignored:
      return "ignored";
    case BookAction::Kind::Retire:
      return "retire " + std::to_string(a.link);
  }
  return "?";
}

// Names in scripts are short letters; the book sees them as they are.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Runs one event on the book: "place CAP name:sub ...", "opened L", "refused L" (by HTTP),
// "failed L", "compose L", "answer L ID", "refuse L ID", "due L ID", "ended L", "drop L SUB",
// "renew L", "retire L" (its retirement is due); an event of a name on a connection, judged:
// "trade L name ID", "kline L name OPEN" (closed, closing at OPEN+9: the next opens at
// OPEN+10), "forming L name OPEN". An event's first line is where it goes: "to s1,s2", or
// "to none".
std::vector<std::string> run(streams::StreamBook& book, const std::string& event) {
  const std::vector<std::string> w = split(event, ' ');
  const std::string& verb = w.at(0);
  const auto num = [&](std::size_t i) { return std::stoull(w.at(i)); };
  streams::BookActions actions;
  std::vector<std::string> out;
  if (verb == "place") {
    std::vector<streams::BookRequest> requests;
    for (std::size_t i = 2; i < w.size(); ++i) {
      const auto parts = split(w[i], ':');
      requests.push_back({std::stoull(parts.at(1)), parts.at(0)});
    }
    actions = book.place(requests, static_cast<int>(num(1)));
  } else if (verb == "opened") {
    actions = book.opened(num(1));
  } else if (verb == "refused" || verb == "failed") {
    actions = book.openFailed(num(1), "no", verb == "refused");
  } else if (verb == "compose") {
    const std::string text = book.compose(num(1), actions);
    if (!text.empty()) {
      // The names between "params":[ and ], without quotes.
      const auto from = text.find('[') + 1;
      std::string names = text.substr(from, text.find(']') - from);
      std::erase(names, '"');
      const auto id = text.substr(text.rfind(':') + 1);
      out.push_back("send " + w.at(1) + " " + names + " #" + id.substr(0, id.size() - 1));
    }
  } else if (verb == "answer") {
    actions = book.answered(num(1), num(2), "");
  } else if (verb == "refuse") {
    actions = book.answered(num(1), num(2), "code 2: Invalid request: invalid stream");
  } else if (verb == "due") {
    actions = book.answerDue(num(1), num(2));
  } else if (verb == "ended") {
    actions = book.ended(num(1), "gone");
  } else if (verb == "drop") {
    actions = book.drop(num(1), num(2), "behind");
  } else if (verb == "renew") {
    actions = book.renew(num(1), "renewed");
  } else if (verb == "retire") {
    actions = book.retireDue(num(1));
  } else if (verb == "trade" || verb == "kline" || verb == "forming") {
    streams::EventMark mark;
    mark.kind = verb == "trade" ? streams::EventMark::Kind::Trade : streams::EventMark::Kind::Kline;
    mark.id = static_cast<int64_t>(num(3));
    mark.close = mark.id + 9;
    mark.closed = verb == "kline";
    const std::vector<streams::SubId>* to = book.admit(num(1), w.at(2), mark, actions);
    std::string subs;
    for (streams::SubId sub : to ? *to : std::vector<streams::SubId>{})
      subs += (subs.empty() ? "s" : ",s") + std::to_string(sub);
    out.push_back("to " + (subs.empty() ? std::string("none") : subs));
  }
  for (const BookAction& a : actions) out.push_back(show(a));
  return out;
}

struct Step {
  std::string event;
  std::vector<std::string> actions;  // in order
};
struct Script {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Script> kScripts = {
    {"OneConnectionPerStreamAtCapOne",
     {{"place 1 a:1 a:2", {"raw 1 a n1", "raw 2 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"drop 1 1", {"end s1", "close 1"}},
      {"ended 2", {"fail s2"}}}},
    {"AskedTogetherOpenTogetherUpToTheCap",
     {{"place 2 a:1 b:2 c:3 a:4", {"open 1 a,b n3", "open 2 c n1"}},
      {"opened 1", {"deliver s1", "deliver s4", "deliver s2"}},
      {"ended 1", {"end s1", "end s4", "end s2"}},
      {"failed 2", {"fail s3"}}}},
    {"LaterNamesGoBySubscribeMergedAndPaced",
     {{"place 3 a:1", {"open 1 a n1"}},
      {"place 3 b:2", {}},  // not open yet: no flush
      {"place 3 c:3 d:4", {"open 2 d n1"}},
      {"opened 1", {"deliver s1", "flush 1"}},
      {"compose 1", {"send 1 b,c #1", "watch 1 #1"}},
      {"compose 1", {}},
      {"answer 1 1", {"deliver s2", "deliver s3"}},
      {"answer 1 1", {"ignored"}},
      {"answer 1 9", {"ignored"}}}},
    {"ANameAlreadyRoutedJoinsOnTheReadingTask",
     {{"place 3 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 3 a:2", {"flush 1"}},
      {"compose 1", {"deliver s2"}},
      {"ended 1", {"end s1", "end s2"}}}},
    {"ARefusedSubscribeAsksForEachNameAlone",
     {{"place 5 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 5 b:2 x:3 c:4", {"flush 1"}},
      {"compose 1", {"send 1 b,x,c #1", "watch 1 #1"}},
      {"refuse 1 1", {"log", "flush 1"}},
      {"compose 1", {"send 1 b #2", "flush 1", "watch 1 #2"}},
      {"compose 1", {"send 1 x #3", "flush 1", "watch 1 #3"}},
      {"compose 1", {"send 1 c #4", "watch 1 #4"}},
      {"answer 1 2", {"deliver s2"}},
      {"refuse 1 3", {"log", "fail s3"}},
      {"answer 1 4", {"deliver s4"}},
      // The refused name's slot is free again.
      {"place 5 d:5", {"flush 1"}}}},
    {"AnUnansweredSubscribeGoesOnceMoreOnANewConnection",
     {{"place 4 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 4 b:2 c:3", {"flush 1"}},
      {"compose 1", {"send 1 b,c #1", "watch 1 #1"}},
      {"due 1 1", {"log", "open 2 b,c n2"}},
      {"answer 1 1", {"log"}},  // late: logged once, ignored
      {"answer 1 1", {"ignored"}},
      {"opened 2", {"deliver s2", "deliver s3"}}}},
    {"APlacedAgainNameThatFailsAgainFails",
     {{"place 4 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 4 b:2", {"flush 1"}},
      {"compose 1", {"send 1 b #1", "watch 1 #1"}},
      {"due 1 1", {"log", "open 2 b n1"}},
      {"failed 2", {"fail s2"}},
      {"due 1 1", {}}}},
    {"AnAnsweredSubscribeIsNotDue",
     {{"place 4 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 4 b:2", {"flush 1"}},
      {"compose 1", {"send 1 b #1", "watch 1 #1"}},
      {"answer 1 1", {"deliver s2"}},
      {"due 1 1", {}}}},
    {"ARefusedOpeningIsHalvedUntilTheBadNameIsAlone",
     {{"place 8 a:1 b:2 c:3 x:4", {"open 1 a,b,c,x n4"}},
      {"refused 1", {"log", "open 2 a,b n2", "open 3 c,x n2"}},
      {"opened 2", {"deliver s1", "deliver s2"}},
      {"refused 3", {"log", "open 4 c n1", "open 5 x n1"}},
      {"refused 5", {"fail s4"}},
      {"opened 4", {"deliver s3"}}}},
    {"HalvingStopsAtItsBudget",
     // 2 names: at most 2 more openings; both refused alone.
     {{"place 8 x:1 y:2", {"open 1 x,y n2"}},
      {"refused 1", {"log", "open 2 x n1", "open 3 y n1"}},
      {"refused 2", {"fail s1"}},
      {"refused 3", {"fail s2"}}}},
    {"AnOpeningFailedOtherwiseFailsEveryName",
     {{"place 8 a:1 b:2", {"open 1 a,b n2"}}, {"failed 1", {"fail s1", "fail s2"}}}},
    {"ANameTooLongIsRefusedAtOnce",
     {{"place 8 a:1 " + std::string(3000, 'z') + ":2", {"fail s2", "open 1 a n1"}}}},
    // Renewal: the replacement carries the routed names in its address; each name's
    // subscriptions move to it when it routes the name, and once it routes them all the old
    // connection's retirement is due later. A name asked for meanwhile goes on the replacement.
    {"ARenewalCarriesTheNamesAndTheNewOnes",
     {{"place 3 a:1 b:2 a:3", {"open 1 a,b n3"}},
      {"opened 1", {"deliver s1", "deliver s3", "deliver s2"}},
      {"renew 1", {"log", "renew 2 a,b"}},
      {"renew 1", {}},  // once at a time
      {"renew 2", {}},  // not open yet
      {"place 3 a:4 c:5", {}},
      {"trade 1 a 7", {"to s1,s3"}},  // the old connection delivers until the handover
      {"opened 2", {"deliver s4", "retire 1", "flush 2"}},
      {"compose 2", {"send 2 c #1", "watch 2 #1"}},
      {"answer 2 1", {"deliver s5"}},
      {"trade 1 a 8", {"to s4,s1,s3"}},
      {"trade 1 c 1", {"to none"}},
      {"trade 2 c 1", {"to s5"}}}},
    // During the overlap each event of a name is taken once, whichever connection brings it
    // first; the old connection closes once every name's feeds have met (the replacement's
    // first id not later than the old one's last + 1). A name that the old connection never
    // delivered meets at once.
    {"DuringTheOverlapEachEventIsTakenOnce",
     {{"place 3 a:1 b:2", {"open 1 a,b n2"}},
      {"opened 1", {"deliver s1", "deliver s2"}},
      {"trade 1 a 10", {"to s1"}},
      {"renew 1", {"log", "renew 2 a,b"}},
      {"opened 2", {"retire 1"}},
      {"trade 1 a 11", {"to s1"}},
      {"trade 2 a 11", {"to none"}},
      {"trade 2 a 12", {"to s1"}},
      {"trade 1 a 12", {"to none"}},
      {"trade 2 b 3", {"to s2", "close 1"}},
      {"retire 1", {}},  // closing already
      {"ended 1", {}},
      // Outside the overlap nothing is refused: a sequence the exchange restarts goes on.
      {"trade 2 a 1", {"to s1"}}}},
    // The replacement's feed starts after a gap: the old one may catch up, or the old
    // connection closes when its retirement is due.
    {"FeedsThatHaveNotMetCloseTheOldConnectionWhenItsRetirementIsDue",
     {{"place 2 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"trade 1 a 10", {"to s1"}},
      {"renew 1", {"log", "renew 2 a"}},
      {"opened 2", {"retire 1"}},
      {"trade 2 a 13", {"to s1"}},
      {"trade 1 a 11", {"to none"}},
      {"retire 1", {"close 1"}},
      {"trade 1 a 12", {"to none"}},  // met now, but closing already
      {"ended 1", {}},
      {"trade 2 a 14", {"to s1"}}}},
    {"TheOldConnectionCatchesUpWithTheReplacement",
     {{"place 2 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"trade 1 a 10", {"to s1"}},
      {"renew 1", {"log", "renew 2 a"}},
      {"opened 2", {"retire 1"}},
      {"trade 2 a 13", {"to s1"}},
      {"trade 1 a 11", {"to none"}},
      {"trade 1 a 12", {"to none", "close 1"}}}},
    // A refused replacement fails only what waited on it; the old connection's subscriptions
    // stay on it and hear once when it ends. It may be renewed again.
    {"ARefusedReplacementLeavesTheOldConnectionsSubscriptionsOnIt",
     {{"place 3 a:1 b:2", {"open 1 a,b n2"}},
      {"opened 1", {"deliver s1", "deliver s2"}},
      {"renew 1", {"log", "renew 2 a,b"}},
      {"place 3 c:3", {}},
      {"refused 2", {"log", "fail s3"}},
      {"trade 1 a 5", {"to s1"}},
      {"renew 1", {"log", "renew 3 a,b"}},
      {"failed 3", {"log"}},
      {"ended 1", {"end s1", "end s2"}}}},
    // The old connection ends before the replacement routes its names: the subscriptions stay
    // on the replacement and deliver when it opens.
    {"AnOldConnectionEndingFirstLeavesItsSubscriptionsOnTheReplacement",
     {{"place 2 a:1 a:2", {"open 1 a n2"}},
      {"opened 1", {"deliver s1", "deliver s2"}},
      {"renew 1", {"log", "renew 2 a"}},
      {"ended 1", {}},
      {"trade 2 a 3", {"to none"}},  // not routed yet
      {"opened 2", {"deliver s1", "deliver s2"}},
      {"trade 2 a 1", {"to s1,s2"}}}},
    // Closed klines are judged by their open time; one still forming goes by as before. After
    // a renewal the next closed kline must follow the last one forwarded, or the subscription
    // ends (it missed one); a kline forming is no such test.
    {"KlinesAreTakenOnceAndAGapEndsTheirSubscriptions",
     {{"place 2 k:1 k:2", {"open 1 k n2"}},
      {"opened 1", {"deliver s1", "deliver s2"}},
      {"kline 1 k 0", {"to s1,s2"}},
      {"renew 1", {"log", "renew 2 k"}},
      {"opened 2", {"retire 1"}},
      {"kline 2 k 0", {"to none", "close 1"}},  // the same kline: the feeds have met
      {"forming 2 k 10", {"to s1,s2"}},
      {"forming 1 k 10", {"to s1,s2"}},
      {"kline 1 k 10", {"to s1,s2"}},
      {"kline 2 k 10", {"to none"}},
      {"ended 1", {}},
      {"renew 2", {"log", "renew 3 k"}},
      {"ended 2", {}},
      {"opened 3", {"deliver s1", "deliver s2"}},
      {"forming 3 k 30", {"to s1,s2"}},
      {"kline 3 k 30", {"to none", "end s1", "end s2"}}}},
    // Names still waiting for their SUBSCRIBE or its answer when the renewal starts go to the
    // replacement with their subscriptions; what the old connection hears of them later does
    // nothing, and its end ends none of them.
    {"NamesWaitingOnTheOldConnectionGoToTheReplacement",
     {{"place 3 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 3 b:2", {"flush 1"}},
      {"compose 1", {"send 1 b #1", "watch 1 #1"}},
      {"place 3 c:3", {"flush 1"}},
      {"renew 1", {"log", "renew 2 a,b,c"}},
      {"compose 1", {}},
      {"answer 1 1", {}},
      {"due 1 1", {}},
      {"opened 2", {"deliver s2", "deliver s3", "retire 1"}},
      {"ended 1", {}},
      {"trade 2 b 1", {"to s2"}},
      {"trade 2 c 1", {"to s3"}}}},
    {"ARefusalOnTheOldConnectionOfANameCarriedOverDoesNothing",
     {{"place 3 a:1", {"open 1 a n1"}},
      {"opened 1", {"deliver s1"}},
      {"place 3 b:2", {"flush 1"}},
      {"compose 1", {"send 1 b #1", "watch 1 #1"}},
      {"renew 1", {"log", "renew 2 a,b"}},
      {"refuse 1 1", {}},
      {"failed 2", {"log", "fail s2"}},
      {"ended 1", {"end s1"}}}},
    {"AKlineThatFollowsOnAfterARenewalGoesOn",
     {{"place 2 k:1", {"open 1 k n1"}},
      {"opened 1", {"deliver s1"}},
      {"kline 1 k 0", {"to s1"}},
      {"renew 1", {"log", "renew 2 k"}},
      {"ended 1", {}},
      {"opened 2", {"deliver s1"}},
      {"kline 2 k 10", {"to s1"}},
      {"kline 2 k 30", {"to s1"}}}},  // no renewal since: no test
};

void PrintTo(const Script& script, std::ostream* os) {
  *os << script.name;
}

class StreamBookScripts : public ::testing::TestWithParam<Script> {};

TEST_P(StreamBookScripts, EachEventGivesItsActions) {
  streams::StreamBook book;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.event.substr(0, 60));
    EXPECT_EQ(run(book, step.event), step.actions);
  }
}

INSTANTIATE_TEST_SUITE_P(Book, StreamBookScripts, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamBook, SplitAttemptsAreTwiceTheHalvingDepth) {
  const std::vector<std::pair<std::size_t, int>> cases = {{1, 0}, {2, 2}, {3, 4},
                                                          {4, 4}, {5, 6}, {1024, 20}};
  for (const auto& [names, attempts] : cases) {
    EXPECT_EQ(streams::splitAttempts(names), attempts) << names;
  }
}

// The renewal's log line counts the streams it takes over, waiting ones too.
TEST(StreamBook, TheRenewalSaysHowManyStreamsItTakesOver) {
  const struct {
    std::vector<std::string> events;
    const char* line;
  } cases[] = {
      {{"place 3 a:1", "opened 1"}, "why: a new connection takes its 1 stream over before it ends"},
      {{"place 3 a:1 b:2", "opened 1", "place 3 c:3"},
       "why: a new connection takes its 3 streams over before it ends"},
  };
  for (const auto& c : cases) {
    streams::StreamBook book;
    for (const std::string& e : c.events) run(book, e);
    const streams::BookActions actions = book.renew(1, "why");
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.front().text, c.line);
  }
}

// The shared connection's message reader, one case a row: what each message is, the stream it
// names, its event, id and refusal.
TEST(ConnectionMessageReader, ReadsEachKindOfMessage) {
  using Kind = streams::ConnectionMessage::Kind;
  const struct Case {
    const char* message;
    Kind kind;
    const char* stream;  // also for an unreadable one that names it
    const char* data;    // the event, for Event
    uint64_t id;
    const char* refusal;
  } cases[] = {
      {R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","p":"1.5"}})", Kind::Event,
       "btcusdt@aggTrade", R"({"e":"aggTrade","p":"1.5"})", 0, ""},
      {R"({"data":{"e":"kline"},"stream":"btcusdt@kline_1M"})", Kind::Event, "btcusdt@kline_1M",
       R"({"e":"kline"})", 0, ""},
      {R"({"result":null,"id":7})", Kind::Answer, "", "", 7, ""},
      {R"({"error":{"code":2,"msg":"Invalid request: invalid stream"},"id":3})", Kind::Answer, "",
       "", 3, "code 2: Invalid request: invalid stream"},
      {R"({"stream":"x@aggTrade","data":{"e":"serverShutdown","E":1}})", Kind::Shutdown,
       "x@aggTrade", "", 0, ""},
      {R"({"e":"serverShutdown","E":1})", Kind::Shutdown, "", "", 0, ""},
      {R"({"stream":"btcusdt@aggTrade","data":{"e":)", Kind::Unreadable, "btcusdt@aggTrade", "", 0,
       ""},
      {"not json", Kind::Unreadable, "", "", 0, ""},
      {R"({"ping":1})", Kind::Other, "", "", 0, ""},
      {R"([1,2])", Kind::Unreadable, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string buffer = c.message;
    const std::size_t size = buffer.size();
    buffer.append(64, ' ');
    const auto m =
        streams::readConnectionMessage(std::string_view(buffer.data(), size), buffer.size());
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.stream, c.stream);
    if (c.kind == Kind::Event) {
      EXPECT_EQ(m.data, c.data);
    }
    if (c.kind == Kind::Answer) {
      EXPECT_EQ(m.id, c.id);
      EXPECT_EQ(m.refusal, c.refusal);
    }
  }
}

}  // namespace
