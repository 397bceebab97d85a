// The PJL parser and environment: line assembly over the input window, the
// tokenizer and command execution, the variable and font-source tables,
// symbol-set ids and the permanent soft-font registry.
#include "pl/pjl_parser.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/diag.h"
#include "base/memory/memory.h"
#include "pl/pjl_fs.h"
#include "pl/pjl_host.h"

namespace corvane {

// Turns PJL lines from an input window into changes of variables, font sources and files.
// pjl_process collects a line in the state and execute_line takes it apart with pjl_get_token;
// while bytes_to_write is above zero, the input is file data and goes to take_download_data
// instead. Variables and font sources are held twice, as defaults and as current values, and
// pjl_set_init_from_defaults copies the first over the second. The state comes from
// pjl_process_init, which also clears the soft-font bitmap that all states share.
static_assert(std::is_trivially_copyable_v<pjl_envvar_t>);
// Whole tables of these rows are copied with memcpy, so a member with its own copy logic must stop
// the build here.
static_assert(std::is_trivially_copyable_v<pjl_fontsource_t>);
static_assert(std::is_trivially_copyable_v<pjl_state>);

// The set of variables is fixed: pjl_set changes rows but adds none. The row with the empty name
// ends the search in find_var, so new rows go in front of it. The 60 formlines agree with what
// set_in_table computes for portrait letter paper.
const pjl_envvar_t pjl_factory_defaults[pjl_envvar_rows] = {
    {"formlines", "60"},
    {"widea4", "no"},
    {"fontsource", "I"},
    {"fontnumber", "0"},
    {"pitch", "10.00"},
    {"ptsize", "12.00"},
    {"symset", "pc8"},
    {"copies", "1"},
    {"paper", "letter"},
    {"orientation", "portrait"},
    {"duplex", "off"},
    {"binding", "longedge"},
    {"manualfeed", "off"},
    {"fontsource", "I"},
    {"fontnumber", "0"},
    {"useciecolor", "off"},
    {"personality", "pcl5c"},
    {"language", "auto"},
    {"disklock", "off"},
    {"plotsizeoverride", "off"},
    {"plotsize1", "0"},
    {"plotsize2", "0"},
    {"plotsizerotate", "on"},
    {"viewer", "off"},
    {"", ""},
};

// Row order matters: pjl_set_next_fontsource steps towards row 0 and falls back on it. The last
// field is the font number; empty means that no fonts are known for the source, and
// pjl_reset_fontsource_fontnumbers puts "0" there when a directory has files.
const pjl_fontsource_t pjl_fontsource_table[pjl_fontsource_rows] = {
    {"I", "%rom%ttfonts/;fonts/;urwfonts/;/windows/fonts/;/win95/fonts/;/winnt/fonts/", ""},
    {"C", "CART0/", ""},
    {"C1", "CART1/", ""},
    {"C2", "CART2/", ""},
    {"S", "MEM0/", ""},
    {"M1", "MEM1/", ""},
    {"M2", "MEM2/", ""},
    {"M3", "MEM3/", ""},
    {"M4", "MEM4/", ""},
    {"", "", ""},
};

const kq_struct_type_t st_pjl_state = kq_make_struct_type<pjl_state>("pjl_state");
const kq_struct_type_t st_pjl_envvar_t = kq_make_struct_type<pjl_envvar_t>("pjl_envvar_t");
const kq_struct_type_t st_pjl_fontsource_t = kq_make_struct_type<pjl_fontsource_t>("pjl_fontsource_t");

namespace {

struct pjl_keyword {
    const char* name;
    pjl_token_type_t token;
};

// pjl_get_token searches this list before the variables, so a word found in both gives the
// keyword's token. The empty name ends the search and must stay last.
const pjl_keyword pjl_table[] = {
    {"@PJL", PREFIX},         {"SET", SET},
    {"DEFAULT", DEFAULT},     {"INITIALIZE", INITIALIZE},
    {"=", EQUAL},             {"DINQUIRE", DINQUIRE},
    {"INQUIRE", INQUIRE},     {"ENTER", ENTER},
    {"FSDOWNLOAD", FSDOWNLOAD}, {"FSAPPEND", FSAPPEND},
    {"FSDELETE", FSDELETE},   {"FSDIRLIST", FSDIRLIST},
    {"FSINIT", FSINIT},       {"FSMKDIR", FSMKDIR},
    {"FSQUERY", FSQUERY},     {"FSUPLOAD", FSUPLOAD},
    {"FORMAT:BINARY", BINARY}, {"NAME", NAME},
    {"SIZE", SIZE},           {"VOLUME", VOLUME},
    {"ENTRY", ENTRY},         {"COUNT", COUNT},
    {"OFFSET", OFFSET},       {"DISKLOCK", DISKLOCK},
    {"", LINE_END},
};

// Paper sizes in 1/300 inch.
struct pjl_paper {
    const char* name;
    int width;
    int height;
};

// Letter must stay at index 1, because set_in_table takes that row when the paper name is unknown.
const pjl_paper pjl_media[] = {
    {"defaultpaper", -1, -1}, {"letter", 2550, 3300},  {"legal", 2550, 4200},
    {"a4", 2480, 3507},       {"executive", 2175, 3150}, {"ledger", 3300, 5100},
    {"a3", 3507, 4960},       {"com10", 1237, 2850},   {"monarch", 1162, 2250},
    {"c5", 1913, 2704},       {"dl", 1299, 2598},      {"jisb4", 3035, 4299},
    {"jis b4", 3035, 4299},   {"jisb5", 2150, 3035},   {"jis b5", 2150, 3035},
    {"b5", 2078, 2952},       {"b5paper", 2150, 3035}, {"jpost", 1181, 1748},
    {"jpostd", 2362, 1748},   {"a5", 1748, 2480},      {"a6", 1240, 1748},
    {"jisb6", 1512, 2150},    {"jis8K", 3154, 4606},   {"jis16K", 2303, 3154},
    {"jisexec", 2551, 3898},
};
static_assert(sizeof pjl_media / sizeof pjl_media[0] == 25);

struct pjl_symbol_set {
    const char* pjl_name;
    const char* pcl_designation;   // none for the sets without one
};

// The null name ends the search. A set without a designation gives -1 in
// pjl_map_pjl_sym_to_pcl_sym, the same answer as an unknown name.
const pjl_symbol_set symbol_sets[] = {
    {"ROMAN8", "8U"},  {"ISOL1", "0N"},  {"ISOL2", "2N"},   {"ISOL5", "5N"},  {"PC8", "10U"},
    {"PC8DN", "11U"},  {"PC850", "12U"}, {"PC852", "17U"},  {"PC8TK", "9T"},  {"WINL1", "9U"},
    {"WINL2", "9E"},   {"WINL5", "5T"},  {"DESKTOP", "7J"}, {"PSTEXT", "10J"}, {"VNINTL", "13J"},
    {"VNUS", "14J"},   {"MSPUBL", "6J"}, {"MATH8", "8M"},   {"PSMATH", "5M"}, {"VNMATH", "6M"},
    {"PIFONT", "15U"}, {"LEGAL", "1U"},  {"ISO4", "1E"},    {"ISO6", "0U"},   {"ISO11", "0S"},
    {"ISO15", "0I"},   {"ISO17", "2S"},  {"ISO21", "1G"},   {"ISO60", "0D"},  {"ISO69", "1F"},
    {"WIN30", nullptr}, {"WIN31J", nullptr}, {"GB2312", nullptr},
    {nullptr, nullptr},
};

// One bit per permanent soft-font number: n is bit (128 >> (n % 8)) of byte n / 8.
std::uint8_t pjl_permanent_soft_fonts[32];

constexpr char uel[] = "\033%-12345X";
// The escape character counts as one byte, followed by eight printable ones; the terminating zero
// is not part of the sequence.
constexpr std::uint32_t uel_length = 9;
constexpr char pjl_prefix[] = "@PJL";
constexpr std::uint32_t pjl_prefix_length = 4;

// Copies a text into a field of `size` bytes, cutting it when longer.
void copy_field(char* field, std::size_t size, const char* text)
{
    // One byte is kept for the terminator: a 16-byte field takes the first 15 characters of a
    // longer text. The text must not overlap the field, since memcpy is used.
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

pjl_envvar_t* find_var(pjl_envvar_t* table, const char* name)
{
    // The first matching row wins, and reads and writes both come through here, so they agree on
    // the row even where a name occurs twice.
    for (int i = 0; i < pjl_envvar_rows && table[i].var[0] != '\0'; ++i)
        if (pjl_compare(table[i].var, name) == 0)
            return &table[i];
    return nullptr;
}

int fontsource_count(const pjl_fontsource_t* table)
{
    int n = 0;
    while (n < pjl_fontsource_rows && table[n].designator[0] != '\0')
        ++n;
    return n;
}

// ---- Tokenizer ---------------------------------------------------------------

bool is_word_end(char c)
{
    // Because "=" ends a word, "COPIES=2" gives the same three tokens as "COPIES = 2".
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == '=' || c == ' ';
}

// Reads the next token of the line into `word` (pjl_word_max + 1 bytes).
int pjl_get_token(pjl_state* state, char* word)
{
    // Each return stores the new position in state->pos, so repeated calls walk along the line.
    // LINE_END also stands for text that cannot be used: an unclosed quote, a word that is too
    // long, or a carriage return.
    const char* line = state->line;
    int p = state->pos;
    word[0] = '\0';
    while (p < pjl_line_max && (line[p] == ' ' || line[p] == '\t'))
        ++p;
    if (p >= pjl_line_max || line[p] == '\0' || line[p] == '\n') {
        state->pos = p;
        return LINE_END;
    }
    if (line[p] == '=') {
        state->pos = p + 1;
        word[0] = '=';
        word[1] = '\0';
        return EQUAL;
    }
    const int start = p;
    // Both quotes stay in the word. Blanks and "=" inside them do not split it, and a quoted text
    // cannot match a keyword, as the table holds no quotes.
    if (line[p] == '"') {
        ++p;
        while (p < pjl_line_max && line[p] != '\0' && line[p] != '"' && line[p] != '\n')
            ++p;
        if (p >= pjl_line_max || line[p] != '"') {
            state->pos = p;
            return LINE_END;
        }
        ++p;   // the closing quote belongs to the word
    } else {
        while (p < pjl_line_max && !is_word_end(line[p]))
            ++p;
    }
    const int length = p - start;
    state->pos = p;
    // The length is zero when the scan stands on a carriage return, which is a word end but is not
    // skipped as a blank. The upper limit protects the caller's buffer of pjl_word_max + 1 bytes.
    if (length == 0 || length > pjl_word_max)
        return LINE_END;
    std::memcpy(word, line + start, static_cast<std::size_t>(length));
    word[length] = '\0';
    for (const pjl_keyword* k = pjl_table; k->name[0] != '\0'; ++k)
        if (pjl_compare(k->name, word) == 0)
            return k->token;
    if (find_var(state->envir, word))
        return VARIABLE;
    // UNDEFINED is not an error: it marks a plain word, which is what callers expect as a value.
    return UNDEFINED;
}

// The next three tokens must be `token`, "=" and a plain word (in `word`).
int pjl_get_setting(pjl_state* state, int token, char* word)
{
    // All three reads use the same buffer, and only the last leaves the value in it. Tokens read
    // before a failure are not put back, so settings must stand in the order in which the caller
    // asks for them. A value that is itself a keyword or variable name is refused.
    if (pjl_get_token(state, word) != token)
        return -1;
    if (pjl_get_token(state, word) != EQUAL)
        return -1;
    if (pjl_get_token(state, word) != UNDEFINED)
        return -1;
    return 0;
}

// FSDOWNLOAD and FSAPPEND: the data after the line feed is the file.
void start_download(pjl_state* state, bool append)
{
    char word[pjl_word_max + 1];
    char name[pjl_word_max + 1];
    // One token is dropped unchecked. If the format word were missing, NAME would be swallowed
    // here and the next step would fail.
    pjl_get_token(state, word);   // FORMAT:BINARY
    if (pjl_get_setting(state, NAME, name) < 0)
        return;
    if (pjl_get_setting(state, SIZE, word) < 0)
        return;
    std::int64_t size = 0;
    if (pjl_parse_size(word, &size) < 0) {
        // A negative or malformed size says nothing about the data that
        // follows: no file is written and nothing is skipped.
        errprintf(state->mem, "warning file size %s refused\n", word);
        return;
    }
    std::FILE* file = pjl_setup_file_for_writing(state, name, size, append);
    // An empty file is closed at once, because take_download_data, which closes the others, runs
    // only while bytes are outstanding.
    if (file && size == 0) {
        std::fclose(file);
        return;
    }
    // A refused download still announced `size` bytes of file data: they are
    // skipped so that they are not taken for commands or page data.
    state->fp = file;
    // From the byte after this line's feed, pjl_process treats input as file data until the count
    // reaches zero.
    state->bytes_to_write = size;
}

void execute_line(pjl_state* state)
{
    char word[pjl_word_max + 1];
    char name[pjl_word_max + 1];
    char value[pjl_word_max + 1];
    state->pos = 0;
    // pjl_process has compared only the first four bytes, so a line such as "@PJLSET" gets this
    // far and is dropped here as a different word.
    if (pjl_get_token(state, word) != PREFIX)
        return;
    const int command = pjl_get_token(state, word);
    switch (command) {
    case SET:
    case ENTER:
    case DEFAULT: {
        int token;
        // Words in front of the variable are passed over: in "SET LPARM:PCL PITCH = 12" the loop
        // skips LPARM:PCL and stops at PITCH.
        do {
            token = pjl_get_token(state, name);
        } while (token != VARIABLE && token != LINE_END);
        if (token != VARIABLE)
            return;
        if (pjl_get_token(state, word) != EQUAL)
            return;
        if (pjl_get_token(state, value) != UNDEFINED)
            return;
        // DEFAULT writes the current value as well as the default; SET and ENTER leave the default
        // alone.
        pjl_set(state, name, value, command == DEFAULT);
        return;
    }
    case INITIALIZE:
        // Only the defaults are replaced here. Current variables keep their values until the
        // defaults are next copied over them.
        std::memcpy(state->defaults, pjl_factory_defaults, sizeof pjl_factory_defaults);
        std::memcpy(state->font_defaults, pjl_fontsource_table, sizeof pjl_fontsource_table);
        pjl_reset_fontsource_fontnumbers(state);
        return;
    case RESET:
        pjl_reset_environment(state);
        return;
    case FSDOWNLOAD:
    case FSAPPEND:
        start_download(state, command == FSAPPEND);
        return;
    case FSDELETE:
        if (pjl_get_setting(state, NAME, name) == 0)
            pjl_fsdelete(state, name);
        return;
    case FSDIRLIST:
        if (pjl_get_setting(state, NAME, name) == 0 && pjl_get_setting(state, ENTRY, word) == 0) {
            // The number is converted before word is reused for COUNT.
            const int entry = pjl_vartoi(word);
            if (pjl_get_setting(state, COUNT, word) == 0)
                pjl_fsdirlist(state, name, entry, pjl_vartoi(word));
        }
        return;
    case FSINIT:
        if (pjl_get_setting(state, VOLUME, name) == 0)
            pjl_fsinit(state, name);
        return;
    case FSMKDIR:
        if (pjl_get_setting(state, NAME, name) == 0)
            pjl_fsmkdir(state, name);
        return;
    case FSQUERY:
        pjl_get_setting(state, NAME, name);
        return;
    case FSUPLOAD:
        pjl_get_token(state, word);
        if (pjl_get_setting(state, NAME, name) == 0 && pjl_get_setting(state, OFFSET, word) == 0)
            pjl_get_setting(state, SIZE, word);
        return;
    default:
        return;   // INQUIRE, DINQUIRE and anything else: ignored
    }
}

// Writes (or, after a refused or failed download, skips) download data.
// Returns 0 after taking `*consumed` bytes, -1 (with `consumed` set) on a
// failed write, 1 when the window ends in what may be the start of a
// universal exit language sequence inside skipped data (it is left unread
// for the next refill).
//
// Skipped data ends early at a universal exit language sequence: a refused
// download says nothing trustworthy about what follows, and the sequence is
// where the next job begins.  Data that is written is taken as it comes.
int take_download_data(pjl_state* state, const std::uint8_t* data, std::uint32_t avail, std::uint32_t* consumed)
{
    std::uint32_t n = avail;
    // The comparison is made in 64 bits, because the announced size may exceed 32 bits. Narrowing
    // is done only once the size is known to be the smaller value.
    if (static_cast<std::int64_t>(n) > state->bytes_to_write)
        n = static_cast<std::uint32_t>(state->bytes_to_write);
    if (!state->fp) {
        for (std::uint32_t i = 0; i < n; ++i) {
            if (data[i] != static_cast<std::uint8_t>(uel[0]))
                continue;
            // The rest of the window is measured, not the rest of the announced data, so a
            // sequence that runs past the announced size is still recognised.
            const std::uint32_t left = avail - i;
            const std::uint32_t k = left < uel_length ? left : uel_length;
            if (std::memcmp(data + i, uel, k) != 0)
                continue;
            *consumed = i;
            if (k < uel_length) {
                // i is less than bytes_to_write, so the count stays above zero and the next call
                // resumes skipping at the possible sequence.
                state->bytes_to_write -= i;
                return 1;
            }
            // For example, with 20 bytes announced and "abc" in front of the sequence, 3 bytes are
            // consumed and the other 17 are forgotten. pjl_process then finds the sequence itself.
            state->bytes_to_write = 0;   // the sequence is read as at a line start
            return 0;
        }
        *consumed = n;
        state->bytes_to_write -= n;
        return 0;
    }
    *consumed = n;
    state->bytes_to_write -= n;
    const std::size_t written = std::fwrite(data, 1, n, state->fp);
    // The count has already been lowered and is kept. With fp null, later calls skip what is left
    // of the file instead of reading it as commands.
    if (written != n) {
        std::fclose(state->fp);
        state->fp = nullptr;
        return -1;
    }
    if (state->bytes_to_write == 0) {
        // Buffered data may reach the disk only on closing, so a failure here is reported like a
        // failed write.
        const int closed = std::fclose(state->fp);
        state->fp = nullptr;
        if (closed != 0)
            return -1;
    }
    return 0;
}

int lowest_free_soft_font()
{
    // Number 10, for example, is bit 0x80 >> 2 = 0x20 of byte 1. The result 256 means that all
    // numbers are taken.
    for (int n = 0; n < 256; ++n)
        if (!(pjl_permanent_soft_fonts[n >> 3] & (0x80 >> (n & 7))))
            return n;
    return 256;
}

int highest_registered_soft_font()
{
    for (int n = 255; n >= 0; --n)
        if (pjl_permanent_soft_fonts[n >> 3] & (0x80 >> (n & 7)))
            return n;
    // -1 means that no number is registered.
    return -1;
}

}  // namespace

// ---- State ------------------------------------------------------------------

pjl_state* pjl_process_init(kq_memory_t* memory)
{
    pjl_state* state = kq_alloc_struct_object<pjl_state>(memory, &st_pjl_state, "pjl_state");
    if (!state)
        return nullptr;
    state->mem = memory;
    state->defaults = kq_alloc_struct_array_object<pjl_envvar_t>(memory, pjl_envvar_rows, &st_pjl_envvar_t,
                                                                 "pjl_defaults");
    state->envir = kq_alloc_struct_array_object<pjl_envvar_t>(memory, pjl_envvar_rows, &st_pjl_envvar_t,
                                                              "pjl_envir");
    state->font_defaults = kq_alloc_struct_array_object<pjl_fontsource_t>(
        memory, pjl_fontsource_rows, &st_pjl_fontsource_t, "pjl_font_defaults");
    state->font_envir = kq_alloc_struct_array_object<pjl_fontsource_t>(
        memory, pjl_fontsource_rows, &st_pjl_fontsource_t, "pjl_font_envir");
    if (!state->defaults || !state->envir || !state->font_defaults || !state->font_envir) {
        pjl_process_destroy(state, memory);
        return nullptr;
    }
    // This list, when present, takes the place of the font-source table in pjl_fontsource_to_path.
    // The state needs its own writable copy, since pjl_check_font_path overwrites the text it is
    // given.
    if (const char* font_path = pjl_host_getenv("PCLFONTSOURCE")) {
        const std::size_t n = std::strlen(font_path);
        // The limit keeps n + 1 within the 32-bit size; a longer value is ignored and the table
        // stays in use.
        if (n < 0x7fffffff) {
            const std::uint32_t size = static_cast<std::uint32_t>(n + 1);
            char* copy = reinterpret_cast<char*>(kq_alloc_bytes(memory, size, "pjl_font_path"));
            if (!copy) {
                pjl_process_destroy(state, memory);
                return nullptr;
            }
            std::memcpy(copy, font_path, size);
            state->environment_font_path = copy;
            state->environment_font_path_size = size;
        }
    }
    std::memcpy(state->defaults, pjl_factory_defaults, sizeof pjl_factory_defaults);
    std::memcpy(state->envir, pjl_factory_defaults, sizeof pjl_factory_defaults);
    std::memcpy(state->font_defaults, pjl_fontsource_table, sizeof pjl_fontsource_table);
    std::memcpy(state->font_envir, pjl_fontsource_table, sizeof pjl_fontsource_table);
    state->bytes_to_write = 0;
    state->fp = nullptr;
    state->bytes_to_read = 0;
    state->pos = 0;
    // This must follow the table copies, because it reads the path names and writes the font
    // numbers in those tables.
    pjl_reset_fontsource_fontnumbers(state);
    // The bitmap belongs to the process and not to the state, so creating a further state also
    // clears the numbers registered through an earlier one.
    std::memset(pjl_permanent_soft_fonts, 0, sizeof pjl_permanent_soft_fonts);
    return state;
}

void pjl_process_destroy(pjl_state* state, kq_memory_t* memory)
{
    if (!state)
        return;
    // A download may still be open when the state is dropped; what has been written stays in the
    // file.
    if (state->fp) {
        std::fclose(state->fp);
        state->fp = nullptr;
    }
    if (state->defaults)
        kq_free_object(memory, state->defaults, "pjl_defaults");
    if (state->envir)
        kq_free_object(memory, state->envir, "pjl_envir");
    if (state->font_defaults)
        kq_free_object(memory, state->font_defaults, "pjl_font_defaults");
    if (state->font_envir)
        kq_free_object(memory, state->font_envir, "pjl_font_envir");
    if (state->environment_font_path)
        kq_free_object(memory, state->environment_font_path, "pjl_font_path");
    // The state goes last, because the pointers to the other blocks are read from it.
    kq_free_object(memory, state, "pjl_state");
}

void pjl_set_init_from_defaults(pjl_state* state)
{
    // The size is built from the row count because envir is a pointer, whose sizeof would not
    // cover the table. Paths shortened by pjl_check_font_path get their full lists back through
    // the second copy.
    std::memcpy(state->envir, state->defaults, sizeof(pjl_envvar_t) * pjl_envvar_rows);
    std::memcpy(state->font_envir, state->font_defaults, sizeof(pjl_fontsource_t) * pjl_fontsource_rows);
}

void pjl_reset_environment(pjl_state* state)
{
    pjl_set_init_from_defaults(state);
}

void pjl_end_download(pjl_state* state)
{
    if (state->fp) {
        // Keep what arrived: the file is closed as it stands.
        errprintf(state->mem, "warning file download ended early, %lld bytes missing\n",
                  static_cast<long long>(state->bytes_to_write));
        std::fclose(state->fp);
        state->fp = nullptr;
    }
    // Clearing the count also ends the skipping of a refused download, where no file is open; the
    // next input is then read as a line start.
    state->bytes_to_write = 0;
}

void pjl_end_of_input(pjl_state* state)
{
    pjl_end_download(state);
    // An unfinished line is discarded without being executed, so it cannot join up with the next
    // input.
    state->pos = 0;
}

// ---- Input ------------------------------------------------------------------

int pjl_process(pjl_state* state, pl_read_window_t* cursor)
{
    // The cursor stands one byte before the next unread byte, and limit is on the last byte. That
    // is why data is read at p + 1 and rlimit - p is the number of unread bytes.
    const std::uint8_t* p = cursor->ptr;
    const std::uint8_t* const rlimit = cursor->limit;
    int code = 0;
    while (p < rlimit) {
        const std::uint32_t avail = static_cast<std::uint32_t>(rlimit - p);
        // A single window can hold a command, its file data and more commands, so this is tested
        // again on each pass.
        if (state->bytes_to_write > 0) {
            std::uint32_t consumed = 0;
            const int status = take_download_data(state, p + 1, avail, &consumed);
            p += consumed;
            if (status < 0) {
                code = -1;
                break;
            }
            if (status > 0)
                break;   // the rest of a possible sequence comes with the next refill
            continue;
        }
        // The sequence and the prefix are looked for only at a line start. A line begun in an
        // earlier window has pos above zero and continues without this check.
        if (state->pos == 0) {
            const std::uint32_t n_uel = avail < uel_length ? avail : uel_length;
            if (std::memcmp(p + 1, uel, n_uel) == 0) {
                // All the bytes present match so far. They are left unread, and the caller has to
                // offer them again together with more input.
                if (avail < uel_length)
                    break;   // the rest of the sequence comes with the next refill
                p += uel_length;
                continue;
            }
            const std::uint32_t n_pjl = avail < pjl_prefix_length ? avail : pjl_prefix_length;
            if (std::memcmp(p + 1, pjl_prefix, n_pjl) != 0) {
                code = 1;   // not PJL: the window stands before this line
                break;
            }
            // A window ending in "@PJ" cannot be judged yet, so nothing of it is consumed.
            if (avail < pjl_prefix_length)
                break;
        }
        const char c = static_cast<char>(*++p);
        if (c == '\n') {
            // pos can equal pjl_line_max here, so the line buffer needs one byte more than that
            // for the terminator.
            state->line[state->pos] = '\0';
            execute_line(state);
            // This comes after execute_line, which uses pos for its own walk along the line. Zero
            // also makes the data after a download command count as a line start.
            state->pos = 0;
        } else if (state->pos < pjl_line_max) {
            // Characters beyond the limit are consumed but dropped, and the shortened line is
            // still executed at its line feed.
            state->line[state->pos++] = c;
        }
    }
    // The position is stored on each way out of the loop, including a failed write, so the bytes
    // already taken are not read twice.
    cursor->ptr = p;
    return code;
}

int pjl_skip_to_uel(pl_read_window_t* cursor)
{
    const std::uint8_t* p = cursor->ptr;
    const std::uint8_t* const rlimit = cursor->limit;
    while (p < rlimit) {
        const std::uint32_t avail = static_cast<std::uint32_t>(rlimit - p);
        const std::uint32_t n = avail < uel_length ? avail : uel_length;
        // Near the end of the window only the bytes that exist are compared, so a cut-off sequence
        // matches as far as it goes.
        if (std::memcmp(p + 1, uel, n) == 0) {
            if (avail < uel_length)
                break;   // maybe the start of a sequence: kept for the next refill
            // The cursor ends on the last byte of the sequence, so the next read starts right
            // behind it.
            cursor->ptr = p + uel_length;
            return 1;
        }
        ++p;
    }
    cursor->ptr = p;
    return 0;
}

// ---- Variables --------------------------------------------------------------

char* pjl_get_envvar(pjl_state* state, const char* name)
{
    pjl_envvar_t* row = find_var(state->envir, name);
    // The pointer leads into the table row itself, so a later pjl_set of the same variable changes
    // the text behind it.
    return row ? row->value : nullptr;
}

int pjl_compare(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        // The cast is needed because toupper is undefined for negative char values. The result
        // only says equal (0) or different (1) and gives no order for sorting.
        const int ca = std::toupper(static_cast<unsigned char>(*a));
        const int cb = std::toupper(static_cast<unsigned char>(*b));
        if (ca != cb)
            return 1;
        if (ca == 0)
            return 0;
    }
}

int pjl_vartoi(const char* text)
{
    // Text that does not start with a number gives 0, which cannot be told from a real "0".
    return std::atoi(text);
}

double pjl_vartof(const char* text)
{
    return std::atof(text);
}

// Stores into one table and recomputes that table's FORMLINES after PAPER
// or ORIENTATION.  Each table is recomputed from its own paper.
static int set_in_table(pjl_envvar_t* table, const char* name, const char* value)
{
    pjl_envvar_t* row = find_var(table, name);
    if (!row)
        return 0;
    copy_field(row->value, sizeof row->value, value);
    const bool orientation = pjl_compare(name, "orientation") == 0;
    if (orientation || pjl_compare(name, "paper") == 0) {
        const pjl_paper* paper = &pjl_media[1];   // letter when the paper is unknown
        // The paper is read back from the row, so a change of orientation alone still uses the
        // paper set earlier. When PAPER is being set, the row already holds the new value.
        if (const pjl_envvar_t* paper_row = find_var(table, "paper")) {
            for (const pjl_paper& m : pjl_media)
                if (pjl_compare(m.name, paper_row->value) == 0) {
                    paper = &m;
                    break;
                }
        }
        const int length = orientation && pjl_compare(value, "landscape") == 0 ? paper->width : paper->height;
        // The length loses 300 units, one inch, and is divided into lines of 50 units, six to the
        // inch. Portrait letter gives (3300 - 300) / 50 = 60 lines and landscape (2550 - 300) / 50
        // = 45. Adding 0.5 before the cast rounds to the nearest line.
        const int lines = static_cast<int>((length - 300) / 50.0 + 0.5);
        char text[16];
        std::snprintf(text, sizeof text, "%d", lines);
        if (pjl_envvar_t* formlines = find_var(table, "formlines"))
            copy_field(formlines->value, sizeof formlines->value, text);
    }
    return 1;
}

int pjl_set(pjl_state* state, const char* name, const char* value, bool defaults)
{
    // The current table is written in either case; defaults only adds the second table. The result
    // is 0 when the name is unknown, and then nothing is changed.
    const int found = set_in_table(state->envir, name, value);
    if (defaults)
        return set_in_table(state->defaults, name, value);
    return found;
}

int pjl_map_pjl_sym_to_pcl_sym(const char* name)
{
    if (!name)
        return -1;
    for (const pjl_symbol_set* s = symbol_sets; s->pjl_name; ++s) {
        if (pjl_compare(s->pjl_name, name) != 0)
            continue;
        if (!s->pcl_designation)
            return -1;
        const char* d = s->pcl_designation;
        const std::size_t len = std::strlen(d);
        int number = 0;
        // The last character is the letter and those before it are digits. For "10U" the loop
        // gives 10, and the result is 10 * 32 + (85 - 64) = 341.
        for (std::size_t i = 0; i + 1 < len; ++i)
            number = number * 10 + (d[i] - '0');
        return number * 32 + (d[len - 1] - 64);
    }
    return -1;
}

// ---- Font sources -----------------------------------------------------------

char* pjl_check_font_path(char* path, kq_memory_t*)
{
    if (!path)
        return nullptr;
    // At most the first 256 characters of the list are considered.
    char list[pjl_word_max + 1];
    // The search cuts the list at its semicolons, so it works on a copy; path stays whole if no
    // directory is found.
    copy_field(list, sizeof list, path);
    char* item = list;
    for (;;) {
        char* end = std::strchr(item, ';');
        if (end)
            *end = '\0';
        // Empty items, as from a double or trailing semicolon, are passed over without asking the
        // host.
        if (item[0] != '\0' && pjl_host_dir_has_files(item)) {
            // `item` is no longer than `path` (it is a part of its first 256
            // characters), so it fits where the list was.
            std::memmove(path, item, std::strlen(item) + 1);
            return path;
        }
        if (!end)
            return nullptr;
        item = end + 1;
    }
}

void pjl_reset_fontsource_fontnumbers(pjl_state* state)
{
    pjl_fontsource_t* tables[2] = {state->font_defaults, state->font_envir};
    for (pjl_fontsource_t* table : tables) {
        const int n = fontsource_count(table);
        for (int i = 0; i < n; ++i) {
            char path[pjl_word_max + 1];
            // The check runs on a copy, because it would otherwise reduce the table's list to a
            // single directory.
            copy_field(path, sizeof path, table[i].pathname);
            if (pjl_check_font_path(path, state->mem))
                copy_field(table[i].fontnumber, sizeof table[i].fontnumber, "0");
        }
    }
}

char* pjl_fontsource_to_path(pjl_state* state, const char* designator)
{
    // The environment's list overrides the table for every designator, even a null one, and a
    // failed search there does not fall back on the table.
    if (state->environment_font_path)
        return pjl_check_font_path(state->environment_font_path, state->mem);
    if (!designator)
        return nullptr;
    const int n = fontsource_count(state->font_envir);
    for (int i = 0; i < n; ++i)
        if (pjl_compare(state->font_envir[i].designator, designator) == 0)
            return pjl_check_font_path(state->font_envir[i].pathname, state->mem);
    return nullptr;
}

int pjl_set_next_fontsource(pjl_state* state)
{
    const pjl_fontsource_t* table = state->font_envir;
    const int n = fontsource_count(table);
    const char* current = pjl_get_envvar(state, "fontsource");
    // With n as the start, the loop below covers all rows, from the last one down.
    int index = n;   // not found: the search starts after the last row
    for (int i = 0; current && i < n; ++i)
        if (pjl_compare(table[i].designator, current) == 0) {
            index = i;
            break;
        }
    int chosen = 0;
    // From "S" in row 4, for example, the rows tried are C2, C1, C and I, and the first with a
    // font number is taken. There is no wrap to the end of the table; row 0 is used when none
    // qualifies.
    for (int i = index - 1; i >= 0; --i)
        if (table[i].fontnumber[0] != '\0') {
            chosen = i;
            break;
        }
    char designator[sizeof table[0].designator];
    copy_field(designator, sizeof designator, table[chosen].designator);
    // The choice is stored as default too, so it survives the next reset from the defaults.
    pjl_set(state, "fontsource", designator, true);
    return pjl_set(state, "fontsource", designator, false);
}

// ---- Permanent soft fonts ---------------------------------------------------

int pjl_register_permanent_soft_font_addition(pjl_state*)
{
    const int n = lowest_free_soft_font();
    if (n < 256)
        pjl_permanent_soft_fonts[n >> 3] |= static_cast<std::uint8_t>(0x80 >> (n & 7));
    // The result is the number now registered, or 256 when the bitmap is full and nothing was
    // changed. Numbers freed by a deletion are given out again, lowest first.
    return n;
}

int pjl_register_permanent_soft_font_deletion(pjl_state* state, int number)
{
    if (number < 0 || number > 255) {
        errprintf(state->mem, "pjparse:pjl_register_permanent_soft_font_deletion() bad font number\n");
        return 0;
    }
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (number & 7));
    // Deleting a number that is not registered changes nothing.
    if (!(pjl_permanent_soft_fonts[number >> 3] & bit))
        return 0;
    pjl_permanent_soft_fonts[number >> 3] &= static_cast<std::uint8_t>(~bit);
    const char* source = pjl_get_envvar(state, "fontsource");
    if (!source || pjl_compare(source, "S") != 0)
        return 0;
    const char* fontnumber = pjl_get_envvar(state, "fontnumber");
    const int highest = highest_registered_soft_font();
    // The bit is already cleared, so highest refers to the fonts that remain. Work goes on only if
    // none remain or if FONTNUMBER equals the highest of them.
    if (highest >= 0 && !(fontnumber && pjl_vartoi(fontnumber) == highest))
        return 0;
    pjl_fontsource_t* tables[2] = {state->font_defaults, state->font_envir};
    for (pjl_fontsource_t* table : tables) {
        const int n = fontsource_count(table);
        for (int i = 0; i < n; ++i)
            if (pjl_compare(table[i].designator, "S") == 0)
                table[i].fontnumber[0] = '\0';
    }
    // 1 is returned only when the "S" source was cleared; the earlier exits give 0 even if the
    // font itself was removed.
    return 1;
}

bool pjl_permanent_soft_font_registered(int number)
{
    // The range check comes first, because the number is used to index the 32-byte bitmap.
    if (number < 0 || number > 255)
        return false;
    return (pjl_permanent_soft_fonts[number >> 3] & (0x80 >> (number & 7))) != 0;
}

}  // namespace corvane
