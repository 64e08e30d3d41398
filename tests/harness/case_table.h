// SPDX-License-Identifier: MIT
// Tables of test cases: a case that has a `what` is named by it, in the
// test's name and wherever GoogleTest prints the case.
#pragma once

#include <ostream>
#include <string>

namespace userlist {
// Beside the tables, which are in each test file's own unnamed namespace,
// where GoogleTest looks for PrintTo.
namespace {

template <class T>
requires requires(const T& c) {
    std::string(c.what);
}
void PrintTo(const T& c, std::ostream* os) {
    *os << c.what;
}

// The name generator of INSTANTIATE_TEST_SUITE_P.
constexpr auto case_name = [](const auto& info) { return std::string(info.param.what); };

} // namespace
} // namespace userlist
