// Runs the exchange simulator for a test: a fresh folder with its config.ini, CA and key pair.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ExsimOptions {
  bool plain = false;  // HTTP/WS instead of HTTPS/WSS
  bool rsa = false;    // RSA account key instead of Ed25519
  int streamRate = 0;  // generated stream events per second; 0 = only injected ones
  std::vector<std::string> extraArgs;
};

// One answer of the simulator to a test's own HTTP call.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // transport failure, empty when answered
};

// One HTTP(S) call to the simulator on the loopback, trusting caFile, never through a proxy.
// The body goes out when withBody is set (an empty one as Content-Length 0).
HttpAnswer simHttpCall(const std::string& method, const std::string& url, const std::string& caFile,
                       const std::vector<std::string>& headers, const std::string& body,
                       bool withBody);

// The simulator the tests start (this tree's, or the one QEX_EXSIM_PROGRAM names).
std::string exsimProgram();

// s as a JSON string, quotes included, for the bodies of control calls.
std::string jsonText(const std::string& s);

class ExsimProcess {
 public:
  // Starts exsim in a fresh temp dir and waits for its listening line; throws on failure.
  explicit ExsimProcess(ExsimOptions opts = {});
  ~ExsimProcess();  // kills it and removes the folder
  ExsimProcess(const ExsimProcess&) = delete;
  ExsimProcess& operator=(const ExsimProcess&) = delete;

  int port() const { return port_; }
  std::string dir() const { return dir_; }  // holds config.ini, sim-ca.pem, account-key*.pem

  // One control call (method "GET"/"POST", path "/_sim/..."); returns the answer body and
  // throws std::runtime_error on transport failure.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "");
  std::string journal();
  void reset();
  // Acts on every open connection of a stream (action "ping", "close", "emit", ... with its
  // data); the number of connections acted on, -1 when the answer gives none.
  int streamAction(const std::string& path, const std::string& action,
                   const std::string& data = "");

  bool plain() const { return opts_.plain; }
  std::string baseUrl() const;     // https://127.0.0.1:<port> (http:// when plain)
  std::string streamBase() const;  // wss://127.0.0.1:<port> (ws:// when plain)
  std::string caFile() const { return dir_ + "/sim-ca.pem"; }
  // A value of the written config.ini's [config] section ("apikey", "secretkey").
  std::string configValue(const std::string& key) const;
  pid_t pid() const { return pid_; }

 private:
  ExsimOptions opts_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};
