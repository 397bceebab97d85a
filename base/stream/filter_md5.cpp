// MD5 message digest (RFC 1321) and the digest filters.
#include "base/stream/filter_md5.h"

#include <algorithm>
#include <cstring>

namespace corvane {

// ---- The digest ----------------------------------------------------------------

namespace {

// n must stay between 1 and 31, because n = 0 would shift a 32-bit value by 32, which is
// undefined. The rounds below use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: bytes 01 02
// 03 04 give 0x04030201. Each byte is widened before its shift, since a plain byte promotes to int
// and a shift by 24 could reach the sign bit.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The four rounds' functions.
inline std::uint32_t md5_f(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
// A bitwise choice like md5_f, but with d as the selector: b where d has a 1 bit, c where it has a
// 0.
inline std::uint32_t md5_g(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (d & (b ^ c)); }
inline std::uint32_t md5_h(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; }
inline std::uint32_t md5_i(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (b | ~d); }

// Four steps of a round with function `fn` from its step i: the message
// word of step j is x[(k0 + dk * j) mod 16], the rotations s0 to s3 in turn.
template <std::uint32_t (*fn)(std::uint32_t, std::uint32_t, std::uint32_t), int k0, int dk, int s0, int s1,
          int s2, int s3, int i>
inline void md5_four(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                     const std::uint32_t* x, const std::uint32_t* t) {
    // Each line uses the word the line before has just changed, so the four must run in this
    // order. With k0 = 1, dk = 5 and i = 0 they take x[1], x[6], x[11] and x[0], the last from 16
    // & 15.
    a = b + rotl(a + fn(b, c, d) + x[(k0 + dk * i) & 15] + t[i], s0);
    d = a + rotl(d + fn(a, b, c) + x[(k0 + dk * (i + 1)) & 15] + t[i + 1], s1);
    c = d + rotl(c + fn(d, a, b) + x[(k0 + dk * (i + 2)) & 15] + t[i + 2], s2);
    b = c + rotl(b + fn(c, d, a) + x[(k0 + dk * (i + 3)) & 15] + t[i + 3], s3);
}

// One round of 16 steps, written out so that the words, constants and
// rotations of every step are fixed.
template <std::uint32_t (*fn)(std::uint32_t, std::uint32_t, std::uint32_t), int k0, int dk, int s0, int s1,
          int s2, int s3>
inline void md5_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                      const std::uint32_t* x, const std::uint32_t* t) {
    // After four steps the roles of a, b, c and d have come full circle, so every call passes them
    // in the same order and only the step offset changes.
    md5_four<fn, k0, dk, s0, s1, s2, s3, 0>(a, b, c, d, x, t);
    md5_four<fn, k0, dk, s0, s1, s2, s3, 4>(a, b, c, d, x, t);
    md5_four<fn, k0, dk, s0, s1, s2, s3, 8>(a, b, c, d, x, t);
    md5_four<fn, k0, dk, s0, s1, s2, s3, 12>(a, b, c, d, x, t);
}

}  // namespace

// The block function: digests one 64-byte block into the chaining words.
static void kq_md5_process(kq_md5_state* pms, const std::uint8_t* data) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    std::uint32_t a = pms->words[0], b = pms->words[1], c = pms->words[2], d = pms->words[3];
    // The working words run on from round to round, so the order is fixed. Each round gets its own
    // 16 constants through the offset into md5_t.
    md5_round<md5_f, 0, 1, 7, 12, 17, 22>(a, b, c, d, x, md5_t);
    md5_round<md5_g, 1, 5, 5, 9, 14, 20>(a, b, c, d, x, md5_t + 16);
    md5_round<md5_h, 5, 3, 4, 11, 16, 23>(a, b, c, d, x, md5_t + 32);
    md5_round<md5_i, 0, 7, 6, 10, 15, 21>(a, b, c, d, x, md5_t + 48);
    // The result is added to the words from before the block, modulo 2^32, which chains each block
    // to all the earlier ones.
    pms->words[0] += a;
    pms->words[1] += b;
    pms->words[2] += c;
    pms->words[3] += d;
}

// The block needs no clearing, because only bytes that an append has stored there are ever
// digested.
void kq_md5_init(kq_md5_state* pms) {
    pms->length_bits[0] = pms->length_bits[1] = 0;
    pms->words[0] = 0x67452301;
    pms->words[1] = 0xefcdab89;
    pms->words[2] = 0x98badcfe;
    pms->words[3] = 0x10325476;
}

void kq_md5_append(kq_md5_state* pms, const std::uint8_t* data, std::int64_t count) {
    if (count <= 0) return;
    // Bytes already waiting in the block, taken before the length is updated: after 70 bytes the
    // count is 560 bits, and 70 & 63 = 6. The low word is enough, since 2^32 bits is a whole
    // number of blocks.
    const std::uint32_t offset = (pms->length_bits[0] >> 3) & 63;
    // Adding in 64 bits carries from the low word into the high one.
    const std::uint64_t bits = (std::uint64_t{pms->length_bits[1]} << 32 | pms->length_bits[0]) +
                               (static_cast<std::uint64_t>(count) << 3);
    pms->length_bits[0] = static_cast<std::uint32_t>(bits);
    pms->length_bits[1] = static_cast<std::uint32_t>(bits >> 32);

    std::uint64_t left = static_cast<std::uint64_t>(count);
    if (offset) {
        // Tops up the partial block first. With 60 bytes waiting and 10 arriving, 4 complete the
        // block and the other 6 start the next one.
        const std::uint64_t copy = std::min<std::uint64_t>(left, 64 - offset);
        std::memcpy(pms->block + offset, data, copy);
        if (offset + copy < 64) return;
        data += copy;
        left -= copy;
        kq_md5_process(pms, pms->block);
    }
    // Whole blocks are digested straight from the caller's memory. The block buffer is empty here,
    // so the remainder can go to its start.
    for (; left >= 64; data += 64, left -= 64) kq_md5_process(pms, data);
    if (left) std::memcpy(pms->block, data, left);
}

// Uses up the state: the padding and length go through the normal append and change the words and
// the count. Call kq_md5_init before digesting another message, or finish a copy to keep going.
void kq_md5_finish(kq_md5_state* pms, std::uint8_t digest[16]) {
    static const std::uint8_t pad[64] = {0x80};
    std::uint8_t length[8];
    // The message length must be saved before padding, because appending the pad raises the
    // counter.
    store_le32(length, pms->length_bits[0]);
    store_le32(length + 4, pms->length_bits[1]);
    // Pad to 56 bytes modulo 64, then the length (which the append counts too).
    const std::uint32_t offset = (pms->length_bits[0] >> 3) & 63;
    // Gives 1 to 64 pad bytes, never none: offset 3 gives 53, offset 55 gives 1, and offset 56
    // gives 64, which runs into a further block. The unsigned subtraction wraps harmlessly under
    // the mask.
    kq_md5_append(pms, pad, ((55 - offset) & 63) + 1);
    // These 8 bytes fill the block exactly, so this append runs the last block and leaves the
    // final words.
    kq_md5_append(pms, length, 8);
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, pms->words[i]);
}

// ---- The filters ------------------------------------------------------------------

const kq_struct_type_t st_MD5E_state = kq_make_struct_type<stream_MD5E_state>("MD5Encode state");

const stream_template s_MD5E_template = {
    &st_MD5E_state,   // stype
    s_MD5E_init,      // init
    s_MD5E_process,   // process
    1,                // min_in_size
    16,               // min_out_size
    nullptr,          // release
    nullptr,          // set_defaults
    nullptr,          // reinit
};
const stream_template s_MD5C_template = {
    &st_MD5E_state,   // stype
    s_MD5E_init,      // init
    s_MD5C_process,   // process
    1,                // min_in_size
    1024,             // min_out_size
    nullptr,          // release
    nullptr,          // set_defaults
    nullptr,          // reinit
};

int s_MD5E_init(stream_state* st) {
    kq_md5_init(&static_cast<stream_MD5E_state*>(st)->md5);
    return 0;
}

// Cursor pointers stand one before the next byte, hence ptr + 1. All input is taken at once and
// nothing is written until the last call.
int s_MD5E_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_MD5E_state*>(st);
    kq_md5_append(&ss->md5, pr->ptr + 1, pr->limit - pr->ptr);
    pr->ptr = pr->limit;
    if (!last) return 0;
    // Asks for more output room before finishing. A repeated call is harmless, since the input is
    // already consumed and appending zero bytes does nothing.
    if (pw->limit - pw->ptr < 16) return 1;
    kq_md5_finish(&ss->md5, pw->ptr + 1);
    pw->ptr += 16;
    return status_eod;
}

int s_MD5C_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_MD5E_state*>(st);
    // Digests only what also fits in the output, so bytes left for a later call are not counted
    // twice.
    const std::ptrdiff_t n = std::min(pr->limit - pr->ptr, pw->limit - pw->ptr);
    kq_md5_append(&ss->md5, pr->ptr + 1, n);
    std::memcpy(pw->ptr + 1, pr->ptr + 1, n);
    pr->ptr += n;
    pw->ptr += n;
    return pw->ptr == pw->limit ? 1 : 0;
}

// Allocates a stream and an MD5 state, or frees what it got and returns none.
static stream* md5_alloc_stream(kq_memory_t* memory, const stream_template* templat,
                                stream_MD5E_state** pss) {
    stream* s = s_alloc(memory, "s_MD5E_make_stream");
    stream_state* st = s_alloc_state(memory, &st_MD5E_state, "s_MD5E_make_stream");
    // Both allocations are tried before the check, so either one may need freeing alone.
    if (!s || !st) {
        if (st) kq_free_object(memory, st, "s_MD5E_make_stream");
        if (s) kq_free_object(memory, s, "s_MD5E_make_stream");
        return nullptr;
    }
    s_init_state(st, templat, memory);
    *pss = static_cast<stream_MD5E_state*>(st);
    return s;
}

// Closing the digest stream: what is still buffered is digested and the
// buffer emptied first, so that the digest lands at the buffer's start.
static int md5e_close(stream* s) {
    auto* ss = static_cast<stream_MD5E_state*>(s->state);
    kq_md5_append(&ss->md5, s->read_ptr + 1, s->read_limit - s->read_ptr);
    s->read_ptr = s->buffer - 1;
    s->write_ptr = s->buffer - 1;
    return s_filter_close(s);
}

stream* s_MD5E_make_stream(kq_memory_t* memory, std::uint8_t* digest, std::uint32_t length) {
    // The stream must have room for the whole digest, so a shorter buffer also yields nullptr.
    if (length < 16) return nullptr;
    stream_MD5E_state* ss;
    stream* s = md5_alloc_stream(memory, &s_MD5E_template, &ss);
    if (!s) return nullptr;
    // The stream is its own target: at close the digest is written into
    // its own (by then empty) buffer.
    if (s_init_filter(s, ss, digest, length, s) < 0) {
        // Only the state and the stream are freed; the digest buffer belongs to the caller.
        kq_free_object(memory, ss, "s_MD5E_make_stream");
        kq_free_object(memory, s, "s_MD5E_make_stream");
        return nullptr;
    }
    s->foreign_buffer = 1;
    s->procs.close = md5e_close;
    return s;
}

stream* s_MD5C_make_stream(kq_memory_t* memory, stream* target) {
    constexpr std::uint32_t buffer_size = 1024;
    stream_MD5E_state* ss;
    stream* s = md5_alloc_stream(memory, &s_MD5C_template, &ss);
    if (!s) return nullptr;
    auto* buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, buffer_size, "s_MD5E_make_stream(buffer)"));
    // A failed buffer allocation skips s_init_filter, and either failure frees everything obtained
    // here.
    if (!buffer || s_init_filter(s, ss, buffer, buffer_size, target) < 0) {
        if (buffer) kq_free_object(memory, buffer, "s_MD5E_make_stream(buffer)");
        kq_free_object(memory, ss, "s_MD5E_make_stream");
        kq_free_object(memory, s, "s_MD5E_make_stream");
        return nullptr;
    }
    s->close_target = 1;
    return s;
}

int s_MD5C_get_digest(stream* s, std::uint8_t* buf, int length) {
    // Compares the template's address, because both digest filters share one state type. Refusing
    // length <= 0 also keeps the modulo below from dividing by zero.
    if (!s->state || s->state->filter_class != &s_MD5C_template || length <= 0) return 0;
    // Finishing a copy leaves the running digest intact. It covers what s_MD5C_process has passed
    // on, not bytes still waiting in the stream's buffer.
    kq_md5_state copy = static_cast<const stream_MD5E_state*>(s->state)->md5;
    std::uint8_t digest[16];
    kq_md5_finish(&copy, digest);
    const int n = std::min(length, 16);
    std::memcpy(buf, digest, n);
    // With length 6, digest bytes 6 to 11 fold into buf[0] to buf[5] and bytes 12 to 15 into
    // buf[0] to buf[3]. At 16 or more the loop does not run.
    for (int i = n; i < 16; ++i) buf[i % n] ^= digest[i];
    return n;
}

}  // namespace corvane
