// SPDX-License-Identifier: MIT
#include "job_run.h"

#include "list_run.h"
#include "user_record.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace userlist::job {

namespace {

// A list begins with the heading, and holds no NUL: a name ends at its first.
// user.bbs holds NULs, so its bytes are never taken for a list, whatever
// names and numbers a file system gives them.
bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool is_list(std::string_view text) {
    return text.starts_with(list_heading()) && !has_nul(text);
}

std::string users(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " user" : " users");
}

// Where a file is: its folder, held, and its name there.
struct place {
    handle dir = no_handle;
    std::string name;
};

#ifdef _WIN32
constexpr const char* separators = "/\\";
constexpr const char* separator = "\\";
#else
constexpr const char* separators = "/";
constexpr const char* separator = "/";
#endif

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

// A name that Windows reads without its last dots and spaces, as another.
bool read_as_another(std::string_view name) {
#ifdef _WIN32
    return name.ends_with('.') || name.ends_with(' ');
#else
    (void)name;
    return false;
#endif
}

// A path's root: a leading separator, and on Windows a drive's letter with
// the separator after it, if any ("C:x" is x in drive C's current folder,
// "C:\x" x at its root). Its length; 0 for a relative path.
std::size_t root_of(std::string_view path) {
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return path.size() > 2 && (path[2] == '\\' || path[2] == '/') ? 3 : 2;
#endif
    const bool leading =
        !path.empty() && std::string_view(separators).find(path[0]) != std::string_view::npos;
    return leading ? 1 : 0;
}

// The folder part and the last name of a path; the folder is "." for a bare
// name, and keeps the root's own separator ("/", "C:\").
std::pair<std::string, std::string> split(std::string_view path) {
    const std::size_t root = root_of(path);
    const std::size_t slash = path.find_last_of(separators);
    const std::size_t name_at = std::max(slash == std::string_view::npos ? 0 : slash + 1, root);
    if (name_at == 0)
        return {".", std::string(path)};
    return {std::string(path.substr(0, name_at == root ? root : slash)),
            std::string(path.substr(name_at))};
}

// A name in a folder, with one separator between them.
std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || std::string_view(separators).find(path.back()) == std::string_view::npos)
        path += separator;
    return path.append(name);
}

// What put_back found.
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

struct night {
    night(const job_platform& platform, const job_args& args) : p(platform), a(args) {}

    const job_platform& p;
    const job_args& a;

    handle board = no_handle;
    folder_facts board_facts;
    entry user, list;

    place log;
    std::string log_shown;
    handle log_file = no_handle;
    file_facts log_facts;
    // The log ends in the middle of a line (a power cut, another writer).
    bool log_needs_eol = false;
    // Where the NULs that a power cut left at the log's end begin; -1: none.
    std::int64_t log_torn = -1;
    bool log_ok = true;

    // userlist.txt as a link to a file elsewhere: that file's place.
    bool published = false;
    place pub;
    // As the link names it, for the log.
    std::string pub_shown;
    entry pub_entry;

    std::vector<handle> held;
    std::string lines;
    std::string why;
    std::string made;
    std::string how;
    std::string last_note;
    std::string tool_err;
    // When a night that did not finish began, as its lock says.
    std::string unfinished;
    int status = 0;

    [[nodiscard]] std::string reason(int e) const {
#define USERLIST_WORDS(name, code, words)                                                          \
    if (e == (code))                                                                               \
        return words;
        USERLIST_ERRORS(USERLIST_WORDS)
#undef USERLIST_WORDS
        return p.reason(p.ctx, e);
    }

    void say(std::string_view text) const {
        p.print(p.ctx, std::string(job_name) + ": " + std::string(text) + std::string(p.eol));
    }

    [[nodiscard]] int refuse(std::string_view what) const {
        say(std::string(what) + "; nothing was done");
        return exit_refused;
    }

    // The night's line: what happened, and what became of the last good list.
    void note(std::string_view text) {
        const std::string earlier =
            unfinished.empty() ? "" : "; the night begun " + unfinished + " did not finish";
        last_note = p.date(p.ctx, true, 0) + " userlist: " + std::string(text) + earlier +
                    std::string(p.eol);
        lines += last_note;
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

    // The lock holds the date a night began while it works, so that the
    // next night can tell one that was killed; a night that ends empties it.
    void mark_begun(handle lock) {
        std::string was;
        if (p.read_part(p.ctx, lock, 0, 64, &was) == 0) {
            was = was.substr(0, was.find_first_of("\r\n"));
            unfinished = escaped(was);
        }
        if (p.truncate(p.ctx, lock) == 0 && p.write(p.ctx, lock, p.date(p.ctx, true, 0)) == 0)
            p.sync(p.ctx, lock);
    }

    void mark_ended(handle lock) const {
        if (p.truncate(p.ctx, lock) == 0)
            p.sync(p.ctx, lock);
    }

    int open_folder(handle at, const std::string& path, handle* out) {
        const int e = p.open_folder(p.ctx, at, path.c_str(), out);
        if (e == 0)
            held.push_back(*out);
        return e;
    }

    // The file's bytes, from a fresh open that follows no link; *keep, if
    // given, holds the file open after a read that did not fail.
    [[nodiscard]] int read(const place& at, std::string* out, file_facts* facts,
                           handle* keep = nullptr) const {
        handle f = no_handle;
        int e = p.open_file(p.ctx, at.dir, at.name.c_str(), false, &f, facts);
        if (e != 0)
            return e;
        e = p.read_all(p.ctx, f, out);
        if (e == 0 && keep != nullptr)
            *keep = f;
        else
            p.close(p.ctx, f);
        return e;
    }

    // Writes a file new beside its place and renames it over the old one,
    // each on the disk before the next step: so the place holds the old file
    // or the whole new one, whenever the power goes.
    // The new file may be read by whoever may read like, or where like is
    // no_handle, the file it replaces, or by the bits alone. That file is
    // let go of at once: a system may not rename over a file that is open.
    [[nodiscard]] int write_new(const place& at, std::string_view bytes, handle like,
                                std::uint32_t mode, std::uint32_t never = 0) const {
        handle f = no_handle;
        std::string name;
        handle old = no_handle;
        file_facts facts;
        if (like == no_handle &&
            p.open_file(p.ctx, at.dir, at.name.c_str(), false, &old, &facts) == 0)
            like = old;
        int e = p.make_new(p.ctx, at.dir, like, mode, never, &f, &name);
        if (old != no_handle)
            p.close(p.ctx, old);
        if (e != 0)
            return e;
        e = p.write(p.ctx, f, bytes);
        if (e == 0)
            e = p.sync(p.ctx, f);
        if (e == 0)
            e = p.rename(p.ctx, at.dir, f, name.c_str(), at.name.c_str());
        // Closed first: a system may not remove a file that is open.
        p.close(p.ctx, f);
        if (e != 0)
            p.remove(p.ctx, at.dir, name.c_str());
        if (e == 0)
            e = p.sync_folder(p.ctx, at.dir);
        return e;
    }

    [[nodiscard]] bool same_folder(handle dir, const folder_facts& other) const {
        folder_facts f;
        return p.folder(p.ctx, dir, &f) == 0 && f.id == other.id;
    }

    // One of the board's four files (user.bbs, the list, the saved list,
    // the lock), by its name in the board's folder or by its identity: the
    // log is never any of them.
    [[nodiscard]] bool board_file(handle dir, const std::string& name, const file_id* id) const {
        if (same_folder(dir, board_facts) &&
            (is_named(name, user_file) || is_named(name, list_file) || is_named(name, saved_file) ||
             is_named(name, lock_file)))
            return true;
        if (id == nullptr)
            return false;
        entry saved;
        p.look(p.ctx, board, saved_file, &saved);
        const std::initializer_list<const entry*> files = {&user, &list, &pub_entry, &saved};
        return std::ranges::any_of(
            files, [id](const entry* e) { return e->what == kind::file && e->id == *id; });
    }

    // The log's link, followed only where nobody else may change it, and
    // one level only: *dir, *name and *at are then where it leads.
    int follow_log_link(handle* dir, std::string* name, entry* at) {
        folder_facts facts;
        if (int e = p.folder(p.ctx, *dir, &facts))
            return refuse("cannot look at the folder of " + log_shown + " (" + reason(e) + ")");
        if (facts.others_may_write)
            return refuse(log_shown +
                          " is a link in a folder that other users may change; it is not "
                          "followed");
        std::string to;
        if (int e = p.read_link(p.ctx, *dir, name->c_str(), &to))
            return refuse("cannot read the link " + log_shown + " (" + reason(e) + ")");
        auto [to_folder, to_name] = split(to);
        if (to_name.empty() || open_folder(*dir, to_folder, dir) != 0)
            return refuse(log_shown + " is a link to nothing");
        *name = to_name;
        if (p.look(p.ctx, *dir, name->c_str(), at) != 0 || at->what == kind::missing)
            return refuse(log_shown + " is a link to nothing");
        if (at->what == kind::link)
            return refuse(log_shown + " is a link to a link; only one is followed");
        return 0;
    }

    int open_log() {
        auto [folder, name] = split(a.log);
        log_shown = a.log;
        if (folder == "." && name == a.log)
            log_shown = joined(a.board, a.log);
        if (name.empty() || name == "." || name == "..")
            return refuse(log_shown + " names no file");
        if (is_device(name))
            return refuse(log_shown + " names a device, not a file");
        if (read_as_another(name))
            return refuse(log_shown + " ends in a dot or a space, which this system drops: it "
                                      "names another file");
        handle dir = no_handle;
        if (int e = open_folder(board, folder, &dir))
            return refuse("cannot open the folder of " + log_shown + " (" + reason(e) + ")");
        entry at;
        if (int e = p.look(p.ctx, dir, name.c_str(), &at))
            return refuse("cannot look at " + log_shown + " (" + reason(e) + ")");
        if (at.what == kind::link)
            if (int e = follow_log_link(&dir, &name, &at))
                return e;
        if (at.what == kind::other)
            return refuse(log_shown + " is not a regular file");
        if (board_file(dir, name, at.what == kind::file ? &at.id : nullptr))
            return refuse(log_shown + " is user.bbs, userlist.txt, userlist.txt.saved or "
                                      "userlist.lock of the board, or leads to it");
        log = {dir, name};
        if (at.what == kind::missing)
            return 0;
        int e = p.open_file(p.ctx, dir, name.c_str(), true, &log_file, &log_facts);
        if (e != 0 && e != error_not_regular) {
            // A log this user may not write (a trial run as root made it):
            // nothing goes into it.
            log_ok = false;
            say("cannot write " + log_shown + " (" + reason(e) +
                "); its lines go to standard error");
            return 0;
        }
        if (e == error_not_regular)
            return refuse(log_shown + " is not a regular file");
        held.push_back(log_file);
        if (board_file(dir, name, &log_facts.id))
            return refuse(log_shown + " is user.bbs, userlist.txt, userlist.txt.saved or "
                                      "userlist.lock of the board, or leads to it");
        return look_at_log();
    }

    // A look at the log's head and tail, never the whole: a head that holds
    // a NUL is user.bbs's bytes, one that begins with the heading is a list;
    // a tail that does not end a line gets one before the night's lines.
    // NULs at the end are what a power cut left of a line: cut off, under
    // the log's lock, before the night's lines go in.
    int look_at_log() {
        constexpr std::size_t look = 4096;
        std::string head;
        std::string tail;
        int e = p.read_part(p.ctx, log_file, 0, look, &head);
        constexpr auto size = static_cast<std::int64_t>(look);
        std::int64_t from = log_facts.size > size ? log_facts.size - size : 0;
        if (e == 0)
            e = p.read_part(p.ctx, log_file, from, look, &tail);
        // A run of NULs longer than the tail: back a piece at a time.
        while (e == 0 && from > 0 && tail.find_first_not_of('\0') == std::string::npos) {
            const std::int64_t back = from > size ? from - size : 0;
            e = p.read_part(p.ctx, log_file, back, static_cast<std::size_t>(from - back), &tail);
            from = back;
        }
        if (e != 0)
            return refuse("cannot read " + log_shown + " (" + reason(e) + ")");
        if (tail.ends_with('\0')) {
            const std::size_t keep = tail.find_last_not_of('\0') + 1;
            log_torn = from + static_cast<std::int64_t>(keep);
            tail.resize(keep);
            if (static_cast<std::int64_t>(head.size()) > log_torn)
                head.resize(static_cast<std::size_t>(log_torn));
        }
        if (has_nul(head))
            return refuse(log_shown + " is no log: it is user.bbs, or holds its bytes");
        if (is_list(head))
            return refuse(log_shown + " is no log: it is a list");
        log_needs_eol = !tail.empty() && !tail.ends_with('\n');
        return 0;
    }

    // userlist.txt as a link: the folder it leads to is held from now on,
    // and only that place gets the list back.
    // It is walked as the tool walks it, through every link that may lead
    // the run; one that may not leaves the list unpublished, and left alone.
    void find_published() {
        if (list.what != kind::link)
            return;
        std::string to;
        if (p.read_link(p.ctx, board, list_file, &to) != 0)
            return;
        handle dir = no_handle;
        std::string name;
        if (p.find(p.ctx, board, list_file, &dir, &name) != 0)
            return;
        held.push_back(dir);
        published = true;
        pub = {dir, name};
        pub_shown = escaped(to);
        p.look(p.ctx, dir, name.c_str(), &pub_entry);
    }

    [[nodiscard]] std::string list_shown() const {
        return published ? pub_shown : list_file;
    }

    // The list's place: the published file, or userlist.txt itself.
    [[nodiscard]] place list_place() const {
        return published ? pub : place{board, list_file};
    }

    // The list it finds is saved before the first run, unless it is only a
    // heading, as a failed run leaves it, or no list at all. Where there is
    // a saved list, only a complete list newer than it is (a night whose
    // save failed, a sysop's run by hand since): an older one would be put
    // back over it after a failed night.
    bool save_first(const file_facts* saved) {
        const entry& at = published ? pub_entry : list;
        if (at.what != kind::file || at.id == user.id)
            return true;
        // A saved list that is the list itself by another name is no copy:
        // where the tool writes the list in place, it would write that too.
        const bool same = saved != nullptr && saved->id == at.id;
        if (same)
            saved = nullptr;
        std::string text;
        file_facts facts;
        handle like = no_handle;
        int e = read(list_place(), &text, &facts, &like);
        // Another user's list is never the last good one: it could be a
        // forgery that a failed night would put back.
        const bool own = like == no_handle || facts.trusted;
        const bool take = saved == nullptr
                              ? like == no_handle || (own && is_list(text) && count_users(text) > 0)
                              : like != no_handle && own && facts.modified > saved->modified &&
                                    is_list(text) && text.ends_with("\r\n") &&
                                    count_users(text) > 0 && lists_every_record(true);
        if (!take) {
            if (like != no_handle)
                p.close(p.ctx, like);
            return true;
        }
        // The same file as the list is the copy's pattern through its saved
        // name, which is let go before the rename: a system may not replace
        // a file that is open.
        if (same && like != no_handle) {
            p.close(p.ctx, like);
            like = no_handle;
        }
        // A list that cannot be read now would be lost to the tool's.
        if (e == 0)
            e = write_new({board, saved_file}, text, like, facts.mode, job_file_never);
        if (like != no_handle)
            p.close(p.ctx, like);
        if (e != 0) {
            note("the list could not be saved (" + reason(e) + "); nothing was run or changed");
            status = exit_refused;
            return false;
        }
        made = saved == nullptr ? "; userlist.txt.saved was made from the list it found"
                                : "; userlist.txt.saved was made from the newer list it found";
        return true;
    }

    // A status the tool never gives is another process's, that ended it;
    // so is a 0 the system cannot vouch for, where the list does not hold
    // every record. True for the latter, which the night then tells.
    bool ended_from_outside(const tool_result& r) {
        if (status != exit_ok && status != exit_no_user_file && status != exit_cant_create &&
            status != exit_read_error && status != exit_write_error && status < 126)
            status = ended_status;
        if (status != exit_ok || r.status_vouched || lists_every_record())
            return false;
        status = ended_status;
        return true;
    }

    // The list holds a line for every record of user.bbs, as a run that
    // finished writes it; a user.bbs that cannot be read vouches for none,
    // and then, where unknown_is_whole is set, a list is taken as it looks.
    // A newer whole list is so saved before a night whose user.bbs is gone,
    // which would otherwise put an older one back over it.
    [[nodiscard]] bool lists_every_record(bool unknown_is_whole = false) const {
        handle f = no_handle;
        file_facts facts;
        std::string first;
        if (p.open_file(p.ctx, board, user_file, false, &f, &facts) != 0)
            return unknown_is_whole;
        const int e = p.read_part(p.ctx, f, 0, sizeof(_usr), &first);
        p.close(p.ctx, f);
        if (e != 0)
            return unknown_is_whole;
        _usr head{};
        std::memcpy(&head, first.data(), first.size() < sizeof head ? first.size() : sizeof head);
        const std::int64_t records = facts.size / record_length(head);
        std::string text;
        file_facts list_facts;
        return read(list_place(), &text, &list_facts) == 0 &&
               static_cast<std::int64_t>(count_users(text)) == records;
    }

    // The list's place holds a list that a run finished: the heading, users,
    // and a line end last.
    [[nodiscard]] bool whole_list() const {
        std::string text;
        file_facts facts;
        return read(list_place(), &text, &facts) == 0 && is_list(text) && text.ends_with("\r\n") &&
               count_users(text) > 0;
    }

    [[nodiscard]] std::string kept(const std::string& text, const file_facts& facts) const {
        return "the last good list, of " + p.date(p.ctx, false, facts.modified).substr(0, 16) +
               " with " + users(count_users(text)) + ", is kept";
    }

    // Puts the saved list back, if it is a list, at the list's place alone.
    back put_back(std::string* was) {
        handle f = no_handle;
        file_facts facts;
        std::string text;
        // A saved list that cannot be read now is not called no list.
        if (int e = p.open_file(p.ctx, board, saved_file, false, &f, &facts)) {
            why = reason(e);
            return back::failed;
        }
        if (!facts.trusted) {
            p.close(p.ctx, f);
            return back::not_own;
        }
        const int read_error = p.read_all(p.ctx, f, &text);
        if (read_error != 0 || !is_list(text)) {
            p.close(p.ctx, f);
            why = read_error != 0 ? reason(read_error) : "";
            return read_error != 0 ? back::failed : back::no_list;
        }
        *was = kept(text, facts);
        const place to = list_place();
        entry now;
        back result = back::put;
        if (int e = p.look(p.ctx, to.dir, to.name.c_str(), &now)) {
            why = reason(e);
            result = back::failed;
        } else if (now.what == kind::link) {
            result = back::now_link;
        } else if ((now.what == kind::file && now.id == user.id) ||
                   (same_folder(to.dir, board_facts) && to.name == user_file)) {
            result = back::user_file;
        } else if (!published && other_names(to)) {
            // A list with other names (a hard link that publishes it): the
            // tool wrote them all where they are, and so is it put back.
            result = put_in_place(to, text, ": put back in place, as the list has other names");
        } else if (!published) {
            result = put_in_board(to, text, facts.mode, f);
        } else {
            result = put_published(text, facts.mode);
        }
        p.close(p.ctx, f);
        return result;
    }

    // The saved list, open as saved, back at the board's list: a copy,
    // readable by whoever may read the list the tool left there.
    back put_in_board(const place& to, const std::string& text, std::uint32_t mode, handle saved) {
        const int w = write_new(to, text, no_handle, mode);
        if (w == 0)
            return back::put;
        // No room for a copy: the saved list itself, which is whole.
        if (p.rename(p.ctx, board, saved, saved_file, list_file) == 0 &&
            p.sync_folder(p.ctx, board) == 0) {
            how = ": the saved copy itself was put back, and is made again on the next run";
            return back::put;
        }
        // Nothing may be renamed over a list that another program holds (a
        // viewer, a web server on Windows): it gets the saved list in
        // itself, as the tool's.
        if (put_in_place(to, text, ": put back in place, as another program holds the list") ==
            back::put)
            return back::put;
        why = reason(w);
        return back::failed;
    }

    // Whether the list at its place has names besides that one.
    [[nodiscard]] bool other_names(const place& at) const {
        handle f = no_handle;
        file_facts facts;
        if (p.open_file(p.ctx, at.dir, at.name.c_str(), false, &f, &facts) != 0)
            return false;
        p.close(p.ctx, f);
        return facts.links > 1;
    }

    // The file itself written: a power cut meanwhile leaves the saved list.
    back put_in_place(const place& to, const std::string& text, const char* said) {
        handle f = no_handle;
        file_facts at;
        std::string old;
        int e = p.open_file(p.ctx, to.dir, to.name.c_str(), true, &f, &at);
        if (e == 0 && (at.id == user.id || p.read_all(p.ctx, f, &old) != 0 || has_nul(old))) {
            p.close(p.ctx, f);
            return back::user_file;
        }
        // Only a list of the run's own is written into: any other file
        // (another user's, or one a hard link of the list's name now
        // leads to) keeps its bytes.
        if (e == 0 && (!at.trusted || !is_list(old))) {
            p.close(p.ctx, f);
            return back::other_file;
        }
        if (e == 0)
            e = p.truncate(p.ctx, f);
        if (e == 0)
            e = p.write(p.ctx, f, text);
        if (e == 0)
            e = p.sync(p.ctx, f);
        if (f != no_handle)
            p.close(p.ctx, f);
        if (e == 0) {
            how = said;
            return back::put;
        }
        why = reason(e);
        return back::failed;
    }

    back put_published(const std::string& text, std::uint32_t mode) {
        folder_facts facts;
        if (int e = p.folder(p.ctx, pub.dir, &facts)) {
            why = reason(e);
            return back::failed;
        }
        // As the tool writes a list: only in the board's folder, or in one
        // that nobody but this user and root may change.
        if (facts.others_may_write && facts.id != board_facts.id)
            return back::open_folder;
        int e = write_new(pub, text, no_handle, mode);
        if (e == 0)
            return back::put;
        // A folder this job may not write, and nobody else either: the file
        // itself is written, where no one could swap in another.
        if (!facts.others_may_write && cannot_make(e))
            return put_in_place(pub, text, ": put back in place, as its folder cannot be written");
        if (cannot_make(e))
            return back::not_writable;
        why = reason(e);
        return back::failed;
    }

    [[nodiscard]] bool cannot_make(int e) const {
        return p.denied(p.ctx, e);
    }

    void restore(const std::string& what) {
        const std::string head = "status " + std::to_string(status) + ": " + what + "; ";
        entry saved;
        if (int e = p.look(p.ctx, board, saved_file, &saved)) {
            note(head + "the last good list could not be put back (" + reason(e) +
                 "), it is in userlist.txt.saved");
            return;
        }
        if (saved.what != kind::file) {
            note(head + "there is no earlier good list; userlist.txt holds what this run wrote");
            return;
        }
        std::string was;
        switch (put_back(&was)) {
        case back::put:
            note(head + was + how);
            break;
        case back::user_file:
            note(head + "userlist.txt leads to user.bbs, so the last good list stays in "
                        "userlist.txt.saved");
            break;
        case back::no_list:
            note(head + "userlist.txt.saved is no list now, so nothing was put back");
            status = exit_refused;
            break;
        case back::not_own:
            note(head + "userlist.txt.saved is another user's now, so nothing was put back");
            status = exit_refused;
            break;
        case back::not_writable:
            note(head + "the last good list stays in userlist.txt.saved: " + list_shown() +
                 " is in a folder that this job cannot write and other users may");
            break;
        case back::other_file:
            note(head + "the last good list stays in userlist.txt.saved: " + list_shown() +
                 " is no list of this user's now, and is left alone");
            break;
        case back::open_folder:
            note(head + "the last good list stays in userlist.txt.saved: " + list_shown() +
                 " is in a folder that other users may change, and is left alone");
            break;
        case back::now_link:
            note(head + "the last good list stays in userlist.txt.saved: " + list_shown() +
                 " is a link now, and is left alone");
            break;
        case back::failed:
            note(head + "the last good list could not be put back (" + why +
                 "), it is in userlist.txt.saved");
            break;
        }
    }

    void complete() {
        std::string text;
        file_facts facts;
        handle like = no_handle;
        const int e_read = read(list_place(), &text, &facts, &like);
        if (e_read != 0 || !is_list(text)) {
            // What cannot be read back as a list is not saved over the last
            // good one, which stays.
            if (like != no_handle)
                p.close(p.ctx, like);
            note("status 0: the list is complete, but " + list_shown() + " could not be read " +
                 "back (" + (e_read != 0 ? reason(e_read) : "it does not begin with the heading") +
                 "), so userlist.txt.saved stays the last good list");
            return;
        }
        // No user where the last good list has some: user.bbs was emptied or
        // cut short, and the list of nobody is no last good list.
        if (const std::size_t had = saved_users(); count_users(text) == 0 && had > 0) {
            p.close(p.ctx, like);
            status = exit_no_users;
            restore("userlist listed no user, where the last good list has " + users(had) +
                    " (user.bbs is empty or shorter than one record)");
            return;
        }
        const int e = write_new({board, saved_file}, text, like, facts.mode, job_file_never);
        p.close(p.ctx, like);
        const std::string done = "status 0: the list is complete, with " + users(count_users(text));
        if (e == 0) {
            note(done);
            return;
        }
        // The new list stands; an older saved one would be put back over it.
        // One that another program holds is left, and the next night saves
        // this newer list over it before it runs.
        if (const int kept = p.remove(p.ctx, board, saved_file); kept != 0) {
            note(done + "; it could not be saved (" + reason(e) +
                 "), and the older userlist.txt.saved could not be removed (" + reason(kept) +
                 "): the next night saves this list first");
            return;
        }
        p.sync_folder(p.ctx, board);
        note(done + "; it could not be saved (" + reason(e) + "), so there is no saved list now");
    }

    // The users of the saved list of the run's own; 0 for none.
    [[nodiscard]] std::size_t saved_users() const {
        std::string text;
        file_facts facts;
        if (read({board, saved_file}, &text, &facts) != 0 || !facts.trusted || !is_list(text))
            return 0;
        return count_users(text);
    }

    // The tool's words, with its waiting lines made one.
    void take_output(const tool_result& r) {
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
        tool_err = eol_text(r.err) + dropped("standard error", r.err_dropped);
        lines += eol_text(out) + dropped("standard output", r.out_dropped) + tool_err;
    }

    // What was not kept of a stream of the tool's, in a line of its own.
    [[nodiscard]] std::string dropped(std::string_view stream, std::uint64_t n) const {
        if (n == 0)
            return "";
        return "(userlist printed " + std::to_string(n) + " more bytes on " + std::string(stream) +
               ", not kept)" + std::string(p.eol);
    }

    // Lines of the tool's, each ending as this system's do, and no other
    // control byte as it came: none forges a line or moves the terminal.
    [[nodiscard]] std::string eol_text(std::string_view text) const {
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

    // The night's lines added at the log's end, never the log rewritten:
    // every other night's lines, and another program's writes, stay. A log
    // that is not there yet is made, never through a link.
    int append_log() {
        // The name may lead elsewhere by now: the log removed, or another
        // thing put in its place.
        entry now;
        if (int e = p.look(p.ctx, log.dir, log.name.c_str(), &now))
            return e;
        if (log_file != no_handle && !(now.what == kind::file && now.id == log_facts.id)) {
            p.close(p.ctx, log_file);
            std::erase(held, log_file);
            log_file = no_handle;
            log_needs_eol = false;
        }
        if (log_file == no_handle && (now.what == kind::link || now.what == kind::other))
            return write_new(log, lines, no_handle, 0644);
        if (log_file == no_handle) {
            int e = p.create(p.ctx, log.dir, log.name.c_str(), &log_file);
            // Another night made it meanwhile: that file, if it is no board file.
            if (e == EEXIST)
                e = p.open_file(p.ctx, log.dir, log.name.c_str(), true, &log_file, &log_facts);
            if (e != 0)
                return e;
            held.push_back(log_file);
            if (board_file(log.dir, log.name, &log_facts.id))
                return error_same_file;
            if (int s = p.sync_folder(p.ctx, log.dir))
                return s;
        }
        return p.append(p.ctx, log_file, (log_needs_eol ? std::string(p.eol) : "") + lines,
                        log_torn);
    }

    void write_log() {
        if (!log_ok || lines.empty()) {
            p.print(p.ctx, lines);
            return;
        }
        if (int e = append_log()) {
            say("cannot write " + log_shown + " (" + reason(e) +
                "); its lines go to standard error");
            p.print(p.ctx, lines);
            // A night that says nothing in its log is no complete night for
            // the unit or cron's mail.
            if (status == 0)
                status = exit_no_log;
            return;
        }
        if (status != 0)
            p.print(p.ctx, tool_err + last_note);
    }

    int night_of(handle b) {
        board = b;
        if (int e = p.folder(p.ctx, board, &board_facts))
            return refuse("cannot look at " + a.board + " (" + reason(e) + ")");
        if (!board_facts.trusted)
            return refuse(a.board + " belongs to user " + std::to_string(board_facts.owner) +
                          ", not to this user or root, who alone may own a board's folder "
                          "that the job works in");
        if (board_facts.open_to_all)
            return refuse(a.board +
                          " may be written by every user and is not sticky, so anyone "
                          "could replace user.bbs there; take that away (chmod o-w '" +
                          a.board + "') or make it sticky (chmod +t '" + a.board + "')");
        handle lock = no_handle;
        if (int e = p.lock(p.ctx, board, &lock)) {
            if (e == error_list_busy) {
                say("another run is at work on this board; this one did nothing");
                return exit_busy;
            }
            return refuse("cannot take the lock " + std::string(lock_file) + " in " + a.board +
                          " (" + reason(e) + ")");
        }
        held.push_back(lock);
        int e = p.look(p.ctx, board, user_file, &user);
        if (e == 0)
            e = p.look(p.ctx, board, list_file, &list);
        if (e != 0)
            return refuse("cannot look at the board's files in " + a.board + " (" + reason(e) +
                          ")");
        find_published();
        if (int e = open_log())
            return e;
        p.clear_leftovers(p.ctx, board);
        for (handle dir : {log.dir, pub.dir})
            if (dir != no_handle && dir != board)
                p.clear_leftovers(p.ctx, dir);
        mark_begun(lock);
        the_night();
        write_log();
        mark_ended(lock);
        return status;
    }

    void the_night() {
        entry saved;
        if (int e = p.look(p.ctx, board, saved_file, &saved)) {
            note("userlist.txt.saved could not be looked at (" + reason(e) +
                 "); nothing was run or changed");
            status = exit_refused;
            return;
        }
        if (saved.what == kind::link || saved.what == kind::other) {
            note("userlist.txt.saved is a link or not a regular file; nothing was run or changed");
            status = exit_refused;
            return;
        }
        if (saved.what == kind::file) {
            std::string text;
            file_facts facts;
            if (int e = read({board, saved_file}, &text, &facts)) {
                note("userlist.txt.saved could not be read (" + reason(e) +
                     "); nothing was run or changed");
                status = exit_refused;
                return;
            }
            if (!facts.trusted) {
                note("userlist.txt.saved belongs to user " + std::to_string(facts.owner) +
                     ", not to this user or root, so it is not taken as the last good list; "
                     "nothing was run or changed");
                status = exit_refused;
                return;
            }
            if (!is_list(text) || facts.id == user.id) {
                note("userlist.txt.saved is no list: it does not begin with the heading; nothing "
                     "was run or changed");
                status = exit_refused;
                return;
            }
            if (!save_first(&facts))
                return;
        } else if (!save_first(nullptr)) {
            return;
        }
        if (int sig = p.stopped(p.ctx)) {
            status = 128 + sig;
            // A whole list (a sysop's run by hand since) is newer than the
            // saved one: only a part of one, or the heading alone, is mended.
            if (whole_list()) {
                note("status " + std::to_string(status) +
                     ": the job was stopped before userlist ran; nothing was changed");
                return;
            }
            restore("the job was stopped before userlist ran");
            return;
        }
        tool_result r;
        const int waited = p.run_tool(p.ctx, board, &r);
        status = r.status;
        if (r.timed_out) {
            take_output(r);
            status = exit_timeout;
            restore("userlist did not finish within " + std::to_string(tool_time_limit_s / 60) +
                    " minutes and was stopped");
            return;
        }
        if (waited != 0 && r.start_error == 0) {
            // How the tool ended is not known: its list is not trusted.
            take_output(r);
            status = exit_refused;
            restore("the end of userlist could not be awaited (" + reason(waited) + ")");
            return;
        }
        if (r.start_error != 0) {
            note("status " + std::to_string(status) + ": " + a.tool + " could not be run (" +
                 reason(r.start_error) + "); nothing was changed");
            return;
        }
        take_output(r);
        if (ended_from_outside(r)) {
            restore("userlist was ended before it finished: its list does not hold every record "
                    "of user.bbs");
            return;
        }
        switch (status) {
        case exit_ok:
            complete();
            break;
        case exit_no_user_file:
            restore("user.bbs could not be opened (" +
                    tool_reason(user_file, "missing, unreadable or held by the board") + ")");
            break;
        case exit_cant_create:
            note("status 73: userlist.txt could not be written (" +
                 tool_reason(list_file, "or is user.bbs or a link to no file") + ")" + made +
                 "; nothing " + (made.empty() ? "" : "else ") + "was changed");
            break;
        case exit_read_error:
            restore("user.bbs could not be read whole (" +
                    tool_reason(user_file, "changed by the board while it was read, or an I/O "
                                           "error") +
                    ")");
            break;
        case exit_write_error:
            restore("the list could not be written in full (" +
                    tool_reason(list_file, "such as on a full disk") + ")");
            break;
        default:
            restore("userlist was stopped before it finished");
            break;
        }
    }

    int run() {
        handle b = no_handle;
        if (int e = open_folder(no_handle, a.board, &b))
            return refuse("cannot open the board's folder " + a.board + " (" + reason(e) + ")");
        const int result = night_of(b);
        // In the reverse order of their opening: the lock and the board's
        // folder last, once all else is let go.
        while (!held.empty()) {
            p.close(p.ctx, held.back());
            held.pop_back();
        }
        return result;
    }
};

} // namespace

std::size_t count_users(std::string_view list) {
    const std::string h = list_heading();
    if (!list.starts_with(h))
        return 0;
    list.remove_prefix(h.size());
    std::size_t n = 0;
    bool dots = false;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find("\r\n", at);
        if (end == std::string_view::npos)
            break;
        dots = dots || list.substr(at, end - at).find(".....") != std::string_view::npos;
        if (dots) {
            ++n;
            dots = false;
        }
        at = end + 2;
    }
    return n;
}

int run_night(const job_platform& p, const job_args& a) {
    night n(p, a);
    return n.run();
}

} // namespace userlist::job
