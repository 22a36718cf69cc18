// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace tessra_test {

// Reads the links under /proc/self/fd into a map keyed by descriptor number; if the directory
// cannot be opened, the map is empty.
Descriptors open_descriptors() {
    Descriptors fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // Listing opens a descriptor of its own, which must not be counted.
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminator, hence the explicit length; an unreadable link still counts,
        // as "?".
        fds[static_cast<int>(fd)] = n >= 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(dir);
    return fds;
}

} // namespace tessra_test
