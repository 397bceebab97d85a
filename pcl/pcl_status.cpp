// Status readback.
#include "pcl/pcl_status.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/memory/memory.h"
#include "base/stream/stream.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_macros.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_symset.h"

namespace corvane {

namespace {

// Collects responses to the host's status commands in a buffer and hands them out piece by piece
// when the driver reads. Each command opens a response with status_begin, writes text through a
// stream laid over the buffer, and closes it with status_end, which alone moves the write position
// past the new text. Until then a reader sees nothing of it. An entity inquiry turns the stored
// location type and unit into a storage mask and calls the listing function for that entity.
// Reading the last byte frees the buffer, and the next response sets up a new one.
const char status_buffer_name[] = "status buffer";
const char internal_error_line[] = "ERROR=INTERNAL ERROR\r\n";
constexpr std::uint32_t internal_error_length = sizeof internal_error_line - 1;

// Null when no response is held and none has been started. It must choose by the same flag as
// size_of, or a stream would get the length of the other buffer.
std::uint8_t* buffer_of(pcl_state_t* pcs)
{
    return pcs->status_use_internal ? pcs->status_internal : pcs->status_buffer;
}
std::uint32_t size_of(const pcl_state_t* pcs)
{
    return pcs->status_use_internal ? pcl_status_internal_size : pcl_status_buffer_size;
}

// Also leaves the internal buffer, so the next response tries the allocation again. Calling it
// with nothing allocated just resets the fields.
void free_buffer(pcl_state_t* pcs)
{
    if (pcs->status_buffer)
        kq_free_object(pcs->memory, pcs->status_buffer, status_buffer_name);
    pcs->status_buffer = nullptr;
    pcs->status_use_internal = false;
    pcs->status_write_pos = pcs->status_read_pos = 0;
}

// Looks at the last byte written. The id list functions use this in place of a flag to tell
// whether a list is already open.
bool at_line_start(const stream* s)
{
    const std::int64_t pos = stell(s);
    return pos > 0 && s->buffer[pos - 1] == '\n';
}

}  // namespace

// Returns the number of bytes copied, 0 when nothing is waiting. With 30 bytes unread and room for
// 20, successive calls return 20, 10 and 0.
std::uint32_t pcl_status_read(std::uint8_t* data, std::uint32_t size, pcl_state_t* pcs)
{
    const std::uint8_t* buf = buffer_of(pcs);
    if (!buf || pcs->status_read_pos >= pcs->status_write_pos)
        return 0;
    std::uint32_t count = pcs->status_write_pos - pcs->status_read_pos;
    if (count > size)
        count = size;
    std::memcpy(data, buf + pcs->status_read_pos, count);
    pcs->status_read_pos += count;
    // Once everything is read the buffer goes, which also ends the use of the internal one.
    if (pcs->status_read_pos >= pcs->status_write_pos)
        free_buffer(pcs);
    return count;
}

// ---- Writing responses ----------------------------------------------------------

void status_begin(stream* s, pcl_state_t* pcs)
{
    std::uint8_t* buf = buffer_of(pcs);
    // Unread bytes move to the front so that the room taken by bytes already read serves the new
    // response.
    if (buf && pcs->status_read_pos > 0) {
        std::memmove(buf, buf + pcs->status_read_pos, pcs->status_write_pos - pcs->status_read_pos);
        pcs->status_write_pos -= pcs->status_read_pos;
        pcs->status_read_pos = 0;
    }
    if (!buf) {
        pcs->status_buffer =
            static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, pcl_status_buffer_size, status_buffer_name));
        // A failed allocation is not reported: the response goes to the smaller internal buffer,
        // where a long one is more likely to be cut.
        pcs->status_use_internal = pcs->status_buffer == nullptr;
        pcs->status_write_pos = pcs->status_read_pos = 0;
        buf = buffer_of(pcs);
    }
    swrite_string(s, buf, size_of(pcs));
    // The stream covers the whole buffer, so it must start behind the unread responses or it would
    // overwrite them.
    spseek(s, pcs->status_write_pos);
    stputs(s, "PCL\r\n");
}

void status_end(stream* s, pcl_state_t* pcs)
{
    const std::uint32_t size = size_of(pcs);
    std::uint32_t pos = static_cast<std::uint32_t>(stell(s));
    // A position at the very end counts as overflow too, since the form feed still needs one byte.
    if (pos >= size) {
        // Cut after the last line feed of this response that leaves room
        // for the error line and the form feed.  Earlier responses are never
        // cut into: when this one has no such line it is dropped whole.
        const std::uint8_t* buf = s->buffer;
        const std::uint32_t start = pcs->status_write_pos;
        std::uint32_t cut = start;
        bool found = false;
        for (std::uint32_t i = pos; i > start; --i) {
            // The error line has 22 bytes and the form feed one, so the cut needs 23 free bytes
            // after it. In a buffer of 80 bytes the cut can lie at 57 at the latest.
            if (buf[i - 1] == '\n' && i + internal_error_length + 1 <= size) {
                cut = i;
                found = true;
                break;
            }
        }
        if (!found)
            return;   // the write position stays where the response began
        // The full stream takes no more bytes: the line goes in directly.
        std::memcpy(s->buffer + cut, internal_error_line, internal_error_length);
        s->buffer[cut + internal_error_length] = '\f';
        pcs->status_write_pos = cut + internal_error_length + 1;
        return;
    }
    sputc(s, '\f');
    pos = static_cast<std::uint32_t>(stell(s));
    pcs->status_write_pos = pos <= size ? pos : size;
}

// The count of bytes written is dropped; text that does not fit is noticed in status_end by the
// stream position.
void stputs(stream* s, const char* str)
{
    std::uint32_t written;
    sputs(s, reinterpret_cast<const std::uint8_t*>(str), static_cast<std::uint32_t>(std::strlen(str)), &written);
}

// One call yields at most 1023 characters, and longer output is cut there.
void stprintf(stream* s, const char* format, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    stputs(s, buf);
}

// The first id after a line feed opens the list with its title and a quote, and later ones add a
// comma. The ids 3 and 7 under IDLIST give IDLIST="3,7 and status_end_id_list adds the closing
// quote.
void status_put_id(stream* s, const char* title, const char* id)
{
    if (at_line_start(s))
        stprintf(s, "%s=\"%s", title, id);
    else
        stprintf(s, ",%s", id);
}

void status_end_id_list(stream* s)
{
    // With no id written the stream is still at a line start, so nothing is closed and an empty
    // list leaves no trace.
    if (!at_line_start(s))
        stputs(s, "\"\r\n");
}

void status_put_floating(stream* s, double v)
{
    // Rounding to hundredths first decides how many decimals are shown: 12.0 prints as 12, 12.5 as
    // 12.5, 12.25 as 12.25, and 11.996 as 12.
    const long r = std::lround(v * 100);   // half away from zero
    if (r % 100 == 0)
        stprintf(s, "%d", static_cast<int>(r / 100));
    else if (r % 10 == 0)
        stprintf(s, "%.1f", v);
    else
        stprintf(s, "%.2f", v);
}

// Keeps the smallest id at the front. With 40 and 50 in the list, 30 goes to the front, 45 goes to
// the end, and 40 is not added again. The array must have room for one more entry; the new count
// is returned.
int status_add_symbol_id(std::uint16_t* list, int count, std::uint16_t id)
{
    if (count > 0 && id == list[0])
        return count;
    if (count > 0 && id < list[0]) {
        std::memmove(list + 1, list, static_cast<std::size_t>(count) * sizeof *list);
        list[0] = id;
    } else {
        list[count] = id;
    }
    return count + 1;
}

// ---- Listings ---------------------------------------------------------------------

namespace {

constexpr int invalid_location = -1;

// The storage bits a listing selects; `invalid_location` or, for a type
// above 6, -2 (invalid entity).
long location_mask(std::uint32_t type, std::uint32_t unit)
{
    switch (type) {
    case 0:
        return invalid_location;
    case 1:
        // A mask of 0 is a valid answer: it asks for the item currently selected, not for a
        // storage place.
        return 0;
    case 2:
        return 0xFFFFFFFFL;   // every bit
    case 3:
        return unit == 0 ? 4 : invalid_location;
    case 4: {
        static const int dl_masks[] = {3, 1, 2};
        return unit < 3 ? dl_masks[unit] : invalid_location;
    }
    case 5:
        // Unit 0 takes all eight slots, bits 3 to 10. Unit 1 gives 1 << 3, or 0x8, and unit 8
        // gives 1 << 10, or 0x400.
        return unit == 0 ? 0x7F8 : unit <= 8 ? 1L << (unit + 2) : invalid_location;
    case 6:
        // The same scheme eight bits higher: unit 1 gives 0x800 and unit 8 gives 0x40000.
        return unit == 0 ? 0x7F800 : unit <= 8 ? 1L << (unit + 10) : invalid_location;
    default:
        return -2;
    }
}

// The high byte comes first, so the key bytes 1 and 2 give 258. A one-byte key is its own value
// and an empty key gives 0.
unsigned key_id(const std::uint8_t* key, std::uint32_t size)
{
    return size >= 2 ? (unsigned{key[0]} << 8) | key[1] : size == 1 ? key[0] : 0;
}

// The lowest set bit of `bits` counted from `first`.
int slot_index(int bits, int first)
{
    // Some bit at or above the first must be set, or the loop finds no end; callers test the
    // storage class before calling. With a first bit of 0x8, storage 0x10 gives slot 1.
    int i = 0;
    while (!((first << i) & bits))
        ++i;
    return i;
}

// Writes the escape sequence that would select the font, then the extra lines of an extended
// listing. Only the selected font can be described as secondary; fonts from a storage listing are
// written in the primary form.
void status_font_line(stream* s, pcl_state_t* pcs, const pl_font_t* font, unsigned id, bool selected,
                      bool extended)
{
    const bool secondary = selected && pcs->font_selected == 1;
    const char cls = secondary ? ')' : '(';
    const pcl_font_selection_t& sec = pcs->font_selection[1];
    stputs(s, "SELECT=\"");
    if (secondary || font->font_type < 10) {
        const std::uint32_t set = secondary ? sec.params.symbol_set : font->params.symbol_set;
        // A symbol set value holds a number above its low five bits and a letter in them. For 277,
        // 277 >> 5 is 8 and 21 + 64 is the code of U, which gives 8U.
        stprintf(s, "<Esc>%c%u%c", cls, set >> 5, static_cast<char>((set & 31) + 64));
    }
    const bool proportional = font->params.proportional_spacing;
    stprintf(s, "<Esc>%cs%dp", cls, proportional ? 1 : 0);
    if (font->scaling_technology == plfst_bitmap) {
        status_put_floating(s, font->params.pitch.per_inch_x100 / 100);
        stputs(s, "h");
        status_put_floating(s, font->params.height_4ths * 0.25);
        stputs(s, "v");
    } else if (secondary) {
        // A scalable font has no size of its own, so the numbers come from the secondary font
        // request: height for a proportional font, pitch for a fixed one. A height of 48 quarter
        // points prints as 12.
        if (proportional) {
            status_put_floating(s, sec.params.height_4ths * 0.25);
            stputs(s, "v");
        } else {
            status_put_floating(s, sec.params.pitch.per_inch_x100 / 100);
            stputs(s, "h");
        }
    } else {
        // Without a size to report, two underscores hold the place of the number.
        stputs(s, proportional ? "__v" : "__h");
    }
    stprintf(s, "%ds%db%uT", static_cast<int>(font->params.style), font->params.stroke_weight,
             font->params.typeface_family);
    const bool downloaded = (font->storage & (pcl_storage_temporary | pcl_storage_permanent)) != 0;
    // The selection by id is added only for downloaded fonts.
    if (downloaded)
        stprintf(s, "<Esc>%c%uX", cls, id);
    stputs(s, "\"\r\n");
    if (!extended)
        return;
    if (font->storage & pcl_storage_temporary) {
        stputs(s, "DEFID=NONE\r\n");
    } else {
        stputs(s, "DEFID=\"");
        if (font->storage & pcl_storage_cartridge)
            stprintf(s, "C%d ", slot_index(font->storage, 0x8));
        else if (font->storage & pcl_storage_simm)
            stprintf(s, "M%d ", slot_index(font->storage, 0x800));
        else if (font->storage & pcl_storage_internal)
            stputs(s, "I ");
        else
            stputs(s, "S ");
        stprintf(s, "%d\"\r\n", static_cast<int>(id));
    }
    // Downloads may hold a header shorter than the one the name lives in.
    if (downloaded && font->header && font->header_size >= 64)
        stprintf(s, "NAME=\"%.16s\"\r\n", reinterpret_cast<const char*>(font->header + 48));
}

// Fonts are listed from every font dictionary: the cartridge and module
// ones are parents of nothing the searches start at, so the walk starts
// above them.
int status_do_fonts(stream* s, pcl_state_t* pcs, long mask, bool extended)
{
    if (mask == 0) {
        // The current font may be unset until it is needed, so it is worked out here. If that
        // fails nothing is written, and the inquiry answers with ERROR=NONE.
        if (!pcs->font && pcl_recompute_font(pcs, false) < 0)
            return 0;
        if (!pcs->font)
            return 0;
        // The current font's id, when it is a downloaded one.
        unsigned id = 0;
        pl_dict_enum_t e;
        pl_dict_enum_stack_begin(&pcs->simm_fonts, &e, true);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        // The font record is not asked for its id; the dictionaries are searched for the entry
        // that holds this very font. If none does, the id stays 0.
        while (pl_dict_enum_next(&e, &key, &key_size, &value))
            if (value == pcs->font) {
                id = key_id(key, key_size);
                break;
            }
        status_font_line(s, pcs, pcs->font, id, true, extended);
        return 0;
    }
    if (!pcs->simm_fonts.memory)
        return 0;
    pl_dict_enum_t e;
    pl_dict_enum_stack_begin(&pcs->simm_fonts, &e, true);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
        const pl_font_t* font = static_cast<const pl_font_t*>(value);
        // One shared bit is enough, so a mask covering several slots lists the fonts of all of
        // them.
        if (font->storage & mask)
            status_font_line(s, pcs, font, key_id(key, key_size), false, extended);
    }
    return 0;
}

int status_fonts(stream* s, pcl_state_t* pcs, long mask) { return status_do_fonts(s, pcs, mask, false); }
int status_fonts_extended(stream* s, pcl_state_t* pcs, long mask) { return status_do_fonts(s, pcs, mask, true); }

int status_macros(stream* s, pcl_state_t* pcs, long mask)
{
    // Macros have no current item to report, so a mask of 0 gives an empty listing.
    if (mask == 0 || !pcs->macro_dict.memory)
        return 0;
    pl_dict_enum_t e;
    pl_dict_enum_stack_begin(&pcs->macro_dict, &e, true);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
        if (pcl_macro_storage(static_cast<const std::uint8_t*>(value)) & mask) {
            char id[16];
            std::snprintf(id, sizeof id, "%u", key_id(key, key_size));
            status_put_id(s, "IDLIST", id);
        }
    }
    status_end_id_list(s);
    return 0;
}

int status_patterns(stream* s, pcl_state_t* pcs, long mask)
{
    char id[16];
    if (mask == 0) {
        // For the current selection, the pattern is listed only if it is a user pattern that can
        // still be found under its id.
        if (pcs->pattern_type == 4 && pcl_pattern_get_pcl_uptrn(pcs, pcs->pattern_id)) {
            std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(pcs->pattern_id));
            status_put_id(s, "IDLIST", id);
        }
    } else {
        // Ids are probed one by one, so the list comes out in rising order. The storage bits play
        // no part here: each nonzero mask gives the same list.
        for (int i = 0; i <= 32766; ++i) {
            if (pcl_pattern_get_pcl_uptrn(pcs, i)) {
                std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(i));
                status_put_id(s, "IDLIST", id);
            }
        }
    }
    status_end_id_list(s);
    return 0;
}

// Whether some font whose storage has a bit of the mask supports the map.
bool map_supported(pcl_state_t* pcs, const pl_symbol_map_t* map, long mask)
{
    if (!pcs->simm_fonts.memory)
        return false;
    pl_dict_enum_t e;
    pl_dict_enum_stack_begin(&pcs->simm_fonts, &e, true);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
        const pl_font_t* font = static_cast<const pl_font_t*>(value);
        if ((font->storage & mask) && pcl_check_symbol_support(map->character_requirements, font->character_complement))
            return true;
    }
    return false;
}

int status_symbol_sets(stream* s, pcl_state_t* pcs, long mask)
{
    if (mask == 0)
        return 0;
    // The total of both dictionaries is the upper bound for the list, as each entry adds one id at
    // most.
    const int total = (pcs->soft_symbol_sets.memory ? pl_dict_length(&pcs->soft_symbol_sets, false) : 0) +
                      (pcs->built_in_symbol_sets.memory ? pl_dict_length(&pcs->built_in_symbol_sets, false) : 0);
    if (total == 0)
        return 0;
    auto* list = static_cast<std::uint16_t*>(kq_alloc_bytes(
        pcs->memory, static_cast<std::uint32_t>(total) * sizeof(std::uint16_t), "status_symbol_sets(idlist)"));
    if (!list)
        return kq_error_vmerror;
    int count = 0;
    const pl_dict_t* first = pcs->soft_symbol_sets.memory ? &pcs->soft_symbol_sets : &pcs->built_in_symbol_sets;
    pl_dict_t* const old_parent = pcs->soft_symbol_sets.parent;
    // Chaining the two dictionaries lets one enumeration cover both. The link is only for this
    // walk, and the way out below puts the old parent back.
    if (pcs->soft_symbol_sets.memory && pcs->built_in_symbol_sets.memory)
        pl_dict_set_parent(&pcs->soft_symbol_sets, &pcs->built_in_symbol_sets);
    if (first->memory) {
        pl_dict_enum_t e;
        pl_dict_enum_stack_begin(first, &e, true);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &key_size, &value) && count < total) {
            const auto* entry = static_cast<const pcl_symbol_set_entry_t*>(value);
            // One supported map is enough to list the set, so the loop ends there and the entry
            // adds its id once.
            for (const pl_symbol_map_t* map : entry->maps) {
                if (map && map_supported(pcs, map, mask)) {
                    const auto id = static_cast<std::uint16_t>((map->id[0] << 8) | map->id[1]);
                    count = status_add_symbol_id(list, count, id);
                    break;
                }
            }
        }
    }
    // There must be no return between the chaining and this line, or the state would keep the
    // temporary parent.
    pcs->soft_symbol_sets.parent = old_parent;
    for (int i = 0; i < count; ++i) {
        char id[16];
        // Splits the value as the font line does: 277 prints as 8U.
        std::snprintf(id, sizeof id, "%d%c", list[i] >> 5, static_cast<char>((list[i] & 31) + 64));
        status_put_id(s, "IDLIST", id);
    }
    status_end_id_list(s);
    kq_free_object(pcs->memory, list, "status_symbol_sets(idlist)");
    return 0;
}

struct entity_t {
    const char* name;
    int (*write)(stream* s, pcl_state_t* pcs, long mask);
};
// The entity number of the command is the index here, so the order is fixed, and the range check
// in pcl_inquire_readback_entity must change with the table's length.
const entity_t entity_types[] = {
    {"FONTS", status_fonts},
    {"MACROS", status_macros},
    {"PATTERNS", status_patterns},
    {"SYMBOLSETS", status_symbol_sets},
    {"FONTS EXTENDED", status_fonts_extended},
};

}  // namespace

// ---- Commands ---------------------------------------------------------------------

int pcl_set_readback_loc_type(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->location_type = uint_value(args);
    return 0;
}

int pcl_set_readback_loc_unit(pcl_args_t* args, pcl_state_t* pcs)
{
    pcs->location_unit = uint_value(args);
    return 0;
}

int pcl_inquire_readback_entity(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t e = uint_value(args);
    // An unknown entity number gets no response at all, not even an error line.
    if (e > 4)
        return 0;
    stream st;
    status_begin(&st, pcs);
    stprintf(&st, "INFO %s\r\n", entity_types[e].name);
    // The location is checked after the INFO line is written, so error answers also name the
    // entity they belong to.
    const long mask = location_mask(pcs->location_type, pcs->location_unit);
    if (mask == -2) {
        stputs(&st, "ERROR=INVALID ENTITY\r\n");
    } else if (mask == invalid_location) {
        stputs(&st, "ERROR=INVALID LOCATION\r\n");
    } else {
        // The listings do not report whether they found anything; an unchanged stream position
        // shows that they did not.
        const std::int64_t before = stell(&st);
        const int code = entity_types[e].write(&st, pcs, mask);
        if (code == kq_error_vmerror)
            stputs(&st, internal_error_line);
        else if (code < 0)
            stputs(&st, "ERROR=INVALID LOCATION\r\n");
        else if (stell(&st) == before)
            stputs(&st, "ERROR=NONE\r\n");
        else if (mask == 0)
            stprintf(&st, "LOCTYPE=%d\r\nLOCUNIT=%d\r\n", static_cast<int>(pcs->location_type),
                     static_cast<int>(pcs->location_unit));
    }
    status_end(&st, pcs);
    return 0;
}

int pcl_free_space(pcl_args_t* args, pcl_state_t* pcs)
{
    stream st;
    status_begin(&st, pcs);
    stputs(&st, "INFO MEMORY\r\n");
    if (int_value(args) == 1) {
        kq_memory_status_t status{};
        kq_memory_status(pcs->memory, &status);
        kq_memory_t* const non_gc = pcs->memory->non_gc_memory;
        // When both point to the same allocator, adding its figures again would count its memory
        // twice.
        if (non_gc && non_gc != pcs->memory) {
            kq_memory_status_t more{};
            kq_memory_status(non_gc, &more);
            status.allocated += more.allocated;
            status.used += more.used;
        }
        const long total = static_cast<long>(status.allocated - status.used);
        stprintf(&st, "TOTAL=%ld\r\n", total);
        // An estimate, not a measured block: a quarter of the free total, so 1000000 free bytes
        // report 250000.
        stprintf(&st, "LARGEST=%ld\r\n", total >> 2);
    } else {
        stputs(&st, "ERROR=INVALID UNIT\r\n");
    }
    status_end(&st, pcs);
    return 0;
}

int pcl_echo(pcl_args_t* args, pcl_state_t* pcs)
{
    stream st;
    status_begin(&st, pcs);
    stprintf(&st, "ECHO %d\r\n", int_value(args));
    status_end(&st, pcs);
    return 0;
}

// Any value but 1 is ignored without an error. The cursor goes home only when ending the page
// succeeded; otherwise it stays and the error is returned.
int pcl_flush_all_pages(pcl_args_t* args, pcl_state_t* pcs)
{
    if (uint_value(args) != 1)
        return 0;
    const int code = pcl_end_page(pcs, pcl_print_if_marked);
    if (code >= 0)
        pcl_home_cursor(pcs);
    return code;
}

void pcstatus_do_reset(pcl_state_t* pcs, int type)
{
    // A printer reset clears the location settings but keeps responses that are still waiting to
    // be read.
    if (type & (pcl_reset_initial | pcl_reset_printer)) {
        pcs->location_type = 0;
        pcs->location_unit = 0;
    }
    // The buffer is the instance's own: dropping it at the first reset of
    // a device, or when the instance ends, must not lose the memory.
    if (type & (pcl_reset_initial | pcl_reset_permanent))
        free_buffer(pcs);
}

int pcstatus_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    // The saved state replaces the running one after a macro, so it must take over the live buffer
    // and positions. Otherwise responses written by the macro would be lost, and the saved pointer
    // could name a buffer freed in the meantime. The location settings are not carried over and
    // return to their values from before the call.
    if (type & (pcl_copy_after_call | pcl_copy_after_overlay)) {
        psaved->status_buffer = pcs->status_buffer;
        psaved->status_use_internal = pcs->status_use_internal;
        std::memcpy(psaved->status_internal, pcs->status_internal, sizeof psaved->status_internal);
        psaved->status_write_pos = pcs->status_write_pos;
        psaved->status_read_pos = pcs->status_read_pos;
    }
    return 0;
}

}  // namespace corvane
