// SPDX-License-Identifier: MIT
#include "case_table.h"
#include "user_record.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

namespace userlist {
namespace {

// Checks the arithmetic of record lengths and positions, the byte layout of a record and the
// cutting of its text fields. The layout tests fill raw bytes at fixed offsets and copy them into
// the structs, so a field that moves makes them fail. The text tests work on the bytes themselves.
struct length_case {
    const char* what;
    int struct_len;
    std::int32_t length;
};

class RecordLength : public ::testing::TestWithParam<length_case> {};

TEST_P(RecordLength, FollowsStructLen) {
    _usr first{};
    first.struct_len = static_cast<byte>(GetParam().struct_len);
    EXPECT_EQ(record_length(first), GetParam().length);
}

// The length is 20 times struct_len, so 12 gives 240 and 255, the most a byte holds, gives 5100.
// Zero stands for 180, the same as 9.
INSTANTIATE_TEST_SUITE_P(Table, RecordLength,
                         ::testing::Values(length_case{"zero_is_180", 0, 180},
                                           length_case{"nine", 9, 180},
                                           length_case{"twelve", 12, 240},
                                           length_case{"one", 1, 20}, length_case{"five", 5, 100},
                                           length_case{"largest", 255, 5100}),
                         case_name);

// Setting the raw byte, not the member, ties struct_len to its offset.
TEST(RecordLength, ComesFromByte161) {
    std::array<std::uint8_t, sizeof(_usr)> bytes{};
    bytes[161] = 12;
    _usr first;
    std::memcpy(&first, bytes.data(), sizeof first);
    EXPECT_EQ(record_length(first), 240);
}

TEST(RecordPosition, IsIndexTimesLengthIn64Bits) {
    EXPECT_EQ(record_position(0, 180), 0);
    EXPECT_EQ(record_position(2, 180), 360);
    // Past 2 GiB and 4 GiB, where 32 bits would wrap.
    EXPECT_EQ(record_position(10'000'000, 240), 2'400'000'000LL);
    EXPECT_EQ(record_position(1'000'000, 5100), 5'100'000'000LL);
}

TEST(Layout, IntegersAreLittleEndianAndUnaligned) {
    std::array<std::uint8_t, sizeof(_usr)> bytes{};
    const std::uint8_t up[] = {0x78, 0x56, 0x34, 0x12};
    // Offset 202 is not a multiple of 4, so the four-byte value is read unaligned. Its lowest byte
    // comes first.
    std::memcpy(bytes.data() + 202, up, 4);
    bytes[140] = 0xfe;
    bytes[141] = 0xff;
    bytes[164] = 0x01;
    _usr u;
    std::memcpy(&u, bytes.data(), sizeof u);
    EXPECT_EQ(u.up.value(), 0x12345678u);
    // Bytes fe ff make 0xfffe, which is -2 only if the field is signed.
    EXPECT_EQ(u.priv.value(), -2);
    EXPECT_EQ(u.delflag.value(), 1u);
}

TEST(Layout, StampViewsShareTheFourBytes) {
    // 2026-12-21 23:19:52 as a packed date and time: year from 1980.
    const std::uint16_t date = (46 << 9) | (12 << 5) | 21;
    // Seconds are stored halved, so 52 becomes 26. The time is 0xba7a and the date 0x5d95, which
    // puts 95 5d 7a ba in the array.
    const std::uint16_t time = (23 << 11) | (19 << 5) | 26;
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(date), static_cast<std::uint8_t>(date >> 8),
        static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8)};

    auto stamp = std::bit_cast<_stamp>(bytes);
    EXPECT_EQ(stamp.date.raw.value(), date);
    EXPECT_EQ(stamp.time.raw.value(), time);

    auto dos = std::bit_cast<_dos_st>(bytes);
    EXPECT_EQ(dos.date.value(), date);
    EXPECT_EQ(dos.time.value(), time);
    // The date is the low half, giving 0xba7a5d95. Widening time first keeps the shift out of
    // signed int, which it would overflow.
    EXPECT_EQ(std::bit_cast<dword>(bytes).value(), std::uint32_t{time} << 16 | date);
}

// Filling with '#' leaves no NUL except those in text, so reading past a field's end shows up in
// the result. The text must fit between at and the record's end.
std::array<std::uint8_t, sizeof(_usr)> record_with(std::size_t at, std::string_view text) {
    std::array<std::uint8_t, sizeof(_usr)> r{};
    r.fill('#');
    std::memcpy(r.data() + at, text.data(), text.size());
    return r;
}

TEST(TextField, EndsAtFirstNul) {
    // The explicit length carries the NUL and the letters after it; a bare literal would stop at
    // "Al".
    auto r = record_with(0, std::string_view("Al\0ice", 6));
    EXPECT_EQ(text_field(r, name_field), "Al");
}

TEST(TextField, NulFirstIsEmpty) {
    auto r = record_with(0, std::string_view("\0Bob", 4));
    EXPECT_EQ(text_field(r, name_field), "");
}

// With no NUL anywhere, only the field widths, 36 and 15, can end the text.
TEST(TextField, WithoutNulEndsAtTheFieldsLastByte) {
    auto r = record_with(0, "");
    EXPECT_EQ(text_field(r, name_field), std::string(36, '#'));
    EXPECT_EQ(text_field(r, phone_field), std::string(15, '#'));
}

TEST(TextField, PhoneStartsRightAfterAlias) {
    auto r = record_with(93, std::string_view("555\0", 4));
    EXPECT_EQ(text_field(r, phone_field), "555");
    // The X falls on the byte before phone and must not appear, while the 9 replaces its first
    // digit, turning 555 into 955.
    r[92] = 'X';
    r[93] = '9';
    EXPECT_EQ(text_field(r, phone_field), "955");
}

} // namespace
} // namespace userlist
