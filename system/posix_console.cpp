// SPDX-License-Identifier: MIT
#include "console.h"

#include "errors.h"
#include "posix_files.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace userlist::console {

void print(std::string_view text, bool to_output) {
    const int fd = to_output ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t r = ::write(fd, text.data(), text.size());
        // A signal came before any byte was written, so the same text is tried again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        // After a short write, say 3 of 10 bytes, the next round sends the other 7.
        text.remove_prefix(static_cast<std::size_t>(r));
    }
}

// The owner named is the last one refused, not one kept with error: ask before another refusal
// replaces it.
std::string reason(int error) {
    if (error == error_untrusted)
        return "Is reached through a folder or link of user " +
               std::to_string(posix::refused_owner()) +
               "'s, which may not lead this run there; not followed";
    if (error == error_not_own)
        return "Belongs to user " + std::to_string(posix::refused_owner()) +
               ", not this user or root; not taken as this run's own";
    return std::strerror(error);
}

} // namespace userlist::console
