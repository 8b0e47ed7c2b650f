// The stream connection's TLS against a server of the test's own that does what the exchange
// should not: floods of records without data, a renegotiation, a close frame with the
// connection kept open, and certificates that must be refused for a reason the error names.
// Each connection runs on a stream task, with the small stack the product's streams have.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/streams/stream_connection.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_test_server.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace streams = qex::streams;
using testsupport::waitUntil;

namespace {

constexpr auto kSettle = 60s;  // generous: a loaded machine may be slow, never this slow

// What one connection did.
struct Seen {
  std::optional<std::string> openError;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  bool ended = false;
};

// Filled in by the connection's stream task.
struct Outcome {
  std::mutex mutex;
  Seen seen;

  template <class F>
  void change(F f) {
    std::lock_guard<std::mutex> hold(mutex);
    f(seen);
  }
  Seen now() {
    std::lock_guard<std::mutex> hold(mutex);
    return seen;
  }
};

// Opens wss://<host>:<port>/ws/test (ws:// when `plain`) on a stream task (host resolves to
// 127.0.0.1) and reads until the connection ends. The keep-alive check waits `keepAlive`.
std::shared_ptr<Outcome> connect(const TlsTestServer& server, const std::string& host,
                                 const std::string& caFile, bool plain = false,
                                 std::chrono::milliseconds keepAlive = streams::kKeepAliveCheck) {
  auto outcome = std::make_shared<Outcome>();
  streams::OpenOptions options;
  options.caFile = caFile;
  options.keepAliveCheck = keepAlive;
  options.limit = 20s;
  options.resolve = [](const std::string&,
                       const std::string&) -> qex::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  const std::string url = std::string(plain ? "ws://" : "wss://") + host + ":" +
                          std::to_string(server.port()) + "/ws/test";
  qex::Status started = streams::startTask([outcome, options, url] {
    auto conn = streams::StreamConnection::open(url, options);
    if (!conn) {
      outcome->change([&](Seen& s) {
        s.openError = conn.error();
        s.ended = true;
      });
      return;
    }
    (*conn)->run(
        [outcome](std::string_view message) {
          outcome->change([&](Seen& s) { s.messages.emplace_back(message); });
          return qex::Status{};
        },
        [outcome](const std::string& error) {
          outcome->change([&](Seen& s) { s.errors.push_back(error); });
        });
    outcome->change([](Seen& s) { s.ended = true; });
  });
  EXPECT_TRUE(started.ok()) << started.error();
  return outcome;
}

// What the connection did once it has ended; nullopt when it did not end in time.
std::optional<Seen> waitEnded(Outcome& outcome) {
  if (!waitUntil([&] { return outcome.now().ended; }, kSettle)) return std::nullopt;
  return outcome.now();
}

class StreamTls : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"stream-tls"};
};

// Session tickets and key updates are records that carry no data; a long run of them (a
// TLS-inspecting proxy may send such runs) must neither end the stream nor the process, and
// the data after them arrives.
TEST_F(StreamTls, LongRunsOfRecordsWithoutDataAreReadThrough) {
  const testcerts::SelfSigned cert = testcerts::makeSelfSigned();
  TlsTestServer server({cert, false});
  server.setScript([](TlsTestServer::Peer& peer) {
    peer.sendText("before");
    peer.sendSessionTickets(20000);
    peer.sendText("between");
    peer.sendKeyUpdates(20000);
    peer.sendText("after");
    peer.sendClose(1000);
  });
  auto outcome = connect(server, "127.0.0.1", testcerts::writeCertFile(cert, dir.path()));
  const std::optional<Seen> o = waitEnded(*outcome);
  ASSERT_TRUE(o) << "the stream did not end";
  {
    EXPECT_FALSE(o->openError) << *o->openError;
    EXPECT_EQ(o->messages, (std::vector<std::string>{"before", "between", "after"}));
    ASSERT_EQ(o->errors.size(), 1u);
    EXPECT_EQ(o->errors[0].rfind("websocket closed by the exchange: code 1000", 0), 0u)
        << o->errors[0];
  }
}

// A TLS 1.2 server that asks to renegotiate is refused, on every platform alike: the stream
// ends with an error that says so, once.
TEST_F(StreamTls, RenegotiationIsRefusedAndNamed) {
  const testcerts::SelfSigned cert = testcerts::makeSelfSigned();
  TlsTestServer server({cert, true});
  server.setScript([](TlsTestServer::Peer& peer) {
    peer.sendText("before");
    peer.requestRenegotiation();
    peer.sendText("after");
  });
  auto outcome = connect(server, "127.0.0.1", testcerts::writeCertFile(cert, dir.path()));
  const std::optional<Seen> o = waitEnded(*outcome);
  ASSERT_TRUE(o) << "the stream did not end";
  {
    EXPECT_FALSE(o->openError) << *o->openError;
    EXPECT_FALSE(o->messages.empty());
    EXPECT_EQ(o->messages.front(), "before");
    ASSERT_EQ(o->errors.size(), 1u);
    EXPECT_NE(qex::lowerAscii(o->errors[0]).find("renegotiat"), std::string::npos) << o->errors[0];
  }
}

// A close frame from the exchange that is not followed by the end of the connection ends the
// stream all the same, after a short limit on the close handshake and teardown, not at the
// next keep-alive check.
TEST_F(StreamTls, CloseFrameWithoutTheConnectionsEndStillEndsTheStream) {
  const testcerts::SelfSigned cert = testcerts::makeSelfSigned();
  TlsTestServer server({cert, false});
  server.setScript([](TlsTestServer::Peer& peer) {
    peer.sendText("last");
    peer.sendClose(1001);
    peer.holdOpen();
  });
  auto outcome = connect(server, "127.0.0.1", testcerts::writeCertFile(cert, dir.path()));
  const std::optional<Seen> o = waitEnded(*outcome);
  ASSERT_TRUE(o) << "the stream did not end";
  {
    EXPECT_EQ(o->messages, std::vector<std::string>{"last"});
    ASSERT_EQ(o->errors.size(), 1u);
    EXPECT_EQ(o->errors[0].rfind("websocket closed by the exchange: code 1001", 0), 0u)
        << o->errors[0];
  }
}

// A frame the WebSocket layer refuses (a header announcing 2^62 bytes, a reserved opcode, a
// masked frame from the server) ends the stream within the close limit, as a close frame
// does, even when the exchange then neither reads nor closes; the error names the frame, not
// the keep-alive (which waits far longer than the test here). With TLS and without.
TEST_F(StreamTls, AFrameTheProtocolForbidsEndsTheStreamWithinTheCloseLimit) {
  struct Case {
    const char* what;
    std::string frame;
    std::string named;  // what the error says
  };
  const std::vector<Case> cases = {
      {"2^62 bytes announced", std::string("\x81\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10),
       "message longer than " + std::to_string(streams::kMaxMessageBytes) + " bytes"},
      {"reserved opcode", std::string("\x83\x00", 2), "broke the WebSocket protocol"},
      {"masked by the server", std::string("\x81\x81\x01\x02\x03\x04x", 7),
       "broke the WebSocket protocol"},
  };
  const testcerts::SelfSigned cert = testcerts::makeSelfSigned();
  const std::string caFile = testcerts::writeCertFile(cert, dir.path());
  // Every case at once: each one waits out the close limit.
  struct Run {
    std::string what;
    const Case* c;
    std::unique_ptr<TlsTestServer> server;
    std::shared_ptr<Outcome> outcome;
  };
  std::vector<Run> runs;
  for (const bool plain : {false, true}) {
    for (const Case& c : cases) {
      auto server = std::make_unique<TlsTestServer>(TlsTestServer::Settings{cert, false, plain});
      server->setScript([&c](TlsTestServer::Peer& peer) {
        peer.sendText("first");
        peer.sendRaw(c.frame);
        peer.holdOpen();
      });
      auto outcome = connect(*server, "127.0.0.1", caFile, plain, 10min);
      runs.push_back(
          {std::string(c.what) + (plain ? ", ws://" : ", wss://"), &c, std::move(server), outcome});
    }
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const std::optional<Seen> o = waitEnded(*run.outcome);
    ASSERT_TRUE(o) << "the stream did not end";
    EXPECT_FALSE(o->openError) << *o->openError;
    EXPECT_EQ(o->messages, std::vector<std::string>{"first"});
    ASSERT_EQ(o->errors.size(), 1u);
    EXPECT_NE(o->errors[0].find(run.c->named), std::string::npos) << o->errors[0];
  }
}

// A refused certificate names the reason the TLS library gives. The words differ between
// libraries; the kind of reason must show.
TEST_F(StreamTls, RefusedCertificatesNameTheReason) {
  struct Case {
    const char* what;
    testcerts::SelfSigned cert;
    std::string host;
    bool trusted;                    // the certificate is given as the CA file
    std::vector<std::string> kinds;  // one of these words shows in the error
  };
  const std::vector<Case> cases = {
      {"wrong name", testcerts::makeSelfSigned(), "stream.example", true, {"mismatch"}},
      {"unknown authority",
       testcerts::makeSelfSigned(),
       "127.0.0.1",
       false,
       {"self-signed", "self signed", "issuer", "authority"}},
      {"expired", testcerts::makeSelfSigned(-3 * 86400, -86400), "127.0.0.1", true, {"expired"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsTestServer server({c.cert, false});
    const std::string caFile =
        c.trusted ? testcerts::writeCertFile(c.cert, dir.path(), std::string(c.what) + ".pem") : "";
    auto outcome = connect(server, c.host, caFile);
    const std::optional<Seen> o = waitEnded(*outcome);
    ASSERT_TRUE(o) << "the opening did not end";
    const std::optional<std::string> error = o->openError;
    ASSERT_TRUE(error) << "opened";
    EXPECT_EQ(error->rfind("TLS handshake: ", 0), 0u) << *error;
    const std::string lower = qex::lowerAscii(*error);
    EXPECT_TRUE(std::any_of(c.kinds.begin(), c.kinds.end(), [&](const std::string& k) {
      return lower.find(k) != std::string::npos;
    })) << *error;
  }
}

}  // namespace
