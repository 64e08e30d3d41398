// SPDX-License-Identifier: MIT
// version_info EXE VERSION: EXE's properties show VERSION as its file and
// product version, its name and copyright, and its manifest declares the
// supported systems and long paths. Prints what it found; exits 1 on a
// mismatch.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

// Checks two resources of one executable: the version resource, read through the version API into
// a buffer, and the manifest, found by loading the file as data. Each comparison goes through one
// lambda that prints the value and counts mismatches, so one wrong value does not hide the later
// ones. Only a version resource that cannot be read ends the run early.
static std::wstring wide(const char* s) {
    return std::wstring(s, s + std::strlen(s));
}

// Keeps the low byte of each UTF-16 unit, so the text is exact only up to U+00FF: U+00A9 becomes
// the single byte 0xA9.
static std::string narrow(const wchar_t* s) {
    std::string out;
    for (; *s; ++s)
        out += static_cast<char>(*s);
    return out;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: version_info EXE VERSION\n");
        return 2;
    }
    const std::wstring exe = wide(argv[1]);
    const std::string version = argv[2];
    int failures = 0;
    auto expect = [&](const char* what, const std::string& got, const std::string& want) {
        const bool ok = got == want;
        std::printf("%s: %s%s\n", what, got.c_str(), ok ? "" : "  (wrong)");
        failures += !ok;
    };

    DWORD ignored = 0;
    // A size of 0 means failure and leaves the vector empty, which is tested before the buffer is
    // used.
    std::vector<char> info(GetFileVersionInfoSizeW(exe.c_str(), &ignored));
    if (info.empty() ||
        !GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(info.size()), info.data())) {
        std::printf("%s: no version resource (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    // Looks only in string table 040904B0; a name found only in another table gives "(none)". The
    // value points into info, so narrow copies it.
    auto text = [&](const char* name) {
        void* value = nullptr;
        UINT length = 0;
        const std::wstring key = L"\\StringFileInfo\\040904B0\\" + wide(name);
        if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0)
            return std::string("(none)");
        return narrow(static_cast<const wchar_t*>(value));
    };
    expect("FileVersion", text("FileVersion"), version);
    expect("ProductVersion", text("ProductVersion"), version);
    expect("ProductName", text("ProductName"), "userlist");
    const std::string copyright = text("LegalCopyright");
    // On a mismatch the whole text is printed instead of "yes".
    expect("LegalCopyright names the developers",
           copyright.find("The userlist developers") != std::string::npos ? "yes" : copyright,
           "yes");

    void* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(info.data(), L"\\", &fixed, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* f = static_cast<const VS_FIXEDFILEINFO*>(fixed);
        // High word 1 and low word 2, then high word 3, give "1.2.3"; the fourth part is not
        // compared, so VERSION needs three parts.
        const std::string numbers = std::to_string(HIWORD(f->dwFileVersionMS)) + "." +
                                    std::to_string(LOWORD(f->dwFileVersionMS)) + "." +
                                    std::to_string(HIWORD(f->dwFileVersionLS));
        expect("fixed file version", numbers, version);
    } else {
        expect("fixed file version", "(none)", version);
    }

    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC resource =
        module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
    // Stays empty when the module or resource is not found, so each manifest check below then
    // fails.
    std::string manifest;
    if (resource) {
        const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, resource)));
        // Resource data has no terminating null, so its size is passed.
        manifest.assign(bytes, SizeofResource(module, resource));
    }
    auto has = [&](const char* what) {
        return manifest.find(what) != std::string::npos ? "yes" : "no";
    };
    // A plain text match: attributes in the opening tag do not matter, but spaces around "true"
    // would fail.
    expect("manifest: long paths", has(">true</longPathAware>"), "yes");
    expect("manifest: Windows 10 and 11", has("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), "yes");
    expect("manifest: Windows 7", has("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"), "yes");
    return failures ? 1 : 0;
}
