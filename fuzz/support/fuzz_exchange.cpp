#include "fuzz/support/fuzz_exchange.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/core/weight.h"
#include "bridge/exchange/client.h"
#include "common/text.h"

namespace fuzzsupport {
namespace {

std::mutex answerMu;
int answerStatus = 200;
std::string answerBody = "{}";
std::string answerWeight;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// The PKCS#8 body of a new Ed25519 key, as config.ini would hold it (no marker lines).
std::string newKeyBody() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) die("keygen");
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("pem");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  std::string body;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(pos, end - pos);
    if (line.rfind("-----", 0) != 0) body += line;
    pos = end + 1;
  }
  return body;
}

}  // namespace

void silenceStdout() {
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

AnswerServer& AnswerServer::instance() {
  static AnswerServer* server = new AnswerServer;  // serving threads outlive static destruction
  return *server;
}

AnswerServer::AnswerServer() {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(lfd, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::thread([this, lfd] {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }).detach();
}

void AnswerServer::setAnswer(int status, std::string body, std::string weight) {
  std::lock_guard lock(answerMu);
  answerStatus = status;
  answerBody = std::move(body);
  answerWeight = std::move(weight);
}

void AnswerServer::serve(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(r));
    }
    size_t bodyLen = 0;
    std::string head = in.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t p = head.find("content-length:"); p != std::string::npos) {
      bodyLen = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    }
    while (in.size() < headEnd + 4 + bodyLen) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(r));
    }
    in.erase(0, headEnd + 4 + bodyLen);
    std::string out;
    {
      std::lock_guard lock(answerMu);
      out = "HTTP/1.1 " + std::to_string(answerStatus) + " X\r\nContent-Type: application/json\r\n";
      // Every counter's header, so that whichever counter the request adds to reads it.
      if (!answerWeight.empty()) {
        for (const char* header : {"X-MBX-USED-WEIGHT", "X-MBX-USED-WEIGHT-1M",
                                   "X-SAPI-USED-IP-WEIGHT-1M", "X-SAPI-USED-UID-WEIGHT-1M"}) {
          out += std::string(header) + ": " + answerWeight + "\r\n";
        }
      }
      out += "Content-Length: " + std::to_string(answerBody.size()) + "\r\n\r\n" + answerBody;
    }
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) {
        ::close(fd);
        return;
      }
      sent += static_cast<size_t>(w);
    }
  }
}

namespace {
struct DiscardingPort final : qex::TerminalPort {
  void send(std::string_view) override {}
};
}  // namespace

qex::Context& answerServerContext() {
  static std::shared_ptr<qex::Context> made;
  if (made) return *made;
  made = std::make_shared<qex::Context>();
  qex::Context& ctx = *made;
  const std::string base = "http://127.0.0.1:" + std::to_string(AnswerServer::instance().port());
  ctx.endpoints.spot = ctx.endpoints.futures = ctx.endpoints.delivery = base;
  const std::string ws = "ws://127.0.0.1:" + std::to_string(AnswerServer::instance().port());
  ctx.endpoints.spotStream = ctx.endpoints.futuresStream = ctx.endpoints.deliveryStream = ws;
  auto http = std::make_shared<qex::exchange::HttpClient>("", 5000);
  qex::installWeightTransport(ctx, *http);
  const std::string body = newKeyBody();
  const std::string pem = qex::exchange::wrapPem(body);
  const auto type = qex::exchange::keyTypeFor(body);
  ctx.Spotclient = std::make_shared<qex::exchange::Client>(http, base, "fuzz-key", pem, type);
  ctx.Futureclient = std::make_shared<qex::exchange::Client>(http, base, "fuzz-key", pem, type);
  ctx.Deleveryclient = std::make_shared<qex::exchange::Client>(http, base, "fuzz-key", pem, type);
  ctx.terminal = std::make_shared<DiscardingPort>();
  return ctx;
}

qex::ModuleStates& answerServerStates() {
  static std::shared_ptr<qex::ModuleStates> made;
  if (made) return *made;
  made = std::make_shared<qex::ModuleStates>();
  // The budget guards the exchange's connection limit; this local stand-in has none, and one
  // state serves every input, so a bounded budget would soon hold every stream back.
  for (auto& budget : made->streamState->connectBudgets) budget.configure(1 << 30);
  return *made;
}

std::pair<std::string_view, std::string_view> splitInput(std::string_view in,
                                                         std::string_view sep) {
  size_t p = in.find(sep);
  if (p == std::string_view::npos) return {in, {}};
  return {in.substr(0, p), in.substr(p + sep.size())};
}

int statusFromText(std::string_view text) {
  const int64_t status = qex::parseDecimal(text).value_or(200);
  return status < 200 || status > 599 ? 200 : static_cast<int>(status);
}

}  // namespace fuzzsupport
