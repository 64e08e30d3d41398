// SPDX-License-Identifier: MIT
#include "memory_job.h"

#include "job_run.h"
#include "list_run.h"

#include <algorithm>
#include <utility>

namespace userlist::testing {

using job::entry;
using job::file_facts;
using job::folder_facts;
using job::kind;
using job::tool_result;

int memory_job::add(const std::string& folder, const std::string& name, const std::string& data,
                    bool link) {
    memory_node n;
    n.link = link;
    (link ? n.target : n.data) = data;
    n.durable = n.data;
    nodes.push_back(n);
    // A node's number is its index in nodes. Names and handles keep that number, so nodes may be
    // added at the end but not erased or reordered.
    const int id = static_cast<int>(nodes.size()) - 1;
    folders[folder].names[name] = id;
    folders[folder].durable[name] = id;
    return id;
}

// The pointer leads into nodes, so it holds only until a node is added.
const memory_node* memory_job::find(const std::string& folder, const std::string& name) const {
    const auto f = folders.find(folder);
    if (f == folders.end())
        return nullptr;
    const auto n = f->second.names.find(name);
    return n == f->second.names.end() ? nullptr : &nodes[static_cast<std::size_t>(n->second)];
}

memory_job memory_job::after_crash(bool names_synced, bool torn) const {
    memory_job m = *this;
    // Both maps end up equal: the names go back to the last folder sync, or the unsynced ones
    // count as having reached the disk.
    for (auto& [name, f] : m.folders)
        if (names_synced)
            f.names = f.durable;
        else
            f.durable = f.names;
    for (memory_node& n : m.nodes) {
        // A torn file keeps its new length but reads as zeros: with "abcd" written and "ab"
        // synced, torn leaves four NULs, otherwise "ab". A file with nothing unsynced keeps its
        // bytes either way.
        if (torn && n.data != n.durable)
            n.data.assign(n.data.size(), '\0');
        else
            n.data = n.durable;
        n.durable = n.data;
    }
    // Handles and the lock do not outlive a power cut. The counters go back to 0, so that a run on
    // the copy counts its calls from 1 and meets no failure, stop or cut until a test sets one.
    // What the tool does and the room on the disk stay as they were.
    m.open.clear();
    m.busy = false;
    m.fail_at = m.stop_at = m.crash_after = m.calls = 0;
    m.crashed.clear();
    m.err.clear();
    return m;
}

std::vector<std::string> memory_job::leftovers() const {
    std::vector<std::string> left;
    for (const auto& [folder, f] : folders)
        for (const auto& [name, id] : f.names)
            if (name.starts_with(job::made_prefix))
                left.push_back(std::string(folder).append("/").append(name));
    return left;
}

namespace {

memory_job& of(void* ctx) {
    return *static_cast<memory_job*>(ctx);
}

// Every call counts; the one asked for fails, and a power cut may follow any.
struct call_scope {
    // The count goes up before the compare, so calls start at 1 and a fail_at of 0 matches none. A
    // failed call counts too.
    memory_job& m;
    int failed = 0;
    explicit call_scope(void* ctx) : m(of(ctx)) {
        ++m.calls;
        if (m.calls == m.fail_at)
            failed = m.error;
    }
    // The cut is taken in the destructor, once the call has done its work, so the four copies
    // include what it changed. Their order is names synced, then names as given, each first with
    // bytes dropped and then torn.
    ~call_scope() {
        if (m.calls == m.crash_after)
            for (bool names : {true, false})
                for (bool torn : {false, true})
                    m.crashed.push_back(m.after_crash(names, torn));
    }
};

// A stop lasts: with stop_at 3, it holds from the third call on, not at that one alone.
bool stopped_now(const memory_job& m) {
    return m.stop_at != 0 && m.calls >= m.stop_at;
}

// Null for a number never given out, and for a handle whose folder name is not in folders.
memory_folder* folder_of(memory_job& m, handle h) {
    if (h < 0 || static_cast<std::size_t>(h) >= m.open.size())
        return nullptr;
    auto f = m.folders.find(m.open[static_cast<std::size_t>(h)].folder);
    return f == m.folders.end() ? nullptr : &f->second;
}

// A folder's handle and a closed one both hold -1 here, so on_file answers bad_handle for them.
int node_of(memory_job& m, handle h) {
    return h < 0 || static_cast<std::size_t>(h) >= m.open.size()
               ? -1
               : m.open[static_cast<std::size_t>(h)].node;
}

// A handle is an index in open. Closed entries are blanked and not reused, so an old handle cannot
// reach a file opened later.
handle add_handle(memory_job& m, memory_job::open_handle o) {
    m.open.push_back(std::move(o));
    return static_cast<handle>(m.open.size()) - 1;
}

constexpr int bad_handle = 9;

// A call on an open file: counted, failed when asked, else fn on its node.
template <class F> int on_file(void* ctx, handle h, F fn) {
    // The scope must live until fn returns, since its destructor takes the picture of the disk. A
    // failure that was asked for comes before bad_handle and leaves the node untouched. fn must
    // add no nodes: its reference into the vector would dangle.
    call_scope c(ctx);
    const int n = node_of(c.m, h);
    if (c.failed != 0)
        return c.failed;
    return n < 0 ? bad_handle : fn(c.m.nodes[static_cast<std::size_t>(n)]);
}

// A call on an open folder, likewise.
template <class F> int on_folder(void* ctx, handle dir, F fn) {
    call_scope c(ctx);
    memory_folder* f = folder_of(c.m, dir);
    if (c.failed != 0)
        return c.failed;
    // Here fn may add nodes, as it gets the folder, which sits in a map and does not move when
    // others are added.
    return f == nullptr ? bad_handle : fn(c.m, *f);
}

int m_open_folder(void* ctx, handle at, const char* path, handle* out) {
    call_scope c(ctx);
    if (c.failed != 0)
        return c.failed;
    std::string p = path;
    // Only the last part of the path is looked up: "/srv/www/" loses its slash and finds "www".
    // The parts before it are not checked.
    while (p.size() > 1 && p.ends_with('/'))
        p.pop_back();
    std::string name =
        p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
    // With "." the folder behind at is opened once more, under a handle of its own.
    if (name == "." || name.empty())
        name = at == job::no_handle ? "" : c.m.open[static_cast<std::size_t>(at)].folder;
    if (!c.m.folders.contains(name))
        return 2;
    *out = add_handle(c.m, {name, -1});
    return 0;
}

int m_close(void* ctx, handle h);

// Links followed by their text, a folder's name and a name in it.
int m_find(void* ctx, handle at, const char* name, handle* dir, std::string* out) {
    // Each open and close made here counts as a call of its own, so a test can fail the lookup at
    // any of its opens.
    if (int e = m_open_folder(ctx, at, ".", dir))
        return e;
    *out = name;
    auto& m = *static_cast<memory_job*>(ctx);
    for (int links = 0; links < 40; ++links) {
        memory_folder& f = m.folders[m.open[static_cast<std::size_t>(*dir)].folder];
        const auto n = f.names.find(*out);
        // A missing name is a success as well: the caller gets the folder and the name where the
        // file would be.
        if (n == f.names.end() || !m.nodes[static_cast<std::size_t>(n->second)].link)
            return 0;
        const std::string to = m.nodes[static_cast<std::size_t>(n->second)].target;
        const std::size_t slash = to.find_last_of('/');
        // A target of "../www/list.txt" moves on to the folder "www" and the name "list.txt"; one
        // without a slash stays in the same folder.
        if (slash != std::string::npos) {
            handle next = job::no_handle;
            const int e = m_open_folder(ctx, *dir, to.substr(0, slash).c_str(), &next);
            // The old folder is closed only after the next is opened, because a relative path may
            // need it. When the open failed, next is still no_handle, and so is *dir.
            m_close(ctx, *dir);
            *dir = next;
            if (e != 0)
                return e;
        }
        *out = to.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    // Links that lead in a circle end here after 40 rounds.
    return 40;
}

int m_folder(void* ctx, handle dir, folder_facts* out) {
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        const auto at = m.folders.find(m.open[static_cast<std::size_t>(dir)].folder);
        // The id is the folder's place in the sorted map: with "board", "logs" and "www" they are
        // 0, 1 and 2. It stays the same only while no folder is added before it. The leading 1
        // keeps it apart from file ids, which lead with 0.
        out->id = {1, static_cast<std::uint64_t>(std::distance(m.folders.begin(), at))};
        out->open_to_all = false;
        out->others_may_write = f.others_may_write;
        return 0;
    });
}

entry entry_of(const memory_job& m, const memory_folder& f, const std::string& name) {
    entry e;
    const auto n = f.names.find(name);
    if (n == f.names.end())
        return e;
    const memory_node& node = m.nodes[static_cast<std::size_t>(n->second)];
    e.what = node.link ? kind::link : node.other ? kind::other : kind::file;
    // Must match the id that m_open_file gives, so that a name looked at and a file opened can be
    // compared. Node 0 gets 1.
    e.id = {0, static_cast<std::uint64_t>(n->second) + 1};
    return e;
}

int m_look(void* ctx, handle dir, const char* name, entry* out) {
    *out = {};
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        *out = entry_of(m, f, name);
        return 0;
    });
}

int m_read_link(void* ctx, handle dir, const char* name, std::string* out) {
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        const auto n = f.names.find(name);
        if (n == f.names.end() || !m.nodes[static_cast<std::size_t>(n->second)].link)
            return 22;
        *out = m.nodes[static_cast<std::size_t>(n->second)].target;
        return 0;
    });
}

int m_open_file(void* ctx, handle dir, const char* name, bool write, handle* out,
                file_facts* facts) {
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        const auto n = f.names.find(name);
        if (n == f.names.end())
            return 2;
        const memory_node& node = m.nodes[static_cast<std::size_t>(n->second)];
        // Links are not followed here; a caller that wants the file behind one goes through m_find
        // first.
        if (node.link || node.other)
            return error_not_regular;
        // A held file can still be opened for reading.
        if (write && node.held)
            return 32;
        facts->id = {0, static_cast<std::uint64_t>(n->second) + 1};
        facts->modified = node.modified;
        facts->mode = node.mode;
        facts->size = static_cast<std::int64_t>(node.data.size());
        facts->trusted = !node.others;
        facts->owner = node.others ? 1001 : 0;
        // Counts the names in every folder that lead to this node, so a file under two names gives
        // 2.
        facts->links = 0;
        for (const auto& [folder, names] : m.folders)
            for (const auto& [other, at] : names.names)
                facts->links += at == n->second ? 1 : 0;
        *out = add_handle(m, {"", n->second});
        return 0;
    });
}

int m_read_part(void* ctx, handle h, std::int64_t offset, std::size_t n, std::string* out) {
    return on_file(ctx, h, [&](memory_node& node) {
        const auto at = static_cast<std::size_t>(offset);
        *out = at < node.data.size() ? node.data.substr(at, n) : "";
        node.read += static_cast<std::int64_t>(out->size());
        return 0;
    });
}

int m_create(void* ctx, handle dir, const char* name, handle* out) {
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        if (f.names.contains(name))
            return 17;
        if (!f.writable)
            return 13;
        m.nodes.emplace_back();
        const int id = static_cast<int>(m.nodes.size()) - 1;
        // Only names changes: until m_sync_folder, a power cut that keeps synced names loses the
        // new file.
        f.names[name] = id;
        *out = add_handle(m, {"", id});
        return 0;
    });
}

int m_append(void* ctx, handle h, std::string_view bytes, std::int64_t torn) {
    return on_file(ctx, h, [&](memory_node& n) {
        // Cuts off the tail of zeros that a torn write leaves: "ab" and two NULs with torn at 2
        // becomes "ab". Without a NUL at the end nothing is cut, and a negative torn turns this
        // off.
        if (torn >= 0 && static_cast<std::int64_t>(n.data.size()) > torn && n.data.back() == '\0')
            n.data.resize(static_cast<std::size_t>(torn));
        // A full disk: the layer cuts back what part of the bytes it took.
        if (of(ctx).room >= 0 && std::cmp_greater(bytes.size(), of(ctx).room))
            return 28;
        n.data += bytes;
        // An append is on the disk when it returns, unlike m_write, which needs m_sync.
        n.durable = n.data;
        return 0;
    });
}

int m_make_new(void* ctx, handle dir, handle like, std::uint32_t mode, std::uint32_t never,
               handle* out, std::string* name) {
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        if (!f.writable)
            return 13;
        memory_node n;
        const int from = like == job::no_handle ? -1 : node_of(m, like);
        // The mode comes from the file behind like, or from the argument when there is none; the
        // bits in never are dropped from both: 0666 without 0022 gives 0644.
        n.mode = (from >= 0 ? m.nodes[static_cast<std::size_t>(from)].mode : mode) & ~never;
        n.made_by_job = true;
        m.nodes.push_back(n);
        const int id = static_cast<int>(m.nodes.size()) - 1;
        *name = std::string(job::made_prefix) + "1-" + std::to_string(id);
        f.names[*name] = id;
        *out = add_handle(m, {"", id});
        return 0;
    });
}

int m_write(void* ctx, handle h, std::string_view bytes) {
    return on_file(ctx, h, [&](memory_node& n) {
        n.data += bytes;
        return 0;
    });
}

int m_truncate(void* ctx, handle h) {
    // The synced bytes stay: a cut before m_sync brings the old contents back, or an empty file
    // when torn.
    return on_file(ctx, h, [](memory_node& n) {
        n.data.clear();
        return 0;
    });
}

int m_sync(void* ctx, handle h) {
    return on_file(ctx, h, [](memory_node& n) {
        n.durable = n.data;
        return 0;
    });
}

int m_close(void* ctx, handle h) {
    call_scope c(ctx);
    if (h < 0 || static_cast<std::size_t>(h) >= c.m.open.size())
        return bad_handle;
    // The handle is gone even when the call is made to fail. Its entry stays in place, as erasing
    // it would shift the numbers of later handles.
    c.m.open[static_cast<std::size_t>(h)] = {"", -1};
    return c.failed;
}

int m_rename(void* ctx, handle dir, handle h, const char* from, const char* to) {
    return on_folder(ctx, dir, [&](memory_job& m, memory_folder& f) {
        const auto n = f.names.find(from);
        // The name must still lead to the file that h has open; if another took it meanwhile,
        // nothing is renamed.
        if (n == f.names.end() || n->second != node_of(m, h))
            return error_taken;
        const int id = n->second;
        f.names.erase(n);
        // Replaces whatever had the name. The old file's node stays, so handles open on it still
        // read it.
        f.names[to] = id;
        return 0;
    });
}

int m_remove(void* ctx, handle dir, const char* name) {
    return on_folder(ctx, dir, [&](memory_job&, memory_folder& f) {
        // Removing a name that is not there succeeds.
        f.names.erase(name);
        return 0;
    });
}

int m_sync_folder(void* ctx, handle dir) {
    return on_folder(ctx, dir, [](memory_job&, memory_folder& f) {
        // Syncs the names alone: a file renamed before its m_sync comes back from a power cut
        // under the new name with its old bytes.
        f.durable = f.names;
        return 0;
    });
}

int m_clear_leftovers(void* ctx, handle dir) {
    return on_folder(ctx, dir, [](memory_job& m, memory_folder& f) {
        std::erase_if(f.names, [&](const auto& n) {
            const memory_node& node = m.nodes[static_cast<std::size_t>(n.second)];
            const bool open = std::any_of(m.open.begin(), m.open.end(),
                                          [&](const auto& o) { return o.node == n.second; });
            // All four must hold. A file of someone else's that merely has the prefix, a link, and
            // a file some handle still has open are kept.
            return n.first.starts_with(job::made_prefix) && node.made_by_job && !node.link && !open;
        });
        f.durable = f.names;
        return 0;
    });
}

int m_lock(void* ctx, handle dir, handle* out) {
    call_scope c(ctx);
    if (c.failed != 0)
        return c.failed;
    // Taking the lock does not set busy; a test sets it to play the other run.
    if (c.m.busy)
        return error_list_busy;
    memory_folder& f = c.m.folders[c.m.open[static_cast<std::size_t>(dir)].folder];
    if (!f.names.contains(job::lock_file)) {
        c.m.nodes.emplace_back();
        f.names[job::lock_file] = static_cast<int>(c.m.nodes.size()) - 1;
        // A new lock file is durable at once, so no power cut takes its name away.
        f.durable[job::lock_file] = f.names[job::lock_file];
    }
    *out = add_handle(c.m, {"", f.names[job::lock_file]});
    return 0;
}

// The tool's list at the name userlist.txt leads to, on the disk: the tool
// syncs its list and its folder before it ends.
void tool_writes(memory_job& m, const std::string& folder, const std::string& text) {
    memory_folder& f = m.folders[folder];
    const auto at = f.names.find(list_file);
    if (at != f.names.end() && m.nodes[static_cast<std::size_t>(at->second)].link) {
        const std::string to = m.nodes[static_cast<std::size_t>(at->second)].target;
        // For "../www/list.txt" dir is "../www", and its last part "www" is the folder's key. Only
        // one link is followed, and a target that does not exist is not made.
        const std::string dir = to.substr(0, to.rfind('/'));
        const std::string name = to.substr(to.rfind('/') + 1);
        memory_folder& pub = m.folders[dir.substr(dir.find_last_of('/') + 1)];
        const auto n = pub.names.find(name);
        if (n != pub.names.end()) {
            memory_node& node = m.nodes[static_cast<std::size_t>(n->second)];
            node.data = node.durable = text;
        }
        return;
    }
    // The list becomes a new node rather than new bytes in the old one, so a handle opened on the
    // earlier list keeps reading that.
    memory_node n;
    n.data = n.durable = text;
    m.nodes.push_back(n);
    f.names[list_file] = static_cast<int>(m.nodes.size()) - 1;
    f.durable = f.names;
}

int m_run_tool(void* ctx, handle dir, tool_result* r) {
    call_scope c(ctx);
    if (c.failed != 0) {
        // A tool that cannot start is told in the result, not by the return value, which stays 0.
        // It adds nothing to tool_runs.
        r->start_error = c.failed;
        r->status = 126;
        return 0;
    }
    ++c.m.tool_runs;
    const std::string folder = c.m.open[static_cast<std::size_t>(dir)].folder;
    // A stop outranks tool_status; 143 matches no branch below, so the list stays as it was.
    r->status = stopped_now(c.m) ? 143 : c.m.tool_status;
    if (r->status == 0) {
        tool_writes(c.m, folder, c.m.new_list);
    } else if (r->status == 69 || r->status == 74 || r->status == 255) {
        tool_writes(c.m, folder, list_heading());
        // One waiting line for each attempt past the quiet ones: 2 quiet of 5 would give 3 lines.
        for (int i = quiet_attempts; i < open_attempts; ++i)
            r->out += std::string(waiting_message) + "\n";
        r->out += std::string(failure_message) + "\n";
        r->err = "userlist: user.bbs: No such file or directory\n";
    }
    if (!c.m.tool_err.empty())
        r->err = c.m.tool_err;
    r->status_vouched = c.m.status_vouched;
    r->crashed = c.m.tool_crashes;
    return 0;
}

// Asking does not count as a call, so the job may ask as often as it likes without moving fail_at
// or crash_after.
int m_stopped(void* ctx) {
    return stopped_now(of(ctx)) ? 15 : 0;
}

// Fixed dates keep the output the same on every run; the time passed in is ignored.
std::string m_date(void*, bool now, std::int64_t) {
    return now ? "2026-12-22 03:00:21" : "2025-12-22 03:00:00";
}

void m_print(void* ctx, std::string_view text) {
    of(ctx).err += text;
}
std::string m_reason(void*, int error) {
    return "error " + std::to_string(error);
}
bool m_denied(void*, int error) {
    // 13 is what m_create and m_make_new return for a folder that is not writable.
    return error == 13;
}

} // namespace

// The platform keeps a pointer to m, which must outlive it and stay in place. A copy from
// after_crash needs a platform of its own.
job::job_platform memory_job_platform(memory_job& m) {
    return {.ctx = &m,
            .open_folder = m_open_folder,
            .find = m_find,
            .folder = m_folder,
            .look = m_look,
            .read_link = m_read_link,
            .open_file = m_open_file,
            .read_part = m_read_part,
            .create = m_create,
            .append = m_append,
            .make_new = m_make_new,
            .write = m_write,
            .truncate = m_truncate,
            .sync = m_sync,
            .close = m_close,
            .rename = m_rename,
            .remove = m_remove,
            .sync_folder = m_sync_folder,
            .clear_leftovers = m_clear_leftovers,
            .lock = m_lock,
            .run_tool = m_run_tool,
            .stopped = m_stopped,
            .date = m_date,
            .print = m_print,
            .reason = m_reason,
            .denied = m_denied,
            .eol = "\n"};
}

} // namespace userlist::testing
