/*
 * Exercises ByteBufferWriter, a growable byte block, and BuffersToBase64. The writer allocates
 * nothing until its first write or reservation, then grows to the capacities that the ReserveSizes
 * table fixes case by case. Writes append at CurrentOffset in memory order, Reset rewinds without
 * freeing, and Detach hands the block and its length to the caller. Failing calls are checked to
 * leave the block, capacity and offset as they were.
 */
#include "core/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/holders.h"

TEST(ByteBufferWriter, FirstByteGets128AndGrowthKeepsContent) {
  ByteBufferWriter writer;
  EXPECT_EQ(writer.Data(), nullptr);
  ASSERT_EQ(writer.WriteByte(0), S_OK);
  EXPECT_EQ(writer.Capacity(), 128u);
  // Byte 128 does not fit the first block, which grows to 256 with its content copied across.
  for (int i = 1; i < 200; ++i) ASSERT_EQ(writer.WriteByte(static_cast<BYTE>(i)), S_OK);
  EXPECT_EQ(writer.Capacity(), 256u);
  EXPECT_EQ(writer.CurrentOffset(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(writer.Data()[i], static_cast<BYTE>(i)) << i;
}

TEST(ByteBufferWriter, ReserveSizes) {
  struct Case {
    uint64_t required;
    uint64_t capacity;
  } cases[] = {
      {1, 128},     {127, 128},   {128, 256},   {129, 256},   {255, 256},
      {256, 512},   {1000, 1024}, {2047, 2048}, {2048, 3968}, {3000, 4096},
      {4095, 4096}, {4096, 8192}, {5000, 9096}, {8192, 8192}, {12288, 16384},
  };
  // Each case starts from an empty writer, so its capacity comes from a single reservation.
  for (const Case& c : cases) {
    ByteBufferWriter writer;
    ASSERT_EQ(writer.Reserve(c.required), S_OK);
    EXPECT_EQ(writer.Capacity(), c.capacity) << c.required;
    // A reservation that is already satisfied changes nothing.
    const BYTE* block = writer.Data();
    // Half the requirement is already covered, so the block must remain the same pointer.
    ASSERT_EQ(writer.Reserve(c.required / 2), S_OK);
    EXPECT_EQ(writer.Data(), block);
    EXPECT_EQ(writer.Capacity(), c.capacity);
  }
}

TEST(ByteBufferWriter, SizeLimit) {
  ByteBufferWriter writer;
  ASSERT_EQ(writer.WriteBytes("abc", 3), S_OK);
  const BYTE* block = writer.Data();
  EXPECT_EQ(writer.Reserve(ByteBufferWriter::kMaxBufferSize), E_UNEXPECTED);
  // The largest uint64_t is refused like the limit itself, so a count far past the limit fails in
  // the same way rather than wrapping around.
  EXPECT_EQ(writer.Reserve(~uint64_t{0}), E_UNEXPECTED);
  EXPECT_EQ(writer.WriteBytes("x", ByteBufferWriter::kMaxBufferSize), E_UNEXPECTED);
  EXPECT_EQ(writer.WriteBytes("x", ~uint64_t{0}), E_UNEXPECTED);
  // The refusals left the 128-byte block from the first write, and its three bytes, untouched.
  EXPECT_EQ(writer.Data(), block);
  EXPECT_EQ(writer.Capacity(), 128u);
  EXPECT_EQ(writer.CurrentOffset(), 3u);
}

TEST(ByteBufferWriter, ValuesAreWrittenInMemoryOrder) {
  struct Pair {
    uint16_t first;
    uint8_t second;
    uint8_t third;
  };
  ByteBufferWriter writer;
  ASSERT_EQ(writer.WriteByte(0xAB), S_OK);
  ASSERT_EQ(writer.WriteUInt16(0x1234), S_OK);
  ASSERT_EQ(writer.Write<uint32_t>(0x11223344u), S_OK);
  ASSERT_EQ(writer.Write(Pair{0xBEEF, 1, 2}), S_OK);
  ASSERT_EQ(writer.WriteBytes(nullptr, 0), S_OK);
  // The expected bytes assume a little-endian machine: 0x1234 is stored as 34 12, and Pair's
  // 0xBEEF, 1, 2 as EF BE 01 02, giving 1 + 2 + 4 + 4 = 11 bytes.
  const BYTE expected[] = {0xAB, 0x34, 0x12, 0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE, 1, 2};
  ASSERT_EQ(writer.CurrentOffset(), sizeof(expected));
  EXPECT_EQ(memcmp(writer.Data(), expected, sizeof(expected)), 0);
  // A null source is refused once a byte is asked for, and nothing is appended.
  EXPECT_EQ(writer.WriteBytes(nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(writer.CurrentOffset(), sizeof(expected));
}

TEST(ByteBufferWriter, ResetKeepsTheBlock) {
  ByteBufferWriter writer;
  ASSERT_EQ(writer.WriteBytes(std::string(300, 'a').data(), 300), S_OK);
  const BYTE* block = writer.Data();
  writer.Reset();
  EXPECT_EQ(writer.CurrentOffset(), 0u);
  // The 300 bytes needed the 512-byte block, which Reset keeps.
  EXPECT_EQ(writer.Capacity(), 512u);
  ASSERT_EQ(writer.WriteBytes("b", 1), S_OK);
  EXPECT_EQ(writer.Data(), block);
  EXPECT_EQ(writer.Data()[0], 'b');
}

TEST(ByteBufferWriter, DetachHandsOverTheBlock) {
  {
    ByteBufferWriter never_written;
    // Sentinel values show that Detach overwrites both places even when it has no block.
    BYTE* block = reinterpret_cast<BYTE*>(0x10);
    uint32_t length = 99;
    never_written.Detach(&block, &length);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(length, 0u);
  }
  ByteBufferWriter writer;
  ASSERT_EQ(writer.WriteBytes("hello", 5), S_OK);
  ScopedArray<BYTE> block;
  uint32_t length = 0;
  writer.Detach(block.Receive(), &length);
  ASSERT_NE(block.Get(), nullptr);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(memcmp(block.Get(), "hello", 5), 0);
  EXPECT_EQ(writer.Data(), nullptr);
  // The writer can start over with a block of its own.
  ASSERT_EQ(writer.WriteBytes("x", 1), S_OK);
  // After Detach the writer no longer refers to the block that `block` now owns, so its next write
  // allocates a new one.
  EXPECT_NE(writer.Data(), block.Get());
  EXPECT_EQ(writer.CurrentOffset(), 1u);

  // Without a place for the block the writer keeps it; the length is still reported.
  uint32_t kept_length = 0;
  writer.Detach(nullptr, &kept_length);
  EXPECT_EQ(kept_length, 1u);
  EXPECT_NE(writer.Data(), nullptr);
}

TEST(BuffersToBase64, EncodesWithoutLineBreaks) {
  std::vector<BYTE> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
  ScopedCoMem<char> text;
  ASSERT_EQ(BuffersToBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), text.Receive()),
            S_OK);
  EXPECT_EQ(strlen(text.Get()), 136u);  // 34 groups of 4, no CR LF
  EXPECT_EQ(std::string(text.Get()).find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(std::string(text.Get(), 8), "AAcOFRwj");  // 00 07 0E 15 1C 23

  const BYTE two[] = {0xFF, 0xEE};
  ScopedCoMem<char> padded;
  ASSERT_EQ(BuffersToBase64(two, 2, padded.Receive()), S_OK);
  // FF EE is 16 bits, padded to 18 to make three characters, and one '=' completes the group of
  // four.
  EXPECT_STREQ(padded.Get(), "/+4=");

  ScopedCoMem<char> empty;
  ASSERT_EQ(BuffersToBase64(two, 0, empty.Receive()), S_OK);
  // Zero bytes give an empty string, not a null one.
  EXPECT_STREQ(empty.Get(), "");
}

TEST(BuffersToBase64, RefusedArguments) {
  char* text = reinterpret_cast<char*>(0x10);
  // Null data with a nonzero count is refused, and the out-parameter is still cleared.
  EXPECT_EQ(BuffersToBase64(nullptr, 1, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
  const BYTE one[] = {1};
  EXPECT_EQ(BuffersToBase64(one, 1, nullptr), E_INVALIDARG);
}
