// SPDX-License-Identifier: MIT
// A deliberately plain model of the list, to check the real one against:
// one record at a time, each read into the one record buffer, as the run's
// steps read, with the same choices for short files, long records and fields
// without a NUL.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace userlist::testing {

// The list for a user file whose size was queried as size_seen and which
// holds the bytes in file when it is read (less, if it shrank meanwhile).
std::string reference_list(std::span<const std::uint8_t> file, std::int64_t size_seen);

} // namespace userlist::testing
