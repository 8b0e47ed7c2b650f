// The client TLS settings of the streams.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/result.h"

namespace qex::streams {

// Peer verification on, trusting the system's store and the certificates of caFile (PEM;
// empty: none). Made once per caFile and shared by every stream: loading the system store
// for each stream would cost far too much memory.
Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext(const std::string& caFile);

}  // namespace qex::streams
