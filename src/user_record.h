// SPDX-License-Identifier: MIT
// The user record as it lies in user.bbs: packed, little-endian, the same
// bytes on every compiler and host. Fields are byte arrays or byte-aligned
// little-endian integers, so the struct needs no packing pragma and no
// bit-field layout; the checks below hold it to the file's offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace userlist {

// An integer stored little-endian in sizeof(T) bytes with no alignment.
template <class T> struct little {
    std::uint8_t raw[sizeof(T)];

    [[nodiscard]] constexpr T value() const noexcept {
        std::uint64_t v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            v = v << 8 | raw[i];
        return static_cast<T>(v);
    }
};

using byte = std::uint8_t;
using sbyte = std::int8_t;
using word = little<std::uint16_t>;
using sword = little<std::int16_t>;
using dword = little<std::uint32_t>;
using sdword = little<std::int32_t>;
using ushort = little<std::uint16_t>;
using sshort = little<std::int16_t>;
using ulong = little<std::uint32_t>;
using slong = little<std::int32_t>;
using bit = little<std::uint32_t>;

// A date and a time packed into 16 bits each, from the least significant
// bit: day 0-4, month 5-8, years since 1980 9-15; seconds / 2 0-4, minutes
// 5-10, hours 11-15. The tool prints neither.
struct _stamp_date {
    word raw;
};

struct _stamp_time {
    word raw;
};

struct _stamp {
    _stamp_date date;
    _stamp_time time;
};

struct _dos_st {
    word date;
    word time;
};

union stamp_combo {
    dword ldate;
    _stamp msg_st;
    _dos_st dos_st;
};
using SCOMBO = stamp_combo;

struct _usr {
    byte name[36];
    byte city[36];
    byte alias[21];
    byte phone[15];
    word lastread_ptr;
    word timeremaining;
    byte pwd[16];
    word times;
    byte help;
    byte rsvd1[2];
    byte video;
    byte nulls;
    byte bits;
    word rsvd2;
    word bits2;
    sword priv;
    byte rsvd3[19];
    byte struct_len;
    word time;
    word delflag;
    byte rsvd4[8];
    byte width;
    byte len;
    word credit;
    word debit;
    word xp_priv;
    SCOMBO xp_date;
    dword xp_mins;
    byte xp_flag;
    byte xp_rsvd;
    SCOMBO ludate;
    dword xkeys;
    byte lang;
    sbyte def_proto;
    dword up;
    dword down;
    dword downtoday;
    byte msg[10];
    byte files[10];
    byte compress;
    byte rsvd5;
    dword extra;
};

static_assert(sizeof(stamp_combo) == 4 && alignof(stamp_combo) == 1);
static_assert(sizeof(_usr) == 240 && alignof(_usr) == 1);
static_assert(std::is_standard_layout_v<_usr> && std::is_trivially_copyable_v<_usr>);

#define USERLIST_AT(field, offset, size)                                                           \
    static_assert(offsetof(_usr, field) == (offset) && sizeof(_usr::field) == (size))
USERLIST_AT(name, 0, 36);
USERLIST_AT(city, 36, 36);
USERLIST_AT(alias, 72, 21);
USERLIST_AT(phone, 93, 15);
USERLIST_AT(lastread_ptr, 108, 2);
USERLIST_AT(timeremaining, 110, 2);
USERLIST_AT(pwd, 112, 16);
USERLIST_AT(times, 128, 2);
USERLIST_AT(help, 130, 1);
USERLIST_AT(rsvd1, 131, 2);
USERLIST_AT(video, 133, 1);
USERLIST_AT(nulls, 134, 1);
USERLIST_AT(bits, 135, 1);
USERLIST_AT(rsvd2, 136, 2);
USERLIST_AT(bits2, 138, 2);
USERLIST_AT(priv, 140, 2);
USERLIST_AT(rsvd3, 142, 19);
USERLIST_AT(struct_len, 161, 1);
USERLIST_AT(time, 162, 2);
USERLIST_AT(delflag, 164, 2);
USERLIST_AT(rsvd4, 166, 8);
USERLIST_AT(width, 174, 1);
USERLIST_AT(len, 175, 1);
USERLIST_AT(credit, 176, 2);
USERLIST_AT(debit, 178, 2);
USERLIST_AT(xp_priv, 180, 2);
USERLIST_AT(xp_date, 182, 4);
USERLIST_AT(xp_mins, 186, 4);
USERLIST_AT(xp_flag, 190, 1);
USERLIST_AT(xp_rsvd, 191, 1);
USERLIST_AT(ludate, 192, 4);
USERLIST_AT(xkeys, 196, 4);
USERLIST_AT(lang, 200, 1);
USERLIST_AT(def_proto, 201, 1);
USERLIST_AT(up, 202, 4);
USERLIST_AT(down, 206, 4);
USERLIST_AT(downtoday, 210, 4);
USERLIST_AT(msg, 214, 10);
USERLIST_AT(files, 224, 10);
USERLIST_AT(compress, 234, 1);
USERLIST_AT(rsvd5, 235, 1);
USERLIST_AT(extra, 236, 4);
#undef USERLIST_AT

// A printed field, by where it lies in a record.
struct field {
    std::size_t offset;
    std::size_t size;
};
inline constexpr field name_field{offsetof(_usr, name), sizeof(_usr::name)};
inline constexpr field phone_field{offsetof(_usr, phone), sizeof(_usr::phone)};

// Bytes of a record that the list line is made from.
inline constexpr std::size_t printed_span = phone_field.offset + phone_field.size;

// Every record of a file has the length that the first record's struct_len
// gives, in units of 20 bytes; 0 stands for the original 180.
constexpr std::int32_t record_length(const _usr& first) noexcept {
    return first.struct_len == 0 ? 180 : first.struct_len * 20;
}

constexpr std::int64_t record_position(std::int64_t index, std::int32_t length) noexcept {
    return index * length;
}

// The field's bytes up to its first NUL, or all of them when it has none.
// The record must hold at least f.offset + f.size bytes.
inline std::string_view text_field(std::span<const std::uint8_t> record, field f) noexcept {
    const auto* p = reinterpret_cast<const char*>(record.data() + f.offset);
    const void* nul = std::memchr(p, 0, f.size);
    return {p,
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : f.size};
}

} // namespace userlist
