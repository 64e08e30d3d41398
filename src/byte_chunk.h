// SPDX-License-Identifier: MIT
// Sixteen bytes at a time, and which of them hold a given byte: SSE2 where
// the host has it (every x86-64 does), plain loops elsewhere or when
// USERLIST_PORTABLE_CHUNKS is defined.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(USERLIST_PORTABLE_CHUNKS)
#define USERLIST_SSE2_CHUNKS 1
#include <emmintrin.h>
#endif

namespace userlist {

#ifdef USERLIST_SSE2_CHUNKS

using chunk = __m128i;

inline chunk load_chunk(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store_chunk(char* out, chunk c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
}

// All ones in the bytes of c that are b, zero in the others.
inline chunk where_equal(chunk c, char b) {
    return _mm_cmpeq_epi8(c, _mm_set1_epi8(b));
}

inline chunk either(chunk a, chunk b) {
    return _mm_or_si128(a, b);
}

// Bit i is the top bit of byte i.
inline std::uint32_t bits(chunk c) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(c));
}

// The bytes of c from byte n on, moved to the start, with NULs after them.
template <int n> chunk shift_down(chunk c) {
    return _mm_srli_si128(c, n);
}

#else

struct chunk {
    std::array<std::uint8_t, 16> b;
};

inline chunk load_chunk(const std::uint8_t* p) {
    chunk c;
    std::memcpy(c.b.data(), p, 16);
    return c;
}

inline void store_chunk(char* out, const chunk& c) {
    std::memcpy(out, c.b.data(), 16);
}

inline chunk where_equal(const chunk& c, char b) {
    chunk d;
    for (unsigned i = 0; i < 16; ++i)
        d.b[i] = c.b[i] == static_cast<std::uint8_t>(b) ? 0xff : 0;
    return d;
}

inline chunk either(const chunk& a, const chunk& b) {
    chunk d;
    for (unsigned i = 0; i < 16; ++i)
        d.b[i] = a.b[i] | b.b[i];
    return d;
}

inline std::uint32_t bits(const chunk& c) {
    std::uint32_t m = 0;
    for (unsigned i = 0; i < 16; ++i)
        m |= static_cast<std::uint32_t>(c.b[i] >> 7) << i;
    return m;
}

template <int n> chunk shift_down(const chunk& c) {
    chunk d{};
    std::copy(c.b.begin() + n, c.b.end(), d.b.begin());
    return d;
}

#endif

} // namespace userlist
