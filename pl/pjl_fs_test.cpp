// The PJL file system: downloads (in one buffer, across buffers, replacing,
// appending, empty), directories, deletion, listing, named resources, and
// the confinement of every name to its volume.
#include "pl/pjl_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "pl/testing/pjl_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::pjl_fixture;
using namespace std::string_literals;

// Most tests feed PJL text to the parser and then look at the host directories behind the volumes,
// so the commands, the name checks and the file operations are exercised together.
class pjl_fs : public pjl_fixture {
protected:
    void SetUp() override
    {
        pjl_fixture::SetUp();
        // A result of 0 means that everything was taken as PJL. Both volumes must exist before a
        // test can store a file in them.
        ASSERT_EQ(feed("@PJL FSINIT VOLUME=\"0:\"\n@PJL FSINIT VOLUME=\"1:\"\n"), 0);
        ASSERT_TRUE(fs::is_directory(root0));
        // Drops what the setup wrote, so that each test sees only its own messages.
        env.clear_output();
    }
    static unsigned mode_of(const fs::path& p)
    {
        struct stat st;
        // lstat reports on a link itself, not its target. The failure value has bits outside
        // 07777, so a missing file can match no expected mode.
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
    }
    // Builds one command with its data directly after the line end. The name is inserted as it is,
    // so callers supply the quotes; this lets other tests pass malformed names. For "first" the
    // line ends in SIZE=5.
    std::string download(const char* name, const std::string& data, const char* command = "FSDOWNLOAD")
    {
        return std::string("@PJL ") + command + " FORMAT:BINARY NAME=" + name +
               " SIZE=" + std::to_string(data.size()) + "\n" + data;
    }
    // Every path under the temporary directory, to show nothing landed
    // where it should not.
    std::vector<std::string> tree()
    {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(top, fs::directory_options::none))
            out.push_back(fs::relative(e.path(), top).string());
        // Directory iteration has no fixed order; sorting makes two snapshots comparable with ==.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(pjl_fs, volumes_are_created_owner_only)
{
    EXPECT_EQ(mode_of(root0), 0700u);
    EXPECT_EQ(mode_of(root1), 0700u);
}

TEST_F(pjl_fs, download_writes_the_file_and_parsing_resumes)
{
    // The data holds a line end, a complete PJL command, a zero byte and 0xff. The s suffix keeps
    // what follows the zero byte, and only counting by SIZE gets past all of it.
    const std::string data = "binary\n@PJL SET COPIES=9\n\0\xff"s;
    EXPECT_EQ(feed(download("\"0:\\a.bin\"", data) + "@PJL SET COPIES=2\n"), 0);
    EXPECT_EQ(read_file(root0 / "a.bin"), data);
    EXPECT_EQ(mode_of(root0 / "a.bin"), 0600u);
    EXPECT_EQ(var("copies"), "2");   // the data's own lines were not executed
}

TEST_F(pjl_fs, download_spanning_several_buffers)
{
    std::string data;
    // 7 and 256 share no factor, so the first 256 steps already produce every byte value, line
    // ends, quotes and escapes among them.
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>(i * 7);
    const std::string job = download("\"1:\\big\"", data) + "@PJL SET COPIES=3\n";
    // The command line takes 54 bytes, so the first piece carries 43 bytes of data. The job is
    // 1072 bytes long, and the last cut, at 1067, falls inside the closing SET line, which must be
    // joined again.
    for (std::size_t at = 0; at < job.size(); at += 97)
        ASSERT_EQ(feed(job.substr(at, 97)), 0) << at;
    EXPECT_EQ(read_file(root1 / "big"), data);
    EXPECT_EQ(var("copies"), "3");
}

TEST_F(pjl_fs, download_replaces_and_append_extends)
{
    feed(download("\"0:\\f\"", "first"));
    feed(download("\"0:\\f\"", "second"));
    EXPECT_EQ(read_file(root0 / "f"), "second");
    EXPECT_THAT(env.take_err(), HasSubstr("warning file exists overwriting"));
    feed(download("\"0:\\f\"", "+more", "FSAPPEND"));
    EXPECT_EQ(read_file(root0 / "f"), "second+more");
    // Appending to a name that does not exist creates the file, with the same owner-only mode as a
    // download.
    feed(download("\"0:\\new\"", "made", "FSAPPEND"));
    EXPECT_EQ(read_file(root0 / "new"), "made");
    EXPECT_EQ(mode_of(root0 / "new"), 0600u);
}

TEST_F(pjl_fs, empty_download_leaves_no_file_open)
{
    // With SIZE=0 no data byte arrives to finish the download, so the file has to be closed at
    // once. If it stayed open, the second download would be refused as busy.
    feed(download("\"0:\\empty\"", "") + "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\next\" SIZE=2\nok");
    EXPECT_TRUE(fs::exists(root0 / "empty"));
    EXPECT_EQ(fs::file_size(root0 / "empty"), 0u);
    EXPECT_EQ(read_file(root0 / "next"), "ok");
    EXPECT_EQ(state->fp, nullptr);
}

TEST_F(pjl_fs, bad_sizes_are_refused)
{
    // "-5" and "abc" fail at the first character and "1e3" at the "e". The other two pass
    // INT32_MAX at their tenth digit; 4294967296 is 2^32, which would become 0 if cut to 32 bits.
    for (const char* size : {"-5", "abc", "99999999999", "1e3", "4294967296"}) {
        std::size_t unread = 0;
        const std::string job = std::string("@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\s\" SIZE=") + size +
                                "\n@PJL SET COPIES=6\n";
        EXPECT_EQ(feed(job, &unread), 0) << size;
        EXPECT_FALSE(fs::exists(root0 / "s")) << size;
        // With an unreadable size there is no data to skip, so the next line runs as a command.
        EXPECT_EQ(var("copies"), "6") << size;
        // Back to 1, so that the 6 seen in the next round must come from that round.
        pjl_set(state, "copies", "1", false);
    }
    // Above the largest file: refused, and the announced data is skipped.
    const std::string job = "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\s\" SIZE=" +
                            std::to_string(pjl_fs_max_file_size + 1) + "\n";
    EXPECT_EQ(feed(job), 0);
    EXPECT_FALSE(fs::exists(root0 / "s"));
    EXPECT_EQ(state->fp, nullptr);
    EXPECT_EQ(feed("@PJL SET COPIES=6\n"), 0);
    // The 18 bytes of the SET line count towards the 67108865 announced ones, so the value set
    // back in the loop remains.
    EXPECT_EQ(var("copies"), "1");   // still inside the skipped data
    // The skip ends with the input file...
    pjl_end_of_input(state);
    EXPECT_EQ(state->bytes_to_write, 0);
    EXPECT_EQ(feed("@PJL SET COPIES=6\n"), 0);
    EXPECT_EQ(var("copies"), "6");
}

// A refused download's skip ends at a universal exit language sequence, also
// one split across refills; a sequence inside a written download is data.
TEST_F(pjl_fs, refused_skip_stops_at_an_exit_sequence)
{
    const std::string uel = "\033%-12345X";
    // This size can be read, being below INT32_MAX, but is above the largest file. The download is
    // therefore refused with a skip pending, unlike one with an unreadable size.
    const std::string refused = "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\s\" SIZE=2000000000\n";
    // The first escape is followed by "E", so it begins no exit sequence and the skip has to run
    // on past it.
    EXPECT_EQ(feed(refused + "junk\033E" + uel + "@PJL SET COPIES=4\n"), 0);
    EXPECT_EQ(var("copies"), "4");
    EXPECT_EQ(state->bytes_to_write, 0);

    std::size_t unread = 0;
    EXPECT_EQ(feed(refused + "junk" + uel.substr(0, 5), &unread), 0);
    // The five bytes could still grow into the nine-byte sequence, so they are left unread. The
    // test plays the driver and puts them in front of the next input.
    EXPECT_EQ(unread, 5u);   // kept for the next refill
    EXPECT_EQ(feed(uel + "@PJL SET COPIES=5\n"), 0);
    EXPECT_EQ(var("copies"), "5");
    // A start that turns out not to be a sequence is skipped like the rest.
    EXPECT_EQ(feed(refused + "\033%-1", &unread), 0);
    EXPECT_EQ(unread, 4u);
    // The "x" breaks the match at the fifth byte. The skip goes on over the SET line, and copies
    // keeps its 5.
    EXPECT_EQ(feed("\033%-1x@PJL SET COPIES=7\n"), 0);
    EXPECT_EQ(var("copies"), "5");
    EXPECT_GT(state->bytes_to_write, 0);

    // Ends the skip that is still pending; otherwise the next download command would be swallowed
    // as data.
    pjl_end_of_input(state);
    const std::string data = "a" + uel + "b";
    EXPECT_EQ(feed(download("\"0:\\u\"", data) + "@PJL SET COPIES=8\n"), 0);
    EXPECT_EQ(read_file(root0 / "u"), data);
    EXPECT_EQ(var("copies"), "8");
}

// A download still open at the end of its input, or at the next job start,
// is closed with what arrived and a warning; the next input is PJL again.
TEST_F(pjl_fs, open_download_ends_with_its_input_and_at_job_start)
{
    // Both ways of ending a download must leave the same state, file and warning behind.
    for (const bool job_start : {false, true}) {
        SCOPED_TRACE(job_start ? "job start" : "end of input");
        // Only 11 of the 100 announced bytes arrive, which gives the 89 missing in the warning.
        EXPECT_EQ(feed("@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\part\" SIZE=100\nfirst bytes"), 0);
        ASSERT_NE(state->fp, nullptr);
        // In the second round the file already exists, so this also drops the overwriting warning
        // of the new download.
        env.clear_output();
        if (job_start)
            pjl_end_download(state);
        else
            pjl_end_of_input(state);
        EXPECT_EQ(state->fp, nullptr);
        EXPECT_EQ(state->bytes_to_write, 0);
        EXPECT_THAT(env.take_err(), HasSubstr("warning file download ended early, 89 bytes missing"));
        EXPECT_EQ(read_file(root0 / "part"), "first bytes");
        EXPECT_EQ(feed("@PJL SET COPIES=3\n"), 0);
        EXPECT_EQ(var("copies"), "3");
        pjl_set(state, "copies", "1", false);
    }
    // An unfinished line ends with its input too.
    EXPECT_EQ(feed("@PJL SET COPIES=2"), 0);
    // Without this call the pending "@PJL SET COPIES=2" would be continued by the next input.
    pjl_end_of_input(state);
    std::size_t unread = 0;
    EXPECT_EQ(feed("\033Epage\n", &unread), 1);
    // The result 1 hands the line to a language with all 7 bytes unread, and the unfinished SET
    // was never carried out.
    EXPECT_EQ(unread, 7u);
    EXPECT_EQ(var("copies"), "1");
}

TEST_F(pjl_fs, refused_download_skips_its_data)
{
    // The data starts with an escape that would end PJL if it were parsed. Its 7 bytes are skipped
    // by the announced size, and the SET line after them still runs.
    EXPECT_EQ(feed(download("\"0:\\..\\x\"", "\033E page") + "@PJL SET COPIES=2\n"), 0);
    EXPECT_EQ(var("copies"), "2");
    EXPECT_THAT(env.take_err(), HasSubstr("illegal path name"));
}

TEST_F(pjl_fs, names_outside_a_volume_are_illegal)
{
    const auto before = tree();
    const char* names[] = {
        "\"0:\\..\\escape\"",        // climbs out
        "\"0:\\sub\\..\\..\\escape\"",
        "\"0:x\"",                    // would be a sibling of the volume
        "\"1:..\\escape\"",
        "\"0:\\.\\dot\"",
        "\"/etc/passwd\"",            // absolute, no volume
        "\"2:\\x\"",                  // no such volume
        "0:\\unquoted",
        "\"0\"",
    };
    for (const char* name : names) {
        feed(download(name, "data"));
        // The messages are taken after every command, so one command's refusal cannot stand in for
        // the next one's.
        EXPECT_THAT(env.take_err(), HasSubstr("illegal path name")) << name;
        feed(std::string("@PJL FSMKDIR NAME=") + name + "\n");
        EXPECT_THAT(env.take_err(), HasSubstr("illegal path name")) << name;
        feed(std::string("@PJL FSDIRLIST NAME=") + name + " ENTRY=1 COUNT=10\n");
        EXPECT_THAT(env.take_err(), HasSubstr("illegal path name")) << name;
        feed(std::string("@PJL FSDELETE NAME=") + name + "\n");
        EXPECT_THAT(env.take_err(), HasSubstr("illegal path name")) << name;
    }
    // An unchanged tree shows that the refused commands created and removed nothing, inside the
    // volumes or beside them.
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists(root0.string() + "x"));
}

TEST_F(pjl_fs, symbolic_links_are_never_followed)
{
    // The target directory lies under the temporary directory but in neither volume. One link
    // leads to it as a directory on the way, the other straight to its file as the last item.
    const fs::path outside = top / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim", "keep");
    fs::create_directory_symlink(outside, root0 / "dirlink");
    fs::create_symlink(outside / "victim", root0 / "filelink");

    feed(download("\"0:\\dirlink\\planted\"", "evil"));
    feed(download("\"0:\\filelink\"", "evil"));
    feed(download("\"0:\\filelink\"", "evil", "FSAPPEND"));
    feed("@PJL FSMKDIR NAME=\"0:\\dirlink\\d\"\n");
    feed("@PJL FSDELETE NAME=\"0:\\dirlink\\victim\"\n");
    feed("@PJL FSDELETE NAME=\"0:\\filelink\"\n");
    EXPECT_EQ(read_file(outside / "victim"), "keep");
    EXPECT_FALSE(fs::exists(outside / "planted"));
    EXPECT_FALSE(fs::exists(outside / "d"));
    // FSDELETE leaves even the link itself in place.
    EXPECT_TRUE(fs::is_symlink(root0 / "filelink"));

    feed("@PJL FSDIRLIST NAME=\"0:\\dirlink\" ENTRY=1 COUNT=9\n");
    EXPECT_THAT(env.take_err(), ::testing::Not(HasSubstr("victim")));
    // The name "victim" could only be found by descending through dirlink, so 0 shows that the
    // search does not enter linked directories.
    EXPECT_EQ(pjl_get_named_resource_size(state, "victim"), 0);
}

TEST_F(pjl_fs, a_volume_that_is_a_link_is_refused)
{
    const fs::path elsewhere = top / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path linked = top / "linked";
    fs::create_directory_symlink(elsewhere, linked);
    ASSERT_EQ(pjl_set_volume_root(0, linked.c_str()), 0);
    // The parser returns 0 because it consumed the line, whatever became of the command; the
    // direct call below shows the failure.
    EXPECT_EQ(feed("@PJL FSINIT VOLUME=\"0:\"\n"), 0);
    EXPECT_EQ(pjl_fsinit(state, "\"0:\""), -1);
    feed(download("\"0:\\f\"", "data"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A volume directory that group or others may write to is refused for every
// operation, reads included.
TEST_F(pjl_fs, a_volume_others_may_write_is_refused)
{
    // The file and the directory are made while the volume is still owner-only, so the later
    // commands have real targets.
    feed(download("\"0:\\kept\"", "old") + "@PJL FSMKDIR NAME=\"0:\\d\"\n");
    // Each bit is set alone, giving modes 0720 and 0702, so either one must be enough for a
    // refusal.
    for (const fs::perms lax : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(root0, fs::perms::owner_all | lax);
        const std::vector<std::string> before = tree();
        env.clear_output();
        feed(download("\"0:\\new\"", "evil"));
        feed(download("\"0:\\kept\"", "evil", "FSAPPEND"));
        feed(download("\"0:\\d\\in\"", "evil"));
        feed("@PJL FSMKDIR NAME=\"0:\\d2\"\n@PJL FSDELETE NAME=\"0:\\kept\"\n");
        EXPECT_EQ(pjl_fsdirlist(state, "\"0:\"", 1, 1), -1);
        EXPECT_EQ(pjl_fsinit(state, "\"0:\""), -1);
        EXPECT_EQ(pjl_get_named_resource_size(state, "kept"), 0);
        std::uint8_t buffer[8] = {};
        // A refused volume looks like an absent resource to the reader: the result is 0 and the
        // buffer keeps its zeros.
        EXPECT_EQ(pjl_get_named_resource(state, "kept", buffer, sizeof buffer), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(read_file(root0 / "kept"), "old");
        const std::string err = env.take_err();
        EXPECT_THAT(err, HasSubstr("illegal path name " + (root0 / "new").string() + "\n"));
        // This message names the volume alone. It comes from the listing, the initialisation and
        // the named resource lookups, while the one above carries the full path of the download.
        EXPECT_THAT(err, HasSubstr("illegal path name " + root0.string() + "\n"));
        // The volume is refused before any open is tried, so none of the open or overwrite
        // warnings may appear.
        EXPECT_THAT(err, Not(HasSubstr("warning")));
    }
    // Owner-only again: usable.
    fs::permissions(root0, fs::perms::owner_all);
    EXPECT_EQ(pjl_get_named_resource_size(state, "kept"), 3);
}

// A file with a second name (a hard link, possibly planted from outside the
// volume) is never appended to or read as a named resource.
TEST_F(pjl_fs, hard_linked_files_are_refused)
{
    const fs::path outside = top / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim", "keep");
    std::error_code ec;
    // The error_code form does not throw, so a file system without hard links skips the test
    // instead of failing it.
    fs::create_hard_link(outside / "victim", root0 / "hl", ec);
    if (ec)
        GTEST_SKIP() << "no hard links here: " << ec.message();
    env.clear_output();
    // An append would write into the file that both names share and so change the one outside.
    feed(download("\"0:\\hl\"", "evil", "FSAPPEND"));
    EXPECT_EQ(read_file(outside / "victim"), "keep");
    EXPECT_THAT(env.take_err(), HasSubstr("illegal path name " + (root0 / "hl").string() + "\n"));
    EXPECT_EQ(pjl_get_named_resource_size(state, "hl"), 0);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(pjl_get_named_resource(state, "hl", buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], 0);
    // The append's message was already taken, so this one stems from the two resource reads.
    EXPECT_THAT(env.take_err(), HasSubstr("illegal path name " + (root0 / "hl").string() + "\n"));
    // A whole download replaces the name and leaves the other one alone.
    feed(download("\"0:\\hl\"", "new"));
    // The download puts a new file under the name instead of rewriting the shared one. The new
    // file has a single name, which is why it can be read as a resource again below.
    EXPECT_EQ(read_file(outside / "victim"), "keep");
    EXPECT_EQ(read_file(root0 / "hl"), "new");
    EXPECT_EQ(pjl_get_named_resource_size(state, "hl"), 3);
}

TEST_F(pjl_fs, mkdir_delete_and_dirlist)
{
    feed("@PJL FSMKDIR NAME=\"0:\\fonts\"\n");
    EXPECT_TRUE(fs::is_directory(root0 / "fonts"));
    EXPECT_EQ(mode_of(root0 / "fonts"), 0700u);
    feed(download("\"0:\\fonts\\a.ttf\"", "A") + download("\"0:\\fonts\\b.ttf\"", "B"));
    env.clear_output();
    feed("@PJL FSDIRLIST NAME=\"0:\\fonts\" ENTRY=1 COUNT=99\n");
    std::vector<std::string> lines;
    std::istringstream in(env.take_err());
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // The listing's order is up to the host, so the lines are sorted before they are compared.
    // They are host paths, not PJL names.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{(root0 / "fonts/a.ttf").string(), (root0 / "fonts/b.ttf").string()}));

    feed("@PJL FSDELETE NAME=\"0:\\fonts\\a.ttf\"\n");
    EXPECT_FALSE(fs::exists(root0 / "fonts/a.ttf"));
    EXPECT_TRUE(fs::exists(root0 / "fonts/b.ttf"));
    EXPECT_EQ(pjl_fsdirlist(state, "\"0:\\nosuchdir\"", 1, 1), -1);
}

TEST_F(pjl_fs, disk_lock_refuses_changes)
{
    // The lock is an ordinary PJL variable, read anew for each checked operation, so it takes
    // effect with the next command.
    pjl_set(state, "disklock", "ON", false);
    feed(download("\"0:\\locked\"", "x"));
    feed("@PJL FSMKDIR NAME=\"0:\\d\"\n");
    EXPECT_FALSE(fs::exists(root0 / "locked"));
    EXPECT_FALSE(fs::exists(root0 / "d"));
}

TEST_F(pjl_fs, name_conversion)
{
    char out[pjl_host_path_size];
    EXPECT_EQ(pjl_parsed_filename_to_string(out, sizeof out, "\"0:\\fonts\\a.ttf\""), 0);
    EXPECT_EQ(std::string(out), (root0 / "fonts/a.ttf").string());
    // A bare volume gives its directory with no trailing separator.
    EXPECT_EQ(pjl_parsed_filename_to_string(out, sizeof out, "\"1:\""), 0);
    EXPECT_EQ(std::string(out), root1.string());
    // In turn: no opening quote, too short with one quote, too short with two, a volume other than
    // 0 or 1, and empty.
    for (const char* bad : {"0:\\a", "\"0", "\"\"", "\"3:\\a\"", ""}) {
        EXPECT_EQ(pjl_parsed_filename_to_string(out, sizeof out, bad), -1) << bad;
        EXPECT_STREQ(out, "") << bad;
    }
    char small[8];
    EXPECT_EQ(pjl_parsed_filename_to_string(small, sizeof small, "\"0:\\a\""), -1);
    // A path that does not fit leaves an empty string, not the part that fitted.
    EXPECT_STREQ(small, "");
}

TEST_F(pjl_fs, named_resources_are_found_anywhere_in_the_volumes)
{
    // The outer directory is made first, since the second command creates its directory inside it.
    feed("@PJL FSMKDIR NAME=\"1:\\deep\"\n@PJL FSMKDIR NAME=\"1:\\deep\\er\"\n");
    feed(download("\"1:\\deep\\er\\macro.bin\"", "0123456789"));
    // The resource is found by its last item alone, two levels down in volume 1, after volume 0
    // gave no match.
    EXPECT_EQ(pjl_get_named_resource_size(state, "macro.bin"), 10);
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(pjl_get_named_resource(state, "macro.bin", buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
    // A buffer too small is refused instead of overrun.
    std::uint8_t small[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(pjl_get_named_resource(state, "macro.bin", small, sizeof small), -1);
    // The size is compared with the buffer before anything is read, so not even the first 4 of the
    // 10 bytes are copied.
    EXPECT_EQ(small[0], 0xaa);
    // Volume 0 comes first; absent names give 0.
    feed(download("\"0:\\macro.bin\"", "v0"));
    // Size 2 is that of "v0": the copy in volume 0 hides the 10-byte file of the same name in
    // volume 1.
    EXPECT_EQ(pjl_get_named_resource_size(state, "macro.bin"), 2);
    EXPECT_EQ(pjl_get_named_resource_size(state, "absent"), 0);
    // An absent resource reads as 0, just like a complete read; only the size query tells the two
    // apart.
    EXPECT_EQ(pjl_get_named_resource(state, "absent", buffer, sizeof buffer), 0);
    EXPECT_EQ(pjl_get_named_resource_size(state, "MACRO.BIN"), 0);   // exact comparison
}

}  // namespace
}  // namespace corvane
