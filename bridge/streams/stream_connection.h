// One WebSocket connection to a market's stream endpoint at the exchange, and the small
// tasks the connections run on. One task reads a connection; its family's hub may write on
// it (control messages) and end it from any thread while that task reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/streams/stream_address.h"
#include "bridge/streams/stream_proxy.h"
#include "common/result.h"

namespace qex::streams {

class TlsContexts;  // stream_tls.h

// Opening (name resolution, TCP, proxy tunnel, TLS and WebSocket handshake) must be done
// within this time.
inline constexpr std::chrono::seconds kOpenLimit{45};
// Any write on the connection (a pong above all) must finish within kWriteLimit
// (guarded_socket.h).
// The close handshake and the teardown after it (a close frame from the exchange that is not
// followed by the end of the connection, a TLS close never answered) must end within this
// time; then the socket is closed.
inline constexpr std::chrono::seconds kCloseLimit{5};
// How often a stream checks that the exchange still pings it.
inline constexpr std::chrono::seconds kKeepAliveCheck{60};
// Longest message accepted; a longer one ends the stream.
inline constexpr std::size_t kMaxMessageBytes = 655350;
// Every message handed to a handler is followed by at least this many readable bytes, so
// that it can be parsed in place.
inline constexpr std::size_t kMessagePadding = 64;

// Called with each message (followed by kMessagePadding readable bytes). An error result is
// passed to the error handler and reading goes on.
using MessageHandler = std::function<Status(std::string_view message)>;
using ErrorHandler = std::function<void(const std::string& error)>;

// Resolves a host name to address texts (IPv4 or IPv6, without brackets).
using NameResolver = std::function<Result<std::vector<std::string>>(const std::string& host,
                                                                    const std::string& port)>;

// The system's resolver (getaddrinfo).
Result<std::vector<std::string>> systemResolve(const std::string& host, const std::string& port);

struct OpenOptions {
  // The whole opening, name resolution included, must be done within this time.
  std::chrono::milliseconds limit = kOpenLimit;
  // Runs on a task of its own, so that a resolver that never answers cannot hold the
  // opening past its limit. Not asked for an address literal.
  NameResolver resolve = systemResolve;
  // Extra trusted authorities (PEM) besides the system's store; empty: the store alone.
  std::string caFile;
  // Where the TLS settings for caFile are kept and shared between streams; none: settings of
  // this connection's own.
  std::shared_ptr<TlsContexts> tls;
  // How often the connection checks that the exchange still pings it, and how old the last
  // ping may be before the check closes the connection (in the product: three of the host's
  // ping intervals, FamilyRow::streamPingInterval). Tests shorten both.
  std::chrono::milliseconds keepAliveCheck = kKeepAliveCheck;
  std::chrono::milliseconds pingSilenceLimit{60000};
  // Limit of the close handshake and teardown; tests may shorten it.
  std::chrono::milliseconds closeLimit = kCloseLimit;
};

class StreamConnection {
 public:
  virtual ~StreamConnection() = default;

  // Connects and returns when the connection stands or has failed (within options.limit).
  // TLS is verified against the system's trust store and options.caFile.
  static Result<std::unique_ptr<StreamConnection>> open(const std::string& url,
                                                        const OpenOptions& options = {});

  // Reads on the calling thread until the connection ends: each message goes to onMessage,
  // the next one is read only when it has returned. Pings are answered with their data as
  // they arrive. When reading fails, onError is called once and run returns.
  virtual void run(const MessageHandler& onMessage, const ErrorHandler& onError) = 0;

  // From any thread while run() reads (and from its handlers): at `at`, on the reading task,
  // writes the text `compose` returns then as one text message, after every write asked for
  // before it; an empty text sends nothing (a timer on the reading task). The pongs the
  // connection sends by itself never interleave with it. A write that fails ends the
  // connection.
  virtual void sendAt(std::chrono::steady_clock::time_point at,
                      std::function<std::string()> compose) = 0;
  // From any thread: ends the connection at once; run() hands `reason` to onError and
  // returns. Nothing happens once run() has returned.
  virtual void close(std::string reason) = 0;
};

// Whether an opening failed because the exchange refused the request for its address with
// HTTP 400 or 404, as a stream name it does not serve makes it do (not 429, 418 and the like,
// which say to wait).
bool refusedAddress(const std::string& openError);

// Runs fn on a task of its own (a detached thread with a small stack). An exception that
// leaves fn is written to the error stream and ends the task alone.
Status startTask(std::function<void()> fn);

}  // namespace qex::streams
