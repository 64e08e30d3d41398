// SPDX-License-Identifier: MIT
// The nightly job's layer over memory: folders of named files and links,
// each file's bytes apart from those synced to the disk, so that a power
// cut after any call can be taken; any call can be made to fail.
#pragma once

#include "job_platform.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace userlist::testing {

struct memory_node {
    bool link = false;
    bool other = false; // a FIFO, a device: never a file
    std::string data;
    // What a power cut leaves: the bytes last synced.
    std::string durable;
    std::string target; // a link's text
    std::uint32_t mode = 0644;
    std::int64_t modified = 1'766'368'800; // 2025-12-22, seconds
    bool made_by_job = false;
    // Another user's, not the job's own or root's.
    bool others = false;
    // Another program holds it open, and lets no one else write it.
    bool held = false;
    // Bytes read from it, all told.
    std::int64_t read = 0;
};

struct memory_folder {
    std::map<std::string, int> names;
    // The names as the disk has them: those of the last sync of the folder.
    std::map<std::string, int> durable;
    bool others_may_write = false;
    bool writable = true;
};

struct memory_job {
    std::vector<memory_node> nodes;
    // Folders by their last name: "board", "logs", "www".
    std::map<std::string, memory_folder> folders;

    // What the tool does: 0 writes the new list, 69, 74 and 255 leave the
    // heading alone, other statuses leave the list as it was.
    int tool_status = 0;
    std::string new_list;
    // What the tool says on standard error, where set.
    std::string tool_err;
    // The tool's status may be another process's (Windows).
    bool status_vouched = true;
    // The tool ends in a crash, with tool_status as its status.
    bool tool_crashes = false;
    // Bytes that fit on the disk, for the log's appends; -1: no end.
    std::int64_t room = -1;
    int tool_runs = 0;

    // Another run holds the board's lock.
    bool busy = false;
    // The call (from 1) that fails with error, 0 for none.
    int fail_at = 0;
    int error = 5;
    // A stop comes with this call (from 1); 0 for none.
    int stop_at = 0;
    // The disk as a power cut after this call (from 1) leaves it.
    int crash_after = 0;
    std::vector<memory_job> crashed; // names as synced, and as written; bytes dropped, torn

    int calls = 0;
    std::string err;

    struct open_handle {
        std::string folder; // for a folder
        int node = -1;      // for a file
    };
    std::vector<open_handle> open;

    // Adds a file or a link to a folder, both as written and as synced.
    int add(const std::string& folder, const std::string& name, const std::string& data,
            bool link = false);
    // A file's bytes by its folder and name, following no link; "" for none.
    [[nodiscard]] const memory_node* find(const std::string& folder, const std::string& name) const;
    // The memory as it is after a power cut: names as synced or as last
    // given, each file's bytes as synced or, where more was written, torn.
    [[nodiscard]] memory_job after_crash(bool names_synced, bool torn) const;
    // Names of the job's own that a run left in any folder.
    [[nodiscard]] std::vector<std::string> leftovers() const;
};

job::job_platform memory_job_platform(memory_job& m);

} // namespace userlist::testing
