#include "tests/support/sim_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

SimClient::SimClient(ExsimProcess& sim) : sim_(sim) {
  apiKey_ = sim.configValue("apikey");
  key_ = testkeys::readPem(sim.dir() + "/account-key.pem");
  if (!key_) throw std::runtime_error("no readable account key");
}

SimClient::~SimClient() = default;

std::string SimClient::sign(const std::string& payload) {
  return testkeys::signBase64(key_.get(), payload);
}

HttpAnswer SimClient::get(const std::string& path, const std::string& query) {
  return call("GET", path, query, "", "");
}

HttpAnswer SimClient::call(const std::string& method, const std::string& path,
                           const std::string& query, const std::string& body,
                           const std::string& key) {
  std::vector<std::string> headers;
  if (!key.empty()) headers.push_back("X-MBX-APIKEY: " + key);
  if (!body.empty()) headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return simHttpCall(method, sim_.baseUrl() + path + (query.empty() ? "" : "?" + query),
                     sim_.caFile(), headers, body, method == "POST");
}

HttpAnswer SimClient::signedCall(const std::string& method, const std::string& path,
                                 std::string query, const std::string& body,
                                 long long timestampOffsetMs) {
  if (!query.empty()) query += "&";
  query += "timestamp=" + std::to_string(nowMs() + timestampOffsetMs);
  query += "&signature=" + urlEncode(sign(query + body));
  return call(method, path, query, body, apiKey_);
}

struct StreamReader::Impl {
  net::io_context io;
  net::ssl::context ctx{net::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> tls;
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  beast::flat_buffer buf;
};

StreamReader::StreamReader(ExsimProcess& sim, const std::string& path)
    : impl_(std::make_unique<Impl>()) {
  tcp::resolver r(impl_->io);
  auto eps = r.resolve("127.0.0.1", std::to_string(sim.port()));
  timeval tv{10, 0};
  if (sim.plain()) {
    impl_->plain = std::make_unique<websocket::stream<tcp::socket>>(impl_->io);
    net::connect(impl_->plain->next_layer(), eps);
    setsockopt(impl_->plain->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    impl_->plain->handshake("127.0.0.1", path);
    return;
  }
  impl_->ctx.load_verify_file(sim.caFile());
  impl_->ctx.set_verify_mode(net::ssl::verify_peer);
  impl_->tls =
      std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(impl_->io, impl_->ctx);
  auto& ssl = impl_->tls->next_layer();
  ssl.set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
  net::connect(beast::get_lowest_layer(*impl_->tls), eps);
  setsockopt(beast::get_lowest_layer(*impl_->tls).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv,
             sizeof tv);
  ssl.handshake(net::ssl::stream_base::client);
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  impl_->tls->set_option(pmd);
  impl_->tls->read_message_max(2 << 20);
  impl_->tls->handshake("127.0.0.1", path);
}

StreamReader::~StreamReader() = default;

bool StreamReader::read(std::string& out) {
  boost::system::error_code ec;
  impl_->buf.clear();
  if (impl_->tls)
    impl_->tls->read(impl_->buf, ec);
  else
    impl_->plain->read(impl_->buf, ec);
  if (ec) {
    closed_ = ec == websocket::error::closed;
    return false;
  }
  out = beast::buffers_to_string(impl_->buf.data());
  return true;
}

std::vector<PlacedOrder> placedOrders(ExsimProcess& sim) {
  simdjson::dom::parser parser;
  const std::string text = sim.control("GET", "/_sim/orders");
  simdjson::dom::array items;
  std::vector<PlacedOrder> out;
  if (parser.parse(text).get(items) != simdjson::SUCCESS) {
    ADD_FAILURE() << "the simulator's order listing does not parse: " << text;
    return out;
  }
  for (auto item : items) {
    PlacedOrder p;
    std::string_view v;
    if (item["book"].get(v) == simdjson::SUCCESS) p.book = v;
    if (item["clientOrderId"].get(v) == simdjson::SUCCESS) p.clientOrderId = v;
    if (item["orderId"].get(p.orderId) != simdjson::SUCCESS) p.orderId = -1;
    if (item["side"].get(v) == simdjson::SUCCESS) p.side = v;
    if (item["origQty"].get(v) == simdjson::SUCCESS) p.quantity = std::stod(std::string(v));
    out.push_back(std::move(p));
  }
  return out;
}
