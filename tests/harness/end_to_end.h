// SPDX-License-Identifier: MIT
// The built userlist, run in a directory of its own on files made here: what
// the end-to-end tests share.
#pragma once

#include "fixture.h"
#include "reference_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace userlist::e2e {

using fixture::user;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// USERLIST_EMULATOR runs the programs of the host under test, when that is
// not this machine: empty, or the emulator's command line and a space.
std::vector<std::string> emulator_words();

std::string bytes_of(const std::vector<std::uint8_t>& v);
std::string file_of(const std::vector<user>& users, int struct_len);

// Three users, and the list that the tool writes of them.
extern const std::vector<user> three;
extern const std::string three_list;

// What the tool says after each of the later failed attempts to open.
inline const std::string waiting_line = "Waiting for file access...\n";

// The number of lines in out when every line is the waiting line; -1 when
// any is not.
int waiting_lines(const std::string& out);

struct result {
    int status = -1;
    std::string out, err, list;
    double seconds = 0;
};

// How the tool is started.
struct how {
    bool closed_console = false; // standard output and error closed
    rlim_t file_limit = RLIM_INFINITY;
    bool as_nobody = false; // as user 65534 when run as root
    rlim_t open_files = RLIM_INFINITY;
    std::vector<std::string> prefix = {}; // a command that runs the tool
    bool user_changes = false;            // another process changes user.bbs meanwhile
    std::vector<std::string> arguments = {};
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const char* name) const { return dir + "/" + name; }
    void put_users(const std::string& bytes) const { write_file(path("user.bbs"), bytes); }

    // Runs the tool, and checks that user.bbs is left as it was,
    // modification time and all.
    result run_tool(const how& h = {});

    // The tool as a shell command, its emulator first where it has one.
    static std::string tool_command();

    // Starts a command that holds a lock and waits until it says it does;
    // pclose() then waits for it to let go.
    [[nodiscard]] std::FILE* hold(const std::string& command) const;

    // Every attempt failed: 16 waiting lines, the failure, the last
    // attempt's reason, and the heading alone in the list.
    static void expect_gave_up(const result& r, const std::string& reason);

    std::string top, dir;
};

} // namespace userlist::e2e
