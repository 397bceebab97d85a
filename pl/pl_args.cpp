// The argument reader: argv elements, then the contents of '@' files split
// into arguments by a small scanner (white space, quotes, comments, line
// continuations).
#include "pl/pl_args.h"

#include <cctype>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/memory/memory.h"

namespace corvane {

namespace {

constexpr int arg_eof = -1;

// The next character of a source, or arg_eof.  A string source stops at its
// terminator without moving past it.
int source_get(arg_source* src)
{
    if (src->is_file)
        return std::getc(src->file);
    if (*src->str == '\0')
        return arg_eof;
    return static_cast<unsigned char>(*src->str++);
}

// Gives back the character just read (one at most).
void source_unget(arg_source* src, int c)
{
    if (c == arg_eof)
        return;
    if (src->is_file)
        std::ungetc(c, src->file);
    else
        --src->str;
}

void source_close(arg_source* src, const char* cname)
{
    if (src->is_file) {
        if (src->file)
            std::fclose(src->file);
        src->file = nullptr;
    } else if (src->memory && src->chars) {
        kq_free_object(src->memory, src->chars, cname);
        src->chars = nullptr;
    }
}

bool is_white(int c)
{
    return c != arg_eof && std::isspace(static_cast<unsigned char>(c));
}

// Reads one argument from a file or plain string source into the list's
// buffer: 1 with an argument, 0 when the source is used up, -100 on error.
int scan_argument(arg_list* list, arg_source* src)
{
    char* const out = list->current_arg;
    int n = 0;
    bool in_quote = false;
    bool line_start = true;   // a '#' here begins a comment
    for (;;) {
        int c = source_get(src);
        if (c == arg_eof) {
            out[n] = '\0';
            if (in_quote) {
                errprintf_nomem("Unterminated quote in @-file: %s\n", out);
                return kq_error_Fatal;
            }
            return n > 0 ? 1 : 0;
        }
        if (is_white(c) && (n == 0 || !in_quote)) {
            if (n == 0)
                continue;   // white space before the argument
            break;          // white space after it ends it
        }
        if (c == '#' && line_start && !in_quote) {
            // A comment runs through the next CR or LF (CR LF counts as one).
            while (c != arg_eof && c != '\n' && c != '\r')
                c = source_get(src);
            if (c == '\r') {
                const int next = source_get(src);
                if (next != '\n')
                    source_unget(src, next);
            }
            if (n > 0)
                break;      // the comment's line end ends the argument
            continue;
        }
        if (c == '\\') {
            const int next = source_get(src);
            if (next == '\n') {
                line_start = true;
                continue;
            }
            if (next == '\r') {
                const int after = source_get(src);
                if (after != '\n')
                    source_unget(src, after);
                line_start = true;
                continue;
            }
            // Not a continuation: the backslash is kept and the next
            // character is read by the ordinary rules.
            source_unget(src, next);
        } else if (c == '"') {
            in_quote = !in_quote;
            line_start = false;
            continue;
        }
        if (n == arg_str_max - 1) {
            out[n] = '\0';
            errprintf_nomem("Command too long: %s\n", out);
            return kq_error_Fatal;
        }
        out[n++] = static_cast<char>(c);
        line_start = false;
    }
    out[n] = '\0';
    return 1;
}

}  // namespace

void arg_init(arg_list* list, char** argv, int argc, arg_fopen_proc arg_fopen, void* fopen_data)
{
    list->expand_ats = true;
    list->arg_fopen = arg_fopen;
    list->fopen_data = fopen_data;
    list->arg_vector = argc > 1 ? argv + 1 : nullptr;
    list->arg_count = argc > 1 ? argc - 1 : 0;
    list->depth = 0;
    list->current_arg[0] = '\0';
}

const char* arg_next(arg_list* list, int* code)
{
    for (;;) {
        const char* result;
        if (list->depth == 0) {
            if (list->arg_count <= 0)
                return nullptr;
            --list->arg_count;
            result = *list->arg_vector++;
        } else {
            arg_source* src = &list->sources[list->depth - 1];
            if (!src->is_file && src->parsed) {
                const std::size_t len = std::strlen(src->str);
                if (len >= static_cast<std::size_t>(arg_str_max)) {
                    errprintf_nomem("Command too long: %s\n", src->str);
                    *code = kq_error_Fatal;
                    return nullptr;
                }
                std::memcpy(list->current_arg, src->str, len + 1);
                source_close(src, "arg_next");
                --list->depth;
                result = list->current_arg;
            } else {
                const int status = scan_argument(list, src);
                if (status < 0) {
                    *code = status;
                    return nullptr;
                }
                if (status == 0) {
                    source_close(src, "arg_next");
                    --list->depth;
                    continue;
                }
                result = list->current_arg;
            }
        }
        if (!list->expand_ats || result[0] != '@')
            return result;
        if (list->depth == arg_depth_max) {
            errprintf_nomem("Too much nesting of @-files.\n");
            *code = kq_error_Fatal;
            return nullptr;
        }
        std::FILE* file = list->arg_fopen ? list->arg_fopen(result + 1, list->fopen_data) : nullptr;
        if (!file) {
            errprintf_nomem("Unable to open command line file %s\n", result + 1);
            *code = kq_error_Fatal;
            return nullptr;
        }
        arg_source* src = &list->sources[list->depth++];
        *src = arg_source{};
        src->is_file = true;
        src->file = file;
    }
}

char* arg_copy(const char* text, kq_memory_t* memory)
{
    const std::size_t len = std::strlen(text);
    char* copy = len < 0xffffffffu
                     ? static_cast<char*>(kq_alloc_bytes(memory, static_cast<std::uint32_t>(len + 1), "arg_copy"))
                     : nullptr;
    if (!copy) {
        eprintf_fault(__FILE__, __LINE__, "Out of memory!\n");
        return nullptr;
    }
    std::memcpy(copy, text, len + 1);
    return copy;
}

void arg_finit(arg_list* list)
{
    while (list->depth > 0)
        source_close(&list->sources[--list->depth], "arg_finit");
}

int arg_push_memory_string(arg_list* list, char* text, bool parsed, kq_memory_t* memory)
{
    if (list->depth == arg_depth_max) {
        eprintf_fault(__FILE__, __LINE__, "Too much nesting of @-files.\n");
        return 1;
    }
    arg_source* src = &list->sources[list->depth++];
    *src = arg_source{};
    src->is_file = false;
    src->str = text;
    src->parsed = parsed;
    src->chars = text;
    src->memory = memory;
    return 0;
}

}  // namespace corvane
