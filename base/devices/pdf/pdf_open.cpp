// The "pdfwrite" device: its prototype, opening a document (temporary
// files, the output, the document's first objects and its identifier) and
// the colour model.
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/color/color_encode.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_image.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_pattern.h"
#include "base/stream/file_stream.h"
#include "base/stream/filter_md5.h"
#include "base/stream/stream.h"

namespace corvane {

// Builds the device prototype, and pdf_open turns a copy of it into a live document. Opening
// creates four temporary files, then the output stream, then the document's named objects, its
// identifier and its security state, and last the page table and per-page state. The steps share
// one status code, and a failure jumps to a single exit that calls pdf_close, so the temporary
// file helpers must accept records that were never opened. The colour model functions swap the
// colour description and its mapping procedures together.
const kq_struct_type_t st_device_pdfwrite = kq_make_struct_type_procs(
    sizeof(kx_device_pdf), "kx_device_pdf", kq_no_struct_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);
const kq_struct_type_t st_pdf_page_element = kq_make_struct_type<pdf_page_t>("pdf_page_t[]");

namespace {

// The procedure table is built at compile time from a value-initialised object, so an entry not
// assigned here is null. map_cmyk_color is one of these, because the prototype starts in the RGB
// model. pdf_set_process_color_model later rewrites the mapping entries in the device's own copy.
constexpr kx_device_procs pdf_procs = [] {
    kx_device_procs p{};
    p.open_device = pdf_open;
    p.get_initial_matrix = kx_upright_get_initial_matrix;
    p.output_page = pdf_output_page;
    p.close_device = pdf_close;
    p.map_rgb_color = kx_default_rgb_map_rgb_color;
    p.map_color_rgb = kx_default_rgb_map_color_rgb;
    p.fill_rectangle = kdev_pdf_fill_rectangle;
    p.fill_path = kdev_pdf_fill_path;
    p.stroke_path = kdev_pdf_stroke_path;
    p.fill_rectangle_hl_color = kdev_pdf_fill_rectangle_hl_color;
    p.fillpage = kdev_pdf_fillpage;
    p.copy_mono = kdev_pdf_copy_mono;
    p.copy_color = kdev_pdf_copy_color;
    p.fill_mask = kdev_pdf_fill_mask;
    p.strip_tile_rectangle = kdev_pdf_strip_tile_rectangle;
    p.begin_typed_image = kdev_pdf_begin_typed_image;
    p.get_bits = psdf_get_bits;
    p.get_bits_rectangle = psdf_get_bits_rectangle;
    p.get_params = kdev_pdf_get_params;
    p.put_params = kdev_pdf_put_params;
    p.get_page_device = kx_page_device_get_page_device;
    p.create_compositor = psdf_create_compositor;
    p.text_begin = kdev_pdf_text_begin;
    p.include_color_space = kdev_pdf_include_color_space;
    p.pattern_manage = kdev_pdf_pattern_manage;
    return p;
}();

// Three components in 24 bits, 8 for each, with 255 as the highest value and 256 levels. It must
// agree with entry 1 of the table in pdf_set_process_color_model, as the prototype sets
// process_color_model to 1.
constexpr kx_device_color_info pdf_rgb_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                       256, 256, "DeviceRGB");

// A device freed without being closed still owns its parameter strings.
void pdf_finalize(kx_device* dev) {
    if (!dev->is_open) pdf_release_params(static_cast<kx_device_pdf*>(dev));
}

// The order matters: the assignment through the base reference replaces the whole kx_device part,
// so struct_type, finalize and the psdf settings have to follow it. Fields that are not set
// afterwards stay zero from the value initialisation.
kx_device_pdf make_pdfwrite() {
    kx_device_pdf d{};
    // The default page is 6120 by 7920 pixels at 720 per inch, which is 8.5 by 11 inches.
    static_cast<kx_device&>(d) =
        kx_make_prototype(sizeof(kx_device_pdf), "pdfwrite", 6120, 7920, 720, 720, pdf_rgb_info,
                          pdf_procs);
    d.struct_type = &st_device_pdfwrite;
    d.finalize = pdf_finalize;
    psdf_init_device(&d, psdf_version_ll3, true);
    d.ps2write_mode = 0;
    d.CompatibilityLevel = 1.4;
    d.PDFEndPage = -1;
    d.PDFStartPage = 1;
    d.Optimize = 1;
    d.ParseDSCComments = 1;
    d.AutoPositionEPSFiles = 1;
    d.PreserveCopyPage = 1;
    d.PDFXSetBleedBoxToMediaBox = 1;
    d.ReAssignCharacters = 1;
    d.ReEncodeCharacters = 1;
    d.FirstObjectNumber = 1;
    d.CompressFonts = 1;
    d.widths_honoured = 1;
    d.stroke_colour_separate = 1;
    d.ProduceDSC = 1;
    d.HaveTransparency = 1;
    d.MaxClipPathSize = 12000;
    // The largest value keeps pdf_close_page from writing and freeing resources after each page;
    // that happens only when the limit is 9999999 or less.
    d.MaxViewerMemorySize = INT64_MAX;
    d.MaxShadingBitmapSize = 256000;
    d.MaxInlineImageSize = 4000;
    // In two's complement, -4 has every bit set but the lowest two.
    d.Permissions = -4;
    d.encrypt_metadata = 1;
    d.compute_document_digest = 1;
    d.doc_dsc_info = pdf_page_dsc_info_initial;
    d.page_dsc_info = pdf_page_dsc_info_initial;
    // A negative Rotate means that no rotation is known; zero would be taken as a real angle by
    // pdf_print_orientation.
    d.text_rotation.Rotate = -1;
    d.used_mask = 1;   // the page level; nested forms take the next bits
    d.process_color_model = 1;
    d.PreserveSeparation = 1;
    d.PreserveDeviceN = 1;
    return d;
}

// A clock installed on the device replaces the system time, so dates written into the document can
// be made repeatable. The result is in whole seconds, as pdf_format_date expects.
std::int64_t pdf_now(const kx_device_pdf* pdev) {
    if (pdev->clock) return pdev->clock();
    long t[2];
    kp_get_realtime(t);
    return t[0];
}

// The identifier: the MD5 of the time, the output file's name and the
// document information as written.
int pdf_compute_fileID(kx_device_pdf* pdev) {
    kq_memory_t* mem = pdev->memory;
    stream* s = s_MD5E_make_stream(mem, pdev->file_id, sizeof pdev->file_id);
    if (!s) return_error(kq_error_vmerror);
    const std::uint32_t key_length = pdev->KeyLength;
    // KeyLength is zero while Info is written into the digest, so the identifier is computed with
    // no key length in force. The saved value is put back below whether or not the writing
    // succeeded.
    pdev->KeyLength = 0;
    long usertime[2];
    // With a device clock the second word is fixed at zero, so the same clock value, file name and
    // Info give the same identifier.
    if (pdev->clock) {
        usertime[0] = static_cast<long>(pdev->clock());
        usertime[1] = 0;
    } else {
        kp_get_usertime(usertime);
    }
    std::uint32_t written = 0;
    sputs(s, reinterpret_cast<const std::uint8_t*>(usertime), sizeof usertime, &written);
    sputs(s, reinterpret_cast<const std::uint8_t*>(pdev->output_file_name),
          static_cast<std::uint32_t>(std::strlen(pdev->output_file_name)), &written);
    // The dictionary writer sends its output to pdev->output_stream, so the digest stream stands
    // in for it during this one call. The real stream is restored before the result is looked at,
    // and nothing of this pass reaches the document.
    stream* save = pdev->output_stream;
    pdev->output_stream = s;
    const int code = cos_dict_elements_write(pdev->Info, pdev);
    pdev->output_stream = save;
    pdev->KeyLength = key_length;
    // An MD5 value depends on all of its input, so the stream is closed only once the time, the
    // name and Info have gone through it, and it is freed after that.
    sclose(s);
    kq_free_object(mem, s, "pdf_compute_fileID");
    return code;
}

// Returns null when the allocation fails. Callers rely on the zeros: pdf_page_id, for instance,
// takes a null Page pointer to mean that the page has no dictionary yet.
void* pdf_alloc_zeroed(kq_memory_t* mem, std::uint32_t size, const char* cname) {
    void* p = kq_alloc_bytes(mem, size, cname);
    if (p) std::memset(p, 0, size);
    return p;
}

}  // namespace

kx_device_pdf pdf_make_prototype() { return make_pdfwrite(); }

// Made by the same function as pdf_make_prototype, so the shared constant and a fresh prototype
// start with the same settings.
const kx_device_pdf kq_pdfwrite_device = make_pdfwrite();

// ---- Temporary files ---------------------------------------------------------------------

int pdf_open_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf) {
    std::memset(static_cast<void*>(ptf), 0, sizeof *ptf);
    ptf->file = kp_open_scratch_file(pdev->output_memory, "kq_", ptf->file_name, "w+");
    if (!ptf->file) return_error(kq_error_invalidfileaccess);
    // A larger buffer than the system's block: the files take a document's
    // resources and streams, written and later copied back in large runs.
    // Without the memory the file keeps its own.
    ptf->file_buf = static_cast<char*>(
        kq_alloc_bytes(pdev->output_memory, pdf_temp_file_buffer_size, "pdf_open_temp_file(buffer)"));
    // The buffer has to be installed before any other operation on the file. If the library
    // refuses it, the buffer is freed at once and the file goes on with its own, so this is not
    // reported as an error.
    if (ptf->file_buf && std::setvbuf(ptf->file, ptf->file_buf, _IOFBF, pdf_temp_file_buffer_size) != 0) {
        kq_free_object(pdev->output_memory, ptf->file_buf, "pdf_open_temp_file(buffer)");
        ptf->file_buf = nullptr;
    }
    return 0;
}

// Adds a stream on top of the file that pdf_open_temp_file opens. The result is all or nothing: if
// either allocation fails, the file is closed and removed too.
int pdf_open_temp_stream(kx_device_pdf* pdev, pdf_temp_file_t* ptf) {
    int code = pdf_open_temp_file(pdev, ptf);
    if (code < 0) return code;
    kq_memory_t* mem = pdev->output_memory;
    ptf->strm = s_alloc(mem, "pdf_open_temp_stream(strm)");
    ptf->strm_buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 512, "pdf_open_temp_stream(strm_buf)"));
    // Both allocations are tried before the test, so one may have succeeded. Each is freed if
    // present and both pointers are nulled, otherwise pdf_close_temp_file would flush and free
    // them a second time.
    if (!ptf->strm || !ptf->strm_buf) {
        if (ptf->strm) kq_free_object(mem, ptf->strm, "pdf_open_temp_stream(strm)");
        if (ptf->strm_buf) kq_free_object(mem, ptf->strm_buf, "pdf_open_temp_stream(strm_buf)");
        ptf->strm = nullptr;
        ptf->strm_buf = nullptr;
        pdf_close_temp_file(pdev, ptf, 0);
        return_error(kq_error_vmerror);
    }
    // The length given here must match the 512 bytes allocated for strm_buf.
    swrite_file(ptf->strm, ptf->file, ptf->strm_buf, 512);
    // Closing the stream must leave the file to pdf_close_temp_file.
    ptf->strm->procs.close = ptf->strm->procs.flush;
    return 0;
}

// Takes the caller's status and returns it unless this close is the first thing to fail. A
// negative code passes through unchanged, while a write or close error turns a code of zero or
// more into an I/O error. The record ends up zeroed, so a second call does nothing and returns its
// code.
int pdf_close_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf, int code) {
    kq_memory_t* mem = pdev->output_memory;
    bool failed = false;
    if (ptf->strm) {
        // The stream is flushed while the file is still open, because its last bytes, up to a full
        // buffer, have yet to be handed to the file. The error test on the file comes later so
        // that it covers this write as well.
        if (sflush(ptf->strm) < 0) failed = true;
        s_disable(ptf->strm);
        kq_free_object(mem, ptf->strm_buf, "pdf_close_temp_file(strm_buf)");
        kq_free_object(mem, ptf->strm, "pdf_close_temp_file(strm)");
    }
    if (ptf->file) {
        if (std::ferror(ptf->file)) failed = true;
        if (std::fclose(ptf->file) != 0) failed = true;
        std::remove(ptf->file_name);
    }
    // The buffer only after the file that used it is closed.
    if (ptf->file_buf) kq_free_object(mem, ptf->file_buf, "pdf_close_temp_file(buffer)");
    std::memset(static_cast<void*>(ptf), 0, sizeof *ptf);
    if (code >= 0 && failed) return_error(kq_error_ioerror);
    return code;
}

// The status is threaded through all four calls, so each file is closed and removed even after an
// earlier failure, and the first error is the one returned.
int pdf_close_files(kx_device_pdf* pdev, int code) {
    code = pdf_close_temp_file(pdev, &pdev->pictures_file, code);
    code = pdf_close_temp_file(pdev, &pdev->streams_file, code);
    code = pdf_close_temp_file(pdev, &pdev->asides_file, code);
    return pdf_close_temp_file(pdev, &pdev->xref_file, code);
}

std::int64_t pdf_streams_position(const kx_device_pdf* pdev) { return stell(pdev->streams_file.strm); }

// ---- Document information -------------------------------------------------------------------

void pdf_store_default_Producer(char buf[256]) {
    const long rev = kq_revision_number();
    std::snprintf(buf, 256, rev % 100 == 0 ? "(%s %1.1f)" : "(%s %1.2f)", kq_product,
                  static_cast<double>(rev) / 100.0);
}

// Writes local time followed by its distance from UTC. The distance is found by reading the UTC
// fields as if they were local: in a zone two hours ahead, 12:00 UTC read as local time is 10:00
// UTC, so t - as_local is 7200 and the suffix becomes +02'00'.
void pdf_format_date(char buf[64], std::int64_t t64) {
    const std::time_t t = static_cast<std::time_t>(t64);
    std::tm utc{};
    gmtime_r(&t, &utc);
    utc.tm_isdst = -1;   // let the zone decide
    const std::time_t as_local = std::mktime(&utc);
    const long offset = static_cast<long>(t - as_local);
    const char mark = offset == 0 ? 'Z' : offset > 0 ? '+' : '-';
    // The sign is carried by mark alone, so the minutes are taken from the absolute value. An
    // offset of -12600 seconds gives 210 minutes, written as -03'30'.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::tm local{};
    localtime_r(&t, &local);
    std::snprintf(buf, 64, "(D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld')", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, mark,
                  minutes / 60, minutes % 60);
}

// Needs global_named_objects, which pdf_open creates first. Numbering starts from
// FirstObjectNumber, so next_id is set before any number is requested.
int pdf_initialize_ids(kx_device_pdf* pdev) {
    pdev->next_id = pdev->FirstObjectNumber;
    // Catalog and Info are named objects; their numbers are reserved here
    // and their positions recorded when they are written at close.
    pdev->Catalog = cos_dict_alloc(pdev, "pdf_initialize_ids(Catalog)");
    pdev->Info = cos_dict_alloc(pdev, "pdf_initialize_ids(Info)");
    pdev->Pages = cos_dict_alloc(pdev, "pdf_initialize_ids(Pages)");
    if (!pdev->Catalog || !pdev->Info || !pdev->Pages) return_error(kq_error_vmerror);
    pdev->Catalog->object_number = pdf_obj_forward_ref(pdev);
    int code = cos_dict_put_c_key_object(pdev->global_named_objects, "{Catalog}", pdev->Catalog);
    if (code < 0) return code;
    pdev->Info->object_number = pdf_obj_forward_ref(pdev);
    code = cos_dict_put_c_key_object(pdev->global_named_objects, "{DocInfo}", pdev->Info);
    if (code < 0) return code;
    char buf[256];
    pdf_store_default_Producer(buf);
    // buf is a local array, so the dictionary has to be given a copy of the text. The same holds
    // for date below.
    code = cos_dict_put_string_copy(pdev->Info, "/Producer", buf);
    if (code < 0) return code;
    char date[64];
    pdf_format_date(date, pdf_now(pdev));
    code = cos_dict_put_string_copy(pdev->Info, "/CreationDate", date);
    // Both entries use the one formatted string, so a new document has equal creation and
    // modification dates even if the clock ticks in between.
    if (code >= 0) code = cos_dict_put_string_copy(pdev->Info, "/ModDate", date);
    if (code < 0) return code;
    pdev->Pages->object_number = pdf_obj_forward_ref(pdev);
    return 0;
}

// ---- Opening --------------------------------------------------------------------------------

int pdf_open(kx_device* dev) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    kq_memory_t* mem = kq_memory_stable(dev->memory);
    // The temporary files and the page table are allocated from this allocator, and later resizing
    // and freeing go through output_memory, so it must not change while the document is open.
    pdev->output_memory = mem;
    // Everything this open makes is undone by pdf_close on failure.
    int code = pdf_open_temp_file(pdev, &pdev->xref_file);
    pdf_xref_reset(pdev);
    if (code >= 0) code = pdf_open_temp_stream(pdev, &pdev->asides_file);
    if (code >= 0) code = pdf_open_temp_stream(pdev, &pdev->streams_file);
    if (code >= 0) code = pdf_open_temp_stream(pdev, &pdev->pictures_file);
    if (code >= 0) code = kdev_vector_open_file_options(pdev, 512, 0);
    // The digest stream is laid over the output stream as soon as that is open and before any
    // document bytes are written, so the digest can cover the file from its start. From here on
    // output_stream is the outer stream.
    if (code >= 0 && pdev->compute_document_digest) {
        stream* s = s_MD5C_make_stream(mem, pdev->output_stream);
        if (!s) code = kq_note_error(kq_error_vmerror);
        else pdev->output_stream = s;
    }
    if (code < 0) goto fail;
    kdev_vector_init(pdev);
    kp_get_realtime(pdev->uuid_time);
    // A device clock overrides the real time here as well, with the second word fixed at zero.
    if (pdev->clock) {
        pdev->uuid_time[0] = static_cast<long>(pdev->clock());
        pdev->uuid_time[1] = 0;
    }
    pdev->vector_procedures = &pdf_vector_procs;
    pdev->fill_type_bits = pdev->stroke_type_bits = kx_path_type_optimize;
    pdev->page_marked = 1;
    pdev->global_named_objects = cos_dict_alloc(pdev, "pdf_open(global_named_objects)");
    // Local and global names share one dictionary while the first objects are made; a separate
    // local dictionary replaces it further down.
    pdev->local_named_objects = pdev->global_named_objects;
    pdev->ni_stack = cos_array_alloc(pdev, "pdf_open(NI stack)");
    pdev->namespace_stack = cos_array_alloc(pdev, "pdf_open(Namespace stack)");
    if (!pdev->global_named_objects || !pdev->ni_stack || !pdev->namespace_stack) {
        code = kq_note_error(kq_error_vmerror);
        goto fail;
    }
    // This order is required: the first call fills Info, the second digests Info into file_id, and
    // security setup comes when the identifier is ready.
    code = pdf_initialize_ids(pdev);
    if (code >= 0) code = pdf_compute_fileID(pdev);
    if (code >= 0) code = pdf_security_setup(pdev);
    if (code < 0) goto fail;
    pdev->local_named_objects = cos_dict_alloc(pdev, "pdf_open(local_named_objects)");
    pdev->outlines_id = 0;
    pdev->next_page = 0;
    pdev->text = pdf_text_data_alloc(mem);
    pdev->substream_stack_size = pdf_substream_stack_size;
    pdev->substream_stack = static_cast<pdf_substream_save*>(pdf_alloc_zeroed(
        mem, sizeof(pdf_substream_save) * pdf_substream_stack_size, "pdf_open"));
    pdev->pages = static_cast<pdf_page_t*>(
        pdf_alloc_zeroed(mem, sizeof(pdf_page_t) * 50, "pdf_open(pages)"));
    // num_pages is the capacity of the table, not the number of pages in the document, which
    // next_page tracks. pdf_page_id enlarges the table when needed.
    pdev->num_pages = 50;
    if (!pdev->local_named_objects || !pdev->text || !pdev->substream_stack || !pdev->pages) {
        code = kq_note_error(kq_error_vmerror);
        goto fail;
    }
    // The lists and counters are set explicitly, so a device that is closed and opened again does
    // not start with pointers left from the previous document.
    for (auto& chains : pdev->resources) {
        for (pdf_resource_t*& head : chains) head = nullptr;
    }
    pdev->last_resource = nullptr;
    pdev->Identity_ToUnicode_CMaps[0] = pdev->Identity_ToUnicode_CMaps[1] = nullptr;
    pdev->outline_depth = pdev->closed_outline_depth = pdev->outlines_open = 0;
    for (pdf_outline_level_t& level : pdev->outline_levels) level = pdf_outline_level_t{};
    // The top level never closes by itself.
    pdev->outline_levels[0].left = INT_MAX;
    pdev->max_referred_page = 0;
    pdev->subset_tags_made = 0;
    pdev->articles = nullptr;
    pdev->Dests = nullptr;
    pdev->page_labels = nullptr;
    pdev->current_label_page = 0;
    pdev->current_label = nullptr;
    pdev->context = PDF_IN_NONE;
    pdev->contents_id = 0;
    pdev->substream_stack_depth = 0;
    pdev->viewer_depth = pdev->viewer_bottom = 0;
    // Comes last because it resets the text page state, which exists only once pdev->text has been
    // allocated.
    pdf_reset_page(pdev);
    return 0;
fail:
    // The result of the close is dropped on purpose, so the caller gets the error that stopped the
    // opening.
    pdf_close(dev);
    return code;
}

void pdf_reset_text(kx_device_pdf* pdev) {
    if (pdev->text) pdf_reset_text_state(pdev->text);
}

// ---- Colour model ----------------------------------------------------------------------------

int pdf_set_process_color_model(kx_device_pdf* pdev, int model) {
    static const kx_device_color_info infos[4] = {
        kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 8, 0, 255, 0, 256, 1, "DeviceGray"),
        kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255,
                           255, 256, 256, "DeviceRGB"),
        kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                           "DeviceCMYK"),
        kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                           "DeviceN"),
    };
    if (model < 0 || model > 3) return_error(kq_error_rangecheck);
    pdev->process_color_model = model;
    pdev->color_info = infos[model];
    kx_device_procs& p = pdev->procs;
    switch (model) {
    case 0:
        p.map_rgb_color = kx_default_gray_map_rgb_color;
        p.map_color_rgb = kx_default_gray_map_color_rgb;
        p.map_cmyk_color = nullptr;
        break;
    case 1:
        p.map_rgb_color = kx_default_rgb_map_rgb_color;
        p.map_color_rgb = kx_default_rgb_map_color_rgb;
        p.map_cmyk_color = nullptr;
        break;
    // Models 2 and 3 both have four subtractive components of 8 bits and share the CMYK mapping.
    // Their RGB mapping entry is null, just as the CMYK entry is null for gray and RGB.
    default:
        p.map_rgb_color = nullptr;
        p.map_color_rgb = cmyk_8bit_map_color_rgb;
        p.map_cmyk_color = cmyk_8bit_map_cmyk_color;
        break;
    }
    // Cleared before the fill-in call, so that it does not start from procedures belonging to the
    // previous model.
    p.encode_color = nullptr;
    p.decode_color = nullptr;
    p.get_color_mapping_procs = nullptr;
    p.get_color_comp_index = nullptr;
    kx_device_fill_in_color_procs(pdev);
    return 0;
}

}  // namespace corvane
