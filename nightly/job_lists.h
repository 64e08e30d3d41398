// SPDX-License-Identifier: MIT
// Lists as the job reads and writes them: in bounded pieces, each list seen
// in one pass that checks, counts and copies it, and every whole file
// written through one transaction.
#pragma once

#include "job_platform.h"
#include "user_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace userlist::job {

// Lists are read and copied in pieces of this size, so that the job's
// memory stays the same whatever the board's size.
inline constexpr std::size_t piece = std::size_t{1} << 18;

// The heading, as the list holds it.
const std::string& heading();

// A list's lines below the heading, read as the tool writes records: a
// name, five dots, a phone and CR LF, where a name or a phone may hold dots
// and line ends of its own (each LF of theirs written CR LF). So the same
// bytes may be read as more than one count of records: each place where a
// record's line may end keeps the fewest and the most records before it.
class record_lines {
  public:
    record_lines() { ends_.push_back({0, 0, 0}); }

    void feed(std::string_view bytes);

    // The bytes so far end where a record's line may end.
    [[nodiscard]] bool whole() const { return ends_.back().at == seen_; }
    // The most records before the last place where a line may end: the
    // count where names and phones hold no line of their own.
    [[nodiscard]] std::size_t most() const { return ends_.back().most; }
    // The bytes are whole, and may be read as that many records.
    [[nodiscard]] bool may_be(std::int64_t records) const {
        return whole() && std::cmp_less_equal(ends_.back().fewest, records) &&
               std::cmp_greater_equal(ends_.back().most, records);
    }

  private:
    struct end {
        std::int64_t at;
        std::size_t fewest;
        std::size_t most;
    };
    static constexpr auto name_most = static_cast<std::int64_t>(2 * name_field.size);
    static constexpr auto phone_most = static_cast<std::int64_t>(2 * phone_field.size);
    // From a line's start to its CR, at most.
    static constexpr std::int64_t reach = name_most + 5 + phone_most;

    // Where five dots may begin before the CR at cr, in the window: *dots
    // gets them in order; their count.
    std::size_t dots_before(std::size_t cr, std::size_t* dots) const;
    // A CR LF, its CR at cr in the window: where a record's line may end.
    void line_end(std::size_t cr);

    // Places where a line may end, those a later line may still start at,
    // and the last.
    std::vector<end> ends_;
    // The last bytes, enough for any line that may still end; from window_at_.
    std::string window_;
    std::int64_t window_at_ = 0;
    std::int64_t seen_ = 0;
};

// What one pass over a file shows of it as a list.
struct list_scan {
    // Its records are counted; a pass that need not (the tool's list after
    // a status the system vouches for, which lists every record) only
    // checks it, at a fraction of the cost.
    bool counting = true;
    std::string head;
    bool nul = false;
    // Bytes below the heading.
    std::int64_t body = 0;
    record_lines lines;

    void feed(std::string_view bytes) {
        // A list holds no NUL: a name ends at its first. user.bbs holds
        // NULs, so its bytes are never taken for a list.
        nul = nul || std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
        const std::size_t want = std::min(heading().size() - head.size(), bytes.size());
        head.append(bytes.substr(0, want));
        bytes.remove_prefix(want);
        body += static_cast<std::int64_t>(bytes.size());
        if (counting && could_be_list() && !bytes.empty())
            lines.feed(bytes);
    }
    [[nodiscard]] bool could_be_list() const { return !nul && heading().starts_with(head); }
    [[nodiscard]] bool is_list() const { return could_be_list() && head == heading(); }
    // A list as a run that finished leaves it: users, each line ended.
    [[nodiscard]] bool whole() const { return is_list() && lines.whole() && users() > 0; }
    [[nodiscard]] std::size_t users() const { return is_list() ? lines.most() : 0; }
    // A list of no user: the heading alone.
    [[nodiscard]] bool nobody() const { return counting ? users() == 0 : body == 0; }
};

// What went wrong in a pass: an error, and whether it was the read's.
struct pass_result {
    int error = 0;
    bool reading = false;
};

// Reads an open file from its start, in pieces, through scan, each piece
// written on to the file to where given; it ends at the first piece that
// shows the file is no list.
pass_result pass(const job_platform& p, handle from, list_scan* scan, handle to = no_handle);

// Where a file is: its folder, held, and its name there.
struct place {
    handle dir = no_handle;
    std::string name;
};

// The one way the job writes a whole file, as git's lockfile does: begun
// new beside its place under a name no one else takes, then committed (on
// the disk, renamed over the old file while it is still the job's, and the
// folder on the disk) or discarded: the place holds the old file or the
// whole new one, whenever the power goes.
struct new_file {
    const job_platform& p;
    place at;
    handle f = no_handle;
    std::string name;
    // The file is one the job already had: its owner closes it, and it is
    // never removed.
    bool adopted = false;

    new_file(const job_platform& platform, place where) : p(platform), at(std::move(where)) {}
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file() { discard(); }

    // It may be read by whoever may read like, or where like is no_handle,
    // the file it replaces, or by the bits of mode alone; never by never's.
    // That file is let go of at once: a system may not rename over a file
    // that is open.
    int begin(handle like, std::uint32_t mode, std::uint32_t never = 0) {
        handle old = no_handle;
        file_facts facts;
        if (like == no_handle &&
            p.open_file(p.ctx, at.dir, at.name.c_str(), false, &old, &facts) == 0)
            like = old;
        const int e = p.make_new(p.ctx, at.dir, like, mode, never, &f, &name);
        if (old != no_handle)
            p.close(p.ctx, old);
        return e;
    }

    // A whole file of the job's own in the same folder, on the disk and
    // open as file under from, taken as the new file.
    void adopt(handle file, std::string from) {
        f = file;
        name = std::move(from);
        adopted = true;
    }

    int commit() {
        int e = adopted ? 0 : p.sync(p.ctx, f);
        if (e == 0)
            e = p.rename(p.ctx, at.dir, f, name.c_str(), at.name.c_str());
        // Closed first: a system may not remove a file that is open.
        if (!adopted)
            p.close(p.ctx, f);
        if (e != 0 && !adopted)
            p.remove(p.ctx, at.dir, name.c_str());
        f = no_handle;
        return e != 0 ? e : p.sync_folder(p.ctx, at.dir);
    }

    void discard() {
        if (f == no_handle)
            return;
        if (!adopted) {
            p.close(p.ctx, f);
            p.remove(p.ctx, at.dir, name.c_str());
        }
        f = no_handle;
    }
};

// The other way to commit, where nothing may be renamed over the file: the
// file itself cut and written from the open file from, which is a list.
int write_in_place(const job_platform& p, handle f, handle from);

// A look at an open file as a list, in one pass; its records counted
// where counting is set.
list_scan scan_of(const job_platform& p, handle f, int* error, bool counting = true);

} // namespace userlist::job
