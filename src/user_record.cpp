// SPDX-License-Identifier: MIT
#include "user_record.h"

#include <cstring>

namespace userlist {

// The view points into the record's own bytes, so it lasts no longer than they do; a full 36-byte
// name gives length 36.
std::string_view text_field(std::span<const std::uint8_t> record, field f) noexcept {
    const auto* p = reinterpret_cast<const char*>(record.data() + f.offset);
    const void* nul = std::memchr(p, 0, f.size);
    return {p,
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : f.size};
}

} // namespace userlist
