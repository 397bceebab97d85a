// The command-line options: each option's effect on the driver's settings,
// the collected device parameters, the debug flags, the device and PJL, and
// the messages of its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/core/diag.h"
#include "base/memory/heap.h"
#include "pl/pjl_interp.h"
#include "pl/testing/driver_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

// One reading of the options with everything the reader touches.
struct option_reading {
    // Value-initialised, so a pointer that no option or setup call sets stays null; the destructor
    // relies on this when it looks at the device.
    pl_main_instance_t pmi{};
    kq_c_param_list params{};
    arg_list args{};
    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
    const char* filename = nullptr;
    int code = 0;
    // The limit the heap record had before the reading. That record belongs to the environment,
    // which outlives this object, so the destructor has to put it back.
    std::int64_t saved_limit = 0;

    // Sets up a driver instance, an empty parameter list and a PJL instance, then reads the
    // options once, up to the first file name. The result is kept in code and not asserted,
    // because many cases expect a failure. argv holds pointers into argv_text, so the caller's
    // strings must outlive this object and must not be changed meanwhile.
    option_reading(test_env& env, std::vector<std::string>& argv_text)
    {
        pl_main_init_instance(&pmi, env.mem());
        pmi.heap = env.heap_record();
        // Taken before any option is read, since -K writes straight into this record: -K64 leaves
        // a limit of 64 * 1024 = 65536 bytes, which would otherwise hold for the following cases
        // too.
        saved_limit = pmi.heap->limit;
        pmi.device_list = rec_device_list;
        kq_c_param_list_write(&params, env.mem());
        kq_param_list_set_persist_keys(&params, 0);
        EXPECT_EQ(pl_allocate_interp(&pjl_interp, &pjl_implementation, env.mem()), 0);
        EXPECT_EQ(pl_allocate_interp_instance(&pjl, pjl_interp, env.mem()), 0);
        // The job has to be started before the reading, because -J and -sPAPERSIZE change PJL
        // variables of this very instance and the checks read them back from it.
        pl_init_job(pjl);
        // Stands for the program name, which comes first in an argument array; the options under
        // test start at index 1.
        argv.push_back(const_cast<char*>("corvane"));
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        // The closing null belongs to the array but not to the count passed next: for the single
        // option -dA the array has 3 entries and the count is 2.
        argv.push_back(nullptr);
        arg_init(&args, argv.data(), static_cast<int>(argv.size()) - 1, pl_main_arg_fopen, nullptr);
        // Stops at the first file name and stores it in filename. The position stays in args, so a
        // second call with the same args and params carries on behind that file.
        code = pl_main_process_options(&pmi, &args, &params, pjl, rec_pdl_list, &filename);
    }
    // Undoes what one reading leaves behind, after failed readings as well. The instance goes
    // before the interpreter it was made from, and the debug flags and heap limit are reset
    // because they live outside this object and would leak into the next case.
    ~option_reading()
    {
        // A reading that fails early may not have chosen a device, hence the test for null.
        if (pmi.device)
            kx_device_retain(pmi.device, false);
        kq_c_param_list_release(&params);
        arg_finit(&args);
        pl_deallocate_interp_instance(pjl);
        pl_deallocate_interp(pjl_interp);
        kq_debug_clear_all();
        pmi.heap->limit = saved_limit;
    }

    kq_param_list* list() { return &params; }
    std::string pjl_var(const char* name) { return pjl_proc_get_envvar(pjl, name); }

    // args is started on this array's data and may be read again later, so the array is a member
    // and must not grow after the constructor.
    std::vector<char*> argv;
};

// One row of the table in EachOption: a command line, and what reading it must give.
struct option_case {
    // Without the program name. By convention the last one is "f", a file name, which the loop
    // then expects in filename whenever the reading succeeds.
    std::vector<std::string> args;
    int code;                 // result of the reading
    std::string err;          // the messages, exactly
    // Further checks on the state left behind. They run after a failed reading too, to show that a
    // rejected value changed nothing; null means there is nothing more to check.
    std::function<void(option_reading&)> check;
};

// T follows from the reader passed in, so param_read_int yields an int and param_read_float a
// float. A reader that does not return 0 fails the test with the key in the message, but the call
// still returns, giving the zero value or whatever the reader stored.
template <typename T>
T read_param(kq_param_list* list, const char* key, int (*reader)(kq_param_list*, const char*, T*))
{
    T value{};
    EXPECT_EQ(reader(list, key, &value), 0) << key;
    return value;
}

// True only if the list answers 1, its code for a key it does not hold; an error code therefore
// does not pass for absence.
bool absent(kq_param_list* list, const char* key)
{
    kq_param_typed_value v{};
    // Asking for any type makes a value of whatever type count as present; a typed reader would
    // mix up "missing" and "of another type".
    v.type = kq_param_type_any;
    return list->procs->xmit_typed(list, key, &v) == 1;
}

std::string string_param(kq_param_list* list, const char* key)
{
    const kq_param_string s = read_param(list, key, param_read_string);
    // The length comes from size, so the text need not end in a zero byte.
    return std::string(reinterpret_cast<const char*>(s.data), s.size);
}

std::vector<float> float_array_param(kq_param_list* list, const char* key)
{
    const kq_param_float_array a = read_param(list, key, param_read_float_array);
    // Copied into a vector so that a check compares length and elements in one step: -r300 must
    // give exactly {300, 300}.
    return std::vector<float>(a.data, a.data + a.size);
}

std::vector<int> int_array_param(kq_param_list* list, const char* key)
{
    const kq_param_int_array a = read_param(list, key, param_read_int_array);
    return std::vector<int>(a.data, a.data + a.size);
}

using options_test = driver_fixture;

// Runs each row on a fresh option_reading. The numeric rows pin down the parsing: 36#zz is 35 * 36
// + 35 = 1295, and 2#12 is 1 * 2 + 2 = 4, so a digit is not held to its base. 1e5 is the integer
// 1, while 1.0e5 is the float 100000. In 16#FFFFFFFFF seven digits fit an int and the eighth does
// not, so the message quotes the remaining "FF".
TEST_F(options_test, EachOption)
{
    // One character over the limit; longest_name, with 127, is the longest name still accepted.
    // The message quotes only the first 32 characters, followed by dots.
    const std::string long_name(128, 'N');
    const std::string longest_name(127, 'N');
    const option_case cases[] = {
        // -d: booleans, integers in any radix, floats, the page range.
        {{"-dFoo", "f"}, 0, "", [](option_reading& r) { EXPECT_TRUE(read_param(r.list(), "Foo", param_read_bool)); }},
        {{"-dFoo=16#1F", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_int), 31); }},
        {{"-DFoo=36#zz", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_int), 1295); }},
        {{"-dFoo=2#12", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_int), 4); }},
        {{"-dFoo#8#17", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_int), 15); }},
        {{"-dFoo=37#1", "f"}, -1, "Value out of range 37 (the base of -dFoo=37#1)\n", nullptr},
        {{"-dFoo=#1", "f"}, -1, "Value out of range  (the base of -dFoo=#1)\n", nullptr},
        {{"-dFoo=16#1-2", "f"}, -1, "Value out of range -2 (in -dFoo=16#1-2)\n", nullptr},
        {{"-dFoo=16#FFFFFFFFF", "f"}, -1, "Value out of range FF (in -dFoo=16#FFFFFFFFF)\n", nullptr},
        {{"-dFoo=1e5", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_int), 1); }},
        {{"-dFoo=-7", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_int), -7); }},
        {{"-dFoo=1.0e5", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(read_param(r.list(), "Foo", param_read_float), 100000.0f); }},
        {{"-dFoo=false", "f"}, 0, "", [](option_reading& r) { EXPECT_FALSE(read_param(r.list(), "Foo", param_read_bool)); }},
        // A value that cannot be read stops the reading, naming the option.
        {{"-dFoo=bar", "f"}, -1,
         "Cannot read the value of -dFoo=bar\nUsage for -d is -d<option>=[<integer>|<float>|true|false]\n",
         nullptr},
        {{"-dFirstPage=two", "f"}, -1, "-dFirstPage needs a page number, not \"two\"\n",
         [](option_reading& r) { EXPECT_EQ(r.pmi.first_page, 1); }},
        {{"-dLastPage=2x", "f"}, -1, "-dLastPage needs a page number, not \"2x\"\n",
         [](option_reading& r) { EXPECT_EQ(r.pmi.last_page, 2147483647); }},
        {{"-dLastPage=1.5", "f"}, -1, "-dLastPage needs a page number, not \"1.5\"\n", nullptr},
        {{"-dFirstPage=", "f"}, -1, "-dFirstPage needs a page number, not \"\"\n", nullptr},
        {{"-dFirstPage=0", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(r.pmi.first_page, 1); }},
        {{"-dFirstPage=-5", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(r.pmi.first_page, 1); }},
        {{"-dFirstPage=3", "-dLastPage=0", "f"}, 0, "",
         [](option_reading& r) {
             EXPECT_EQ(r.pmi.first_page, 3);
             // Only the first page is raised to at least 1, as the rows with 0 and -5 show; a last
             // page of 0 is kept as given.
             EXPECT_EQ(r.pmi.last_page, 0);
             // The page range lives in the driver instance and must not reach the parameters meant
             // for the device.
             EXPECT_TRUE(absent(r.list(), "FirstPage"));
         }},
        {{"-dNOPAUSE", "-dBATCH", "-dDOINTERPOLATE", "f"}, 0, "",
         [](option_reading& r) {
             EXPECT_FALSE(r.pmi.pause);
             EXPECT_TRUE(r.pmi.interpolate);
             // BATCH is accepted but leaves no entry in the device parameters.
             EXPECT_TRUE(absent(r.list(), "BATCH"));
         }},
        {{"-d" + longest_name + "=1", "f"}, 0, "",
         [longest_name](option_reading& r) { EXPECT_EQ(read_param(r.list(), longest_name.c_str(), param_read_int), 1); }},
        {{"-d" + long_name + "=1", "f"}, -1, "Parameter name too long: " + long_name.substr(0, 32) + "...\n", nullptr},
        {{"-d" + long_name, "f"}, -1, "Parameter name too long: " + long_name.substr(0, 32) + "...\n", nullptr},
        // -s: strings and the device.
        {{"-sPaper=a4", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(string_param(r.list(), "Paper"), "a4"); }},
        {{"-SPaper#letter", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(string_param(r.list(), "Paper"), "letter"); }},
        {{"-sPaper", "f"}, -1, "Usage for -s is -s<option>=<string>\n", nullptr},
        {{"-s" + long_name + "=x", "f"}, -1, "Parameter name too long: " + long_name.substr(0, 32) + "...\n", nullptr},
        {{"-sDEVICE=other", "f"}, 0, "", [](option_reading& r) { EXPECT_STREQ(r.pmi.device->name, "other"); }},
        {{"-sDEVICEX=other", "f"}, 0, "", [](option_reading& r) { EXPECT_STREQ(r.pmi.device->name, "other"); }},
        {{"-sDEVICE=othe", "f"}, -1, "Unknown device name othe.\n", nullptr},
        // PAPERSIZE is the default paper of the jobs that follow, as PJL's.
        {{"-sPAPERSIZE=A4", "f"}, 0, "", [](option_reading& r) {
             EXPECT_TRUE(absent(r.list(), "PAPERSIZE"));
             // The paper name is stored in lower case, whereas a value set through -J keeps its
             // case, as LANDSCAPE does further down.
             EXPECT_EQ(r.pjl_var("paper"), "a4");
         }},
        {{"-sPAPERSIZE=bogus", "f"}, -1,
         "Unknown paper size for -sPAPERSIZE: bogus (known: letter legal executive ledger a4 a3 monarch dl c5 b5)\n",
         [](option_reading& r) { EXPECT_EQ(r.pjl_var("paper"), "letter"); }},
        // Whether the device and a file that keeps pages were named (the
        // driver's notice about the default device).
        {{"-sOutputFile=out.pbm", "f"}, 0, "", [](option_reading& r) {
             EXPECT_TRUE(r.pmi.output_file_named);
             EXPECT_FALSE(r.pmi.device_named);
         }},
        {{"-sOutputFile=nul:", "-sDEVICE=other", "f"}, 0, "", [](option_reading& r) {
             // An output file was given, but nul: keeps no pages, so it does not count as named.
             EXPECT_FALSE(r.pmi.output_file_named);
             EXPECT_TRUE(r.pmi.device_named);
         }},
        {{"-o", "page.pbm", "f"}, 0, "", [](option_reading& r) { EXPECT_TRUE(r.pmi.output_file_named); }},
        {{"-sOutputFile=|lpr", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(string_param(r.list(), "OutputFile"), "|lpr"); }},
        // -o, -r, -g.
        {{"-oout.pdf", "f"}, 0, "",
         [](option_reading& r) {
             EXPECT_EQ(string_param(r.list(), "OutputFile"), "out.pdf");
             // Naming an output file with -o also turns off the pause between pages, without
             // -dNOPAUSE.
             EXPECT_FALSE(r.pmi.pause);
         }},
        {{"-o", "out.pdf", "f"}, 0, "",
         [](option_reading& r) {
             EXPECT_EQ(string_param(r.list(), "OutputFile"), "out.pdf");
             // The detached form uses up the following argument as its value; the next one, "f",
             // must still be found as the input file.
             EXPECT_STREQ(r.filename, "f");
         }},
        {{"-o"}, -1, "-o must be followed by a file name\n", nullptr},
        {{"-r300", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(float_array_param(r.list(), "HWResolution"), (std::vector<float>{300, 300})); }},
        {{"-r300x150.5", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(float_array_param(r.list(), "HWResolution"), (std::vector<float>{300, 150.5f})); }},
        {{"-rx", "f"}, -1, "-r must be followed by <res> or <xres>x<yres>\n", nullptr},
        // As "%fx%f" reads it: nothing usable after the "x" leaves one value.
        {{"-r72x", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(float_array_param(r.list(), "HWResolution"), (std::vector<float>{72, 72})); }},
        {{"-r300xq", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(float_array_param(r.list(), "HWResolution"), (std::vector<float>{300, 300})); }},
        {{"-r300xinf", "f"}, -1, "-r must be followed by <res> or <xres>x<yres>\n", nullptr},
        {{"-rnan", "f"}, -1, "-r must be followed by <res> or <xres>x<yres>\n", nullptr},
        {{"-g100x200", "f"}, 0, "",
         [](option_reading& r) { EXPECT_EQ(int_array_param(r.list(), "HWSize"), (std::vector<int>{100, 200})); }},
        {{"-g100", "f"}, -1, "-g must be followed by <width>x<height>\n", nullptr},
        {{"-g99999999999x1", "f"}, -1, "-g must be followed by <width>x<height>\n", nullptr},
        // -E, -Z.
        {{"-E", "f"}, 0, "", [](option_reading& r) {
             EXPECT_TRUE(kq_debug_c('#'));
             // A bare -E sets the '#' debug flag and leaves the report value at -1, the same value
             // a rejected -Ex leaves; -E3 stores 3.
             EXPECT_EQ(r.pmi.error_report, -1);
         }},
        {{"-E3", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(r.pmi.error_report, 3); }},
        {{"-Ex", "f"}, -1, "-E must be followed by a number or nothing, not \"x\"\n",
         [](option_reading& r) { EXPECT_EQ(r.pmi.error_report, -1); }},
        {{"-Zab:", "-Z-a", "f"}, 0, "", [](option_reading&) {
             // The switches work from left to right: the first sets a, b and the colon, the second
             // clears only a.
             EXPECT_FALSE(kq_debug_c('a'));
             EXPECT_TRUE(kq_debug_c('b'));
             EXPECT_TRUE(kq_debug_c(':'));
         }},
        // -l, -L.
        {{"-lPCL5E", "f"}, 0, "", [](option_reading& r) { EXPECT_STREQ(r.pmi.pcl_personality, "PCL5E"); }},
        {{"-lPCL6", "f"}, -1, "-lPCL6: the PCL personality must be RTL, PCL5E or PCL5C\n",
         [](option_reading& r) { EXPECT_STREQ(r.pmi.pcl_personality, "PCL"); }},
        {{"-LPCLXL", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(r.pmi.implementation, &rec_pxl_implementation); }},
        {{"-Lpclxl", "f"}, -1, "Choose language in -L<language> from: PCL PCLXL \n", nullptr},
        // -K.
        {{"-K64", "f"}, 0, "", [](option_reading& r) { EXPECT_EQ(r.pmi.heap->limit, 64 * 1024); }},
        {{"-Kmany", "f"}, -1, "-K must be followed by a number\n", nullptr},
        {{"-K-1", "f"}, -1, "-K must be followed by a number\n", nullptr},
        // -J.
        {{"-J@PJL SET COPIES = 3", "-j@PJL SET ORIENTATION = LANDSCAPE", "f"}, 0, "",
         [](option_reading& r) {
             // Set as COPIES and looked up as copies, so the case of a variable's name does not
             // matter. The small -j works like -J.
             EXPECT_EQ(r.pjl_var("copies"), "3");
             EXPECT_EQ(r.pjl_var("orientation"), "LANDSCAPE");
         }},
        {{"-JHello", "f"}, -102, "illegal pjl sequence in -J option\n", nullptr},
        {{"-J@PJL COMMENT " + std::string(66, 'c'), "f"}, 0, "", nullptr},   // 79 characters
        {{"-J@PJL COMMENT " + std::string(67, 'c'), "f"}, -1, "pjl sequence too long\n", nullptr},
        // -h, unknown switches, file names.
        {{"-h", "f"}, pl_main_options_help, "", nullptr},
        {{"--help", "f"}, pl_main_options_help, "", nullptr},
        {{"--version", "f"}, pl_main_options_version, "", nullptr},
        {{"--verbose", "f"}, -1, "Unrecognized switch: -verbose\n", nullptr},
        {{"-qux", "f"}, -1, "Unrecognized switch: ux\n", nullptr},
        {{"-dA", "-", "-dB"}, 0, "", [](option_reading& r) {
             // A lone dash is a file name, not a switch, so the reading ends there and -dB is
             // still waiting in args.
             EXPECT_STREQ(r.filename, "-");
             EXPECT_TRUE(absent(r.list(), "B"));
         }},
        {{"-dA"}, 0, "", [](option_reading& r) {
             // Arguments that run out without a file are no error: the result is 0 and the name
             // stays null.
             EXPECT_EQ(r.filename, nullptr);
             EXPECT_STREQ(r.pmi.device->name, "rec");   // the default device
         }},
    };
    for (const option_case& c : cases) {
        // A copy, because the reading needs writable strings. It is declared before r and so
        // destroyed after it, which keeps the pointers in r.argv valid.
        std::vector<std::string> args = c.args;
        SCOPED_TRACE(::testing::PrintToString(args));
        // The environment is shared by all rows; without this, env.err() would still hold the
        // messages of earlier rows.
        env.clear_output();
        option_reading r(env, args);
        EXPECT_EQ(r.code, c.code);
        // Compared in full, so an empty string in the row also demands that nothing was printed.
        EXPECT_EQ(env.err(), c.err);
        // Leaves out the rows that end in something else, such as the dash or an option with no
        // file behind it; those check filename themselves.
        if (c.code == 0 && c.args.back() == "f") {
            EXPECT_STREQ(r.filename, "f");
        }
        if (c.check)
            c.check(r);
    }
}

// Options before later files add to what earlier ones collected.
TEST_F(options_test, ParametersAccumulateAcrossFiles)
{
    std::vector<std::string> args = {"-dA=1", "f1", "-dB=2", "f2"};
    option_reading r(env, args);
    ASSERT_EQ(r.code, 0);
    EXPECT_STREQ(r.filename, "f1");
    // Goes on with the same args and params, as the driver has to after each file: the reading
    // resumes at -dB=2 and adds to the list that already holds A.
    ASSERT_EQ(pl_main_process_options(&r.pmi, &r.args, &r.params, r.pjl, rec_pdl_list, &r.filename), 0);
    EXPECT_STREQ(r.filename, "f2");
    EXPECT_EQ(read_param(r.list(), "A", param_read_int), 1);
    EXPECT_EQ(read_param(r.list(), "B", param_read_int), 2);
}

// "-sDEVICE=" replaces a device that was never installed by freeing it.
TEST_F(options_test, ReplacedDeviceIsFreed)
{
    // Three choices in a row, so two devices are replaced before the reading ends; the last one is
    // released by the destructor of option_reading.
    std::vector<std::string> args = {"-sDEVICE=other", "-sDEVICE=rec", "-sDEVICE=other", "f"};
    option_reading r(env, args);
    ASSERT_EQ(r.code, 0);
    EXPECT_STREQ(r.pmi.device->name, "other");
    // The leak check of the fixture sees the two devices dropped on the way.
}

}  // namespace
}  // namespace corvane::testing
