// The shared connection's message reader and the event's id reader behind the renewal's
// filter: any bytes from the exchange, read in place with the padding a connection gives,
// never crash them nor read past that room, and what the message reader reports points
// inside the message. The id reader reads an event as a shared connection hands it on (inside
// its message) and as a connection of its own does (the whole message).
#include <cstdint>
#include <string>

#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the message and its padding, so that a read beyond them is caught.
  std::string buffer(reinterpret_cast<const char*>(data), size);
  buffer.append(qex::streams::kMessagePadding, '\0');
  const std::string_view message(buffer.data(), size);
  const auto m = qex::streams::readConnectionMessage(message, buffer.size());
  if (m.kind == qex::streams::ConnectionMessage::Kind::Event) {
    const char* end = buffer.data() + buffer.size();
    if (m.data.data() < buffer.data() || m.data.data() + m.readable > end) __builtin_trap();
    (void)qex::streams::readEventMark(m.data, m.readable);
  }
  (void)qex::streams::readEventMark(message, buffer.size());
  (void)qex::streams::isShutdownNotice(message, buffer.size());
  return 0;
}
