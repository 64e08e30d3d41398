// SPDX-License-Identifier: MIT
// Runs the listing on arbitrary user-file bytes through the in-memory layer
// and holds the result to the reference model. The first bytes pick a fault:
//   0: which call fails (none, list open, list place, list sync, a look, a
//      read, a write, a close)
//   1: which call of that kind (from 1)
//   2: the attempt on which user.bbs opens (1 to 20; above 20, never)
//   3, 4: when not 0xffff, the size in bytes that user.bbs shrinks to at
//         the run's first read
// The rest is user.bbs.
#include "list_run.h"
#include "memory_platform.h"
#include "reference_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using userlist::testing::call;
using userlist::testing::memory_system;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok)
        finding(what);
}

// What a run that opened user.bbs must have listed, against the model.
void check_listed(const memory_system& m, int status, const std::string& want, bool cut,
                  bool failed) {
    const std::string heading = want.substr(0, 49);
    const bool is_prefix = want.compare(0, m.list.size(), m.list) == 0;
    // The two looks before the reads, and one after.
    const bool looked = !(failed && m.fail == call::look && m.fail_nth <= 2);
    if (cut && looked) {
        check(status == userlist::exit_read_error || status == userlist::exit_write_error,
              "cut: status");
        check(is_prefix, "cut: the list is not what was read");
        return;
    }
    if (!failed || m.fail == call::close_user) {
        check(status == userlist::exit_ok, "no fault: status");
        check(m.list == want, "no fault: the list differs from the model");
        check(m.err.empty(), "no fault: a message on standard error");
        return;
    }
    // A read that fails once is read again record by record, and may then
    // succeed: a message exactly when the run fails.
    check(m.err.empty() == (status == userlist::exit_ok), "a failure without a message");
    switch (m.fail) {
    case call::look:
        check(status == userlist::exit_read_error &&
                  (m.fail_nth <= 2 ? m.list == heading : m.list == want),
              "look");
        break;
    case call::read:
        check((status == userlist::exit_read_error && is_prefix) ||
                  (status == userlist::exit_ok && m.list == want),
              "read");
        break;
    case call::write:
        check(status == userlist::exit_write_error && is_prefix && m.list != want, "write");
        break;
    case call::close_list:
        check(status == userlist::exit_write_error && m.list == want, "list close");
        break;
    default:
        finding("unexpected fault");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5)
        return 0;
    static constexpr call faults[] = {call::none,  call::open_list,  call::place_list,
                                      call::sync,  call::look,       call::read,
                                      call::write, call::close_user, call::close_list};
    memory_system m;
    m.fail = faults[data[0] % std::size(faults)];
    m.fail_nth = 1 + data[1] % 8;
    m.opens_on = data[2] % 22 + 1;
    if (m.opens_on > 20)
        m.opens_on = 0;
    unsigned shrink = data[3] | data[4] << 8;
    if (shrink != 0xffff)
        m.shrink_to = shrink;
    m.user.assign(data + 5, data + size);

    const auto size_seen = static_cast<std::int64_t>(m.user.size());
    // Cut at the first read: never a complete list.
    const bool cut = m.shrink_to >= 0 && m.shrink_to < size_seen;
    // The file as the reads saw it: the first read, of up to 240 bytes, from
    // the whole file; the others from what is left of it.
    std::vector<std::uint8_t> seen = m.user;
    if (cut)
        seen.resize(std::max<std::size_t>(m.shrink_to, std::min<std::size_t>(seen.size(), 240)));
    const userlist::platform p = m.layer();
    const int status = userlist::run(p);
    const std::string want = userlist::testing::reference_list(seen, size_seen);
    const std::string heading = want.substr(0, 49);
    const int attempts = m.opens_on == 0 ? 20 : m.opens_on;
    const auto calls = [&](call c) { return m.calls[static_cast<int>(c)]; };
    const bool failed = m.fail != call::none && calls(m.fail) >= m.fail_nth;

    check(!m.list_open && m.user_open == 0, "a file was left open");
    if (failed && m.fail == call::open_list) {
        check(status == userlist::exit_cant_create, "list open: status");
        check(m.pauses == 0 && m.list.empty(), "list open: waited or wrote");
        return 0;
    }
    // A list that cannot be synced or put in place leaves the old one, and
    // the run fails, with its own status where it had failed already.
    if (failed && (m.fail == call::place_list || m.fail == call::sync)) {
        const int own =
            m.fail == call::sync ? userlist::exit_write_error : userlist::exit_cant_create;
        check(status == own || status == userlist::exit_no_user_file ||
                  status == userlist::exit_read_error,
              "list place or sync: status");
        check(!m.list_placed && m.list.empty(), "list place or sync: placed");
        return 0;
    }
    if (failed && m.fail == call::write && m.fail_nth == 1) {
        check(status == userlist::exit_write_error && m.pauses == 0, "heading write");
        return 0;
    }
    check(m.pauses == attempts, "pauses");
    std::string waiting;
    for (int i = 4; i < attempts; ++i)
        waiting += "Waiting for file access...\n";
    if (m.opens_on == 0) {
        check(m.out == waiting + "Could not open 'user.bbs'.", "never: messages");
        check(m.list == heading, "never: list");
        check(status == userlist::exit_no_user_file ||
                  (failed && status == userlist::exit_write_error),
              "never: status");
        return 0;
    }
    check(m.out == waiting, "waiting messages");

    check_listed(m, status, want, cut, failed);
    return 0;
}
