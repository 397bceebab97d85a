// Test helpers for filter classes: making a state with its defaults, driving
// a process step directly with small cursors (as the chain engine would, but
// with the call pattern under the test's control), and pushing data through
// real write and read chains with the smallest buffers each class allows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stream/stream.h"
#include "base/stream/stream_test_support.h"

namespace corvane::testing {

using bytes = std::vector<std::uint8_t>;

inline bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }
inline std::string to_string(const bytes& b) { return std::string(b.begin(), b.end()); }

inline bytes random_bytes(std::size_t n, std::uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
    return b;
}

// Data with long runs and repeats mixed with noise: what compressors see.
inline bytes structured_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const int kind = static_cast<int>(rng() % 4);
        const std::size_t len = 1 + rng() % 300;
        if (kind == 0) {
            b.insert(b.end(), len, static_cast<std::uint8_t>(rng()));
        } else if (kind == 1 && b.size() > 16) {
            const std::size_t from = rng() % (b.size() - 8);
            for (std::size_t i = 0; i < len; ++i) b.push_back(b[from + i % (b.size() - from)]);
        } else {
            for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(rng() % (kind == 2 ? 4 : 256)));
        }
    }
    b.resize(n);
    return b;
}

// A filter state from `mem` with its class set and its defaults applied;
// the owner releases and frees it unless it was handed to a stream.
class filter_state {
public:
    filter_state(kq_memory_t* mem, const stream_template* t) : mem_(mem), t_(t) {
        st_ = s_alloc_state(mem, t->stype, "test filter state");
        EXPECT_NE(st_, nullptr);
        s_init_state(st_, t, mem);
        if (t->set_defaults) t->set_defaults(st_);
    }
    ~filter_state() {
        if (!st_) return;
        if (inited_ && t_->release) t_->release(st_);
        kq_free_object(mem_, st_, "test filter state");
    }
    filter_state(const filter_state&) = delete;
    filter_state& operator=(const filter_state&) = delete;

    template <class T>
    T* as() { return static_cast<T*>(st_); }
    stream_state* get() { return st_; }
    const stream_template* templ() const { return t_; }

    int init() {
        const int code = t_->init ? t_->init(st_) : 0;
        inited_ = code >= 0;
        return code;
    }
    // Gives the state to a stream, which releases and frees it when closed.
    stream_state* hand_over() {
        stream_state* st = st_;
        st_ = nullptr;
        return st;
    }

private:
    kq_memory_t* mem_;
    const stream_template* t_;
    stream_state* st_ = nullptr;
    bool inited_ = false;
};

struct drive_result {
    int status;   // -1 end of data, -2 error, or -3 when the filter stopped making progress
    bytes out;
    std::size_t consumed;
};

// Drives a process step directly.  Input is handed over `in_step` bytes at a
// time into a window that keeps unconsumed bytes (at least the class's
// min_in_size wide); each call gets `out_room` bytes of output room.  On the
// write side a call with `last` that returns 0 is the end; on the read side
// the end is a call with `last` that returns 0 and writes nothing.  A filter
// that neither consumes nor produces for many calls in a row is reported as
// stuck (-3), which is how an endless loop shows up in a test.
inline drive_result drive(stream_state* st, const bytes& in, std::size_t in_step, std::size_t out_room,
                          bool read_side) {
    const stream_template* t = st->filter_class;
    const std::size_t window_cap = std::max<std::size_t>({t->min_in_size, in_step, 1});
    // The window is win[begin, end); win[begin - 1] is the byte before it.
    bytes win(2 * window_cap + 2);
    std::size_t begin = 1, end = 1;
    bytes out_buf(out_room + 1);
    drive_result r{0, {}, 0};
    std::size_t fed = 0;
    int idle = 0;
    for (;;) {
        if (begin > window_cap) {   // move the unread bytes back to the front
            std::copy(win.begin() + begin, win.begin() + end, win.begin() + 1);
            end -= begin - 1;
            begin = 1;
        }
        const std::size_t take = std::min(in.size() - fed, std::min(in_step, window_cap - (end - begin)));
        std::copy(in.begin() + fed, in.begin() + fed + take, win.begin() + end);
        end += take;
        fed += take;
        const bool last = fed == in.size();
        stream_cursor_read rc{win.data() + begin - 1, win.data() + end - 1};
        stream_cursor_write wc{out_buf.data(), out_buf.data() + out_room};
        const int status = t->process(st, &rc, &wc, last);
        const std::size_t used = rc.ptr - (win.data() + begin - 1);
        const std::size_t made = wc.ptr - out_buf.data();
        begin += used;
        r.consumed += used;
        r.out.insert(r.out.end(), out_buf.begin() + 1, out_buf.begin() + 1 + made);
        if (status < 0) {
            r.status = status;
            return r;
        }
        if (status == 0 && last && (!read_side || (made == 0 && used == 0))) {
            r.status = status_eod;
            return r;
        }
        idle = (used == 0 && made == 0 && take == 0) ? idle + 1 : 0;
        if (idle > 64) {
            r.status = -3;
            return r;
        }
    }
}

// Pushes `data` byte by byte through a write chain: the filter (with the
// smallest buffer its class allows) over a sink whose buffer is the
// smallest output room the class needs.  Closing the filter ends the data.
// The state is given to the chain.  Returns the bytes that reached the sink,
// and the status of the close in *pclose.
inline bytes write_through(kq_memory_t* mem, filter_state& fs, const bytes& data, int* pclose = nullptr) {
    const stream_template* t = fs.templ();
    bytes out;
    bytes sink_buf(std::max<std::uint32_t>(t->min_out_size, 1));
    vector_sink sink;
    sink_init(&sink, mem, &out, sink_buf);
    chain_stages stages(mem);
    stream* s = stages.add(&sink, fs.hand_over(), std::max<std::uint32_t>(t->min_in_size, 1), false);
    if (!s_is_valid(s)) {
        if (pclose) *pclose = -4;
        return out;
    }
    int code = 0;
    for (std::uint8_t b : data) {
        code = sputc(s, b);
        if (code < 0) break;
    }
    const int close = sclose(s);
    if (pclose) *pclose = code < 0 ? code : close;
    return out;
}

// Reads `data` through a read chain: a source that delivers one byte per
// refill into a buffer of the class's min_in_size, the filter with a buffer
// of its min_out_size (more when its class needs it), read one byte at a time.  The state is given to the
// chain.  Returns what was read and the final status in *pstatus.
inline bytes read_through(kq_memory_t* mem, filter_state& fs, const bytes& data, int* pstatus = nullptr) {
    const stream_template* t = fs.templ();
    bytes src_buf(std::max<std::uint32_t>(t->min_in_size, 1));
    trickle_source src;
    trickle_init(&src, mem, data, src_buf, 1);
    chain_stages stages(mem);
    // A stream's buffer is never below its class's min_in_size, and must hold
    // one byte beyond the look-ahead its readers leave unread: a class's
    // init sets that, so a scratch state is initialised to learn it.
    std::uint32_t look_ahead = 0;
    {
        filter_state scratch(mem, t);
        if (scratch.init() >= 0) look_ahead = static_cast<std::uint32_t>(scratch.get()->look_ahead);
    }
    const std::uint32_t size = std::max<std::uint32_t>({t->min_out_size + look_ahead, t->min_in_size, 1});
    stream* s = stages.add(&src, fs.hand_over(), size, true);
    if (!s_is_valid(s)) {
        if (pstatus) *pstatus = -4;
        return {};
    }
    s->close_at_end = 0;
    bytes out;
    int c;
    // Every byte costs at least one refill; this bound only stops a runaway.
    std::size_t guard = std::size_t{1} << 26;
    while ((c = sgetc(s)) >= 0 && guard--) out.push_back(static_cast<std::uint8_t>(c));
    if (pstatus) *pstatus = c >= 0 ? -3 : c;
    return out;
}

}  // namespace corvane::testing

namespace corvane::testing {

// Runs a filter freshly made from `t` (parameters set by `setup`) over the
// whole input at once with generous output room.
inline drive_result run_filter(kq_memory_t* mem, const stream_template* t,
                               const std::function<void(stream_state*)>& setup, const bytes& in,
                               bool read_side, std::size_t out_room = 1 << 16) {
    filter_state fs(mem, t);
    if (setup) setup(fs.get());
    const int code = fs.init();
    if (code < 0) return drive_result{code, {}, 0};
    return drive(fs.get(), in, std::max<std::size_t>(in.size(), 1), out_room, read_side);
}

}  // namespace corvane::testing
