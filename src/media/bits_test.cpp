#include "media/bits.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta::media {
namespace {

// "0 1 1" style bit text to bytes, zero padded.
Bytes fromBits(std::string_view text) {
  BitWriter w;
  for (char c : text) {
    if (c == '0' || c == '1') w.Flag(c == '1');
  }
  return w.Data();
}

TEST(ExpGolomb, KnownCodes) {
  struct Case {
    const char* bits;
    std::uint32_t ue;
    std::int32_t se;
  };
  const Case cases[] = {
      {"1", 0, 0},      {"010", 1, 1},     {"011", 2, -1},      {"00100", 3, 2},
      {"00101", 4, -2}, {"0001000", 7, 4}, {"0001111", 14, -7}, {"000000011111111", 254, -127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes data = fromBits(c.bits);
    BitReader ue(data);
    EXPECT_EQ(ue.UE(), c.ue);
    EXPECT_EQ(ue.BitPosition(), std::string_view(c.bits).size());
    BitReader se(data);
    EXPECT_EQ(se.SE(), c.se);

    BitWriter w;
    w.UE(c.ue);
    EXPECT_EQ(w.Data(), data);
    BitWriter ws;
    ws.SE(c.se);
    EXPECT_EQ(ws.Data(), data);
  }
}

TEST(ExpGolomb, ExtremesRoundTrip) {
  BitWriter w;
  const std::uint32_t big = 0xfffffffe;  // 31 leading zeros: the longest code
  w.UE(big);
  w.SE(2147483647);
  w.SE(-2147483647);
  w.Bits(0x5, 3);
  BitReader r(w.Data());
  EXPECT_EQ(r.UE(), big);
  EXPECT_EQ(r.SE(), 2147483647);
  EXPECT_EQ(r.SE(), -2147483647);
  EXPECT_EQ(r.Bits(3), 0x5u);
}

TEST(BitReader, FieldsAcrossBytes) {
  const Bytes data = {0xa5, 0x0f, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a};
  BitReader r(data);
  EXPECT_EQ(r.Bits(3), 0x5u);
  EXPECT_EQ(r.Bits(7), 0x14u);  // 00101 00
  EXPECT_EQ(r.Bits(0), 0u);
  EXPECT_EQ(r.Bits(14), 0x0ff0u);  // 00 1111 1111 0000
  EXPECT_EQ(r.Bits(32), 0x12345678u);
  EXPECT_EQ(r.BitsLeft(), 8u);
  r.Skip(4);
  EXPECT_EQ(r.Bits(4), 0xau);
  EXPECT_EQ(r.BitsLeft(), 0u);
}

TEST(BitReader, NeverReadsPastTheEnd) {
  const Bytes one = {0x80};
  const Bytes zeros(5, 0x00);
  const Bytes cut = {0x00, 0x01};  // 15 zeros and a one, but no room for the 15-bit suffix
  struct Case {
    const char* name;
    const Bytes* data;
    void (*read)(BitReader&);
    bool ends;  // ErrBitstreamEnd rather than another error
  };
  const Case cases[] = {
      {"bits beyond", &one, [](BitReader& r) { r.Bits(9); }, true},
      {"skip beyond", &one, [](BitReader& r) { r.Skip(9); }, true},
      {"empty ue", &one,
       [](BitReader& r) {
         r.Skip(8);
         r.UE();
       },
       true},
      {"suffix cut", &cut, [](BitReader& r) { r.UE(); }, true},
      {"32 zeros", &zeros, [](BitReader& r) { r.UE(); }, false},
      {"bad count", &one, [](BitReader& r) { r.Bits(33); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitReader r(*c.data);
    try {
      c.read(r);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(base::is(e, ErrBitstreamEnd), c.ends) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvanta::media
