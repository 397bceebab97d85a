// The argument reader: argv, argument files with comments, continuations,
// quotes and nesting, the length limit, and in-memory sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/memory/memory.h"
#include "pl/testing/driver_fixture.h"

namespace corvane::testing {
namespace {

// Runs the argument reader over command lines and records what it yields, as the arguments in
// order and the final code. Most tests go through `read_all`, which drives arg_init, arg_next and
// arg_finit in that order, while `at` turns file contents into an '@' argument. Arguments read
// before an error stay in the result, so a test can also check how far the reader got. The
// in-memory sources are tested on a list of the test's own, because they have to be pushed after
// arg_init.
struct reading {
    std::vector<std::string> args;
    int code = 0;
};

class args_test : public driver_fixture {
protected:
    // Reads every argument of the command line `words` (argv[0] excluded).
    reading read_all(std::vector<std::string> words)
    {
        // arg_init skips argv[0], so a placeholder goes in front. It must be inserted before the
        // pointers are collected below, since inserting moves the strings.
        words.insert(words.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        arg_list list;
        arg_init(&list, argv.data(), static_cast<int>(argv.size()), pl_main_arg_fopen, nullptr);
        reading r;
        // A null result means either the end or an error; the code tells which. The text is copied
        // at once because the next call may overwrite the reader's buffer.
        while (const char* a = arg_next(&list, &r.code))
            r.args.push_back(a);
        // After an error, files may still be open; this closes them.
        arg_finit(&list);
        return r;
    }
    std::string at(const std::string& name, const std::string& contents) {
        std::string r(1, '@');
        r += file(name, contents);
        return r;
    }
};

TEST_F(args_test, ArgvWithoutFiles)
{
    // An empty argv element is passed on as an argument, unlike an empty pair of quotes in a file,
    // which yields none.
    const reading r = read_all({"-dA", "two words", "", "x"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.args, (std::vector<std::string>{"-dA", "two words", "", "x"}));
}

TEST_F(args_test, FileSyntax)
{
    struct Case {
        const char* what;
        std::string contents;
        std::vector<std::string> args;
    };
    // In the quotes case, blanks before the first stored character are skipped even inside quotes,
    // so "  lead" loses its indent. A '#' starts a comment at the beginning of any argument, not
    // just of a line, which is why "#z" vanishes. A backslash does not escape a quote: it is kept,
    // and the quote still opens a quoted stretch.
    const Case cases[] = {
        {"comment, continuation, file name", "# options\n-sOutputFile=\\\nout.pdf\njob.pcl\n",
         {"-sOutputFile=out.pdf", "job.pcl"}},
        {"white space of every kind", "  a\tb\r\nc\n\n  d  ", {"a", "b", "c", "d"}},
        {"quotes", "\"two words\" \"  lead\" x\"y z\"w \"\"", {"two words", "lead", "xy zw"}},
        {"a comment begins at an argument's start only", "x#y #z\nw", {"x#y", "w"}},
        {"CR LF after a comment and a continuation", "#c\r\na\\\r\nb\rc", {"ab", "c"}},
        {"a comment after a continuation", "a\\\n# note\nb", {"a", "b"}},
        {"other backslashes stay", "a\\b \\\"q r\"", {"a\\b", "\\q r"}},
        {"an empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments around the file show that reading returns to argv once the file is used
        // up, even when it was empty.
        std::vector<std::string> expected = {"first"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        expected.push_back("last");
        const reading r = read_all({"first", at("f", c.contents), "last"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.args, expected);
        EXPECT_EQ(env.take_err(), "");
    }
}

TEST_F(args_test, ArgumentLengthLimit)
{
    // The buffer holds 2048 bytes with the terminator. The blank after 2047 characters ends the
    // argument before the length check; in the second file the "b" arrives when the buffer is full
    // and fails.
    const std::string ok(2047, 'a');
    reading r = read_all({at("ok", ok + " b")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.args, (std::vector<std::string>{ok, "b"}));

    r = read_all({at("long", ok + "bc")});
    EXPECT_EQ(r.code, -100);
    EXPECT_TRUE(r.args.empty());
    // Diagnostics are cut at 1023 bytes with a notice.
    const std::string err = env.take_err();
    EXPECT_EQ(err.substr(0, 1023), ("Command too long: " + ok).substr(0, 1023));
    EXPECT_THAT(err, ::testing::EndsWith("\n*** Previous line has been truncated.\n"));
}

// Ten files may be open at once; the eleventh is refused.
TEST_F(args_test, NestingLimit)
{
    auto chain = [&](int files) {
        std::string next = "end";
        for (int i = files; i >= 1; --i)
        {
            // Built from the innermost file outwards, because each one names the next. The count
            // is part of the name, which keeps the files of the two chains apart.
            std::string name(1, 'n'), body(1, 'a');
            name += std::to_string(files);
            name += '_';
            name += std::to_string(i);
            body += std::to_string(i);
            body += ' ';
            body += next;
            next = at(name, body);
        }
        return read_all({next, "after"});
    };
    // Each file is still open when the one it names is opened, so ten files fill all ten sources.
    reading r = chain(10);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.args, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "end",
                                                "after"}));
    r = chain(11);
    EXPECT_EQ(r.code, -100);
    // The first ten files each deliver a word before the eleventh is refused; "after" is not
    // reached.
    EXPECT_EQ(r.args.size(), 10u);
    EXPECT_EQ(env.take_err(), "Too much nesting of @-files.\n");
}

TEST_F(args_test, Errors)
{
    const std::string missing = (dir / "none").string();
    std::string missing_arg(1, '@');
    missing_arg += missing;
    reading r = read_all({"a", missing_arg, "b"});
    EXPECT_EQ(r.code, -100);
    EXPECT_EQ(r.args, (std::vector<std::string>{"a"}));
    std::string expected = "Unable to open command line file ";
    expected += missing;
    expected += '\n';
    EXPECT_EQ(env.take_err(), expected);

    // The message shows the text gathered so far, without the quote character.
    r = read_all({at("q", "x \"open")});
    EXPECT_EQ(r.code, -100);
    EXPECT_EQ(r.args, (std::vector<std::string>{"x"}));
    EXPECT_EQ(env.take_err(), "Unterminated quote in @-file: open\n");
}

TEST_F(args_test, MemoryStrings)
{
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("tail"), nullptr};
    arg_list list;
    arg_init(&list, argv, 2, pl_main_arg_fopen, nullptr);
    // A parsed string is one argument; a plain one is split; both are freed.
    ASSERT_EQ(arg_push_memory_string(&list, arg_copy("x y  z", env.mem()), false, env.mem()), 0);
    // Sources form a stack: this string, pushed last, is read first, then the plain one, and argv
    // when no source is left.
    ASSERT_EQ(arg_push_memory_string(&list, arg_copy("one whole", env.mem()), true, env.mem()), 0);
    int code = 0;
    std::vector<std::string> got;
    while (const char* a = arg_next(&list, &code))
        got.push_back(a);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(got, (std::vector<std::string>{"one whole", "x", "y", "z", "tail"}));

    // Ten sources at most; what is left open is released by arg_finit.
    static char text[] = "s";
    // The loop above has emptied the stack, so all ten places are free again.
    for (int i = 0; i < arg_depth_max; ++i)
        ASSERT_EQ(arg_push_memory_string(&list, arg_copy("s", env.mem()), false, env.mem()), 0);
    // A refused push does not take over the string, so static text with no memory to free it is
    // used here.
    EXPECT_EQ(arg_push_memory_string(&list, text, false, nullptr), 1);
    EXPECT_THAT(env.take_err(), ::testing::EndsWith("Too much nesting of @-files.\n"));
    arg_finit(&list);
}

}  // namespace
}  // namespace corvane::testing
