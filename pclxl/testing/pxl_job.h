// A PCL XL job builder for tests: values of every kind, attribute ids,
// operators and embedded data, in either byte order, so that tests write
// jobs as calls rather than hand-typed hex.
//
// Little-endian jobs are written through the writer's own primitives
// (pxl_write.h) wherever one exists (ubyte, uint16, sint16 and real32
// scalars, uint16, sint16 and real32 pairs, attribute ids, data lengths,
// ubyte and uint16 arrays); everything else, and every big-endian job, is
// encoded here.
//
//     pxl_job j;                                   // little-endian
//     j.ub(0).attr(pxaMeasure).usp(600, 600).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
//     j.data(bytes);                               // FB n ... or FA n n n n ...
//
// Header-only, with no test framework, so fuzz targets and benchmarks can
// use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/devices/pclxl/pxl_tags.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/stream/stream.h"

namespace corvane::testing {

class pxl_job {
public:
    using bytes = std::vector<std::uint8_t>;

    explicit pxl_job(bool big_endian = false) : big_(big_endian) {
        s_init(&sink_, nullptr);
        s_std_init(&sink_, buffer_, sizeof buffer_, &sink_procs, s_mode_write);
        sink_.out = &out_;
    }
    pxl_job(const pxl_job&) = delete;
    pxl_job& operator=(const pxl_job&) = delete;

    bool big_endian() const { return big_; }
    const bytes& data() const { return out_; }
    std::size_t size() const { return out_.size(); }

    // ---- Raw bytes and tags -------------------------------------------------
    pxl_job& raw(std::initializer_list<std::uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    pxl_job& raw(const bytes& b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    pxl_job& text(const std::string& s) {
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }
    pxl_job& op(std::uint8_t tag) { return raw({tag}); }
    pxl_job& uel() { return text(px_uel); }

    // ---- Scalars --------------------------------------------------------------
    pxl_job& ub(std::uint8_t v) {
        if (!big_) return put([&](stream* s) { px_put_ub(s, v); });
        return raw({pxt_ubyte, v});
    }
    pxl_job& us(std::uint16_t v) {
        if (!big_) return put([&](stream* s) { px_put_us(s, v); });
        op(pxt_uint16);
        return e16(v);
    }
    pxl_job& ul(std::uint32_t v) {
        op(pxt_uint32);
        return e32(v);
    }
    pxl_job& ss(std::int16_t v) {
        if (!big_) return put([&](stream* s) { px_put_ss(s, v); });
        op(pxt_sint16);
        return e16(static_cast<std::uint16_t>(v));
    }
    pxl_job& sl(std::int32_t v) {
        op(pxt_sint32);
        return e32(static_cast<std::uint32_t>(v));
    }
    pxl_job& real(float v) {
        if (!big_) return put([&](stream* s) { px_put_rl(s, v); });
        op(pxt_real32);
        return ereal(v);
    }

    // ---- Pairs and boxes (any element type: the tag's low bits) --------------------
    pxl_job& usp(std::uint16_t x, std::uint16_t y) {
        if (!big_) return put([&](stream* s) { px_put_usp(s, x, y); });
        return xy(pxt_uint16_xy, {double(x), double(y)});
    }
    pxl_job& ssp(std::int16_t x, std::int16_t y) {
        if (!big_) return put([&](stream* s) { px_put_ssp(s, x, y); });
        return xy(pxt_sint16_xy, {double(x), double(y)});
    }
    pxl_job& rp(float x, float y) {
        if (!big_) return put([&](stream* s) { px_put_rp(s, x, y); });
        return xy(pxt_real32_xy, {double(x), double(y)});
    }
    // `tag` is one of 0xD0-0xD5 (two elements) or 0xE0-0xE5 (four).
    pxl_job& xy(std::uint8_t tag, std::initializer_list<double> elements) {
        op(tag);
        for (double e : elements) element(tag & 7, e);
        return *this;
    }
    pxl_job& box(std::uint8_t tag, std::initializer_list<double> elements) { return xy(tag, elements); }

    // ---- Arrays ---------------------------------------------------------------
    // `tag` is one of 0xC8-0xCD; the length is a ubyte below 256 unless
    // `long_length`, else a uint16.
    pxl_job& array(std::uint8_t tag, const std::vector<double>& elements, bool long_length = false) {
        op(tag);
        const auto n = static_cast<std::uint32_t>(elements.size());
        if (n < 256 && !long_length)
            raw({pxt_ubyte, static_cast<std::uint8_t>(n)});
        else
            op(pxt_uint16), e16(static_cast<std::uint16_t>(n));
        for (double e : elements) element(tag & 7, e);
        return *this;
    }
    // A ubyte array (or uint16 array when wide) of the given bytes.
    pxl_job& string(const std::string& s, bool wide = false) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const auto n = static_cast<std::uint32_t>(wide ? s.size() / 2 : s.size());
        if (!big_ || !wide) return put([&](stream* st) { px_put_string(st, p, n, wide); });
        std::vector<double> e;
        for (std::uint32_t i = 0; i < n; ++i) e.push_back(p[2 * i] | (p[2 * i + 1] << 8));
        return array(pxt_uint16_array, e);
    }

    // ---- Attributes and data ----------------------------------------------------
    pxl_job& attr(std::uint8_t id) {
        if (!big_) return put([&](stream* s) { px_put_a(s, id); });
        return raw({pxt_attr_ubyte, id});
    }
    // The uint16 form of the attribute tag.
    pxl_job& attr16(std::uint16_t id) {
        op(pxt_attr_uint16);
        return e16(id);
    }
    // A data block: FB and one length byte below 256 (unless `long_length`),
    // else FA and a uint32 length; then the bytes.
    pxl_job& data(const bytes& b, bool long_length = false) {
        const auto n = static_cast<std::uint32_t>(b.size());
        if (!big_ && !long_length) {
            put([&](stream* s) { px_put_data_length(s, n); });
        } else if (n < 256 && !long_length) {
            raw({pxt_dataLengthByte, static_cast<std::uint8_t>(n)});
        } else {
            op(pxt_dataLength);
            e32(n);
        }
        return raw(b);
    }

    // ---- Common commands ----------------------------------------------------------
    // BeginSession (inch, 600 by 600) and OpenDataSource with this job's
    // byte order.
    pxl_job& begin_session() {
        ub(eInch).attr(pxaMeasure).usp(600, 600).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
        ub(eDefaultDataSource).attr(pxaSourceType);
        ub(big_ ? eBinaryHighByteFirst : eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
        return *this;
    }
    pxl_job& begin_page() { return ub(ePortraitOrientation).attr(pxaOrientation).op(pxtBeginPage); }
    pxl_job& end_page() { return op(pxtEndPage); }
    pxl_job& end_session() { return op(pxtCloseDataSource).op(pxtEndSession); }

private:
    struct sink : stream {
        bytes* out;
    };
    static int sink_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write*, bool) {
        auto* k = static_cast<sink*>(static_cast<stream*>(st));
        k->out->insert(k->out->end(), pr->ptr + 1, pr->limit + 1);
        pr->ptr = pr->limit;
        return 0;
    }
    static constexpr stream_procs sink_procs = {
        s_std_noavailable,   // available
        s_std_noseek,        // seek
        s_std_write_reset,   // reset
        s_std_write_flush,   // flush
        s_std_null,          // close
        sink_process,        // process
        nullptr,             // switch_mode
    };

    template <class F>
    pxl_job& put(F&& f) {
        f(&sink_);
        sflush(&sink_);
        return *this;
    }
    pxl_job& e16(std::uint16_t v) {
        return big_ ? raw({std::uint8_t(v >> 8), std::uint8_t(v)}) : raw({std::uint8_t(v), std::uint8_t(v >> 8)});
    }
    pxl_job& e32(std::uint32_t v) {
        if (big_) return raw({std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
        return raw({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
    pxl_job& ereal(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return e32(bits);
    }
    // One element of type index k (0 ubyte, 1 uint16, 2 uint32, 3 sint16,
    // 4 sint32, 5 real32).
    void element(int k, double e) {
        switch (k) {
        case 0: raw({static_cast<std::uint8_t>(e)}); break;
        case 1: e16(static_cast<std::uint16_t>(e)); break;
        case 2: e32(static_cast<std::uint32_t>(e)); break;
        case 3: e16(static_cast<std::uint16_t>(static_cast<std::int16_t>(e))); break;
        case 4: e32(static_cast<std::uint32_t>(static_cast<std::int32_t>(e))); break;
        default: ereal(static_cast<float>(e)); break;
        }
    }

    bool big_;
    bytes out_;
    sink sink_{};
    std::uint8_t buffer_[256];
};

}  // namespace corvane::testing
