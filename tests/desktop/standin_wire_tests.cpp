// The desktop stand-in's wire form (desktop/standin_wire.h) against bytes written out by hand
// from the fixed interface: no sockets, no threads.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/standin_wire.h"

namespace wire = desktop::wire;
using Status = wire::Decoded::Status;

namespace {

// Bytes from hex digits; spaces are for the reader only.
std::string hex(std::string_view digits) {
  // Reads the digits in pairs, high nibble first. `| 0x20` maps an uppercase letter to lowercase
  // before the letter value is computed, so "4A" and "4a" both give the byte 0x4A.
  std::string out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  // An unpaired final digit is left in high; it is reported as a failure and contributes no byte.
  EXPECT_LT(high, 0) << "odd count of hex digits in " << digits;
  return out;
}

// Views the string's own bytes without copying, so the string must outlive the span.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Turns an encoded array into a string, so it can be compared directly with hex() output.
template <size_t N>
std::string str(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

// Reports a size mismatch through EXPECT_EQ, then views the first N bytes as a fixed-extent span.
template <size_t N>
std::span<const uint8_t, N> fixed(const std::string& s) {
  EXPECT_EQ(s.size(), N);
  return std::span<const uint8_t, N>(reinterpret_cast<const uint8_t*>(s.data()), N);
}

wire::Request request(uint32_t msg, uint64_t wParam, uint64_t dwData,
                      std::optional<std::string> data) {
  return wire::Request{msg, wParam, dwData, std::move(data)};
}

}  // namespace

// The numbers every speaker of the form depends on.
TEST(StandinWire, FixedSizesAndMarkers) {
  // The header is msg at offset 0, wParam at 4, dwData at 12 and cbData at 20, making 4 + 8 + 8 +
  // 4 = 24 bytes.
  EXPECT_EQ(wire::kIdSize, 8u);
  EXPECT_EQ(wire::kHeaderSize, 24u);
  EXPECT_EQ(wire::kMsgOffset, 0u);
  EXPECT_EQ(wire::kWParamOffset, 4u);
  EXPECT_EQ(wire::kDwDataOffset, 12u);
  EXPECT_EQ(wire::kCbDataOffset, 20u);
  // cbData 0xFFFFFFFF stands for lParam 0. The data limit is 64 MiB, that is 67108864 bytes.
  EXPECT_EQ(wire::kNoData, 0xFFFFFFFFu);
  EXPECT_EQ(wire::kMaxData, 64u * 1024 * 1024);
  EXPECT_EQ(wire::kReplySize, 8u);
}

// Each kind of request both ways: encoded to exactly these bytes, and these bytes decoded to
// exactly this request, taking all of them.
TEST(StandinWire, RequestsRoundTripToTheByte) {
  struct Case {
    const char* what;
    wire::Request request;
    std::string bytes;
  };
  // Every field in the first case has distinct bytes, so a swapped field or byte order would show.
  // std::nullopt maps to the ffffffff marker, while an empty string maps to cbData 0.
  const Case cases[] = {
      {"WM_COPYDATA with data, every field's bytes distinct (byte order)",
       request(74, 0x0102030405060708ull, 0x1122334455667788ull, std::string("abc\0xyz", 7)),
       hex("4a000000 0807060504030201 8877665544332211 07000000 61626300 78797a")},
      {"WM_COPYDATA, the text the bridge sends (with its NUL)",
       request(74, 0, 0, std::string("CTP#getorder\0", 13)),
       hex("4a000000 0000000000000000 0000000000000000 0d000000") +
           std::string("CTP#getorder\0", 13)},
      {"WM_COPYDATA with an empty COPYDATASTRUCT (cbData 0)", request(74, 9, 3, std::string()),
       hex("4a000000 0900000000000000 0300000000000000 00000000")},
      {"WM_COPYDATA with lParam 0: the no-data marker, no bytes after it",
       request(74, 1, 2, std::nullopt), hex("4a000000 0100000000000000 0200000000000000 ffffffff")},
      {"WM_CLOSE as a sender writes it (no data)", request(16, 0, 0, std::nullopt),
       hex("10000000 0000000000000000 0000000000000000 ffffffff")},
      {"WM_CLOSE with cbData 0 (accepted as written)", request(16, 0, 0, std::string()),
       hex("10000000 0000000000000000 0000000000000000 00000000")},
      {"highest field values, high data bytes",
       request(0xFFFFFFFFu, ~0ull, ~0ull, std::string("\xff\x80\x00\x7f", 4)),
       hex("ffffffff ffffffffffffffff ffffffffffffffff 04000000 ff80007f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoded = wire::encodeRequest(c.request);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, c.bytes);

    const auto d = wire::decodeRequest(span(c.bytes));
    ASSERT_EQ(d.status, Status::kRequest) << d.error;
    // The decoded size equals the whole input, so a decode consumes exactly one request.
    EXPECT_EQ(d.size, c.bytes.size());
    EXPECT_EQ(d.request, c.request);

    // The first 24 bytes decode on their own. hasData is false only for the marker, and dataSize
    // is then 0.
    auto header = wire::decodeHeader(fixed<wire::kHeaderSize>(c.bytes.substr(0, 24)));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->msg, c.request.msg);
    EXPECT_EQ(header->wParam, c.request.wParam);
    EXPECT_EQ(header->dwData, c.request.dwData);
    EXPECT_EQ(header->hasData(), c.request.data.has_value());
    EXPECT_EQ(header->dataSize(), c.request.data ? c.request.data->size() : 0u);
    EXPECT_EQ(str(wire::encodeHeader(*header)), c.bytes.substr(0, 24));
  }
}

// Bytes that are not (yet, or ever) a whole request.
TEST(StandinWire, TruncatedAndOversizedInput) {
  // cbData bytes 10000000 read as 16 in little-endian order.
  const std::string copyHeader16 = hex("4a000000 0000000000000000 0000000000000000 10000000");
  struct Case {
    const char* what;
    std::string bytes;
    Status status;
    size_t size;  // for kTruncated: the bytes the request needs in all
  };
  // For kTruncated, size is the total the request needs: 24 until the header is complete, then 24
  // + cbData, such as 24 + 16 = 40. The bytes 00000004 read as 0x04000000, exactly 64 MiB, which
  // is accepted. 01000004 is one byte more and is rejected, as is feffffff, which lies above the
  // limit without being the marker.
  const Case cases[] = {
      {"nothing", "", Status::kTruncated, 24},
      {"one byte of a header", hex("4a"), Status::kTruncated, 24},
      {"23 bytes of a header", copyHeader16.substr(0, 23), Status::kTruncated, 24},
      {"a header declaring 16 bytes, none there", copyHeader16, Status::kTruncated, 40},
      {"a header declaring 16 bytes, 5 there", copyHeader16 + "short", Status::kTruncated, 40},
      {"a header declaring 16 bytes, 15 there", copyHeader16 + std::string(15, 'x'),
       Status::kTruncated, 40},
      {"exactly the limit declared: accepted, waiting for the data",
       hex("4a000000 0000000000000000 0000000000000000 00000004"), Status::kTruncated,
       24 + 64u * 1024 * 1024},
      {"one byte above the limit", hex("4a000000 0000000000000000 0000000000000000 01000004"),
       Status::kRejected, 0},
      {"80 MiB declared (the fuzz seed 'oversize')",
       hex("4a000000 0000000000000000 0000000000000000 00000005"), Status::kRejected, 0},
      {"one below the no-data marker", hex("4a000000 0000000000000000 0000000000000000 feffffff"),
       Status::kRejected, 0},
      {"above the limit on WM_CLOSE too",
       hex("10000000 0000000000000000 0000000000000000 01000004"), Status::kRejected, 0},
      {"above the limit with data bytes following",
       hex("4a000000 0000000000000000 0000000000000000 01000004") + std::string(100, 'x'),
       Status::kRejected, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = wire::decodeRequest(span(c.bytes));
    EXPECT_EQ(d.status, c.status) << d.error;
    if (c.status == Status::kTruncated) {
      EXPECT_EQ(d.size, c.size);
      // A truncated result always asks for more bytes than were given.
      EXPECT_GT(d.size, c.bytes.size());
    }
    if (c.status == Status::kRejected) {
      // Rejection is decided from the header alone, so decodeHeader fails with the very same
      // error.
      EXPECT_NE(d.error.find("above the limit"), std::string::npos) << d.error;
      auto header = wire::decodeHeader(fixed<wire::kHeaderSize>(c.bytes.substr(0, 24)));
      EXPECT_FALSE(header);
      EXPECT_EQ(header.error(), d.error);
    }
  }
}

// A connection carries requests one after another: each decode takes only its own bytes.
TEST(StandinWire, RequestsFollowEachOtherOnOneConnection) {
  const wire::Request first = request(74, 1, 2, std::string("one"));
  const wire::Request second = request(74, 3, 4, std::nullopt);
  const wire::Request third = request(16, 0, 0, std::nullopt);
  // Three requests are followed by one stray byte. The loop advances by d.size each time and must
  // stop at kTruncated with only that byte left.
  std::string stream =
      *wire::encodeRequest(first) + *wire::encodeRequest(second) + *wire::encodeRequest(third);
  stream += "\x4a";  // the start of a fourth

  std::vector<wire::Request> got;
  auto rest = span(stream);
  for (;;) {
    const auto d = wire::decodeRequest(rest);
    if (d.status != Status::kRequest) {
      EXPECT_EQ(d.status, Status::kTruncated);
      break;
    }
    got.push_back(d.request);
    rest = rest.subspan(d.size);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], second);
  EXPECT_EQ(got[2], third);
  EXPECT_EQ(rest.size(), 1u);
}

TEST(StandinWire, DataAboveTheLimitIsNotEncoded) {
  // Data exactly at the limit still encodes, with cbData written as 00000004. One byte more fails.
  auto at = wire::encodeRequest(request(74, 0, 0, std::string(wire::kMaxData, 'x')));
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->size(), 24u + wire::kMaxData);
  EXPECT_EQ(at->substr(20, 4), hex("00000004"));

  auto above = wire::encodeRequest(request(74, 0, 0, std::string(wire::kMaxData + 1u, 'x')));
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().find("above the limit"), std::string::npos) << above.error();
}

// encodeHeader writes the fields as they are: the stand-in's sender builds cbData itself
// (kNoData for lParam 0), as it always has.
TEST(StandinWire, HeaderFieldsAreWrittenAsGiven) {
  // encodeHeader performs no checks of its own. hasData is what separates the kNoData marker from
  // a real cbData of 0.
  EXPECT_EQ(str(wire::encodeHeader({74, 0, 0, wire::kNoData})),
            hex("4a000000 0000000000000000 0000000000000000 ffffffff"));
  EXPECT_EQ(str(wire::encodeHeader({16, 0x0102030405060708ull, 0x1122334455667788ull, 5})),
            hex("10000000 0807060504030201 8877665544332211 05000000"));
  const wire::Header noData{74, 0, 0, wire::kNoData};
  EXPECT_FALSE(noData.hasData());
  EXPECT_EQ(noData.dataSize(), 0u);
  const wire::Header empty{74, 0, 0, 0};
  EXPECT_TRUE(empty.hasData());
  EXPECT_EQ(empty.dataSize(), 0u);
}

// Replies are 64-bit two's complement, little-endian. For example, -5 is fb followed by seven ff
// bytes, and the minimum is seven 00 bytes followed by 80.
TEST(StandinWire, RepliesAreSigned64BitLittleEndian) {
  struct Case {
    int64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, hex("0000000000000000")},
      {1, hex("0100000000000000")},
      {-5, hex("fbffffffffffffff")},
      {0x0102030405060708ll, hex("0807060504030201")},
      {std::numeric_limits<int64_t>::max(), hex("ffffffffffffff7f")},
      {std::numeric_limits<int64_t>::min(), hex("0000000000000080")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(str(wire::encodeReply(c.value)), c.bytes);
    EXPECT_EQ(wire::decodeReply(fixed<wire::kReplySize>(c.bytes)), c.value);
  }
}

TEST(StandinWire, WindowIdsAreLittleEndian) {
  EXPECT_EQ(str(wire::encodeId(0x0102030405060708ull)), hex("0807060504030201"));
  EXPECT_EQ(wire::decodeId(fixed<wire::kIdSize>(hex("0807060504030201"))), 0x0102030405060708ull);
  EXPECT_EQ(wire::decodeId(fixed<wire::kIdSize>(hex("ffffffffffffffff"))), ~0ull);
  EXPECT_EQ(str(wire::encodeId(0)), hex("0000000000000000"));  // read as "no window"
}
