// The persistent cache: item files named by type and key digest, and the
// index file rewritten on every insertion and query.  See
// persistent_cache.h for the formats and the directory rules.
#include "base/platform/persistent_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/core/diag.h"
#include "base/platform/kp_file_name.h"
#include "base/platform/kp_unix.h"
#include "base/stream/filter_md5.h"

namespace corvane {

namespace {

// Longest directory or file name the cache builds, with its terminator.
constexpr std::uint32_t name_size = 4096;
constexpr char index_name[] = "kq_cache";
constexpr char index_header[] = "# Talvery persistent cache index table\n";
constexpr char home_cache_name[] = ".corvane-cache";
constexpr int item_name_length = 35;
constexpr int index_line_max = 255;

#define PCACHE_MESSAGE(...)                                                                   \
    do {                                                                                      \
        dprintf_file_and_line(__FILE__, __LINE__);                                            \
        errprintf_nomem(__VA_ARGS__);                                                         \
    } while (0)

// One item as an operation sees it.
struct cache_entry {
    int type;
    const std::uint8_t* key;
    int key_length;
    std::uint8_t digest[16];
    char name[item_name_length + 1];
    unsigned long last_used;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte of two digits; 255 when either is not a lower-case hex digit.
std::uint8_t hex_byte(const char* p) {
    const int hi = hex_value(p[0]), lo = hex_value(p[1]);
    return hi < 0 || lo < 0 ? 255 : static_cast<std::uint8_t>(hi * 16 + lo);
}

void read_item_name(const char* name, int* type, std::uint8_t digest[16]) {
    *type = hex_byte(name);
    for (int i = 0; i < 16; ++i) digest[i] = hex_byte(name + 3 + 2 * i);
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// prefix + name into buffer; -1 with the message (a format taking the code)
// when it cannot be formed.
int combine(const char* prefix, const char* name, char* buffer, const char* message) {
    std::uint32_t size = name_size;
    const int code = kp_file_name_combine(prefix, static_cast<std::uint32_t>(std::strlen(prefix)),
                                          name, static_cast<std::uint32_t>(std::strlen(name)),
                                          true, buffer, &size);
    if (code != kp_combine_success) {
        dprintf_file_and_line(__FILE__, __LINE__);
        errprintf_nomem(message, code);
        return -1;
    }
    return 0;
}

// Creates the directory (0700) when it is missing; refuses anything that is
// not a directory owned by the user (a symbolic link in particular).
int prepare_directory(const char* dir) {
    const char* path = dir[0] ? dir : ".";
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        PCACHE_MESSAGE("pcache: unable to create the directory '%s'\n", path);
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        PCACHE_MESSAGE("pcache: refusing '%s': not a directory owned by the user\n", path);
        return -1;
    }
    return 0;
}

// Opens a file of the cache for writing: created with permissions 0600 (or
// truncated when it is a plain file of the user's), never through a link.
std::FILE* create_private(const char* path, const char* mode) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

std::FILE* open_for_reading(const char* path, const char* mode) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// The files of one operation: the index read, the index written, and names.
struct cache_session {
    char dir[name_size];
    char index[name_size];
    char temp_index[name_size + 1];
    char item[name_size];
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
};

// The common start: directory, index names, both index files, the entry.
int begin(cache_session& s, cache_entry& e, int type, const std::uint8_t* key, int key_length) {
    if (key_length < 0 || (key_length > 0 && !key)) return -1;
    if (kp_cache_directory(s.dir, sizeof s.dir) < 0) {
        PCACHE_MESSAGE("pcache: no cache directory\n");
        return -1;
    }
    if (prepare_directory(s.dir) < 0) return -1;
    if (combine(s.dir, index_name, s.index,
                "pcache: file_name_combine for indexfilename failed with code %d\n") < 0) return -1;
    std::snprintf(s.temp_index, sizeof s.temp_index, "%s+", s.index);
    s.in = open_for_reading(s.index, "r");
    if (!s.in) {
        PCACHE_MESSAGE("pcache: unable to open '%s'\n", s.index);
        return -1;
    }
    s.out = create_private(s.temp_index, "w");
    if (!s.out) {
        PCACHE_MESSAGE("pcache: unable to open '%s'\n", s.temp_index);
        std::fclose(s.in);
        s.in = nullptr;
        return -1;
    }
    std::fputs(index_header, s.out);

    e.type = type;
    e.key = key;
    e.key_length = key_length;
    kq_md5_state md5;
    kq_md5_init(&md5);
    if (key_length > 0) kq_md5_append(&md5, key, key_length);
    kq_md5_finish(&md5, e.digest);
    e.last_used = static_cast<unsigned long>(std::time(nullptr));
    kp_cache_item_name(type, e.digest, e.name);
    if (combine(s.dir, e.name, s.item,
                "pcache: file_name_combine failed on cache item filename with code %d\n") < 0) return -1;
    return 0;
}

// Abandons the operation: the old index stays, the new one is removed.
void abandon(cache_session& s) {
    if (s.in) std::fclose(s.in);
    s.in = nullptr;
    if (s.out) {
        std::fclose(s.out);
        s.out = nullptr;
        unlink(s.temp_index);
    }
}

// Copies the old index into the new one.  With `replace` the line of the
// entry's digest becomes the entry (appended when there is none).  Reading
// stops at the first line that is not a valid "name number" line.
void copy_index(cache_session& s, const cache_entry& e, bool replace) {
    char line[index_line_max + 2];
    bool written = false;
    while (std::fgets(line, sizeof line, s.in)) {
        const std::size_t len = std::strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') break;   // over-long line
        if (line[0] == '#') continue;
        char name[index_line_max + 1];
        unsigned long last_used = 0;
        if (std::sscanf(line, "%255s %lu", name, &last_used) != 2 ||
            std::strlen(name) != item_name_length)
            break;
        int type;
        std::uint8_t digest[16];
        read_item_name(name, &type, digest);
        if (replace && std::memcmp(digest, e.digest, 16) == 0) {
            // One line per digest, whatever the old index held.
            if (!written) std::fprintf(s.out, "%s %lu\n", e.name, e.last_used);
            written = true;
            continue;
        }
        std::fprintf(s.out, "%s %lu\n", name, last_used);
    }
    if (replace && !written) std::fprintf(s.out, "%s %lu\n", e.name, e.last_used);
}

// Closes both files and puts the new index in place of the old: 0 or -1.
int finish(cache_session& s) {
    std::fclose(s.in);
    s.in = nullptr;
    const bool bad = std::ferror(s.out) != 0;
    const int closed = std::fclose(s.out);
    s.out = nullptr;
    if (bad || closed != 0 || std::rename(s.temp_index, s.index) != 0) {
        PCACHE_MESSAGE("pcache: unable to write '%s'\n", s.temp_index);
        unlink(s.temp_index);
        return -1;
    }
    return 0;
}

int write_item(const char* path, const cache_entry& e, const std::uint8_t* data,
               int data_length) {
    std::FILE* f = create_private(path, "wb");
    if (!f) return -1;
    std::uint8_t head[5] = {0};
    store_le32(head + 1, static_cast<std::uint32_t>(e.key_length));
    std::uint8_t dlen[4];
    store_le32(dlen, static_cast<std::uint32_t>(data_length));
    const auto n = [](int v) { return static_cast<std::size_t>(v); };
    bool ok = std::fwrite(head, 1, 5, f) == 5 &&
              (e.key_length == 0 || std::fwrite(e.key, 1, n(e.key_length), f) == n(e.key_length)) &&
              std::fwrite(dlen, 1, 4, f) == 4 &&
              (data_length == 0 || std::fwrite(data, 1, n(data_length), f) == n(data_length));
    ok = std::fflush(f) == 0 && ok && !std::ferror(f);
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        unlink(path);
        return -1;
    }
    return 0;
}

// Reads an item: the bytes read (the data in *data), or -1 for a miss.
int read_item(const char* path, const cache_entry& e, void** data, kp_cache_alloc_proc alloc,
              void* client_data) {
    std::FILE* f = open_for_reading(path, "rb");
    if (!f) return -1;
    int result = -1;
    struct stat st;
    std::uint8_t head[5];
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && std::fread(head, 1, 5, f) == 5 &&
        head[0] == 0 && load_le32(head + 1) == static_cast<std::uint32_t>(e.key_length)) {
        // Compare the key a piece at a time.
        bool same = true;
        std::uint8_t piece[256];
        for (int done = 0; same && done < e.key_length;) {
            const int n = e.key_length - done < 256 ? e.key_length - done : 256;
            same = std::fread(piece, 1, static_cast<std::size_t>(n), f) ==
                       static_cast<std::size_t>(n) &&
                   std::memcmp(piece, e.key + done, static_cast<std::size_t>(n)) == 0;
            done += n;
        }
        std::uint8_t dlen[4];
        if (same && std::fread(dlen, 1, 4, f) == 4) {
            // Never more than the file holds, whatever the length says.
            const std::int64_t present =
                static_cast<std::int64_t>(st.st_size) - 9 - e.key_length;
            std::int64_t length = load_le32(dlen);
            if (length > present) length = present < 0 ? 0 : present;
            if (length <= 0x7fffffff) {
                void* buffer = alloc ? alloc(client_data, static_cast<int>(length)) : nullptr;
                if (!buffer) {
                    PCACHE_MESSAGE("pcache: couldn't allocate buffer for file data!\n");
                } else {
                    result = static_cast<int>(
                        std::fread(buffer, 1, static_cast<std::size_t>(length), f));
                    *data = buffer;
                }
            }
        }
    }
    std::fclose(f);
    return result;
}

}  // namespace

void kp_cache_item_name(int type, const std::uint8_t digest[16], char name[36]) {
    static const char hex[] = "0123456789abcdef";
    name[0] = hex[(type >> 4) & 15];
    name[1] = hex[type & 15];
    name[2] = '.';
    for (int i = 0; i < 16; ++i) {
        name[3 + 2 * i] = hex[digest[i] >> 4];
        name[4 + 2 * i] = hex[digest[i] & 15];
    }
    name[35] = 0;
}

int kp_cache_directory(char* buffer, std::uint32_t size) {
    char value[name_size];
    int vsize = sizeof value;
    const int found = kp_getenv("KQ_CACHE_DIR", value, &vsize);
    if (found < 0) return -1;
    char home[name_size];
    int hsize = sizeof home;
    const bool have_home = kp_getenv("HOME", home, &hsize) == 0;
    char result[name_size];
    if (found == 1) {
        // Unset: a directory of its own under HOME.
        if (!have_home) return -1;
        if (combine(home, home_cache_name, result,
                    "pcache: file_name_combine failed on the cache directory with code %d\n") < 0) return -1;
    } else if (value[0] == '~' && have_home) {
        // "~" and "~/" stand for HOME.
        const char* rest = value + 1;
        if (*rest == '/') ++rest;
        std::uint32_t rsize = sizeof result;
        const int code = kp_file_name_combine(home, static_cast<std::uint32_t>(std::strlen(home)),
                                              rest, static_cast<std::uint32_t>(std::strlen(rest)),
                                              false, result, &rsize);
        if (code != kp_combine_success) {
            PCACHE_MESSAGE("file_name_combine failed with code %d\n", code);
            std::strcpy(result, value);
        }
    } else {
        std::strcpy(result, value);
    }
    const std::size_t len = std::strlen(result);
    if (len + 1 > size) return -1;
    std::memcpy(buffer, result, len + 1);
    return 0;
}

int kp_cache_insert(int type, const std::uint8_t* key, int key_length, const std::uint8_t* data,
                    int data_length) {
    if (data_length < 0 || (data_length > 0 && !data)) return -1;
    cache_session s;
    cache_entry e{};
    if (begin(s, e, type, key, key_length) < 0) {
        abandon(s);
        return -1;
    }
    if (write_item(s.item, e, data, data_length) < 0) {
        // The item is not there: the index must not list it.
        PCACHE_MESSAGE("pcache: unable to write the cache item '%s'\n", s.item);
        abandon(s);
        return -1;
    }
    copy_index(s, e, true);
    return finish(s);
}

int kp_cache_query(int type, const std::uint8_t* key, int key_length, void** data,
                   kp_cache_alloc_proc alloc, void* client_data) {
    if (data) *data = nullptr;
    if (!data) return -1;
    cache_session s;
    cache_entry e{};
    if (begin(s, e, type, key, key_length) < 0) {
        abandon(s);
        return -1;
    }
    const int length = read_item(s.item, e, data, alloc, client_data);
    copy_index(s, e, length >= 0);
    // The data of a hit is the caller's even when the index cannot be
    // rewritten.
    finish(s);
    return length;
}

}  // namespace corvane
