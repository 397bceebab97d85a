// Records what the PCL XL operator stand-ins see: each operator call with
// its attributes written out as text, and the embedded data it takes
// gathered per call.  Two runs of the same job compare equal exactly when
// the operators saw the same calls, attributes and data, however the input
// was cut into buffers.
//
// Header-only, with no test framework, so the fuzz target can use it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/memory/memory.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_parser.h"

namespace corvane::testing {

struct px_call {
    int tag;
    std::string attributes;            // "id:type=values" for each attribute present
    std::vector<std::uint8_t> data;    // the embedded data the operator took
    bool operator==(const px_call&) const = default;
};

// One value as text: its attribute id, its type (shape and element bits,
// not the array's byte order or ownership) and its elements.
inline std::string px_value_text(const px_value_t* v) {
    std::string s;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u:%03x=", v->attribute, v->type & pxd_type_mask);
    s += buf;
    auto number = [&](bool real, double x) {
        if (real)
            std::snprintf(buf, sizeof buf, "%.9g,", x);
        else
            std::snprintf(buf, sizeof buf, "%lld,", static_cast<long long>(x));
        s += buf;
    };
    const bool real = (v->type & pxd_real32) != 0;
    const bool u32 = (v->type & pxd_uint32) != 0;
    if (v->type & pxd_array) {
        for (std::uint32_t i = 0; i < v->value.array.size; ++i) {
            if (real)
                number(true, real_elt(v, i));
            else if (u32)
                number(false, static_cast<std::uint32_t>(integer_elt(v, i)));
            else
                number(false, integer_elt(v, i));
        }
    } else {
        const int n = (v->type & pxd_box) ? 4 : (v->type & pxd_xy) ? 2 : 1;
        for (int i = 0; i < n; ++i) {
            if (real)
                number(true, v->value.ra[i]);
            else if (u32)
                number(false, static_cast<std::uint32_t>(v->value.ia[i]));
            else
                number(false, v->value.ia[i]);
        }
    }
    return s;
}

// Installs itself as the stand-ins' hooks, and the stand-ins in place of
// every operator, while it lives.
class px_recorder {
public:
    px_recorder() {
        saved_ = px_stub_hooks;
        saved_procs_ = px_operator_procs_override;
        px_stub_hooks = {on_op, on_data, this};
        px_operator_procs_override = px_recording_operators;
    }
    ~px_recorder() {
        px_stub_hooks = saved_;
        px_operator_procs_override = saved_procs_;
    }
    px_recorder(const px_recorder&) = delete;
    px_recorder& operator=(const px_recorder&) = delete;

    std::vector<px_call> calls;

    // The operator tags in order.
    std::vector<int> tags() const {
        std::vector<int> t;
        for (const px_call& c : calls) t.push_back(c.tag);
        return t;
    }

private:
    static void on_op(void* closure, int tag, const px_args_t* par) {
        auto* r = static_cast<px_recorder*>(closure);
        px_call c{tag, {}, {}};
        for (int i = 0; i < par->pv_count; ++i)
            if (par->pv[i]) c.attributes += px_value_text(par->pv[i]) + " ";
        r->calls.push_back(std::move(c));
    }
    static void on_data(void* closure, int tag, const std::uint8_t* data, std::uint32_t n) {
        auto* r = static_cast<px_recorder*>(closure);
        if (r->calls.empty() || r->calls.back().tag != tag) {
            r->calls.push_back({tag, "(data without a call)", {}});
        }
        r->calls.back().data.insert(r->calls.back().data.end(), data, data + n);
    }

    px_stub_hooks_t saved_;
    const px_operator_proc_t* saved_procs_;
};

}  // namespace corvane::testing
