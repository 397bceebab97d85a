// Error names, trace lines, truncation, debug flags, program identification,
// output routing of the library context, start-up and configuration lookups.
#include "base/core/diag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/lib_seams.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::env_fixture;

// Debug flags are process-wide: each test that sets them clears them.
class diag_test : public env_fixture {
protected:
    // Runs after failed tests too, so a flag left on cannot make a later test print.
    void TearDown() override {
        kq_debug_clear_all();
        env_fixture::TearDown();
    }
};

// Besides the named codes, the table holds a gap in the numbering (-8), zero, a positive code and
// -102, which share the name "unknownerror".
TEST(errors, EveryCodeHasItsName) {
    struct {
        int code;
        const char* name;
    } const table[] = {
        {-6, "interrupt"},        {-7, "invalidaccess"},     {-9, "invalidfileaccess"}, {-10, "invalidfont"},
        {-12, "ioerror"},         {-13, "limitcheck"},       {-14, "nocurrentpoint"},   {-15, "rangecheck"},
        {-20, "typecheck"},       {-21, "undefined"},        {-22, "undefinedfilename"}, {-23, "undefinedresult"},
        {-25, "vmerror"},         {-28, "unregistered"},     {-99, "hit_detected"},     {-100, "Fatal"},
        {-1, "unknownerror"},     {0, "unknownerror"},       {-8, "unknownerror"},      {-102, "unknownerror"},
        {5, "unknownerror"},
    };
    // The code is added to the failure message because the name alone would not tell which
    // "unknownerror" row failed.
    for (const auto& e : table) EXPECT_STREQ(kq_errstr(e.code), e.name) << e.code;
    EXPECT_EQ(kq_error_rangecheck, -15);
    EXPECT_EQ(kq_error_vmerror, -25);
}

TEST_F(diag_test, ThrowWritesOneLinePerKindAndReturnsTheCode) {
    const char* expected[] = {"+ f.cpp:12: fn(): msg 7\n", "| f.cpp:12: fn(): msg 7\n", "- f.cpp:12: fn(): msg 7\n",
                              "  f.cpp:12: fn(): msg 7\n"};
    // The kind selects the leading mark: 0 to 3 give '+', '|', '-' and a space. The code passed in
    // comes back unchanged.
    for (int kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(kq_throw_imp("fn", "f.cpp", 12, kind, -15, "msg %d", 7), -15);
        EXPECT_EQ(env.take_err(), expected[kind]);
    }
    // Kinds on both sides of 0 to 3 write nothing but still return the code, so the error itself
    // is not lost.
    EXPECT_EQ(kq_throw_imp("fn", "f.cpp", 12, 4, -13, "silent"), -13);
    EXPECT_EQ(kq_throw_imp("fn", "f.cpp", 12, -1, -13, "silent"), -13);
    EXPECT_EQ(env.err(), "");
}

// A named function is needed because the expected trace line contains the name of the function
// that throws.
int throwing_function() { return kq_throw(kq_error_typecheck, "bad type"); }

TEST_F(diag_test, ThrowMacroNamesTheSourceFromTheRepositoryRoot) {
    EXPECT_EQ(throwing_function(), -20);
    // MatchesRegex must match the whole text, so a path with extra leading directories would fail.
    // The pattern runs onto the next line to include the final line break.
    EXPECT_THAT(env.take_err(), ::testing::MatchesRegex(R"(\+ base/core/diag_test\.cpp:[0-9]+: throwing_function\(\): bad type
)"));
}

int logged_return() { return_error(kq_error_limitcheck); }

TEST_F(diag_test, LoggedErrorsPrintOnlyWithHashFlag) {
    // With all flags clear the code is still returned and just the log line is left out.
    EXPECT_EQ(logged_return(), -13);
    EXPECT_EQ(env.err(), "");
    kq_debug_set_flags("#", true);
    EXPECT_EQ(kq_log_error(-15, "a/b.cpp", 9), -15);
    EXPECT_EQ(env.take_err(), "a/b.cpp(9): Returning error -15.\n");
    // Without a file name the whole "file(line): " prefix goes, although a line number is given.
    EXPECT_EQ(kq_log_error(-15, nullptr, 9), -15);
    EXPECT_EQ(env.take_err(), "Returning error -15.\n");
    EXPECT_EQ(logged_return(), -13);
    EXPECT_THAT(env.take_err(), ::testing::MatchesRegex(R"(base/core/diag_test\.cpp\([0-9]+\): Returning error -13\.
)"));
}

TEST_F(diag_test, MessagesAreCutAt1023BytesWithANotice) {
    // The longest text that fits: 1023 characters and the terminating zero fill the 1024-byte
    // buffer.
    const std::string fits(1023, 'x');
    EXPECT_EQ(errprintf(env.mem(), "%s", fits.c_str()), 1023);
    EXPECT_EQ(env.take_err(), fits);
    const std::string longer(1024, 'y');
    // One character more is cut. The result is still 1024, the full length, not the number of
    // bytes that reached the output.
    EXPECT_EQ(errprintf(env.mem(), "%s", longer.c_str()), 1024);
    EXPECT_EQ(env.take_err(), std::string(1023, 'y') + "\n*** Previous line has been truncated.\n");
    EXPECT_EQ(sizeof kq_diag_truncation_notice - 1, 39u);
    EXPECT_EQ(outprintf(env.mem(), "%s", std::string(3000, 'z').c_str()), 3000);
    EXPECT_EQ(env.take_out(), std::string(1023, 'z') + kq_diag_truncation_notice);
    // The trace message is cut too, before its line is written.
    kq_throw_imp("f", "s", 1, 0, -1, "%s", std::string(2000, 'm').c_str());
    // The last 39 characters are exactly the notice, so the trace line ends with the notice's own
    // line break and nothing follows it.
    const std::string line = env.take_err();
    EXPECT_EQ(line.substr(line.size() - 39), kq_diag_truncation_notice);
}

TEST_F(diag_test, DebugFlagsAndUpperCaseCounting) {
    kq_debug_set_flags("A", true);
    EXPECT_NE(kq_debug_c('a'), 0);
    EXPECT_NE(kq_debug_c('A'), 0);
    kq_debug_clear_all();
    kq_debug_set_flags("a", true);
    // Only the lower-case flag is on here, which shows that an upper-case query does not fall back
    // to it.
    EXPECT_EQ(kq_debug_c('A'), 0);
    EXPECT_NE(kq_debug_c('a'), 0);
    EXPECT_EQ(kq_debug['a'], 255);
    kq_debug_set_flags("a", false);
    EXPECT_EQ(kq_debug['a'], 0);
    // Characters are taken modulo 128.
    const char high[] = {static_cast<char>(0xC1), 0};
    // 0xC1 is 193, and 193 modulo 128 is 65, or 0x41, the code of 'A'.
    kq_debug_set_flags(high, true);
    EXPECT_EQ(kq_debug[0x41], 255);
}

TEST_F(diag_test, ProgramIdentification) {
    struct {
        long revision;
        const char* err;
        const char* out;
    } const cases[] = {{1205, "Prog 12.05: ", "Prog 12.05"}, {7, "Prog 0.07: ", "Prog 0.07"}, {0, "Prog: ", "Prog"}};
    // Each revision goes through both forms, which differ by the closing colon and space. Revision
    // 7 checks the zero padding of the minor part, and 0 leaves the number out.
    for (const auto& c : cases) {
        eprintf_program_ident("Prog", c.revision);
        EXPECT_EQ(env.take_err(), c.err);
        printf_program_ident(env.mem(), "Prog", c.revision);
        EXPECT_EQ(env.take_out(), c.out);
    }
    // Without a name the error form writes nothing, even though a revision is given.
    eprintf_program_ident(nullptr, 100);
    EXPECT_EQ(env.err(), "");
    // The standard-output form still writes the number: 100 splits into 1 and 00.
    printf_program_ident(env.mem(), nullptr, 100);
    EXPECT_EQ(env.take_out(), "1.00");
    EXPECT_STREQ(kq_program_name(), "Corvane");
    // One call produces identification, position and message in that order. The "0.10" in the
    // expected text corresponds to a revision number of 10.
    eprintf_fault("base/x", 3, "oops %d\n", 4);
    EXPECT_EQ(env.take_err(), "Corvane 0.10: base/x(3): oops 4\n");
}

TEST_F(diag_test, SourcePrefixes) {
    // This prefix keeps the path as given and needs no flag, unlike the one tested next.
    lprintf_file_and_line("base/kqmalloc", 365);
    EXPECT_EQ(env.take_err(), "base/kqmalloc(365): ");
    dprintf_file_and_line("dir/some-file.cpp", 42);
    EXPECT_EQ(env.err(), "") << "needs flag '/'";
    kq_debug_set_flags("/", true);
    // The hyphen ends the base name, so "file.cpp" remains. Its 8 characters are padded to 10, and
    // 42 is padded to 4.
    dprintf_file_and_line("dir/some-file.cpp", 42);
    EXPECT_EQ(env.take_err(), "  file.cpp(  42): ");
    // The 11 characters of "base_name.h" exceed the field width of 10, which is a minimum, so the
    // name is printed whole.
    dprintf_file_and_line("a/b/base_name.h", 7);
    EXPECT_EQ(env.take_err(), "base_name.h(   7): ");
}

TEST_F(diag_test, DebugDumps) {
    // Twenty bytes need a full row of 16 and a short row of 4.
    const std::uint8_t bytes[20] = {0, 1, 2, 0xab, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xff};
    debug_dump_bytes(bytes, bytes + 20, "T");
    char expected[300];
    // The rows start with real addresses, which change from run to run, so the expected text is
    // built here.
    std::snprintf(expected, sizeof expected,
                  "T:\n0x%lx: 00 01 02 ab 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n0x%lx: 10 11 12 ff\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes)),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes + 16)));
    EXPECT_EQ(env.take_err(), expected);
    // An empty range prints no title either.
    debug_dump_bytes(bytes, bytes, "empty");
    EXPECT_EQ(env.err(), "");
    // Two rows of two bytes: each gets its own address, while the title appears above the first
    // one alone.
    debug_dump_bitmap(bytes, 2, 2, "B");
    std::snprintf(expected, sizeof expected, "B:\n0x%lx: 00 01\n0x%lx: 02 ab\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes)),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes + 2)));
    EXPECT_EQ(env.take_err(), expected);
    debug_print_string(reinterpret_cast<const std::uint8_t*>("hi!"), 3);
    // Starts at the third byte, so 2 and 0xab print as "02ab", two digits each and without a
    // separator.
    debug_print_string_hex(bytes + 2, 2);
    EXPECT_EQ(env.take_err(), "hi!02ab");
}

TEST_F(diag_test, OutputRouting) {
    kq_lib_ctx* ctx = env.ctx();
    // A length of zero returns 0 before any callback or file is used, even with a valid pointer.
    EXPECT_EQ(errwrite(env.mem(), "abc", 0), 0);
    EXPECT_EQ(outwrite(env.mem(), "abc", 0), 0);
    EXPECT_EQ(outwrite(env.mem(), "to out", 6), 6);
    EXPECT_EQ(env.take_out(), "to out");
    // Redirected to the error output.
    ctx->stdout_is_redirected = 1;
    ctx->stdout_to_stderr = 1;
    // The redirection flags take precedence over the standard-output callback, so the text appears
    // on the error side and out() stays empty.
    outwrite(env.mem(), "via err", 7);
    EXPECT_EQ(env.take_err(), "via err");
    EXPECT_EQ(env.out(), "");
    // Redirected to a file.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ctx->stdout_to_stderr = 0;
    ctx->fstdout2 = f;
    EXPECT_EQ(outwrite(env.mem(), "in file", 7), 7);
    // Redirection is switched off again before the file is read back.
    ctx->stdout_is_redirected = 0;
    std::rewind(f);
    char buf[16] = {};
    // The read asks for 16 bytes and gets the 7 written. The buffer started as zeros, so the text
    // is terminated for the string comparison.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 7u);
    EXPECT_STREQ(buf, "in file");
    // Without callbacks the context's files are written.
    std::FILE* e = std::tmpfile();
    // With the callback removed, errwrite falls through to fstderr. It must be cleared first,
    // since a set callback hides the file.
    ctx->stderr_fn = nullptr;
    ctx->fstderr = e;
    EXPECT_EQ(errprintf_nomem("%d", 12345), 5);
    std::rewind(e);
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, e), 5u);
    std::fclose(e);
    std::fclose(f);
    // The temporary file is closed by now, so the context must stop pointing at it.
    ctx->fstderr = stderr;
}

TEST_F(diag_test, LibraryContextFields) {
    kq_lib_ctx* ctx = env.ctx();
    EXPECT_EQ(ctx->memory, env.heap());
    EXPECT_EQ(ctx->kq_next_id, 5u);
    EXPECT_EQ(ctx->stdin_is_interactive, 1);
    EXPECT_EQ(ctx->fstdin, stdin);
    EXPECT_EQ(kq_lib_ctx_get_interp_instance(env.mem()), ctx);
    // A null memory is accepted and yields a null context.
    EXPECT_EQ(kq_lib_ctx_get_interp_instance(nullptr), nullptr);
    EXPECT_EQ(mem_err_print, env.heap());
    EXPECT_EQ(kq_lib_ctx_get_non_gc_memory_t(), env.heap());
    EXPECT_EQ(kq_lib_ctx_init(nullptr), -1);
    // A memory that has a context keeps it, and becomes the error memory.
    EXPECT_EQ(kq_lib_ctx_init(env.mem()), 0);
    EXPECT_EQ(env.mem()->lib_ctx, ctx);
    EXPECT_EQ(mem_err_print, env.mem());
    // The call above moved mem_err_print to env.mem(), so it is set back to the heap it pointed to
    // before.
    mem_err_print = env.heap();
}

// Each function below counts its calls in its own slot, so the test can tell which table entries
// ran. The comma expression counts first and then returns the result.
int calls[4];
int init_ok_a(kq_memory_t*) { return ++calls[0], 0; }
int init_fails(kq_memory_t*) { return ++calls[1], -15; }
int init_fails_too(kq_memory_t*) { return ++calls[2], -25; }

TEST_F(diag_test, InitTableStopsAtTheFirstError) {
    // The null entry ends the table. The two failing entries return different codes, so the result
    // shows which one stopped the run.
    const kx_init_proc table[] = {init_ok_a, init_fails, init_fails_too, nullptr};
    EXPECT_EQ(kq_lib_run_init_table(table, env.mem()), -15);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    // A count of zero proves that the entry after the failure was not called.
    EXPECT_EQ(calls[2], 0);
    // With no failing entry the run reaches the null end and returns 0.
    const kx_init_proc fine[] = {init_ok_a, nullptr};
    EXPECT_EQ(kq_lib_run_init_table(fine, env.mem()), 0);

    // The library's own table: band-file default and screen set-up.
    env.ctx()->screen_accurate_screens = 1;
    // The field was set to 1 beforehand, so reading 0 afterwards shows that the set-up really
    // wrote it.
    EXPECT_EQ(kq_lib_init1(env.mem()), 0);
    EXPECT_EQ(env.ctx()->screen_accurate_screens, 0);
    EXPECT_EQ(env.ctx()->screen_min_screen_levels, 1);
    EXPECT_EQ(kx_init_table[0], kq_kxclmem_init);
    EXPECT_EQ(kx_init_table[1], kq_kqhtscr_init);
}

TEST(lib_seams, CompositorLookupAndListCounting) {
    const unsigned char overprint[4] = {2, 0, 0, 0};
    const unsigned char transparency[4] = {3, 0, 0, 0};
    const kq_composite_type* list[] = {reinterpret_cast<const kq_composite_type*>(overprint), nullptr,
                                       reinterpret_cast<const kq_composite_type*>(transparency)};
    // The arguments are the list, its length and the wanted number. The null slot in the middle
    // must be passed over to reach the third entry.
    EXPECT_EQ(kq_find_compositor_in(list, 3, 3), list[2]);
    EXPECT_EQ(kq_find_compositor_in(list, 3, 2), list[0]);
    EXPECT_EQ(kq_find_compositor_in(list, 3, 9), nullptr);
    EXPECT_EQ(kq_find_compositor(77), nullptr);

    static const int dummy = 0;
    std::vector<const void*> many(1500, &dummy);
    many.push_back(nullptr);
    // There are 1500 filled entries before the null, so the limit of 1023 ends the count first.
    EXPECT_EQ(kq_count_list_entries(many.data(), 1023), 1023);
    // A null at index 10 leaves ten entries before it, indexes 0 to 9, and now ends the count
    // ahead of the limit.
    many[10] = nullptr;
    EXPECT_EQ(kq_count_list_entries(many.data(), 1023), 10);
    EXPECT_EQ(kq_count_list_entries(nullptr, 1023), 0);
}

TEST(lib_start, Init0MakesAHeapAndClearsFlags) {
    kq_memory_t* previous = mem_err_print;
    // Flags are switched on first so that the check below can see the start-up clear them.
    kq_debug_set_flags("xyz", true);
    kq_memory_t* heap = kq_lib_init0();
    // ASSERT ends the test here on failure, because the lines below dereference the heap.
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(kq_debug['x'], 0);
    EXPECT_NE(heap->lib_ctx, nullptr);
    kq_free_all(heap, FREE_ALL_EVERYTHING, "test");
    // Put back after the heap is freed, so that later error output does not go through freed
    // memory.
    mem_err_print = previous;
}

}  // namespace
}  // namespace corvane
