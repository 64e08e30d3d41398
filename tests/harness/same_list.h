// SPDX-License-Identifier: MIT
// Lists compared line by line: a failure names the first line that differs
// and shows that line of each, not two lists of megabytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace userlist::testing {

// The line that starts at from, its line end included, as GoogleTest
// prints a string; "(the end)" past the last one.
inline std::string line_from(std::string_view text, std::size_t from) {
    if (from >= text.size())
        return "(the end)";
    const std::size_t end = text.find('\n', from);
    const std::size_t n = end == std::string_view::npos ? std::string_view::npos : end - from + 1;
    return ::testing::PrintToString(std::string(text.substr(from, n)));
}

inline ::testing::AssertionResult same_list(std::string_view got, std::string_view want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    const std::size_t n = std::min(got.size(), want.size());
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin())
            .first -
        got.begin());
    // Both are the same up to at, so the line that holds it starts at the
    // same byte in each.
    const std::string_view same = got.substr(0, at);
    const std::size_t last_end = same.rfind('\n');
    const std::size_t start = last_end == std::string_view::npos ? 0 : last_end + 1;
    const auto line = static_cast<std::size_t>(std::count(same.begin(), same.end(), '\n')) + 1;
    return ::testing::AssertionFailure()
           << "the lists differ from line " << line << " on (" << got.size() << " bytes, want "
           << want.size() << ")\n  got:  " << line_from(got, start)
           << "\n  want: " << line_from(want, start);
}

} // namespace userlist::testing
