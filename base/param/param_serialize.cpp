// The binary form of parameter lists.
#include "base/param/param_serialize.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"

namespace corvane {

namespace {

// Nested dictionaries deeper than this are refused when reading: the
// reader recurses once per level.
constexpr int max_nesting = 64;

// Output position over a buffer that may be too small (or none): every byte
// is counted, bytes are stored only where they fit.
struct ser_out {
    std::uint8_t* buf;
    std::int64_t size;
    // Counts every byte of the form, stored or not, so it may pass size and ends as the full
    // length.
    std::int64_t pos;

    // Seven bits go out per byte, lowest first, with bit 7 set while more follow: 300 gives 0xAC,
    // 0x02. The loop tests at its end, so zero still takes one byte.
    void put_word(std::uint32_t w) {
        do {
            std::uint8_t b = w & 0x7f;
            w >>= 7;
            if (w) b |= 0x80;
            if (buf && pos < size) buf[pos] = b;
            ++pos;
        } while (w);
    }
    // A block is stored only whole.
    void put_bytes(const void* data, std::int64_t n) {
        // The n > 0 test keeps the null data pointer of an empty string away from memcpy.
        if (buf && pos + n <= size && n > 0) std::memcpy(buf + pos, data, static_cast<std::size_t>(n));
        pos += n;
    }
    void align(std::int64_t a) {
        while (pos % a) {
            if (buf && pos < size) buf[pos] = 0;
            ++pos;
        }
    }
};

int serialize_list(kq_param_list* list, ser_out& out);

int serialize_value(kq_param_list* list, const char* key, kq_param_typed_value& v, ser_out& out) {
    switch (v.type) {
    case kq_param_type_null:
        return 0;
    case kq_param_type_bool:
    case kq_param_type_int:
    case kq_param_type_float:
        out.put_bytes(&v.value, 4);
        return 0;
    case kq_param_type_long:
        out.put_bytes(&v.value, 8);
        return 0;
    case kq_param_type_string:
    case kq_param_type_name:
    case kq_param_type_int_array:
    case kq_param_type_float_array: {
        const std::int64_t elt = kq_param_type_base_sizes[v.type];
        // The record goes out as it lies in memory, pointer included; the reader keeps the count
        // and replaces the pointer. All four types are accessed through v.value.s, which relies on
        // their records sharing one layout.
        out.put_bytes(&v.value, 16);
        out.align(elt);
        out.put_bytes(v.value.s.data, elt * v.value.s.size);
        return 0;
    }
    case kq_param_type_string_array:
    case kq_param_type_name_array: {
        const kq_param_string_array& a = v.value.sa;
        out.put_bytes(&v.value, 16);
        out.align(8);
        // The element records come first, then the bytes of all strings back to back without
        // padding. Strings of 2, 3 and 0 bytes take 48 bytes of records and 5 of data.
        out.put_bytes(a.data, std::int64_t{16} * a.size);
        for (std::uint32_t i = 0; i < a.size; ++i) out.put_bytes(a.data[i].data, a.data[i].size);
        return 0;
    }
    case kq_param_type_dict:
    case kq_param_type_dict_int_keys: {
        // The count of entries the form holds: a key held twice is one.
        kq_param_list* nested_list = v.value.d.list;
        kq_param_enumerator_t e;
        param_init_enumerator(&e);
        kq_param_key_t nested_key;
        std::uint32_t held = 0;
        // This pass must use the same duplicate test as serialize_list, so that the count matches
        // the records that follow; the reader passes it on as the size of the collection.
        for (std::uint32_t index = 0; nested_list->procs->next_key(nested_list, &e, &nested_key) == 0; ++index)
            if (!param_key_enumerated_before(nested_list, index, nested_key)) ++held;
        out.put_word(held);
        out.align(8);
        // The nested list is written from here on, its padding counted from
        // its own start (itself on a multiple of 8).
        ser_out nested{out.buf && out.pos <= out.size ? out.buf + out.pos : nullptr,
                       out.buf && out.pos <= out.size ? out.size - out.pos : 0, 0};
        const int code = serialize_list(nested_list, nested);
        if (code < 0) return code;
        // nested.pos is the full nested length even where nothing was stored, so the outer length
        // stays exact in a measuring call.
        out.pos += nested.pos;
        if (list->procs->end_xmit_collection) {
            const int end = list->procs->end_xmit_collection(list, key, &v.value.d);
            if (end < 0) return end;
        }
        return 0;
    }
    default:
        return kq_error_unknownerror;
    }
}

int serialize_list(kq_param_list* list, ser_out& out) {
    kq_param_enumerator_t e;
    param_init_enumerator(&e);
    kq_param_key_t key;
    int code;
    // A key the list holds twice is written once, with the value it answers
    // (the newest): reading it again for the older entry would write that
    // value twice, doubling with every level of such nested dictionaries.
    for (std::uint32_t index = 0; (code = list->procs->next_key(list, &e, &key)) == 0; ++index) {
        if (param_key_enumerated_before(list, index, key)) continue;
        // A key of 255 bytes and its zero byte just fill name.
        if (key.size > 255) return kq_error_rangecheck;
        char name[256];
        std::memcpy(name, key.data, key.size);
        name[key.size] = 0;
        // Type any asks the list to answer with whatever type it holds.
        kq_param_typed_value v{};
        v.type = kq_param_type_any;
        code = list->procs->xmit_typed(list, name, &v);
        if (code < 0) return code;
        if (code > 0) return kq_error_unknownerror;   // enumerated but not readable
        if (v.type < 0 || v.type > kq_param_type_dict_int_keys) return kq_error_unknownerror;
        // Counting the zero byte keeps this word above 0 even for an empty key, which leaves 0
        // free to mark the end of the list.
        out.put_word(key.size + 1);
        out.put_word(static_cast<std::uint32_t>(v.type));
        out.put_bytes(name, key.size + 1);
        code = serialize_value(list, name, v, out);
        if (code < 0) return code;
    }
    // The loop also stops on a positive code, which means the keys ran out; only a negative one is
    // a failure.
    if (code < 0) return code;
    out.put_word(0);
    return 0;
}

// Input position over a buffer of known size; every read is bounded by it.
struct ser_in {
    std::uint8_t* buf;
    std::uint64_t size;
    // Never passes size. has() relies on that, because size - pos is unsigned and would wrap.
    std::uint64_t pos;

    // Takes at most five bytes and fails on a value above 32 bits: FF FF FF FF 0F gives the
    // largest word, while 10 as the last byte would set bit 32.
    bool get_word(std::uint32_t* w) {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (pos >= size) return false;
            const std::uint8_t b = buf[pos++];
            v |= std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) {
                if (v > 0xffffffffu) return false;
                *w = static_cast<std::uint32_t>(v);
                return true;
            }
        }
        return false;
    }
    bool has(std::uint64_t n) const { return n <= size - pos; }
    // Pads by address, as the writer pads by offset from an aligned start.
    bool align(std::uint64_t a) {
        const std::uint64_t addr = reinterpret_cast<std::uintptr_t>(buf + pos);
        // The outer remainder turns a full step into none: with a = 8, an address 5 past a
        // multiple gets 3, and an aligned one gets (8 - 0) % 8 = 0.
        const std::uint64_t pad = (a - addr % a) % a;
        if (!has(pad)) return false;
        pos += pad;
        return true;
    }
};

int unserialize_list(kq_param_list* list, ser_in& in, int depth) {
    if (depth > max_nesting) return kq_error_rangecheck;
    for (;;) {
        std::uint32_t key_size, type;
        if (!in.get_word(&key_size)) return kq_error_rangecheck;
        if (key_size == 0) return 0;
        if (!in.get_word(&type)) return kq_error_rangecheck;
        if (type > kq_param_type_dict_int_keys) return kq_error_unknownerror;
        // key_size is at least 1 here, so the index of the last byte cannot fall before the key.
        // The zero found there lets the key be used as a C string straight from the buffer.
        if (!in.has(key_size) || in.buf[in.pos + key_size - 1] != 0) return kq_error_rangecheck;
        const char* key = reinterpret_cast<const char*>(in.buf + in.pos);
        in.pos += key_size;

        kq_param_typed_value v{};
        v.type = static_cast<int>(type);
        if (type == kq_param_type_dict || type == kq_param_type_dict_int_keys) {
            std::uint32_t count;
            if (!in.get_word(&count)) return kq_error_rangecheck;
            if (!list->procs->begin_xmit_collection || !list->procs->end_xmit_collection)
                return kq_error_unknownerror;
            kq_param_collection coll{nullptr, count};
            int code = list->procs->begin_xmit_collection(
                list, key, &coll,
                type == kq_param_type_dict_int_keys ? kq_param_collection_dict_int_keys : kq_param_collection_dict);
            if (code < 0) return code;
            // The nested keys live as long as the outer ones.
            if (coll.list) kq_param_list_set_persist_keys(coll.list, list->persistent_keys);
            // Once begin_xmit_collection has succeeded, each way out closes the collection,
            // failures included.
            if (!in.align(8)) {
                list->procs->end_xmit_collection(list, key, &coll);
                return kq_error_rangecheck;
            }
            // Starts on an 8-byte boundary, as the nested writer did, and sees only the bytes that
            // are left.
            ser_in nested{in.buf + in.pos, in.size - in.pos, 0};
            code = unserialize_list(coll.list, nested, depth + 1);
            if (code < 0) {
                list->procs->end_xmit_collection(list, key, &coll);
                return code;
            }
            in.pos += nested.pos;
            code = list->procs->end_xmit_collection(list, key, &coll);
            if (code < 0) return code;
            // A dictionary reaches the list through end_xmit_collection, so it must not go on to
            // xmit_typed below.
            continue;
        }
        // Has to agree with the number of bytes serialize_value puts out for the type.
        const std::uint32_t stored = kq_param_type_sizes[type];
        if (!in.has(stored)) return kq_error_rangecheck;
        std::memcpy(&v.value, in.buf + in.pos, stored);
        in.pos += stored;
        switch (type) {
        case kq_param_type_string:
        case kq_param_type_name:
        case kq_param_type_int_array:
        case kq_param_type_float_array: {
            const std::uint64_t elt = kq_param_type_base_sizes[type];
            if (!in.align(elt)) return kq_error_rangecheck;
            // Worked out in 64 bits, so a large count cannot wrap to a small length that would
            // pass the test.
            const std::uint64_t n = elt * v.value.s.size;
            if (!in.has(n)) return kq_error_rangecheck;
            v.value.s.data = in.buf + in.pos;
            v.value.s.persistent = 0;
            in.pos += n;
            break;
        }
        case kq_param_type_string_array:
        case kq_param_type_name_array: {
            if (!in.align(8)) return kq_error_rangecheck;
            const std::uint64_t count = v.value.sa.size;
            if (!in.has(16 * count)) return kq_error_rangecheck;
            // The element records are patched in place, so the buffer must be writable. The
            // pointers stored in them belong to the writer's memory and are replaced by positions
            // in this buffer.
            auto* elements = reinterpret_cast<kq_param_string*>(in.buf + in.pos);
            in.pos += 16 * count;
            for (std::uint64_t i = 0; i < count; ++i) {
                kq_param_string e;
                std::memcpy(&e, &elements[i], sizeof e);
                if (!in.has(e.size)) return kq_error_rangecheck;
                e.data = in.buf + in.pos;
                e.persistent = 0;
                std::memcpy(&elements[i], &e, sizeof e);
                in.pos += e.size;
            }
            v.value.sa.data = elements;
            v.value.sa.persistent = 0;
            break;
        }
        default:
            break;
        }
        const int code = list->procs->xmit_typed(list, key, &v);
        if (code < 0) return code;
    }
}

}  // namespace

int kq_param_list_serialize(kq_param_list* list, std::uint8_t* buffer, int buffer_size) {
    // A null buffer or a negative size leaves room for nothing, which makes the call a pure
    // measurement.
    ser_out out{buffer, buffer ? std::max(buffer_size, 0) : 0, 0};
    const int code = serialize_list(list, out);
    if (code < 0) return code;
    if (out.pos > 0x7fffffff) return kq_error_limitcheck;
    return static_cast<int>(out.pos);
}

int kq_param_list_unserialize(kq_param_list* list, std::uint8_t* buffer, std::uint32_t size) {
    ser_in in{buffer, size, 0};
    // Records ahead of a bad one have already gone into the list, so a negative code can leave it
    // partly filled.
    const int code = unserialize_list(list, in, 0);
    if (code < 0) return code;
    return static_cast<int>(in.pos);
}

}  // namespace corvane
