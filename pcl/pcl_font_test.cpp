// Font selection over fake font records: the ten scores and their order,
// ties, selection by identifier, the drawing scale, the HMI from the font,
// the request commands, and the PJL default font through a scripted PJL.
#include "pcl/pcl_font.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/test_env.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_symset.h"
#include "pl/pjl_interp.h"
#include "pl/pjl_parser.h"

namespace corvane::testing {
namespace {

// Builds font records from a small spec, puts them in the dictionaries of a bare PCL state and
// checks which one font selection picks and what follows from it. The usual path is `set_request`,
// which stores a request and decaches it, then `pcl_recompute_font`, which resolves it, then
// checks on `pcs->font`, the scale or the HMI. PJL is replaced by a table of static procedures
// that read one scripted object, reached only after `use_pjl`. Fonts belong to the dictionaries,
// so after a dictionary is released the request has to be decached before it is resolved again.
constexpr std::uint32_t id_8U = 277;
// Ids are number * 32 + letter - 64: 8U is 256 + 85 - 64 = 277, and 0N is 0 + 78 - 64 = 14.
constexpr std::uint32_t id_0N = 14;

// What a fake font is made of.
struct font_spec {
    int storage = pcl_storage_internal;
    int technology = plfst_TrueType;
    // Types below 10 are bound to `symbol_set`; 11 makes the default font unbound, so it prints
    // through a symbol map.
    int font_type = 11;
    bool proportional = false;
    double pitch_cp = 600;              // thousandths of an em (scalable), centipoints (bitmap)
    std::uint32_t height_4ths = 0;
    std::uint32_t style = 0;
    int stroke_weight = 0;
    // Same typeface as `base_request`. An unmodified spec meets that request on spacing, style,
    // weight and typeface too, so a row has to state just its differences.
    std::uint32_t typeface = 4099;
    std::uint32_t symbol_set = 0;
    // Matched against the PJL variable "fontnumber" when the default font is looked up.
    int pjl_number = 0;
    std::uint32_t resolution = 300;     // bitmap fonts
    int orientation = -1;               // header orientation byte, -1: no header
};

font_spec bitmap_spec(double cpi, std::uint32_t height_4ths)
{
    // Assigning the result to a spec replaces all its fields, so a row that also changes typeface,
    // storage or orientation must do so after the assignment. The font is bound to 8U, the set of
    // `base_request`, so the symbol set score does not separate two such fonts.
    font_spec s;
    s.technology = plfst_bitmap;
    s.font_type = 1;
    s.symbol_set = id_8U;
    // Bitmap pitch is a width in centipoints: 10 cpi gives 7200 / 10 = 720.
    s.pitch_cp = 7200 / cpi;
    s.height_4ths = height_4ths;
    return s;
}

pl_font_t* make_font(kq_memory_t* mem, const font_spec& s)
{
    // The caller owns the result: it either goes into a dictionary through `add` or is freed with
    // `pl_free_font`.
    pl_font_t* f = pl_alloc_font(mem, "test font");
    if (!f)
        return nullptr;
    f->storage = s.storage;
    f->scaling_technology = s.technology;
    f->font_type = s.font_type;
    f->params.proportional_spacing = s.proportional;
    // Pitch is held twice, as a width and as characters per inch times 100, and this call sets the
    // pair together: 600 goes with 1200.
    pl_fp_set_pitch_cp(&f->params, s.pitch_cp);
    f->params.height_4ths = s.height_4ths;
    f->params.style = s.style;
    f->params.stroke_weight = s.stroke_weight;
    f->params.typeface_family = s.typeface;
    f->params.symbol_set = s.symbol_set;
    f->params.pjl_font_number = s.pjl_number;
    f->resolution = {s.resolution, s.resolution};
    // The resident fonts' complement: Unicode-indexed, Latin 1 and more.
    const std::uint8_t comp[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3F, 0xFF, 0xFE};
    std::memcpy(f->character_complement, comp, 8);
    // A font without a header has no orientation to read and scores 0 there, which one row of the
    // score table relies on.
    if (s.orientation >= 0) {
        f->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 64, "test font header"));
        std::memset(f->header, 0, 64);
        f->header_size = 64;
        // Byte 12 of the header is the one the orientation score reads.
        f->header[12] = static_cast<std::uint8_t>(s.orientation);
    }
    return f;
}

pcl_args_t number(double v, char command = 0)
{
    // Builds an argument with the magnitude and the sign kept apart: -12 becomes 12 with `pcv_neg`
    // set, and 12.375 becomes 12 with fraction 0.375 and `pcv_float` set. Commands that ignore the
    // sign can therefore be seen to do so.
    pcl_args_t a{};
    a.value.type = pcv_int | (v < 0 ? std::uint32_t{pcv_neg} : 0u);
    const double m = v < 0 ? -v : v;
    a.value.i = static_cast<std::uint32_t>(m);
    // The cast above truncates, so a difference here means there is a fractional part; whole
    // values keep the plain integer type.
    if (m != static_cast<double>(a.value.i)) {
        a.value.type |= pcv_float;
        a.value.fraction = static_cast<float>(m - a.value.i);
    }
    // Symbol set commands need their final letter, since it is part of the set id.
    a.command = static_cast<std::uint8_t>(command);
    return a;
}

// ---- A scripted PJL ------------------------------------------------------------------

struct scripted_pjl {
    std::map<std::string, std::string> vars;
    std::vector<std::string> next_sources;   // what each set_next_fontsource moves to
    int set_next_calls = 0;

    // The procedures are plain function pointers with no room for test data, so they find the
    // script here. `SetUp` points it at the fixture's object and `TearDown` clears it.
    static scripted_pjl* current;
    static scripted_pjl* of(pl_interp_instance_t*) { return current; }

    static char* get_envvar(pl_interp_instance_t* pjl, const char* name)
    {
        // The returned pointer is into the map's own string, so it holds good only until that
        // variable is assigned again, as `set_next` does with "fontsource". An unset variable
        // gives null.
        auto it = of(pjl)->vars.find(name);
        return it == of(pjl)->vars.end() ? nullptr : it->second.data();
    }
    // Comparison and conversions go to the real PJL functions; only the variables and the walk
    // over font sources are scripted.
    static int compare(pl_interp_instance_t*, const char* a, const char* b) { return pjl_compare(a, b); }
    static int map_sym(pl_interp_instance_t*, const char* name) { return pjl_map_pjl_sym_to_pcl_sym(name); }
    static int vartoi(pl_interp_instance_t*, const char* t) { return pjl_vartoi(t); }
    static double vartof(pl_interp_instance_t*, const char* t) { return pjl_vartof(t); }
    static char* to_path(pl_interp_instance_t*, const char*) { return nullptr; }
    static int set_next(pl_interp_instance_t* pjl)
    {
        scripted_pjl* p = of(pjl);
        // Once the list is used up the source stays where it is, but the call is still counted. A
        // test can so present a PJL that has nowhere to move on to.
        if (p->set_next_calls < static_cast<int>(p->next_sources.size()))
            p->vars["fontsource"] = p->next_sources[p->set_next_calls];
        ++p->set_next_calls;
        return 0;
    }
};
scripted_pjl* scripted_pjl::current = nullptr;

pl_interp_procs_t make_scripted_procs()
{
    pl_interp_procs_t p{};
    p.get_envvar = scripted_pjl::get_envvar;
    p.compare = scripted_pjl::compare;
    p.map_pjl_sym_to_pcl_sym = scripted_pjl::map_sym;
    p.vartoi = scripted_pjl::vartoi;
    p.vartof = scripted_pjl::vartof;
    p.fontsource_to_path = scripted_pjl::to_path;
    p.set_next_fontsource = scripted_pjl::set_next;
    return p;
}
const pl_interp_procs_t scripted_procs = make_scripted_procs();

// ---- Fixture -------------------------------------------------------------------------

class pcl_font_test : public env_fixture {
protected:
    void SetUp() override
    {
        // `make_unique` value-initializes the state, so `pcs->pjls` is null during the resets
        // below and no PJL default is looked up.
        pcs = std::make_unique<pcl_state_t>();
        pcl_init_state(pcs.get(), env.mem());
        pcsymbol_do_reset(pcs.get(), pcl_reset_initial);
        pcfont_do_reset(pcs.get(), pcl_reset_initial);   // no PJL: no default font
        ASSERT_NE(pcs->font_dir, nullptr);
        // The request is filled by hand because the reset above had no PJL to take one from.
        set_request(base_request());
        // The instance points at this record, and the record at the static procedure table; `pcs`
        // does not see either until `use_pjl` runs.
        pjl_interp_record = {&scripted_procs, env.mem()};
        pjl_instance.interp = &pjl_interp_record;
        scripted_pjl::current = &pjl;
        pjl.vars = {{"fontsource", "I"}, {"fontnumber", "0"}, {"pitch", "10.00"}, {"ptsize", "12.00"},
                    {"symset", "ROMAN8"}};
    }
    void TearDown() override
    {
        // Teardown mirrors the setup in reverse: fonts go before symbol sets, both before the
        // state they are stored in, and the base fixture last because its memory backs them all.
        pcfont_do_reset(pcs.get(), pcl_reset_permanent);
        pcsymbol_do_reset(pcs.get(), pcl_reset_permanent);
        pcl_free_gstate_stk(pcs.get());
        pcs.reset();
        scripted_pjl::current = nullptr;
        env_fixture::TearDown();
    }

    // Roman-8, fixed 10 cpi, 12 points, upright, medium, Courier.
    static pl_font_params_t base_request()
    {
        pl_font_params_t p{};
        p.symbol_set = id_8U;
        p.proportional_spacing = false;
        // 10 characters per inch is 7200 / 10 = 720 centipoints, and 12 points are 48 quarter
        // points below.
        pl_fp_set_pitch_cp(&p, 720);
        p.height_4ths = 48;
        p.style = 0;
        p.stroke_weight = 0;
        p.typeface_family = 4099;
        return p;
    }
    void set_request(const pl_font_params_t& p, int set = 0)
    {
        pcs->font_selection[set].params = p;
        // Writing the parameters does not disturb a font already chosen for the request, so
        // without this the old choice would be reused, even if its dictionary has since been
        // released.
        pcl_decache_font(pcs.get(), set);
    }
    pl_font_t* add(const font_spec& s, int id, pl_dict_t* dict = nullptr)
    {
        pl_font_t* f = make_font(env.mem(), s);
        EXPECT_NE(f, nullptr);
        // The key is the id as two bytes, high byte first: id 5 is {0, 5}. The spec's storage is
        // left alone, so a font in the soft dictionary can still score as an internal one.
        const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        EXPECT_GE(pl_dict_put(dict ? dict : &pcs->soft_fonts, key, 2, f), 0);
        return f;
    }
    // Opt-in, so that tests which do not call this run without any PJL at all.
    void use_pjl() { pcs->pjls = &pjl_instance; }
    pcl_font_selection_t& primary() { return pcs->font_selection[0]; }
    pcl_font_selection_t& secondary() { return pcs->font_selection[1]; }

    std::unique_ptr<pcl_state_t> pcs;
    scripted_pjl pjl;
    pl_interp_t pjl_interp_record{};
    pl_interp_instance_t pjl_instance{};
};

// ---- The scores ----------------------------------------------------------------------

TEST_F(pcl_font_test, each_score_decides_when_the_earlier_ones_tie)
{
    using req_fn = std::function<void(pl_font_params_t&)>;
    using font_fn = std::function<void(font_spec&)>;
    struct row {
        const char* what;
        req_fn request;
        font_fn a, b;
        char winner;   // 'A', 'B', or '1' for the first enumerated
    };
    auto none = [](auto&) {};
    // Up to the stroke weight rows the expected winner has typeface 1 instead of the requested
    // 4099, so it would lose on the typeface score; its win shows that the earlier score decided.
    // Likewise, the loser of the typeface row has the better location. In "nearer wins" the
    // request is 48: 45 is 3 away and 52 is 4 away, so the smaller font wins although the larger
    // one is also close.
    const row rows[] = {
        // 0 symbol set: a font bound to another set scores 0, a bound match 2,
        // an unbound font under an unknown set 1.
        {"symbol set: bound mismatch loses", none,
         [](font_spec& f) { f.font_type = 1; f.symbol_set = id_0N; },
         [](font_spec& f) { f.font_type = 1; f.symbol_set = id_8U; f.typeface = 1; }, 'B'},
        {"symbol set: unbound under an unknown set loses to a bound match",
         [](pl_font_params_t& r) { r.symbol_set = 999; },
         [](font_spec&) {},
         [](font_spec& f) { f.font_type = 1; f.symbol_set = 999; f.typeface = 1; }, 'B'},
        // 1 spacing
        {"spacing", none, [](font_spec& f) { f.proportional = true; },
         [](font_spec& f) { f.typeface = 1; }, 'B'},
        // 2 pitch (bitmap, fixed): within 0.1 cpi is exact; larger pitch before smaller.
        {"pitch: 10.05 cpi beats 12 cpi", none,
         [](font_spec& f) { f = bitmap_spec(12, 48); },
         [](font_spec& f) { f = bitmap_spec(10.05, 48); f.typeface = 1; }, 'B'},
        {"pitch: 12 cpi beats 8 cpi for 10 cpi", none,
         [](font_spec& f) { f = bitmap_spec(8, 48); },
         [](font_spec& f) { f = bitmap_spec(12, 48); f.typeface = 1; }, 'B'},
        {"pitch: a scalable font is exact", none,
         [](font_spec& f) { f = bitmap_spec(10.5, 48); },
         [](font_spec& f) { f.typeface = 1; }, 'B'},
        // 3 height (bitmap)
        {"height: within a quarter point is exact", none,
         [](font_spec& f) { f = bitmap_spec(10, 40); },
         [](font_spec& f) { f = bitmap_spec(10, 49); f.typeface = 1; }, 'B'},
        {"height: nearer wins", none,
         [](font_spec& f) { f = bitmap_spec(10, 45); f.typeface = 1; },
         [](font_spec& f) { f = bitmap_spec(10, 52); }, 'A'},
        // 4 style
        {"style: upright substitutes for a missing style",
         [](pl_font_params_t& r) { r.style = 1; },
         [](font_spec& f) { f.style = 4; },
         [](font_spec& f) { f.style = 0; f.typeface = 1; }, 'B'},
        {"style: exact beats upright",
         [](pl_font_params_t& r) { r.style = 1; },
         [](font_spec& f) { f.style = 1; f.typeface = 1; },
         [](font_spec& f) { f.style = 0; }, 'A'},
        // 5 stroke weight
        {"weight 0: bolder before lighter", none,
         [](font_spec& f) { f.stroke_weight = -1; },
         [](font_spec& f) { f.stroke_weight = 2; f.typeface = 1; }, 'B'},
        {"weight -3: lighter before bolder",
         [](pl_font_params_t& r) { r.stroke_weight = -3; },
         [](font_spec& f) { f.stroke_weight = -4; f.typeface = 1; },
         [](font_spec& f) { f.stroke_weight = -2; }, 'A'},
        {"weight 3: 7 before 1",
         [](pl_font_params_t& r) { r.stroke_weight = 3; },
         [](font_spec& f) { f.stroke_weight = 1; },
         [](font_spec& f) { f.stroke_weight = 7; f.typeface = 1; }, 'B'},
        // 6 typeface
        {"typeface: low 11 bits match partly",
         [](pl_font_params_t& r) { r.typeface_family = 4101; },
         [](font_spec& f) { f.typeface = 4102; f.storage = pcl_storage_temporary; },
         [](font_spec& f) { f.typeface = 4101 + 2048; }, 'B'},
        // 7 location
        {"location: soft before internal", none,
         [](font_spec&) {},
         [](font_spec& f) { f.storage = pcl_storage_temporary; }, 'B'},
        {"location: cartridge before SIMM", none,
         [](font_spec& f) { f.storage = 0x10; },
         [](font_spec& f) { f.storage = 0x800; }, 'A'},
        {"location: permanent soft before cartridge", none,
         [](font_spec& f) { f.storage = pcl_storage_permanent; },
         [](font_spec& f) { f.storage = 0x400; }, 'A'},
        // 8 orientation (bitmap fonts read their header)
        // (B has the worse typeface preference.)
        {"orientation: the page's orientation", [](pl_font_params_t& r) { r.typeface_family = 1; },
         [](font_spec& f) { f = bitmap_spec(10, 48); f.orientation = 1; f.typeface = 2; },
         [](font_spec& f) { f = bitmap_spec(10, 48); f.orientation = 0; f.typeface = 3; }, 'B'},
        {"orientation: no header scores 0", [](pl_font_params_t& r) { r.typeface_family = 1; },
         [](font_spec& f) { f = bitmap_spec(10, 48); f.typeface = 2; },
         [](font_spec& f) { f = bitmap_spec(10, 48); f.orientation = 0; f.typeface = 3; }, 'B'},
        // 9 typeface preference
        {"preference: lower typeface number",
         [](pl_font_params_t& r) { r.typeface_family = 7; },
         [](font_spec& f) { f.typeface = 9; },
         [](font_spec& f) { f.typeface = 5; }, 'B'},
        {"preference: the line printer font comes last",
         [](pl_font_params_t& r) { r.typeface_family = 2000; },
         [](font_spec& f) { f = bitmap_spec(10, 48); f.typeface = 0; f.storage = pcl_storage_internal; f.technology = plfst_TrueType; f.orientation = 0; },
         [](font_spec& f) { f = bitmap_spec(10, 48); f.typeface = 1900; f.storage = pcl_storage_internal; f.orientation = 0; }, 'B'},
        // All ten equal.
        {"tie: the first enumerated", none, [](font_spec&) {}, [](font_spec&) {}, '1'},
    };
    for (const row& r : rows) {
        // Running both enumeration orders keeps a font from winning just because it came first.
        // Only the tie row expects a result that depends on the order.
        for (bool a_first : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (a_first ? " (A first)" : " (B first)"));
            // The state still points at the fonts of the previous round after this; `set_request`
            // below drops those pointers before anything is resolved.
            pl_dict_release(&pcs->soft_fonts);
            pl_font_params_t req = base_request();
            r.request(req);
            set_request(req);
            font_spec sa, sb;
            r.a(sa);
            r.b(sb);
            // The dictionary enumerates the newest entry first.
            pl_font_t *fa, *fb;
            // To have A enumerated first, B is added first. The ids stay 1 for A and 2 for B in
            // both orders, so only the order of insertion changes.
            if (a_first) {
                fb = add(sb, 2);
                fa = add(sa, 1);
            } else {
                fa = add(sa, 1);
                fb = add(sb, 2);
            }
            ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
            // For '1' the wanted font is whichever one this round enumerates first.
            const pl_font_t* want = r.winner == 'A' ? fa : r.winner == 'B' ? fb : (a_first ? fa : fb);
            EXPECT_EQ(pcs->font, want) << "chose " << (pcs->font == fa ? "A" : "B");
        }
    }
}

TEST_F(pcl_font_test, selection_keeps_the_map_and_skips_soft_fonts_when_asked)
{
    pl_font_t* internal = add({}, 1, &pcs->built_in_fonts);
    font_spec soft;
    // The two fonts differ in storage alone, so the location score makes the choice between them.
    soft.storage = pcl_storage_temporary;
    pl_font_t* downloaded = add(soft, 2);

    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    EXPECT_EQ(pcs->font, downloaded);
    EXPECT_EQ(pcs->map, pl_find_built_in_symbol_map(id_8U));
    // -1 marks a request resolved by its attributes and not by a font identifier.
    EXPECT_EQ(primary().selected_id, -1);

    // The request has a font by now, so it must be decached for the resident-only choice to take
    // place.
    pcl_decache_font(pcs.get(), -1);
    ASSERT_EQ(pcl_recompute_font(pcs.get(), true), 0);
    EXPECT_EQ(pcs->font, internal);

    // A resolved request is reused until decached.
    pl_dict_release(&pcs->soft_fonts);
    pl_dict_release(&pcs->built_in_fonts);
    EXPECT_EQ(pcs->font_selection[0].font, internal) << "(dangling now, only compared)";
    // The chosen font went away with its dictionary, so the request has to forget it before the
    // next resolve.
    pcl_decache_font(pcs.get(), 0);
    EXPECT_EQ(pcl_recompute_font(pcs.get(), false), -1) << "no font at all";
    EXPECT_EQ(pcs->font, nullptr);
}

TEST_F(pcl_font_test, check_support_by_font_kind)
{
    struct row {
        const char* what;
        std::uint32_t set;
        std::function<void(font_spec&)> font;
        bool id_selection;
        int result;
        std::uint32_t map_id;   // 0: no map
    };
    // Set 999 stands for one that has no map. Chosen by attributes it falls back to the Roman-8
    // map with result 1; chosen by id the font is taken as it is, with result 2 and no map. A font
    // bound to another set scores 0 but still hands back the map of the requested set. 619 is 19 *
    // 32 + 75 - 64, that is 19K.
    const row rows[] = {
        {"bound, same set", id_0N, [](font_spec& f) { f.font_type = 1; f.symbol_set = id_0N; }, false, 2, id_0N},
        {"bound, other set", id_8U, [](font_spec& f) { f.font_type = 1; f.symbol_set = id_0N; }, false, 0, id_8U},
        {"unbound, covered set", id_8U, [](font_spec&) {}, false, 2, id_8U},
        {"unbound, unknown set: Roman-8 instead", 999, [](font_spec&) {}, false, 1, id_8U},
        {"unbound, unknown set by id", 999, [](font_spec&) {}, true, 2, 0},
        {"unbound, 19K needs no map", 619, [](font_spec&) {}, false, 2, 0},
        {"16-bit font takes no map", 619, [](font_spec& f) { f.font_type = 3; f.symbol_set = 619; }, false, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        font_spec s;
        r.font(s);
        pl_font_t* f = make_font(env.mem(), s);
        const pl_symbol_map_t* map = reinterpret_cast<const pl_symbol_map_t*>(&s);   // must be overwritten
        EXPECT_EQ(check_support(pcs.get(), r.set, f, &map, r.id_selection), r.result);
        // Pointers are compared, so the map has to be the very one the lookup returns, not merely
        // one with equal contents.
        EXPECT_EQ(map, r.map_id ? pcl_find_symbol_map(pcs.get(), r.map_id, true, false) : nullptr);
        pl_free_font(env.mem(), f, "test font");
    }
    // A font that lacks what a downloaded set requires supports it partly.
    pcl_args_t id = number(113);
    ASSERT_EQ(pcl_symbol_set_id_code(&id, pcs.get()), 0);
    // Codes 0 to 9 take ten two-byte entries after the 18-byte header, 38 bytes in all.
    std::vector<std::uint8_t> d(18 + 2 * 10, 0);
    // The eight requirement bytes begin at offset 10, so byte 14 lines up with
    // `character_complement[4]`, which the checks below switch between lacking and having the
    // collection.
    d[1] = 18, d[3] = 113, d[4] = 3, d[5] = 1, d[9] = 9, d[14] = 0x01, d[17] = 1;   // needs collection 32
    pcl_args_t def = number(static_cast<double>(d.size()));
    def.data = d.data();
    ASSERT_EQ(pcl_define_symbol_set(&def, pcs.get()), 0);
    pl_font_t* f = make_font(env.mem(), {});
    const pl_symbol_map_t* map = nullptr;
    // A set bit in the complement means that the font lacks the collection. The same bit is set in
    // the requirements, so support is only partial; clearing it below gives full support.
    f->character_complement[4] = 0x01;   // collection 32 missing
    EXPECT_EQ(check_support(pcs.get(), 113, f, &map, false), 1);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(pl_symbol_map_id(map), 113u) << "the downloaded map";
    f->character_complement[4] = 0x00;
    EXPECT_EQ(check_support(pcs.get(), 113, f, &map, false), 2);
    pl_free_font(env.mem(), f, "test font");
}

// ---- Selection by identifier -----------------------------------------------------------

TEST_F(pcl_font_test, font_selection_by_identifier)
{
    // Set, pitch, height, style, weight and typeface all differ from `base_request`, so each value
    // copied from the font into the request can be told from what was there before.
    font_spec b = bitmap_spec(16.67, 34);
    b.storage = pcl_storage_temporary;
    b.style = 1;
    b.stroke_weight = -3;
    b.typeface = 0;
    b.symbol_set = id_0N;
    pl_font_t* by_id = add(b, 5);
    font_spec better;   // what the attributes would choose
    better.storage = pcl_storage_temporary;
    add(better, 6);

    pcl_args_t unknown = number(9);
    const pl_font_params_t before = primary().params;
    // The command reports success for an unknown identifier too; that nothing was selected shows
    // only in the unchanged request.
    EXPECT_EQ(pcl_primary_font_selection_id(&unknown, pcs.get()), 0);
    EXPECT_EQ(std::memcmp(&before, &primary().params, sizeof before), 0) << "unknown id: unchanged";

    pcl_args_t five = number(5);
    ASSERT_EQ(pcl_primary_font_selection_id(&five, pcs.get()), 0);
    EXPECT_EQ(primary().selected_id, 5);
    // Selecting by id copies the font's parameters and records the id, but the font itself is
    // still left for the next resolve.
    EXPECT_EQ(primary().font, nullptr);
    EXPECT_EQ(primary().params.symbol_set, id_0N) << "a bound font's set";
    EXPECT_NEAR(primary().params.pitch.cp, 7200 / 16.67, 1e-9) << "a fixed bitmap font's pitch";
    EXPECT_EQ(primary().params.height_4ths, 34u);
    EXPECT_EQ(primary().params.style, 1u);
    EXPECT_EQ(primary().params.stroke_weight, -3);
    EXPECT_EQ(primary().params.typeface_family, 0u);

    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    EXPECT_EQ(pcs->font, by_id);
    EXPECT_EQ(primary().selected_id, 5) << "kept once resolved by id";

    // Pitch, height and weight leave a font chosen by id alone.
    pcl_args_t p = number(10);
    pcl_args_t h = number(14);
    pcl_args_t w = number(2);
    ASSERT_EQ(pcl_primary_pitch(&p, pcs.get()), 0);
    ASSERT_EQ(pcl_primary_height(&h, pcs.get()), 0);
    ASSERT_EQ(pcl_primary_stroke_weight(&w, pcs.get()), 0);
    EXPECT_EQ(primary().font, by_id);

    // The next reselect of the resolved request drops the id ...
    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    EXPECT_EQ(primary().selected_id, -1);
    // ... and then a weight change decaches it.
    pcl_args_t w2 = number(3);
    ASSERT_EQ(pcl_primary_stroke_weight(&w2, pcs.get()), 0);
    EXPECT_EQ(primary().font, nullptr);
}

// ---- Scale ---------------------------------------------------------------------------

TEST_F(pcl_font_test, drawing_scale_by_font_kind)
{
    struct row {
        const char* what;
        std::function<void(font_spec&)> font;
        double x, y;
    };
    // A fixed scalable font is sized by pitch: 1000 / 600 * 720 = 1200 makes a 600/1000 em advance
    // fill 720 centipoints. Intellifont adds a factor of 7200 / 7230.7. The line printer font
    // stays at 850 although the request asks for 1200. Bitmaps get the size of a dot, 7200 / 300 =
    // 24, positive on both axes because their rows already run downward.
    const row rows[] = {
        {"proportional TrueType at 12 points", [](font_spec& f) { f.proportional = true; f.pitch_cp = 250; }, 1200, -1200},
        {"fixed TrueType of pitch 600 at 10 cpi", [](font_spec&) {}, 1200, -1200},
        {"fixed Intellifont of pitch 600 at 10 cpi", [](font_spec& f) { f.technology = plfst_Intellifont; },
         1000.0 / 600 * 720 * (7200 / 7230.7), -1000.0 / 600 * 720 * (7200 / 7230.7)},
        {"line printer font", [](font_spec& f) { f.typeface = 0; f.pitch_cp = 431; }, 850, -850},
        {"bitmap at 300 dpi", [](font_spec& f) { f = bitmap_spec(10, 48); }, 24, 24},
        {"bitmap at 600 dpi", [](font_spec& f) { f = bitmap_spec(10, 48); f.resolution = 600; }, 12, 12},
        // A zero that would divide leaves the axis alone.
        {"fixed font of pitch 0", [](font_spec& f) { f.pitch_cp = 0; }, -5, -6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pl_dict_release(&pcs->soft_fonts);
        set_request(base_request());
        font_spec s;
        r.font(s);
        pl_font_t* f = add(s, 1);
        // Both halves of the pitch are zeroed directly, so the row does not depend on what the
        // setter makes of a zero width.
        if (s.pitch_cp == 0)
            f->params.pitch = {0, 0};
        ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
        ASSERT_EQ(pcs->font, f);
        // Two different marker values that no row produces by computing, so an axis left alone is
        // recognized and a swap of the axes would show.
        double scale[2] = {-5, -6};
        pcl_font_scale(pcs.get(), scale);
        EXPECT_NEAR(scale[0], r.x, 1e-9);
        EXPECT_NEAR(scale[1], r.y, 1e-9);
    }
    // A bitmap font with a zero resolution on one axis.
    pl_dict_release(&pcs->soft_fonts);
    pl_font_t* f = add(bitmap_spec(10, 48), 1);
    // The axes are handled separately: x has no usable resolution and keeps its marker, while y is
    // 7200 / 150 = 48.
    f->resolution = {0, 150};
    set_request(base_request());
    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    double scale[2] = {-5, -6};
    pcl_font_scale(pcs.get(), scale);
    EXPECT_EQ(scale[0], -5);
    EXPECT_EQ(scale[1], 48);
}

// ---- HMI -----------------------------------------------------------------------------

TEST_F(pcl_font_test, hmi_comes_from_the_font_when_unknown)
{
    struct row {
        const char* what;
        std::function<void(font_spec&)> font;
        int uom_cp;
        int hmi;
    };
    // The result is rounded to a multiple of `uom_cp`. The proportional font gives 295 / 1000 *
    // 1200 = 354, which is 14.75 units of 24 and becomes 15 * 24 = 360. The line printer's 431
    // becomes 18 * 24, 36 * 12 or 6 * 72, which is 432 each time.
    const row rows[] = {
        {"fixed scalable: the requested pitch", [](font_spec&) {}, 24, 720},
        {"proportional scalable: pitch x height", [](font_spec& f) { f.proportional = true; f.pitch_cp = 295; }, 24, 360},
        {"line printer: its own pitch", [](font_spec& f) { f.typeface = 0; f.pitch_cp = 431; }, 24, 432},
        {"bitmap: its own pitch", [](font_spec& f) { f = bitmap_spec(12, 48); }, 24, 600},
        {"rounded to 600 units per inch", [](font_spec& f) { f.typeface = 0; f.pitch_cp = 431; }, 12, 432},
        {"rounded to 100 units per inch", [](font_spec& f) { f.typeface = 0; f.pitch_cp = 431; }, 72, 432},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pl_dict_release(&pcs->soft_fonts);
        set_request(base_request());
        font_spec s;
        r.font(s);
        add(s, 1);
        pcs->uom_cp = r.uom_cp;
        pcs->hmi_cp = -1;
        // No explicit resolve is needed: asking for an unknown HMI chooses the font by itself and
        // stores the result in `hmi_cp`.
        EXPECT_EQ(pcl_updated_hmi(pcs.get()), r.hmi);
        EXPECT_EQ(pcs->hmi_cp, r.hmi);
    }
    // A known HMI is kept; without a font an unknown one stays unknown.
    pcs->hmi_cp = 100;
    EXPECT_EQ(pcl_updated_hmi(pcs.get()), 100);
    pl_dict_release(&pcs->soft_fonts);
    // The released fonts must be forgotten first; with none left to choose, the HMI remains -1.
    pcl_decache_font(pcs.get(), -1);
    EXPECT_EQ(pcl_updated_hmi(pcs.get()), -1);
}

// ---- Commands ------------------------------------------------------------------------

TEST_F(pcl_font_test, pitch_height_and_weight_commands)
{
    struct pitch_row {
        double value;
        double width;   // -1: ignored
    };
    // Widths are truncated, not rounded: 7200 / 16.67 = 431.9 gives 431, and 7200 / 7201 gives 0,
    // which is raised to 1. 0.1 is ignored since its width of 72000 exceeds 65535, while 0.05 and
    // -10 fall below the lowest pitch accepted.
    const pitch_row pitches[] = {{0.05, -1}, {0.1, -1}, {0.2, 36000}, {10, 720}, {16.67, 431}, {7201, 1}, {-10, -1}};
    for (const pitch_row& r : pitches) {
        SCOPED_TRACE(r.value);
        set_request(base_request());
        // A known HMI is planted so that its loss can be seen, also for the pitches that are
        // ignored.
        pcs->hmi_cp = 500;
        pcl_args_t a = number(r.value);
        ASSERT_EQ(pcl_primary_pitch(&a, pcs.get()), 0);
        EXPECT_EQ(pcs->hmi_cp, -1) << "HMI forgotten in every case";
        // An ignored pitch leaves the 720 of `base_request`.
        const double w = r.width < 0 ? 720 : r.width;
        EXPECT_EQ(primary().params.pitch.cp, w);
        // Characters per inch follow from the truncated width, not from the argument: 16.67 ends
        // up as 720000 / 431, about 1670.5.
        EXPECT_DOUBLE_EQ(primary().params.pitch.per_inch_x100, 720000.0 / w);
    }

    struct height_row {
        double value;
        std::uint32_t quarter_points;
    };
    // Heights are rounded to quarter points and lose their sign: 12.3 * 4 = 49.2 gives 49, 12.375
    // * 4 = 49.5 gives 50, and -12 gives 48.
    for (const height_row& r : {height_row{12.3, 49}, {12.375, 50}, {0, 0}, {-12, 48}}) {
        pcl_args_t a = number(r.value);
        ASSERT_EQ(pcl_secondary_height(&a, pcs.get()), 0);
        EXPECT_EQ(secondary().params.height_4ths, r.quarter_points) << r.value;
    }

    struct weight_row {
        int value, weight;
    };
    // Weights are clamped to -7 through 7 and, unlike heights, keep their sign.
    for (const weight_row& r : {weight_row{9, 7}, {-12, -7}, {-3, -3}, {7, 7}}) {
        pcl_args_t a = number(r.value);
        ASSERT_EQ(pcl_primary_stroke_weight(&a, pcs.get()), 0);
        EXPECT_EQ(primary().params.stroke_weight, r.weight) << r.value;
    }

    // Pitch mode sets both requests.
    for (auto [mode, width] : {std::pair{0, 720}, {2, 431}, {4, 600}}) {
        pcl_args_t a = number(mode);
        ASSERT_EQ(pcl_set_pitch_mode(&a, pcs.get()), 0);
        EXPECT_EQ(primary().params.pitch.cp, width);
        EXPECT_EQ(secondary().params.pitch.cp, width);
    }
    // The 600 expected below is left over from mode 4, the last one the loop applied.
    pcl_args_t three = number(3);
    ASSERT_EQ(pcl_set_pitch_mode(&three, pcs.get()), 0);
    EXPECT_EQ(primary().params.pitch.cp, 600) << "mode 3 ignored";
}

TEST_F(pcl_font_test, attribute_commands_decache_only_on_change)
{
    // With a single font in the dictionary any request resolves to it, so a row's outcome shows
    // the decaching and not a different choice.
    pl_font_t* f = add({}, 1);
    auto resolve = [&] {
        ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
        ASSERT_EQ(pcs->font, f);
    };
    struct row {
        const char* what;
        int (*proc)(pcl_args_t*, pcl_state_t*);
        pcl_args_t args;
        bool decached;
        int hmi;   // after the command (500 before)
    };
    // There are three outcomes. A repeated value keeps the font but forgets the HMI, an ignored
    // value touches neither, and a changed value drops both. A change to the secondary request
    // while the primary is current leaves the current font in place and still forgets the HMI.
    const row rows[] = {
        {"ESC(8U: same set", pcl_primary_symbol_set, number(8, 'U'), false, -1},
        {"ESC(0N: new set", pcl_primary_symbol_set, number(0, 'N'), true, -1},
        {"ESC(1024U: ignored", pcl_primary_symbol_set, number(1024, 'U'), false, 500},
        {"ESC(s0P: same spacing", pcl_primary_spacing, number(0), false, -1},
        {"ESC(s2P: ignored", pcl_primary_spacing, number(2), false, 500},
        {"ESC(s1P: proportional", pcl_primary_spacing, number(1), true, -1},
        {"ESC(s0S: same style", pcl_primary_style, number(0), false, -1},
        {"ESC(s-1S: style 1", pcl_primary_style, number(-1), true, -1},
        {"ESC(s4099T: same typeface", pcl_primary_typeface, number(4099), false, -1},
        {"ESC(s4148T: other typeface", pcl_primary_typeface, number(4148), true, -1},
        {"ESC)s4148T: the secondary request", pcl_secondary_typeface, number(4148), false, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set_request(base_request());
        resolve();
        // This has to come after the resolve, because `set_request` makes the HMI unknown again.
        pcs->hmi_cp = 500;
        // The commands take a non-const argument and the rows are const, so each call gets its own
        // copy.
        pcl_args_t a = r.args;
        ASSERT_EQ(r.proc(&a, pcs.get()), 0);
        EXPECT_EQ(pcs->font == nullptr, r.decached);
        EXPECT_EQ(primary().font == nullptr, r.decached);
        EXPECT_EQ(pcs->hmi_cp, r.decached ? -1 : r.hmi);
    }
    set_request(base_request());
    pcl_args_t a = number(0, 'N');
    ASSERT_EQ(pcl_primary_symbol_set(&a, pcs.get()), 0);
    EXPECT_EQ(primary().params.symbol_set, id_0N);
}

TEST_F(pcl_font_test, shift_out_and_in_decache_once)
{
    pl_font_t* f = add({}, 1);
    // `SetUp` fills the primary request only, so the secondary one is given its values here.
    set_request(base_request(), 1);
    pcl_args_t none{};
    ASSERT_EQ(pcl_SO(&none, pcs.get()), 0);
    EXPECT_EQ(pcs->font_selected, 1);
    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    EXPECT_EQ(secondary().font, f);
    // The secondary request is already current, so this must not throw away the font just resolved
    // for it.
    ASSERT_EQ(pcl_SO(&none, pcs.get()), 0);
    EXPECT_EQ(secondary().font, f) << "second SO changes nothing";
    EXPECT_EQ(pcs->font, f);

    // Resolving once more keeps a current font in place, so the null checked after SI comes from
    // the switch back.
    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    ASSERT_EQ(pcl_SI(&none, pcs.get()), 0);
    EXPECT_EQ(pcs->font_selected, 0);
    EXPECT_EQ(pcs->font, nullptr);
    EXPECT_EQ(secondary().font, f) << "SI decaches the primary only";
    // The primary is resolved again so that the repeated SI has a font it could lose.
    ASSERT_EQ(pcl_recompute_font(pcs.get(), false), 0);
    ASSERT_EQ(pcl_SI(&none, pcs.get()), 0);
    EXPECT_EQ(pcs->font, f);
}

// ---- The PJL default font --------------------------------------------------------------

TEST_F(pcl_font_test, default_font_command_takes_pjl_pitch_and_size)
{
    use_pjl();
    pjl.vars["pitch"] = "12";
    pjl.vars["ptsize"] = "10.3";
    // Differs from the 277 that the scripted "symset" of ROMAN8 stands for, so the check below
    // shows that the command takes the set from the state and not from PJL.
    pcs->default_symbol_set_value = id_0N;
    pl_font_params_t p = base_request();
    // Spacing, style and weight are moved away from the defaults so that their reset is visible.
    p.proportional_spacing = true;
    p.style = 4;
    p.stroke_weight = 3;
    set_request(p);
    set_request(base_request(), 1);

    pcl_args_t zero = number(0);
    ASSERT_EQ(pcl_select_default_font_primary(&zero, pcs.get()), 0);
    EXPECT_EQ(primary().params.style, 4u) << "ESC(0@ does nothing";

    pcl_args_t three = number(3);
    ASSERT_EQ(pcl_select_default_font_primary(&three, pcs.get()), 0);
    EXPECT_FALSE(primary().params.proportional_spacing);
    EXPECT_EQ(primary().params.symbol_set, id_0N);
    // 7200 / 12 = 600 centipoints; the size 10.3 * 4 = 41.2 is rounded to the 41 checked below.
    EXPECT_EQ(primary().params.pitch.cp, 600);
    EXPECT_EQ(primary().params.pitch.per_inch_x100, 1200);
    EXPECT_EQ(primary().params.height_4ths, 41u);
    EXPECT_EQ(primary().params.style, 0u);
    EXPECT_EQ(primary().params.stroke_weight, 0);
    EXPECT_EQ(primary().params.typeface_family, 3u);

    // A PJL pitch of 0 is not divided by: the pitch stays.
    pjl.vars["pitch"] = "0";
    pjl.vars["ptsize"] = "8";
    // The size is still taken over when the pitch is not: 8 * 4 = 32.
    ASSERT_EQ(pcl_select_default_font_secondary(&three, pcs.get()), 0);
    EXPECT_EQ(secondary().params.pitch.cp, 720);
    EXPECT_EQ(secondary().params.height_4ths, 32u);
}

TEST_F(pcl_font_test, pjl_default_font_from_permanent_soft_fonts)
{
    use_pjl();
    font_spec a;
    a.storage = pcl_storage_permanent;
    a.pjl_number = 5;
    // The typeface repeats the font number, so the request's typeface tells which font it was
    // filled from.
    a.typeface = 5;
    font_spec b = a;
    b.pjl_number = 7;
    b.typeface = 7;
    b.proportional = true;
    add(a, 1);
    add(b, 2);
    add({}, 3, &pcs->built_in_fonts);   // internal: not this source

    pjl.vars["fontsource"] = "S";
    pjl.vars["fontnumber"] = "7";
    pjl.vars["symset"] = "ISOL1";
    pjl.vars["pitch"] = "16.67";
    pjl.vars["ptsize"] = "9";
    // The secondary request is made current first, to show that setting the environment returns to
    // the primary.
    pcs->font_selected = 1;
    ASSERT_EQ(pcl_set_current_font_environment(pcs.get()), 0);
    EXPECT_EQ(pcs->font_selected, 0);
    EXPECT_EQ(pcs->font, nullptr);
    EXPECT_EQ(primary().params.typeface_family, 7u);
    EXPECT_TRUE(primary().params.proportional_spacing);
    EXPECT_EQ(primary().params.symbol_set, id_0N);
    EXPECT_EQ(pcs->default_symbol_set_value, id_0N);
    // The PJL pitch is not truncated, unlike that of the pitch command, which would store 431.
    EXPECT_DOUBLE_EQ(primary().params.pitch.cp, 7200 / 16.67);
    EXPECT_EQ(primary().params.height_4ths, 36u);
    EXPECT_EQ(primary().selected_id, -1);
    EXPECT_EQ(std::memcmp(&primary().params, &secondary().params, sizeof(pl_font_params_t)), 0);

    // No font with that number: the last one of the source met is used.
    pjl.vars["fontnumber"] = "99";
    pjl.vars["symset"] = "NOSUCHSET";   // unknown: the font's own set stays
    ASSERT_EQ(pcl_set_current_font_environment(pcs.get()), 0);
    EXPECT_EQ(primary().params.typeface_family, 5u) << "enumerated newest first: id 2, then id 1";
    // 0 is the set stored in the unbound font record, copied along with its other parameters.
    EXPECT_EQ(primary().params.symbol_set, 0u);
    // Both lookups found fonts in source S, so PJL was not asked for another source.
    EXPECT_EQ(pjl.set_next_calls, 0);
}

TEST_F(pcl_font_test, pjl_font_source_failures)
{
    use_pjl();
    // An unknown source letter fails with a message, it does not exit.
    pjl.vars["fontsource"] = "Z";
    // Kept for the whole test: neither the unknown source nor the sources without fonts may alter
    // the request.
    const pl_font_params_t before = primary().params;
    EXPECT_EQ(pcl_set_current_font_environment(pcs.get()), -1);
    EXPECT_EQ(env.take_err(), "pcfont: unknown pjl resource\n");
    EXPECT_EQ(std::memcmp(&before, &primary().params, sizeof before), 0);

    // A source without fonts moves on; each source is tried once.
    pjl.vars["fontsource"] = "C";
    // The walk goes from C to M1, S and back to C, which has been tried, so it stops after three
    // moves. The fourth entry is there to be reached if it did not stop.
    pjl.next_sources = {"M1", "S", "C", "M1"};
    EXPECT_EQ(pcl_set_current_font_environment(pcs.get()), 0);
    EXPECT_EQ(pjl.set_next_calls, 3);
    EXPECT_EQ(std::memcmp(&before, &primary().params, sizeof before), 0) << "no font: unchanged";

    // ... also when moving on leaves the source where it was.
    pjl.set_next_calls = 0;
    pjl.next_sources.clear();
    pjl.vars["fontsource"] = "S";
    EXPECT_EQ(pcl_set_current_font_environment(pcs.get()), 0);
    EXPECT_EQ(pjl.set_next_calls, 1);
}

TEST_F(pcl_font_test, reset_with_an_unknown_source_fails_the_reset)
{
    // Only the two modules needed take part, with symbol sets ahead of fonts as in `SetUp`; the
    // null entry ends the table.
    const pcl_init_t* const table[] = {&pcsymbol_init, &pcfont_init, nullptr};
    pcl_active_init_table = table;
    use_pjl();
    pjl.vars["fontsource"] = "Z";
    // The checks here are EXPECT and not ASSERT, so a failure does not return early and skip
    // restoring the global table, which points at a local array.
    EXPECT_LT(pcl_do_resets(pcs.get(), pcl_reset_printer), 0);
    EXPECT_EQ(env.take_err(), "pcfont: unknown pjl resource\n");
    // S has no fonts either, but running out of sources is not an error, so this reset succeeds.
    pjl.vars["fontsource"] = "S";
    EXPECT_EQ(pcl_do_resets(pcs.get(), pcl_reset_printer), 0) << "the failure is not carried over";
    pcs->personality = rtl;
    pjl.vars["fontsource"] = "Z";
    EXPECT_EQ(pcl_do_resets(pcs.get(), pcl_reset_printer), 0) << "no fonts under RTL";
    // Later tests share this global, and `table` ends with the function.
    pcl_active_init_table = pcl_init_table;
}

}  // namespace
}  // namespace corvane::testing
