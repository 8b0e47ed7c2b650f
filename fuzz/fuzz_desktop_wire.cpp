// The desktop stand-in's wire decoder in process: any bytes, read as the requests a
// connection carries one after another, straight through desktop/standin_wire.h (no socket,
// no window, no threads). fuzz_desktop_frames drives the same bytes through a live window.
//
// Invariants checked on every input:
//  - decoding never reads outside the input (ASan) and never misbehaves (UBSan);
//  - an accepted request declares at most kMaxData bytes and no more than the input holds,
//    takes exactly header + data bytes, and encodes back to exactly those bytes;
//  - its bytes cut short at the edges (header, data) are a request still arriving;
//  - a truncated request needs more bytes than the input has, and no more than the limit;
//  - a rejected request declares more than kMaxData bytes, and decodeHeader agrees;
//  - replies and window ids decode and encode back to the same 8 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "desktop/standin_wire.h"

namespace wire = desktop::wire;
using Status = wire::Decoded::Status;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Decodes the request at the front of in and checks what came of it.
wire::Decoded checkOne(std::span<const uint8_t> in) {
  const wire::Decoded d = wire::decodeRequest(in);
  const bool fullHeader = in.size() >= wire::kHeaderSize;
  std::optional<qex::Result<wire::Header>> header;
  if (fullHeader) header.emplace(wire::decodeHeader(in.first<wire::kHeaderSize>()));

  switch (d.status) {
    case Status::kRequest: {
      check(fullHeader && header->ok());
      const wire::Header& h = header->value();
      check(d.size <= in.size());
      check(d.size == wire::kHeaderSize + h.dataSize());
      check(h.dataSize() <= wire::kMaxData);
      check(d.request.msg == h.msg && d.request.wParam == h.wParam && d.request.dwData == h.dwData);
      check(d.request.data.has_value() == h.hasData());
      if (d.request.data) check(d.request.data->size() == h.cbData);
      check(d.error.empty());

      // Encodes back to the very bytes it came from.
      const auto again = wire::encodeRequest(d.request);
      check(again.ok());
      check(again->size() == d.size);
      check(std::memcmp(again->data(), in.data(), d.size) == 0);
      const auto head = wire::encodeHeader(h);
      check(std::memcmp(head.data(), in.data(), head.size()) == 0);

      // Cut short (nothing, inside the header, just the header, one byte less), it is a
      // request still arriving, never a different request.
      for (size_t cut : {size_t{0}, wire::kHeaderSize - 1, wire::kHeaderSize, d.size - 1}) {
        if (cut >= d.size) continue;
        const auto part = wire::decodeRequest(in.first(cut));
        check(part.status == Status::kTruncated);
        check(part.size == (cut < wire::kHeaderSize ? wire::kHeaderSize : d.size));
      }
      break;
    }
    case Status::kTruncated:
      check(d.size > in.size());
      check(d.size <= wire::kHeaderSize + wire::kMaxData);
      if (fullHeader) {
        check(header->ok());
        check(d.size == wire::kHeaderSize + header->value().dataSize());
      } else {
        check(d.size == wire::kHeaderSize);
      }
      check(!d.request.data && d.error.empty());
      break;
    case Status::kRejected:
      check(fullHeader && !header->ok());
      check(!d.error.empty() && d.error == header->error());
      {
        const uint8_t* p = in.data() + wire::kCbDataOffset;  // read apart from the decoder
        const uint32_t cb = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
        check(cb != wire::kNoData && cb > wire::kMaxData);
      }
      break;
    default:
      check(false);
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  // Requests one after another, as on a connection, until one is incomplete or refused.
  for (;;) {
    const auto d = checkOne(in);
    if (d.status != Status::kRequest) break;
    in = in.subspan(d.size);
  }

  // The 8-byte words of the form: a reply and a window id.
  if (size >= 8) {
    const std::span<const uint8_t, 8> word(data, 8);
    const auto reply = wire::encodeReply(wire::decodeReply(word));
    check(std::memcmp(reply.data(), data, 8) == 0);
    const auto id = wire::encodeId(wire::decodeId(word));
    check(std::memcmp(id.data(), data, 8) == 0);
  }
  return 0;
}
