// exsim: a local stand-in for the exchange's REST and stream interfaces, for tests and demos.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/exchange/crypto.h"
#include "sim/exchange/detach.h"
#include "sim/exchange/server.h"
#include "sim/exchange/sim.h"
#include "sim/exchange/streams.h"

namespace {

// What the command line sets beyond the simulator's options.
struct Launch {
  exsim::Options opts;
  bool detach = false;
};

// Splits "a,b,c" and hands each piece to take; false when one is refused.
bool eachOf(const std::string& list, const std::function<bool(const std::string&)>& take) {
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (!take(list.substr(start, comma - start))) return false;
    start = comma + 1;
  }
  return true;
}

// A whole-number or decimal value; throws std::invalid_argument (or out_of_range) otherwise.
template <typename T>
T number(const std::string& v, T (*convert)(const std::string&, size_t*)) {
  size_t used = 0;
  const T n = convert(v, &used);
  if (used != v.size()) throw std::invalid_argument(v);
  return n;
}
int toInt(const std::string& v, size_t* used) {
  return std::stoi(v, used);
}
long long toLong(const std::string& v, size_t* used) {
  return std::stoll(v, used);
}
unsigned long long toULong(const std::string& v, size_t* used) {
  return std::stoull(v, used);
}
double toDouble(const std::string& v, size_t* used) {
  return std::stod(v, used);
}

// One option: its name, what its value is called (empty for a flag), and what it sets; the
// setter throws or returns false for a value it refuses. A new option is a new row.
struct OptionRow {
  const char* name;
  const char* value;
  std::function<bool(Launch&, const std::string&)> set;
};

const std::vector<OptionRow>& optionTable() {
  static const std::vector<OptionRow> rows = {
      {"--port", "N",
       [](Launch& l, const std::string& v) {
         l.opts.port = number(v, toInt);
         return l.opts.port >= 0 && l.opts.port <= 65535;
       }},
      {"--plain", "", [](Launch& l, const std::string&) { return l.opts.plain = true; }},
      {"--write-config", "DIR",
       [](Launch& l, const std::string& v) {
         l.opts.writeConfig = v;
         return !v.empty();
       }},
      {"--detach", "", [](Launch& l, const std::string&) { return l.detach = true; }},
      {"--rsa", "", [](Launch& l, const std::string&) { return l.opts.rsa = true; }},
      {"--trust-key", "PEM",
       [](Launch& l, const std::string& v) {
         l.opts.trustKey = v;
         return !v.empty();
       }},
      {"--seed", "N",
       [](Launch& l, const std::string& v) {
         l.opts.seed = number(v, toULong);
         return true;
       }},
      {"--stream-rate", "HZ",
       [](Launch& l, const std::string& v) {
         l.opts.streamRate = number(v, toDouble);
         return l.opts.streamRate >= 0;
       }},
      {"--kline-update-ms", "MS",
       [](Launch& l, const std::string& v) {
         l.opts.klineUpdateMs = number(v, toInt);
         return true;
       }},
      {"--ping-seconds", "S",
       [](Launch& l, const std::string& v) {
         l.opts.pingSeconds = number(v, toInt);
         return true;
       }},
      {"--feed-any-symbol", "",
       [](Launch& l, const std::string&) { return l.opts.feedAnySymbol = true; }},
      {"--refuse", "unknown-key|bad-signature",
       [](Launch& l, const std::string& v) {
         auto refusal = exsim::parseKeyRefusal(v);
         if (refusal) l.opts.refusals.key = *refusal;
         return refusal.has_value();
       }},
      {"--disable", "KIND[,KIND...]",
       [](Launch& l, const std::string& v) {
         return eachOf(v, [&l](const std::string& kind) {
           if (!exsim::isAccountKind(kind)) return false;
           l.opts.refusals.disabled.insert(kind);
           return true;
         });
       }},
      {"--clock-offset-ms", "MS",
       [](Launch& l, const std::string& v) {
         l.opts.clockOffsetMs = number(v, toLong);
         return true;
       }},
      {"--stream-budget", "N[/SECONDS]",
       [](Launch& l, const std::string& v) {
         const size_t slash = v.find('/');
         l.opts.streamBudget.attempts = number(v.substr(0, slash), toInt);
         if (l.opts.streamBudget.attempts < 1) return false;
         if (slash != std::string::npos) {
           const double seconds = number(v.substr(slash + 1), toDouble);
           if (!(seconds > 0)) return false;
           l.opts.streamBudget.windowMs = static_cast<int64_t>(seconds * 1000);
         }
         return true;
       }},
      {"--withhold", "PERMISSION[,PERMISSION...]",
       [](Launch& l, const std::string& v) {
         return eachOf(v, [&l](const std::string& permission) {
           if (!exsim::isKeyPermission(permission)) return false;
           l.opts.refusals.withheld.insert(permission);
           return true;
         });
       }},
      {"--may-withdraw", "",
       [](Launch& l, const std::string&) { return l.opts.refusals.withdrawals = true; }},
      {"--one-way", "",
       [](Launch& l, const std::string&) { return l.opts.refusals.oneWay = true; }},
      {"--demo", "", [](Launch& l, const std::string&) { return l.opts.demo = true; }},
      {"--foreign-key", "", [](Launch& l, const std::string&) { return l.opts.foreignKey = true; }},
  };
  return rows;
}

void usage() {
  // The options from the table, as many to a line as fit in 100 columns.
  std::string line = "usage: exsim";
  std::string text;
  for (const OptionRow& row : optionTable()) {
    std::string option = std::string(" [") + row.name +
                         (row.value[0] != '\0' ? std::string(" ") + row.value : "") + "]";
    if (line.size() + option.size() > 100) {
      text += line + "\n";
      line = "            ";
    }
    line += option;
  }
  text += line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fprintf(
      stderr,
      "  --write-config: vexil's config.ini (written last, in one step; the last run's is\n"
      "  removed first), sim-ca.pem and the account's key pair go into DIR\n"
      "  --detach (with --write-config): returns once the server listens and DIR is written,\n"
      "  and leaves the server running in the background; its process id is in DIR/exsim.pid\n"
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
      "  --feed-any-symbol: a stream of a symbol not listed gets BTCUSDT's events\n"
      "  --demo: the exchange's demo trading: /sapi and /dapi answer a 404 page, and the\n"
      "  written config.ini has environment=demo; --foreign-key: the account's key is one of\n"
      "  the other environment, refused with -2008 wherever a key is read\n",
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
      "[config]\napikey=" + key.apiKey + "\nsecretkey=" + key.privateBase64 + "\n\n[endpoints]\n" +
      (o.demo ? "environment=demo\n" : "") + "spot=" + http + host + "\nfutures=" + http + host +
      "\ndelivery=" + http + host + "\nspot_stream=" + ws + host + "/spot\nfutures_stream=" + ws +
      host + "/futures/market\ndelivery_stream=" + ws + host + "/delivery\nca_file=sim-ca.pem\n";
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
  Launch launch;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    }
    const auto row = std::find_if(optionTable().begin(), optionTable().end(),
                                  [&a](const OptionRow& r) { return a == r.name; });
    if (row == optionTable().end()) {
      std::fprintf(stderr, "exsim: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
    std::string value;
    if (row->value[0] != '\0') {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "exsim: %s needs a value\n", a.c_str());
        usage();
        return 2;
      }
      value = argv[++i];
    }
    bool taken = false;
    try {
      taken = row->set(launch, value);
    } catch (const std::exception&) {
      taken = false;
    }
    if (!taken) {
      std::fprintf(stderr, "exsim: bad value for %s\n", a.c_str());
      return 2;
    }
  }
  exsim::Options& opts = launch.opts;
  const bool detach = launch.detach;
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
