// SPDX-License-Identifier: MIT
// What both programs do with files on POSIX systems, once: names that lead
// only where a trusted user put them, files made new under names no one can
// take, and the old file's permissions carried over to its replacement.
#pragma once

#include "posix_calls.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace userlist::posix {

// Closes fd and hands back e, which close must not replace.
int close_with(int fd, int e);

// Writes all of the bytes, or gives the error.
int write_all(int fd, const void* data, std::size_t n);

// Reads up to n bytes from offset on, fewer only at the file's end: *got
// says how many. Gives the error of a failed read.
int read_at(int fd, void* data, std::size_t n, off_t offset, std::size_t* got);

// Whether name in dir leads, without following a link, to fd's own file:
// 0 when it does, error_taken when it does not (or no longer exists), or
// the error of the look.
int names_file(int dir, const char* name, int fd);

// Puts the names of a held folder (or AT_FDCWD) on the disk.
int sync_folder(int dir);

// Whether a walk may step from a folder of folder_owner's to a folder or
// link of owner's in it: the folder is root's, both are one user's, or the
// one in it is this run's user's. Anyone else's could have been put there
// by a user who may change the folder but not what it leads to.
bool safe_step(uid_t folder_owner, uid_t owner);

// The owner that the last refusal named, for the reason.
uid_t refused_owner();

// Follows path from dir one name at a time, each step one that safe_step
// allows, at most 40 links: *out_dir is the folder of the last name (dir
// itself for a bare name, AT_FDCWD where the name is absolute, else a
// descriptor of its own to close) and *out_name that name, which was no
// link when it was looked at, or is missing. A link of a user other than
// root and this run's leads only to that user's files: *lead is that user
// (uid_t(-1) for none), which the caller checks on what it opens with
// owned_by_lead; without lead, such a walk is refused. error_untrusted for
// a step refused, refused_owner() saying whose.
int resolve(int dir, std::string_view path, int* out_dir, std::string* out_name,
            uid_t* lead = nullptr);

// No user led a walk: lead's value where only root's and this run's links
// were followed.
inline constexpr uid_t no_lead = static_cast<uid_t>(-1);

// error_not_own, refused_owner() then saying whose: a file of owner's is
// not this run's or root's, and never taken as the run's own.
int not_own(uid_t owner);

// 0 where the open file fd is lead's, or no user led the walk to it.
int owned_by_lead(int fd, uid_t lead);

// A folder by such a path, open for reading and held.
int open_folder(int dir, std::string_view path, int* out);

// Makes a new file in dir, named prefix and 16 random hex digits, tried until
// a name is free, with these permission bits (the umask applies), and
// locked before it is used: another run that clears leftovers leaves it.
int make_new(int dir, std::string_view prefix, mode_t mode, int* out, std::string* name);

// A whole file being replaced, from its first byte to its rename, the one
// way both programs write a file whole: a new file under a name no one can
// take, locked, that takes the old one's name only while it is still the
// run's own, and whose folder is then put on the disk.
struct replacement {
    int dir = -1;     // the folder, held by the caller
    std::string temp; // its own name until it takes the other's; "" after
    int fd = -1;
};

// Begins one in dir, named prefix and 16 random hex digits: with like's
// group, access list, bits and user attributes where like is an open file
// (see carry_over; *said gets what could not be), else with mode's bits,
// and never any bit of never.
int begin_replacement(int dir, std::string_view prefix, int like, mode_t mode, mode_t never,
                      replacement* r, std::vector<std::string>* said);

// Puts it, its bytes on the disk already (each program syncs what it
// writes), in the place of name: renamed only while its own name still
// leads to it. The rename's error leaves it as it was; error_taken where
// name no longer leads to it just after (another run's file took the
// name, whole as well).
int place_replacement(replacement* r, const char* name);

// place_replacement, then the folder on the disk.
int commit_replacement(replacement* r, const char* name);

// Removes the new file if its name still leads to it, and closes it: the
// error of the close, if any.
int discard_replacement(replacement* r);

// A stop (TERM, INT or HUP) removes the new file of the replacement that is
// armed then, and ends the process as the stop would have: a run stopped
// while it waits leaves nothing of its own behind. Set up once; armed from
// the replacement's begin to its commit or discard.
void remove_on_stop();
void arm_stop(int dir, const std::string& name);
void disarm_stop();

// Whether name is one that make_new made with prefix, or that an older
// release made (prefix, a process number and a count, or the prefix
// alone without its last character, where alone is set).
bool made_name(std::string_view name, std::string_view prefix, bool alone);

// What a sweep found.
struct swept {
    // A file of the names that a run holds: that run is at work.
    bool busy = false;
    bool cleared = false;
    // Names of the prefix that are another name of spare, and were left.
    std::vector<std::string> spared;
};

// Clears what stopped runs left in dir: regular files of one name, of the
// names made_name gives for prefix (and alone) and of this user's, that no
// run holds (its lock) and that are not spare, else left (and named). Any
// other entry of the prefix goes to other, where given, which says whether
// it cleared it. The folder is synced where anything was cleared.
swept sweep(int dir, std::string_view prefix, bool alone, const struct stat* spare,
            bool (*other)(int dir, const char* name, const struct stat& st) = nullptr);

// What a new file carries of the old one, so that nobody may read it who
// could not read the old: the group where this user may give it (else no
// group bits unless the group had no more than the others), the access
// list (a folder's inherited default one removed), then the permission
// bits, then the user's extended attributes. Says what could not be
// carried, a line each.
std::vector<std::string> carry_over(int old, int fd);

} // namespace userlist::posix
