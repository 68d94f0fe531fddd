/*
 * Checks how encodeRawArchive turns a set of captures and a table of durations into hex strings
 * keyed like the captures. Each duration becomes its index in the table, written in as few bits as
 * bitWidth allows, and the codes are packed into bytes. Byte runs that the captures have in common
 * move into a shared entry under key 65534, which also holds the table; a capture's own entry
 * keeps the rest. The tests compare exact strings, so field widths, padding and letter case are
 * all part of the format.
 */
#include "dizodi/records/ir/ir_raw_archive.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using Archive = std::map<std::int64_t, std::string>;
using Durations = std::vector<std::int64_t>;
const Durations kTable{9000, 4500, 560, 1690};  // codes 00 01 10 11

// Durations whose 2-bit codes spell `bytes`, four codes per byte.
Durations spelling(const std::vector<std::uint8_t>& bytes) {
  Durations out;
  for (auto b : bytes) {
    // The highest two bits come first, matching the order in which the encoder packs codes. 0x1A
    // is 00 01 10 10 and so becomes 9000, 4500, 560, 560.
    for (int shift = 6; shift >= 0; shift -= 2) out.push_back(kTable[(b >> shift) & 3]);
  }
  return out;
}

// The seven durations code as 00 01 10 10 11 10 00, and ones fill the last byte: 00011010
// 11100011, or 1ae3. The entry is the duration count 0007, the byte count 0002 and those bytes. No
// differing position ever closes the run, so the shared entry ends with segment count 00.
TEST(IrRawArchive, OneCaptureLeavesItsRunOpenSoNothingIsShared) {
  auto archive = IrRawArchiveUtils::encodeRawArchive({{1, {9000, 4500, 560, 560, 1690, 560, 9000}}}, kTable);
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, (Archive{{1, "000700021ae3"}, {65534, "0A0004232811940230069a00"}}));
}

// A segment is written as first position, last position and bytes: 0000, 0002, 1aeaea. The
// capture's byte count still includes the bytes moved out, so 0010 0004 eb means 16 durations and
// 4 bytes, of which only eb is stored in the entry.
TEST(IrRawArchive, SharedSegments) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> captures;
    std::string sharedTail;  // after the table
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"three common positions make a segment",
       {{0x1A, 0xEA, 0xEA, 0xEB}, {0x1A, 0xEA, 0xEA, 0xEF}},
       "01000000021aeaea",
       {"00100004eb", "00100004ef"}},
      {"two common positions make none",
       {{0x1A, 0xEA, 0xEB}, {0x1A, 0xEA, 0xEF}},
       "00",
       {"000c00031aeaeb", "000c00031aeaef"}},
      {"the shortest capture bounds the search",
       {{1, 2, 3, 4, 5}, {1, 2, 3}},
       "00",
       {"001400050102030405", "000c0003010203"}},
  };
  for (const auto& c : cases) {
    dizodi::ir::CaptureSet set;
    for (std::size_t i = 0; i < c.captures.size(); ++i) set[static_cast<std::int64_t>(i)] = spelling(c.captures[i]);
    auto archive = IrRawArchiveUtils::encodeRawArchive(set, kTable);
    ASSERT_TRUE(archive) << c.name;
    const auto& shared = archive->at(65534);
    // The first 22 characters are the same in each case: 0A, the table size 0004 and four values
    // of four digits. What follows starts with the segment count.
    EXPECT_EQ(shared.substr(0, 22), "0A0004232811940230069a") << c.name;
    EXPECT_EQ(shared.substr(22, c.sharedTail.size()), c.sharedTail) << c.name;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(archive->at(static_cast<std::int64_t>(i)), c.entries[i]) << c.name;
    }
  }
}

// Position 3 differs and closes the segment 0 to 2. Position 4 is then skipped: its byte 9 is
// equal in both captures, yet it starts no run and stays in both entries. The next segment covers
// 5 to 7 and is closed by the difference at position 8.
TEST(IrRawArchive, SkippedPositionAndOpenRunInFull) {
  dizodi::ir::CaptureSet set{{0, spelling({1, 2, 3, 4, 9, 6, 7, 8, 9})}, {1, spelling({1, 2, 3, 5, 9, 6, 7, 8, 10})}};
  auto archive = IrRawArchiveUtils::encodeRawArchive(set, kTable);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->at(65534),
            "0A0004232811940230069a"
            "02"
            "0000"
            "0002"
            "010203"
            "0005"
            "0007"
            "060708");
  EXPECT_EQ(archive->at(0),
            "0024000904"
            "09"
            "09");
  EXPECT_EQ(archive->at(1),
            "0024000905"
            "09"
            "0a");

  // Here the captures end while they still agree, so nothing closes the last run and bytes 05 06
  // 07 stay in each entry.
  set = {{0, spelling({1, 2, 3, 4, 5, 6, 7})}, {1, spelling({1, 2, 3, 9, 5, 6, 7})}};
  archive = IrRawArchiveUtils::encodeRawArchive(set, kTable);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->at(65534),
            "0A0004232811940230069a"
            "01"
            "0000"
            "0002"
            "010203");
  EXPECT_EQ(archive->at(0),
            "001c0007"
            "04050607");
}

TEST(IrRawArchive, WidthsPaddingAndEdges) {
  // Widths by table size.
  const std::pair<std::size_t, int> widths[] = {{0, 2},     {4, 2},     {5, 3},     {8, 3},     {9, 4},   {16, 4},
                                                {17, 5},    {64, 6},    {65, 7},    {128, 7},   {256, 8}, {257, 9},
                                                {1024, 10}, {2048, 11}, {2049, 12}, {4096, 12}, {4097, 8}};
  // The width is the smallest that can index n values, but at least 2. Past 4096 values it drops
  // to 8, a size that encodeRawArchive refuses anyway.
  for (auto [n, w] : widths) EXPECT_EQ(IrRawArchiveUtils::bitWidth(n), w) << n;

  // A five-value table codes in three bits: 100 011 pads to 10001111.
  auto five = IrRawArchiveUtils::encodeRawArchive({{7, {50, 40}}}, {10, 20, 30, 40, 50});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->at(7), "000200018f");
  EXPECT_EQ(five->at(65534), "0A0005000a0014001e0028003200");

  // Durations outside the table are left out but counted.
  auto missing = IrRawArchiveUtils::encodeRawArchive({{2, {9000, 777, 4500}}}, kTable);
  ASSERT_TRUE(missing);
  // The count 0003 includes 777, but only codes 00 and 01 are packed; ones fill the byte to
  // 00011111, or 1f.
  EXPECT_EQ(missing->at(2), "000300011f");

  // An empty table: no bytes, no segments.
  auto empty = IrRawArchiveUtils::encodeRawArchive({{1, {1, 2}}, {2, {}}}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Archive{{1, "00020000"}, {2, "00000000"}, {65534, "0A000000"}}));

  // No captures: the shared entry alone.
  auto none = IrRawArchiveUtils::encodeRawArchive({}, kTable);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Archive{{65534, "0A0004232811940230069a00"}}));

  // A capture keyed 65534 is replaced by the shared entry.
  auto clash = IrRawArchiveUtils::encodeRawArchive({{65534, {9000}}}, kTable);
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->size(), 1u);
  EXPECT_EQ(clash->at(65534), "0A0004232811940230069a00");
}

TEST(IrRawArchive, RefusesWhatTheFormatCannotHold) {
  Durations big(4097);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int64_t>(i);
  EXPECT_FALSE(IrRawArchiveUtils::encodeRawArchive({{1, {0}}}, big)) << "more than 4096 table values";
  // Dropping one value leaves exactly 4096, the largest table accepted.
  EXPECT_TRUE(IrRawArchiveUtils::encodeRawArchive({{1, {0}}}, Durations(big.begin(), big.end() - 1)));
  EXPECT_FALSE(IrRawArchiveUtils::encodeRawArchive({{1, {65536}}}, {65536})) << "a table value over 65535";
  EXPECT_FALSE(IrRawArchiveUtils::encodeRawArchive({{1, {-1}}}, {-1})) << "a negative table value";
  // The duration count is a four-digit hex field, so 65535 is the most it can hold.
  EXPECT_FALSE(IrRawArchiveUtils::encodeRawArchive({{1, Durations(65536, 9000)}}, kTable)) << "65536 durations";
  EXPECT_TRUE(IrRawArchiveUtils::encodeRawArchive({{1, Durations(65535, 9000)}}, kTable));

  // 256 segments: 768 common positions, each run of three closed by a differing one.
  std::vector<std::uint8_t> a;
  std::vector<std::uint8_t> b;
  // Each round adds five bytes: a common run of three, a differing byte that closes it, and the
  // skipped one. The 1280 bytes make 5120 durations, well under the limit of 65535, so only the
  // number of segments can cause the refusal.
  for (int s = 0; s < 256; ++s) {
    for (std::uint8_t x : {1, 2, 3}) {
      a.push_back(x);
      b.push_back(x);
    }
    a.push_back(4);
    b.push_back(5);
    a.push_back(6);  // skipped after each segment
    b.push_back(7);
  }
  EXPECT_FALSE(IrRawArchiveUtils::encodeRawArchive({{1, spelling(a)}, {2, spelling(b)}}, kTable));
  // Removing one round of five bytes leaves 255 segments, the most that the one-byte count can
  // hold.
  a.resize(a.size() - 5);
  b.resize(b.size() - 5);
  auto ok = IrRawArchiveUtils::encodeRawArchive({{1, spelling(a)}, {2, spelling(b)}}, kTable);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(65534).substr(22, 2), "ff");
}

TEST(IrRawArchive, TextOperations) {
  EXPECT_EQ(IrRawArchiveUtils::chunked("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_TRUE(IrRawArchiveUtils::chunked("", 8).empty());
  EXPECT_EQ(IrRawArchiveUtils::binaryToHexByte("00011010"), "1A");
  EXPECT_EQ(IrRawArchiveUtils::binaryToHexByte("1"), "01");
  // A leading plus sign is accepted, while text that is not a binary number gives 00 instead of an
  // error. Unlike the other helpers, this one writes capital letters.
  EXPECT_EQ(IrRawArchiveUtils::binaryToHexByte("+11"), "03");
  EXPECT_EQ(IrRawArchiveUtils::binaryToHexByte("12"), "00");
  EXPECT_EQ(IrRawArchiveUtils::binaryToHexByte(""), "00");
  EXPECT_EQ(IrRawArchiveUtils::uint16ToHex(9000), "2328");
  // Only the low 16 bits are kept: 70000 - 65536 = 4464, which is 0x1170.
  EXPECT_EQ(IrRawArchiveUtils::uint16ToHex(70000), "1170");
  EXPECT_EQ(IrRawArchiveUtils::bytesToHex(std::vector<std::uint8_t>{0x0a, 0xff}), "0aff");
  EXPECT_EQ(IrRawArchiveUtils::hexStringToBytes("0AfF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  // Empty text decodes to an empty vector, which differs from the empty optional that bad input
  // gives.
  EXPECT_EQ(IrRawArchiveUtils::hexStringToBytes(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(IrRawArchiveUtils::hexStringToBytes("zz"));
  dizodi::test::LogCapture log;
  EXPECT_FALSE(IrRawArchiveUtils::hexStringToBytes("abc"));
  EXPECT_TRUE(log.contains("Invalid hexadecimal String supplied."));
}

}  // namespace
