// SPDX-License-Identifier: MIT
// userlist: writes userlist.txt, the list of the users in user.bbs.
// Arguments are ignored, and it says so; both files are in the current
// directory.
#include "list_run.h"

int main(int argc, char**) {
    userlist::set_up_process();
    const userlist::platform& p = userlist::native_platform();
    if (argc > 1)
        userlist::tell_arguments_ignored(p);
    return userlist::run(p);
}
