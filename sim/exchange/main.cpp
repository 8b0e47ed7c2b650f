// exsim: a local stand-in for the exchange's REST and stream interfaces, for tests and demos.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "sim/exchange/crypto.h"
#include "sim/exchange/detach.h"
#include "sim/exchange/server.h"
#include "sim/exchange/sim.h"
#include "sim/exchange/streams.h"

namespace {

void usage() {
  std::fprintf(
      stderr,
      "usage: exsim [--port N] [--plain] [--write-config DIR [--detach]] "
      "[--rsa | --trust-key PEM]\n"
      "             [--seed N] [--stream-rate HZ] [--kline-update-ms MS] [--ping-seconds S]\n"
      "             [--feed-any-symbol]\n"
      "             [--refuse unknown-key|bad-signature] [--disable KIND[,KIND...]]\n"
      "             [--clock-offset-ms MS] [--stream-budget N[/SECONDS]]\n"
      "             [--withhold PERMISSION[,PERMISSION...]] [--may-withdraw] [--one-way]\n"
      "  --write-config: vexil's config.ini (written last, in one step; the last run's is\n"
      "  removed first), sim-ca.pem and the account's key pair go into DIR\n"
      "  --detach: returns once the server listens and DIR is written, and leaves the\n"
      "  server running in the background; its process id is in DIR/exsim.pid\n"
      "  (stop it with kill $(cat DIR/exsim.pid))\n"
      "  --trust-key: the account's key is the public key in PEM (made elsewhere, say by\n"
      "  vexil --keygen); the written config.ini then has an empty secretkey\n"
      "  --refuse, --disable and --clock-offset-ms show an account's set-up problems\n"
      "  (also settable at run time: POST /_sim/refuse, /_sim/clock); KIND is one of:\n"
      "  %s\n"
      "  --withhold takes permissions from the API key (%s), --may-withdraw lets it\n"
      "  withdraw, --one-way sets the futures and delivery position mode to one-way\n"
      "  (also at run time: POST /_sim/refuse with withhold, withdrawals, oneWay)\n"
      "  --stream-budget: at most N stream connection attempts per market family in\n"
      "  any rolling SECONDS (300 unless given); an attempt beyond is answered 429\n"
      "  --feed-any-symbol: a stream of a symbol not listed gets BTCUSDT's events\n",
      exsim::accountKinds().c_str(), exsim::keyPermissions().c_str());
}

// Writes through a temporary name and renames it, so a reader sees the whole file or none;
// a secret file is never readable by others, not even while it is written.
qex::Status writeFile(const std::filesystem::path& p, const std::string& text, bool secret) {
  const std::filesystem::path tmp = p.string() + ".new";
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  auto failed = [&p, &tmp](int e) {
    ::unlink(tmp.c_str());
    return qex::fail("cannot write " + p.string() + ": " + std::strerror(e));
  };
  if (fd < 0) return failed(errno);
  if (secret) ::fchmod(fd, 0600);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), p.c_str()) != 0) return failed(errno);
  return qex::Status::success();
}

// The folder a vexil runs in against this server. config.ini comes last: once it is there,
// everything it names is too.
qex::Status writeConfig(const exsim::Options& o, int port, const exsim::AccountKey& key,
                        const exsim::TlsMaterial& tls, bool withPid) {
  const std::filesystem::path dir(o.writeConfig);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return qex::fail("cannot make the folder " + o.writeConfig + ": " + ec.message());
  std::string http = o.plain ? "http://" : "https://", ws = o.plain ? "ws://" : "wss://";
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string ini =
      "[config]\napikey=" + key.apiKey + "\nsecretkey=" + key.privateBase64 +
      "\n\n[endpoints]\nspot=" + http + host + "\nfutures=" + http + host + "\ndelivery=" + http +
      host + "\nspot_stream=" + ws + host + "/spot\nfutures_stream=" + ws + host +
      "/futures/market\ndelivery_stream=" + ws + host + "/delivery\nca_file=sim-ca.pem\n";
  qex::Status st = writeFile(dir / "sim-ca.pem", tls.caPem, false);
  // A trusted key's private half is its owner's: only the public one is written.
  if (st && !key.privatePem.empty()) st = writeFile(dir / "account-key.pem", key.privatePem, true);
  if (st) st = writeFile(dir / "account-key.pub.pem", key.publicPem, false);
  if (st && withPid) st = writeFile(dir / "exsim.pid", std::to_string(::getpid()) + "\n", false);
  if (st) st = writeFile(dir / "config.ini", ini, true);
  return st;
}

// The last run's config.ini goes before this run listens: a vexil started too early then
// finds none rather than one naming a port nobody serves.
qex::Status removeLastConfig(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::path(dir) / "config.ini";
  std::filesystem::remove(p, ec);  // none there is no error
  if (ec) return qex::fail("cannot remove the last run's " + p.string() + ": " + ec.message());
  return qex::Status::success();
}

}  // namespace

int main(int argc, char** argv) {
  exsim::Options opts;
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "exsim: %s needs a value\n", what);
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--port")
        opts.port = std::stoi(next("--port"));
      else if (a == "--plain")
        opts.plain = true;
      else if (a == "--write-config")
        opts.writeConfig = next("--write-config");
      else if (a == "--detach")
        detach = true;
      else if (a == "--rsa")
        opts.rsa = true;
      else if (a == "--trust-key")
        opts.trustKey = next("--trust-key");
      else if (a == "--seed")
        opts.seed = std::stoull(next("--seed"));
      else if (a == "--feed-any-symbol")
        opts.feedAnySymbol = true;
      else if (a == "--stream-rate")
        opts.streamRate = std::stod(next("--stream-rate"));
      else if (a == "--kline-update-ms")
        opts.klineUpdateMs = std::stoi(next("--kline-update-ms"));
      else if (a == "--ping-seconds")
        opts.pingSeconds = std::stoi(next("--ping-seconds"));
      else if (a == "--refuse") {
        auto refusal = exsim::parseKeyRefusal(next("--refuse"));
        if (!refusal) throw std::invalid_argument("--refuse");
        opts.refusals.key = *refusal;
      } else if (a == "--disable") {
        std::string list = next("--disable");
        for (size_t start = 0; start <= list.size();) {
          size_t comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          std::string kind = list.substr(start, comma - start);
          if (!exsim::isAccountKind(kind)) throw std::invalid_argument("--disable");
          opts.refusals.disabled.insert(kind);
          start = comma + 1;
        }
      } else if (a == "--withhold") {
        std::string list = next("--withhold");
        for (size_t start = 0; start <= list.size();) {
          size_t comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          std::string permission = list.substr(start, comma - start);
          if (!exsim::isKeyPermission(permission)) throw std::invalid_argument("--withhold");
          opts.refusals.withheld.insert(permission);
          start = comma + 1;
        }
      } else if (a == "--may-withdraw") {
        opts.refusals.withdrawals = true;
      } else if (a == "--one-way") {
        opts.refusals.oneWay = true;
      } else if (a == "--clock-offset-ms")
        opts.clockOffsetMs = std::stoll(next("--clock-offset-ms"));
      else if (a == "--stream-budget") {
        const std::string v = next("--stream-budget");
        const size_t slash = v.find('/');
        size_t used = 0;
        opts.streamBudget.attempts = std::stoi(v.substr(0, slash), &used);
        if (used != v.substr(0, slash).size() || opts.streamBudget.attempts < 1)
          throw std::invalid_argument("--stream-budget");
        if (slash != std::string::npos) {
          const std::string secs = v.substr(slash + 1);
          const double s = std::stod(secs, &used);
          if (used != secs.size() || !(s > 0)) throw std::invalid_argument("--stream-budget");
          opts.streamBudget.windowMs = static_cast<int64_t>(s * 1000);
        }
      } else if (a == "--help" || a == "-h") {
        usage();
        return 0;
      } else {
        std::fprintf(stderr, "exsim: unknown option %s\n", a.c_str());
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "exsim: bad value for %s\n", a.c_str());
      return 2;
    }
  }
  if (opts.port < 0 || opts.port > 65535 || opts.streamRate < 0) {
    std::fprintf(stderr, "exsim: option out of range\n");
    return 2;
  }
  if (detach && opts.writeConfig.empty()) {
    std::fprintf(stderr, "exsim: --detach needs --write-config DIR (the process id goes there)\n");
    return 2;
  }
  if (!opts.writeConfig.empty()) {
    if (auto st = removeLastConfig(opts.writeConfig); !st) {
      std::fprintf(stderr, "exsim: %s\n", st.error().c_str());
      return 1;
    }
  }
  if (detach) {
    auto st = exsim::detach((std::filesystem::path(opts.writeConfig) / "exsim.pid").string());
    if (!st) {
      std::fprintf(stderr, "exsim: %s\n", st.error().c_str());
      return 1;
    }
  }

  std::string err;
  exsim::TlsMaterial tls;
  if (!exsim::makeTlsMaterial(tls, err)) {
    std::fprintf(stderr, "exsim: %s\n", err.c_str());
    return 1;
  }
  exsim::AccountKey key;
  if (!(opts.trustKey.empty() ? exsim::makeAccountKey(opts.rsa, key, err)
                              : exsim::trustAccountKey(opts.trustKey, key, err))) {
    std::fprintf(stderr, "exsim: %s\n", err.c_str());
    return 1;
  }

  boost::asio::io_context io(1);
  std::unique_ptr<boost::asio::ssl::context> ctx;
  if (!opts.plain) {
    ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->set_options(boost::asio::ssl::context::default_workarounds |
                     boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                     boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    std::string chain = tls.certPem + tls.caPem;
    boost::system::error_code ec;
    ctx->use_certificate_chain(boost::asio::buffer(chain), ec);
    if (!ec)
      ctx->use_private_key(boost::asio::buffer(tls.keyPem), boost::asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "exsim: TLS set-up failed: %s\n", ec.message().c_str());
      return 1;
    }
  }

  exsim::Sim sim(opts, std::move(key));
  exsim::StreamHub hub(io, sim);
  sim.streamControl = [&hub](const std::string& body) { return hub.control(body); };
  sim.onReset = [&hub] { hub.reset(); };
  exsim::Server server(io, sim, hub, ctx.get());
  if (!server.listen(opts.port, err)) {
    std::fprintf(stderr, "exsim: cannot listen on 127.0.0.1:%d: %s\n", opts.port, err.c_str());
    return 1;
  }
  if (!opts.writeConfig.empty()) {
    if (auto st = writeConfig(opts, server.port(), sim.key(), tls, detach); !st) {
      std::fprintf(stderr, "exsim: %s\n", st.error().c_str());
      return 1;
    }
  }
  server.start();
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  if (detach) {
    exsim::reportReady(server.port());
  } else {
    std::printf("exsim listening on 127.0.0.1:%d\n", server.port());
    std::fflush(stdout);
  }
  io.run();
  return 0;
}
