// Host services of PJL over POSIX: volume directories, file operations that
// walk paths with openat and O_NOFOLLOW, the font-directory probe and the
// environment.
#include "pl/pjl_host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

// Keeps PJL file access inside two configurable host directories and answers a few questions about
// the host. Volume operations start from a descriptor that open_root has checked, and those taking
// a relative path reach their target through walk_to_parent, which goes down one directory at a
// time and hands back the last item unopened. Each operation then acts on that item relative to
// the parent descriptor and closes what it opened, except for a stream handed to the caller. The
// volume roots and the device probe are shared by the whole process, so a change affects the calls
// that follow. The font-directory probe works on plain host paths instead and is not tied to a
// volume.
constexpr std::uint32_t root_size = 256;
constexpr const char* default_roots[pjl_volume_count] = {"/tmp/pjl0", "/tmp/pjl1"};
// The starting values repeat default_roots; keep the two in step, or passing a null root to
// pjl_set_volume_root would no longer bring back the starting directory.
char volume_roots[pjl_volume_count][root_size] = {"/tmp/pjl0", "/tmp/pjl1"};
pjl_device_dir_probe_t device_dir_probe = nullptr;

// Counts directory levels including the volume itself, which is depth 0, so the deepest directory
// read is at depth 15. Each level keeps a directory open during the recursion, so this also bounds
// the descriptors in use.
constexpr int search_depth_limit = 16;
// Sizes the leaf buffers, which add one byte for the terminator. pjl_host_relative_path_ok
// enforces the same limit, and the copy in walk_to_parent relies on that.
constexpr std::size_t item_max = 255;

bool volume_ok(int volume) { return volume >= 0 && volume < pjl_volume_count; }

// A volume directory is used only when it is a directory owned by this
// user that nobody else may write to (anyone who can write there can plant
// links or swap entries between our checks and our use).
bool root_acceptable(const struct stat& st)
{
    // Mode 0755 passes, while 0775 is refused because of its group write bit. Reading by others is
    // tolerated.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the volume directory: it must be acceptable and not a link.
int open_root(int volume)
{
    if (!volume_ok(volume))
        return -1;
    // With O_NOFOLLOW the open fails when the last component of the root is a link; links in
    // earlier components are still resolved by the system.
    const int fd = ::open(volume_roots[volume], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The check reads the open descriptor, not the name, so it describes the very directory that
    // callers go on to use even if the name is changed meanwhile.
    if (::fstat(fd, &st) != 0 || !root_acceptable(st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Walks `rel` from the volume directory to the directory holding its last
// item, never following links.  Returns that directory's descriptor (the
// caller closes it) with the last item in `leaf` (empty when `rel` names the
// volume itself), or -1.
int walk_to_parent(int volume, const char* rel, char leaf[item_max + 1])
{
    leaf[0] = '\0';
    // Must come before any copying: it guarantees that items fit in leaf and that no "." or ".."
    // item reaches openat.
    if (!pjl_host_relative_path_ok(rel))
        return -1;
    int fd = open_root(volume);
    if (fd < 0)
        return -1;
    const char* p = rel;
    for (;;) {
        while (*p == '/')
            ++p;
        // Reached only for an empty path, since a leading "/" was refused and later rounds start
        // on an item. The caller then gets the volume descriptor and an empty leaf.
        if (*p == '\0')
            return fd;
        const char* end = p;
        while (*end != '\0' && *end != '/')
            ++end;
        const std::size_t len = static_cast<std::size_t>(end - p);
        std::memcpy(leaf, p, len);
        leaf[len] = '\0';
        // Trailing slashes are skipped before deciding whether this item is the last, so "a/b/"
        // gives the parent "a" and the leaf "b", just as "a/b" does.
        const char* next = end;
        while (*next == '/')
            ++next;
        if (*next == '\0')
            return fd;   // `leaf` is the last item
        // The child is opened relative to fd, so fd can be closed only afterwards. For "a/b/c" the
        // walk opens the volume, "a" and "b", holds only "b" at the end, and leaves "c" in leaf.
        const int sub = ::openat(fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (sub < 0)
            return -1;
        fd = sub;
        leaf[0] = '\0';
        p = next;
    }
}

// Opens the directory named by `rel` (the volume itself when empty).
int open_dir(int volume, const char* rel)
{
    char leaf[item_max + 1];
    const int parent = walk_to_parent(volume, rel, leaf);
    // Covers two cases: -1 from a failed walk, and the volume's own descriptor, which is already
    // the directory asked for.
    if (parent < 0 || leaf[0] == '\0')
        return parent;
    const int fd = ::openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent);
    return fd;
}

// Besides names such as "x.", this matches "." and "..", which keeps search_dir from descending
// into itself or climbing to its parent.
bool ends_in_dot(const char* name)
{
    const std::size_t n = std::strlen(name);
    return n > 0 && name[n - 1] == '.';
}

// One level of the search; `rel` holds the path of `dirfd` (length `rel_len`).
void search_dir(int dirfd, char* rel, std::size_t rel_len, std::size_t rel_size, const char* name,
                char* result, std::uint32_t result_size, int depth, int* found)
{
    // On success the stream owns dirfd and closedir releases it; on failure the descriptor is
    // still ours and must be closed here.
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
        ::close(dirfd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const char* item = entry->d_name;
        if (ends_in_dot(item))
            continue;
        struct stat st;
        // Links are examined as links, so they count as neither directory nor regular file below
        // and are passed over.
        if (::fstatat(::dirfd(dir), item, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::size_t item_len = std::strlen(item);
        const std::size_t sep = rel_len > 0 ? 1 : 0;
        // The sum counts the separator, which is absent at the top level, and the terminator. With
        // rel "fonts" and item "a.bin" it is 5 + 1 + 5 + 1 = 12 bytes, and new_len becomes 11.
        if (rel_len + sep + item_len + 1 > rel_size)
            continue;   // too deep a name to express: skipped
        if (sep)
            rel[rel_len] = '/';
        std::memcpy(rel + rel_len + sep, item, item_len + 1);
        const std::size_t new_len = rel_len + sep + item_len;
        if (S_ISDIR(st.st_mode)) {
            if (depth + 1 < search_depth_limit) {
                const int sub = ::openat(::dirfd(dir), item, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                // The callee takes over sub and closes it. It extends the same rel buffer and cuts
                // it back to new_len after each entry it appends.
                if (sub >= 0)
                    search_dir(sub, rel, new_len, rel_size, name, result, result_size, depth + 1, found);
            }
        } else if (S_ISREG(st.st_mode) && std::strcmp(item, name) == 0 && new_len < result_size) {
            // The strict comparison with result_size leaves room for the terminator. The scan goes
            // on after a match, so a later one overwrites this one, and a match too long for the
            // buffer leaves the earlier result in place.
            std::memcpy(result, rel, new_len + 1);
            *found = 1;
        }
        // Cuts the path back to this directory, so that the next entry is appended to the right
        // prefix.
        rel[rel_len] = '\0';
    }
    ::closedir(dir);
}

}  // namespace

const char* pjl_volume_root(int volume)
{
    return volume_ok(volume) ? volume_roots[volume] : "";
}

// Only the form of the name is checked here; whether the directory exists and is acceptable is
// tested each time the volume is opened. A name of 255 bytes is the longest that fits with its
// terminator.
int pjl_set_volume_root(int volume, const char* root)
{
    if (!volume_ok(volume))
        return -1;
    if (!root)
        root = default_roots[volume];
    const std::size_t n = std::strlen(root);
    if (n == 0 || n >= root_size || root[0] != '/')
        return -1;
    std::memcpy(volume_roots[volume], root, n + 1);
    return 0;
}

int pjl_host_volume_state(int volume)
{
    if (!volume_ok(volume))
        return -1;
    struct stat st;
    // Uses lstat so that a link in place of the directory is seen as a link and reported as -1,
    // not judged by its target.
    if (::lstat(volume_roots[volume], &st) != 0)
        return errno == ENOENT ? 0 : -1;
    return root_acceptable(st) ? 1 : -1;
}

bool pjl_host_relative_path_ok(const char* rel)
{
    if (!rel || rel[0] == '/')
        return false;
    const char* p = rel;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end != '\0' && *end != '/')
            ++end;
        const std::size_t len = static_cast<std::size_t>(end - p);
        if (len > item_max)
            return false;
        // Only the exact items "." and ".." are refused, so "a/../b" fails while "..." and ".x"
        // pass.
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p = end;
    }
    return true;
}

int pjl_host_volume_init(int volume)
{
    if (!volume_ok(volume))
        return -1;
    // An existing entry is no error yet, since open_root below decides whether it is an acceptable
    // directory. Its mode is left as it was.
    if (::mkdir(volume_roots[volume], 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = open_root(volume);
    if (fd < 0)
        return -1;
    ::close(fd);
    return 0;
}

int pjl_host_mkdir(int volume, const char* rel)
{
    char leaf[item_max + 1];
    const int parent = walk_to_parent(volume, rel, leaf);
    if (parent < 0)
        return -1;
    // An empty leaf means the volume itself and fails, as does a name that already exists. Missing
    // parent directories are not created, because the walk has to open them.
    const int code = leaf[0] != '\0' && ::mkdirat(parent, leaf, 0700) == 0 ? 0 : -1;
    ::close(parent);
    return code;
}

int pjl_host_unlink(int volume, const char* rel)
{
    char leaf[item_max + 1];
    const int parent = walk_to_parent(volume, rel, leaf);
    if (parent < 0)
        return -1;
    struct stat st;
    int code = -1;
    // The type is checked first so that a link is left in place and reported as -1 instead of
    // being removed.
    if (leaf[0] != '\0' && ::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        code = ::unlinkat(parent, leaf, 0) == 0 ? 0 : -1;
    ::close(parent);
    return code;
}

int pjl_host_open_write(int volume, const char* rel, bool append, std::FILE** file)
{
    *file = nullptr;
    char leaf[item_max + 1];
    const int parent = walk_to_parent(volume, rel, leaf);
    if (parent < 0)
        return pjl_host_open_failed;
    if (leaf[0] == '\0') {
        ::close(parent);
        return pjl_host_open_failed;
    }
    // Stays at this value when the name is absent and also when appending to an existing file;
    // only a removal below changes it.
    int result = pjl_host_opened;
    struct stat st;
    if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            ::close(parent);
            return pjl_host_open_refused;
        }
        if (!append) {
            // Replace rather than truncate in place: the new file is created
            // exclusively below, so nothing planted meanwhile is opened.
            if (::unlinkat(parent, leaf, 0) != 0) {
                ::close(parent);
                return pjl_host_open_failed;
            }
            result = pjl_host_opened_replacing;
        }
    }
    // Append mode opens whatever now has the name, so O_NONBLOCK keeps a pipe put there after the
    // check from stalling the open. Replacing uses O_EXCL, which fails if the name exists again,
    // even as a link.
    const int flags = append ? O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
                             : O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(parent, leaf, flags, 0600);
    ::close(parent);
    if (fd < 0)
        return errno == ELOOP ? pjl_host_open_refused : pjl_host_open_failed;
    // A file with a second name may be a hard link planted from outside the
    // volume: appending to it would write there.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        ::close(fd);
        return pjl_host_open_refused;
    }
    // Once fdopen succeeds the stream owns fd, and the caller's fclose releases both.
    std::FILE* f = ::fdopen(fd, append ? "ab" : "wb");
    if (!f) {
        ::close(fd);
        return pjl_host_open_failed;
    }
    *file = f;
    return result;
}

std::FILE* pjl_host_open_read(int volume, const char* rel, std::int64_t* size, bool* refused)
{
    *size = 0;
    if (refused)
        *refused = false;
    char leaf[item_max + 1];
    const int parent = walk_to_parent(volume, rel, leaf);
    if (parent < 0)
        return nullptr;
    if (leaf[0] == '\0') {
        ::close(parent);
        return nullptr;
    }
    // O_NONBLOCK lets the open return at once on a pipe without a writer, so that the type check
    // below can refuse it.
    const int fd = ::openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(parent);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (refused)
            *refused = true;
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    *size = static_cast<std::int64_t>(st.st_size);
    return f;
}

int pjl_host_list_dir(int volume, const char* rel, void (*entry)(void* data, const char* name), void* data)
{
    const int fd = open_dir(volume, rel);
    if (fd < 0)
        return -1;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -1;
    }
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // The name lies in the directory stream's storage and may be overwritten by the next
        // readdir, so a callback that needs it later must copy it. Subdirectories and links are
        // reported as well as files.
        entry(data, e->d_name);
    }
    ::closedir(dir);
    return 0;
}

int pjl_host_search(int volume, const char* name, char* result, std::uint32_t result_size)
{
    // Cleared before the other checks, so a failed search leaves an empty text whenever the buffer
    // has any room.
    if (result_size > 0)
        result[0] = '\0';
    if (!name || name[0] == '\0' || result_size == 0)
        return 0;
    const int fd = open_root(volume);
    if (fd < 0)
        return 0;
    char rel[pjl_host_path_size];
    rel[0] = '\0';
    int found = 0;
    search_dir(fd, rel, 0, sizeof rel, name, result, result_size, 0, &found);
    return found;
}

int pjl_host_dir_has_files(const char* pattern)
{
    if (!pattern || pattern[0] == '\0')
        return 0;
    // Device names never reach the host file system; without an installed probe they count as
    // holding no files.
    if (pattern[0] == '%')
        return device_dir_probe ? device_dir_probe(pattern) : 0;
    const char* slash = std::strrchr(pattern, '/');
    char dirname[pjl_host_path_size];
    const char* prefix;
    if (slash) {
        // The slash stays in the directory part, so "/fonts/ab" splits into "/fonts/" (n = 7) and
        // the prefix "ab", and a file directly under "/" still gets "/" as its directory. A
        // pattern ending in "/" has an empty prefix, which matches any name.
        const std::size_t n = static_cast<std::size_t>(slash - pattern) + 1;
        if (n >= sizeof dirname)
            return 0;
        std::memcpy(dirname, pattern, n);
        dirname[n] = '\0';
        prefix = slash + 1;
    } else {
        std::strcpy(dirname, ".");
        prefix = pattern;
    }
    DIR* dir = ::opendir(dirname);
    if (!dir)
        return 0;
    const std::size_t prefix_len = std::strlen(prefix);
    int found = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (std::strncmp(e->d_name, prefix, prefix_len) != 0)
            continue;
        struct stat st;
        // Unlike the volume operations, this follows links, so a link to a regular file counts as
        // a file.
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            found = 1;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void pjl_set_device_dir_probe(pjl_device_dir_probe_t probe)
{
    // Replaces any earlier probe; null removes it, and device patterns then yield 0 again.
    device_dir_probe = probe;
}

const char* pjl_host_getenv(const char* name)
{
    // The text belongs to the process environment: the caller must not free it, and a later change
    // to the environment may invalidate it.
    return std::getenv(name);
}

}  // namespace corvane
