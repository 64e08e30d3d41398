// SPDX-License-Identifier: MIT
#include "reference_list.h"

#include "user_record.h"

#include <algorithm>
#include <cstring>

namespace userlist::testing {
namespace {

// Builds the list in memory, either straight from known users or by walking a user file's bytes
// through one record buffer. Fields end at their first NUL or at their full size, and line feeds
// gain a carriage return.
std::string text(const byte* field, std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size && field[i] != 0; ++i)
        s += static_cast<char>(field[i]);
    return s;
}

std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

std::string expected_list(std::span<const fixture::user> users, std::size_t n) {
    std::string list = heading_bytes;
    for (const fixture::user& u : users.first(n))
        list += u.name + "....." + u.phone + "\r\n";
    return list;
}

std::string reference_list(std::span<const std::uint8_t> file, std::int64_t size_seen) {
    std::string list = heading_bytes;
    _usr users;
    // A file shorter than one record leaves zeros in the rest.
    std::memset(&users, 0, sizeof users);
    if (!file.empty())
        std::memcpy(&users, file.data(), std::min(file.size(), sizeof users));
    // Set once from the first record: 0 means 180 bytes, 12 means 240.
    std::int64_t s_len = users.struct_len == 0 ? 180 : users.struct_len * 20;
    std::int64_t lof = size_seen / s_len;
    for (std::int64_t x = 0; x < lof; ++x) {
        std::int64_t pos = x * s_len;
        if (pos + s_len > static_cast<std::int64_t>(file.size()))
            break; // cut short: no more whole records
        // A 100-byte record replaces only the first 100 bytes; the rest stays from the read
        // before.
        std::memcpy(&users, file.data() + pos, std::min<std::size_t>(s_len, sizeof users));
        list += crlf(text(users.name, sizeof users.name) + "....." +
                     text(users.phone, sizeof users.phone) + "\n");
    }
    return list;
}

} // namespace userlist::testing
