// Tests of the PDF writer's object model: serialisation byte for byte,
// dictionary and array rules, stream pieces and digests, comparison, the
// PDF/A size limits, indirect objects, the parameter-list writer, and a
// small document of written objects checked by qpdf.
#include "base/devices/pdf/cos.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/param/param_list.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Each case gets a device whose streams go to a temporary file and whose written objects land in a
// memory buffer. The usual round is to build an object, write it, take the text with output() and
// compare. Objects come from env.mem(), so a case must free whatever it builds that no other
// object owns.
class Cos : public testing::env_fixture {
public:
    kx_device_pdf pdev{};
    // One MiB, enough for the largest text written here. out holds a raw pointer to these bytes,
    // so the vector must not be resized while a case runs.
    std::vector<std::uint8_t> out_buf = std::vector<std::uint8_t>(1 << 20);
    stream out{};
    std::vector<cos_object_t*> extra;   // numbered objects a case owns besides its result

    // streams_file is opened as a stream because the cases hand its strm to s_close_filters as the
    // place to stop; xref_file is needed only as a file.
    void SetUp() override {
        pdev.memory = env.mem();
        pdev.output_memory = env.mem();
        ASSERT_EQ(pdf_open_temp_stream(&pdev, &pdev.streams_file), 0);
        ASSERT_EQ(pdf_open_temp_file(&pdev, &pdev.xref_file), 0);
        reset_output();
    }
    // Everything taken from env.mem() goes back before the base TearDown runs. ids_opened is set
    // only in some cases, hence the test for null.
    void TearDown() override {
        EXPECT_EQ(pdf_close_temp_file(&pdev, &pdev.streams_file, 0), 0);
        EXPECT_EQ(pdf_close_temp_file(&pdev, &pdev.xref_file, 0), 0);
        if (pdev.ids_opened) kq_free_object(pdev.output_memory, pdev.ids_opened, "pdf_ids_opened");
        env_fixture::TearDown();
    }
    // Restarts writing at the front of the buffer. Old bytes stay in it, which does no harm
    // because output() reads only up to the current position.
    void reset_output() {
        s_init(&out, nullptr);
        swrite_string(&out, out_buf.data(), static_cast<std::uint32_t>(out_buf.size()));
        pdev.output_stream = &out;
        // Indirect objects go aside: here into the same buffer.
        pdev.asides_file.strm = &out;
    }
    // Takes the text written since the last reset and rewinds, so each call returns only what is
    // new; a second call with no write between gives "".
    std::string output() {
        std::string s(reinterpret_cast<const char*>(out_buf.data()),
                      static_cast<std::size_t>(stell(&out)));
        reset_output();
        return s;
    }
    // The object's body as cos_write writes it.
    std::string written(const cos_object_t* pco, int* pcode = nullptr) {
        // Without pcode, a non-zero code fails the case here. With it the caller must check the
        // code, and still gets whatever was written before the failure.
        const int code = cos_write(pco, &pdev, 0);
        if (pcode) {
            *pcode = code;
        } else {
            EXPECT_EQ(code, 0);
        }
        return output();
    }
    // The caller owns the new object until it is put, unnumbered, into another one. A numbered
    // object stays the caller's to free.
    cos_dict_t* dict() { return cos_dict_alloc(&pdev, "test dict"); }
    cos_array_t* array() { return cos_array_alloc(&pdev, "test array"); }
    // A cast and no copy, so the text has to live as long as whatever keeps the pointer.
    static const std::uint8_t* U(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }
    // Leaves out the terminating zero and stops at the first one; data holding zero bytes needs
    // its size given another way.
    static std::uint32_t L(const char* s) { return static_cast<std::uint32_t>(std::strlen(s)); }
    // ASSERT_EQ returns only from this helper: a failed put marks the case as failed, but the case
    // itself runs on.
    void put(cos_dict_t* d, const char* key, const char* value) {
        ASSERT_EQ(cos_dict_put_string(d, U(key), L(key), U(value), L(value)), 0);
    }
};

// ---- Serialisation -------------------------------------------------------------------

struct cos_write_case {
    const char* name;
    // Returns an object that the loop writes and frees. Numbered objects it refers to must go into
    // extra, or they would leak.
    std::function<cos_object_t*(Cos*)> build;
    std::string expected;
};

TEST_F(Cos, ObjectsSerialiseByteForByte) {
    const std::vector<cos_write_case> cases = {
        {"empty array", [](Cos* t) { return t->array(); }, "[]"},
        {"empty dictionary", [](Cos* t) { return t->dict(); }, "<<>>"},
        {"index 5 only",
         [](Cos* t) {
             // Indexes 0 to 4 were never put and are written as null, so one element at index 5
             // gives five nulls and then 7.
             cos_array_t* a = t->array();
             cos_value_t v;
             EXPECT_EQ(cos_array_put(a, 5, cos_c_string_value(&v, "7")), 0);
             return a;
         },
         "[null\nnull\nnull\nnull\nnull\n7]"},
        {"a gap between two elements",
         [](Cos* t) {
             // Index 2 is put before index 0, yet the output runs by index: 1, null for the
             // missing 1, then 3.
             cos_array_t* a = t->array();
             cos_value_t v;
             EXPECT_EQ(cos_array_put(a, 2, cos_c_string_value(&v, "3")), 0);
             EXPECT_EQ(cos_array_put(a, 0, cos_c_string_value(&v, "1")), 0);
             return a;
         },
         "[1\nnull\n3]"},
        {"numbers added",
         [](Cos* t) {
             cos_array_t* a = t->array();
             EXPECT_EQ(cos_array_add_int(a, -4), 0);
             EXPECT_EQ(cos_array_add_real(a, 0.5), 0);
             // PDF numbers have no exponent form, so 1e-7 has to come out in fixed notation, here
             // with eight decimals.
             EXPECT_EQ(cos_array_add_real(a, 1e-7), 0);
             EXPECT_EQ(cos_array_add_c_string(a, "/N"), 0);
             return a;
         },
         "[-4\n0.5\n0.00000010\n/N]"},
        {"a key put twice keeps its first place and the last value",
         [](Cos* t) {
             // The second put of /A replaces the value where the entry stands; it is neither moved
             // behind /B nor written twice.
             cos_dict_t* d = t->dict();
             t->put(d, "/A", "1");
             t->put(d, "/B", "2");
             t->put(d, "/A", "3");
             return d;
         },
         "<</A 3\n/B 2>>"},
        {"blanks by value kind",
         [](Cos* t) {
             cos_dict_t* d = t->dict();
             // Strings, names and angle brackets start with a delimiter and follow the key
             // directly; numbers, words and references need the blank. An array given as text gets
             // a blank as well, unlike an array object in the next case.
             t->put(d, "/S", "(abc)");
             t->put(d, "/N", "/Name");
             t->put(d, "/H", "<414243>");
             t->put(d, "/D", "<</X 1>>");
             t->put(d, "/I", "12");
             t->put(d, "/T", "true");
             t->put(d, "/R", "3 0 R");
             t->put(d, "/A", "[1 2]");
             return d;
         },
         "<</S(abc)\n/N/Name\n/H<414243>\n/D<</X 1>>\n/I 12\n/T true\n/R 3 0 R\n/A [1 2]>>"},
        {"object values: direct arrays and dictionaries take no blank",
         [](Cos* t) {
             cos_dict_t* d = t->dict();
             cos_dict_t* page = t->dict();
             page->object_number = 5;   // owned elsewhere: freed by the test
             cos_array_t* kids = t->array();
             EXPECT_EQ(cos_array_add_object(kids, page), 0);
             EXPECT_EQ(cos_dict_put_c_key_object(d, "/Kids", kids), 0);
             // inner has no number, so it is written in place and freed along with d. page has
             // number 5, so each use of it becomes "5 0 R" and d does not own it.
             cos_dict_t* inner = t->dict();
             t->put(inner, "/X", "1");
             EXPECT_EQ(cos_dict_put_c_key_object(d, "/In", inner), 0);
             EXPECT_EQ(cos_dict_put_c_key_object(d, "/P", page), 0);
             cos_value_t v;
             // A resource value is written as a name made from the object number, 5 giving /R5,
             // rather than as a reference.
             EXPECT_EQ(cos_dict_put_c_key(d, "/F", cos_resource_value(&v, page)), 0);
             // Handed over only for freeing: the loop frees d first, then page, which d and kids
             // still point to.
             t->extra.push_back(page);
             return d;
         },
         "<</Kids[5 0 R]\n/In<</X 1>>\n/P 5 0 R\n/F/R5>>"},
        {"the page dictionary example",
         [](Cos* t) {
             cos_dict_t* d = t->dict();
             cos_dict_t* parent = t->dict();
             parent->object_number = 3;
             t->extra.push_back(parent);
             EXPECT_EQ(cos_dict_put_c_strings(d, "/Type", "/Page"), 0);
             EXPECT_EQ(cos_dict_put_c_key_object(d, "/Parent", parent), 0);
             // The floats become an unnumbered array inside the dictionary, and whole values are
             // written without a decimal point.
             const float box[4] = {0, 0, 612, 792};
             EXPECT_EQ(cos_dict_put_c_key_floats(d, "/MediaBox", box, 4), 0);
             return d;
         },
         "<</Type/Page\n/Parent 3 0 R\n/MediaBox[0\n0\n612\n792]>>"},
        {"names are escaped, the binary name form too",
         [](Cos* t) {
             cos_dict_t* d = t->dict();
             // The two zero bytes in front and the one at the end mark the binary form and are not
             // written. In the rest the blank becomes #20, giving /A#20b. The value does not begin
             // with '/' itself, and the expected text has a blank after the key.
             static const std::uint8_t bin[] = {0, 0, '/', 'A', ' ', 'b', 0};
             // In the key, '(' is 0x28 and ')' is 0x29, so /K(1) is written as /K#281#29: #28,
             // then the digit 1, then #29.
             EXPECT_EQ(cos_dict_put_c_key_string(d, "/K(1)", bin, sizeof bin), 0);
             EXPECT_EQ(cos_dict_put_c_key_bool(d, "/B", false), 0);
             EXPECT_EQ(cos_dict_put_c_key_real(d, "/R", 2.25), 0);
             return d;
         },
         "<</K#281#29 /A#20b\n/B false\n/R 2.25>>"},
    };
    for (const cos_write_case& c : cases) {
        cos_object_t* pco = c.build(this);
        EXPECT_EQ(written(pco), c.expected) << c.name;
        cos_free(pco, "test");
        // These come after pco, which may still refer to them. The list is emptied so that the
        // next case does not free them again.
        for (cos_object_t* e : extra) cos_free(e, "test");
        extra.clear();
    }
}

// The newline follows the closing bracket even when the object is empty.
// PdfaDictionaryLimitFollowsThePolicy relies on this to tell PDF/A output from normal output.
TEST_F(Cos, PdfaAddsANewlineAfterArraysAndDictionaries) {
    pdev.PDFA = 1;
    cos_array_t* a = array();
    cos_dict_t* d = dict();
    EXPECT_EQ(written(a), "[]\n");
    EXPECT_EQ(written(d), "<<>>\n");
    cos_free(a, "test");
    cos_free(d, "test");
}

TEST_F(Cos, AStreamWritesItsDictionaryLengthAndData) {
    cos_stream_t* s = cos_stream_alloc(&pdev, "test stream");
    // /Filter is only an entry here: the bytes added below are not deflated and are written as
    // they stand. /Length is worked out at writing time and follows the stored entries.
    ASSERT_EQ(cos_stream_put_c_strings(s, "/Filter", "/FlateDecode"), 0);
    std::string data(120, 'x');
    // A distinct first byte makes a lost or misplaced start of the data show up in the comparison.
    data[0] = 'A';
    ASSERT_EQ(cos_stream_add_bytes(s, U(data.c_str()), 60), 0);
    ASSERT_EQ(cos_stream_add_bytes(s, U(data.c_str() + 60), 60), 0);
    EXPECT_EQ(cos_stream_length(s), 120);
    EXPECT_EQ(written(s), "<</Filter/FlateDecode/Length 120>>stream\n" + data + "\nendstream\n");
    cos_free(s, "test");
}

// ---- Arrays and dictionaries ---------------------------------------------------------------

TEST_F(Cos, ArrayGrowthIsBoundedAndUnaddTakesOnlyTheLastAdded) {
    cos_array_t* a = array();
    cos_value_t v;
    // The figures fit a rule that an index may lie at most 65536 past the highest one so far,
    // counting an empty array as -1. So 65535 passes and 65536 does not; from 65535, index 131071
    // passes; from there 196609 is 65538 further and is refused.
    EXPECT_EQ(cos_array_put(a, 65536, cos_c_string_value(&v, "1")), -15);
    EXPECT_EQ(cos_array_put(a, -1, cos_c_string_value(&v, "1")), -15);
    // A refused put leaves the array as it was, here still without elements.
    EXPECT_EQ(a->elements, nullptr);
    EXPECT_EQ(cos_array_put(a, 65535, cos_c_string_value(&v, "1")), 0);
    EXPECT_EQ(cos_array_put(a, 65536 + 65535, cos_c_string_value(&v, "2")), 0);
    EXPECT_EQ(cos_array_put(a, 3 * 65536 + 1, cos_c_string_value(&v, "3")), -15);
    // The highest element was not added in sequence.
    EXPECT_EQ(cos_array_unadd(a, &v), -15);
    cos_free(a, "test");

    a = array();
    // An empty array has nothing to take back and gives the same code as an element not added in
    // sequence.
    EXPECT_EQ(cos_array_unadd(a, &v), -15);
    EXPECT_EQ(cos_array_add_int(a, 1), 0);
    EXPECT_EQ(cos_array_add_int(a, 2), 0);
    // The value passes to the caller, which must free it with cos_value_free; the array no longer
    // holds it.
    ASSERT_EQ(cos_array_unadd(a, &v), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.contents.chars.data),
                          v.contents.chars.size),
              "2");
    cos_value_free(&v, env.mem(), "test");
    std::int64_t index = -1;
    const cos_value_t* pv = nullptr;
    // One element is left: the walk reports index 0 and returns null because nothing follows.
    // Starting index at -1 shows that the call really set it.
    EXPECT_EQ(cos_array_element_next(cos_array_element_first(a), &index, &pv), nullptr);
    EXPECT_EQ(index, 0);
    cos_free(a, "test");
}

// Both dictionaries have /B. The target keeps its 3, the source's 2 is freed, and /A moves over
// and is written ahead of the target's own entry.
TEST_F(Cos, MoveAllKeepsTheTargetsKeysAndFreesTheRest) {
    cos_dict_t* to = dict();
    cos_dict_t* from = dict();
    put(from, "/A", "1");
    put(from, "/B", "2");
    put(to, "/B", "3");
    cos_dict_move_all(to, from);
    EXPECT_EQ(from->elements, nullptr);
    EXPECT_EQ(written(to), "<</A 1\n/B 3>>");
    cos_free(to, "test");
    // The move empties the source but does not free the dictionary itself.
    cos_free(from, "test");
}

TEST_F(Cos, FindForallAndDeleteObjects) {
    cos_dict_t* d = dict();
    put(d, "/A", "1");
    put(d, "/B", "(x)");
    ASSERT_NE(cos_dict_find_c_key(d, "/B"), nullptr);
    EXPECT_EQ(cos_dict_find_c_key(d, "/C"), nullptr);
    std::string keys;
    // The callback gets the key as pointer and length, so it appends n bytes instead of relying on
    // a terminator. Entries arrive in the order they were put.
    EXPECT_EQ(cos_dict_forall(d, &keys,
                              [](void* p, const std::uint8_t* k, std::uint32_t n,
                                 const cos_value_t*) {
                                  static_cast<std::string*>(p)->append(
                                      reinterpret_cast<const char*>(k), n);
                                  return 0;
                              }),
              0);
    EXPECT_EQ(keys, "/A/B");
    // A non-zero code from the callback becomes the result of the whole walk, so callers can pass
    // errors or a found mark through it.
    EXPECT_EQ(cos_dict_forall(d, nullptr,
                              [](void*, const std::uint8_t*, std::uint32_t, const cos_value_t*) {
                                  return 7;
                              }),
              7);
    cos_free(d, "test");

    // A named-object dictionary whose objects are numbered: delete makes
    // them direct, the second reference to one is cleared; all freed once.
    cos_dict_t* named = dict();
    cos_dict_t* obj = dict();
    obj->object_number = 9;
    put(obj, "/X", "1");
    EXPECT_EQ(cos_dict_put_c_key_object(named, "/One", obj), 0);
    EXPECT_EQ(cos_dict_put_c_key_object(named, "/Two", obj), 0);
    EXPECT_EQ(cos_dict_objects_delete(named), 0);
    // Number 0 makes obj a direct object, which named now owns. The case must therefore not free
    // it separately.
    EXPECT_EQ(obj->object_number, 0);
    cos_free(named, "test");   // the leak check sees obj freed exactly once
}

TEST_F(Cos, EqualityOfValuesArraysAndDictionaries) {
    cos_dict_t* a = dict();
    cos_dict_t* b = dict();
    put(a, "/A", "1");
    put(a, "/B", "2");
    put(b, "/B", "2");
    put(b, "/A", "1");
    cos_value_t va, vb;
    // The values only point at the dictionaries: the /C put into b below is seen through vb
    // without setting it again, and all four objects are still freed at the end.
    cos_object_value(&va, a);
    cos_object_value(&vb, b);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 1);   // order does not matter
    put(b, "/C", "3");
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 0);
    cos_array_t* x = array();
    cos_array_t* y = array();
    EXPECT_EQ(cos_array_add_int(x, 1), 0);
    EXPECT_EQ(cos_array_add_int(y, 1), 0);
    cos_object_value(&va, x);
    cos_object_value(&vb, y);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 1);
    EXPECT_EQ(cos_array_add_int(y, 2), 0);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 0);
    // Different kinds, constant versus owned strings.
    cos_value_t s1, s2;
    // Both texts are "1", but a constant string and an owned one are different kinds of value, and
    // the comparison does not look past the kind.
    cos_c_string_value(&s1, "1");
    cos_string_value(&s2, U("1"), 1);
    EXPECT_EQ(cos_value_equal(&s1, &s2, &pdev), 0);
    // va still stands for the array x, so this compares an array with a dictionary and gets 0, not
    // an error.
    cos_object_value(&vb, a);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 0);
    cos_free(a, "test");
    cos_free(b, "test");
    cos_free(x, "test");
    cos_free(y, "test");
}

// A generic object has no type yet. Writing or comparing it is an error, and cos_become gives it a
// type exactly once.
TEST_F(Cos, GenericObjectsBecomeOnceAndCannotBeWrittenOrCompared) {
    cos_object_t* g = cos_object_alloc(&pdev, "test");
    int code = 0;
    EXPECT_EQ(written(g, &code), "");
    EXPECT_EQ(code, -100);
    cos_value_t va, vb;
    cos_object_value(&va, g);
    cos_object_t* g2 = cos_object_alloc(&pdev, "test");
    cos_object_value(&vb, g2);
    // The comparison returns -100 here, so a caller must treat the result as a code and not as a
    // plain yes or no.
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), -100);
    EXPECT_EQ(cos_become(g, &cos_dict_procs), 0);
    // The second change is refused with -20 and leaves the object a working dictionary, as the
    // next line shows.
    EXPECT_EQ(cos_become(g, &cos_array_procs), -20);
    EXPECT_EQ(written(g), "<<>>");
    cos_free(g, "test");
    cos_free(g2, "test");
}

// ---- Streams ------------------------------------------------------------------------------

TEST_F(Cos, StreamPiecesMergeAndInterleavedDataComparesUnequal) {
    // In the streams file a takes bytes 0 to 5. Then b gets 6 to 8, c 9 to 11, and b again 12 to
    // 14. c exists only to split b's data.
    cos_stream_t* a = cos_stream_alloc(&pdev, "a");
    cos_stream_t* b = cos_stream_alloc(&pdev, "b");
    cos_stream_t* c = cos_stream_alloc(&pdev, "c");
    ASSERT_EQ(cos_stream_add_bytes(a, U("abc"), 3), 0);
    ASSERT_EQ(cos_stream_add_bytes(a, U("def"), 3), 0);
    ASSERT_NE(a->pieces, nullptr);
    EXPECT_EQ(a->pieces->next, nullptr);   // adjacent appends merged
    EXPECT_EQ(a->pieces->size, 6u);
    // b receives the same bytes in two pieces with c's data between them.
    ASSERT_EQ(cos_stream_add_bytes(b, U("abc"), 3), 0);
    ASSERT_EQ(cos_stream_add_bytes(c, U("XYZ"), 3), 0);
    ASSERT_EQ(cos_stream_add_bytes(b, U("def"), 3), 0);
    ASSERT_NE(b->pieces->next, nullptr);
    cos_value_t va, vb;
    cos_object_value(&va, a);
    cos_object_value(&vb, b);
    // The data is the same, but b's is not contiguous in the file, and the answer is "not equal".
    // A 0 for such streams therefore does not prove that their contents differ.
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 0);
    // Written out, both hold the same data in order.
    EXPECT_EQ(written(b), "<</Length 6>>stream\nabcdef\nendstream\n");
    EXPECT_EQ(written(a), "<</Length 6>>stream\nabcdef\nendstream\n");
    // The same single piece again compares equal.
    cos_stream_t* d = cos_stream_alloc(&pdev, "d");
    // d gets its six bytes in one append, so it has one piece of 6 bytes just like the merged
    // piece of a.
    ASSERT_EQ(cos_stream_add_bytes(d, U("abcdef"), 6), 0);
    cos_object_value(&vb, d);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 1);
    // A dictionary difference decides before the data.
    ASSERT_EQ(cos_stream_put_c_strings(d, "/Filter", "/FlateDecode"), 0);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 0);
    for (cos_stream_t* s : {a, b, c, d}) cos_free(s, "test");
}

TEST_F(Cos, ReleasePiecesGivesBackOnlyTrailingSpace) {
    cos_stream_t* a = cos_stream_alloc(&pdev, "a");
    cos_stream_t* b = cos_stream_alloc(&pdev, "b");
    // a holds bytes 0 to 9 of the streams file and b holds 10 and 11, so only b's data lies at the
    // end.
    ASSERT_EQ(cos_stream_add_bytes(a, U("0123456789"), 10), 0);
    ASSERT_EQ(cos_stream_add_bytes(b, U("bb"), 2), 0);
    // a's piece is followed by b's data: nothing is released.
    ASSERT_EQ(cos_stream_release_pieces(a), 0);
    EXPECT_EQ(cos_stream_length(a), 10);
    EXPECT_EQ(pdf_streams_position(&pdev), 12);
    // b's piece ends the file: released, and the space is written again.
    ASSERT_EQ(cos_stream_release_pieces(b), 0);
    EXPECT_EQ(cos_stream_length(b), 0);
    EXPECT_EQ(b->pieces, nullptr);
    EXPECT_EQ(pdf_streams_position(&pdev), 10);
    ASSERT_EQ(cos_stream_add_bytes(b, U("cc"), 2), 0);
    ASSERT_NE(b->pieces, nullptr);
    EXPECT_EQ(b->pieces->position, 10);
    // b is written again at position 10, over its old bytes; the write of a below shows that the
    // rewinding did not touch what lies before it.
    EXPECT_EQ(written(b), "<</Length 2>>stream\ncc\nendstream\n");
    EXPECT_EQ(written(a), "<</Length 10>>stream\n0123456789\nendstream\n");
    cos_free(a, "test");
    cos_free(b, "test");
}

TEST_F(Cos, StreamsWrittenThroughWriteStreamsCompareByTheirDigests) {
    cos_stream_t* a = cos_stream_alloc(&pdev, "a");
    cos_stream_t* b = cos_stream_alloc(&pdev, "b");
    // Data put into a write stream goes on to the streams file as a piece of the cos stream and is
    // also taken into its digest.
    stream* wa = cos_write_stream_alloc(a, &pdev, "test write stream");
    stream* wb = cos_write_stream_alloc(b, &pdev, "test write stream");
    ASSERT_NE(wa, nullptr);
    ASSERT_NE(wb, nullptr);
    // From the top of a filter chain one can get back to the cos stream being filled, or to the
    // write stream itself. Here the chain is the write stream alone, so the second call returns
    // its own argument.
    EXPECT_EQ(cos_stream_from_pipeline(wa), a);
    EXPECT_EQ(cos_write_stream_from_pipeline(wb), wb);
    // Interleaved writes of more than one buffer each.
    std::string data;
    for (int i = 0; i < 1500; ++i) data += static_cast<char>('a' + i % 26);
    std::uint32_t n = 0;
    // 1500 bytes go out as 700, 700 and 100, in turn to a and b, so the data of the two streams
    // can be interleaved in the file.
    for (std::size_t off = 0; off < data.size(); off += 700) {
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(700, data.size() - off));
        sputs(wa, U(data.c_str() + off), len, &n);
        sputs(wb, U(data.c_str() + off), len, &n);
    }
    // s_close_filters takes the address of the pointer, so a copy is passed. Closing stops at
    // streams_file.strm, which must stay open for b and everything after it. The digest is ready
    // only once the write stream is closed.
    stream* top = wa;
    ASSERT_EQ(s_close_filters(&top, pdev.streams_file.strm), 0);
    top = wb;
    ASSERT_EQ(s_close_filters(&top, pdev.streams_file.strm), 0);
    EXPECT_TRUE(a->digest_valid);
    EXPECT_EQ(cos_stream_length(a), 1500);
    // The digests decide without reading the file: pieces pointing nowhere
    // do not matter.
    for (cos_stream_piece_t* p = b->pieces; p; p = p->next) p->position += 1 << 30;
    cos_value_t va, vb;
    cos_object_value(&va, a);
    cos_object_value(&vb, b);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), 1);
    // A stream whose digest must be computed and cannot be read: an error,
    // never "equal".
    cos_stream_t* c = cos_stream_alloc(&pdev, "c");
    // Bytes added directly do not pass through a write stream, so the digest has to be computed
    // from the file, and the moved position makes that read fail with -12.
    ASSERT_EQ(cos_stream_add_bytes(c, U("xyz"), 3), 0);
    c->pieces->position += 1 << 30;
    cos_object_value(&vb, c);
    EXPECT_EQ(cos_value_equal(&va, &vb, &pdev), -12);
    // a's data as written.
    const std::string body = written(a);
    EXPECT_EQ(body, "<</Length 1500>>stream\n" + data + "\nendstream\n");
    for (cos_stream_t* s : {a, b, c}) cos_free(s, "test");
}

TEST_F(Cos, AStreamStillFedByAFilterChainIsClosedFirst) {
    cos_stream_t* a = cos_stream_alloc(&pdev, "a");
    // feeding_stream tells cos_write that data may still be on its way, since the five bytes below
    // can sit in the write stream's buffer. Without closing it first, /Length could be worked out
    // too early.
    a->feeding_stream = cos_write_stream_alloc(a, &pdev, "test write stream");
    ASSERT_NE(a->feeding_stream, nullptr);
    std::uint32_t n = 0;
    sputs(a->feeding_stream, U("hello"), 5, &n);
    EXPECT_EQ(written(a), "<</Length 5>>stream\nhello\nendstream\n");
    // Closing the chain ends the write stream, so the pointer has to be cleared; otherwise a later
    // write or free would use a dead stream.
    EXPECT_EQ(a->feeding_stream, nullptr);
    EXPECT_TRUE(a->digest_valid);
    cos_free(a, "test");
}

TEST_F(Cos, StreamContentsAreCopiedFromAReadableStream) {
    cos_stream_t* a = cos_stream_alloc(&pdev, "a");
    std::string data;
    for (int i = 0; i < 450; ++i) data += static_cast<char>('0' + i % 10);
    stream in;
    s_init(&in, nullptr);
    // The stream reads straight from data, which must stay unchanged until the copy is done.
    sread_string(&in, U(data.c_str()), static_cast<std::uint32_t>(data.size()));
    std::uint8_t skip[10];
    std::uint32_t n = 0;
    sgets(&in, skip, 10, &n);   // the whole stream is taken, from its start
    // Ten bytes were already read, yet the length below is the full 450 and not 440: the copy goes
    // back to the start of the source.
    ASSERT_EQ(cos_stream_add_stream_contents(a, &in), 0);
    EXPECT_EQ(cos_stream_length(a), 450);
    EXPECT_EQ(written(a), "<</Length 450>>stream\n" + data + "\nendstream\n");
    cos_free(a, "test");
}

// ---- PDF/A limits ---------------------------------------------------------------------------

TEST_F(Cos, PdfaDictionaryLimitFollowsThePolicy) {
    // The policy decides what one entry too many means. 0, 1 and the unknown value 7 give up PDF/A
    // and go on with code 0, each with its own message; 2 fails with -13.
    struct policy_case {
        int policy;
        int code;
        const char* message;
    };
    const policy_case cases[] = {
        {0, 0, "Too many entries in dictionary,\n max 4095 in PDF/A, reverting to normal PDF output\n"},
        {1, 0,
         "Too many entries in dictionary,\n max 4095 in PDF/A. Cannot simply elide dictionary, "
         "reverting to normal output\n"},
        {2, -13, "Too many entries in dictionary,\n max 4095 in PDF/A. aborting conversion\n"},
        {7, 0,
         "Too many entries in dictionary,\n max 4095 in PDF/A. Unrecognised "
         "PDFACompatibilityLevel,\nreverting to normal PDF output\n"},
    };
    for (const policy_case& c : cases) {
        std::vector<std::string> keys;
        cos_dict_t* big = dict();
        for (int i = 0; i < 4096; ++i) {
            keys.push_back("/K" + std::to_string(i));
            cos_value_t one;
            ASSERT_EQ(cos_dict_put(big, U(keys.back().c_str()), L(keys.back().c_str()),
                                   cos_c_string_value(&one, "1")),
                      0);
        }
        // 4095 entries pass.
        cos_value_t last;
        // Set again for each policy, because an earlier case that reverted has cleared PDFA and
        // set pdfax_abandoned.
        pdev.PDFA = 1;
        pdev.pdfax_abandoned = 0;
        pdev.PDFACompatibilityPolicy = c.policy;
        // Removes earlier messages, since the dictionary within the limit must leave the error
        // text empty.
        env.clear_output();
        cos_dict_t* small = dict();
        // Uses the first 4095 of the same keys, so the two dictionaries differ only by the last
        // entry.
        for (int i = 0; i < 4095; ++i)
            ASSERT_EQ(cos_dict_put(small, U(keys[i].c_str()), L(keys[i].c_str()),
                                   cos_c_string_value(&last, "1")),
                      0);
        int code = 0;
        written(small, &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(env.err(), "");
        // The limit is inclusive: at exactly 4095 entries the device stays in PDF/A mode and
        // nothing is reported.
        EXPECT_EQ(pdev.PDFA, 1);
        // The 4096th entry triggers the policy.
        const std::string text = written(big, &code);
        EXPECT_EQ(code, c.code) << c.policy;
        EXPECT_NE(env.err().find(c.message), std::string::npos) << c.policy << ": " << env.err();
        if (c.code == 0) {
            EXPECT_EQ(pdev.PDFA, 0);
            EXPECT_EQ(pdev.pdfax_abandoned, 1);
            // The check comes early enough to affect the same dictionary: PDFA is already 0 at its
            // end, so the text ends in '>' and not in a newline.
            EXPECT_EQ(text.back(), '>');   // no PDF/A newline once given up
        }
        env.clear_output();
        cos_free(big, "test");
        cos_free(small, "test");
    }
}

TEST_F(Cos, PdfaArrayLimitIs8191) {
    pdev.PDFA = 1;
    // Policy 2 turns exceeding the limit into an error code, which the case can test directly.
    pdev.PDFACompatibilityPolicy = 2;
    cos_array_t* a = array();
    for (int i = 0; i < 8191; ++i) ASSERT_EQ(cos_array_add_c_string(a, "0"), 0);
    int code = 0;
    written(a, &code);
    EXPECT_EQ(code, 0);
    // The 8192nd element. The earlier write did not change the array, so it can be extended and
    // written again.
    ASSERT_EQ(cos_array_add_c_string(a, "0"), 0);
    written(a, &code);
    EXPECT_EQ(code, -13);
    EXPECT_NE(env.err().find("Too many entries in array,\n max 8191 in PDF/A. aborting conversion\n"),
              std::string::npos);
    env.clear_output();
    cos_free(a, "test");
}

// ---- Indirect objects -----------------------------------------------------------------------

TEST_F(Cos, WriteObjectRefusesUnnumberedAndWrittenObjects) {
    cos_dict_t* d = dict();
    put(d, "/A", "1");
    // Number 0 means a direct object, which cannot be written as an indirect one.
    EXPECT_EQ(cos_write_object(d, &pdev, 5), -100);
    d->object_number = 4;
    EXPECT_EQ(cos_write_object(d, &pdev, 5), 0);
    EXPECT_EQ(output(), "4 0 obj\n<</A 1>>endobj\n");
    // The first write marked d as written. A second would put two objects numbered 4 into the
    // document, so it is refused.
    EXPECT_EQ(cos_write_object(d, &pdev, 5), -100);
    // objects_write writes each numbered, unwritten object a dictionary
    // refers to, once.
    cos_dict_t* res = dict();
    cos_dict_t* x = dict();
    x->object_number = 6;
    EXPECT_EQ(cos_dict_put_c_key_object(res, "/X", x), 0);
    EXPECT_EQ(cos_dict_put_c_key_object(res, "/D", d), 0);
    // x has number 6 and is still unwritten, so it comes out. d was written above and is passed
    // over without the -100 that a direct call gives.
    EXPECT_EQ(cos_dict_objects_write(res, &pdev), 0);
    EXPECT_EQ(output(), "6 0 obj\n<<>>endobj\n");
    EXPECT_EQ(cos_dict_objects_write(res, &pdev), 0);
    EXPECT_EQ(output(), "");
    // res only refers to the numbered objects and does not free them, so d and x are freed on
    // their own.
    cos_free(res, "test");
    cos_free(d, "test");
    cos_free(x, "test");
}

// ---- Encryption hook -----------------------------------------------------------------------------

int cos_test_encrypt_init(kx_device_pdf*, std::int64_t object_number, stream_arcfour_state* st) {
    const std::uint8_t key[3] = {'k', 'y', static_cast<std::uint8_t>(object_number)};
    return s_arcfour_set_key(st, key, 3);
}

// A stream kept in memory: its bytes never touch the streams file, it
// compares with a file-backed stream by content, writes and enciphers its
// bytes like one, and empties on release.
TEST_F(Cos, AStreamKeptInMemoryBehavesLikeOneInTheStreamsFile) {
    cos_stream_t* mem_stream = cos_stream_alloc(&pdev, "m");
    cos_stream_t* file_stream = cos_stream_alloc(&pdev, "f");
    // Has to come before any data arrives; further down the same call on a filled, file-backed
    // stream gives -20.
    ASSERT_EQ(cos_stream_keep_in_memory(mem_stream), 0);
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('A' + i % 23);
    // Measured before the write streams exist, so that the difference later counts only what this
    // case added to the file.
    const std::int64_t file_before = pdf_streams_position(&pdev);
    stream* wm = cos_write_stream_alloc(mem_stream, &pdev, "test write stream");
    stream* wf = cos_write_stream_alloc(file_stream, &pdev, "test write stream");
    ASSERT_NE(wm, nullptr);
    ASSERT_NE(wf, nullptr);
    std::uint32_t n = 0;
    // Four writes of 700 and one of 200 go to each stream, the same bytes to both.
    for (std::size_t off = 0; off < data.size(); off += 700) {
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(700, data.size() - off));
        sputs(wm, U(data.c_str() + off), len, &n);
        sputs(wf, U(data.c_str() + off), len, &n);
    }
    stream* top = wm;
    ASSERT_EQ(s_close_filters(&top, pdev.streams_file.strm), 0);
    top = wf;
    ASSERT_EQ(s_close_filters(&top, pdev.streams_file.strm), 0);
    EXPECT_EQ(pdf_streams_position(&pdev) - file_before, 3000);   // the file-backed one only
    EXPECT_EQ(mem_stream->pieces, nullptr);
    EXPECT_EQ(cos_stream_length(mem_stream), 3000);
    // Equal by content, digest kept or computed afresh.
    cos_value_t vm, vf;
    cos_object_value(&vm, mem_stream);
    cos_object_value(&vf, file_stream);
    EXPECT_EQ(cos_value_equal(&vm, &vf, &pdev), 1);
    // Clearing both flags drops the digests kept from writing, so they are computed again, one
    // from memory and one from the file, and still have to agree.
    mem_stream->digest_valid = 0;
    file_stream->digest_valid = 0;
    EXPECT_EQ(cos_value_equal(&vm, &vf, &pdev), 1);
    EXPECT_EQ(written(mem_stream), "<</Length 3000>>stream\n" + data + "\nendstream\n");
    // Data added directly; a raw claim on the streams file's last bytes
    // and a late switch to memory are refused.
    ASSERT_EQ(cos_stream_add_bytes(mem_stream, U("xyz"), 3), 0);
    EXPECT_EQ(cos_stream_length(mem_stream), 3003);
    EXPECT_EQ(cos_stream_add(mem_stream, 3), -20);
    EXPECT_EQ(cos_stream_keep_in_memory(file_stream), -20);
    // Enciphered like a file-backed stream.
    pdev.KeyLength = 40;
    pdev.encrypt_init = cos_test_encrypt_init;
    // The number goes into the key, so it must match the 9 used for the expected bytes. cos_write
    // still writes the body and not a reference.
    mem_stream->object_number = 9;
    std::string expected = data + "xyz";
    stream_arcfour_state rc4;
    ASSERT_EQ(cos_test_encrypt_init(&pdev, 9, &rc4), 0);
    // Enciphers all 3003 bytes in one run. The writer must give the same bytes, so if it works in
    // chunks it has to carry the cipher state across them and not restart it.
    s_arcfour_process_buffer(&rc4, reinterpret_cast<std::uint8_t*>(expected.data()), 3003);
    EXPECT_EQ(written(mem_stream), "<</Length 3003>>stream\n" + expected + "\nendstream\n");
    // Back to clear text, so that the last comparison can use plain "ok".
    pdev.KeyLength = 0;
    // Released: empty, and still usable.
    ASSERT_EQ(cos_stream_release_pieces(mem_stream), 0);
    EXPECT_EQ(cos_stream_length(mem_stream), 0);
    ASSERT_EQ(cos_stream_add_bytes(mem_stream, U("ok"), 2), 0);
    EXPECT_EQ(written(mem_stream), "<</Length 2>>stream\nok\nendstream\n");
    cos_free(mem_stream, "test");
    cos_free(file_stream, "test");
}

TEST_F(Cos, EncryptionGoesThroughTheHookAndNeverFallsBackToClearText) {
    pdev.KeyLength = 40;
    cos_stream_t* st = cos_stream_alloc(&pdev, "s");
    st->object_number = 7;
    ASSERT_EQ(cos_stream_add_bytes(st, U("secret data"), 11), 0);
    // No hook: refused, nothing of the data written.
    int code = 0;
    const std::string refused = written(st, &code);
    // A missing hook is an error and not a reason to write plain data. The text is checked as
    // well, because something may already have been written before the failure.
    EXPECT_EQ(code, -100);
    EXPECT_EQ(refused.find("secret"), std::string::npos);
    // With the hook, the data is enciphered with the object's key.
    pdev.encrypt_init = cos_test_encrypt_init;
    std::uint8_t expected[11];
    std::memcpy(expected, "secret data", 11);
    // RC4 is a stream cipher, so 11 bytes stay 11 and /Length is the same as without encryption.
    stream_arcfour_state rc4;
    ASSERT_EQ(cos_test_encrypt_init(&pdev, 7, &rc4), 0);
    s_arcfour_process_buffer(&rc4, expected, 11);
    EXPECT_EQ(written(st), "<</Length 11>>stream\n" +
                               std::string(reinterpret_cast<const char*>(expected), 11) +
                               "\nendstream\n");
    cos_free(st, "test");

    // Literal strings: the NoEncrypt key's value is exempt; any other
    // literal string of the object is not written in the clear.
    pdev.NoEncrypt = {U("/Plain"), 6, 0};
    cos_dict_t* d = dict();
    d->object_number = 8;
    put(d, "/Plain", "(visible)");
    put(d, "/N", "12");
    // Writes the entries alone, each followed by a newline, without the enclosing angle brackets.
    // 12 is not a string and stays readable although encryption is on.
    ASSERT_EQ(cos_dict_elements_write(d, &pdev), 0);
    EXPECT_EQ(output(), "/Plain(visible)\n/N 12\n");
    put(d, "/Hidden", "(secret)");
    ASSERT_EQ(cos_dict_elements_write(d, &pdev), 0);
    // This local out hides the fixture's stream of the same name for the rest of the case;
    // output() still uses the member.
    std::string out = output();
    // The key and the opening parenthesis stay readable, only the string's contents are
    // enciphered. Its bytes are not compared here, just the absence of the clear text.
    EXPECT_NE(out.find("/Hidden("), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    // Without the hook the string is refused, not written in the clear.
    pdev.encrypt_init = nullptr;
    // /Plain needs no hook, but /Hidden does, and that one entry makes the whole call fail.
    EXPECT_EQ(cos_dict_elements_write(d, &pdev), -100);
    EXPECT_EQ(output().find("secret"), std::string::npos);
    cos_free(d, "test");
}

// ---- Parameter-list writer ---------------------------------------------------------------------

TEST_F(Cos, ParameterListWritesBecomeEntries) {
    cos_dict_t* d = dict();
    cos_param_list_writer w;
    ASSERT_EQ(cos_param_list_writer_init(&w, d, 0), 0);
    const int ints[3] = {1, 2, 3};
    const kq_param_int_array ia{ints, 3, 0};
    EXPECT_EQ(param_write_int_array(&w, "Ints", &ia), 0);
    const bool yes = true;
    EXPECT_EQ(param_write_bool(&w, "Flag", &yes), 0);
    const int five = 5;
    EXPECT_EQ(param_write_int(&w, "N", &five), 0);
    const kq_param_string name{U("Foo"), 3, 0};
    EXPECT_EQ(param_write_name(&w, "Name", &name), 0);
    const kq_param_string str{U("a b"), 3, 0};
    EXPECT_EQ(param_write_string(&w, "Str", &str), 0);
    const kq_param_string strs[1] = {str};
    const kq_param_string_array sa{strs, 1, 0};
    // Arrays of strings have no form here and are refused with -20.
    EXPECT_EQ(param_write_string_array(&w, "Strs", &sa), -20);
    // A key of 100 characters is too long for the writer and gives -13. The text below shows that
    // neither refused call left an entry behind.
    EXPECT_EQ(param_write_int(&w, std::string(100, 'k').c_str(), &five), -13);
    EXPECT_EQ(written(d), "<</Ints[1\n2\n3]\n/Flag true\n/N 5\n/Name/Foo\n/Str(a b)>>");
    cos_free(d, "test");
}

// Values printed short and long alike: around the length at which the
// writer stops printing into its own area and measures first.
TEST_F(Cos, ParameterValuesOfAnyLengthAreWrittenWhole) {
    // The parentheses add two, so 123 to 128 characters print as 125 to 130. The lengths thus step
    // over 128 one by one, while 1 and 5000 lie far on either side.
    for (const std::size_t n : {1u, 120u, 123u, 124u, 125u, 126u, 127u, 128u, 300u, 5000u}) {
        cos_dict_t* d = dict();
        cos_param_list_writer w;
        ASSERT_EQ(cos_param_list_writer_init(&w, d, 0), 0);
        std::string text(n, 'v');
        // Every seventh character changes, with 'a' at 0, 'h' at 7 and 'o' at 14, so a cut,
        // repeated or shifted stretch cannot pass as equal.
        for (std::size_t i = 0; i < n; i += 7) text[i] = static_cast<char>('a' + i % 26);
        const kq_param_string str{U(text.c_str()), static_cast<std::uint32_t>(n), 0};
        EXPECT_EQ(param_write_string(&w, "S", &str), 0);
        EXPECT_EQ(written(d), "<</S(" + text + ")>>") << "length " << n;
        cos_free(d, "test");
    }
}

// ---- Oracle: a small document checked by qpdf ------------------------------------------------------

std::string cos_run(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = ::pclose(p);
        out += "\nexit=" + std::to_string(rc);
    }
    return out;
}

TEST_F(Cos, WrittenObjectsMakeADocumentQpdfAccepts) {
    // Without the tool there is nothing to check against, so the case is skipped and not failed.
    if (std::system("qpdf --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf not installed";
    std::string doc = "%PDF-1.4\n";
    // Indexed by object number. Entry 0 belongs to the free entry of the cross-reference table and
    // is never filled from here.
    std::vector<std::size_t> offsets(6, 0);
    const auto emit = [&](cos_object_t* pco) {
        // Taken before the text is added, because the table must give the position of the "N 0
        // obj" line itself.
        offsets[static_cast<std::size_t>(pco->object_number)] = doc.size();
        EXPECT_EQ(cos_write_object(pco, &pdev, 5), 0);
        doc += output();
        doc += "\n";
    };
    cos_dict_t* catalog = dict();
    cos_dict_t* pages = dict();
    cos_dict_t* page = dict();
    cos_stream_t* contents = cos_stream_alloc(&pdev, "contents");
    cos_dict_t* info = dict();
    // Numbers are given before the objects are linked and written. pages and page refer to each
    // other; as direct objects each would have to be written inside the other without end.
    catalog->object_number = 1;
    pages->object_number = 2;
    page->object_number = 3;
    contents->object_number = 4;
    info->object_number = 5;
    ASSERT_EQ(cos_dict_put_c_strings(catalog, "/Type", "/Catalog"), 0);
    ASSERT_EQ(cos_dict_put_c_key_object(catalog, "/Pages", pages), 0);
    ASSERT_EQ(cos_dict_put_c_strings(pages, "/Type", "/Pages"), 0);
    // kids keeps number 0, so it is written inside pages and freed with it; it needs no offset.
    cos_array_t* kids = array();
    ASSERT_EQ(cos_array_add_object(kids, page), 0);
    ASSERT_EQ(cos_dict_put_c_key_object(pages, "/Kids", kids), 0);
    ASSERT_EQ(cos_dict_put_c_key_int(pages, "/Count", 1), 0);
    ASSERT_EQ(cos_dict_put_c_strings(page, "/Type", "/Page"), 0);
    ASSERT_EQ(cos_dict_put_c_key_object(page, "/Parent", pages), 0);
    const float box[4] = {0, 0, 612, 792};
    ASSERT_EQ(cos_dict_put_c_key_floats(page, "/MediaBox", box, 4), 0);
    ASSERT_EQ(cos_dict_put_c_key_object(page, "/Contents", contents), 0);
    const char* ops = "0 0 1 rg 10 10 100 50 re f\n";
    stream* w = cos_write_stream_alloc(contents, &pdev, "contents writer");
    ASSERT_NE(w, nullptr);
    std::uint32_t n = 0;
    sputs(w, U(ops), L(ops), &n);
    stream* top = w;
    // Has to happen before contents is written, so that buffered bytes reach the stream and are
    // counted in /Length.
    ASSERT_EQ(s_close_filters(&top, pdev.streams_file.strm), 0);
    // The value is already PDF syntax, with parentheses and escapes included, and must come back
    // from qpdf in the same form.
    ASSERT_EQ(cos_dict_put_string_copy(info, "/Title", "(Object model \\(test\\))"), 0);
    ASSERT_EQ(cos_dict_put_c_key_real(info, "/Ratio", 0.125), 0);
    ASSERT_EQ(cos_dict_put_c_key_bool(info, "/Flag", true), 0);
    for (cos_object_t* o : {catalog, pages, page, contents, info}) emit(o);
    // The position for startxref, taken before the table is added.
    const std::size_t xref = doc.size();
    // Six entries, 0 to 5. Entry 0 is the head of the free list and has generation 65535.
    doc += "xref\n0 6\n0000000000 65535 f \n";
    for (int i = 1; i <= 5; ++i) {
        char line[32];
        // Each entry must be exactly 20 bytes, as readers find them by counting: 10 digits, a
        // blank, 5 digits, a blank, 'n', a blank and the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[static_cast<std::size_t>(i)]);
        doc += line;
    }
    doc += "trailer\n<</Size 6/Root 1 0 R/Info 5 0 R>>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    // The process number keeps test runs going on at the same time from overwriting each other's
    // file.
    const std::string name =
        ::testing::TempDir() + "cos_test_" + std::to_string(::getpid()) + ".pdf";
    {
        // Binary mode keeps the recorded offsets true, and the enclosing block closes the file, so
        // it is complete on disk before qpdf opens it.
        std::ofstream f(name, std::ios::binary);
        f << doc;
    }
    const std::string check = cos_run("qpdf --check '" + name + "' 2>&1");
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_NE(check.find("exit=0"), std::string::npos) << check;
    const std::string info_text = cos_run("qpdf --show-object=5 '" + name + "' 2>&1");
    EXPECT_NE(info_text.find("/Title (Object model \\(test\\))"), std::string::npos) << info_text;
    EXPECT_NE(info_text.find("/Ratio"), std::string::npos) << info_text;
    // Looks for the digits only, so it does not matter whether a zero stands before the decimal
    // point.
    EXPECT_NE(info_text.find("125"), std::string::npos) << info_text;
    const std::string page_text = cos_run("qpdf --show-object=3 '" + name + "' 2>&1");
    EXPECT_NE(page_text.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos) << page_text;
    const std::string data = cos_run("qpdf --show-object=4 --raw-stream-data '" + name + "' 2>&1");
    // contents has no filter, so its raw data is the operators themselves. Only the front is
    // compared, since cos_run adds the status line after it.
    EXPECT_EQ(data.substr(0, std::strlen(ops)), ops);
    std::remove(name.c_str());
    // The objects refer to each other: release them all before any is freed.
    for (cos_object_t* o : {catalog, pages, page, contents, info}) cos_release(o, "test");
    // What the objects held is gone by now, so this pass gives back just the objects themselves
    // and follows no references.
    for (cos_object_t* o : {catalog, pages, page, contents, info})
        kq_free_object(env.mem(), o, "test");
}

}  // namespace
}  // namespace corvane
