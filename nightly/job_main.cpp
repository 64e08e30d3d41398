// SPDX-License-Identifier: MIT
// userlist-nightly BOARD_DIR [LOG]: runs userlist in the board's folder for
// a scheduled job and keeps the last good list.
#include "job_run.h"

int main(int argc, char** argv) {
    using namespace userlist::job;
    set_up_job_process();
    const std::string tool = tool_path();
    const job_platform p = native_job_platform(tool.c_str());
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 2 || args.size() > 3) {
        p.print(p.ctx, std::string("usage: userlist-nightly BOARD_DIR [LOG]") + std::string(p.eol));
        return exit_usage;
    }
    if (tool.empty()) {
        p.print(p.ctx, std::string(job_name) +
                           ": USERLIST is a relative path, and the current folder cannot be "
                           "named to make it whole; nothing was done" +
                           std::string(p.eol));
        return exit_refused;
    }
    return run_night(p, {args[1], args.size() == 3 ? args[2] : default_log, tool});
}
