// The PJL file system: name conversion, the checks made before every
// operation, the FS commands and the named resources.
#include "pl/pjl_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/core/diag.h"
#include "pl/pjl_host.h"
#include "pl/pjl_parser.h"

namespace corvane {

namespace {

// Splits a host path into its volume and the path inside it.  The path must
// be a volume directory followed by its end or by "/", and the rest must be
// an acceptable relative path.
bool split_volume_path(const char* path, int* volume, const char** rel)
{
    for (int v = 0; v < pjl_volume_count; ++v) {
        const char* root = pjl_volume_root(v);
        const std::size_t n = std::strlen(root);
        // An empty root is a prefix of every path, so without the length test it would claim them
        // all.
        if (n == 0 || std::strncmp(path, root, n) != 0)
            continue;
        const char* rest = path + n;
        // The match must end at an item boundary: with root "/v/p0", the path "/v/p0x" made from
        // "0:x" lies beside the volume, not in it. The other root may still fit, so the loop goes
        // on.
        if (*rest != '\0' && *rest != '/')
            continue;
        // "0:" and "0:\" both leave an empty rest, which stands for the volume itself. The rest
        // points into the caller's path and is valid only as long as that buffer.
        while (*rest == '/')
            ++rest;
        if (!pjl_host_relative_path_ok(rest))
            return false;
        *volume = v;
        *rel = rest;
        return true;
    }
    return false;
}

void illegal_path(pjl_state* state, const char* path, const char* name)
{
    // A failed conversion leaves the path empty; the message then shows the name as it was given.
    errprintf(state->mem, "illegal path name %s\n", path[0] != '\0' ? path : name);
}

// Converts and checks a PJL name; with `check_busy` also refuses while a
// download runs or the disk is locked.  `path` holds pjl_host_path_size bytes.
bool resolve(pjl_state* state, const char* name, char* path, int* volume, const char** rel, bool check_busy)
{
    // The result is not tested here because an empty path already tells of the failure in both
    // branches below.
    pjl_parsed_filename_to_string(path, pjl_host_path_size, name);
    if (check_busy) {
        if (path[0] == '\0') {
            illegal_path(state, path, name);
            return false;
        }
        // The check writes its own message for a path outside the volumes; a running download or a
        // locked disk is refused without one.
        if (pjl_verify_file_operation(state, path) < 0)
            return false;
        if (!split_volume_path(path, volume, rel))
            return false;
    } else if (path[0] == '\0' || !split_volume_path(path, volume, rel)) {
        illegal_path(state, path, name);
        return false;
    }
    // A volume directory that others may write to is no volume.
    if (pjl_host_volume_state(*volume) < 0) {
        illegal_path(state, path, name);
        return false;
    }
    return true;
}

// What the listing callback needs, passed through its void pointer. Both members are borrowed from
// pjl_fsdirlist's frame.
struct dirlist_data {
    pjl_state* state;
    const char* path;
};

void dirlist_entry(void* data, const char* item)
{
    const dirlist_data* d = static_cast<const dirlist_data*>(data);
    errprintf(d->state->mem, "%s/%s\n", d->path, item);
}

}  // namespace

// With volume 0 on "/v0", the name "0:\fonts\a.ttf" in its quotes becomes "/v0/fonts/a.ttf". Items
// such as ".." pass through unchanged; split_volume_path judges them later.
int pjl_parsed_filename_to_string(char* out, std::uint32_t out_size, const char* name)
{
    if (out_size == 0)
        return -1;
    out[0] = '\0';
    // The length test stands before the reads of name[1] and name[2], and the digit test keeps the
    // volume index at 0 or 1.
    if (!name || name[0] != '"' || std::strlen(name) <= 2 || (name[1] != '0' && name[1] != '1') || name[2] != ':')
        return -1;
    const char* root = pjl_volume_root(name[1] - '0');
    std::size_t n = std::strlen(root);
    if (n >= out_size)
        return -1;
    std::memcpy(out, root, n);
    for (const char* p = name + 3; *p != '\0'; ++p) {
        if (*p == '"')
            continue;
        // One byte stays free for the terminator. The output is emptied on overflow because a path
        // cut short could name a different file.
        if (n + 1 >= out_size) {
            out[0] = '\0';
            return -1;
        }
        out[n++] = *p == '\\' ? '/' : *p;
    }
    out[n] = '\0';
    return 0;
}

int pjl_verify_file_operation(pjl_state* state, const char* path)
{
    int volume;
    const char* rel;
    if (!split_volume_path(path, &volume, &rel)) {
        errprintf(state->mem, "illegal path name %s\n", path);
        return -1;
    }
    // bytes_to_write can be nonzero with no open file, while the data of a refused download is
    // being skipped, so both are tested.
    if (state->bytes_to_write != 0 || state->fp)
        return -1;
    const char* lock = pjl_get_envvar(state, "disklock");
    if (lock && pjl_compare(lock, "on") == 0)
        return -1;
    return 0;
}

int pjl_parse_size(const char* text, std::int64_t* size)
{
    *size = 0;
    if (!text || text[0] < '0' || text[0] > '9')
        return -1;
    std::int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps the value at 2147483647 or less before the next
        // multiplication, so the 64-bit sum cannot overflow however long the text is.
        if (value > 0x7fffffff)
            return -1;
    }
    *size = value;
    return 0;
}

std::FILE* pjl_setup_file_for_writing(pjl_state* state, const char* name, std::int64_t size, bool append)
{
    char path[pjl_host_path_size];
    int volume;
    const char* rel;
    if (!resolve(state, name, path, &volume, &rel, true))
        return nullptr;
    // The size is judged before the open, so a refused download leaves an existing file as it was.
    if (size < 0 || size > pjl_fs_max_file_size) {
        errprintf(state->mem, "warning file size %lld refused for %s\n", static_cast<long long>(size), path);
        return nullptr;
    }
    std::FILE* file = nullptr;
    const int code = pjl_host_open_write(volume, rel, append, &file);
    // A refusal by the host layer is tested ahead of other failures so that it is reported as an
    // illegal path.
    if (code == pjl_host_open_refused) {
        illegal_path(state, path, name);
        return nullptr;
    }
    if (code < 0 || !file) {
        errprintf(state->mem, "warning file open for writing failed\n");
        return nullptr;
    }
    if (code == pjl_host_opened_replacing)
        errprintf(state->mem, "warning file exists overwriting %s\n", path);
    return file;
}

int pjl_fsdirlist(pjl_state* state, const char* name, int /*entry*/, int /*count*/)
{
    char path[pjl_host_path_size];
    int volume;
    const char* rel;
    if (!resolve(state, name, path, &volume, &rel, false))
        return -1;
    // Print the directory's path without trailing separators.
    std::size_t n = std::strlen(path);
    // rel points into path, so "fonts/" is shortened along with it. For a bare volume rel sits on
    // the old terminator and stays empty.
    while (n > 1 && path[n - 1] == '/')
        path[--n] = '\0';
    dirlist_data data{state, path};
    return pjl_host_list_dir(volume, rel, dirlist_entry, &data);
}

int pjl_fsmkdir(pjl_state* state, const char* name)
{
    char path[pjl_host_path_size];
    int volume;
    const char* rel;
    if (!resolve(state, name, path, &volume, &rel, true))
        return -1;
    return pjl_host_mkdir(volume, rel);
}

int pjl_fsinit(pjl_state* state, const char* name)
{
    char path[pjl_host_path_size];
    int volume;
    const char* rel;
    if (!resolve(state, name, path, &volume, &rel, true))
        return -1;
    // Only the volume itself can be initialised: "0:" and "0:\" pass, "0:\d" does not.
    if (rel[0] != '\0') {
        illegal_path(state, path, name);
        return -1;
    }
    return pjl_host_volume_init(volume);
}

int pjl_fsdelete(pjl_state* state, const char* name)
{
    char path[pjl_host_path_size];
    int volume;
    const char* rel;
    if (!resolve(state, name, path, &volume, &rel, true))
        return -1;
    return pjl_host_unlink(volume, rel);
}

int pjl_fsquery(pjl_state*) { return -1; }
int pjl_fsupload(pjl_state*) { return -1; }

int pjl_search_for_file(pjl_state*, int volume, const char* name, char* result, std::uint32_t result_size)
{
    return pjl_host_search(volume, name, result, result_size);
}

std::FILE* get_fp(pjl_state* state, const char* name, std::int64_t* size)
{
    *size = 0;
    char rel[pjl_host_path_size];
    for (int volume = 0; volume < pjl_volume_count; ++volume) {
        if (pjl_host_volume_state(volume) < 0) {
            errprintf(state->mem, "illegal path name %s\n", pjl_volume_root(volume));
            continue;
        }
        if (pjl_search_for_file(state, volume, name, rel, sizeof rel)) {
            bool refused = false;
            std::FILE* file = pjl_host_open_read(volume, rel, size, &refused);
            if (refused)
                errprintf(state->mem, "illegal path name %s/%s\n", pjl_volume_root(volume), rel);
            // The first volume that holds the name decides, even when its file cannot be opened;
            // volume 1 is not tried then.
            return file;
        }
    }
    return nullptr;
}

long pjl_get_named_resource_size(pjl_state* state, const char* name)
{
    std::int64_t size = 0;
    std::FILE* file = get_fp(state, name, &size);
    if (!file)
        return 0;
    std::fclose(file);
    // An empty file gives 0 as well, so callers cannot tell it from an absent one. The limit is
    // tested before the value is narrowed to long.
    return size > pjl_fs_max_file_size ? 0 : static_cast<long>(size);
}

int pjl_get_named_resource(pjl_state* state, const char* name, std::uint8_t* buffer, long buffer_size)
{
    std::int64_t size = 0;
    std::FILE* file = get_fp(state, name, &size);
    if (!file)
        return 0;
    int code = 0;
    // The size is taken from this open, not from an earlier size query, so a file that has grown
    // since cannot overrun the buffer. A null buffer is accepted for an empty file.
    if (size > pjl_fs_max_file_size || buffer_size < 0 || size > buffer_size || (size > 0 && !buffer)) {
        code = -1;
    } else if (size > 0) {
        const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file);
        if (got != static_cast<std::size_t>(size))
            code = -1;
    }
    std::fclose(file);
    return code;
}

}  // namespace corvane
