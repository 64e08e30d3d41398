// SPDX-License-Identifier: MIT
// The listing done as plainly as its steps read: one seek and one read per
// record into one buffer, one formatted write per line through stdio. Only
// for comparison with userlist; no pause, no retries.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: per_record_baseline USER_FILE LIST_FILE\n");
        return 2;
    }
    std::FILE* fp = std::fopen(argv[2], "w+");
    int userfile = open(argv[1], O_RDONLY);
    if (fp == nullptr || userfile < 0) {
        std::perror("per_record_baseline");
        return 1;
    }
    std::fputs("                                   User List:\r\n\r\n", fp);
    struct stat st {};
    fstat(userfile, &st);
    unsigned char users[240] = {};
    if (read(userfile, users, sizeof users) < 0)
        return 1;
    long long s_len = users[161] != 0 ? users[161] * 20 : 180;
    long long lof = st.st_size / s_len;
    for (long long x = 0; x < lof; ++x) {
        lseek(userfile, x * s_len, SEEK_SET);
        if (read(userfile, users, static_cast<size_t>(s_len < 240 ? s_len : 240)) < 0)
            return 1;
        std::fprintf(fp, "%.*s.....%.*s\r\n", static_cast<int>(strnlen((char*)users, 36)),
                     reinterpret_cast<char*>(users),
                     static_cast<int>(strnlen((char*)users + 93, 15)),
                     reinterpret_cast<char*>(users) + 93);
    }
    close(userfile);
    return std::fclose(fp) == 0 ? 0 : 1;
}
