// SPDX-License-Identifier: MIT
// userlist: writes userlist.txt, the list of the users in user.bbs.
// Arguments are ignored; both files are in the current directory.
#include "list_run.h"

int main() {
    userlist::set_up_process();
    return userlist::run(userlist::native_platform());
}
