// ICC manager, profiles, colour-management module and the ICC colour space.
#include "base/color/icc_manager.h"

#include <lcms2.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/color/cmap_procs.h"
#include "base/core/errors.h"
#include "base/color/cmm_lcms.h"
#include "base/color/icc_cspace.h"
#include "base/color/icc_link_cache.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/stream/filter_md5.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The bytes of a profile in the read-only file system.
std::vector<std::uint8_t> rom_profile(kq_memory_t* mem, const char* name) {
    // Reads through the library's own stream layer in chunks of up to 4096 bytes. A name that
    // cannot be opened gives an empty vector, so a caller that must tell the two apart has to
    // check the size.
    std::vector<std::uint8_t> out;
    const std::string path = std::string("%rom%iccprofiles/") + name;
    stream* s = sfopen(path.c_str(), "rb", mem);
    if (!s) return out;
    std::uint8_t buf[4096];
    size_t n;
    while ((n = sfread(buf, 1, sizeof buf, s)) > 0) out.insert(out.end(), buf, buf + n);
    sfclose(s);
    return out;
}

// The stream is closed when the function returns, which flushes the data, so a test can open the
// path again straight away. Binary mode keeps bytes such as 0x0A unchanged.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A scratch folder, removed afterwards.
struct scratch_dir {
    fs::path path;
    scratch_dir() {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a string literal. The result points into this array and is copied into
        // path before the array goes out of scope.
        char tmpl[] = "/tmp/icc_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir() { fs::remove_all(path); }
};

// Runs with the working directory changed, restoring it afterwards.
struct in_directory {
    // The initialiser runs before the constructor body, so the old directory is recorded before
    // the change. Declare this object after the scratch_dir it enters: it is then destroyed first,
    // and the process has left the folder by the time it is removed.
    fs::path previous = fs::current_path();
    explicit in_directory(const fs::path& p) { fs::current_path(p); }
    ~in_directory() { fs::current_path(previous); }
};

// Gives each test a graphics state of its own on top of the environment's allocator. The file
// devices are set up before the state and taken down after it, and the base fixture goes last
// because it provides the memory for both.
struct icc_fixture : testing::env_fixture {
    kq_state* pgs = nullptr;
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when an ASSERT in SetUp has stopped it early, so pgs can still be
        // null here.
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kqicc_manager* manager() { return pgs->icc_manager; }
    // Returns a profile with one reference that the caller must drop with rc_decrement, or null
    // when the name is not found or the data is refused. The name length passed here leaves out
    // the terminator.
    kqicc_profile* load(const char* name) {
        stream* s = kqicc_open_search(name, int(std::strlen(name)), env.mem(), nullptr);
        if (!s) return nullptr;
        kqicc_profile* p = kqicc_profile_new(s, env.mem(), name, int(std::strlen(name)));
        sfclose(s);
        if (p) {
            // EXPECT is used because ASSERT needs a function returning void. A failure here is
            // recorded, but the profile is still returned.
            EXPECT_EQ(kqicc_init_profile_info(p), 0);
        }
        return p;
    }
};

// ---- Profiles -----------------------------------------------------------------

TEST_F(icc_fixture, ProfileOfFewerThan128BytesIsRefused) {
    scratch_dir dir;
    // The two files sit on either side of the limit: 127 bytes first, then the same vector with
    // one more byte, 128.
    std::vector<std::uint8_t> data(127, 0x41);
    write_file(dir.path / "short.icc", data);
    data.push_back(0x41);
    write_file(dir.path / "header.icc", data);
    for (const auto& [file, size] : {std::pair{"short.icc", 127}, std::pair{"header.icc", 128}}) {
        const std::string path = (dir.path / file).string();
        stream* s = sfopen(path.c_str(), "rb", env.mem());
        ASSERT_NE(s, nullptr);
        kqicc_profile* p = kqicc_profile_new(s, env.mem(), path.c_str(), int(path.size()));
        // Closed before the result is looked at, so the early continue for the short file leaves
        // no stream open.
        sfclose(s);
        if (size < 128) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->data_size, 128);
        EXPECT_EQ(p->data[127], 0x41);
        // Handed to the module, which refuses 128 bytes of nonsense.
        EXPECT_EQ(kqicc_init_profile_info(p), -1);
        rc_decrement(p, "test");
    }
    // The size of 500 is well over the 128-byte minimum, so it is the null buffer that gives the
    // null result.
    EXPECT_EQ(kqicc_get_profile_handle_buffer(nullptr, 500), nullptr);
}

TEST(IccHash, XorOfTheLittleEndianHalvesOfTheMd5Digest) {
    // MD5("abc") = 90 01 50 98 3c d2 4f b0 | d6 96 3f 7d 28 e1 7f 72.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The first eight digest bytes read as 0xb04fd23c98500190 and the last eight as
    // 0x727fe1287d3f96d6, lowest byte first. Their XOR is 0xc2303314e56f9746. Reading the halves
    // in big-endian order would give another value.
    std::uint64_t h = 0;
    kqicc_get_icc_buff_hash(abc, &h, 3);
    EXPECT_EQ(h, 0xb04fd23c98500190ull ^ 0x727fe1287d3f96d6ull);
}

TEST_F(icc_fixture, DefaultsComeFromTheReadOnlyFileSystemOnce) {
    ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
    kqicc_manager* m = manager();
    ASSERT_NE(m->rgb_default, nullptr);
    EXPECT_EQ(m->gray_default->data_space, kqicc_space_gray);
    EXPECT_EQ(m->rgb_default->data_space, kqicc_space_rgb);
    EXPECT_EQ(m->cmyk_default->data_space, kqicc_space_cmyk);
    EXPECT_EQ(m->lab_default->data_space, kqicc_space_lab);
    EXPECT_EQ(m->lab_default->lab_flag, 1);
    EXPECT_EQ(m->rgb_default->channels_in, 3);
    EXPECT_EQ(m->cmyk_default->channels_in, 4);
    EXPECT_EQ(m->rgb_default->match_code, kqicc_match_default_rgb);
    // The default table counts the terminator in the name.
    EXPECT_EQ(m->rgb_default->name_len, int(sizeof "default_rgb.icc"));
    EXPECT_EQ(m->rgb_default->ranges[2].rmax, 1.0f);
    const std::vector<std::uint8_t> rom = rom_profile(env.mem(), "default_rgb.icc");
    // The sizes must match before the memcmp below, which reads rom.size() bytes from both
    // buffers. This is an ASSERT so that a mismatch stops the test before that read.
    ASSERT_EQ(int(rom.size()), m->rgb_default->data_size);
    EXPECT_EQ(std::memcmp(rom.data(), m->rgb_default->data, rom.size()), 0);

    // A second load keeps every slot.
    kqicc_profile* before[4] = {m->gray_default, m->rgb_default, m->cmyk_default, m->lab_default};
    // Comparing pointers rather than contents shows that the same records stay in place, so a
    // pointer taken from a slot survives a repeated call.
    ASSERT_EQ(kqicc_init_iccmanager(pgs), 0);
    kqicc_profile* after[4] = {m->gray_default, m->rgb_default, m->cmyk_default, m->lab_default};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(before[i], after[i]);
    }
}

TEST_F(icc_fixture, ProgramProfilesAreNeverTakenFromTheWorkingDirectory) {
    scratch_dir dir;
    // A CMYK profile planted under the RGB default's name.
    write_file(dir.path / "default_rgb.icc", rom_profile(env.mem(), "default_cmyk.icc"));
    // This file has a name that is not one of the program's own, so it can only be found through
    // the working directory.
    write_file(dir.path / "mine.icc", rom_profile(env.mem(), "srgb.icc"));
    in_directory cd(dir.path);
    kqicc_manager* m = kqicc_manager_new(env.mem());
    // The length 16 is the 15 characters of the name plus its terminator, as in the default table.
    // The planted file holds CMYK data, so an RGB result can only have come from the read-only
    // file system.
    ASSERT_EQ(kqicc_set_profile(m, "default_rgb.icc", 16, kqicc_match_default_rgb), 0) << env.err();
    EXPECT_EQ(m->rgb_default->data_space, kqicc_space_rgb);
    rc_decrement(m, "test");
    // Other names are still found where they are given.
    kqicc_profile* p = kqicc_get_profile_handle_file("mine.icc", 8, env.mem());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data_space, kqicc_space_rgb);
    rc_decrement(p, "test");
    // Here the length is 10, the characters alone without a terminator.
    EXPECT_EQ(kqicc_get_profile_handle_file("absent.icc", 10, env.mem()), nullptr);
    EXPECT_THAT(env.err(), HasSubstr("Could not find absent.icc "));
}

TEST_F(icc_fixture, DefaultOfTheWrongSpaceStaysOutOfItsSlot) {
    // A fresh manager (the state's has loaded its defaults already).
    kqicc_manager* m = kqicc_manager_new(env.mem());
    ASSERT_NE(m, nullptr);
    // The second attempt shows that the refused profile left nothing behind: if it had stayed in
    // the slot, the repeated call could find the slot taken and return without the error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Clears the message of the previous round, so that each round has to produce its own.
        env.clear_output();
        // 17 is the 16 characters of the name plus the terminator; the same counting gives 9 for
        // srgb.icc and 12 for nowhere.icc below.
        EXPECT_EQ(kqicc_set_profile(m, "default_cmyk.icc", 17, kqicc_match_default_rgb), -1);
        EXPECT_THAT(env.err(), HasSubstr("A default profile has an incorrect color space"));
        EXPECT_EQ(m->rgb_default, nullptr);
    }
    // The right profile still goes in afterwards.
    EXPECT_EQ(kqicc_set_profile(m, "srgb.icc", 9, kqicc_match_default_rgb), 0);
    ASSERT_NE(m->rgb_default, nullptr);
    // A return of 0 does not mean that a slot was filled: types outside the known range are passed
    // over without an error. Callers that need the profile must look at the slot, as the line
    // above does.
    EXPECT_EQ(kqicc_set_profile(m, "default_rgb.icc", 16, 0), 0);    // type 0: nothing
    EXPECT_EQ(kqicc_set_profile(m, "default_rgb.icc", 16, 9), 0);    // above 8: nothing
    EXPECT_EQ(kqicc_set_profile(m, "nowhere.icc", 12, kqicc_match_default_gray), -1);
    rc_decrement(m, "test");
}

TEST_F(icc_fixture, DeviceNProfilesKeepTheirColorantNamesAndLoadOnce) {
    kqicc_manager* m = manager();
    // Both calls ask for the same name, and both succeed. The duplicate is recognised and not
    // added, which is why the count below is 1.
    ASSERT_EQ(kqicc_set_profile(m, "ps_cmyk.icc", 11, kqicc_match_devicen), 0);
    ASSERT_EQ(kqicc_set_profile(m, "ps_cmyk.icc", 11, kqicc_match_devicen), 0);
    ASSERT_NE(m->devicen_profiles, nullptr);
    EXPECT_EQ(m->devicen_profiles->count, 1);
    const kqicc_colorname_list* names = m->devicen_profiles->head->iccprofile->colorant_names;
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got;
    // Each string is built from the stored pointer and length, so a length that counted a
    // terminator would make the comparison fail.
    for (const kqicc_colorname* n = names->head; n; n = n->next) got.emplace_back(n->name, size_t(n->length));
    EXPECT_EQ(got, (std::vector<std::string>{"Cyan", "Magenta", "Yellow", "Black"}));
}

TEST_F(icc_fixture, HeaderRoundTrips) {
    ASSERT_EQ(kqicc_init_iccmanager(pgs), 0);
    // The Lab default is a useful sample because its lab_flag is 1, which a field left at zero by
    // the round trip could not match.
    const kqicc_profile* p = manager()->lab_default;
    kqicc_serialized_profile h;
    kqicc_profile_serialize(&h, p);
    // Passing the header through a plain byte array shows that it can be moved by memcpy alone,
    // with nothing that depends on the address of the structure.
    std::uint8_t bytes[sizeof h];
    std::memcpy(bytes, &h, sizeof h);   // as the band list stores it
    kqicc_serialized_profile back;
    std::memcpy(&back, bytes, sizeof back);
    // The rebuilt profile is a separate record with its own reference, dropped at the end. The
    // manager still owns the one it was made from.
    kqicc_profile* q = kqicc_profile_from_serial(&back, env.mem());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->data_size, p->data_size);
    EXPECT_EQ(q->data_space, p->data_space);
    EXPECT_EQ(q->match_code, p->match_code);
    EXPECT_EQ(q->hash_valid, 1);
    EXPECT_EQ(q->hash, p->hash);
    EXPECT_EQ(q->lab_flag, 1);
    EXPECT_EQ(q->channels_in, 3);
    EXPECT_EQ(q->ranges[2].rmax, p->ranges[2].rmax);
    EXPECT_EQ(q->data, nullptr);   // the data stays in the band list
    EXPECT_EQ(q->colorant_order[0], 0);
    rc_decrement(q, "test");
}

TEST_F(icc_fixture, SoftMaskProfiles) {
    ASSERT_EQ(kqicc_initialize_iccsmask(manager()), 0) << env.err();
    const kqicc_smask_set* set = manager()->softmask_set;
    EXPECT_EQ(set->smask_gray->match_code, 1);
    EXPECT_EQ(set->smask_rgb->match_code, 2);
    EXPECT_EQ(set->smask_cmyk->match_code, 3);
    EXPECT_EQ(set->smask_cmyk->name_len, 11);   // no terminator counted
}

TEST_F(icc_fixture, ReplacedSpaceProfileIsReleasedByItsCount) {
    kqicc_profile* a = load("srgb.icc");
    kqicc_profile* b = load("sgray.icc");
    ASSERT_TRUE(a && b);
    kq_color_space* pcs = nullptr;
    ASSERT_EQ(kq_cspace_build_ICC(&pcs, nullptr, env.mem()), 0);
    // The count of a goes from 1 after loading to 2 here. Giving it to the space hands over one of
    // those references without adding another, and replacing it with b drops that one, leaving 1.
    rc_increment(a);   // held elsewhere too
    ASSERT_EQ(kqicc_set_kqcs_profile(pcs, a, env.mem()), 0);
    EXPECT_EQ(kqicc_set_kqcs_profile(pcs, b, env.mem()), 0);
    EXPECT_EQ(a->rc.ref_count, 1);   // the space's reference went, not the record
    EXPECT_EQ(kqicc_set_kqcs_profile(nullptr, b, env.mem()), -1);
    rc_decrement(a, "test");
    // The space took over the reference to b from load, so there is no separate rc_decrement for
    // b; adding one would release it twice.
    rc_decrement(pcs, "test");   // drops b with the space
}

// ---- Device profiles -----------------------------------------------------------

TEST_F(icc_fixture, DeviceGetsTheDefaultForItsComponentCount) {
    ASSERT_EQ(kqicc_init_iccmanager(pgs), 0);
    // Each row gives a component count, the file name that is chosen for it and the channel count
    // of that profile. Two components have no default of their own and fall to the CMYK profile.
    struct row {
        int comps;
        const char* name;
        int channels;
    } rows[] = {{1, "default_gray.icc", 1}, {2, "default_cmyk.icc", 4}, {3, "default_rgb.icc", 3},
                {4, "default_cmyk.icc", 4}};
    for (const row& r : rows) {
        kx_device dev{};
        dev.color_info.num_components = r.comps;
        ASSERT_EQ(kqicc_init_device_profile(pgs, &dev), 0) << r.comps;
        EXPECT_STREQ(dev.color_info.icc_profile_name, r.name);
        ASSERT_NE(dev.icc_profile, nullptr);
        EXPECT_EQ(dev.icc_profile->channels_in, r.channels);
        // Device profiles count only the characters of the name, unlike the manager's own
        // defaults, whose length includes the terminator.
        EXPECT_EQ(dev.icc_profile->name_len, int(std::strlen(r.name)));
        EXPECT_EQ(dev.icc_profile->match_code, 0);
        // Unchanged device: nothing reloads.
        kqicc_profile* kept = dev.icc_profile;
        EXPECT_EQ(kqicc_init_device_profile(pgs, &dev), 0);
        // With two components the CMYK profile has 4 channels, so the counts can never agree and
        // the second call may load the profile again. Only the other rows can promise the same
        // pointer.
        if (r.comps != 2) {
            EXPECT_EQ(dev.icc_profile, kept);
        }
        // The device is a plain local structure that nothing closes, so its reference has to be
        // dropped by hand.
        rc_decrement(dev.icc_profile, "test");
    }
    // A null device is accepted as nothing to do, and the state is not needed in that case.
    EXPECT_EQ(kqicc_init_device_profile(nullptr, nullptr), 0);
}

TEST_F(icc_fixture, DeviceProfileChangesWithTheDevice) {
    scratch_dir dir;
    const std::string shortp = (dir.path / "short.icc").string();
    // 100 bytes is below the 128-byte minimum, so the file opens but cannot become a profile.
    write_file(shortp, std::vector<std::uint8_t>(100, 1));
    kx_device dev{};
    dev.color_info.num_components = 3;
    ASSERT_EQ(kqicc_init_device_profile(pgs, &dev), 0);
    // A gray profile on an RGB device is replaced by the RGB default.
    std::snprintf(dev.color_info.icc_profile_name, 260, "sgray.icc");
    EXPECT_EQ(kqicc_init_device_profile(pgs, &dev), 0);
    EXPECT_STREQ(dev.color_info.icc_profile_name, "default_rgb.icc");
    ASSERT_NE(dev.icc_profile, nullptr);
    EXPECT_EQ(dev.icc_profile->channels_in, 3);
    // A short file is no profile: an error, and the device keeps none.
    std::snprintf(dev.color_info.icc_profile_name, 260, "%s", shortp.c_str());
    // This goes straight to the loading step, with none of the fallback to a default seen above.
    // The RGB profile held until now is detached as well, so the test has no reference left to
    // drop.
    EXPECT_EQ(kqicc_set_device_profile(manager(), &dev, env.mem()), -1);
    EXPECT_EQ(dev.icc_profile, nullptr);
}

// ---- The module ------------------------------------------------------------------

TEST_F(icc_fixture, ModuleDescribesProfiles) {
    // An 'HSV ' profile is a DeviceN-style space.
    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    cmsSetColorSpace(h, cmsSigHsvData);
    cmsSetPCS(h, cmsSigLabData);
    cmsSetDeviceClass(h, cmsSigColorSpaceClass);
    cmsUInt32Number size = 0;
    // The first call has no buffer and only reports the size needed; the second one fills a vector
    // of that size.
    ASSERT_TRUE(cmsSaveProfileToMem(h, nullptr, &size));
    std::vector<std::uint8_t> data(size);
    ASSERT_TRUE(cmsSaveProfileToMem(h, data.data(), &size));
    cmsCloseProfile(h);
    void* handle = kqcms_get_profile_handle_mem(data.data(), size);
    ASSERT_NE(handle, nullptr);
    // 3 is the module's own code for spaces that it does not treat as gray, RGB, CMYK or Lab, and
    // not a count of channels.
    EXPECT_EQ(kqcms_get_profile_data_space(handle), 3);
    EXPECT_EQ(kqcms_get_numberclrtnames(handle), 0);
    char name[32];
    // With no names in the profile, even index 0 is out of range.
    EXPECT_EQ(kqcms_get_clrtname(handle, 0, name, sizeof name), -1);
    kqcms_release_profile(handle);

    kqicc_profile* cmyk = load("default_cmyk.icc");
    ASSERT_NE(cmyk, nullptr);
    EXPECT_EQ(kqcms_get_numberclrtnames(cmyk->cmm_handle), 4);
    // Indices start at 0, and the result is the length without the terminator: index 1 is
    // "Magenta", 7 characters.
    EXPECT_EQ(kqcms_get_clrtname(cmyk->cmm_handle, 1, name, sizeof name), 7);
    EXPECT_STREQ(name, "Magenta");
    // Four names have indices 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(kqcms_get_clrtname(cmyk->cmm_handle, 4, name, sizeof name), -1);
    // The count is 3 although the profile has four inks, which fits the three-component connection
    // space on the profile's other side.
    EXPECT_EQ(kqcms_get_output_channel_count(cmyk->cmm_handle), 3);
    rc_decrement(cmyk, "test");
}

// Reference: lcms2 on its own, with the same profiles and flags.
struct reference_transform {
    // Owns its three handles and releases them in the destructor. It has no copy control, so a
    // copy would close the same handles twice; each test builds one in place.
    cmsHPROFILE src, dst;
    cmsHTRANSFORM xf;
    reference_transform(const std::vector<std::uint8_t>& s, const std::vector<std::uint8_t>& d, cmsUInt32Number in,
                        cmsUInt32Number out) {
        // lcms2 takes its own copy of memory opened for reading, so the vectors passed in may be
        // temporaries that end with the declaration.
        src = cmsOpenProfileFromMem(s.data(), cmsUInt32Number(s.size()));
        dst = cmsOpenProfileFromMem(d.data(), cmsUInt32Number(d.size()));
        xf = cmsCreateTransform(src, in, dst, out, INTENT_RELATIVE_COLORIMETRIC,
                                cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_BLACKPOINTCOMPENSATION);
    }
    ~reference_transform() {
        cmsDeleteTransform(xf);
        cmsCloseProfile(src);
        cmsCloseProfile(dst);
    }
};

TEST_F(icc_fixture, BufferTransformsFollowTheirOwnStrides) {
    kqicc_profile* rgb = load("default_rgb.icc");
    kqicc_profile* cmyk = load("default_cmyk.icc");
    ASSERT_TRUE(rgb && cmyk);
    // The first value is the rendering intent. 1 is relative colorimetric in lcms2, the same
    // intent that the reference transform asks for; with different intents the two results could
    // not be compared.
    const kqicc_rendering_param params{1, 4, 0};
    kqcms_link* link = kqcms_get_link(rgb->cmm_handle, cmyk->cmm_handle, &params);
    ASSERT_NE(link, nullptr);
    // 3 rows of 5 pixels; the input rows 20 bytes apart, the output rows 24.
    constexpr int W = 5, H = 3, in_stride = 20, out_stride = 24;
    // A row of input uses 15 of its 20 bytes (5 pixels of 3) and a row of output uses 20 of its 24
    // (5 pixels of 4). Both strides differ from the packed width and from each other, so mixing
    // them up would show.
    std::uint8_t in[H * in_stride], out[H * out_stride];
    // The fill value marks bytes that have not been written, which the check of the row gaps below
    // relies on.
    std::memset(out, 0xEE, sizeof out);
    // Multiplying by an odd number gives 60 different byte values modulo 256, starting 11, 48, 85.
    // The padding is filled too, so reading from the wrong offset yields wrong colours rather than
    // zeros.
    for (int i = 0; i < int(sizeof in); ++i) in[i] = std::uint8_t(i * 37 + 11);
    kqicc_bufferdesc din, dout;
    kqicc_init_buffer(&din, 3, 1, 0, 0, 0, 0, in_stride, H, W);
    kqicc_init_buffer(&dout, 4, 1, 0, 0, 0, 0, out_stride, H, W);
    ASSERT_EQ(kqcms_transform_color_buffer(link, &din, &dout, in, out), 0);
    const reference_transform ref(std::vector<std::uint8_t>(rgb->data, rgb->data + rgb->data_size),
                                  std::vector<std::uint8_t>(cmyk->data, cmyk->data + cmyk->data_size), TYPE_RGB_8,
                                  TYPE_CMYK_8);
    ASSERT_NE(ref.xf, nullptr);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            std::uint8_t want[4];
            // The reference converts one pixel at a time, so strides play no part in it. For x =
            // 2, y = 1 it reads from byte 20 + 6 = 26, and the output compared with it starts at
            // byte 24 + 8 = 32.
            cmsDoTransform(ref.xf, in + y * in_stride + x * 3, want, 1);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(out[y * out_stride + x * 4 + k], want[k], 1) << x << "," << y << " " << k;
        }
        // The gap is bytes 20 to 23 of each output row.
        for (int b = W * 4; b < out_stride; ++b) EXPECT_EQ(out[y * out_stride + b], 0xEE);   // gaps untouched
    }
    // The 16-bit single-colour path is untouched by the 8-bit one.
    std::uint16_t white[3] = {65535, 65535, 65535}, ink[4];
    ASSERT_EQ(kqcms_transform_color(link, white, ink, 2, nullptr), 0);
    // The OR of the four values is zero only when each of them is zero, so white must come out
    // with no ink at all.
    EXPECT_EQ(ink[0] | ink[1] | ink[2] | ink[3], 0);
    // The number before the last argument is the size of a component in bytes: 2 is accepted
    // above, 4 is refused.
    EXPECT_EQ(kqcms_transform_color(link, white, ink, 4, nullptr), kq_error_rangecheck);
    // Descriptions that do not fit are refused.
    kqicc_init_buffer(&din, 3, 1, 0, 0, 0, 0, 10, H, W);   // a row of 15 bytes in 10
    EXPECT_EQ(kqcms_transform_color_buffer(link, &din, &dout, in, out), kq_error_rangecheck);
    // Five pixels of 4 bytes fill the 20-byte stride exactly, so the row fits. The refusal comes
    // from the 4 channels, because the link takes 3.
    kqicc_init_buffer(&din, 4, 1, 0, 0, 0, 0, in_stride, H, W);
    EXPECT_EQ(kqcms_transform_color_buffer(link, &din, &dout, in, out), kq_error_rangecheck);
    // The link goes before the two profiles whose handles it was made from.
    kqcms_release_link(link);
    rc_decrement(rgb, "test");
    rc_decrement(cmyk, "test");
}

// Colours at the corners of a space are taken from the profiles without the
// link: for every pair of the program's own profiles and every intent they
// must be exactly what the link gives.
TEST_F(icc_fixture, CornerColoursAreExactlyTheLinks) {
    // The order matters further down, where profiles[1] and profiles[2] stand for the RGB and CMYK
    // defaults.
    const char* const names[] = {"default_gray.icc", "default_rgb.icc", "default_cmyk.icc", "lab.icc", "ps_gray.icc",
                                 "ps_rgb.icc",       "ps_cmyk.icc",     "sgray.icc",        "srgb.icc"};
    std::vector<kqicc_profile*> profiles;
    for (const char* n : names) {
        profiles.push_back(load(n));
        ASSERT_NE(profiles.back(), nullptr) << n;
        EXPECT_TRUE(kqicc_is_own_profile(profiles.back())) << n;
    }
    // Nine sources, nine destinations and four intents make 324 links. A profile paired with
    // itself is included, so identical ends are covered as well.
    for (std::size_t a = 0; a < profiles.size(); ++a)
        for (std::size_t b = 0; b < profiles.size(); ++b)
            for (int intent = 0; intent < 4; ++intent) {
                const kqicc_rendering_param params{intent, 8, 0};
                kqcms_link* link = kqcms_get_link(profiles[a]->cmm_handle, profiles[b]->cmm_handle, &params);
                ASSERT_NE(link, nullptr);
                const int n = kqcms_link_input_channels(link), m = kqcms_link_output_channels(link);
                // Four input channels at most give 2^4 = 16 corners, one row each. The table is
                // left unset, so whatever is compared below must have been written by the call.
                std::uint16_t corners[16][KQICC_MAX_CHAN];
                // The return value is the number of input channels, and with it the number of rows
                // that are valid: 2 to the power n.
                ASSERT_EQ(kqcms_corner_colors(profiles[a]->cmm_handle, profiles[b]->cmm_handle, &params,
                                              &corners[0][0], KQICC_MAX_CHAN),
                          n);
                for (int c = 0; c < (1 << n); ++c) {
                    std::uint16_t in[4] = {}, want[KQICC_MAX_CHAN] = {};
                    // Bit i of the corner number switches channel i. For n = 3, corner 5 (binary
                    // 101) is (0xffff, 0, 0xffff); corner 0 has every channel at zero.
                    for (int i = 0; i < n; ++i) in[i] = (c >> i) & 1 ? 0xffff : 0;
                    ASSERT_EQ(kqcms_transform_color(link, in, want, 2, nullptr), 0);
                    for (int i = 0; i < KQICC_MAX_CHAN; ++i) {
                        // Compared exactly, without a tolerance, because the corner table stands
                        // in for the link. Columns from m onwards must be zero, so a reader of a
                        // whole row finds no leftovers.
                        EXPECT_EQ(corners[c][i], i < m ? want[i] : 0)
                            << names[a] << " to " << names[b] << " intent " << intent << " corner " << c;
                    }
                }
                kqcms_release_link(link);
            }
    // More input channels than four, or more output channels than the
    // table holds, are refused.
    std::uint16_t small[16][2];
    const kqicc_rendering_param params{0, 8, 0};
    // RGB to CMYK needs four output columns and the table has two. The call must return -1 instead
    // of writing past the end of each row.
    EXPECT_EQ(kqcms_corner_colors(profiles[1]->cmm_handle, profiles[2]->cmm_handle, &params, &small[0][0], 2), -1);
    for (kqicc_profile* p : profiles) rc_decrement(p, "test");
}

TEST_F(icc_fixture, OnlyTheProgramsOwnBytesMakeAnOwnProfile) {
    kqicc_profile* own = load("default_rgb.icc");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(kqicc_is_own_profile(own));
    // The same bytes under a name of the program's own profiles but another,
    // and one byte changed under the right name, are not the program's.
    std::vector<std::uint8_t> bytes(own->data, own->data + own->data_size);
    // Round 0 keeps the bytes and uses another of the program's names; round 1 keeps the name and
    // changes a byte. Neither a known name nor known bytes are enough without the other.
    for (int k = 0; k < 2; ++k) {
        scratch_dir dir;
        std::vector<std::uint8_t> data = bytes;
        // Flipping the lowest bit of the last byte always changes it and keeps the size, so a
        // check by size or by the header alone would not notice.
        if (k == 1) data[data.size() - 1] ^= 1;
        const fs::path file = dir.path / "p.icc";
        write_file(file, data);
        stream* s = sfopen(file.c_str(), "rb", env.mem());
        ASSERT_NE(s, nullptr);
        // The name given to the profile is independent of the file it is read from, which is p.icc
        // in both rounds.
        const char* name = k == 0 ? "srgb.icc" : "default_rgb.icc";
        kqicc_profile* p = kqicc_profile_new(s, env.mem(), name, int(std::strlen(name)));
        sfclose(s);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(kqicc_is_own_profile(p)) << name;
        rc_decrement(p, "test");
    }
    rc_decrement(own, "test");
}

// ---- Remapping onto memory devices -------------------------------------------------

struct remap_fixture : icc_fixture {
    // One client colour shared by the helpers and tests. paint overwrites its first three
    // components, so a test that calls kx_remap_ICC itself sets them again first.
    kq_client_color cc{};
    kq_color_space* rgb_space = nullptr;

    void SetUp() override {
        icc_fixture::SetUp();
        ASSERT_EQ(kqicc_init_iccmanager(pgs), 0) << env.err();
        rgb_space = kq_cspace_new_DeviceRGB(env.mem());
        ASSERT_NE(rgb_space, nullptr);
    }
    void TearDown() override {
        // Released before the base fixture takes down the state and the allocator from which the
        // space was made.
        rc_decrement(rgb_space, "test");
        icc_fixture::TearDown();
    }
    // A memory device of the depth, given its output profile.
    void make_device(kx_device_memory* md, int depth, int comps) {
        // Starts from the standard memory device of that depth. The branches below replace its
        // colour description and mapping procedures for CMYK and 8-bit gray; depths 1 and 24 keep
        // what the standard device has.
        kq_make_mem_device(md, mem_devices[depth], env.mem(), -1, nullptr);
        if (comps == 4) {
            md->color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256,
                                                "DeviceCMYK");
            md->procs.encode_color = cmyk_8bit_map_cmyk_color;
            md->procs.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
        } else if (comps == 1 && depth == 8) {
            md->color_info = kx_color_info_gray(8);
            md->procs.encode_color = kx_default_gray_encode;
            md->procs.get_color_mapping_procs = kx_default_DevGray_get_color_mapping_procs;
        }
        // The size and the allocator must be in place before open_device, which sets up the bitmap
        // from them. One row of 4 pixels is enough, since paint touches only the first.
        md->width = 4;
        md->height = 1;
        md->bitmap_allocator = env.mem();
        ASSERT_EQ(md->procs.open_device(md), 0);
        // This comes last because the choice of profile depends on the number of components set
        // above. An ASSERT here ends only this helper; the calling test goes on.
        ASSERT_EQ(kqicc_init_device_profile(pgs, md), 0) << env.err();
    }
    void close_device(kx_device_memory* md) {
        // The device is closed first, then its profile reference is dropped. Clearing the pointer
        // allows the same structure to go through make_device again without a stale profile.
        md->procs.close_device(md);
        rc_decrement(md->icc_profile, "test");
        md->icc_profile = nullptr;
    }
    // Paints pixel 0 in the remapped colour of (r, g, b); its colour index.
    kx_color_index paint(kx_device_memory* md, float r, float g, float b) {
        cc.paint.values[0] = r, cc.paint.values[1] = g, cc.paint.values[2] = b;
        kx_device_color dc{};
        // The return value is the colour index, so failures are recorded with EXPECT. The painted
        // pixel can be read from line_ptrs afterwards, which checks the encoding as well as the
        // colour.
        EXPECT_EQ(kx_remap_ICC(&cc, rgb_space, &dc, pgs, md, 0), 0) << env.err();
        EXPECT_TRUE(color_is_pure(&dc));
        EXPECT_EQ(dc.type->fill_rectangle(&dc, 0, 0, 1, 1, md, lop_default, nullptr), 0);
        return dc.colors.pure.color;
    }
};

TEST_F(remap_fixture, WhiteAndBlackLandExactlyOnDeviceWhiteAndBlack) {
    struct row {
        int depth, comps;
        std::uint32_t white, black;   // the pixel bytes of the device
    } rows[] = {
        {1, 1, 0x00, 0x80},                 // mono: bit 1 is black
        {8, 1, 0xFF, 0x00},                 // 8-bit gray
        {24, 3, 0xFFFFFF, 0x000000},        // RGB
        {32, 4, 0x00000000, 0x000000FF},    // CMYK: white takes no ink
    };
    for (const row& r : rows) {
        kx_device_memory md{};
        make_device(&md, r.depth, r.comps);
        for (const auto& [value, expected] : {std::pair{1.0f, r.white}, std::pair{0.0f, r.black}}) {
            paint(&md, value, value, value);
            // Rounds up to whole bytes: depth 1 gives 1, 24 gives 3 and 32 gives 4.
            const int bytes = (r.depth + 7) / 8;
            std::uint32_t pixel = 0;
            // The first byte in memory ends up highest, so for CMYK the black ink is the lowest
            // byte, as in the 0x000000FF of its row.
            for (int i = 0; i < bytes; ++i) pixel = (pixel << 8) | md.line_ptrs[0][i];
            // Pixel 0 of a mono device is the top bit. The other bits belong to its neighbours,
            // which paint has not touched.
            if (r.depth == 1) pixel &= 0x80;
            if (r.comps == 4 && value == 0.0f) {
                // Black is black ink (the model's black point), little or no colour.
                EXPECT_GE(pixel & 0xFF, 0xF0u);
                EXPECT_LE((pixel >> 8) & 0xFF, 0x08u);
                // The exact comparison below would be too strict here, because the profile's black
                // need not be 100 percent black ink.
                continue;
            }
            EXPECT_EQ(pixel, expected) << "depth " << r.depth << " value " << value;
        }
        close_device(&md);
    }
}

TEST_F(remap_fixture, ColoursFollowTheLinkAndTheLinkIsCached) {
    kx_device_memory md{};
    make_device(&md, 24, 3);
    // Equal profiles: the identity, so every colour comes through unchanged.
    paint(&md, 0.25f, 0.5f, 0.75f);
    // The expected values are 63.75, 127.5 and 191.25. The tolerance of 1 leaves the direction of
    // rounding open.
    EXPECT_NEAR(md.line_ptrs[0][0], 0.25 * 255, 1.0);
    EXPECT_NEAR(md.line_ptrs[0][1], 0.5 * 255, 1.0);
    EXPECT_NEAR(md.line_ptrs[0][2], 0.75 * 255, 1.0);
    const kqiccmanage_linkcache* cache = pgs->icc_link_cache;
    ASSERT_EQ(cache->num_links, 1);
    EXPECT_EQ(cache->head->is_identity, 1);
    // Painting must give the link back when it is done, so no user may remain once paint has
    // returned.
    EXPECT_EQ(cache->head->use_count, 0);
    paint(&md, 0.1f, 0.2f, 0.3f);
    // Another colour with the same pair of profiles reuses the link. The cache is keyed by the
    // profiles and rendering settings, not by the colour.
    EXPECT_EQ(cache->num_links, 1);
    close_device(&md);

    // RGB to gray: against lcms2's own transform of the same profiles.
    make_device(&md, 8, 1);
    const reference_transform ref(rom_profile(env.mem(), "default_rgb.icc"),
                                  rom_profile(env.mem(), "default_gray.icc"), TYPE_RGB_16, TYPE_GRAY_16);
    const float colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0.5f}, {0.2f, 0.7f, 0.9f}};
    for (const auto& c : colours) {
        const kx_color_index got = paint(&md, c[0], c[1], c[2]);
        // The float is cut to an integer: 0.5 becomes 32767, not 32768. The small loss disappears
        // in the tolerance below.
        const std::uint16_t in[3] = {std::uint16_t(c[0] * 65535), std::uint16_t(c[1] * 65535),
                                     std::uint16_t(c[2] * 65535)};
        std::uint16_t want16;
        cmsDoTransform(ref.xf, in, &want16, 1);
        // 257 is 65535 / 255, so the division brings the 16-bit reference down to the 8-bit scale
        // of the device.
        EXPECT_NEAR(double(got), want16 / 257.0, 1.0) << c[0] << " " << c[1] << " " << c[2];
    }
    // The RGB identity link from the first half is still there beside the RGB-to-gray link. The
    // two colours inside the space force the second one; pure red and green are corners and do not
    // need it.
    EXPECT_EQ(cache->num_links, 2);
    close_device(&md);
}

TEST_F(remap_fixture, CornersOfTheSpaceBuildNoLink) {
    kx_device_memory md{};
    make_device(&md, 8, 1);
    const kqiccmanage_linkcache* cache = pgs->icc_link_cache;
    // Black, white and red of the RGB space onto gray: no link, and the
    // device values of lcms2's own transform.
    const reference_transform ref(rom_profile(env.mem(), "default_rgb.icc"),
                                  rom_profile(env.mem(), "default_gray.icc"), TYPE_RGB_16, TYPE_GRAY_16);
    // Each component is 0 or 1, which is what makes these colours corners. One value in between
    // would bring in the link.
    const float corners[][3] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 1}};
    for (const auto& c : corners) {
        const kx_color_index got = paint(&md, c[0], c[1], c[2]);
        const std::uint16_t in[3] = {std::uint16_t(c[0] * 65535), std::uint16_t(c[1] * 65535),
                                     std::uint16_t(c[2] * 65535)};
        std::uint16_t want16;
        cmsDoTransform(ref.xf, in, &want16, 1);
        EXPECT_NEAR(double(got), want16 / 257.0, 1.0) << c[0] << " " << c[1] << " " << c[2];
    }
    // The count starts from zero because the fixture gives each test a new state, and so an empty
    // cache.
    EXPECT_EQ(cache->num_links, 0);
    // A colour inside the space needs the link.
    paint(&md, 0.5f, 0.25f, 1);
    EXPECT_EQ(cache->num_links, 1);
    close_device(&md);
}

TEST_F(remap_fixture, FailuresAreReported) {
    kx_device_memory md{};
    make_device(&md, 24, 3);
    kx_device_color dc{};
    // A device profile of five channels is not supported.
    kqicc_profile* real = md.icc_profile;
    // The loaded profile is altered in place to reach the unsupported case. It is restored to 3
    // below, before the record is used again.
    real->channels_in = 5;
    // Mid gray is not a corner of the space, so this colour cannot take the shortcut that avoids
    // the link.
    cc.paint.values[0] = cc.paint.values[1] = cc.paint.values[2] = 0.5f;
    EXPECT_EQ(kx_remap_ICC(&cc, rgb_space, &dc, pgs, &md, 0), -1);
    frac fr[5] = {};
    // The path for values that are already concrete has its own check of the channel count and
    // must refuse it too.
    EXPECT_EQ(kx_remap_concrete_ICC(fr, rgb_space, &dc, pgs, &md, 0), -1);
    real->channels_in = 3;
    // A device without a profile gets its default on first use; one whose
    // profile cannot be found gets no link.
    md.icc_profile = nullptr;
    // real still holds the original reference while md.icc_profile is null, so the default loaded
    // here is a second profile, released separately below.
    EXPECT_EQ(kx_remap_ICC(&cc, rgb_space, &dc, pgs, &md, 0), 0);
    ASSERT_NE(md.icc_profile, nullptr);
    EXPECT_EQ(md.icc_profile->channels_in, 3);
    rc_decrement(md.icc_profile, "test");
    md.icc_profile = nullptr;
    std::snprintf(md.color_info.icc_profile_name, 260, "nowhere.icc");
    EXPECT_EQ(kx_remap_ICC(&cc, rgb_space, &dc, pgs, &md, 0), -1);
    EXPECT_EQ(md.icc_profile, nullptr);
    // Puts the original back so that close_device drops its reference.
    md.icc_profile = real;
    close_device(&md);
}

TEST(IccSpace, FractionsAndRanges) {
    // Full scale 65535 maps to 32760, the value of one in this fraction type. 32768 * 32760 /
    // 65535 is 16380.25, which gives 16380.
    EXPECT_EQ(kx_icc_remap_frac(65535), 32760);
    EXPECT_EQ(kx_icc_remap_frac(32768), 16380);
    EXPECT_EQ(kx_icc_concretize_frac(65535), 32760);
    EXPECT_EQ(kx_icc_concretize_frac(32768), 16380);
    EXPECT_EQ(kx_icc_concretize_frac(0), 0);

    // Both the profile and the space are plain locals with no reference counting, enough for
    // functions that read just the channel count and the ranges.
    kqicc_profile p{};
    p.channels_in = 2;
    p.ranges[0] = {0.2f, 1.0f};
    p.ranges[1] = {0.0f, 1.0f};
    kq_color_space cs{};
    cs.type = &kq_color_space_type_ICC;
    cs.icc_profile = &p;
    EXPECT_EQ(kq_color_space_num_components(&cs), 2);
    kq_client_color c{};
    c.paint.values[0] = 0.1f;
    c.paint.values[1] = 1.5f;
    // Each component is clamped to its own range: 0.1 rises to the lower bound 0.2, and 1.5 falls
    // to the upper bound 1.0.
    kx_restrict_ICC(&c, &cs);
    EXPECT_FLOAT_EQ(c.paint.values[0], 0.2f);
    EXPECT_FLOAT_EQ(c.paint.values[1], 1.0f);
    // Moved off the clamped value first, so that the 0.2 below must have been written by
    // kx_init_ICC.
    c.paint.values[0] = 0.7f;
    kx_init_ICC(&c, &cs);
    EXPECT_FLOAT_EQ(c.paint.values[0], 0.2f);
    EXPECT_FLOAT_EQ(c.paint.values[1], 0.0f);
}

TEST_F(remap_fixture, LinearityTests) {
    kx_device_memory md{};
    make_device(&md, 24, 3);
    kqicc_rendering_param params = kx_icc_color_params(pgs);
    // Lightness to sRGB values is a curve, not a line.
    kqiccmanage_link* link =
        kqicc_get_link_profile(pgs, &md, manager()->lab_default, nullptr, &params, env.mem(), 0);
    ASSERT_NE(link, nullptr);
    kq_client_color c0{}, c1{}, c2{};
    // The colours run along the first component: c0 at 0, c1 at 1 and c2 halfway, with the other
    // two fixed at 0.5.
    c0.paint.values[1] = c0.paint.values[2] = 0.5f;
    c1 = c0;
    c1.paint.values[0] = 1.0f;
    c2 = c0;
    c2.paint.values[0] = 0.5f;
    // Set by hand because the test needs the comparison itself; without it the call returns -15,
    // as shown further down.
    md.color_info.separable_and_linear = 1;
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c0, &c1, nullptr, nullptr, 0.0f, link), 0);
    // The variants with two, three and four colours go through the same function; unused corners
    // are passed as null.
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c0, &c1, &c2, nullptr, 0.0f, link), 0);
    // A tolerance of the whole range accepts anything.
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c0, &c1, nullptr, nullptr, 1.0f, link), 1);
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c0, &c1, &c2, &c0, 1.0f, link), 1);
    // A short stretch of the curve is straight within a few percent.
    c1.paint.values[0] = 0.52f;
    c2.paint.values[0] = 0.51f;
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c2, &c1, nullptr, nullptr, 0.02f, link), 1);
    // A device that is not separable and linear; a halftoning device.
    md.color_info.separable_and_linear = 0;
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c0, &c1, nullptr, nullptr, 1.0f, link), -15);
    md.color_info.max_color = 30;
    // The result is 0 even though separable_and_linear is still 0 and the tolerance accepts
    // anything, so the halftoning check comes before both.
    EXPECT_EQ(kx_cspace_is_linear_ICC(rgb_space, pgs, &md, &c0, &c1, nullptr, nullptr, 1.0f, link), 0);
    kqicc_release_link(link);
    close_device(&md);
}

// ---- Named colours --------------------------------------------------------------------

TEST_F(remap_fixture, NamedColoursMixWithPaperWhite) {
    scratch_dir dir;
    // The first field is the number of entries, then come a name and three numbers for each, with
    // line breaks between entries. Red is a prefix of Red2, which the name matching below depends
    // on.
    const std::string text = "2;\r\nRed,54,81,70;\r\nRed2,40,0,0;";
    write_file(dir.path / "named.dat", std::vector<std::uint8_t>(text.begin(), text.end()));
    // Announces 3 entries but holds one, and that one has two numbers instead of three.
    const std::string bad = "3;Red,54,81";
    write_file(dir.path / "bad.dat", std::vector<std::uint8_t>(bad.begin(), bad.end()));
    kx_device_memory md{};
    make_device(&md, 24, 3);
    kqicc_rendering_param params = kx_icc_color_params(pgs);
    std::uint16_t v[4] = {};
    // Must run before kqicc_set_profile below, while the manager still has no named-colour data.
    EXPECT_EQ(kqicc_transform_named_color(1.0f, "Red", 3, v, pgs, &md, nullptr, &params), -1);   // no data yet

    const std::string named = (dir.path / "named.dat").string();
    ASSERT_EQ(kqicc_set_profile(manager(), named.c_str(), int(named.size()), kqicc_match_named_color), 0);
    EXPECT_EQ(manager()->named_color_profile->data_space, kqicc_space_named);
    // Tint 0 is paper white, whatever the colour.
    ASSERT_EQ(kqicc_transform_named_color(0.0f, "Red", 3, v, pgs, &md, nullptr, &params), 0);
    // White is 65535 in 16 bits; the limit of 65000 leaves room for rounding in the transforms.
    EXPECT_GE(v[0], 65000);
    EXPECT_GE(v[1], 65000);
    EXPECT_GE(v[2], 65000);
    ASSERT_EQ(kqicc_transform_named_color(1.0f, "Red", 3, v, pgs, &md, nullptr, &params), 0);
    EXPECT_GT(v[0], 50000);   // a strong red
    EXPECT_LT(v[1], 20000);
    // Names match only with equal lengths.
    EXPECT_EQ(kqicc_transform_named_color(1.0f, "Re", 2, v, pgs, &md, nullptr, &params), -1);
    ASSERT_EQ(kqicc_transform_named_color(1.0f, "Red2", 4, v, pgs, &md, nullptr, &params), 0);
    // Red2 has zeros in its last two numbers, which puts it on the neutral axis. The tolerance of
    // 300 is under half a percent of 65535.
    EXPECT_NEAR(v[0], v[1], 300);   // a neutral gray
    close_device(&md);

    // Named-colour data that does not parse is an error.
    kq_state* other = kq_state_alloc(env.mem());
    const std::string badp = (dir.path / "bad.dat").string();
    ASSERT_EQ(kqicc_init_iccmanager(other), 0);
    // Storing the data succeeds because it is not parsed at this point. The fault shows up at the
    // first lookup, so callers must check that result too.
    ASSERT_EQ(kqicc_set_profile(other->icc_manager, badp.c_str(), int(badp.size()), kqicc_match_named_color), 0);
    kx_device_memory md2{};
    kq_make_mem_device(&md2, mem_devices[24], env.mem(), -1, nullptr);
    // This device is never opened, since nothing is painted on it; the transform needs only its
    // profile. It is therefore released by hand and not through close_device.
    ASSERT_EQ(kqicc_init_device_profile(other, &md2), 0);
    EXPECT_EQ(kqicc_transform_named_color(1.0f, "Red", 3, v, other, &md2, nullptr, &params), -1);
    rc_decrement(md2.icc_profile, "test");
    // Freed after the device's profile has been dropped, and separately from the fixture's own
    // state.
    kq_state_free_chain(other);
}

}  // namespace
}  // namespace corvane
