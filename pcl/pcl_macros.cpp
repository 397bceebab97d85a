// PCL macros: the macro dictionary, the macro id and control commands,
// playback with the state copies around it, and the module's resets.
#include "pcl/pcl_macros.h"

#include <cstring>

#include "base/core/errors.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/hpgl/hpgl_parse.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_raster_mode.h"

namespace corvane {

namespace {

const char* const macro_cname = "begin macro definition";

int play_macro(const std::uint8_t* body, std::uint32_t body_size, pcl_state_t* pcs, int save_type,
               int reset_type, int restore_type);

bool lookup_macro(pcl_state_t* pcs, const std::uint8_t* key, std::uint32_t size, std::uint8_t** macro)
{
    void* value = nullptr;
    if (!pl_dict_lookup(&pcs->macro_dict, key, size, &value, true, nullptr))
        return false;
    *macro = static_cast<std::uint8_t*>(value);
    return true;
}

// Removes every temporary macro.  The walk starts over after each removal:
// removing a key with its synonyms may free the entry the walk holds next.
void delete_temporary_macros(pcl_state_t* pcs)
{
    bool removed = true;
    while (removed) {
        removed = false;
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->macro_dict, &e);
        const std::uint8_t* key;
        std::uint32_t size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &size, &value)) {
            if (pcl_macro_storage(static_cast<const std::uint8_t*>(value)) == pcl_macro_temporary) {
                // The key lives in the entry: copy it before the entry goes.
                std::uint8_t short_key[pl_dict_short_key_size];
                const std::uint8_t* k = key;
                if (size <= sizeof short_key) {
                    std::memcpy(short_key, key, size);
                    k = short_key;
                    pl_dict_undef_purge_synonyms(&pcs->macro_dict, k, size);
                } else {
                    auto* copy = kq_alloc_string(pcs->memory, size, "delete_temporary_macros");
                    if (!copy) {
                        pl_dict_undef_purge_synonyms(&pcs->macro_dict, key, size);
                    } else {
                        std::memcpy(copy, key, size);
                        pl_dict_undef_purge_synonyms(&pcs->macro_dict, copy, size);
                        kq_free_string(pcs->memory, copy, size, "delete_temporary_macros");
                    }
                }
                removed = true;
                break;
            }
        }
    }
}

void free_definition(pcl_state_t* pcs)
{
    if (pcs->macro_definition)
        kq_free_object(pcs->memory, pcs->macro_definition, macro_cname);
    pcs->macro_definition = nullptr;
    pcs->defining_macro = false;
}

void forget_string_id(pcl_state_t* pcs, bool free_it)
{
    if (free_it && pcs->alpha_macro_id)
        kq_free_string(pcs->memory, pcs->alpha_macro_id, pcs->alpha_macro_id_size, "pcmacros_do_reset");
    pcs->alpha_macro_id = nullptr;
    pcs->alpha_macro_id_size = 0;
}

}  // namespace

std::uint32_t pcl_macro_storage(const std::uint8_t* macro)
{
    std::uint32_t s;
    std::memcpy(&s, macro, sizeof s);
    return s;
}

void pcl_macro_set_storage(std::uint8_t* macro, std::uint32_t storage) { std::memcpy(macro, &storage, sizeof storage); }

void pcl_current_macro_key(const pcl_state_t* pcs, const std::uint8_t** key, std::uint32_t* size)
{
    if (pcs->macro_id_type_numeric || !pcs->alpha_macro_id) {
        *key = pcs->macro_id_key;
        *size = 2;
    } else {
        *key = pcs->alpha_macro_id;
        *size = pcs->alpha_macro_id_size;
    }
}

int pcl_assign_macro_id(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t id = uint_value(args);
    pcs->macro_id = static_cast<int>(id);
    pl_dict_id_key(id, pcs->macro_id_key);
    pcs->macro_id_type_numeric = true;
    return 0;
}

int pcl_macro_control(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    const std::uint8_t* key;
    std::uint32_t key_size;
    pcl_current_macro_key(pcs, &key, &key_size);

    if (v == 1) {
        if (!pcs->defining_macro)
            return 0;
        const int code = pl_dict_put(&pcs->macro_dict, key, key_size, pcs->macro_definition);
        if (code < 0) {
            // Not stored: the recording would otherwise be lost without an owner.
            free_definition(pcs);
            return code;
        }
        pcs->defining_macro = false;
        pcs->macro_definition = nullptr;
        return code;
    }
    if (pcs->defining_macro)
        return 0;
    if ((v == 2 || v == 3) && pcs->macro_level > 2)
        return 0;
    if (v != 2 && v != 3 && pcs->macro_level != 0)
        return 0;

    std::uint8_t* macro = nullptr;
    switch (v) {
    case 0: {
        pl_dict_undef_purge_synonyms(&pcs->macro_dict, key, key_size);
        auto* m = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, pcl_macro_header_size, macro_cname));
        if (!m)
            return kq_error_vmerror;
        pcl_macro_set_storage(m, pcl_macro_temporary);
        pcs->macro_definition = m;
        pcs->defining_macro = true;
        return 0;
    }
    case 2:
        return lookup_macro(pcs, key, key_size, &macro) ? pcl_execute_macro(macro, pcs, 0, 0, 0) : 0;
    case 3:
        return lookup_macro(pcs, key, key_size, &macro)
                   ? pcl_execute_macro(macro, pcs, pcl_copy_before_call, 0, pcl_copy_after_call)
                   : 0;
    case 4:
        pcs->overlay_macro_id = pcs->macro_id;
        pcs->overlay_macro_id_key[0] = pcs->macro_id_key[0];
        pcs->overlay_macro_id_key[1] = pcs->macro_id_key[1];
        pcs->overlay_enabled = true;
        return 0;
    case 5:
        pcs->overlay_enabled = false;
        return 0;
    case 6:
        pl_dict_release(&pcs->macro_dict);
        return 0;
    case 7:
        delete_temporary_macros(pcs);
        return 0;
    case 8:
        pl_dict_undef_purge_synonyms(&pcs->macro_dict, key, key_size);
        return 0;
    case 9:
    case 10:
        if (lookup_macro(pcs, key, key_size, &macro))
            pcl_macro_set_storage(macro, v == 9 ? pcl_macro_temporary : pcl_macro_permanent);
        return 0;
    default:
        return 0;
    }
}

int pcl_execute_macro(const std::uint8_t* macro, pcl_state_t* pcs, int save_type, int reset_type,
                      int restore_type)
{
    // The macro may be deleted or replaced while it plays (ESC&n21W names
    // it, an overlay reaches itself through a synonym): playback reads a
    // copy of its bytes that lives until playback ends.
    const std::uint32_t size = kq_object_size(pcs->memory, macro);
    const std::uint32_t body_size = size > pcl_macro_header_size ? size - pcl_macro_header_size : 0;
    std::uint8_t* body = nullptr;
    if (body_size) {
        body = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, body_size, "pcl_execute_macro(body)"));
        if (!body)
            return kq_error_vmerror;
        std::memcpy(body, macro + pcl_macro_header_size, body_size);
    }
    const int code = play_macro(body, body_size, pcs, save_type, reset_type, restore_type);
    if (body)
        kq_free_object(pcs->memory, body, "pcl_execute_macro(body)");
    return code;
}

namespace {

int play_macro(const std::uint8_t* body, std::uint32_t body_size, pcl_state_t* pcs, int save_type,
               int reset_type, int restore_type)
{
    pcl_state_t* saved = nullptr;
    if (save_type != 0 || restore_type != 0) {
        saved = static_cast<pcl_state_t*>(kq_alloc_bytes(pcs->memory, sizeof(pcl_state_t), "pcl_execute_macro"));
        if (!saved)
            return kq_error_vmerror;
        std::memcpy(static_cast<void*>(saved), pcs, sizeof(pcl_state_t));
    }
    // An overlay is PCL of its own: it is neither recorded into a definition
    // still open nor read by HP-GL/2 when a plot's page end runs it. The
    // interrupted HP-GL/2 command's parser state is put back afterwards.
    hpgl_parser_state_t* hpgl_parser = nullptr;
    hpgl_parser_state_t* hpgl_parser_saved = nullptr;
    if (saved && (reset_type & pcl_reset_overlay) && pcs->parse_other == hpgl_parse_hook && pcs->parse_data) {
        hpgl_parser = static_cast<hpgl_parser_state_t*>(pcs->parse_data);
        hpgl_parser_saved = static_cast<hpgl_parser_state_t*>(
            kq_alloc_bytes(pcs->memory, sizeof(hpgl_parser_state_t), "pcl_execute_macro"));
        if (!hpgl_parser_saved) {
            // Before the copies take their references.
            kq_free_object(pcs->memory, saved, "pcl_execute_macro");
            return kq_error_vmerror;
        }
        std::memcpy(static_cast<void*>(hpgl_parser_saved), hpgl_parser, sizeof(hpgl_parser_state_t));
    }
    if (saved && save_type != 0)
        do_copies(saved, pcs, save_type);
    if (saved && (reset_type & pcl_reset_overlay)) {
        pcs->parse_other = nullptr;
        pcs->parse_data = nullptr;
        pcs->defining_macro = false;
        pcs->macro_definition = nullptr;
    }
    if (reset_type != 0)
        pcl_do_resets(pcs, reset_type);

    pcl_parser_state_t state{};
    state.definitions = pcs->pcl_commands;
    state.memory = pcs->memory;
    pcl_process_init(&state);
    pl_read_window_t window;
    pl_read_window_set(&window, body, body_size);
    ++pcs->macro_level;
    int code = pcl_process(&state, pcs, &window);
    if (code >= 0) {
        // A data command whose last byte ends the recording runs now; any
        // other unfinished sequence is dropped.
        const int c2 = pcl_process_pending_data(&state, pcs);
        if (c2 < 0)
            code = c2;
    }
    pcl_process_init(&state);

    // A raster the macro began and left open (its recording cut short
    // before the stop command) ends inside it, on the macro's own state:
    // the state put back knows neither the raster nor the save level it
    // runs under.
    if (saved && restore_type != 0 && pcs->raster_state.graphics_mode) {
        const int c2 = pcl_end_graphics_mode(pcs);
        if (c2 < 0 && code >= 0)
            code = c2;
    }
    --pcs->macro_level;

    if (saved) {
        if (restore_type != 0) {
            // A definition the macro opened and left open has no owner after
            // the restore.
            if (pcs->macro_definition && pcs->macro_definition != saved->macro_definition)
                kq_free_object(pcs->memory, pcs->macro_definition, macro_cname);
            do_copies(saved, pcs, restore_type);
            std::memcpy(static_cast<void*>(pcs), saved, sizeof(pcl_state_t));
        }
        kq_free_object(pcs->memory, saved, "pcl_execute_macro");
    }
    if (hpgl_parser_saved) {
        std::memcpy(static_cast<void*>(hpgl_parser), hpgl_parser_saved, sizeof(hpgl_parser_state_t));
        kq_free_object(pcs->memory, hpgl_parser_saved, "pcl_execute_macro");
    }
    return code;
}

}  // namespace

void pcmacros_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer)) {
        pcs->overlay_enabled = false;
        pcs->macro_level = 0;
        free_definition(pcs);
        if (type & pcl_reset_initial) {
            if (pcs->macro_dict.memory)
                pl_dict_release(&pcs->macro_dict);
            pl_dict_init(&pcs->macro_dict, pcs->memory, nullptr);
        } else {
            delete_temporary_macros(pcs);
            forget_string_id(pcs, true);
        }
    }
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay | pcl_reset_permanent)) {
        pcs->macro_id = 0;
        pcs->macro_id_key[0] = pcs->macro_id_key[1] = 0;
        pcs->macro_id_type_numeric = true;
        // The overlay's saved state still holds the string id: only forget it there.
        forget_string_id(pcs, (type & pcl_reset_permanent) != 0);
    }
    if (type & pcl_reset_permanent) {
        free_definition(pcs);
        if (pcs->macro_dict.memory)
            pl_dict_release(&pcs->macro_dict);
    }
}

int pcmacros_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_copy_after_call | pcl_copy_after_overlay)))
        return 0;
    psaved->macro_dict = pcs->macro_dict;
    // What was downloaded during the macro stays, and so does its count.
    psaved->download_reserved = pcs->download_reserved;
    // A string id set inside the macro (ESC&n4W).
    if (pcs->alpha_macro_id != psaved->alpha_macro_id) {
        if (type & pcl_copy_after_overlay) {
            // The overlay's reset only forgot the saved string: one made by
            // the overlay is its own and goes with it.
            if (pcs->alpha_macro_id)
                kq_free_string(pcs->memory, pcs->alpha_macro_id, pcs->alpha_macro_id_size, "pcl_free_string_id");
        } else {
            // The called macro freed the string the saved state points to
            // when it replaced it: the new one stays.
            psaved->alpha_macro_id = pcs->alpha_macro_id;
            psaved->alpha_macro_id_size = pcs->alpha_macro_id_size;
        }
    }
    return 0;
}

namespace {

const pcl_command_row_t pcmacros_rows[] = {
    {pcl_row_class, '&', 'f', 'X', {pcl_macro_control, 0x45}},
    {pcl_row_class, '&', 'f', 'Y', {pcl_assign_macro_id, 0x05}},
};

int pcmacros_do_registration(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_register_rows(pcmacros_rows, pst); }

}  // namespace

const pcl_init_t pcmacros_init = {pcmacros_do_registration, pcmacros_do_reset, pcmacros_do_copy};

}  // namespace corvane
