// SPDX-License-Identifier: MIT
// A new directory for one test, under TMPDIR when it is set, so that the
// tests can be run on any file system. POSIX systems declare mkdtemp with
// the C library's stdlib.h, which <cstdlib> includes.
#pragma once

#include <cstdlib>
#include <string>

namespace userlist::testing {

// Empty when it cannot be made.
inline std::string make_temp_dir(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

} // namespace userlist::testing
