// The desktop stand-in's wire form: see standin_wire.h.
#include "desktop/standin_wire.h"

namespace desktop::wire {
namespace {

// n bytes of v at p, least significant first.
void putLE(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::array<uint8_t, kIdSize> encodeId(uint64_t id) {
  std::array<uint8_t, kIdSize> out;
  putLE(out.data(), id, kIdSize);
  return out;
}

uint64_t decodeId(std::span<const uint8_t, kIdSize> bytes) {
  return getLE(bytes.data(), kIdSize);
}

std::array<uint8_t, kHeaderSize> encodeHeader(const Header& header) {
  std::array<uint8_t, kHeaderSize> out;
  putLE(out.data() + kMsgOffset, header.msg, 4);
  putLE(out.data() + kWParamOffset, header.wParam, 8);
  putLE(out.data() + kDwDataOffset, header.dwData, 8);
  putLE(out.data() + kCbDataOffset, header.cbData, 4);
  return out;
}

qex::Result<Header> decodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  Header h;
  h.msg = static_cast<uint32_t>(getLE(bytes.data() + kMsgOffset, 4));
  h.wParam = getLE(bytes.data() + kWParamOffset, 8);
  h.dwData = getLE(bytes.data() + kDwDataOffset, 8);
  h.cbData = static_cast<uint32_t>(getLE(bytes.data() + kCbDataOffset, 4));
  if (h.hasData() && h.cbData > kMaxData)
    return qex::fail("request declares " + std::to_string(h.cbData) +
                     " data bytes, above the limit of " + std::to_string(kMaxData));
  return h;
}

qex::Result<std::string> encodeRequest(const Request& request) {
  if (request.data && request.data->size() > kMaxData)
    return qex::fail("request data of " + std::to_string(request.data->size()) +
                     " bytes, above the limit of " + std::to_string(kMaxData));
  Header h{request.msg, request.wParam, request.dwData,
           request.data ? static_cast<uint32_t>(request.data->size()) : kNoData};
  auto head = encodeHeader(h);
  std::string out(reinterpret_cast<const char*>(head.data()), head.size());
  if (request.data) out += *request.data;
  return out;
}

Decoded decodeRequest(std::span<const uint8_t> bytes) {
  Decoded d;
  if (bytes.size() < kHeaderSize) {
    d.status = Decoded::Status::kTruncated;
    d.size = kHeaderSize;
    return d;
  }
  auto header = decodeHeader(bytes.first<kHeaderSize>());
  if (!header) {
    d.status = Decoded::Status::kRejected;
    d.error = header.error();
    return d;
  }
  const size_t total = kHeaderSize + header->dataSize();
  if (bytes.size() < total) {
    d.status = Decoded::Status::kTruncated;
    d.size = total;
    return d;
  }
  d.status = Decoded::Status::kRequest;
  d.size = total;
  d.request.msg = header->msg;
  d.request.wParam = header->wParam;
  d.request.dwData = header->dwData;
  if (header->hasData()) {
    d.request.data.emplace(reinterpret_cast<const char*>(bytes.data() + kHeaderSize),
                           header->dataSize());
  }
  return d;
}

std::array<uint8_t, kReplySize> encodeReply(int64_t result) {
  std::array<uint8_t, kReplySize> out;
  putLE(out.data(), static_cast<uint64_t>(result), kReplySize);
  return out;
}

int64_t decodeReply(std::span<const uint8_t, kReplySize> bytes) {
  return static_cast<int64_t>(getLE(bytes.data(), kReplySize));
}

}  // namespace desktop::wire
