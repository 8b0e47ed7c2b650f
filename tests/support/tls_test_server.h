// A TLS WebSocket server on 127.0.0.1 that does what a well-behaved exchange never would, for
// the tests of the streams' TLS: it serves one connection at a time with plain blocking
// OpenSSL calls, so a test's script can send floods of records that carry no data, ask for a
// renegotiation, send a close frame or bytes no WebSocket peer may send and keep the
// connection open. It can serve without TLS too (Settings::plain), for the same scripts.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_certs.h"

class TlsTestServer {
 public:
  // The server's side of one connection, after the WebSocket handshake. Every call is
  // blocking; false when the connection failed.
  class Peer {
   public:
    // ssl is null when the server serves without TLS.
    Peer(SSL* ssl, int fd, const std::atomic<bool>& stopping)
        : ssl_(ssl), fd_(fd), stopping_(stopping) {}
    bool sendText(const std::string& text);
    // Bytes as they are, a frame of the script's own making.
    bool sendRaw(const std::string& bytes) { return writeAll(bytes); }
    bool sendClose(uint16_t code);
    // TLS 1.3 session tickets, each a record with no application data.
    bool sendSessionTickets(int count);
    // TLS 1.3 key updates that ask for none in return.
    bool sendKeyUpdates(int count);
    // A TLS 1.2 HelloRequest; the client's answer is read by readUntilClosed.
    bool requestRenegotiation();
    // Reads (and drops) what the client sends until it closes or fails, or the server stops.
    void readUntilClosed();
    // Neither reads nor closes until the server stops.
    void holdOpen();
    // Reads what is there; 0 when the connection ended or failed, -1 when the read timed out.
    int readSome(char* buf, int size);

   private:
    bool writeAll(const std::string& bytes);
    SSL* ssl_;
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  using Script = std::function<void(Peer&)>;

  struct Settings {
    testcerts::SelfSigned cert;
    bool tls12Only = false;  // offers TLS 1.2 at most (renegotiation needs it)
    bool plain = false;      // no TLS: a ws:// server (the certificate is not used)
  };

  explicit TlsTestServer(Settings settings);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // What the server does with each connection after the handshake; afterwards it reads what
  // the client sends until the client closes (a script may keep the connection open longer
  // by not returning).
  void setScript(Script script);
  // Connections whose WebSocket handshake was done.
  int accepted() const { return accepted_.load(); }
  // Why the last connection's TLS handshake failed, as OpenSSL says it; empty when none did.
  std::string lastHandshakeFailure() const;

 private:
  void serve();
  void serveOne(int fd);

  SSL_CTX* ctx_ = nullptr;
  bool plain_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  Script script_;
  std::string handshakeFailure_;
  std::thread thread_;
};
