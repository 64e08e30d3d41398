// SPDX-License-Identifier: MIT
#include "job_run.h"

#include "job_lists.h"

#include "list_run.h"
#include "paths.h"
#include "user_record.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace userlist::job {

namespace {

std::string users(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " user" : " users");
}

// Whether a name in a folder is the board file's name, as the system
// compares names: on Windows whatever the case, and without the dots and
// spaces it drops from a name's end.
bool is_named(std::string_view name, std::string_view file) {
#ifdef _WIN32
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.remove_suffix(1);
    return std::ranges::equal(name, file, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
#else
    return name == file;
#endif
}

// A name that Windows takes for a device in every folder (NUL, CON, COM1.log).
bool is_device(std::string_view name) {
#ifdef _WIN32
    std::string_view stem = name.substr(0, name.find('.'));
    // "NUL .log" is the device too.
    stem = stem.substr(0, stem.find_last_not_of(' ') + 1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
        if (is_named(stem, device))
            return true;
    return stem.size() == 4 &&
           (is_named(stem.substr(0, 3), "COM") || is_named(stem.substr(0, 3), "LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
#else
    (void)name;
    return false;
#endif
}

// A path that ends in a quote, which no Windows name holds: what a command
// line gives for a quoted folder with a backslash at its end.
bool read_as_quoted(std::string_view path) {
#ifdef _WIN32
    return path.ends_with('"');
#else
    (void)path;
    return false;
#endif
}

// A name that Windows reads without its last dots and spaces, as another.
bool read_as_another(std::string_view name) {
#ifdef _WIN32
    return name.ends_with('.') || name.ends_with(' ');
#else
    (void)name;
    return false;
#endif
}

std::string reason(const job_platform& p, int e) {
    const char* words = own_words(e);
    return words != nullptr ? words : p.reason(p.ctx, e);
}

void say(const job_platform& p, std::string_view text) {
    p.print(p.ctx, std::string(job_name) + ": " + std::string(text) + std::string(p.eol));
}

int refuse(const job_platform& p, std::string_view what) {
    say(p, std::string(what) + "; nothing was done");
    return exit_refused;
}

// The board as the night found it, once it holds it.
struct board_at {
    board_at(const job_platform& platform, const job_args& args) : p(platform), a(args) {}

    const job_platform& p;
    const job_args& a;
    handle dir = no_handle;
    folder_facts facts;
    entry user, list;
    // userlist.txt as a link to a file elsewhere: that file's place.
    bool published = false;
    place pub;
    // As the link names it, for the log.
    std::string pub_shown;
    entry pub_entry;

    // The list's place: the published file, or userlist.txt itself.
    [[nodiscard]] place list_place() const { return published ? pub : place{dir, list_file}; }
    [[nodiscard]] std::string list_shown() const { return published ? pub_shown : list_file; }
    [[nodiscard]] const entry& list_entry() const { return published ? pub_entry : list; }

    [[nodiscard]] bool same_folder(handle other, const folder_facts& as) const {
        folder_facts f;
        return p.folder(p.ctx, other, &f) == 0 && f.id == as.id;
    }

    // One of the board's four files (user.bbs, the list, the saved list,
    // the lock), by its name in the board's folder or by its identity: the
    // log is never any of them.
    [[nodiscard]] bool board_file(handle in, const std::string& name, const file_id* id) const {
        if (same_folder(in, facts) && (is_named(name, user_file) || is_named(name, list_file) ||
                                       is_named(name, saved_file) || is_named(name, lock_file)))
            return true;
        if (id == nullptr)
            return false;
        entry saved;
        p.look(p.ctx, dir, saved_file, &saved);
        const std::initializer_list<const entry*> files = {&user, &list, &pub_entry, &saved};
        return std::ranges::any_of(
            files, [id](const entry* e) { return e->what == kind::file && e->id == *id; });
    }

    // The records of user.bbs, from its first record and its size; none
    // where it cannot be read.
    [[nodiscard]] std::optional<std::int64_t> records() const {
        handle f = no_handle;
        file_facts facts;
        std::string first;
        if (p.open_file(p.ctx, dir, user_file, false, &f, &facts) != 0)
            return std::nullopt;
        const int e = p.read_part(p.ctx, f, 0, sizeof(_usr), &first);
        p.close(p.ctx, f);
        if (e != 0)
            return std::nullopt;
        _usr head{};
        std::memcpy(&head, first.data(), std::min(first.size(), sizeof head));
        return facts.size / record_length(head);
    }

    // The list at its place, seen in one pass; an error where it could not
    // be read.
    [[nodiscard]] list_scan list_now(int* error) const {
        const place at = list_place();
        handle f = no_handle;
        file_facts facts;
        if ((*error = p.open_file(p.ctx, at.dir, at.name.c_str(), false, &f, &facts)) != 0)
            return {};
        list_scan scan = scan_of(p, f, error);
        p.close(p.ctx, f);
        return scan;
    }

    // Whether the list at its place may be newer than the saved one, by its
    // facts alone: a list of the run's own (another user's could be a
    // forgery that a failed night would put back), of a later time where
    // there is a saved list; *error where it cannot be opened.
    [[nodiscard]] bool may_be_newer(const file_facts* saved, int* error) const {
        const place at = list_place();
        handle list = no_handle;
        file_facts facts;
        if ((*error = p.open_file(p.ctx, at.dir, at.name.c_str(), false, &list, &facts)) != 0)
            return false;
        p.close(p.ctx, list);
        return facts.trusted && (saved == nullptr || facts.modified > saved->modified);
    }

    // The list at its place copied in one pass into n, begun beside the
    // saved list with the list's attributes; where n cannot be begun (*made
    // its error), the pass still looks at the list.
    [[nodiscard]] pass_result copy_list(new_file& n, list_scan* scan, int* made) const {
        const place at = list_place();
        handle list = no_handle;
        file_facts facts;
        if (int e = p.open_file(p.ctx, at.dir, at.name.c_str(), false, &list, &facts))
            return {e, true};
        *made = n.begin(list, facts.mode, job_file_never);
        const pass_result r = pass(p, list, scan, *made == 0 ? n.f : no_handle);
        p.close(p.ctx, list);
        return r;
    }

    // The users of the saved list of the run's own; 0 for none.
    [[nodiscard]] std::size_t saved_users() const {
        handle f = no_handle;
        file_facts facts;
        if (p.open_file(p.ctx, dir, saved_file, false, &f, &facts) != 0)
            return 0;
        int e = 0;
        const list_scan scan = scan_of(p, f, &e);
        p.close(p.ctx, f);
        return e == 0 && facts.trusted ? scan.users() : 0;
    }
};

// The night's lines, as the log gets them.
struct journal {
    journal(const job_platform& platform, std::string begun)
        : p(platform), unfinished(std::move(begun)) {}

    const job_platform& p;
    // When a night that did not finish began, as its lock says.
    std::string unfinished;
    std::string lines;
    // The night's own line, last.
    std::string last;
    // The tool's standard error, as the log has it.
    std::string tool_err;

    // The night's line: what happened, and what became of the last good list.
    void note(std::string_view text) {
        const std::string earlier =
            unfinished.empty() ? "" : "; the night begun " + unfinished + " did not finish";
        last = p.date(p.ctx, true, 0) + " userlist: " + std::string(text) + earlier +
               std::string(p.eol);
        lines += last;
    }

    // The tool's own reason for a file, from its line on standard error
    // ("userlist: user.bbs: Permission denied"), else the words given.
    [[nodiscard]] std::string tool_reason(std::string_view file, std::string_view words) const {
        const std::string mark = "userlist: " + std::string(file) + ": ";
        const std::size_t at = tool_err.rfind(mark);
        if (at == std::string::npos)
            return std::string(words);
        const std::size_t from = at + mark.size();
        std::string why = tool_err.substr(from, tool_err.find_first_of("\r\n", from) - from);
        return why.empty() ? std::string(words) : why;
    }
};

// What the night holds open until it ends: closed in the reverse order of
// their opening, the lock and the board's folder last.
struct holder {
    const job_platform& p;
    std::vector<handle> all;

    explicit holder(const job_platform& platform) : p(platform) {}
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    ~holder() {
        while (!all.empty()) {
            p.close(p.ctx, all.back());
            all.pop_back();
        }
    }

    void keep(handle h) { all.push_back(h); }
    void let_go(handle h) {
        std::erase(all, h);
        p.close(p.ctx, h);
    }
    int open_folder(handle at, const std::string& path, handle* out) {
        const int e = p.open_folder(p.ctx, at, path.c_str(), out);
        if (e == 0)
            keep(*out);
        return e;
    }
};

// The log, as the night found it before the tool ran.
struct log_at {
    place at;
    std::string shown;
    handle file = no_handle;
    file_facts facts;
    // It ends in the middle of a line (a power cut, another writer).
    bool needs_eol = false;
    // Where the NULs that a power cut left at its end begin; -1: none.
    std::int64_t torn = -1;
    // This user may write it.
    bool writable = true;
};

// The log's link, followed only where nobody else may change it, and one
// level only: *dir, *name and *at are then where it leads.
int follow_log_link(const board_at& b, holder& h, const log_at& log, handle* dir, std::string* name,
                    entry* at) {
    const job_platform& p = b.p;
    folder_facts facts;
    if (int e = p.folder(p.ctx, *dir, &facts))
        return refuse(p, "cannot look at the folder of " + log.shown + " (" + reason(p, e) + ")");
    if (facts.others_may_write)
        return refuse(p, log.shown +
                             " is a link in a folder that other users may change; it is not "
                             "followed");
    std::string to;
    if (int e = p.read_link(p.ctx, *dir, name->c_str(), &to))
        return refuse(p, "cannot read the link " + log.shown + " (" + reason(p, e) + ")");
    auto [to_folder, to_name] = paths::split(to);
    if (to_name.empty() || h.open_folder(*dir, to_folder, dir) != 0)
        return refuse(p, log.shown + " is a link to nothing");
    *name = to_name;
    if (p.look(p.ctx, *dir, name->c_str(), at) != 0 || at->what == kind::missing)
        return refuse(p, log.shown + " is a link to nothing");
    if (at->what == kind::link)
        return refuse(p, log.shown + " is a link to a link; only one is followed");
    return 0;
}

// A look at the log's head and tail, never the whole: a head that holds a
// NUL is user.bbs's bytes, one that begins with the heading is a list; a
// tail that does not end a line gets one before the night's lines. NULs at
// the end are what a power cut left of a line: cut off, under the log's
// lock, before the night's lines go in.
int look_at_log(const job_platform& p, log_at* log) {
    constexpr std::size_t look = 4096;
    constexpr auto size = static_cast<std::int64_t>(look);
    std::string head;
    std::string tail;
    int e = p.read_part(p.ctx, log->file, 0, look, &head);
    std::int64_t from = log->facts.size > size ? log->facts.size - size : 0;
    if (e == 0)
        e = p.read_part(p.ctx, log->file, from, look, &tail);
    // A run of NULs longer than the tail: back a piece at a time.
    while (e == 0 && from > 0 && tail.find_first_not_of('\0') == std::string::npos) {
        const std::int64_t back = from > size ? from - size : 0;
        e = p.read_part(p.ctx, log->file, back, static_cast<std::size_t>(from - back), &tail);
        from = back;
    }
    if (e != 0)
        return refuse(p, "cannot read " + log->shown + " (" + reason(p, e) + ")");
    if (tail.ends_with('\0')) {
        const std::size_t keep = tail.find_last_not_of('\0') + 1;
        log->torn = from + static_cast<std::int64_t>(keep);
        tail.resize(keep);
        if (static_cast<std::int64_t>(head.size()) > log->torn)
            head.resize(static_cast<std::size_t>(log->torn));
    }
    list_scan scan;
    scan.feed(head);
    if (scan.nul)
        return refuse(p, log->shown + " is no log: it is user.bbs, or holds its bytes");
    if (scan.is_list())
        return refuse(p, log->shown + " is no log: it is a list");
    log->needs_eol = !tail.empty() && !tail.ends_with('\n');
    return 0;
}

constexpr const char* is_board_file =
    " is user.bbs, userlist.txt, userlist.txt.saved or userlist.lock of the board, or leads to it";

// The log's place, and the log itself where it is there: held from now on.
int open_log(const board_at& b, holder& h, log_at* log) {
    const job_platform& p = b.p;
    auto [folder, name] = paths::split(b.a.log);
    log->shown = folder == "." && name == b.a.log ? paths::joined(b.a.board, b.a.log) : b.a.log;
    if (name.empty() || name == "." || name == "..")
        return refuse(p, log->shown + " names no file");
    if (is_device(name))
        return refuse(p, log->shown + " names a device, not a file");
    if (read_as_another(name))
        return refuse(p, log->shown + " ends in a dot or a space, which this system drops: it "
                                      "names another file");
    handle dir = no_handle;
    if (int e = h.open_folder(b.dir, folder, &dir))
        return refuse(p, "cannot open the folder of " + log->shown + " (" + reason(p, e) + ")");
    entry at;
    if (int e = p.look(p.ctx, dir, name.c_str(), &at))
        return refuse(p, "cannot look at " + log->shown + " (" + reason(p, e) + ")");
    if (at.what == kind::link)
        if (int e = follow_log_link(b, h, *log, &dir, &name, &at))
            return e;
    if (at.what == kind::other)
        return refuse(p, log->shown + " is not a regular file");
    if (b.board_file(dir, name, at.what == kind::file ? &at.id : nullptr))
        return refuse(p, log->shown + is_board_file);
    log->at = {dir, name};
    if (at.what == kind::missing)
        return 0;
    const int e = p.open_file(p.ctx, dir, name.c_str(), true, &log->file, &log->facts);
    if (e == error_not_regular)
        return refuse(p, log->shown + " is not a regular file");
    if (e != 0) {
        // A log this user may not write (a trial run as root made it, or
        // another program holds it): nothing goes into it.
        log->writable = false;
        say(p, "cannot write " + log->shown + " (" + reason(p, e) +
                   "); its lines go to standard error");
        return 0;
    }
    h.keep(log->file);
    if (b.board_file(dir, name, &log->facts.id))
        return refuse(p, log->shown + is_board_file);
    return look_at_log(p, log);
}

// The night's lines added at the log's end, never the log rewritten: every
// other night's lines, and another program's writes, stay. A log that is
// not there yet is made, never through a link.
int append_log(const board_at& b, holder& h, log_at* log, const std::string& lines) {
    const job_platform& p = b.p;
    // The name may lead elsewhere by now: the log removed, or another thing
    // put in its place.
    entry now;
    if (int e = p.look(p.ctx, log->at.dir, log->at.name.c_str(), &now))
        return e;
    if (log->file != no_handle && !(now.what == kind::file && now.id == log->facts.id)) {
        h.let_go(log->file);
        log->file = no_handle;
        log->needs_eol = false;
    }
    if (log->file == no_handle && (now.what == kind::link || now.what == kind::other)) {
        new_file n(p, log->at);
        int e = n.begin(no_handle, 0644);
        if (e == 0)
            e = p.write(p.ctx, n.f, lines);
        return e != 0 ? e : n.commit();
    }
    if (log->file == no_handle) {
        int e = p.create(p.ctx, log->at.dir, log->at.name.c_str(), &log->file);
        // Another night made it meanwhile: that file, if it is no board file.
        if (e == EEXIST)
            e = p.open_file(p.ctx, log->at.dir, log->at.name.c_str(), true, &log->file,
                            &log->facts);
        if (e != 0)
            return e;
        h.keep(log->file);
        if (b.board_file(log->at.dir, log->at.name, &log->facts.id))
            return error_same_file;
        if (int s = p.sync_folder(p.ctx, log->at.dir))
            return s;
    }
    return p.append(p.ctx, log->file, (log->needs_eol ? std::string(p.eol) : "") + lines,
                    log->torn);
}

// The night's lines to its log, and to standard error where they reach no
// log or the night failed; the night's status, which is 71 for a complete
// night whose line is in no log: no complete night for the unit or cron's
// mail.
int write_log(const board_at& b, holder& h, log_at* log, const journal& j, int status) {
    const job_platform& p = b.p;
    const int e = log->writable && !j.lines.empty() ? append_log(b, h, log, j.lines) : 0;
    if (e != 0)
        say(p, "cannot write " + log->shown + " (" + reason(p, e) +
                   "); its lines go to standard error");
    if (e != 0 || !log->writable) {
        p.print(p.ctx, j.lines);
        return status == 0 ? exit_no_log : status;
    }
    if (status != 0)
        p.print(p.ctx, j.tool_err + j.last);
    return status;
}

// What a put-back found.
enum class back {
    put,
    failed,
    user_file,
    no_list,
    not_own,
    not_writable,
    now_link,
    other_file,
    open_folder
};

struct put_result {
    back what = back::put;
    // The system's reason, where it failed.
    std::string why;
    // How it was put back, where not as a new file.
    std::string how;
};

// The saved list, open, in the file at to itself, which must be a list of
// the run's own: a power cut meanwhile leaves the saved list. The saved
// list is seen whole first, as nothing is written in place but a list;
// *users are its users.
put_result put_in_place(const board_at& b, const place& to, handle saved, const char* said,
                        std::size_t* users) {
    const job_platform& p = b.p;
    int e = 0;
    const list_scan from = scan_of(p, saved, &e);
    if (e != 0)
        return {back::failed, reason(p, e), ""};
    if (!from.is_list())
        return {back::no_list, "", ""};
    *users = from.users();
    handle f = no_handle;
    file_facts at;
    e = p.open_file(p.ctx, to.dir, to.name.c_str(), true, &f, &at);
    if (e == 0) {
        const list_scan old = scan_of(p, f, &e, false);
        // Only a list of the run's own is written into: any other file
        // (another user's, or one a hard link of the list's name now leads
        // to) keeps its bytes.
        const back no = at.id == b.user.id || e != 0 || old.nul ? back::user_file
                        : !at.trusted || !old.is_list()         ? back::other_file
                                                                : back::put;
        if (no != back::put) {
            p.close(p.ctx, f);
            return {no, "", ""};
        }
        e = write_in_place(p, f, saved);
        p.close(p.ctx, f);
    }
    if (e != 0)
        return {back::failed, reason(p, e), ""};
    return {back::put, "", said};
}

// The saved list, open, copied in one pass into a new file at to, which is
// renamed over what is there: 0, or the error. *scan shows the copy, which
// is discarded where it is no list.
int copy_saved(const job_platform& p, const place& to, handle saved, std::uint32_t mode,
               list_scan* scan) {
    new_file n(p, to);
    int e = n.begin(no_handle, mode);
    if (e == 0)
        e = pass(p, saved, scan, n.f).error;
    if (e == 0 && !scan->is_list())
        return 0;
    return e != 0 ? e : n.commit();
}

// The saved list, open, at the board's own list: a copy, readable by
// whoever may read the list the tool left there.
put_result put_in_board(const board_at& b, const place& to, handle saved, std::uint32_t mode,
                        std::size_t* users) {
    const job_platform& p = b.p;
    list_scan scan;
    const int w = copy_saved(p, to, saved, mode, &scan);
    *users = scan.users();
    if (w == 0)
        return scan.is_list() ? put_result{} : put_result{back::no_list, "", ""};
    // No room for a copy: the saved list itself, which is whole.
    new_file itself(p, {b.dir, list_file});
    itself.adopt(saved, saved_file);
    if (itself.commit() == 0) {
        // The copy may have been cut short: the count is the whole list's.
        int e = 0;
        *users = scan_of(p, saved, &e).users();
        return {back::put, "",
                ": the saved copy itself was put back, and is made again on the next run"};
    }
    // Nothing may be renamed over a list that another program holds (a
    // viewer, a web server on Windows): it gets the saved list in itself,
    // as the tool's.
    put_result r =
        put_in_place(b, to, saved, ": put back in place, as another program holds the list", users);
    return r.what == back::put ? r : put_result{back::failed, reason(p, w), ""};
}

// The saved list, open, at the published list's place.
put_result put_published(const board_at& b, handle saved, std::uint32_t mode, std::size_t* users) {
    const job_platform& p = b.p;
    folder_facts facts;
    if (int e = p.folder(p.ctx, b.pub.dir, &facts))
        return {back::failed, reason(p, e), ""};
    // As the tool writes a list: only in the board's folder, or in one that
    // nobody but this user and root may change.
    if (facts.others_may_write && facts.id != b.facts.id)
        return {back::open_folder, "", ""};
    list_scan scan;
    const int e = copy_saved(p, b.pub, saved, mode, &scan);
    *users = scan.users();
    if (e == 0)
        return scan.is_list() ? put_result{} : put_result{back::no_list, "", ""};
    // A folder this job may not write, and nobody else either: the file
    // itself is written, where no one could swap in another.
    if (!facts.others_may_write && p.denied(p.ctx, e))
        return put_in_place(b, b.pub, saved, ": put back in place, as its folder cannot be written",
                            users);
    if (p.denied(p.ctx, e))
        return {back::not_writable, "", ""};
    return {back::failed, reason(p, e), ""};
}

// Whether the list at its place has names besides that one.
bool other_names(const job_platform& p, const place& at) {
    handle f = no_handle;
    file_facts facts;
    if (p.open_file(p.ctx, at.dir, at.name.c_str(), false, &f, &facts) != 0)
        return false;
    p.close(p.ctx, f);
    return facts.links > 1;
}

// Puts the saved list back, if it is a list of the run's own, at the
// list's place alone; *was tells of it.
put_result put_back(const board_at& b, std::string* was) {
    const job_platform& p = b.p;
    handle f = no_handle;
    file_facts facts;
    // A saved list that cannot be read now is not called no list.
    if (int e = p.open_file(p.ctx, b.dir, saved_file, false, &f, &facts))
        return {back::failed, reason(p, e), ""};
    // The night began with its head seen to be a list's; the copy sees
    // the rest.
    put_result r;
    std::size_t listed = 0;
    const place to = b.list_place();
    entry now;
    int e = 0;
    if (!facts.trusted)
        r = {back::not_own, "", ""};
    else if ((e = p.look(p.ctx, to.dir, to.name.c_str(), &now)) != 0)
        r = {back::failed, reason(p, e), ""};
    else if (now.what == kind::link)
        r = {back::now_link, "", ""};
    else if ((now.what == kind::file && now.id == b.user.id) ||
             (b.same_folder(to.dir, b.facts) && to.name == user_file))
        r = {back::user_file, "", ""};
    else if (!b.published && other_names(p, to))
        // A list with other names (a hard link that publishes it): the tool
        // wrote them all where they are, and so is it put back.
        r = put_in_place(b, to, f, ": put back in place, as the list has other names", &listed);
    else if (!b.published)
        r = put_in_board(b, to, f, facts.mode, &listed);
    else
        r = put_published(b, f, facts.mode, &listed);
    p.close(p.ctx, f);
    *was = "the last good list, of " + p.date(p.ctx, false, facts.modified).substr(0, 16) +
           " with " + users(listed) + ", is kept";
    return r;
}

// What the night's line says of a put-back that did not put the list back.
std::string not_put_back(const board_at& b, const put_result& r) {
    const std::string stays = "the last good list stays in userlist.txt.saved: " + b.list_shown();
    switch (r.what) {
    case back::user_file:
        return "userlist.txt leads to user.bbs, so the last good list stays in "
               "userlist.txt.saved";
    case back::no_list:
        return "userlist.txt.saved is no list now, so nothing was put back";
    case back::not_own:
        return "userlist.txt.saved is another user's now, so nothing was put back";
    case back::not_writable:
        return stays + " is in a folder that this job cannot write and other users may";
    case back::other_file:
        return stays + " is no list of this user's now, and is left alone";
    case back::open_folder:
        return stays + " is in a folder that other users may change, and is left alone";
    case back::now_link:
        return stays + " is a link now, and is left alone";
    case back::failed:
    case back::put:
        break;
    }
    return "the last good list could not be put back (" + r.why + "), it is in userlist.txt.saved";
}

// After a night that did not make a whole list: the last good list back,
// and the night's line; the night's status.
int restore(const board_at& b, journal& j, int status, const std::string& what) {
    const job_platform& p = b.p;
    const std::string head = "status " + std::to_string(status) + ": " + what + "; ";
    entry saved;
    if (int e = p.look(p.ctx, b.dir, saved_file, &saved)) {
        j.note(head + "the last good list could not be put back (" + reason(p, e) +
               "), it is in userlist.txt.saved");
        return status;
    }
    if (saved.what != kind::file) {
        j.note(head + "there is no earlier good list; userlist.txt holds what this run wrote");
        return status;
    }
    std::string was;
    const put_result r = put_back(b, &was);
    if (r.what == back::put) {
        j.note(head + was + r.how);
        return status;
    }
    j.note(head + not_put_back(b, r));
    return r.what == back::no_list || r.what == back::not_own ? exit_refused : status;
}

// Before the tool runs: the last good list checked, and the list that the
// night finds saved where it is newer. The night goes on where the status
// is 0; made tells of a list saved.
struct first_result {
    int status = 0;
    std::string made;
};

// The list it finds is saved before the first run, unless it is only a
// heading, as a failed run leaves it, or no list at all. Where there is a
// saved list, only a complete list newer than it is (a night whose save
// failed, a sysop's run by hand since): an older one would be put back
// over it after a failed night. Times are compared before any byte is read.
first_result save_first(const board_at& b, journal& j, const file_facts* saved) {
    const job_platform& p = b.p;
    const entry& at = b.list_entry();
    if (at.what != kind::file || at.id == b.user.id)
        return {};
    // A saved list that is the list itself by another name is no copy:
    // where the tool writes the list in place, it would write that too.
    if (saved != nullptr && saved->id == at.id)
        saved = nullptr;
    int e = 0;
    const bool newer = b.may_be_newer(saved, &e);
    // A list that cannot be read now would be lost to the tool's.
    const auto unsaved = [&](int error) {
        if (saved != nullptr)
            return first_result{};
        j.note("the list could not be saved (" + reason(p, error) +
               "); nothing was run or changed");
        return first_result{exit_refused, ""};
    };
    if (e != 0)
        return unsaved(e);
    if (!newer)
        return {};
    new_file n(p, {b.dir, saved_file});
    list_scan scan;
    int made = 0;
    const pass_result r = b.copy_list(n, &scan, &made);
    if (r.reading && r.error != 0)
        return unsaved(r.error);
    // A user.bbs that cannot be read vouches for no count: a whole list is
    // taken as it looks, so that a night whose user.bbs is gone does not
    // put an older one back over it.
    const std::optional<std::int64_t> records = saved != nullptr ? b.records() : std::nullopt;
    const bool take = saved == nullptr ? scan.is_list() && scan.users() > 0
                                       : scan.whole() && (!records || scan.lines.may_be(*records));
    if (!take)
        return {};
    e = made != 0 ? made : r.error != 0 ? r.error : n.commit();
    if (e != 0) {
        j.note("the list could not be saved (" + reason(p, e) + "); nothing was run or changed");
        return {exit_refused, ""};
    }
    return {0, saved == nullptr ? "; userlist.txt.saved was made from the list it found"
                                : "; userlist.txt.saved was made from the newer list it found"};
}

// The saved list, as the last good one: a list of the run's own, looked at
// by its head, where a failed night would put it back.
first_result keep_last_good(const board_at& b, journal& j) {
    const job_platform& p = b.p;
    entry saved;
    if (int e = p.look(p.ctx, b.dir, saved_file, &saved)) {
        j.note("userlist.txt.saved could not be looked at (" + reason(p, e) +
               "); nothing was run or changed");
        return {exit_refused, ""};
    }
    if (saved.what == kind::link || saved.what == kind::other) {
        j.note("userlist.txt.saved is a link or not a regular file; nothing was run or changed");
        return {exit_refused, ""};
    }
    if (saved.what != kind::file)
        return save_first(b, j, nullptr);
    handle f = no_handle;
    file_facts facts;
    std::string head;
    int e = p.open_file(p.ctx, b.dir, saved_file, false, &f, &facts);
    if (e == 0) {
        e = p.read_part(p.ctx, f, 0, piece, &head);
        p.close(p.ctx, f);
    }
    if (e != 0) {
        j.note("userlist.txt.saved could not be read (" + reason(p, e) +
               "); nothing was run or changed");
        return {exit_refused, ""};
    }
    if (!facts.trusted) {
        j.note("userlist.txt.saved belongs to user " + std::to_string(facts.owner) +
               ", not to this user or root, so it is not taken as the last good list; "
               "nothing was run or changed");
        return {exit_refused, ""};
    }
    list_scan scan;
    scan.feed(head);
    if (!scan.is_list() || facts.id == b.user.id) {
        j.note("userlist.txt.saved is no list: it does not begin with the heading; nothing "
               "was run or changed");
        return {exit_refused, ""};
    }
    return save_first(b, j, &facts);
}

// A night whose tool ended 0: the list it made saved as the last good one,
// in the one pass that also checks it. Where the system cannot vouch for
// the 0 (another process may end the tool with any code), the list must
// hold every record of user.bbs.
// A complete list that could not be saved: the new list stands, and an
// older saved one would be put back over it. One that another program
// holds is left, and the next night saves this newer list over it first.
int unsaved(const board_at& b, journal& j, const std::string& done, int e) {
    const job_platform& p = b.p;
    if (const int kept = p.remove(p.ctx, b.dir, saved_file); kept != 0) {
        j.note(done + "; it could not be saved (" + reason(p, e) +
               "), and the older userlist.txt.saved could not be removed (" + reason(p, kept) +
               "): the next night saves this list first");
        return 0;
    }
    p.sync_folder(p.ctx, b.dir);
    j.note(done + "; it could not be saved (" + reason(p, e) + "), so there is no saved list now");
    return 0;
}

int complete(const board_at& b, journal& j, bool vouched) {
    const job_platform& p = b.p;
    const std::optional<std::int64_t> records = b.records();
    list_scan scan;
    scan.counting = !vouched || !records;
    new_file n(p, {b.dir, saved_file});
    int made = 0;
    const pass_result r = b.copy_list(n, &scan, &made);
    if (!vouched && !(r.error == 0 && scan.is_list() && records && scan.lines.may_be(*records))) {
        n.discard();
        return restore(b, j, ended_status,
                       "userlist was ended before it finished: its list does not hold every "
                       "record of user.bbs");
    }
    if ((r.error != 0 && r.reading) || !scan.is_list()) {
        // What cannot be read back as a list is not saved over the last
        // good one, which stays.
        j.note("status 0: the list is complete, but " + b.list_shown() + " could not be read " +
               "back (" +
               (r.error != 0 ? reason(p, r.error) : "it does not begin with the heading") +
               "), so userlist.txt.saved stays the last good list");
        return 0;
    }
    // No user where the last good list has some: user.bbs was emptied or cut
    // short, and the list of nobody is no last good list.
    if (const std::size_t had = scan.nobody() ? b.saved_users() : 0; had > 0) {
        n.discard();
        return restore(b, j, exit_no_users,
                       "userlist listed no user, where the last good list has " + users(had) +
                           " (user.bbs is empty or shorter than one record)");
    }
    const int e = made != 0 ? made : r.error != 0 ? r.error : n.commit();
    // A list the tool vouches for has a line for each record.
    const std::size_t listed =
        scan.counting ? scan.users() : static_cast<std::size_t>(records.value_or(0));
    const std::string done = "status 0: the list is complete, with " + users(listed);
    if (e != 0)
        return unsaved(b, j, done, e);
    j.note(done);
    return 0;
}

// Lines of the tool's, each ending as this system's do, and no other
// control byte as it came: none forges a line or moves the terminal.
std::string eol_text(const job_platform& p, std::string_view text) {
    std::string s;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        s += escaped(line);
        if (end != std::string_view::npos)
            s += p.eol;
    }
    if (!s.empty() && !s.ends_with(p.eol))
        s += p.eol;
    return s;
}

// What was not kept of a stream of the tool's, in a line of its own.
std::string dropped(const job_platform& p, std::string_view stream, std::uint64_t n) {
    if (n == 0)
        return "";
    return "(userlist printed " + std::to_string(n) + " more bytes on " + std::string(stream) +
           ", not kept)" + std::string(p.eol);
}

// The tool's words, with its waiting lines made one.
void take_output(const job_platform& p, journal& j, const tool_result& r) {
    std::string out;
    std::size_t waits = 0;
    std::size_t at = std::string::npos;
    std::string_view rest = r.out;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        std::string_view bare = line;
        if (bare.ends_with('\r'))
            bare.remove_suffix(1);
        if (bare == waiting_message) {
            if (waits++ == 0)
                at = out.size();
            continue;
        }
        out += std::string(line) + "\n";
    }
    if (waits > 0)
        out.insert(at, std::string(waiting_message) + " (" + std::to_string(waits) +
                           (waits == 1 ? " time)" : " times)") + "\n");
    j.tool_err = eol_text(p, r.err) + dropped(p, "standard error", r.err_dropped);
    j.lines += eol_text(p, out) + dropped(p, "standard output", r.out_dropped) + j.tool_err;
}

// What the night does once the tool has ended by itself, by its status.
enum class then { complete, put_back, keep };

struct tool_end {
    int status;
    then does;
    // What happened, for the night's line.
    const char* what;
    // The file of the tool's own reason, and the words where it gave none.
    const char* file;
    const char* words;
};

constexpr tool_end tool_ends[] = {
    {exit_ok, then::complete, "", nullptr, nullptr},
    {exit_no_user_file, then::put_back, "user.bbs could not be opened", user_file,
     "missing, unreadable or held by the board"},
    {exit_cant_create, then::keep, "userlist.txt could not be written", list_file,
     "or is user.bbs or a link to no file"},
    {exit_read_error, then::put_back, "user.bbs could not be read whole", user_file,
     "changed by the board while it was read, or an I/O error"},
    {exit_write_error, then::put_back, "the list could not be written in full", list_file,
     "such as on a full disk"},
};

// How the tool's run ended, before its status is looked at; the status the
// night then ends with, where it is not the tool's.
enum class ended { by_itself, timed_out, not_awaited, not_started, crashed, from_outside };

ended how_it_ended(const tool_result& r, int waited) {
    if (r.timed_out)
        return ended::timed_out;
    if (waited != 0 && r.start_error == 0)
        return ended::not_awaited;
    if (r.start_error != 0)
        return ended::not_started;
    if (r.crashed)
        return ended::crashed;
    // A status the tool never gives is another process's, that ended it.
    const bool own = r.status >= 126 || std::ranges::any_of(tool_ends, [&](const tool_end& t) {
                         return t.status == r.status;
                     });
    return own ? ended::by_itself : ended::from_outside;
}

// The night once the tool has run: what became of the list, and the
// night's status.
int settle(const board_at& b, journal& j, const tool_result& r, int waited,
           const std::string& made) {
    const job_platform& p = b.p;
    const std::string status = std::to_string(r.status);
    const ended how = how_it_ended(r, waited);
    // A tool that could not be started said nothing.
    if (how != ended::not_started)
        take_output(p, j, r);
    switch (how) {
    case ended::timed_out:
        return restore(b, j, exit_timeout,
                       "userlist did not finish within " + std::to_string(tool_time_limit_s / 60) +
                           " minutes and was stopped");
    case ended::not_awaited:
        // How the tool ended is not known: its list is not trusted.
        return restore(b, j, exit_refused,
                       "the end of userlist could not be awaited (" + reason(p, waited) + ")");
    case ended::not_started:
        j.note("status " + status + ": " + b.a.tool + " could not be run (" +
               reason(p, r.start_error) + "); nothing was changed");
        return r.status;
    case ended::crashed:
        return restore(b, j, r.status, "userlist crashed before it finished");
    case ended::from_outside:
        return restore(b, j, ended_status, "userlist was stopped before it finished");
    case ended::by_itself:
        break;
    }
    const auto* end = std::ranges::find(tool_ends, r.status, &tool_end::status);
    if (end == std::end(tool_ends))
        return restore(b, j, r.status, "userlist was stopped before it finished");
    const std::string what =
        std::string(end->what) +
        (end->file == nullptr ? "" : " (" + j.tool_reason(end->file, end->words) + ")");
    switch (end->does) {
    case then::complete:
        return complete(b, j, r.status_vouched);
    case then::put_back:
        return restore(b, j, r.status, what);
    case then::keep:
        j.note("status " + status + ": " + what + made + "; nothing " +
               (made.empty() ? "" : "else ") + "was changed");
        return r.status;
    }
    return r.status;
}

// The lock holds the date a night began while it works, so that the next
// night can tell one that was killed; a night that ends empties it.
std::string mark_begun(const job_platform& p, handle lock) {
    std::string was;
    std::string unfinished;
    if (p.read_part(p.ctx, lock, 0, 64, &was) == 0)
        unfinished = escaped(was.substr(0, was.find_first_of("\r\n")));
    if (p.truncate(p.ctx, lock) == 0 && p.write(p.ctx, lock, p.date(p.ctx, true, 0)) == 0)
        p.sync(p.ctx, lock);
    return unfinished;
}

void mark_ended(const job_platform& p, handle lock) {
    if (p.truncate(p.ctx, lock) == 0)
        p.sync(p.ctx, lock);
}

// A stop before the tool ran. A whole list (a sysop's run by hand since) is
// newer than the saved one: only a part of one, or the heading alone, is
// mended.
int stopped_first(const board_at& b, journal& j, int sig) {
    const int status = 128 + sig;
    int e = 0;
    if (b.list_now(&e).whole() && e == 0) {
        j.note("status " + std::to_string(status) +
               ": the job was stopped before userlist ran; nothing was changed");
        return status;
    }
    return restore(b, j, status, "the job was stopped before userlist ran");
}

// The night in the held board: the last good list kept, the tool run, the
// list settled; the night's status.
int the_night(const board_at& b, journal& j) {
    const job_platform& p = b.p;
    const first_result first = keep_last_good(b, j);
    if (first.status != 0)
        return first.status;
    if (int sig = p.stopped(p.ctx))
        return stopped_first(b, j, sig);
    tool_result r;
    const int waited = p.run_tool(p.ctx, b.dir, &r);
    return settle(b, j, r, waited, first.made);
}

// The board's folder, looked at and held: one that the job may work in.
int look_at_board(board_at* b, holder& h) {
    const job_platform& p = b->p;
    const std::string& shown = b->a.board;
    // "C:\BBS\" on a command line: the backslash kept the closing quote.
    if (read_as_quoted(shown))
        return refuse(p, shown + " ends in a quote: a backslash before a closing quote keeps it "
                                 "in the name; give the folder without its last backslash");
    if (int e = h.open_folder(no_handle, shown, &b->dir))
        return refuse(p, "cannot open the board's folder " + shown + " (" + reason(p, e) + ")");
    if (int e = p.folder(p.ctx, b->dir, &b->facts))
        return refuse(p, "cannot look at " + shown + " (" + reason(p, e) + ")");
    if (!b->facts.trusted)
        return refuse(p, shown + " belongs to user " + std::to_string(b->facts.owner) +
                             ", not to this user or root, who alone may own a board's folder "
                             "that the job works in");
    if (b->facts.open_to_all)
        return refuse(p, shown +
                             " may be written by every user and is not sticky, so anyone "
                             "could replace user.bbs there; take that away (chmod o-w '" +
                             shown + "') or make it sticky (chmod +t '" + shown + "')");
    return 0;
}

// One run at a time on a board.
int hold_board(const board_at& b, holder& h, handle* lock) {
    const job_platform& p = b.p;
    if (int e = p.lock(p.ctx, b.dir, lock)) {
        if (e == error_list_busy) {
            say(p, "another run is at work on this board; this one did nothing");
            return exit_busy;
        }
        return refuse(p, "cannot take the lock " + std::string(lock_file) + " in " + b.a.board +
                             " (" + reason(p, e) + ")");
    }
    h.keep(*lock);
    return 0;
}

// The board's files, as names; the published list's place, held from now
// on: only that place gets the list back. It is walked as the tool walks
// it, through every link that may lead the run; one that may not leaves the
// list unpublished, and left alone.
int find_files(board_at* b, holder& h) {
    const job_platform& p = b->p;
    int e = p.look(p.ctx, b->dir, user_file, &b->user);
    if (e == 0)
        e = p.look(p.ctx, b->dir, list_file, &b->list);
    if (e != 0)
        return refuse(p, "cannot look at the board's files in " + b->a.board + " (" + reason(p, e) +
                             ")");
    std::string to;
    handle dir = no_handle;
    std::string name;
    if (b->list.what != kind::link || p.read_link(p.ctx, b->dir, list_file, &to) != 0 ||
        p.find(p.ctx, b->dir, list_file, &dir, &name) != 0)
        return 0;
    h.keep(dir);
    b->published = true;
    b->pub = {dir, name};
    b->pub_shown = escaped(to);
    p.look(p.ctx, dir, name.c_str(), &b->pub_entry);
    return 0;
}

} // namespace

int run_night(const job_platform& p, const job_args& a) {
    holder h(p);
    board_at b(p, a);
    handle lock = no_handle;
    log_at log;
    if (int e = look_at_board(&b, h))
        return e;
    if (int e = hold_board(b, h, &lock))
        return e;
    if (int e = find_files(&b, h))
        return e;
    if (int e = open_log(b, h, &log))
        return e;
    p.clear_leftovers(p.ctx, b.dir);
    for (handle dir : {log.at.dir, b.pub.dir})
        if (dir != no_handle && dir != b.dir)
            p.clear_leftovers(p.ctx, dir);
    journal j(p, mark_begun(p, lock));
    int status = the_night(b, j);
    status = write_log(b, h, &log, j, status);
    mark_ended(p, lock);
    return status;
}

} // namespace userlist::job
