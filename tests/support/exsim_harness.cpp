#include "tests/support/exsim_harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/wait.h"

#ifndef EXSIM_PATH
#error "EXSIM_PATH must name the exsim binary"
#endif

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

void curlInitOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

ExsimProcess::ExsimProcess(ExsimOptions opts) : opts_(std::move(opts)) {
  curlInitOnce();
  char tmpl[] = "/tmp/exsim-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("exsim harness: cannot make a temp dir");
  dir_ = tmpl;
  std::vector<std::string> args = {EXSIM_PATH,
                                   "--port",
                                   "0",
                                   "--write-config",
                                   dir_,
                                   "--stream-rate",
                                   std::to_string(opts_.streamRate)};
  if (opts_.plain) args.push_back("--plain");
  if (opts_.rsa) args.push_back("--rsa");
  for (auto& a : opts_.extraArgs) args.push_back(a);
  std::string outPath = dir_ + "/exsim.out", errPath = dir_ + "/exsim.err";
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("exsim harness: fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const std::string marker = "exsim listening on 127.0.0.1:";
  bool exited = false;
  const bool listening = testsupport::waitUntil(
      [&] {
        const std::string out = readFile(outPath);
        const size_t at = out.find(marker);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
          port_ = std::atoi(out.c_str() + at + marker.size());
          return true;
        }
        int status = 0;
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited;
      },
      std::chrono::seconds(30));
  if (exited) {
    pid_ = -1;
    throw std::runtime_error("exsim exited at start: " + readFile(errPath));
  }
  if (!listening) throw std::runtime_error("exsim did not report its port in time");
}

ExsimProcess::~ExsimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    if (testsupport::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                               std::chrono::seconds(2))) {
      pid_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string ExsimProcess::baseUrl() const {
  return (opts_.plain ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

std::string ExsimProcess::streamBase() const {
  return (opts_.plain ? "ws://127.0.0.1:" : "wss://127.0.0.1:") + std::to_string(port_);
}

std::string ExsimProcess::configValue(const std::string& key) const {
  std::ifstream f(dir_ + "/config.ini");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

HttpAnswer simHttpCall(const std::string& method, const std::string& url, const std::string& caFile,
                       const std::vector<std::string>& headers, const std::string& body,
                       bool withBody) {
  curlInitOnce();
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (!c) {
    a.error = "curl_easy_init failed";
    return a;
  }
  curl_slist* hdrs = nullptr;
  for (const auto& h : headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (withBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return a;
}

std::string ExsimProcess::control(const std::string& method, const std::string& path,
                                  const std::string& body) {
  HttpAnswer a = simHttpCall(method, baseUrl() + path, caFile(), {"Content-Type: application/json"},
                             body, method != "GET");
  if (!a.error.empty()) throw std::runtime_error("exsim control " + path + ": " + a.error);
  return a.body;
}

std::string ExsimProcess::journal() {
  return control("GET", "/_sim/journal");
}

void ExsimProcess::reset() {
  control("POST", "/_sim/reset", "{}");
}

int ExsimProcess::streamAction(const std::string& path, const std::string& action,
                               const std::string& data) {
  std::string body = "{\"path\":" + jsonText(path) + ",\"action\":\"" + action + "\"";
  if (!data.empty()) body += ",\"data\":" + jsonText(data);
  body += "}";
  const std::string answer = control("POST", "/_sim/stream", body);
  const auto at = answer.find("\"connections\":");
  return at == std::string::npos ? -1 : std::stoi(answer.substr(at + 14));
}

std::string exsimProgram() {
  return EXSIM_PATH;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}
