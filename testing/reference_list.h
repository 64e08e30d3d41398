// SPDX-License-Identifier: MIT
// A deliberately plain model of the list, to check the real one against:
// one record at a time, each read into the one record buffer, as the run's
// steps read, with the same choices for short files, long records and fields
// without a NUL.
#pragma once

#include "fixture.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace userlist::testing {

// The heading that every list begins with, as its bytes lie in the file.
inline const std::string heading_bytes = std::string(35, ' ') + "User List:\r\n\r\n";

// The heading and the lines of the first n of these users, whose fields end
// with a NUL, as the list must hold them.
std::string expected_list(std::span<const fixture::user> users, std::size_t n);

// The list for a user file whose size was queried as size_seen and which
// holds the bytes in file when it is read (less, if it shrank meanwhile).
std::string reference_list(std::span<const std::uint8_t> file, std::int64_t size_seen);

} // namespace userlist::testing
