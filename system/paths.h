// SPDX-License-Identifier: MIT
// Paths as both programs take them apart: a folder and a last name, walked
// one name at a time from there.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace userlist::paths {

#ifdef _WIN32
inline constexpr const char* separators = "/\\";
inline constexpr const char* separator = "\\";
#else
inline constexpr const char* separators = "/";
inline constexpr const char* separator = "/";
#endif

// A path's root: a leading separator, and on Windows a drive's letter with
// the separator after it, if any ("C:x" is x in drive C's current folder,
// "C:\x" x at its root). Its length; 0 for a relative path.
inline std::size_t root_of(std::string_view path) {
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return path.size() > 2 && (path[2] == '\\' || path[2] == '/') ? 3 : 2;
#endif
    const bool leading =
        !path.empty() && std::string_view(separators).find(path[0]) != std::string_view::npos;
    return leading ? 1 : 0;
}

// The folder part and the last name of a path; the folder is "." for a bare
// name, and keeps the root's own separator ("/", "C:\").
inline std::pair<std::string, std::string> split(std::string_view path) {
    const std::size_t root = root_of(path);
    const std::size_t slash = path.find_last_of(separators);
    const std::size_t name_at = std::max(slash == std::string_view::npos ? 0 : slash + 1, root);
    if (name_at == 0)
        return {".", std::string(path)};
    return {std::string(path.substr(0, name_at == root ? root : slash)),
            std::string(path.substr(name_at))};
}

// A name in a folder, with one separator between them.
inline std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || std::string_view(separators).find(path.back()) == std::string_view::npos)
        path += separator;
    return path.append(name);
}

} // namespace userlist::paths
