#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bridge/exchange/client.h"
#include "tests/exchange/local_server.h"
#include "tests/support/refusing_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_keys.h"

namespace ex = qex::exchange;
using namespace std::chrono_literals;
using testkeys::ed25519Body;
using testkeys::Key;
using testkeys::pkcs8Body;
using testsrv::LocalServer;
using testsrv::Reply;
using testsrv::Seen;

namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> splitQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    auto pair = q.substr(pos, amp - pos);
    auto eq = pair.find('=');
    out[urlDecode(pair.substr(0, eq))] = urlDecode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

std::string queryOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Records every weight observation: whether X-MBX-USED-WEIGHT came and its value, the
// request's method and path, and the thread.
struct WeightLog {
  std::mutex m;
  std::vector<std::pair<bool, std::string>> calls;
  std::vector<std::string> requests;
  std::vector<std::thread::id> threads;
  ex::WeightObserver observer() {
    return [this](std::string_view method, std::string_view path, const ex::HeaderLookup& header) {
      const std::optional<std::string> weight = header("X-MBX-USED-WEIGHT");
      std::lock_guard<std::mutex> g(m);
      calls.emplace_back(weight.has_value(), weight.value_or(""));
      requests.push_back(std::string(method) + " " + std::string(path));
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------

TEST(KeyText, TypeByLengthAndPemWrapping) {
  EXPECT_EQ(ex::keyTypeFor(std::string(199, 'A')), ex::KeyType::ED25519);
  EXPECT_EQ(ex::keyTypeFor(std::string(200, 'A')), ex::KeyType::RSA);
  EXPECT_EQ(ex::keyTypeFor(""), ex::KeyType::ED25519);
  EXPECT_EQ(ex::wrapPem("QUJD"), "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----");
  EXPECT_EQ(ex::wrapPem(""), "-----BEGIN PRIVATE KEY-----\n\n-----END PRIVATE KEY-----");
}

TEST(ExchangeErrorText, Table) {
  struct Case {
    long status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {400, R"({"code":-1121,"msg":"Invalid symbol."})",
       "<APIError> code=-1121, msg=Invalid symbol."},
      {400, R"({"code":-2010,"msg":"Account has insufficient balance."})",
       "<APIError> code=-2010, msg=Account has insufficient balance."},
      {418, R"({"code":5,"msg":""})", "<APIError> code=5, msg="},
      {400, R"({"code":0,"msg":"只有消息"})", "<APIError> code=0, msg=只有消息"},
      {400, R"({"msg":"no code"})", "<APIError> code=0, msg=no code"},
      {400, R"({"code":0,"msg":""})", R"(<APIError> rsp={"code":0,"msg":""})"},
      {404, "{}", "<APIError> rsp={}"},
      {502, "<html><body>Bad Gateway</body></html>",
       "<APIError> rsp=<html><body>Bad Gateway</body></html>"},
      {500, "", "<APIError> rsp="},
      {400, "[1,2]", "<APIError> rsp=[1,2]"},
      {400, R"({"code":-1100,"msg":"x"} trailing)",
       R"(<APIError> rsp={"code":-1100,"msg":"x"} trailing)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex::exchangeErrorText(c.status, c.body, ex::SecretScrubber{}), c.text) << c.body;
  }
}

// The credentials inside an outside text give way to a fixed placeholder; the rest stays.
TEST(SecretScrubber, QuotedStretchesOfEitherKeyAreWithheld) {
  const std::string apiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
  const std::string secret = "MC4CAQAwBQYDK2VwBCIEIKp3c+9/Wp8vGqz1FQ0sMmVx1nKQy0hZl7v2iXk5Jd4R";
  const ex::SecretScrubber scrubber(apiKey, secret);
  const std::string ph(ex::kSecretPlaceholder);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"the exchange quoting the API key",
       "<APIError> code=-2015, msg=Invalid API-key " + apiKey + ", IP, or permissions.",
       "<APIError> code=-2015, msg=Invalid API-key " + ph + ", IP, or permissions."},
      {"a part of the API key", "key=" + apiKey.substr(10, 20) + "!", "key=" + ph + "!"},
      {"the secret", "rsp=" + secret, "rsp=" + ph},
      {"a part of the secret inside a word", "x" + secret.substr(30, 12) + "y", "x" + ph + "y"},
      {"both keys, apart and side by side", apiKey + " and " + secret + apiKey, ph + " and " + ph},
      {"the key twice", apiKey + apiKey, ph},
      {"eleven characters of a key are not a quote", "a" + apiKey.substr(5, 11) + "b",
       "a" + apiKey.substr(5, 11) + "b"},
      {"no key", "<APIError> code=-1121, msg=Invalid symbol.",
       "<APIError> code=-1121, msg=Invalid symbol."},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubber.scrub(c.text), c.want);
    EXPECT_EQ(scrubber.quotesSecret(c.text), c.text != c.want);
  }
  // The secret handed over as PEM counts by its body; a key shorter than a piece counts whole.
  const ex::SecretScrubber fromPem("short", ex::wrapPem(secret));
  EXPECT_EQ(fromPem.scrub("a short " + secret.substr(3, 40)), "a " + ph + " " + ph);
  EXPECT_EQ(fromPem.scrub("-----BEGIN PRIVATE KEY-----"), "-----BEGIN PRIVATE KEY-----");
  // Without keys nothing changes.
  EXPECT_EQ(ex::SecretScrubber().scrub(apiKey), apiKey);
}

TEST(UrlEncode, KeepsOnlyUnreserved) {
  EXPECT_EQ(ex::urlEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(ex::urlEncode("a b&c=d/+é"), "a%20b%26c%3Dd%2F%2B%C3%A9");
}

TEST(Signing, Ed25519MatchesRfc8032) {
  struct Vector {
    const char* seed;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    std::string body = ed25519Body(v.seed);
    ASSERT_EQ(ex::keyTypeFor(body), ex::KeyType::ED25519);
    auto sig = ex::sign(ex::wrapPem(body), ex::KeyType::ED25519, fromHex(v.message));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig.value().find('\n'), std::string::npos);
    EXPECT_EQ(toHex(unbase64(sig.value())), v.signature);
  }
}

TEST(Signing, RsaVerifiesWithThePublicKey) {
  Key key = testkeys::makeRsa();
  ASSERT_TRUE(key);
  std::string body = pkcs8Body(key.get());
  ASSERT_EQ(ex::keyTypeFor(body), ex::KeyType::RSA);
  const std::string payload = "symbol=BTCUSDT&timestamp=1700000000000";
  auto sig = ex::sign(ex::wrapPem(body), ex::KeyType::RSA, payload);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(sig.value().find('\n'), std::string::npos);
  EXPECT_TRUE(testkeys::verifyBase64(key.get(), payload, sig.value()));
  EXPECT_FALSE(testkeys::verifyBase64(key.get(), payload + "x", sig.value()));
}

TEST(Signing, FailuresNeverQuoteTheKey) {
  std::string edBody =
      ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // A key of the other kind than the key type says.
  auto mismatch = ex::sign(ex::wrapPem(edBody), ex::KeyType::RSA, "x");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().find(edBody), std::string::npos);

  std::string garbage = "MIIsecretsecretsecretNOTAKEY";
  for (auto type : {ex::KeyType::RSA, ex::KeyType::ED25519}) {
    auto r = ex::sign(ex::wrapPem(garbage), type, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  }
}

// ---------------------------------------------------------------------------------------
// Over HTTP

TEST(WeightHeader, ObservedForEveryAnswer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    bool present;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"missing", {}, 200, false, ""},
      {"plain", {{"X-MBX-USED-WEIGHT", "42"}}, 200, true, "42"},
      {"empty", {{"X-MBX-USED-WEIGHT", ""}}, 200, true, ""},
      {"letters", {{"X-MBX-USED-WEIGHT", "abc"}}, 200, true, "abc"},
      {"one-minute only", {{"X-MBX-USED-WEIGHT-1M", "55"}}, 200, false, ""},
      {"both", {{"X-MBX-USED-WEIGHT-1M", "55"}, {"X-MBX-USED-WEIGHT", "12"}}, 200, true, "12"},
      {"lower case", {{"x-mbx-used-weight", "7"}}, 200, true, "7"},
      {"first of two", {{"X-MBX-USED-WEIGHT", "3"}, {"X-MBX-USED-WEIGHT", "4"}}, 200, true, "3"},
      {"error status", {{"X-MBX-USED-WEIGHT", "1200"}}, 400, true, "1200"},
      {"server error", {{"X-MBX-USED-WEIGHT", "9"}}, 503, true, "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server([&](const Seen&) {
      Reply r;
      r.status = c.status;
      r.headers = c.headers;
      return r;
    });
    auto http = std::make_shared<ex::HttpClient>();
    WeightLog log;
    http->setWeightObserver(log.observer());
    auto answer = http->perform("GET", server.base() + "/api/v3/ping?x=1", {}, "");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, static_cast<long>(c.status));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, c.present);
    EXPECT_EQ(log.calls[0].second, c.value);
    EXPECT_EQ(log.requests[0], "GET /api/v3/ping");  // the query left out
    EXPECT_EQ(log.threads[0], std::this_thread::get_id());
  }
}

class ClientOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LocalServer>([this](const Seen& s) {
      Reply r;
      r.headers = {{"X-MBX-USED-WEIGHT", "1"}};
      r.body = "{\"echo\":\"" + s.target + "\"}";
      std::lock_guard<std::mutex> g(m_);
      if (next_) {
        r = *next_;
        next_.reset();
      }
      return r;
    });
    http_ = std::make_shared<ex::HttpClient>();
    http_->setWeightObserver(weights_.observer());
  }

  void answerNext(Reply r) {
    std::lock_guard<std::mutex> g(m_);
    next_ = std::move(r);
  }

  Seen last() {
    auto all = server_->seen();
    return all.empty() ? Seen{} : all.back();
  }

  std::unique_ptr<LocalServer> server_;
  std::shared_ptr<ex::HttpClient> http_;
  WeightLog weights_;
  std::mutex m_;
  std::optional<Reply> next_;
};

TEST_F(ClientOverHttp, UnsignedQueryIsSortedAndEncoded) {
  ex::Client client(http_, server_->base() + "/x/", "the-api-key", "", ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/klines";
  req.params = {{"symbol", "BTC USDT"}, {"limit", "1"}, {"interval", "1m"}, {"a&b", "c=d"}};
  auto r = client.call(req);
  ASSERT_TRUE(r.ok()) << r.error();
  Seen s = last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/x/api/v3/klines?a%26b=c%3Dd&interval=1m&limit=1&symbol=BTC%20USDT");
  EXPECT_EQ(s.count("X-MBX-APIKEY"), 0);
  EXPECT_EQ(r.value(), "{\"echo\":\"" + s.target + "\"}");

  req.params.clear();
  req.auth = ex::Auth::Key;
  ASSERT_TRUE(client.call(req).ok());
  EXPECT_EQ(last().target, "/x/api/v3/klines");
  EXPECT_EQ(last().header("X-MBX-APIKEY"), "the-api-key");
}

TEST_F(ClientOverHttp, SignedRequestsCarryTimestampAndVerifiableSignature) {
  Key rsa = testkeys::makeRsa();
  std::string edSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
  const std::string edPem = ex::wrapPem(ed25519Body(edSeed));
  BIO* bio = BIO_new_mem_buf(edPem.c_str(), -1);
  Key ed(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(ed);

  struct KeyCase {
    EVP_PKEY* key;
    bool rsa;
  };
  for (const KeyCase kc : {KeyCase{rsa.get(), true}, KeyCase{ed.get(), false}}) {
    SCOPED_TRACE(kc.rsa ? "RSA" : "Ed25519");
    std::string body = pkcs8Body(kc.key);
    ASSERT_EQ(ex::keyTypeFor(body), kc.rsa ? ex::KeyType::RSA : ex::KeyType::ED25519);
    ex::Client client(http_, server_->base(), "k3y", ex::wrapPem(body), ex::keyTypeFor(body));

    // Query form: timestamp sorted in, signature last, over the query text.
    ex::Request get;
    get.path = "/api/v3/account";
    get.params = {{"recvWindow", "5000"}, {"omitZero", "true"}};
    get.auth = ex::Auth::Signed;
    const int64_t before = ex::nowMillis();
    ASSERT_TRUE(client.call(get).ok());
    Seen s = last();
    EXPECT_EQ(s.header("X-MBX-APIKEY"), "k3y");
    std::string q = queryOf(s.target);
    auto sigAt = q.find("&signature=");
    ASSERT_NE(sigAt, std::string::npos) << q;
    std::string signedPart = q.substr(0, sigAt);
    auto fields = splitQuery(q);
    EXPECT_EQ(signedPart, "omitZero=true&recvWindow=5000&timestamp=" + fields["timestamp"]);
    EXPECT_GE(std::stoll(fields["timestamp"]), before);
    EXPECT_LE(std::stoll(fields["timestamp"]), ex::nowMillis());
    EXPECT_TRUE(testkeys::verifyBase64(kc.key, signedPart, fields["signature"]));
    EXPECT_TRUE(s.body.empty());

    // Form body: parameters in the body, timestamp and signature in the query; the
    // signature covers the query followed at once by the body.
    ex::Request post;
    post.method = "POST";
    post.path = "/api/v3/order";
    post.formBody = true;
    post.auth = ex::Auth::Signed;
    post.params = {{"symbol", "BTCUSDT"},
                   {"side", "BUY"},
                   {"type", "MARKET"},
                   {"quoteOrderQty", "10.5"},
                   {"newClientOrderId", "a/b c"}};
    ASSERT_TRUE(client.call(post).ok());
    s = last();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body,
              "newClientOrderId=a%2Fb%20c&quoteOrderQty=10.5&side=BUY&symbol=BTCUSDT&type=MARKET");
    EXPECT_EQ(s.header("Content-Type"), "application/x-www-form-urlencoded");
    q = queryOf(s.target);
    EXPECT_EQ(s.target.substr(0, s.target.find('?')), "/api/v3/order");
    fields = splitQuery(q);
    EXPECT_EQ(fields.size(), 2u);
    std::string query = "timestamp=" + fields["timestamp"];
    EXPECT_EQ(q.substr(0, q.find("&signature=")), query);
    EXPECT_TRUE(testkeys::verifyBase64(kc.key, query + s.body, fields["signature"]));
    EXPECT_FALSE(testkeys::verifyBase64(kc.key, query, fields["signature"]));
  }
}

TEST_F(ClientOverHttp, SignedCallWithUnusableKeyFailsWithoutSending) {
  const std::string secretBody = "MC4CAQAwBQYDK2VwBCIEIsecretsecret";
  ex::Client client(http_, server_->base(), "k", ex::wrapPem(secretBody), ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/account";
  req.auth = ex::Auth::Signed;
  auto r = client.call(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  EXPECT_TRUE(server_->seen().empty());
}

TEST_F(ClientOverHttp, ErrorStatusGivesTheExchangeErrorText) {
  ex::Client client(http_, server_->base(), "k", "", ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/klines";

  Reply r;
  r.status = 400;
  r.headers = {{"X-MBX-USED-WEIGHT", "1500"}};
  r.body = R"({"code":-1121,"msg":"Invalid symbol."})";
  answerNext(r);
  auto res = client.call(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "<APIError> code=-1121, msg=Invalid symbol.");
  ASSERT_EQ(weights_.size(), 1u);
  EXPECT_EQ(weights_.calls[0], std::make_pair(true, std::string("1500")));

  r.status = 502;
  r.headers = {};
  r.body = "<html>Bad Gateway</html>";
  answerNext(r);
  res = client.call(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "<APIError> rsp=<html>Bad Gateway</html>");

  r.status = 399;
  r.body = "odd but fine";
  answerNext(r);
  res = client.call(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), "odd but fine");
}

// Error texts and raw error bodies from the exchange reach nobody with the credentials in
// them, whichever form the answer takes.
TEST_F(ClientOverHttp, ErrorTextsWithholdTheKeysAndKeepTheCode) {
  const std::string apiKey(64, 'Q');
  const std::string secretBody =
      ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ex::Client client(http_, server_->base(), apiKey, ex::wrapPem(secretBody), ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/account";
  req.auth = ex::Auth::Key;

  Reply r;
  r.status = 401;
  r.body = R"({"code":-2015,"msg":"Invalid API-key )" + apiKey + R"(, IP, or permissions."})";
  answerNext(r);
  auto res = client.call(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "<APIError> code=-2015, msg=Invalid API-key " +
                             std::string(ex::kSecretPlaceholder) + ", IP, or permissions.");

  r.status = 500;
  r.body = "upstream said: " + secretBody.substr(8, 30) + " (key " + apiKey + ")";
  answerNext(r);
  res = client.call(req);
  ASSERT_FALSE(res.ok());
  const std::string ph(ex::kSecretPlaceholder);
  EXPECT_EQ(res.error(), "<APIError> rsp=upstream said: " + ph + " (key " + ph + ")");
}

// A body larger than 64 MiB fails the call with a clear text; one of exactly 64 MiB is read.
TEST_F(ClientOverHttp, AnswerBodiesArePassedUpTo64MiB) {
  ex::Client client(http_, server_->base(), "", "", ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/exchangeInfo";
  Reply r;
  r.body = "[]" + std::string(ex::kMaxAnswerBody - 2, ' ');
  answerNext(r);
  auto res = client.call(req);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->size(), ex::kMaxAnswerBody);

  r.body += ' ';
  answerNext(r);
  res = client.call(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "answer too large: its body passed 64 MiB after decompression");
  // The connection it was cut on is not used again by mistake: the next call is answered.
  answerNext(Reply{});
  EXPECT_TRUE(client.call(req).ok());
}

TEST_F(ClientOverHttp, ConnectionsAreReused) {
  ex::Client client(http_, server_->base(), "", "", ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/ping";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.call(req).ok());
  // Orders and transfers too: they are guarded against resending, not given new connections.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(http_->perform("POST", server_->base() + "/api/v3/order", {}, "a=1").ok());
  }
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(ClientOverHttp, SeveralThreadsAtOnce) {
  ex::Client client(http_, server_->base(), "key", "", ex::KeyType::ED25519);
  constexpr int kThreads = 4, kCalls = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ex::Request req;
        req.path = "/api/v3/ticker/price";
        req.auth = ex::Auth::Key;
        req.params = {{"symbol", "T" + std::to_string(t) + "N" + std::to_string(i)}};
        auto r = client.call(req);
        if (r.ok() && r.value().find("symbol=T" + std::to_string(t) + "N" + std::to_string(i) +
                                     "\"") != std::string::npos) {
          good++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(weights_.size(), static_cast<size_t>(kThreads * kCalls));
}

// 429 and 418 carry Retry-After: until it has passed the client sends nothing more to its API
// and fails at once with the exchange's text and the ban's end. Another client over the same
// HTTP client (another API) is not held back. Without Retry-After nothing changes.
TEST_F(ClientOverHttp, BanWithRetryAfterKeepsRequestsHome) {
  ex::Client spot(http_, server_->base(), "k", "", ex::KeyType::ED25519);
  ex::Client futures(http_, server_->base(), "k", "", ex::KeyType::ED25519);
  std::vector<std::string> notices;
  spot.setBanNotice([&](auto until, const std::string& text, const std::string& path) {
    EXPECT_EQ(path, "");  // the whole API
    notices.push_back(ex::utcClockText(until) + " " + text);
  });
  ex::Request req;
  req.path = "/api/v3/ping";

  Reply r;
  r.status = 429;
  r.body = R"({"code":-1003,"msg":"Too many requests."})";
  answerNext(r);  // no Retry-After: an error like any other
  EXPECT_EQ(spot.call(req).error(), "<APIError> code=-1003, msg=Too many requests.");
  EXPECT_EQ(spot.banRefusal(), std::nullopt);
  ASSERT_TRUE(spot.call(req).ok());

  r.status = 418;
  r.headers = {{"Retry-After", "600"}};
  r.body = R"({"code":-1003,"msg":"Way too much request weight used; IP banned until 1."})";
  answerNext(r);
  const auto before = ex::BanRecord::Clock::now();
  EXPECT_EQ(spot.call(req).error(),
            "<APIError> code=-1003, msg=Way too much request weight used; IP banned until 1.");
  const size_t sent = server_->seen().size();
  const auto refusal = spot.banRefusal();
  ASSERT_TRUE(refusal.has_value());
  // Banned until the answer's moment plus Retry-After, rounded up to the second.
  const auto untilText = [&](int seconds) {
    return ex::utcClockText(
        std::chrono::ceil<std::chrono::seconds>(before + std::chrono::seconds(seconds)));
  };
  const std::string text =
      "<APIError> code=-1003, msg=Way too much request weight used; IP banned until 1.";
  EXPECT_TRUE(*refusal == text + " (not sent: banned until " + untilText(600) + " UTC)" ||
              *refusal == text + " (not sent: banned until " + untilText(601) + " UTC)")
      << *refusal;
  ASSERT_EQ(notices.size(), 1u);
  for (const char* path : {"/api/v3/ping", "/sapi/v1/margin/allPairs", "/api/v3/order"}) {
    req.path = path;
    EXPECT_EQ(spot.call(req).error(), *spot.banRefusal()) << path;
  }
  EXPECT_EQ(server_->seen().size(), sent);  // nothing went out
  req.path = "/fapi/v1/ping";
  EXPECT_TRUE(futures.call(req).ok());
  EXPECT_EQ(futures.banRefusal(), std::nullopt);
  EXPECT_EQ(notices.size(), 1u);
}

// Where a ban applies, as the exchange scopes it: a 418, or a 429 on /api, bans the whole spot
// API; a 429 on a /sapi endpoint (each, a method and a path, counted on its own, never
// escalating to 418) holds back that endpoint alone, so a margin order and its look-up hold
// each other back no more than two other endpoints do; USD-M and COIN-M share one limit, so a
// ban earned on either holds both back. Every probe that is refused sends nothing.
TEST_F(ClientOverHttp, BanScopeFollowsTheExchangesLimits) {
  enum Probe {
    Api,
    MarginAccount,
    IsolatedAccount,
    MarginOrder,
    MarginLookup,
    Futures,
    Delivery,
    kProbes
  };
  struct ProbeRow {
    int client;  // 0 spot, 1 futures, 2 delivery
    const char* method;
    const char* path;
  };
  const ProbeRow probes[kProbes] = {{0, "GET", "/api/v3/account"},
                                    {0, "GET", "/sapi/v1/margin/account"},
                                    {0, "GET", "/sapi/v1/margin/isolated/account"},
                                    {0, "POST", "/sapi/v1/margin/order"},
                                    {0, "GET", "/sapi/v1/margin/order"},
                                    {1, "GET", "/fapi/v2/account"},
                                    {2, "GET", "/dapi/v1/account"}};
  struct Case {
    Probe banned;  // the request that meets the 418 or 429
    long status;
    std::array<bool, kProbes> refused;
    const char* noticeScope;  // the scope the notice names; empty: the whole limit
  } cases[] = {
      {Api, 429, {true, true, true, true, true, false, false}, ""},
      {Api, 418, {true, true, true, true, true, false, false}, ""},
      {MarginAccount,
       429,
       {false, true, false, false, false, false, false},
       "GET /sapi/v1/margin/account"},
      {MarginAccount, 418, {true, true, true, true, true, false, false}, ""},
      {MarginOrder,
       429,
       {false, false, false, true, false, false, false},
       "POST /sapi/v1/margin/order"},
      {MarginLookup,
       429,
       {false, false, false, false, true, false, false},
       "GET /sapi/v1/margin/order"},
      {Futures, 429, {false, false, false, false, false, true, true}, ""},
      {Delivery, 418, {false, false, false, false, false, true, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(probes[c.banned].method) + " " + probes[c.banned].path + " " +
                 std::to_string(c.status));
    std::vector<std::unique_ptr<ex::Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(
          std::make_unique<ex::Client>(http_, server_->base(), "k", "", ex::KeyType::ED25519));
    }
    clients[2]->shareBans(clients[1]->bans());  // as start-up does
    std::vector<std::string> notices;
    for (auto& client : clients) {
      client->setBanNotice(
          [&](auto, const std::string&, const std::string& path) { notices.push_back(path); });
    }
    Reply r;
    r.status = static_cast<int>(c.status);
    r.headers = {{"Retry-After", "600"}};
    r.body = R"({"code":-1003,"msg":"Too many requests."})";
    answerNext(r);
    ex::Request req;
    req.method = probes[c.banned].method;
    req.path = probes[c.banned].path;
    ASSERT_FALSE(clients[probes[c.banned].client]->call(req).ok());
    ASSERT_EQ(notices, std::vector<std::string>{c.noticeScope});
    for (int p = 0; p < kProbes; ++p) {
      SCOPED_TRACE(std::string(probes[p].method) + " " + probes[p].path);
      const ex::Client& client = *clients[probes[p].client];
      const size_t sent = server_->seen().size();
      req.method = probes[p].method;
      req.path = probes[p].path;
      const auto answer = client.call(req);
      EXPECT_EQ(!answer.ok(), c.refused[p]);
      EXPECT_EQ(client.banRefusal(probes[p].method, probes[p].path).has_value(), c.refused[p]);
      EXPECT_EQ(server_->seen().size(), sent + (c.refused[p] ? 0 : 1));
      if (c.refused[p]) {
        EXPECT_EQ(answer.error(), *client.banRefusal(probes[p].method, probes[p].path));
        EXPECT_NE(answer.error().find("(not sent: banned until "), std::string::npos);
      }
    }
  }
}

TEST(BanRecord, NoticeNamesTheLimitOrThePath) {
  const auto t = ex::BanRecord::Clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(
      ex::banNoticeText("the futures and delivery APIs", "", t, "<APIError> code=-1003, msg=m"),
      "the exchange bans the futures and delivery APIs until 22:13:20 UTC: <APIError> "
      "code=-1003, msg=m; until then nothing is sent there and those queries and orders "
      "fail at once");
  EXPECT_EQ(ex::banNoticeText("the spot API", "GET /sapi/v1/margin/account", t, "e"),
            "the exchange holds back GET /sapi/v1/margin/account until 22:13:20 UTC: e; until "
            "then nothing is sent to that endpoint and what needs it fails at once; the rest of "
            "the spot API goes on");
}

TEST(BanRecord, OnlyBansWithRetryAfterCountAndTheyEndOnTime) {
  using Clock = ex::BanRecord::Clock;
  const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1700000000));  // 22:13:20
  struct Case {
    long status;
    std::optional<std::string> retryAfter;
    bool bans;
  } cases[] = {
      {418, "120", true},  {429, "7", true},
      {429, " 30 ", true}, {418, std::nullopt, false},
      {429, "", false},    {429, "1.5", false},
      {429, "-3", false},  {418, "Wed, 21 Oct 2026 07:28:00 GMT", false},
      {400, "120", false}, {503, "120", false},
      {418, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter.value_or("(none)"));
    ex::BanRecord record;
    EXPECT_EQ(record.note(c.status, c.retryAfter, "<APIError> code=-1003, msg=m", t0), c.bans);
    EXPECT_EQ(record.refusal(t0).has_value(), c.bans);
  }
  ex::BanRecord record;
  ASSERT_TRUE(record.note(418, "120", "<APIError> code=-1003, msg=banned", t0 + 100ms));
  // Rounded up to the whole second: never sooner than the exchange asked.
  EXPECT_EQ(record.refusal(t0 + 1s),
            "<APIError> code=-1003, msg=banned (not sent: banned until 22:15:21 UTC)");
  EXPECT_TRUE(record.refusal(t0 + 120s).has_value());
  EXPECT_EQ(record.refusal(t0 + 121s), std::nullopt);
  // A shorter ban noted meanwhile does not cut the longer one short; a longer one extends it.
  EXPECT_FALSE(record.note(429, "5", "short", t0 + 2s));
  EXPECT_TRUE(record.note(429, "300", "<APIError> code=-1003, msg=longer", t0 + 2s));
  EXPECT_EQ(record.refusal(t0 + 200s),
            "<APIError> code=-1003, msg=longer (not sent: banned until 22:18:22 UTC)");
  EXPECT_EQ(ex::utcClockText(Clock::time_point(std::chrono::seconds(86399))), "23:59:59");
}

// The scheduler, the order task and the stream tasks read the record while an answer notes a
// ban: no torn text, every reader sees either no ban or the whole refusal.
TEST(BanRecord, ReadAndNotedFromManyThreads) {
  ex::BanRecord record;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = record.refusal();
        if (r && r->rfind("<APIError> code=-1003, msg=ban ", 0) != 0) ++torn;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    record.note(418, std::to_string(i), "<APIError> code=-1003, msg=ban " + std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(record.refusal().has_value());
}

TEST(Transport, ClosedPortGivesCurlTextAndNoObservation) {
  auto http = std::make_shared<ex::HttpClient>();
  WeightLog log;
  http->setWeightObserver(log.observer());
  const testsupport::RefusingPort closed;
  ex::Client client(http, closed.url("http"), "api-key-value", "", ex::KeyType::ED25519);
  ex::Request req;
  req.path = "/api/v3/ping";
  req.auth = ex::Auth::Key;
  auto r = client.call(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("api-key-value"), std::string::npos);
  EXPECT_EQ(log.size(), 0u);
}

TEST(Transport, RequestTimeLimitCoversTheWholeAnswer) {
  LocalServer server([](const Seen&) {
    Reply r;
    r.hang = true;
    return r;
  });
  auto http = std::make_shared<ex::HttpClient>("", 300);
  WeightLog log;
  http->setWeightObserver(log.observer());
  auto r = http->perform("GET", server.base() + "/api/v3/ping", {}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Timeout was reached"), std::string::npos) << r.error();
  EXPECT_EQ(log.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// TLS

namespace {

// A server certificate of its own for each LocalServer, its own trust anchor.
struct SelfSigned {
  testcerts::SelfSigned material = testcerts::makeSelfSigned();

  std::shared_ptr<boost::asio::ssl::context> serverContext() const {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain(boost::asio::buffer(material.certPem));
    ctx->use_private_key(boost::asio::buffer(material.keyPem), boost::asio::ssl::context::pem);
    return ctx;
  }

  std::string pem() const { return material.certPem; }
};

// The certificates of one test, in a folder of its own that goes with it.
struct TempPems {
  testsupport::TempDir dir{"exchange-test"};
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir.file(name + ".pem");
    std::ofstream(path) << text;
    return path;
  }
};

}  // namespace

TEST(Tls, VerifiedAlwaysAndCaFileAddsTrust) {
  SelfSigned certs;
  LocalServer server([](const Seen&) { return Reply{}; }, certs.serverContext());
  const std::string url = server.base() + "/api/v3/time";

  WeightLog log;
  ex::HttpClient plain;
  plain.setWeightObserver(log.observer());
  auto refused = plain.perform("GET", url, {}, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_EQ(log.size(), 0u);

  TempPems pems;
  const std::string caPath = pems.write("ca", certs.pem());
  ex::HttpClient trusting(caPath);
  auto accepted = trusting.perform("GET", url, {}, "");
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->status, 200);
  // The second request reuses what the first set up.
  ASSERT_TRUE(trusting.perform("GET", url, {}, "").ok());

  ex::HttpClient missing("/nonexistent/dir/ca.pem");
  auto r = missing.perform("GET", url, {}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/nonexistent/dir/ca.pem"), std::string::npos);
}

TEST(Tls, CaFileKeepsTheSystemTrust) {
  // OpenSSL's default trust honours SSL_CERT_FILE: it stands in for the system store here.
  SelfSigned systemCa, extraCa;
  LocalServer systemServer([](const Seen&) { return Reply{}; }, systemCa.serverContext());
  LocalServer extraServer([](const Seen&) { return Reply{}; }, extraCa.serverContext());
  TempPems pems;
  const std::string systemPath = pems.write("system", systemCa.pem());
  const std::string extraPath = pems.write("extra", extraCa.pem());
  ::setenv("SSL_CERT_FILE", systemPath.c_str(), 1);

  ex::HttpClient client(extraPath);
  auto viaSystem = client.perform("GET", systemServer.base() + "/api/v3/time", {}, "");
  auto viaExtra = client.perform("GET", extraServer.base() + "/api/v3/time", {}, "");

  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(viaSystem.ok()) << viaSystem.error();
  EXPECT_TRUE(viaExtra.ok()) << viaExtra.error();
}
