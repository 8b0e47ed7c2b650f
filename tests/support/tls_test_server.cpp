#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

std::string lastOpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The Sec-WebSocket-Accept value for a client's key.
std::string acceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The value of a header of an HTTP request, matched without regard to case.
std::string headerValue(const std::string& request, const std::string& name) {
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wanted = "\r\n" + name + ":";
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(wanted);
  if (at == std::string::npos) return "";
  size_t begin = at + wanted.size();
  while (begin < request.size() && request[begin] == ' ') ++begin;
  const size_t end = request.find("\r\n", begin);
  return request.substr(begin, end - begin);
}

// A server frame (unmasked) of the given opcode.
std::string frame(unsigned char opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out + payload;
}

}  // namespace

bool TlsTestServer::Peer::writeAll(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const int size = static_cast<int>(bytes.size() - at);
    const int n = ssl_ != nullptr
                      ? SSL_write(ssl_, bytes.data() + at, size)
                      : static_cast<int>(::send(fd_, bytes.data() + at, static_cast<size_t>(size),
                                                MSG_NOSIGNAL));
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

int TlsTestServer::Peer::readSome(char* buf, int size) {
  if (ssl_ == nullptr) {
    const ssize_t n = ::recv(fd_, buf, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : 0;
  }
  const int n = SSL_read(ssl_, buf, size);
  if (n > 0) return n;
  return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ ? -1 : 0;
}

bool TlsTestServer::Peer::sendText(const std::string& text) {
  return writeAll(frame(0x1, text));
}

bool TlsTestServer::Peer::sendClose(uint16_t code) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  return writeAll(frame(0x8, payload));
}

bool TlsTestServer::Peer::sendSessionTickets(int count) {
  for (int i = 0; i < count; ++i) {
    if (SSL_new_session_ticket(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) return false;
  }
  return true;
}

bool TlsTestServer::Peer::sendKeyUpdates(int count) {
  for (int i = 0; i < count; ++i) {
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
      return false;
    }
  }
  return true;
}

bool TlsTestServer::Peer::requestRenegotiation() {
  return SSL_renegotiate(ssl_) == 1 && SSL_do_handshake(ssl_) == 1;
}

void TlsTestServer::Peer::readUntilClosed() {
  char buf[4096];
  while (!stopping_) {
    if (readSome(buf, sizeof buf) == 0) break;  // -1: the read timed out
  }
}

void TlsTestServer::Peer::holdOpen() {
  while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TlsTestServer::TlsTestServer(Settings settings) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("TLS test server: no context");
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(settings.cert.certPem.data(), static_cast<int>(settings.cert.certPem.size())),
      BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(settings.cert.keyPem.data(), static_cast<int>(settings.cert.keyPem.size())),
      BIO_free);
  X509* cert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  const bool loaded = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) throw std::runtime_error("TLS test server: certificate not usable");
  plain_ = settings.plain;
  if (settings.tls12Only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  // Tickets are sent when a script asks, never by themselves.
  SSL_CTX_set_num_tickets(ctx_, 0);

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("TLS test server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

void TlsTestServer::setScript(Script script) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_ = std::move(script);
}

std::string TlsTestServer::lastHandshakeFailure() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return handshakeFailure_;
}

void TlsTestServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Reads give up now and then, so that a stopping server is not held by a quiet client.
    timeval limit{0, 50 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    serveOne(fd);
    ::close(fd);
  }
}

void TlsTestServer::serveOne(int fd) {
  SSL* ssl = plain_ ? nullptr : SSL_new(ctx_);
  Peer peer(ssl, fd, stopping_);
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd);
    int rc = 0;
    while ((rc = SSL_accept(ssl)) != 1 && !stopping_) {
      if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
    }
    if (rc != 1) {
      std::lock_guard<std::mutex> hold(mutex_);
      handshakeFailure_ = lastOpenSslError();
      SSL_free(ssl);
      return;
    }
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
    const int n = peer.readSome(buf, sizeof buf);
    if (n > 0) {
      request.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    }
  }
  const std::string key = headerValue(request, "Sec-WebSocket-Key");
  Script script;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    script = script_;
  }
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  if (!key.empty() && peer.sendRaw(answer)) {
    accepted_.fetch_add(1);
    if (script) script(peer);
    peer.readUntilClosed();
  }
  SSL_free(ssl);
}
