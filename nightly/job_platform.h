// SPDX-License-Identifier: MIT
// Everything the nightly job asks of the system, as a plain table of
// functions, as the tool's own layer is. Each system fills it in its own
// file; the tests fill it with a disk in memory that fails on demand.
#pragma once

#include "errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace userlist::job {

// An open file or folder; its meaning is the layer's own.
using handle = std::intptr_t;
inline constexpr handle no_handle = -1;

// A file's identity on its volume. Some file systems give each name a
// number of its own (sshfs): there the job also asks the file's bytes.
struct file_id {
    std::uint64_t volume = 0;
    std::uint64_t number = 0;
    bool operator==(const file_id&) const = default;
};

enum class kind { missing, file, link, other };

// What a name in a folder is, the name itself and never where a link leads.
struct entry {
    kind what = kind::missing;
    file_id id;
};

// What the job carries over to a file it makes new, and tells of it.
struct file_facts {
    file_id id;
    // Modification time, seconds since 1970: any time the system can hold.
    std::int64_t modified = 0;
    std::int64_t size = 0;
    // Permission bits, as the system keeps them (POSIX mode bits).
    std::uint32_t mode = 0644;
    // Its owner is the job's own user or the system's, who alone may have
    // put a file there that the job takes as its own.
    bool trusted = true;
    std::uint32_t owner = 0;
    // Its names, in this folder and elsewhere (hard links).
    std::uint32_t links = 1;
};

struct folder_facts {
    file_id id;
    // Every user may write it, and it is not sticky: anyone could rename
    // what is in it.
    bool open_to_all = false;
    // A user other than the job's own (and the system's) may change names
    // in it.
    bool others_may_write = false;
    // Its owner is the job's own user or the system's.
    bool trusted = true;
    std::uint32_t owner = 0;
};

// What is kept of each of the tool's streams: its first bytes; the rest
// are counted.
inline constexpr std::size_t kept_output = 64 * 1024;
// How long the tool may take: its 20 pauses, and a read of a board far
// larger than any, many times over.
inline constexpr unsigned tool_time_limit_s = 600;

struct tool_result {
    // The tool's exit status; 128 and the signal's number when one ended it.
    int status = 0;
    // Why it could not be started; 0 when it ran.
    int start_error = 0;
    std::string out;
    std::string err;
    // Bytes past kept_output on each stream, not kept.
    std::uint64_t out_dropped = 0;
    std::uint64_t err_dropped = 0;
    // It ran past its time, and was stopped.
    bool timed_out = false;
    // It ended in a crash (a fault or an abort), not by its own exit.
    bool crashed = false;
    // The status is one the tool gave itself. Where another process can end
    // it with any code (TerminateProcess on Windows), a 0 is not proof that
    // it finished.
    bool status_vouched = true;
};

// Calls that can fail return 0, or the system's error code for reason().
struct job_platform {
    void* ctx;

    // Opens a folder and holds it, so that it stays the one the job works
    // in: a path relative to the folder at, or to the current one where at
    // is no_handle, reached through no link that another user made.
    int (*open_folder)(void* ctx, handle at, const char* path, handle* out);
    // Where the name in the folder at leads, a link followed as open_folder
    // follows one, and the tool its list's: *dir is the folder of the name
    // it ends at (held, to close) and *name that name there, which was no
    // link when it was looked at, or is missing.
    int (*find)(void* ctx, handle at, const char* name, handle* dir, std::string* out);
    int (*folder)(void* ctx, handle dir, folder_facts* out);
    // What a name in the folder is, never following a link.
    int (*look)(void* ctx, handle dir, const char* name, entry* out);
    int (*read_link)(void* ctx, handle dir, const char* name, std::string* out);
    // Opens an existing file in the folder, never through a link and never
    // blocking, and checks it on its handle: error_not_regular for anything
    // but a regular file. write asks for writing too.
    int (*open_file)(void* ctx, handle dir, const char* name, bool write, handle* out,
                     file_facts* facts);
    // At most n bytes of an open file, from offset; fewer where it ends.
    int (*read_part)(void* ctx, handle f, std::int64_t offset, std::size_t n, std::string* out);
    // Makes a file of that name, new, never through a link, for appending,
    // with the bits a new file gets; EEXIST where the name is taken.
    int (*create)(void* ctx, handle dir, const char* name, handle* out);
    // Adds the bytes at the file's end in one write, under a lock of the
    // file's own that every writer of the job takes, and puts them on the
    // disk: another writer's lines are never lost or cut into.
    // Where torn is not -1, the NULs from there to the end, which a power
    // cut left, are cut off first, under the same lock, if the file still
    // ends in one: no writer has added a line since they were seen.
    int (*append)(void* ctx, handle f, std::string_view bytes, std::int64_t torn);
    // Makes a new empty file in the folder, under a name no other run and
    // no other user takes: *name says which. It may be read by whoever may
    // read like, an open file (its group, access list and attributes where
    // the system keeps them), and by nobody else; where like is no_handle,
    // by these permission bits. It never has the bits of never, whatever
    // like has.
    int (*make_new)(void* ctx, handle dir, handle like, std::uint32_t mode, std::uint32_t never,
                    handle* out, std::string* name);
    // Writes all of the bytes at the file's end, or fails.
    int (*write)(void* ctx, handle f, std::string_view bytes);
    // Cuts an open file to nothing; writes then go at its end.
    int (*truncate)(void* ctx, handle f);
    // Puts the file's bytes on the disk.
    int (*sync)(void* ctx, handle f);
    int (*close)(void* ctx, handle h);
    // Renames the file that make_new made over to, in the same folder; it
    // fails with error_taken when from no longer names that file.
    int (*rename)(void* ctx, handle dir, handle f, const char* from, const char* to);
    // Removes a name from the folder; a link itself, never what it leads to.
    int (*remove)(void* ctx, handle dir, const char* name);
    // Puts the folder's names on the disk.
    int (*sync_folder)(void* ctx, handle dir);
    // Removes what a stopped or crashed run of the job left in the folder:
    // only files the job made, of its own names and user, that no run holds.
    int (*clear_leftovers)(void* ctx, handle dir);
    // One run at a time on a board: a lock on a file in its folder that only
    // the board's users may open, held until close; error_list_busy when
    // another run holds it.
    int (*lock)(void* ctx, handle dir, handle* out);
    // Runs the tool with the folder as its working folder and waits for it;
    // a stop that comes meanwhile is passed on to it. A tool that could not
    // be started is a result (start_error); an error is one that left its
    // end unknown.
    int (*run_tool)(void* ctx, handle dir, tool_result* out);
    // The signal of a stop that has come (SIGTERM, SIGINT, SIGHUP, or the
    // console's close), 0 for none.
    int (*stopped)(void* ctx);
    // Now, or a time in seconds since 1970, as the local date and time:
    // 2026-12-22 03:00:21; any year the system can hold.
    std::string (*date)(void* ctx, bool now, std::int64_t seconds);
    // Writes a message to standard error, at once.
    void (*print)(void* ctx, std::string_view text);
    std::string (*reason)(void* ctx, int error);
    // True for an error that says this user may not make a file in that
    // folder, as opposed to one the disk or the system gave.
    bool (*denied)(void* ctx, int error);

    // The line end of this system's text files.
    std::string_view eol;
};

// The tool's absolute path, fixed before anything else: USERLIST where it
// is set, else beside the job's own executable, else the installed one; ""
// for a relative USERLIST that cannot be made absolute.
std::string tool_path();

// The layer of the system this program was built for, running that tool,
// which it stops after limit seconds.
job_platform native_job_platform(const char* tool, unsigned limit = tool_time_limit_s);

// The command line, in UTF-8 on every system.
std::vector<std::string> arguments(int argc, char** argv);

// Stops noted and passed to the tool; a closed standard stream is no reason
// to die. main calls it once, first.
void set_up_job_process();

} // namespace userlist::job
