// The wire form of the POSIX desktop stand-in (the shared "desktop stand-in" document), as
// pure functions: bytes in, frames out, and back. No sockets, no threads, no system calls.
//
// The form is a fixed interface that programs outside this project speak too: nothing here
// may change a byte of it. All integers are little-endian. A connection to a window carries:
//
//   window -> sender   the window id, once, first thing on every accepted connection
//   sender -> window   a request: header, then the data bytes the header declares
//   window -> sender   the reply to that request
//   ... any number of further request/reply pairs, one after another
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace desktop::wire {

// ---------------------------------------------------------------- the window id

// 8 bytes: the window's id, 64 random bits. Never 0 for a live window: a reader that gets 0
// (or no 8 bytes) has found no window.
constexpr size_t kIdSize = 8;

std::array<uint8_t, kIdSize> encodeId(uint64_t id);
uint64_t decodeId(std::span<const uint8_t, kIdSize> bytes);

// ---------------------------------------------------------------- a request (SendMessage)

// The request header, 24 bytes:
//
//   offset size field
//        0    4 msg     the message: 74 WM_COPYDATA, 16 WM_CLOSE (any number is carried)
//        4    8 wParam
//       12    8 dwData  COPYDATASTRUCT::dwData (0 for WM_CLOSE)
//       20    4 cbData  the count of data bytes that follow; kNoData for lParam 0
//       24      cbData data bytes (none for 0 or kNoData)
constexpr size_t kHeaderSize = 24;
constexpr size_t kMsgOffset = 0;
constexpr size_t kWParamOffset = 4;
constexpr size_t kDwDataOffset = 12;
constexpr size_t kCbDataOffset = 20;

// cbData of a message whose lParam is 0: no COPYDATASTRUCT at all (not even an empty one).
constexpr uint32_t kNoData = 0xFFFFFFFFu;

// The most data bytes a request may declare (64 MiB). A window closes a connection whose
// request declares more, without handling that request.
constexpr uint32_t kMaxData = 64u * 1024 * 1024;

// A request header's fields as they stand on the wire.
struct Header {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  uint64_t dwData = 0;
  uint32_t cbData = kNoData;

  // Whether lParam points to a COPYDATASTRUCT (cbData is not kNoData).
  bool hasData() const { return cbData != kNoData; }
  // The count of data bytes that follow the header on the wire.
  size_t dataSize() const { return hasData() ? cbData : 0; }

  bool operator==(const Header&) const = default;
};

// The header's 24 bytes, every field as it is (no check: see decodeHeader for what a window
// accepts).
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& header);

// The header in these 24 bytes; an error when it declares more than kMaxData data bytes, in
// which case the connection is to be closed without handling the request.
qex::Result<Header> decodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

// A whole request: its header's fields with the data bytes themselves.
struct Request {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  uint64_t dwData = 0;
  // The bytes lpData points to (cbData of them, possibly none); nullopt for lParam 0.
  std::optional<std::string> data;

  bool operator==(const Request&) const = default;
};

// The request's bytes, header then data. An error when the data is more than kMaxData bytes
// (a window would refuse it).
qex::Result<std::string> encodeRequest(const Request& request);

// What decodeRequest made of the bytes at the front of a buffer.
struct Decoded {
  enum class Status {
    kRequest,    // a whole request: `request`, taking the first `size` bytes
    kTruncated,  // well formed so far, but the request needs at least `size` bytes in all
    kRejected,   // a request no window accepts (`error`): the connection is to be closed
  };
  Status status = Status::kTruncated;
  Request request;
  size_t size = 0;
  std::string error;
};

// Reads the request at the front of bytes (what follows it is left alone: the next request
// on the connection). Never reads past bytes, and never accepts a request whose declared data
// is more than kMaxData or more than bytes holds.
Decoded decodeRequest(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------- the reply

// 8 bytes: the window procedure's result, a signed 64-bit integer.
constexpr size_t kReplySize = 8;

std::array<uint8_t, kReplySize> encodeReply(int64_t result);
int64_t decodeReply(std::span<const uint8_t, kReplySize> bytes);

}  // namespace desktop::wire
