// SPDX-License-Identifier: MIT
// Our own user files, made to measure for tests, benchmarks and the example.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace userlist::fixture {

struct user {
    std::string name;  // bytes as they are; more than 36 leave no NUL
    std::string phone; // likewise, 15
    std::uint16_t delflag = 0;
};

// One record of the length that struct_len gives, fields laid out as in
// user.bbs, struct_len stored in it; bytes past 240 are zero.
std::vector<std::uint8_t> record(const user& u, std::uint8_t struct_len);

// The length is read from byte 161 of the file, whichever record holds it:
// this stores struct_len there when the start of the file reaches it.
void mark_length(std::span<std::uint8_t> start, std::uint8_t struct_len);

// The records one after the other, marked as above.
std::vector<std::uint8_t> user_file(std::span<const user> users, std::uint8_t struct_len);

// User k of an endless made-up membership, the same on every run.
user fictional_user(std::uint64_t k);

// Users 0 to n - 1 of that membership.
std::vector<user> fictional_users(std::size_t n);

} // namespace userlist::fixture
