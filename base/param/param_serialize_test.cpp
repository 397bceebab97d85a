// The binary form of parameter lists and the PostScript parameter printer.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/errors.h"
#include "base/param/c_param_list.h"
#include "base/param/param_print.h"
#include "base/param/param_serialize.h"
#include "base/stream/stream_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// Keeps each list made by new_list until the test ends, and one aligned store shared by serialize
// and aligned_copy. Each of those calls refills the store, so a pointer from an earlier
// aligned_copy must not be used after the next one; serialize hands back a separate copy, which
// stays valid.
class ParamSerialize : public corvane::testing::env_fixture {
protected:
    kq_c_param_list* new_list() {
        kq_c_param_list* list = kq_c_param_list_alloc(env.mem(), "test list");
        kq_c_param_list_write(list, env.mem());
        lists_.push_back(list);
        return list;
    }
    void TearDown() override {
        // The lists were made from env.mem(), so they go back to it before the base class tears
        // down.
        for (auto* l : lists_) {
            kq_c_param_list_release(l);
            kq_free_object(env.mem(), l, "test list");
        }
        env_fixture::TearDown();
    }
    // Serialises a list (switched to reading) into an 8-byte aligned buffer.
    bytes serialize(kq_c_param_list* list) {
        kq_c_param_list_read(list);
        // The first call has no buffer and only measures; the second must then fit into exactly n
        // bytes.
        const int n = kq_param_list_serialize(list, nullptr, 0);
        EXPECT_GT(n, 0);
        // Whole 64-bit words give the 8-byte alignment that the form needs; n = 9 gives 3 words,
        // 24 bytes.
        aligned_.assign((n + 7) / 8 + 1, 0);
        auto* buf = reinterpret_cast<std::uint8_t*>(aligned_.data());
        EXPECT_EQ(kq_param_list_serialize(list, buf, n), n);
        return bytes(buf, buf + n);
    }
    std::uint8_t* aligned_copy(const bytes& b) {
        // At least two words even for no bytes, so the pointer is never null.
        aligned_.assign(b.size() / 8 + 2, 0);
        auto* p = reinterpret_cast<std::uint8_t*>(aligned_.data());
        // data() of an empty vector may be null, which memcpy does not accept.
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        return p;
    }
    std::vector<kq_c_param_list*> lists_;
    std::vector<std::uint64_t> aligned_;
};

TEST_F(ParamSerialize, SmallListsGiveTheDocumentedBytes) {
    // An empty list is just the closing zero word.
    EXPECT_EQ(serialize(new_list()), bytes{0x00});

    kq_c_param_list* one = new_list();
    const int five = 5;
    ASSERT_EQ(param_write_int(one, "A", &five), 0);
    // Key length 1 plus 1, type 2, the key and its zero byte, the integer 5 in four little-endian
    // bytes, then the closing word.
    EXPECT_EQ(serialize(one), (bytes{0x02, 0x02, 'A', 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}));

    // A key of 127 bytes: its length word is 128, two bytes.
    kq_c_param_list* longkey = new_list();
    const std::string key(127, 'k');
    ASSERT_EQ(param_write_null(longkey, key.c_str()), 0);
    const bytes b = serialize(longkey);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], kq_param_type_null);

    kq_c_param_list* toolong = new_list();
    // One byte over the limit of 255; the error shows even in a measuring call.
    const std::string key256(256, 'k');
    ASSERT_EQ(param_write_null(toolong, key256.c_str()), 0);
    kq_c_param_list_read(toolong);
    EXPECT_EQ(kq_param_list_serialize(toolong, nullptr, 0), kq_error_rangecheck);
}

TEST_F(ParamSerialize, ShortBufferStillReportsTheFullLength) {
    kq_c_param_list* list = new_list();
    const int v = 77;
    param_write_int(list, "Key", &v);
    const bytes full = serialize(list);
    // The form takes 11 bytes: two words, Key with its zero byte, four for the value and the
    // closing word. With room for 10, the closing word is counted but not stored, and the 0xAA
    // filling shows that its place was left alone.
    std::vector<std::uint64_t> store(full.size() / 8 + 2, 0xAAAAAAAAAAAAAAAAull);
    auto* buf = reinterpret_cast<std::uint8_t*>(store.data());
    EXPECT_EQ(kq_param_list_serialize(list, buf, static_cast<int>(full.size()) - 1), static_cast<int>(full.size()));
    EXPECT_EQ(buf[full.size() - 1], 0xAA);   // nothing past the given size
}

// Every value kind, nested dictionaries included, comes back from the
// binary form into a fresh list unchanged.
TEST_F(ParamSerialize, EveryKindRoundTrips) {
    kq_c_param_list* src = new_list();
    const bool t = true;
    const int i = -123456;
    // Needs more than 32 bits, so a value cut to an int would not compare equal.
    const std::int64_t l = 0x123456789abcll;
    const float f = 2.5f;
    const kq_param_string str{reinterpret_cast<const std::uint8_t*>("hello"), 5, 1};
    const kq_param_string nm{reinterpret_cast<const std::uint8_t*>("Name1"), 5, 1};
    const int ints[] = {1, -2, 3};
    const float floats[] = {0.5f, -1.25f};
    // Lengths 2, 3 and 0 put the data of the elements at offsets 0, 2 and 5, and the empty one
    // checks that an element may have no bytes at all.
    const kq_param_string elems[] = {{reinterpret_cast<const std::uint8_t*>("ab"), 2, 1},
                                     {reinterpret_cast<const std::uint8_t*>("cde"), 3, 1},
                                     {reinterpret_cast<const std::uint8_t*>(""), 0, 1}};
    const kq_param_string_array sa{elems, 3, 1};
    const kq_param_int_array ia{ints, 3, 1};
    const kq_param_float_array fa{floats, 2, 1};
    param_write_null(src, "N");
    param_write_bool(src, "B", &t);
    param_write_int(src, "I", &i);
    param_write_long(src, "L", &l);
    param_write_float(src, "F", &f);
    param_write_string(src, "S", &str);
    param_write_name(src, "Nm", &nm);
    param_write_int_array(src, "IA", &ia);
    param_write_float_array(src, "FA", &fa);
    param_write_string_array(src, "SA", &sa);
    param_write_name_array(src, "NA", &sa);
    kq_param_collection dict{nullptr, 0};
    // begin_xmit_collection supplies the nested list in dict.list, and end_xmit_collection puts
    // the finished dictionary into src under its key.
    ASSERT_EQ(src->procs->begin_xmit_collection(src, "D", &dict, kq_param_collection_dict), 0);
    param_write_int(dict.list, "Inner", &i);
    param_write_string(dict.list, "Str", &str);
    ASSERT_EQ(src->procs->end_xmit_collection(src, "D", &dict), 0);

    const bytes wire = serialize(src);
    // Unserialising writes into the buffer when it meets string arrays, so it works on a copy and
    // wire stays as written.
    std::uint8_t* buf = aligned_copy(wire);
    kq_c_param_list* dst = new_list();
    kq_param_list_set_persist_keys(dst, 0);   // the buffer may go away
    ASSERT_EQ(kq_param_list_unserialize(dst, buf, static_cast<std::uint32_t>(wire.size())),
              static_cast<int>(wire.size()));
    std::memset(buf, 0, wire.size());   // the rebuilt list holds copies

    kq_c_param_list_read(dst);
    bool rb = false;
    int ri = 0;
    std::int64_t rl = 0;
    float rf = 0;
    kq_param_string rs{}, rn{};
    kq_param_int_array ria{};
    kq_param_float_array rfa{};
    kq_param_string_array rsa{}, rna{};
    EXPECT_EQ(param_read_null(dst, "N"), 0);
    EXPECT_EQ(param_read_bool(dst, "B", &rb), 0);
    EXPECT_TRUE(rb);
    EXPECT_EQ(param_read_int(dst, "I", &ri), 0);
    EXPECT_EQ(ri, i);
    EXPECT_EQ(param_read_long(dst, "L", &rl), 0);
    EXPECT_EQ(rl, l);
    EXPECT_EQ(param_read_float(dst, "F", &rf), 0);
    EXPECT_EQ(rf, f);
    ASSERT_EQ(param_read_string(dst, "S", &rs), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rs.data), rs.size), "hello");
    ASSERT_EQ(param_read_name(dst, "Nm", &rn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rn.data), rn.size), "Name1");
    ASSERT_EQ(param_read_int_array(dst, "IA", &ria), 0);
    EXPECT_EQ(std::vector<int>(ria.data, ria.data + ria.size), std::vector<int>(ints, ints + 3));
    ASSERT_EQ(param_read_float_array(dst, "FA", &rfa), 0);
    EXPECT_EQ(std::vector<float>(rfa.data, rfa.data + rfa.size), std::vector<float>(floats, floats + 2));
    for (const char* k : {"SA", "NA"}) {
        // Both arrays were written from the same elements, so one set of checks serves for the two
        // types.
        kq_param_string_array& a = std::strcmp(k, "SA") == 0 ? rsa : rna;
        ASSERT_EQ(std::strcmp(k, "SA") == 0 ? param_read_string_array(dst, k, &a) : param_read_name_array(dst, k, &a), 0);
        ASSERT_EQ(a.size, 3u);
        // Right only if the reader moved past the 2 bytes of the first element.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data[1].data), a.data[1].size), "cde");
        EXPECT_EQ(a.data[2].size, 0u);
    }
    kq_param_collection rd{nullptr, 0};
    ASSERT_EQ(dst->procs->begin_xmit_collection(dst, "D", &rd, kq_param_collection_dict), 0);
    EXPECT_EQ(rd.size, 2u);
    EXPECT_EQ(param_read_int(rd.list, "Inner", &ri), 0);
    EXPECT_EQ(ri, i);
    dst->procs->end_xmit_collection(dst, "D", &rd);
}

// Writes depth levels of dictionaries under "D" into list.  With twice set
// each level holds "D" twice: first a dictionary with one integer, then (the
// newest, which answers) the next level.
void write_levels(kq_param_list* list, int depth, bool twice) {
    const int leaf = depth;
    if (depth == 0) {
        param_write_int(list, "Leaf", &leaf);
        return;
    }
    kq_param_collection d{nullptr, 0};
    if (twice) {
        // A failed ASSERT returns from this level only; the levels above it carry on.
        ASSERT_EQ(list->procs->begin_xmit_collection(list, "D", &d, kq_param_collection_dict), 0);
        param_write_int(d.list, "Older", &leaf);
        ASSERT_EQ(list->procs->end_xmit_collection(list, "D", &d), 0);
    }
    ASSERT_EQ(list->procs->begin_xmit_collection(list, "D", &d, kq_param_collection_dict), 0);
    write_levels(d.list, depth - 1, twice);
    ASSERT_EQ(list->procs->end_xmit_collection(list, "D", &d), 0);
}

// A key held twice answers with its newest value, and the binary form holds
// it once with that value: written for each entry, nested dictionaries that
// each hold their key twice doubled the form with every level.
TEST_F(ParamSerialize, KeyHeldTwiceIsWrittenOnceWithItsNewestValue) {
    kq_c_param_list* twice = new_list();
    const int one = 1, two = 2;
    param_write_int(twice, "K", &one);
    param_write_int(twice, "K", &two);
    kq_c_param_list* once = new_list();
    param_write_int(once, "K", &two);
    const bytes wire = serialize(twice);
    EXPECT_EQ(wire, serialize(once));
    kq_c_param_list* back = new_list();
    ASSERT_EQ(kq_param_list_unserialize(back, aligned_copy(wire), static_cast<std::uint32_t>(wire.size())),
              static_cast<int>(wire.size()));
    kq_c_param_list_read(back);
    int k = 0;
    EXPECT_EQ(param_read_int(back, "K", &k), 0);
    EXPECT_EQ(k, 2);
    // Counts entries rather than asking for the key, so a second K hidden behind the newest would
    // show.
    EXPECT_EQ(back->count, 1u);

    kq_c_param_list* deep_twice = new_list();
    // At 20 levels, writing both entries with the newest value would repeat the innermost
    // dictionary 2^20 times, over a million, so such a change would show in time and size as well
    // as in the comparison.
    write_levels(deep_twice, 20, true);
    kq_c_param_list* deep_once = new_list();
    write_levels(deep_once, 20, false);
    EXPECT_EQ(serialize(deep_twice), serialize(deep_once));
}

// The reader takes its input from outside: every length is bounded by the
// buffer.  Each truncation of a valid form, and random bytes, must fail
// cleanly or stop at a final zero word inside the buffer.
TEST_F(ParamSerialize, DamagedInputIsRefusedCleanly) {
    // The list covers the paths that take a length from the input: padded numbers, string elements
    // and a nested list.
    kq_c_param_list* src = new_list();
    const int ints[] = {1, 2, 3, 4};
    const kq_param_int_array ia{ints, 4, 1};
    const kq_param_string elems[] = {{reinterpret_cast<const std::uint8_t*>("xyz"), 3, 1}};
    const kq_param_string_array sa{elems, 1, 1};
    param_write_int_array(src, "IA", &ia);
    param_write_string_array(src, "SA", &sa);
    kq_param_collection dict{nullptr, 0};
    src->procs->begin_xmit_collection(src, "D", &dict, kq_param_collection_dict);
    param_write_int_array(dict.list, "In", &ia);
    src->procs->end_xmit_collection(src, "D", &dict);
    const bytes wire = serialize(src);

    // Every cut loses at least the closing zero word of the outer list, so none can be a complete
    // form. Cut 0 is an empty buffer, where reading the first word already fails.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        bytes part(wire.begin(), wire.begin() + cut);
        std::uint8_t* buf = aligned_copy(part);
        kq_c_param_list* dst = new_list();
        EXPECT_LT(kq_param_list_unserialize(dst, buf, static_cast<std::uint32_t>(cut)), 0) << "cut at " << cut;
    }
    // A string whose count runs past the end.
    bytes huge = {0x02, kq_param_type_string, 'S', 0};
    bytes rec(16, 0);
    // The count sits 8 bytes into the 16-byte record, little-endian: 0x7fffffff.
    rec[8] = 0xff; rec[9] = 0xff; rec[10] = 0xff; rec[11] = 0x7f;   // count
    huge.insert(huge.end(), rec.begin(), rec.end());
    huge.push_back(0);
    kq_c_param_list* dst = new_list();
    // After the record one byte is left for the 2147483647 that the count asks for.
    EXPECT_EQ(kq_param_list_unserialize(dst, aligned_copy(huge), static_cast<std::uint32_t>(huge.size())),
              kq_error_rangecheck);
    // An unknown type.
    const bytes bad_type = {0x02, 13, 'T', 0, 0};
    // 13 lies past the last known type and is turned down before the key is looked at.
    EXPECT_EQ(kq_param_list_unserialize(new_list(), aligned_copy(bad_type), 5), kq_error_unknownerror);

    // A fixed seed gives the same 2000 inputs on each run.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 2000; ++trial) {
        bytes junk(1 + rng() % 64);
        // About three bytes in four stay below 16, where short key lengths, known types and zero
        // bytes lie, so more inputs get past the first checks; the rest take any value.
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 16);
        const int r = kq_param_list_unserialize(new_list(), aligned_copy(junk), static_cast<std::uint32_t>(junk.size()));
        // Either outcome is accepted: a negative code, or a length that stays inside the input.
        EXPECT_LE(r, static_cast<int>(junk.size()));
    }
}

// ---- The printer ------------------------------------------------------------------

class ParamPrinter : public corvane::testing::env_fixture {
protected:
    // The sink has a buffer of only 16 bytes, so longer texts have to reach out_ in pieces.
    void SetUp() override {
        buf_.resize(16);
        corvane::testing::sink_init(&sink_, env.mem(), &out_, buf_);
    }
    std::string text() {
        // Flushing moves what still sits in the buffer to out_. Nothing is cleared, so a test
        // empties out_ itself before looking at new output.
        sflush(&sink_);
        return std::string(out_.begin(), out_.end());
    }
    std::string ps_string(const std::string& s, int flags) {
        out_.clear();
        s_write_ps_string(&sink_, reinterpret_cast<const std::uint8_t*>(s.data()),
                          static_cast<std::uint32_t>(s.size()), flags);
        return text();
    }
    corvane::testing::vector_sink sink_;
    bytes out_, buf_;
};

TEST_F(ParamPrinter, PrintsEachKindAsPostScript) {
    printer_param_list_t pr;
    s_init_param_printer(&pr, &param_printer_params_default, &sink_);
    const bool t = true;
    ASSERT_EQ(param_write_bool(&pr, "Duplex", &t), 0);
    EXPECT_EQ(text(), "/Duplex true\n");

    out_.clear();
    const int n = -7;
    const float f = 0.25f;
    const std::int64_t l = 5000000000ll;
    const kq_param_string nm{reinterpret_cast<const std::uint8_t*>("Gray"), 4, 1};
    const int small[] = {1, 2, 3};
    const kq_param_int_array sa{small, 3, 1};
    param_write_null(&pr, "Z");
    param_write_int(&pr, "N", &n);
    param_write_float(&pr, "F", &f);
    param_write_long(&pr, "L", &l);
    param_write_name(&pr, "CS", &nm);
    param_write_int_array(&pr, "A", &sa);
    // The name follows its key without a space because its slash already separates them, and each
    // array element brings its own trailing space, the last one included.
    EXPECT_EQ(text(), "/Z null\n/N -7\n/F 0.25\n/L 5000000000\n/CS/Gray\n/A[1 2 3 ]\n");

    // Eleven elements or more go one per line.
    out_.clear();
    int twelve[12];
    for (int i = 0; i < 12; ++i) twelve[i] = i;
    const kq_param_int_array big{twelve, 12, 1};
    param_write_int_array(&pr, "Big", &big);
    EXPECT_EQ(text(), "/Big[0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n]\n");

    // Arrays of strings have no printed form: the key is written, then -20.
    out_.clear();
    const kq_param_string_array strs{&nm, 1, 1};
    EXPECT_EQ(param_write_string_array(&pr, "SA", &strs), kq_error_typecheck);
    // No item suffix follows either, since the error returns before it.
    EXPECT_EQ(text(), "/SA");
}

TEST_F(ParamPrinter, PrefixAndSuffixFrameThePrintedItems) {
    param_printer_params_t params = param_printer_params_default;
    params.prefix = "<<";
    params.suffix = ">>\n";
    params.item_prefix = " ";
    // Takes away the default newline, so the spacing between items comes from item_prefix alone.
    params.item_suffix = nullptr;
    printer_param_list_t* pr = nullptr;
    ASSERT_EQ(s_alloc_param_printer(&pr, &params, &sink_, env.mem()), 0);
    s_release_param_printer(pr);   // nothing printed: no suffix
    EXPECT_EQ(text(), "");
    const int a = 1, b = 2;
    param_write_int(pr, "A", &a);
    param_write_int(pr, "B", &b);
    // Releases before freeing, which is where the closing suffix comes from.
    s_free_param_printer(pr);
    EXPECT_EQ(text(), "<< /A 1 /B 2>>\n");
}

TEST_F(ParamPrinter, StringsTakeTheShorterForm) {
    // With no bytes the test is 0 < 0, which fails, so the hexadecimal form is taken unless the
    // flag forbids it.
    EXPECT_EQ(ps_string("", print_hex_not_ok), "()");
    EXPECT_EQ(ps_string("", 0), "<>");
    EXPECT_EQ(ps_string("plain text", 0), "(plain text)");
    // Five bytes with three escapes: 3 < 5 keeps the literal.
    EXPECT_EQ(ps_string("a(b)\\", 0), "(a\\(b\\)\\\\)");
    // Mostly binary: hexadecimal is shorter, unless forbidden.
    EXPECT_EQ(ps_string(std::string("\x01\xff\x80", 3), 0), "<01ff80>");
    EXPECT_EQ(ps_string(std::string("\x01\xff\x80", 3), print_hex_not_ok), "(\\001\\377\\200)");
    // Raw bytes allowed: only newline, return, parentheses and backslash are escaped.
    EXPECT_EQ(ps_string(std::string("\x01\n(\xff", 4), print_binary_ok), std::string("(\x01\\n\\(\xff)", 8));
    // Longer than the encoder's 100-byte buffer.
    std::string expect = "(";
    // 252 characters with the delimiters, so at least three rounds of 100.
    expect.append(250, 'q').append(")");
    EXPECT_EQ(ps_string(std::string(250, 'q'), 0), expect);
    expect = "<";
    // 120 zero bytes are 240 digits; the encoder breaks the line after each 64, giving three full
    // lines and 48 digits.
    for (int line = 0; line < 3; ++line) expect.append(64, '0').append("\n");
    expect.append(48, '0').append(">");
    EXPECT_EQ(ps_string(std::string(120, '\x00'), 0), expect);
}

TEST_F(ParamPrinter, EmptyStringWithNoData) {
    // The null pointer is tried with both encoders, since the choice between them is made before
    // the pointer is replaced.
    s_write_ps_string(&sink_, nullptr, 0, print_hex_not_ok);
    EXPECT_EQ(text(), "()");
    out_.clear();
    s_write_ps_string(&sink_, nullptr, 0, 0);
    EXPECT_EQ(text(), "<>");
}

// The printer has no nested lists: copying a list that holds a dictionary
// into it (or reaching one through a target) is a type error, not a call
// through an empty slot.
TEST_F(ParamPrinter, NestedListsAreATypeError) {
    // src and reader live on the stack, so they are released at the end but not freed.
    kq_c_param_list src{};
    kq_c_param_list_write(&src, env.mem());
    kq_param_collection d{};
    ASSERT_EQ(src.procs->begin_xmit_collection(&src, "Inner", &d, kq_param_collection_dict), 0);
    const int one = 1;
    ASSERT_EQ(param_write_int(d.list, "N", &one), 0);
    ASSERT_EQ(src.procs->end_xmit_collection(&src, "Inner", &d), 0);
    kq_c_param_list_read(&src);

    printer_param_list_t pr;
    s_init_param_printer(&pr, &param_printer_params_default, &sink_);
    EXPECT_EQ(param_list_copy(&pr, &src), kq_error_typecheck);
    kq_param_collection c{};
    // These wrappers turn the null slots of the printer into an error code.
    EXPECT_EQ(param_begin_xmit_collection(&pr, "X", &c, kq_param_collection_dict), kq_error_typecheck);
    EXPECT_EQ(param_end_xmit_collection(&pr, "X", &c), kq_error_typecheck);

    // A reading list whose target is the printer asks it for a missing key.
    kq_c_param_list reader{};
    kq_c_param_list_write(&reader, env.mem());
    kq_c_param_list_read(&reader);
    // A lookup that misses in reader is passed on to its target.
    reader.target = &pr;
    EXPECT_EQ(reader.procs->begin_xmit_collection(&reader, "Missing", &c, kq_param_collection_dict),
              kq_error_typecheck);
    kq_c_param_list_release(&reader);
    kq_c_param_list_release(&src);
}

TEST_F(ParamPrinter, PositionStreamCountsWhatIsWritten) {
    stream* s = nullptr;
    ASSERT_EQ(s_alloc_position_stream(&s, env.mem()), 0);
    const std::string text(1000, 'x');
    EXPECT_EQ(stream_write(s, text.data(), 1000), 1000u);
    EXPECT_EQ(stream_puts(s, "abc"), 0);
    // 1000 from the block plus 3 from abc; the terminator is not written.
    EXPECT_EQ(stell(s), 1003);
    // The position stream belongs to the caller, who frees it.
    kq_free_object(env.mem(), s, "test");
}

}  // namespace
}  // namespace corvane
