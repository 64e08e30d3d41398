// SPDX-License-Identifier: MIT
// make_user_file OUT COUNT [STRUCT_LEN]: writes COUNT made-up users to OUT.
#include "fixture.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

template <class T> bool parse(std::string_view s, T& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must take up the whole argument: "12x", an empty argument and a value too large
    // for T are all refused.
    return ec == std::errc{} && end == s.data() + s.size();
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t count = 0;
    unsigned struct_len = 12;
    // The count of arguments is tested first, so argv[2] and argv[3] are read only when given; the
    // limit of 255 keeps the later cast to a byte exact.
    if (argc < 3 || argc > 4 || !parse(argv[2], count) ||
        (argc == 4 && (!parse(argv[3], struct_len) || struct_len > 255))) {
        std::fprintf(stderr, "usage: make_user_file OUT COUNT [STRUCT_LEN]\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "make_user_file: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<std::uint8_t> block;
    bool first = true;
    for (std::uint64_t k = 0; k < count; ++k) {
        auto r = userlist::fixture::record(userlist::fixture::fictional_user(k),
                                           static_cast<std::uint8_t>(struct_len));
        block.insert(block.end(), r.begin(), r.end());
        // Records gather to at least 1 MiB before a write, 4370 of them at 240 bytes; the last
        // user flushes whatever remains.
        if (block.size() >= (1u << 20) || k + 1 == count) {
            // Byte 161 of the file lies in the first block, so later blocks must stay unmarked.
            if (first)
                userlist::fixture::mark_length(block, static_cast<std::uint8_t>(struct_len));
            first = false;
            // A short write leaves the loop before the clear, and the block that is still full
            // tells the check below that it failed.
            if (std::fwrite(block.data(), 1, block.size(), f) != block.size())
                break;
            block.clear();
        }
    }
    // Closing comes first in the test so that it happens after a failed write too, and it can
    // itself report an error from flushing buffered bytes.
    if (std::fclose(f) != 0 || !block.empty()) {
        std::fprintf(stderr, "make_user_file: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
