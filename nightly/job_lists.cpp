// SPDX-License-Identifier: MIT
#include "job_lists.h"

#include "job_run.h"
#include "list_run.h"

#include <algorithm>
#include <cstring>

namespace userlist::job {

// Built on the first call and kept, as the scan asks for it with every piece.
const std::string& heading() {
    static const std::string h = list_heading();
    return h;
}

std::size_t record_lines::dots_before(std::size_t cr, std::size_t* dots) const {
    if (cr < 5)
        return 0;
    // No further back than the longest phone.
    const std::size_t last = cr - 5;
    // From first to last there are at most phone_most + 1 places, which is the size of the array
    // line_end passes in.
    const std::size_t first = cr < 5 + phone_most ? 0 : cr - 5 - phone_most;
    std::size_t n = 0;
    for (std::size_t k = window_.find('.', first); k <= last; k = window_.find('.', k)) {
        std::size_t run = k;
        while (run < cr && window_[run] == '.')
            ++run;
        // A run of seven dots gives three places, k to k + 2: the two spare dots may belong to the
        // name or the phone.
        for (; k + 5 <= run && k <= last; ++k)
            dots[n++] = k;
        k = run;
    }
    return n;
}

void record_lines::line_end(std::size_t cr) {
    std::size_t dots[phone_most + 1];
    const std::size_t n = dots_before(cr, dots);
    if (n == 0)
        return;
    // Each place a line may start at, whose name may end at one of them.
    const std::int64_t at = window_at_;
    end next{at + static_cast<std::int64_t>(cr) + 2, SIZE_MAX, 0};
    for (const end& s : ends_) {
        const std::int64_t from = s.at - at;
        // The first dots at or after the start make the shortest name; if even that is too long,
        // no later dots fit.
        const std::size_t* k = std::find_if(
            dots, dots + n, [&](std::size_t d) { return static_cast<std::int64_t>(d) >= from; });
        if (k == dots + n || static_cast<std::int64_t>(*k) > from + name_most)
            continue;
        // After "A.....1" and "B.....2", each with CR LF, place 18 gets fewest 1 (from 0, all one
        // record) and most 2 (from 9).
        next.fewest = std::min(next.fewest, s.fewest + 1);
        next.most = std::max(next.most, s.most + 1);
    }
    if (next.most == 0)
        return;
    // Starts that no later line can reach.
    std::size_t gone = 0;
    // Places rise through ends_, so those out of reach are all at its front.
    while (gone < ends_.size() && next.at - ends_[gone].at > reach + 2)
        ++gone;
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(gone));
    ends_.push_back(next);
}

void record_lines::feed(std::string_view bytes) {
    // Only new bytes are searched, so no LF counts twice; a CR that ended the last piece is still
    // in the window.
    std::size_t i = window_.size();
    window_ += bytes;
    seen_ += static_cast<std::int64_t>(bytes.size());
    for (; (i = window_.find('\n', i)) != std::string::npos; ++i)
        if (i > 0 && window_[i - 1] == '\r')
            line_end(i - 1);
    // No line that may still end begins before the last reach's bytes.
    const std::int64_t keep_from = seen_ - reach - 2;
    if (keep_from > window_at_) {
        window_.erase(0, static_cast<std::size_t>(keep_from - window_at_));
        window_at_ = keep_from;
    }
}

pass_result pass(const job_platform& p, handle from, list_scan* scan, handle to) {
    std::string bytes;
    for (std::int64_t at = 0;; at += static_cast<std::int64_t>(bytes.size())) {
        if (int e = p.read_part(p.ctx, from, at, piece, &bytes))
            return {e, true};
        scan->feed(bytes);
        // Error stays 0 here, so callers must ask scan whether it was a list. The offending piece
        // is not written, but earlier ones were.
        if (!scan->could_be_list())
            return {};
        if (to != no_handle && !bytes.empty())
            if (int e = p.write(p.ctx, to, bytes))
                return {e, false};
        // A file of exactly 262144 bytes takes a second, empty read to end.
        if (bytes.size() < piece)
            return {};
    }
}

// The old bytes go first, so a failure can leave f cut or partly written.
int write_in_place(const job_platform& p, handle f, handle from) {
    list_scan scan;
    int e = p.truncate(p.ctx, f);
    if (e == 0)
        e = pass(p, from, &scan, f).error;
    return e != 0 ? e : p.sync(p.ctx, f);
}

// With counting off no lines are fed, so users() is 0 and whole() false; only is_list() and
// nobody() still tell something.
list_scan scan_of(const job_platform& p, handle f, int* error, bool counting) {
    list_scan scan;
    scan.counting = counting;
    *error = pass(p, f, &scan).error;
    return scan;
}

std::size_t count_users(std::string_view list) {
    list_scan scan;
    scan.feed(list);
    return scan.users();
}

} // namespace userlist::job
