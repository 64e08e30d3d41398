// SPDX-License-Identifier: MIT
// The Windows layer, under the whole run, with each system call failing in
// turn through the layer's table: the run ends with a status it documents
// and the system's reason, and user.bbs is left alone. Runs under Wine.
#include "failing_windows_call.h"
#include "fixture.h"
#include "list_run.h"
#include "platform.h"
#include "reference_list.h"
#include "windows_calls.h"
#include "windows_found.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <windows.h>

#include <sddl.h>

namespace userlist {
namespace {

template <auto entry> using failing = testing::failing_windows<entry>;

// Binary mode keeps line ends as they are on disk, so results can be compared byte for byte. A
// file that can't be opened reads as an empty string.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and a
// run can open it straight afterwards.
void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The system's wording of an error, as the layer gives it.
std::string reason(DWORD error) {
    const platform& p = native_platform();
    return p.reason(p.ctx, static_cast<int>(error));
}

// A board of its own in the temporary folder, the current directory while
// the test runs, with pauses that take no time: a clock of the test's own
// moves on by each pause.
class WindowsRun : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmp[MAX_PATH] = {};
        ASSERT_NE(GetTempPathA(MAX_PATH, tmp), 0u);
        // The process id keeps runs of the test at the same time apart. CreateDirectoryA fails on
        // a name that exists, so a folder left behind stops the test instead of being reused.
        dir = std::string(tmp) + "userlist-layer-" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
        ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, home), 0u);
        ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
        users = fixture::user_file(fixture::fictional_users(3000), 12);
        write("user.bbs", std::string(users.begin(), users.end()));
        saved = windows_system();
        // Only a lambda without captures converts to the plain function pointer the table holds,
        // which is why clock_ms is static.
        windows_system().Sleep = [](DWORD ms) { clock_ms += ms; };
    }
    // The current directory moves away first, because Windows won't remove a folder that a process
    // is in; the files go next, because RemoveDirectoryA takes only an empty one.
    void TearDown() override {
        windows_system() = saved;
        SetCurrentDirectoryA(home);
        DeleteFileA((dir + "\\user.bbs").c_str());
        DeleteFileA((dir + "\\userlist.txt").c_str());
        DeleteFileA((dir + "\\err").c_str());
        RemoveDirectoryA(dir.c_str());
    }

    // Runs the tool with standard error in a file; its status.
    int run_here(std::string* err) {
        const HANDLE keep = GetStdHandle(STD_ERROR_HANDLE);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // Called directly and not through the table, so this open is neither counted nor made to
        // fail. CREATE_ALWAYS empties the file, so err holds the messages of this run alone.
        const HANDLE to = CreateFileA("err", GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, to);
        const int status = run(native_platform());
        // Put back before the close, so standard error never names a closed handle.
        SetStdHandle(STD_ERROR_HANDLE, keep);
        CloseHandle(to);
        *err = read("err");
        return status;
    }

    // Each call of one entry failing in turn, over a whole run; the number
    // of its calls. A call that gives nothing back cannot fail: -1.
    template <auto entry, class R, class F>
    int each_call_fails(const char* name, F fails, DWORD e) {
        if constexpr (std::is_void_v<R>) {
            return -1;
        } else {
            return calls_fail<entry>(name, static_cast<R>(fails), e);
        }
    }

    template <auto entry, class R> int calls_fail(const char* name, R fails_with, DWORD e) {
        const std::string whole = testing::reference_list(users, std::ssize(users));
        int calls = 0;
        write("userlist.txt", "the old list");
        {
            failing<entry> counting(fails_with, e, 0);
            std::string err;
            EXPECT_EQ(run_here(&err), exit_ok) << err;
            calls = failing<entry>::count();
        }
        for (int nth = 1; nth <= calls; ++nth) {
            write("userlist.txt", "the old list");
            std::string err;
            int status = 0;
            {
                failing<entry> fails(fails_with, e, nth);
                status = run_here(&err);
            }
            const std::string list = read("userlist.txt");
            SCOPED_TRACE(std::string(name) + " call " + std::to_string(nth) + ": status " +
                         std::to_string(status) + ", " + err);
            EXPECT_EQ(read("user.bbs"), std::string(users.begin(), users.end()));
            if (status == exit_ok) {
                EXPECT_EQ(list, whole);
                continue;
            }
            EXPECT_TRUE(status == exit_cant_create || status == exit_read_error ||
                        status == exit_write_error || status == exit_no_user_file);
            EXPECT_NE(err.find(reason(e)), std::string::npos);
            EXPECT_TRUE(list == "the old list" ||
                        (list.size() <= whole.size() && whole.compare(0, list.size(), list) == 0));
        }
        return calls;
    }

    std::string dir;
    char home[MAX_PATH] = {};
    std::vector<std::uint8_t> users;
    windows_calls saved{};
    static inline long long clock_ms = 0;
};

// Every entry of the table that the tool makes fails in turn; one that no
// run calls fails the test, so that none is left out of it.
TEST_F(WindowsRun, EachSystemCallFailingInTurn) {
    std::map<std::string, int> calls;
#define USERLIST_FAIL(users, name, result, fails, error, parameters)                               \
    if (testing::made_by(caller::users, caller::tool))                                             \
        calls[#name] = each_call_fails<&windows_calls::name, result>(#name, fails, error);
    USERLIST_WINDOWS_CALLS(USERLIST_FAIL)
#undef USERLIST_FAIL
    for (const auto& [name, n] : calls)
        EXPECT_NE(n, 0) << name << " is never called, so never failed";
}

// What a run left beside the list.
int leftovers() {
    return testing::files_like("userlist.txt.new-*");
}

// The list is made new beside the old one and put in its place when the
// run ends: while the run waits for user.bbs, readers see the last list
// whole, and after it nothing of the run's is left.
TEST_F(WindowsRun, ListIsMadeNewAndPutInPlaceAtTheEnd) {
    static std::string seen;
    seen.clear();
    write("userlist.txt", "the old list");
    windows_system().Sleep = [](DWORD ms) {
        clock_ms += ms;
        if (seen.empty())
            seen = read("userlist.txt");
    };
    std::string err;
    EXPECT_EQ(run_here(&err), exit_ok) << err;
    EXPECT_EQ(seen, "the old list");
    EXPECT_EQ(read("userlist.txt"), testing::reference_list(users, std::ssize(users)));
    EXPECT_EQ(leftovers(), 0);
}

// A security descriptor's access list, as SDDL; "" for none.
std::string sddl(PSECURITY_DESCRIPTOR sd) {
    char* text = nullptr;
    if (sd == nullptr || !ConvertSecurityDescriptorToStringSecurityDescriptorA(
                             sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return "";
    std::string s(text);
    LocalFree(text);
    return s;
}

// The access list of a file, as SDDL; "" where it cannot be read.
std::string access_list(const char* name) {
    DWORD needed = 0;
    GetFileSecurityA(name, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<std::uint8_t> sd(needed);
    if (needed == 0 ||
        !GetFileSecurityA(name, DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
        return "";
    return sddl(sd.data());
}

// The new list is made with the old one's access list (what Wine keeps of
// one is only what file modes can say, so the test looks at what the
// layer asks the system for) and its attributes: nobody may read it who
// could not read the last one.
TEST_F(WindowsRun, NewListKeepsTheOldListsAccessListAndAttributes) {
    static std::string asked;
    static decltype(windows_calls::CreateFileW) create = nullptr;
    asked = "none";
    create = saved.CreateFileW;
    write("userlist.txt", "the old list");
    ASSERT_TRUE(SetFileAttributesA("userlist.txt", FILE_ATTRIBUTE_HIDDEN));
    const std::string old = access_list("userlist.txt");
    ASSERT_NE(old, "");
    windows_system().CreateFileW = [](LPCWSTR name, DWORD access, DWORD share,
                                      LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                      DWORD flags, HANDLE model) {
        if (std::wstring_view(name).find(L".new-") != std::wstring_view::npos)
            asked = security != nullptr ? sddl(security->lpSecurityDescriptor) : "";
        return create(name, access, share, security, disposition, flags, model);
    };
    std::string err;
    EXPECT_EQ(run_here(&err), exit_ok) << err;
    windows_system().CreateFileW = saved.CreateFileW;
    EXPECT_EQ(read("userlist.txt"), testing::reference_list(users, std::ssize(users)));
    EXPECT_EQ(asked, old);
    EXPECT_NE(GetFileAttributesA("userlist.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
    SetFileAttributesA("userlist.txt", FILE_ATTRIBUTE_NORMAL);
}

// A reader that holds the list without delete sharing (a viewer, a web
// server) keeps it from being replaced: the whole new list is copied into
// it at the end, and a copy that cannot begin leaves the old list whole.
TEST_F(WindowsRun, ListHeldWithoutDeleteSharingGetsTheWholeNewList) {
    const std::string whole = testing::reference_list(users, std::ssize(users));
    for (const bool truncate_fails : {false, true}) {
        write("userlist.txt", "the old list");
        HANDLE reader =
            CreateFileA("userlist.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        std::string err;
        int status = 0;
        {
            failing<&windows_calls::SetEndOfFile> cut(FALSE, ERROR_DISK_FULL,
                                                      truncate_fails ? 1 : -1);
            status = run_here(&err);
        }
        CloseHandle(reader);
        EXPECT_EQ(status, truncate_fails ? exit_cant_create : exit_ok) << err;
        EXPECT_EQ(read("userlist.txt"), truncate_fails ? "the old list" : whole);
        EXPECT_EQ(leftovers(), 0);
    }
}

} // namespace
} // namespace userlist
