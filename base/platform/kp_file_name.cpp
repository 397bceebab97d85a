// File-name syntax, name combination and the wildcard directory walker.
//
// Combination works item by item: an item is the text between separators.
// Empty items are dropped, "." items vanish (except as the very first item of
// a result that is otherwise empty), and ".." removes the item written before
// it.  The walker descends one pattern component at a time: the pattern head
// marks how much of the pattern the current depth must match, and a stack of
// open directories remembers the way back.
#include "base/platform/kp_file_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "base/core/string_match.h"
#include "base/memory/memory.h"

namespace corvane {

// --- Syntax ----------------------------------------------------------------

int kp_file_name_root(const char* name, uint32_t length) {
    return length > 0 && name[0] == '/' ? 1 : 0;
}

int kp_file_name_is_absolute(const char* name, uint32_t length) {
    return kp_file_name_root(name, length);
}

int kq_file_name_check_separator(const char* pointer, int length, const char* /*item*/) {
    if (length > 0) return pointer[0] == '/' ? 1 : 0;
    if (length < 0) return pointer[-1] == '/' ? 1 : 0;
    return 0;
}

int kp_file_name_is_parent(const char* item, uint32_t length) {
    return length == 2 && item[0] == '.' && item[1] == '.' ? 1 : 0;
}

int kp_file_name_is_current(const char* item, uint32_t length) {
    return length == 1 && item[0] == '.' ? 1 : 0;
}

const char* kp_file_name_separator() { return "/"; }
const char* kp_file_name_directory_separator() { return "/"; }
const char* kp_file_name_parent() { return ".."; }
const char* kp_file_name_current() { return "."; }
int kp_file_name_is_partent_allowed() { return 1; }
int kp_file_name_is_empty_item_meanful() { return 0; }

// Walks the items from the start while `test` holds; returns the offset where
// the last examined item begins (the failing item, or the last item).
static uint32_t leading_run(const char* name, uint32_t length,
                            int (*test)(const char*, uint32_t)) {
    if (kp_file_name_root(name, length)) return 0;
    uint32_t start = 0;
    for (;;) {
        uint32_t end = start;
        while (end < length && name[end] != '/') ++end;
        if (!test(name + start, end - start) || end >= length) return start;
        start = end + 1;
        if (start >= length) return start;
    }
}

uint32_t kp_file_name_cwds(const char* name, uint32_t length) {
    return leading_run(name, length, kp_file_name_is_current);
}

uint32_t kp_file_name_parents(const char* name, uint32_t length) {
    return leading_run(name, length, kp_file_name_is_parent);
}

// --- Combination -------------------------------------------------------------

namespace {

// The result being built, with its capacity (room for the terminator is kept
// back until the end).
struct name_builder {
    char* buf;
    uint32_t cap;      // bytes available including the terminator
    uint32_t len = 0;
    uint32_t root = 0; // 1 when the result begins with "/"
    bool overflow = false;

    void put(const char* p, uint32_t n) {
        if (overflow) return;
        if (uint64_t(len) + n + 1 > cap) {  // +1: the terminator must fit too
            overflow = true;
            return;
        }
        std::memcpy(buf + len, p, n);
        len += n;
    }
    bool ends_in_separator() const { return len > 0 && buf[len - 1] == '/'; }

    // Start and length of the last item written (without its separator);
    // false when only the root (or nothing) is there.
    bool last_item(uint32_t* start, uint32_t* n) const {
        uint32_t end = len;
        if (end > root && buf[end - 1] == '/') --end;
        if (end <= root) return false;
        uint32_t s = end;
        while (s > root && buf[s - 1] != '/') --s;
        *start = s;
        *n = end - s;
        return true;
    }
};

}  // namespace

// Appends the items of `text` to the builder.  `expect` carries the item that
// the last ".." removed, for the no-sibling rule across the two halves.
// Returns kp_combine_success, kp_combine_cannot, or kp_combine_small_buffer.
// The removed item's bytes stay in the buffer (at *removed, length
// *removed_len) until the next item is written, which is after the check.
static int append_items(name_builder& b, const char* text, uint32_t n, bool no_sibling,
                        bool is_name, uint32_t* removed, uint32_t* removed_len, bool* pending) {
    uint32_t i = 0;
    bool first_item = true;
    while (i < n) {
        uint32_t end = i;
        while (end < n && text[end] != '/') ++end;
        const char* item = text + i;
        const uint32_t ilen = end - i;
        const bool has_sep = end < n;
        i = end + (has_sep ? 1 : 0);
        if (ilen == 0) continue;  // empty items carry no meaning
        if (*pending) {
            // With no-sibling the item after ".." must be the one it removed.
            *pending = false;
            if (ilen != *removed_len || std::memcmp(item, b.buf + *removed, ilen) != 0)
                return kp_combine_cannot;
        }
        if (kp_file_name_is_current(item, ilen)) {
            if (b.len == 0) {
                b.put(item, ilen);
                if (has_sep) b.put("/", 1);
            }
            first_item = false;
            continue;
        }
        if (kp_file_name_is_parent(item, ilen)) {
            if (no_sibling && is_name && first_item) return kp_combine_cannot;
            first_item = false;
            uint32_t s, l;
            const bool have = b.last_item(&s, &l);
            if (have && !kp_file_name_is_parent(b.buf + s, l) &&
                !kp_file_name_is_current(b.buf + s, l)) {
                if (no_sibling) {
                    *removed = s;
                    *removed_len = l;
                    *pending = true;
                }
                b.len = s;
                continue;
            }
            if (b.root) return kp_combine_cannot;
            if (have && kp_file_name_is_current(b.buf + s, l)) b.len = s;  // "./.." is ".."
            b.put(item, ilen);
            if (has_sep) b.put("/", 1);
            continue;
        }
        first_item = false;
        b.put(item, ilen);
        if (has_sep) b.put("/", 1);
    }
    return b.overflow ? kp_combine_small_buffer : kp_combine_success;
}

int kp_file_name_combine(const char* prefix, uint32_t plen, const char* fname, uint32_t flen,
                         bool no_sibling, char* buffer, uint32_t* size) {
    const uint32_t cap = *size;
    if (flen > 0 && fname[0] == '%') {
        // A device-qualified name stands on its own.
        if (uint64_t(flen) + 1 > cap) return kp_combine_small_buffer;
        std::memcpy(buffer, fname, flen);
        buffer[flen] = 0;
        *size = flen;
        return kp_combine_success;
    }
    name_builder b{buffer, cap};
    const bool name_absolute = kp_file_name_root(fname, flen) != 0;
    if (name_absolute || kp_file_name_root(prefix, plen)) {
        b.put("/", 1);
        b.root = 1;
    }
    uint32_t removed = 0, removed_len = 0;
    bool pending = false;
    int code;
    if (!name_absolute) {
        code = append_items(b, prefix, plen, no_sibling, false, &removed, &removed_len, &pending);
        if (code != kp_combine_success) return code;
        if (flen > 0 && b.len > 0 && !b.ends_in_separator()) b.put("/", 1);
    }
    code = append_items(b, fname, flen, no_sibling, true, &removed, &removed_len, &pending);
    if (code != kp_combine_success) return code;
    if (b.len == 0) b.put(".", 1);
    if (b.overflow || b.len + 1 > cap) return kp_combine_small_buffer;
    buffer[b.len] = 0;
    *size = b.len;
    return kp_combine_success;
}

int kp_file_name_reduce(const char* name, uint32_t length, char* buffer, uint32_t* size) {
    return kp_file_name_combine(name, length, "", 0, false, buffer, size);
}

// --- Directory enumeration ---------------------------------------------------

namespace {

struct dirstack_entry {
    dirstack_entry* next;
    DIR* entry;
};

}  // namespace

struct kp_file_enum {
    DIR* dirp;               // the directory being read, or none
    char* pattern;           // zero-terminated copy of the pattern
    char* work;              // kp_enum_path_max + 1 bytes: the path being built
    int32_t worklen;         // length of the directory part in `work`
    dirstack_entry* dstack;  // directories being walked, innermost first
    int32_t patlen;
    int32_t pathead;         // end of the pattern part matched at this depth
    int first_time;
    kq_memory_t* memory;
};

kp_file_enum* kp_enumerate_files_init(const char* pat, uint32_t patlen, kq_memory_t* mem) {
    if (patlen > kp_enum_path_max) return nullptr;
    if (std::memchr(pat, 0, patlen) != nullptr) return nullptr;
    auto* pfen = static_cast<kp_file_enum*>(
        kq_alloc_bytes(mem, sizeof(kp_file_enum), "kp_enumerate_files"));
    if (!pfen) return nullptr;
    std::memset(pfen, 0, sizeof *pfen);
    pfen->memory = mem;
    pfen->pattern = static_cast<char*>(kq_alloc_bytes(mem, patlen + 1, "kp_enumerate_files(pattern)"));
    pfen->work = static_cast<char*>(kq_alloc_bytes(mem, kp_enum_path_max + 1, "kp_enumerate_files(work)"));
    if (!pfen->pattern || !pfen->work) {
        kp_enumerate_files_close(pfen);
        return nullptr;
    }
    std::memcpy(pfen->pattern, pat, patlen);
    pfen->pattern[patlen] = 0;
    std::memcpy(pfen->work, pat, patlen);
    pfen->work[patlen] = 0;
    pfen->patlen = int32_t(patlen);

    // The pattern head: the first "/" after the first wildcard, or the end.
    int32_t head = int32_t(patlen);
    for (int32_t i = 0; i < int32_t(patlen); ++i) {
        if (pat[i] == '*' || pat[i] == '?') {
            for (int32_t j = i + 1; j < int32_t(patlen); ++j)
                if (pat[j] == '/') {
                    head = j;
                    break;
                }
            break;
        }
    }
    pfen->pathead = head;
    // The directory to start in: the part before the last "/" before the head.
    int32_t cut = -1;
    for (int32_t i = head - 1; i >= 0; --i)
        if (pat[i] == '/') {
            cut = i;
            break;
        }
    if (cut < 0) {
        pfen->worklen = 0;
    } else if (cut == 0) {
        pfen->worklen = 1;  // the root "/" stays
    } else {
        pfen->worklen = cut;
    }
    pfen->work[pfen->worklen] = 0;
    pfen->first_time = 1;
    return pfen;
}

// Removes the last path component from the work buffer (keeping a root).
static void pop_work(kp_file_enum* pfen) {
    int32_t i = pfen->worklen;
    while (i > 0 && pfen->work[i - 1] != '/') --i;
    if (i == 0) {
        pfen->worklen = 0;
    } else if (i == 1) {
        pfen->worklen = 1;  // back at the root "/"
    } else {
        pfen->worklen = i - 1;
    }
    pfen->work[pfen->worklen] = 0;
}

uint32_t kp_enumerate_files_next(kp_file_enum* pfen, char* buffer, uint32_t size) {
    if (!pfen) return ~0u;
    if (pfen->first_time) {
        pfen->first_time = 0;
        pfen->dirp = opendir(pfen->worklen == 0 ? "." : pfen->work);
        if (!pfen->dirp) {
            kp_enumerate_files_close(pfen);
            return ~0u;
        }
    }
    for (;;) {
        struct dirent* de = readdir(pfen->dirp);
        if (!de) {
            closedir(pfen->dirp);
            pfen->dirp = nullptr;
            dirstack_entry* top = pfen->dstack;
            if (!top) {
                kp_enumerate_files_close(pfen);
                return ~0u;
            }
            pop_work(pfen);
            int32_t h = pfen->pathead - 1;
            while (h > 0 && pfen->pattern[h] != '/') --h;
            pfen->pathead = h > 0 ? h : 0;
            pfen->dirp = top->entry;
            pfen->dstack = top->next;
            kq_free_object(pfen->memory, top, "kp_enumerate_files(popdir)");
            continue;
        }
        const char* name = de->d_name;
        const uint32_t nlen = uint32_t(std::strlen(name));
        if (kp_file_name_is_current(name, nlen) || kp_file_name_is_parent(name, nlen)) continue;
        const bool add_sep = pfen->worklen > 0 && pfen->work[pfen->worklen - 1] != '/';
        const uint64_t plen = uint64_t(pfen->worklen) + (add_sep ? 1 : 0) + nlen;
        if (plen > kp_enum_path_max - 1) continue;  // path would exceed 1023 bytes
        char* w = pfen->work + pfen->worklen;
        if (add_sep) *w++ = '/';
        std::memcpy(w, name, nlen);
        const uint32_t len = uint32_t(plen);
        pfen->work[len] = 0;
        if (!string_match(reinterpret_cast<const uint8_t*>(pfen->work), len,
                          reinterpret_cast<const uint8_t*>(pfen->pattern), uint32_t(pfen->pathead),
                          nullptr))
            continue;
        if (pfen->pathead == pfen->patlen) {
            if (len > size) return len;  // caller sees a result above its buffer
            std::memcpy(buffer, pfen->work, len);
            return len;
        }
        // More pattern components follow: only directories go on.
        struct stat st;
        const bool stat_ok = stat(pfen->work, &st) == 0;
        if (stat_ok && !S_ISDIR(st.st_mode)) continue;
        if (pfen->pathead == pfen->patlen - 1) {
            // The pattern ends in "/": report the directory itself.
            bool is_dir = stat_ok;
            if (!is_dir) {
                DIR* probe = opendir(pfen->work);
                if (probe) {
                    closedir(probe);
                    is_dir = true;
                }
            }
            if (!is_dir) continue;
            if (len + 1 > size) return len + 1;
            std::memcpy(buffer, pfen->work, len);
            buffer[len] = '/';
            return len + 1;
        }
        DIR* sub = opendir(pfen->work);
        if (!sub) continue;
        auto* rec = static_cast<dirstack_entry*>(
            kq_alloc_bytes(pfen->memory, sizeof(dirstack_entry), "kp_enumerate_files(pushdir)"));
        if (!rec) {
            closedir(sub);
            continue;
        }
        int32_t h = pfen->pathead + 1;
        while (h < pfen->patlen && pfen->pattern[h] != '/') ++h;
        pfen->pathead = h;
        rec->next = pfen->dstack;
        rec->entry = pfen->dirp;
        pfen->dstack = rec;
        pfen->dirp = sub;
        pfen->worklen = int32_t(len);
    }
}

void kp_enumerate_files_close(kp_file_enum* pfen) {
    if (!pfen) return;
    kq_memory_t* mem = pfen->memory;
    if (pfen->dirp) closedir(pfen->dirp);
    while (pfen->dstack) {
        dirstack_entry* top = pfen->dstack;
        pfen->dstack = top->next;
        if (top->entry) closedir(top->entry);
        kq_free_object(mem, top, "kp_enumerate_files(popdir)");
    }
    kq_free_object(mem, pfen->work, "kp_enumerate_close(work)");
    kq_free_object(mem, pfen->pattern, "kp_enumerate_files_close(pattern)");
    kq_free_object(mem, pfen, "kp_enumerate_files_close");
}

}  // namespace corvane
