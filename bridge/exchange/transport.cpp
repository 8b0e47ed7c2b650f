#include "bridge/exchange/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "bridge/exchange/no_proxy.h"
#include "bridge/exchange/trust.h"

namespace qex::exchange {

namespace {

constexpr std::string_view kRetryAfterHeader = "Retry-After";
constexpr size_t kIdleHandlesPerOrigin = 4;
// A warm connection is kept this long without use; libcurl checks it is still open before it
// reuses it, and TCP keep-alive probes hold middleboxes' state and find dead peers meanwhile.
constexpr long kMaxIdleSeconds = 600;
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 10;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The answer's body as libcurl hands it over, already decompressed: a small compressed
// answer may unpack to any size, so the count stops at kMaxAnswerBody.
struct BodySink {
  std::string body;
  bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > kMaxAnswerBody - sink->body.size()) {
    sink->tooLarge = true;
    return 0;  // anything but n ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

// "https://host:port" of a URL: easy handles are pooled per origin, so each keeps the warm
// connection of one market.
std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, url.find_first_of("/?#", start));
}

// The path of a URL: after the origin, before any query or fragment.
std::string_view pathOf(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

// libcurl sends a request again by itself when it went out on a reused connection and the
// connection failed before one byte of the answer arrived (Curl_retry_request: no answer
// bytes and a reused connection, however much of the request was sent; up to five times).
// The exchange may have acted on it, so a request that must not be repeated gets one attempt:
// libcurl calls this before every attempt, after the connection is made or taken for reuse
// and before the request is written, and a second call within one transfer is refused.
struct Attempts {
  bool once = false;
  int count = 0;
  const char* errbuf = nullptr;  // the transfer's error buffer
  std::string firstError;        // what it held when a resend was refused
};

int beforeAttempt(void* user, char*, char*, int, int) {
  auto* attempts = static_cast<Attempts*>(user);
  if (++attempts->count == 1 || !attempts->once) return CURL_PREREQFUNC_OK;
  attempts->firstError = attempts->errbuf;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

struct HttpClient::Impl {
  long timeoutMs = 30000;
  std::string caFile;
  std::vector<X509Ptr> extraCas;
  std::string caError;  // set when caFile could not be read; every request then fails
  std::string noProxy;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMutex;
  // Easy handles by origin; each keeps its connection between requests.
  std::map<std::string, std::vector<CURL*>> idle;

  std::mutex observerMutex;
  std::shared_ptr<const WeightObserver> observer;
  RequestGuard guard;  // set before the client is shared

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  // Depending on its version, libcurl fills the trust store before or after this callback;
  // the system's defaults are loaded here too, so the file always adds to them.
  static CURLcode addTrust(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    addSystemRoots(store);
    for (const auto& ca : self->extraCas) {
      X509_STORE_add_cert(store, ca.get());  // an already present certificate is fine
    }
    ERR_clear_error();
    return CURLE_OK;
  }

  void loadCaFile() {
    auto certs = exchange::loadCaFile(caFile);
    if (certs) {
      extraCas = std::move(*certs);
    } else {
      caError = certs.error();
    }
  }

  CURL* take(const std::string& origin) {
    {
      std::lock_guard<std::mutex> g(poolMutex);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        CURL* h = it->second.back();
        it->second.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(const std::string& origin, CURL* h) {
    {
      std::lock_guard<std::mutex> g(poolMutex);
      auto& handles = idle[origin];
      if (handles.size() < kIdleHandlesPerOrigin) {
        handles.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::string caFile, long timeoutMs) : impl_(std::make_unique<Impl>()) {
  curlGlobalInit();
  impl_->timeoutMs = timeoutMs;
  impl_->caFile = std::move(caFile);
  if (!impl_->caFile.empty()) impl_->loadCaFile();
  // Proxies come from the environment, but the loopback is never sent through one.
  impl_->noProxy = noProxyList([](const char* name) { return std::getenv(name); });
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (auto& [origin, handles] : impl_->idle) {
    for (CURL* h : handles) curl_easy_cleanup(h);
  }
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

void HttpClient::setWeightObserver(WeightObserver observer) {
  auto next = observer ? std::make_shared<const WeightObserver>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> g(impl_->observerMutex);
  impl_->observer = std::move(next);
}

void HttpClient::setRequestGuard(RequestGuard guard) {
  impl_->guard = std::move(guard);
}

Result<HttpAnswer> HttpClient::perform(
    std::string_view method, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    Delivery* delivery, bool freshConnection, long timeoutMs) {
  Delivery ignored = Delivery::NotSent;
  Delivery& reached = delivery != nullptr ? *delivery : ignored;
  reached = Delivery::NotSent;
  if (impl_->guard) {
    if (auto refusal = impl_->guard(method, url)) return fail(*refusal);
  }
  if (!impl_->caError.empty()) return fail(impl_->caError);

  const std::string origin = originOf(url);
  CURL* h = impl_->take(origin);
  if (h == nullptr) return fail("cannot create an HTTP request");
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink responseBody;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip for bodies

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs > 0 ? timeoutMs : impl_->timeoutMs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const long trust = curlSystemTrustOptions(); trust != 0) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, trust);
  }
  if (!impl_->extraCas.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::addTrust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  if (impl_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L);
  // Reading is safe to repeat; anything else (orders, transfers) is sent at most once.
  Attempts attempts;
  attempts.once = method != "GET";
  attempts.errbuf = errbuf;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &beforeAttempt);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &attempts);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseBody);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    if (method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // An answer arrived once its status line and headers did, even if its body then failed.
  std::optional<std::string> retryAfter;
  if (status != 0) {
    // The first value of a header of the answer, trimmed; nullopt when it is missing.
    const auto header = [h](std::string_view name) -> std::optional<std::string> {
      curl_header* hdr = nullptr;
      if (curl_easy_header(h, std::string(name).c_str(), 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK ||
          hdr == nullptr) {
        return std::nullopt;
      }
      std::string value = hdr->value != nullptr ? hdr->value : "";
      // This libcurl leaves the line end in an empty value; trim whitespace ourselves.
      const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
      value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
      value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
      return value;
    };
    retryAfter = header(kRetryAfterHeader);
    std::shared_ptr<const WeightObserver> observer;
    {
      std::lock_guard<std::mutex> g(impl_->observerMutex);
      observer = impl_->observer;
    }
    if (observer) (*observer)(method, pathOf(url), header);
  }

  std::string error;
  if (responseBody.tooLarge) {
    error = "answer too large: its body passed " + std::to_string(kMaxAnswerBody >> 20) +
            " MiB after decompression";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && attempts.count > 1) {
    // The guard refused a resend: the connection failed before any answer, with the first
    // attempt's cause when libcurl gave one (an orderly close gives none).
    error = curl_easy_strerror(CURLE_GOT_NOTHING);
    error += ": ";
    error += attempts.firstError.empty() ? "Empty reply from server" : attempts.firstError;
  } else if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    // HTTPS is all vexil speaks: libcurl's wording also names SSH, which only misleads.
    constexpr std::string_view kSsh = " or SSH remote key";
    if (const size_t at = error.find(kSsh); at != std::string::npos) error.erase(at, kSsh.size());
    if (errbuf[0] != '\0') {
      error += ": ";
      error += errbuf;
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
  curl_slist_free_all(list);
  impl_->give(origin, h);

  // libcurl asks before it writes the request, once the connection (and TLS) stands: without
  // that call nothing went out. An answer that broke off after its status line is no answer.
  if (rc == CURLE_OK) {
    reached = Delivery::Answered;
  } else {
    reached = attempts.count > 0 ? Delivery::NoAnswer : Delivery::NotSent;
  }
  if (rc != CURLE_OK) return fail(error);
  return HttpAnswer{status, std::move(responseBody.body), std::move(retryAfter)};
}

}  // namespace qex::exchange
