// SPDX-License-Identifier: MIT
#include "fixture.h"

#include "user_record.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace userlist::fixture {

std::vector<std::uint8_t> record(const user& u, std::uint8_t struct_len) {
    _usr r{};
    // The cap lets a 40-byte name fill all 36 bytes with no NUL; a shorter one keeps the zeros of
    // r{} behind it.
    std::memcpy(r.name, u.name.data(), std::min(u.name.size(), sizeof r.name));
    std::memcpy(r.phone, u.phone.data(), std::min(u.phone.size(), sizeof r.phone));
    std::memcpy(r.city, "Springfield", 11);
    r.struct_len = struct_len;
    // Low byte first, so 0x0102 is stored as 02 01.
    r.delflag = {{static_cast<std::uint8_t>(u.delflag), static_cast<std::uint8_t>(u.delflag >> 8)}};
    r.priv = {{0x1e, 0x00}};

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(record_length(r)));
    // A short record cuts off the fields past its end: struct_len 1 gives 20 bytes, just the start
    // of the name. A long one keeps the vector's zeros after byte 240.
    std::memcpy(bytes.data(), &r, std::min(bytes.size(), sizeof r));
    return bytes;
}

void mark_length(std::span<std::uint8_t> start, std::uint8_t struct_len) {
    // With struct_len 8 a record has 160 bytes, so byte 161 is the second byte of the next
    // record's name.
    if (start.size() > offsetof(_usr, struct_len))
        start[offsetof(_usr, struct_len)] = struct_len;
}

std::vector<std::uint8_t> user_file(std::span<const user> users, std::uint8_t struct_len) {
    std::vector<std::uint8_t> file;
    for (const user& u : users) {
        auto r = record(u, struct_len);
        file.insert(file.end(), r.begin(), r.end());
    }
    mark_length(file, struct_len);
    return file;
}

user fictional_user(std::uint64_t k) {
    static constexpr std::array<const char*, 16> first{
        "Ada", "Bram", "Cleo", "Dario", "Edith", "Fenna", "Gus",  "Hilde",
        "Ivo", "Juno", "Kees", "Lotte", "Milan", "Nora",  "Otto", "Pia"};
    static constexpr std::array<const char*, 16> last{
        "Aalders", "Brink",   "Claes", "Dekker", "Evers",   "Faber", "Gerrits", "Hoek",
        "Jansma",  "Kuipers", "Lind",  "Mol",    "Nijland", "Oort",  "Prins",   "Quist"};
    user u;
    // Adding k / 16 moves the last names on by one every 16 users: 0 is Ada Aalders, 16 is Ada
    // Brink, and a pair comes back only after 256.
    u.name = std::string(first[k % 16]) + ' ' + last[(k + k / 16) % 16];
    char phone[16];
    // The remainders keep the text at 12 characters, within the buffer: 12345 gives 555-001-2345.
    std::snprintf(phone, sizeof phone, "555-%03u-%04u", static_cast<unsigned>(k / 10000 % 1000),
                  static_cast<unsigned>(k % 10000));
    u.phone = phone;
    return u;
}

std::vector<user> fictional_users(std::size_t n) {
    std::vector<user> users;
    users.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k)
        users.push_back(fictional_user(k));
    return users;
}

} // namespace userlist::fixture
