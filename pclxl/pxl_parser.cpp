// The PCL XL stream parser (see pxl_parser.h).
#include "pclxl/pxl_parser.h"

#include <algorithm>
#include <cstring>

#include "base/memory/memory.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_passthrough.h"

namespace corvane {

namespace {

bool is_white_space(std::uint8_t b) { return b == 0x00 || (b >= 0x09 && b <= 0x0D) || b == 0x20; }
// Inside an operator's data, a space is not white space (it would be data
// of a missing block).
bool is_data_white_space(std::uint8_t b) { return b == 0x00 || (b >= 0x09 && b <= 0x0D); }

// The element type of a value tag's low three bits.
constexpr std::uint32_t element_types[6] = {pxd_ubyte, pxd_uint16, pxd_uint32, pxd_sint16, pxd_sint32, pxd_real32};

// One element of `type` at p, widened to 32 bits (a real32 element stored as
// its float's bits by the caller).
std::int32_t read_element(const std::uint8_t* p, std::uint32_t type, bool big_endian) {
    switch (type) {
    case pxd_ubyte: return p[0];
    case pxd_uint16: return static_cast<std::int32_t>(uint16at(p, big_endian));
    case pxd_sint16: return sint16at(p, big_endian);
    default: return sint32at(p, big_endian);   // uint32, sint32 and the bits of real32
    }
}

std::uint32_t array_bytes(const px_value_t* v) { return v->value.array.size * px_element_size(v->type); }

void free_value(px_parser_state_t* st, px_value_t* v, const char* cname) {
    if ((v->type & (pxd_array | pxd_on_heap)) == (pxd_array | pxd_on_heap) && v->value.array.data)
        kq_free_object(st->memory, const_cast<std::uint8_t*>(v->value.array.data), cname);
    v->type &= ~pxd_on_heap;
    v->value.array.data = nullptr;
}

// Drops every stacked value and its heap array, and the attribute indexes.
void pop_stack(px_parser_state_t* st, const char* cname) {
    for (int i = 1; i <= st->stack_count; ++i) {
        px_value_t* v = &st->stack[i];
        if (v->type & pxd_array) free_value(st, v, cname);
        if (v->attribute < px_attribute_count) st->attribute_indexes[v->attribute] = 0;
    }
    st->stack_count = 0;
}

// Heap copies of the stacked arrays that still point into input the caller
// will reuse.
int save_stacked_arrays(px_parser_state_t* st, px_state_t* pxs) {
    for (int i = 1; i <= st->stack_count; ++i) {
        px_value_t* v = &st->stack[i];
        if ((v->type & pxd_array) && !(v->type & pxd_on_heap)) {
            const int code = px_save_array(v, pxs, "px stack array to heap", array_bytes(v));
            if (code < 0) return code;
        }
    }
    return 0;
}

// Binds the attributes of operator `tag` and runs it.  The stack is popped
// unless the operator asks for data.
int run_operator(px_parser_state_t* st, px_state_t* pxs, int tag) {
    const px_operator_definition_t& def = px_operator_definitions[tag - 0x40];
    // Passthrough operators in a row form one run of PCL5.
    if (pxs) {
        if (tag == pxtPassthrough)
            pxpcl_passthroughcontiguous(pxs, st->last_operator == pxtPassthrough);
        else if (st->last_operator == pxtPassthrough)
            pxpcl_endpassthroughcontiguous(pxs);
    }
    ++st->operator_count;
    st->last_operator = tag;

    int code = 0;
    int unclaimed = st->stack_count;
    int k = 0;
    const std::uint8_t* a = def.attrs;
    for (int part = 0; part < 2; ++part, ++a) {   // required ids, then optional ids
        for (; *a; ++a, ++k) {
            const int index = st->attribute_indexes[*a];
            if (!index) {
                st->args.pv[k] = nullptr;
                if (part == 0) code = errorMissingAttribute;
                continue;
            }
            px_value_t* v = &st->stack[index];
            st->args.pv[k] = v;
            --unclaimed;
            if (code) continue;   // the first error is kept
            const px_attr_value_type_t& vt = px_attr_value_types[*a];
            const std::uint32_t t = v->type & pxd_type_mask;
            if (!(t & vt.mask & pxd_shape_mask) || !(t & vt.mask & pxd_element_mask))
                code = errorIllegalAttributeDataType;
            else if (vt.mask == (pxd_scalar | pxd_ubyte) && v->value.i > vt.limit)
                code = errorIllegalAttributeDataType;
            else if (vt.proc)
                code = vt.proc(v);
        }
    }
    // Nothing left over from an earlier operator with a longer list.
    for (int i = k; i < st->args.pv_count; ++i) st->args.pv[i] = nullptr;
    st->args.pv_count = k;
    if (unclaimed > 0) code = errorIllegalAttribute;
    if (code < 0) return code;

    st->args.phase = 0;
    st->args.source.position = 0;
    st->args.source.available = 0;
    st->args.source.data = nullptr;
    const px_operator_proc_t proc = px_operator_procs_override ? px_operator_procs_override[tag - 0x40] : def.proc;
    code = proc(&st->args, pxs);
    if (code < 0) return code;
    if (code == pxNeedData) {
        if (!pxs->data_source_open) return errorDataSourceNotOpen;
        st->data_proc = proc;
        st->data_left = 0;
        return 0;
    }
    pop_stack(st, "px stack pop");
    return 0;
}

// Parses [*pp, end).  0 when it stopped for want of input (*pp at the first
// byte not consumed), else -102 or an error (*pp at the failing tag, or
// after the data consumed before an operator's data failed).
int parse(px_parser_state_t* st, px_state_t* pxs, const std::uint8_t** pp, const std::uint8_t* end) {
    const std::uint8_t* p = *pp;
    const bool big = st->big_endian != 0;
    int code = 0;
    for (;;) {
        // The rest of an array that a buffer end cut.
        if (st->data_left && !st->data_proc) {
            px_value_t* v = &st->stack[st->stack_count];
            const std::uint32_t n = std::min<std::uint32_t>(st->data_left, static_cast<std::uint32_t>(end - p));
            std::uint8_t* heap = const_cast<std::uint8_t*>(v->value.array.data);
            std::memcpy(heap + (array_bytes(v) - st->data_left), p, n);
            p += n;
            st->data_left -= n;
            if (st->data_left) break;
            continue;
        }
        // An operator's embedded data.
        if (st->data_proc) {
            if (st->data_left == 0) {   // a data block tag is expected
                if (p == end) break;
                const std::uint8_t b = *p;
                if (is_data_white_space(b)) {
                    ++p;
                    continue;
                }
                if (b == pxt_dataLength) {
                    if (end - p < 5) break;
                    st->data_left = uint32at(p + 1, big);
                    p += 5;
                } else if (b == pxt_dataLengthByte) {
                    if (end - p < 2) break;
                    st->data_left = p[1];
                    p += 2;
                } else {
                    code = errorMissingData;
                    break;
                }
                continue;   // a block of length 0 opens nothing
            }
            const std::uint32_t avail = std::min<std::uint32_t>(st->data_left, static_cast<std::uint32_t>(end - p));
            if (avail == 0) break;
            st->args.source.available = avail;
            st->args.source.data = p;
            code = st->data_proc(&st->args, pxs);
            const auto used = static_cast<std::uint32_t>(st->args.source.data - p);
            p = st->args.source.data;
            st->data_left -= used;
            if (code < 0) break;
            if (code == pxNeedData || (code == pxNeedDataInBlock && st->data_left)) {
                code = 0;
                // Bytes of the block left untaken wait with what follows
                // them; with the block used up, the next block tag follows.
                if (st->data_left) break;
                continue;
            }
            code = 0;
            st->data_proc = nullptr;
            pop_stack(st, "px stack pop");
            if (st->data_left) {
                st->data_left = 0;
                code = errorExtraData;
                break;
            }
            continue;
        }

        if (p == end) break;
        const int tag = *p;
        const px_tag_syntax_t& syn = tag_syntax[static_cast<std::size_t>(tag)];
        if (end - p < syn.min_input) break;
        if ((st->macro_state & syn.state_mask) != syn.state_value) {
            if (tag >= 0x40 && tag <= 0xBF) st->last_operator = tag;
            code = errorIllegalOperatorSequence;
            break;
        }
        st->macro_state ^= syn.state_transition;
        bool wait = false;
        if (is_white_space(static_cast<std::uint8_t>(tag))) {
            ++p;
        } else if (tag == pxt_ESC) {
            const auto n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, px_uel_length));
            if (std::memcmp(p, px_uel, n) != 0) {
                code = errorIllegalTag;
            } else if (n < static_cast<std::size_t>(px_uel_length)) {
                wait = true;
            } else {
                p += px_uel_length;
                *pp = p;
                return px_end_of_language;
            }
        } else if (tag >= 0x40 && tag <= 0xBF) {
            code = run_operator(st, pxs, tag);
            if (code >= 0) ++p;
        } else if ((tag >= 0xC0 && tag <= 0xC5) || (tag >= 0xD0 && tag <= 0xD5) || (tag >= 0xE0 && tag <= 0xE5)) {
            if (st->stack_count == px_max_stack - 1) {
                code = errorInternalOverflow;
            } else {
                const std::uint32_t et = element_types[tag & 7];
                const std::uint32_t shape = tag < 0xD0 ? pxd_scalar : tag < 0xE0 ? pxd_xy : pxd_box;
                const int count = shape == pxd_scalar ? 1 : shape == pxd_xy ? 2 : 4;
                const std::uint32_t size = px_element_size(et);
                px_value_t* v = &st->stack[++st->stack_count];
                v->type = shape | et;
                v->attribute = 0;
                const std::uint8_t* q = p + 1;
                for (int i = 0; i < count; ++i, q += size) {
                    const std::int32_t x = read_element(q, et, big);
                    if (et == pxd_real32)
                        v->value.ra[i] = real32at(q, big);
                    else
                        v->value.ia[i] = x;
                }
                p = q;
            }
        } else if (tag >= 0xC8 && tag <= 0xCD) {
            // Length tag: ubyte, or uint16 (which needs one byte more).
            std::uint32_t count = 0;
            int header = 0;
            if (p[1] == pxt_ubyte) {
                count = p[2];
                header = 3;
            } else if (p[1] == pxt_uint16) {
                if (end - p < 4)
                    wait = true;
                else
                    count = uint16at(p + 2, big), header = 4;
            } else {
                code = errorIllegalTag;
            }
            if (!wait && code == 0) {
                if (st->stack_count == px_max_stack - 1) {
                    code = errorInternalOverflow;
                } else {
                    const std::uint32_t et = element_types[tag & 7];
                    px_value_t* v = &st->stack[++st->stack_count];
                    v->type = pxd_array | et | (big ? std::uint32_t{pxd_big_endian} : 0u);
                    v->attribute = 0;
                    v->value.array.size = count;
                    v->value.array.data = p + header;
                    const std::uint32_t nbytes = count * px_element_size(et);
                    const auto here = static_cast<std::uint32_t>(end - p - header);
                    if (nbytes <= here) {
                        p += header + nbytes;
                    } else {
                        // Completed on the heap as later input arrives.
                        code = px_save_array(v, pxs, "partial array", here);
                        if (code < 0) {
                            --st->stack_count;
                        } else {
                            st->data_left = nbytes - here;
                            p = end;
                        }
                    }
                }
            }
        } else if (tag == pxt_attr_ubyte || tag == pxt_attr_uint16) {
            const std::uint32_t id = tag == pxt_attr_ubyte ? p[1] : uint16at(p + 1, big);
            if (id >= px_attribute_count) {
                code = errorIllegalTag;
            } else {
                px_value_t* top = &st->stack[st->stack_count];
                const int old = st->attribute_indexes[id];
                if (old) {
                    // The same attribute again: the later value replaces the earlier.
                    px_value_t* prev = &st->stack[old];
                    if (prev->type & pxd_array) free_value(st, prev, "old value for duplicate attribute");
                    *prev = *top;
                    prev->attribute = id;
                    --st->stack_count;
                } else {
                    top->attribute = id;
                    st->attribute_indexes[id] = static_cast<std::uint8_t>(st->stack_count);
                }
                p += tag == pxt_attr_ubyte ? 2 : 3;
            }
        } else if (tag == pxt_dataLength || tag == pxt_dataLengthByte) {
            // Data outside an operator: only an empty block is tolerated.
            const std::uint32_t len = tag == pxt_dataLength ? uint32at(p + 1, big) : p[1];
            if (len)
                code = errorIllegalTag;
            else
                p += tag == pxt_dataLength ? 5 : 2;
        } else {
            code = errorIllegalTag;
        }
        if (wait || code < 0) {
            st->macro_state ^= syn.state_transition;
            break;
        }
    }
    *pp = p;
    return code;
}

}  // namespace

const kq_struct_type_t st_px_parser_state = kq_make_struct_type<px_parser_state_t>("px_parser_state_t");

float real32at(const std::uint8_t* p, bool big_endian) {
    const std::uint32_t bits = uint32at(p, big_endian);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t px_element_size(std::uint32_t type) {
    if (type & pxd_ubyte) return 1;
    if (type & (pxd_uint16 | pxd_sint16)) return 2;
    return 4;
}

std::int32_t integer_elt(const px_value_t* v, std::uint32_t index) {
    const bool big = (v->type & pxd_big_endian) != 0;
    const std::uint8_t* base = v->value.array.data;
    if (v->type & pxd_ubyte) return base[index];
    if (v->type & pxd_uint16) return static_cast<std::int32_t>(uint16at(base + 2 * index, big));
    if (v->type & pxd_sint16) return sint16at(base + 2 * index, big);
    return sint32at(base + 4 * index, big);   // uint32 by its bits, sint32
}

float real_elt(const px_value_t* v, std::uint32_t index) {
    if (v->type & pxd_real32) return real32at(v->value.array.data + 4 * index, (v->type & pxd_big_endian) != 0);
    if (v->type & pxd_uint32) return static_cast<float>(static_cast<std::uint32_t>(integer_elt(v, index)));
    return static_cast<float>(integer_elt(v, index));
}

float px_value_real(const px_value_t* v, int index) {
    if (v->type & pxd_real32) return v->value.ra[index];
    if (v->type & pxd_uint32) return static_cast<float>(static_cast<std::uint32_t>(v->value.ia[index]));
    return static_cast<float>(v->value.ia[index]);
}

px_parser_state_t* px_process_alloc(kq_memory_t* memory) {
    auto* st = kq_alloc_struct_object<px_parser_state_t>(memory, &st_px_parser_state, "px_process_alloc");
    if (!st) return nullptr;
    st->memory = memory;
    px_process_init(st, true);
    return st;
}

void px_process_init(px_parser_state_t* st, bool big_endian) {
    // What the stack of an ended or failed stream still owns goes first.
    pop_stack(st, "px_process_init");
    st->big_endian = big_endian ? 1 : 0;
    st->operator_count = 0;
    st->parent_operator_count = 0;
    st->last_operator = 0;
    st->data_left = 0;
    st->macro_state = 0;
    st->stack_count = 0;
    st->data_proc = nullptr;
    std::memset(&st->args, 0, sizeof st->args);
    std::memset(st->attribute_indexes, 0, sizeof st->attribute_indexes);
}

void px_process_release(px_parser_state_t* st) {
    pop_stack(st, "px_process_release");
    kq_free_object(st->memory, st, "px_process_alloc");
}

std::uint32_t px_parser_data_left(const px_parser_state_t* st) { return st->data_left; }

int px_save_array(px_value_t* v, px_state_t* pxs, const char* cname, std::uint32_t nbytes) {
    if (v->type & pxd_on_heap) return 0;
    const std::uint32_t total = array_bytes(v);
    auto* copy = static_cast<std::uint8_t*>(kq_alloc_byte_array(pxs->memory, std::max<std::uint32_t>(total, 1), 1, cname));
    if (!copy) return errorInsufficientMemory;
    if (nbytes) std::memcpy(copy, v->value.array.data, std::min(nbytes, total));
    v->value.array.data = copy;
    v->type |= pxd_on_heap;
    return 0;
}

int pxBadOperator(px_args_t*, px_state_t*) { return errorIllegalTag; }

int px_process(px_parser_state_t* st, px_state_t* pxs, pl_read_window_t* cursor) {
    st->args.parser = st;
    st->parent_operator_count = 0;
    const std::uint8_t* p = cursor->ptr + 1;
    const std::uint8_t* const end = cursor->limit + 1;
    int code = parse(st, pxs, &p, end);
    // What could not be decided yet (a token cut by the end of the window,
    // or data an operator left for more to arrive) stays unread: the caller
    // offers it again with the input that follows.  An error, then, always
    // stands in the window, and the flush after it sees every byte behind
    // the failing tag however the input was cut.  A rest that grows past
    // px_max_unread_size is an operator that cannot make progress: the
    // window would fill up with it and never move.
    if (code == 0 && end - p > px_max_unread_size) code = errorInternalOverflow;
    cursor->ptr = p - 1;
    if (code < 0) return code;
    // Stacked arrays still pointing into the window move to the heap: the
    // caller reuses the window's bytes.
    code = save_stacked_arrays(st, pxs);
    return code < 0 ? code : 0;
}

}  // namespace corvane
