// The client TLS settings of the streams.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace qex::streams {

// Peer verification on, trusting the system's store and the certificates of caFile (PEM;
// empty: none); renegotiation refused.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& caFile);

// The settings made once per caFile and shared by every stream that asks: loading the system
// store for each stream would cost far too much memory. Safe to use from several threads.
class TlsContexts {
 public:
  Result<std::shared_ptr<boost::asio::ssl::context>> forCaFile(const std::string& caFile);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> made_;
};

std::shared_ptr<TlsContexts> makeTlsContexts();

}  // namespace qex::streams
