/*
 * Exercises typed parameter lists through the in-memory list kind, with a settings record standing
 * for a caller's item table. A test typically stores values with the param_write functions or the
 * procedure slots, switches the same list object with kq_c_param_list_read, and reads the values
 * back. That switch is needed because one xmit_typed slot serves both directions and the installed
 * procedures decide which. Result codes matter as much as values: 0 is found, 1 is absent,
 * negative is an error. Lists that a test creates besides the fixture's own are released by that
 * test.
 */
#include "base/param/c_param_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/memory/heap.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// Borrows the bytes of s without copying; size leaves out the terminator. The default persistent
// of 1 suits literals, which outlive the list. Pass 0 for a buffer that may change or die,
// otherwise a list may keep the bare pointer.
kq_param_string pstr(const char *s, int persistent = 1)
{
    return {reinterpret_cast<const std::uint8_t *>(s), static_cast<std::uint32_t>(std::strlen(s)),
            persistent};
}

// Builds the string from data and size, because a kq_param_string carries its length and need not
// be terminated.
std::string str(const kq_param_string &s)
{
    return std::string(reinterpret_cast<const char *>(s.data), s.size);
}

// A list written through the in-memory list, released at the end.
class ParamList : public env_fixture {
protected:
    void SetUp() override { kq_c_param_list_write(&list, env.mem()); }
    // The list holds memory from env, so it is released before the base class tears env down.
    // NestedCollections has already released it by then, so the release must also work on an
    // emptied list.
    void TearDown() override
    {
        kq_c_param_list_release(&list);
        env_fixture::TearDown();
    }
    kq_param_list *pl() { return &list; }
    kq_c_param_list list{};
};

// One stored value read back through every typed reader.
TEST_F(ParamList, CoercionTable)
{
    int i5 = 5;
    // 2147483648 is one more than the largest 32-bit int, so it can be read as long or float but
    // not as int; -42 fits all three.
    std::int64_t big = 2147483648LL, small_long = -42;
    float f = 2.5f;
    bool t = true;
    kq_param_string s = pstr("abc");
    int ints[] = {1, -2, 3};
    kq_param_string elts[] = {pstr("x"), pstr("yz")};
    kq_param_string_array sa = {elts, 2, 1};
    param_write_int(pl(), "int", &i5);
    param_write_long(pl(), "long", &big);
    param_write_long(pl(), "smalllong", &small_long);
    param_write_float(pl(), "float", &f);
    param_write_bool(pl(), "bool", &t);
    param_write_string(pl(), "string", &s);
    param_write_name(pl(), "name", &s);
    param_write_int_values(pl(), "ints", ints, 3, 1);
    param_write_string_array(pl(), "strings", &sa);
    param_write_name_array(pl(), "names", &sa);
    param_write_null(pl(), "null");
    kq_c_param_list_read(&list);

    // The order must match the columns of the table below, since the loop casts a column number
    // straight to a Reader.
    enum Reader { R_NULL, R_BOOL, R_INT, R_LONG, R_FLOAT, R_STRING, R_NAME, R_INTS, R_FLOATS,
                  R_STRINGS, R_NAMES };
    // Returns only the result code. The outputs stay uninitialised and are never looked at, which
    // lets one lambda serve every reader.
    auto read = [&](const char *key, Reader r) -> int {
        bool b;
        int iv;
        std::int64_t lv;
        float fv;
        kq_param_string sv;
        kq_param_int_array ia;
        kq_param_float_array fa;
        kq_param_string_array sav;
        switch (r) {
        case R_NULL: return param_read_null(pl(), key);
        case R_BOOL: return param_read_bool(pl(), key, &b);
        case R_INT: return param_read_int(pl(), key, &iv);
        case R_LONG: return param_read_long(pl(), key, &lv);
        case R_FLOAT: return param_read_float(pl(), key, &fv);
        case R_STRING: return param_read_string(pl(), key, &sv);
        case R_NAME: return param_read_name(pl(), key, &sv);
        case R_INTS: return param_read_int_array(pl(), key, &ia);
        case R_FLOATS: return param_read_float_array(pl(), key, &fa);
        case R_STRINGS: return param_read_string_array(pl(), key, &sav);
        case R_NAMES: return param_read_name_array(pl(), key, &sav);
        }
        // No row expects 99, so a Reader without a case would show up as a mismatch.
        return 99;
    };
    // Expected result of each reader (columns) for each stored type (rows).
    struct {
        const char *key;
        // 0 is converted or found, -15 a value out of range, -20 a type that does not convert, 1
        // an absent key. For example, the "long" row holds 2147483648: the int reader gives -15,
        // long and float give 0. Numbers widen one way only, so the stored float 2.5 fails as int
        // and long. A stored null answers the null reader with 0, which sets it apart from an
        // absent key.
        int want[11];
    } table[] = {
        //            null bool  int long float str  name ints flts strs names
        {"null",      {0, -20, -20, -20, -20, -20, -20, -20, -20, -20, -20}},
        {"bool",      {-20, 0, -20, -20, -20, -20, -20, -20, -20, -20, -20}},
        {"int",       {-20, -20, 0, 0, 0, -20, -20, -20, -20, -20, -20}},
        {"long",      {-20, -20, -15, 0, 0, -20, -20, -20, -20, -20, -20}},
        {"smalllong", {-20, -20, 0, 0, 0, -20, -20, -20, -20, -20, -20}},
        {"float",     {-20, -20, -20, -20, 0, -20, -20, -20, -20, -20, -20}},
        {"string",    {-20, -20, -20, -20, -20, 0, 0, -20, -20, -20, -20}},
        {"name",      {-20, -20, -20, -20, -20, 0, 0, -20, -20, -20, -20}},
        {"ints",      {-20, -20, -20, -20, -20, -20, -20, 0, 0, -20, -20}},
        {"strings",   {-20, -20, -20, -20, -20, -20, -20, -20, -20, 0, 0}},
        {"names",     {-20, -20, -20, -20, -20, -20, -20, -20, -20, 0, 0}},
        {"absent",    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    // All cells read the same list, so a reader that altered a stored entry could upset later
    // cells. The message names the key and column because the EXPECT line is shared by all of
    // them.
    for (const auto &row : table)
        for (int r = 0; r < 11; ++r)
            EXPECT_EQ(read(row.key, static_cast<Reader>(r)), row.want[r])
                << "key " << row.key << " reader " << r;
}

TEST_F(ParamList, CoercedValuesAndUntouchedOutputs)
{
    int i5 = 5;
    std::int64_t big = 2147483648LL, neg = -7;
    int ints[] = {1, -2, 300};
    param_write_int(pl(), "i", &i5);
    param_write_long(pl(), "big", &big);
    param_write_long(pl(), "neg", &neg);
    // Persistent is 0, so the list may not simply keep the pointer to the local array.
    param_write_int_values(pl(), "ints", ints, 3, 0);
    kq_c_param_list_read(&list);

    float f = 0;
    EXPECT_EQ(param_read_float(pl(), "i", &f), 0);
    EXPECT_EQ(f, 5.0f);
    std::int64_t l = 0;
    EXPECT_EQ(param_read_long(pl(), "i", &l), 0);
    EXPECT_EQ(l, 5);
    int iv = 77;
    EXPECT_EQ(param_read_int(pl(), "neg", &iv), 0);
    EXPECT_EQ(iv, -7);
    // Errors and absence leave the output alone.
    iv = 77;
    // 77 is a marker: it must survive both the failed narrowing and the absent key, so a caller
    // can preload a default and read over it.
    EXPECT_EQ(param_read_int(pl(), "big", &iv), kq_error_rangecheck);
    EXPECT_EQ(iv, 77);
    EXPECT_EQ(param_read_int(pl(), "missing", &iv), 1);
    EXPECT_EQ(iv, 77);
    kq_param_string s = pstr("keep");
    EXPECT_EQ(param_read_string(pl(), "i", &s), kq_error_typecheck);
    EXPECT_EQ(str(s), "keep");

    // An int array read as floats: one alternate copy kept by the list.
    kq_param_float_array fa1{}, fa2{};
    ASSERT_EQ(param_read_float_array(pl(), "ints", &fa1), 0);
    ASSERT_EQ(fa1.size, 3u);
    EXPECT_EQ(fa1.data[0], 1.0f);
    EXPECT_EQ(fa1.data[1], -2.0f);
    EXPECT_EQ(fa1.data[2], 300.0f);
    ASSERT_EQ(param_read_float_array(pl(), "ints", &fa2), 0);
    // Equal pointers show that the second read reused the first conversion. The floats belong to
    // the list, so the reader does not free them.
    EXPECT_EQ(fa1.data, fa2.data);
    // ...while the int array itself is still there.
    kq_param_int_array ia{};
    ASSERT_EQ(param_read_int_array(pl(), "ints", &ia), 0);
    EXPECT_EQ(ia.data[2], 300);
}

TEST_F(ParamList, CoerceIntArrayNeedsMemory)
{
    int ints[] = {4, 5};
    kq_param_typed_value tv{};
    tv.value.ia = {ints, 2, 1};
    tv.type = kq_param_type_int_array;
    // Coercion rewrites the value in place, so the refused attempt works on a copy and tv stays an
    // int array for the next call. Without memory the answer is a type error, not an out-of-memory
    // error.
    kq_param_typed_value copy = tv;
    EXPECT_EQ(param_coerce_typed(&copy, kq_param_type_float_array, nullptr), kq_error_typecheck);

    std::int64_t before = env.heap_used();
    ASSERT_EQ(param_coerce_typed(&tv, kq_param_type_float_array, env.heap()), 0);
    EXPECT_EQ(tv.type, kq_param_type_float_array);
    // The new array was allocated for this call, so it is not persistent. No list is involved
    // here, which leaves the caller to free it below.
    EXPECT_EQ(tv.value.fa.persistent, 0);
    EXPECT_EQ(tv.value.fa.data[1], 5.0f);
    EXPECT_GT(env.heap_used(), before);
    kq_free_object(env.heap(), const_cast<float *>(tv.value.fa.data), "test");

    // Allocation refused: -25.
    kq_malloc_memory_t *heap = env.heap_record();
    std::int64_t limit = heap->limit;
    // Setting the limit to the bytes in use leaves no room, so the next allocation fails.
    heap->limit = heap->used;
    // tv still describes the freed floats from the first conversion, so both the value and the
    // type are set back before it is used again.
    tv.value.ia = {ints, 2, 1};
    tv.type = kq_param_type_int_array;
    EXPECT_EQ(param_coerce_typed(&tv, kq_param_type_float_array, env.heap()), kq_error_vmerror);
    // A failed EXPECT does not leave the test, so the limit is restored either way.
    heap->limit = limit;
}

TEST_F(ParamList, EmptyArrayCollectionReadsAsAnyArray)
{
    kq_param_collection coll{};
    // Opened and closed with nothing written, which stores an array collection of size 0 that has
    // no element type of its own.
    ASSERT_EQ(pl()->procs->begin_xmit_collection(pl(), "empty", &coll, kq_param_collection_array), 0);
    ASSERT_EQ(pl()->procs->end_xmit_collection(pl(), "empty", &coll), 0);
    kq_param_collection full{};
    ASSERT_EQ(pl()->procs->begin_xmit_collection(pl(), "full", &full, kq_param_collection_array), 0);
    int one = 1;
    // Elements of an array collection are written under their index as a string key.
    param_write_int(full.list, "0", &one);
    ASSERT_EQ(pl()->procs->end_xmit_collection(pl(), "full", &full), 0);
    kq_c_param_list_read(&list);

    // Starts with size 9 so that the size of 0 afterwards proves the read filled it in. The cast
    // pointer only occupies the field and is not dereferenced.
    kq_param_float_array fa{reinterpret_cast<const float *>(&one), 9, 1};
    EXPECT_EQ(param_read_float_array(pl(), "empty", &fa), 0);
    EXPECT_EQ(fa.size, 0u);
    kq_param_string_array na{};
    EXPECT_EQ(param_read_name_array(pl(), "empty", &na), 0);
    EXPECT_EQ(na.size, 0u);
    // A single element is enough to end the leniency: only an empty collection passes for a typed
    // array.
    EXPECT_EQ(param_read_float_array(pl(), "full", &fa), kq_error_typecheck);
    int iv;
    // The empty collection stands in for arrays, not for scalars.
    EXPECT_EQ(param_read_int(pl(), "empty", &iv), kq_error_typecheck);
}

// Record moved by the item table below. A row knows a field only by offset and type code, so each
// field's C type must have the transfer size of its code; changing one means changing its row.
struct settings {
    int resolution;
    int duplex; // booleans in item records are 4-byte ints
    float gamma;
    std::int64_t big;
    kq_param_string name;
};

// Resolution comes first on purpose for ReadItemsRemembersErrorsAndGoesOn, where its failure must
// not stop the rows after it. The end row is required, as nothing else gives the table's length.
const kq_param_item settings_items[] = {
    kq_param_item_for(settings, resolution, "Resolution", kq_param_type_int),
    kq_param_item_for(settings, duplex, "Duplex", kq_param_type_bool),
    kq_param_item_for(settings, gamma, "Gamma", kq_param_type_float),
    kq_param_item_for(settings, big, "Big", kq_param_type_long),
    kq_param_item_for(settings, name, "Name", kq_param_type_name),
    kq_param_item_end,
};

TEST_F(ParamList, WriteItemsSkipsDefaults)
{
    settings rec{600, 1, 1.8f, 1LL << 40, pstr("abc")};
    settings same = rec;
    // Every field equals its default, so the call succeeds and writes nothing.
    EXPECT_EQ(kq_param_write_items(pl(), &rec, &same, settings_items), 0);
    EXPECT_EQ(list.count, 0u);
    same.gamma = 2.2f;
    EXPECT_EQ(kq_param_write_items(pl(), &rec, &same, settings_items), 0);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(kq_param_write_items(pl(), &rec, nullptr, settings_items), 0);
    // Without defaults all five rows are written, on top of the Gamma entry from the call before:
    // 1 + 5 = 6. Writing a key again adds an entry and does not replace the old one.
    EXPECT_EQ(list.count, 6u);

    kq_c_param_list_read(&list);
    settings back{};
    EXPECT_EQ(kq_param_read_items(pl(), &back, settings_items), 0);
    EXPECT_EQ(back.resolution, 600);
    EXPECT_EQ(back.duplex, 1);
    EXPECT_EQ(back.gamma, 1.8f);
    EXPECT_EQ(back.big, 1LL << 40);
    EXPECT_EQ(str(back.name), "abc");
}

TEST_F(ParamList, ReadItemsRemembersErrorsAndGoesOn)
{
    kq_param_string s = pstr("not a number");
    std::int64_t big = 1LL << 40;
    float g = 3.0f;
    param_write_string(pl(), "Resolution", &s); // wrong type
    param_write_long(pl(), "Big", &big);
    param_write_float(pl(), "Gamma", &g);
    kq_c_param_list_read(&list);
    settings rec{72, 0, 1.0f, 0, pstr("unchanged")};
    // The type error from the first row is remembered while the others are read. The absent Duplex
    // and Name give 1, which does not count as an error.
    EXPECT_EQ(kq_param_read_items(pl(), &rec, settings_items), kq_error_typecheck);
    EXPECT_EQ(rec.resolution, 72);
    EXPECT_EQ(rec.gamma, 3.0f); // read after the failing row
    EXPECT_EQ(rec.big, 1LL << 40);
    EXPECT_EQ(rec.duplex, 0); // absent: untouched
    EXPECT_EQ(str(rec.name), "unchanged");
}

TEST_F(ParamList, NewestFirstAndRequests)
{
    int a = 1, b = 2;
    param_write_int(pl(), "K", &a);
    param_write_int(pl(), "K", &b);
    // With -1 a writer cannot tell what is wanted and should write everything. Once a request
    // exists, keys that are neither requested nor stored answer 0, as "other" does below.
    EXPECT_EQ(param_requested(pl(), "K"), -1); // no requests yet, no target
    ASSERT_EQ(pl()->procs->request(pl(), "R"), 0);
    ASSERT_EQ(pl()->procs->request(pl(), "K"), 0); // has an entry: nothing added
    EXPECT_EQ(param_requested(pl(), "R"), 1);
    EXPECT_EQ(param_requested(pl(), "K"), 1);
    EXPECT_EQ(param_requested(pl(), "other"), 0);
    // Only the two K values are counted; the request for R does not add to count.
    EXPECT_EQ(list.count, 2u);
    kq_c_param_list_read(&list);

    int v = 0;
    EXPECT_EQ(param_read_int(pl(), "K", &v), 0);
    EXPECT_EQ(v, 2);
    // R was requested but never given a value, so reading it reports absence.
    EXPECT_EQ(param_read_int(pl(), "R", &v), 1);

    std::vector<std::string> keys;
    kq_param_enumerator_t e;
    param_init_enumerator(&e);
    kq_param_key_t key;
    while (pl()->procs->next_key(pl(), &e, &key) == 0)
        keys.push_back(str(key));
    // Enumeration runs newest first, lists the request-only R, and gives K once per entry. Code
    // that walks the keys must therefore expect duplicates and keys whose read returns 1.
    EXPECT_EQ(keys, (std::vector<std::string>{"R", "K", "K"}));
}

TEST_F(ParamList, CopiesKeysAndDataUnlessPersistent)
{
    // Tells the list that key strings may vanish, so it has to copy them as well as the data.
    kq_param_list_set_persist_keys(pl(), 0);
    std::string key = "Transient";
    std::string text = "hello";
    std::vector<int> ints = {7, 8, 9};
    std::string e0 = "first", e1 = "second";
    kq_param_string elts[] = {pstr(e0.c_str(), 0), pstr(e1.c_str(), 0)};
    kq_param_string_array sa = {elts, 2, 0};
    kq_param_string s = pstr(text.c_str(), 0);
    ASSERT_EQ(param_write_string(pl(), key.c_str(), &s), 0);
    ASSERT_EQ(param_write_int_values(pl(), "Ints", ints.data(), 3, 0), 0);
    ASSERT_EQ(param_write_string_array(pl(), "Strs", &sa), 0);
    // The caller's strings change or go away: the list kept its own copies.
    key.assign(key.size(), 'X');
    // Assigning the same length overwrites each buffer in place, so a list that had kept a pointer
    // would now see the filler bytes.
    text.assign(text.size(), '?');
    ints.assign(3, 0);
    e0.assign(e0.size(), '-');
    e1.assign(e1.size(), '-');
    // Replaces the element records too: the list must have copied the array of kq_param_string,
    // not just the characters it points to.
    elts[0] = elts[1] = pstr("junk", 1);
    kq_c_param_list_read(&list);

    kq_param_string out{};
    ASSERT_EQ(param_read_string(pl(), "Transient", &out), 0);
    EXPECT_EQ(str(out), "hello");
    kq_param_int_array ia{};
    ASSERT_EQ(param_read_int_array(pl(), "Ints", &ia), 0);
    // 7 + 8 + 9 = 24; the overwritten source would give 0.
    EXPECT_EQ(ia.data[0] + ia.data[1] + ia.data[2], 24);
    kq_param_string_array sav{};
    ASSERT_EQ(param_read_string_array(pl(), "Strs", &sav), 0);
    ASSERT_EQ(sav.size, 2u);
    EXPECT_EQ(str(sav.data[0]), "first");
    EXPECT_EQ(str(sav.data[1]), "second");
}

TEST_F(ParamList, TargetAnswersForMissingKeys)
{
    kq_c_param_list target{};
    kq_c_param_list_write(&target, env.mem());
    int dpi = 300;
    std::int64_t l = 12;
    param_write_int(&target, "Dpi", &dpi);
    param_write_long(&target, "L", &l);
    kq_c_param_list_read(&target);

    int own = 1;
    param_write_int(pl(), "Own", &own);
    kq_c_param_list_read(&list);
    int v = 0;
    // Absent until the target is attached; the same read then finds 300 below.
    EXPECT_EQ(param_read_int(pl(), "Dpi", &v), 1);
    kq_c_param_list_set_target(&list, &target);
    EXPECT_EQ(param_read_int(pl(), "Dpi", &v), 0);
    EXPECT_EQ(v, 300);
    EXPECT_EQ(param_read_int(pl(), "L", &v), 0); // coerced after the target's read
    EXPECT_EQ(v, 12);
    EXPECT_EQ(param_read_int(pl(), "Nowhere", &v), 1);
    kq_c_param_list_release(&target);
}

// Writes {Inner: {Names: [a b], N: 3}, Top: 1} into list.
void write_nested(kq_param_list *l)
{
    kq_param_collection d{};
    ASSERT_EQ(l->procs->begin_xmit_collection(l, "Inner", &d, kq_param_collection_dict), 0);
    // A nested list has its own key setting, separate from its parent's. Turning it off makes this
    // level copy its keys.
    kq_param_list_set_persist_keys(d.list, 0);
    std::string a = "a", b = "b";
    // Both strings die when this helper returns, so they are marked not persistent and the list
    // must copy them.
    kq_param_string elts[] = {pstr(a.c_str(), 0), pstr(b.c_str(), 0)};
    kq_param_string_array na = {elts, 2, 0};
    ASSERT_EQ(param_write_name_array(d.list, "Names", &na), 0);
    int three = 3;
    ASSERT_EQ(param_write_int(d.list, "N", &three), 0);
    ASSERT_EQ(l->procs->end_xmit_collection(l, "Inner", &d), 0);
    int one = 1;
    ASSERT_EQ(param_write_int(l, "Top", &one), 0);
}

// Needs a list in reading mode. The same checks run on a written list and on its copy, so they
// must agree with what write_nested stores.
void expect_nested(kq_param_list *l)
{
    kq_param_collection d{};
    ASSERT_EQ(l->procs->begin_xmit_collection(l, "Inner", &d, kq_param_collection_dict), 0);
    EXPECT_EQ(d.size, 2u);
    kq_param_string_array na{};
    ASSERT_EQ(param_read_name_array(d.list, "Names", &na), 0);
    ASSERT_EQ(na.size, 2u);
    EXPECT_EQ(str(na.data[0]) + str(na.data[1]), "ab");
    int n = 0;
    EXPECT_EQ(param_read_int(d.list, "N", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(l->procs->end_xmit_collection(l, "Inner", &d), 0);
    int top = 0;
    EXPECT_EQ(param_read_int(l, "Top", &top), 0);
    EXPECT_EQ(top, 1);
}

TEST_F(ParamList, NestedCollections)
{
    // Taken while the list is still empty, so that the release at the end can be checked to give
    // back every byte.
    std::int64_t start = env.heap_used();
    write_nested(pl());
    EXPECT_GT(env.heap_used(), start);
    kq_c_param_list_read(&list);
    expect_nested(pl());

    // A dictionary fits only a dictionary request.
    kq_param_collection d{};
    EXPECT_EQ(pl()->procs->begin_xmit_collection(pl(), "Inner", &d, kq_param_collection_array),
              kq_error_typecheck);
    EXPECT_EQ(pl()->procs->begin_xmit_collection(pl(), "Top", &d, kq_param_collection_dict),
              kq_error_typecheck);
    EXPECT_EQ(pl()->procs->begin_xmit_collection(pl(), "None", &d, kq_param_collection_dict), 1);

    // Releasing frees the nested list, its copied names and keys.
    kq_c_param_list_release(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(env.heap_used(), start);
}

TEST_F(ParamList, CopyBetweenLists)
{
    write_nested(pl());
    std::string text = "text";
    kq_param_string s = pstr(text.c_str(), 0);
    param_write_string(pl(), "S", &s);
    kq_c_param_list_read(&list);

    // The destination lives on another memory, so every value is copied.
    kq_c_param_list dest{};
    kq_c_param_list_write(&dest, env.heap());
    // A successful copy returns 1 here, unlike the reads and writes, which return 0.
    EXPECT_EQ(param_list_copy(&dest, &list), 1);
    EXPECT_EQ(dest.persistent_keys, 1);
    // The source goes before the copy is read, so a value still shared with it would be caught.
    kq_c_param_list_release(&list);
    kq_c_param_list_read(&dest);
    expect_nested(&dest);
    kq_param_string out{};
    ASSERT_EQ(param_read_string(&dest, "S", &out), 0);
    EXPECT_EQ(str(out), "text");
    kq_c_param_list_release(&dest);
    kq_c_param_list_write(&list, env.mem()); // for TearDown
}

// A key the source holds twice is copied once, with the value it answers,
// also in nested dictionaries that each hold their key twice (copied for each
// entry, every level doubled the copy).
TEST_F(ParamList, CopyTakesAKeyHeldTwiceOnce)
{
    const int older = 1, newest = 2;
    kq_param_list *level = pl();
    // Each level holds K twice and D twice. Copying every D entry would double the work per level,
    // about a million copies at depth 20 (2^20 = 1048576).
    for (int depth = 0; depth < 20; ++depth) {
        ASSERT_EQ(param_write_int(level, "K", &older), 0);
        ASSERT_EQ(param_write_int(level, "K", &newest), 0);
        kq_param_collection d{};
        ASSERT_EQ(level->procs->begin_xmit_collection(level, "D", &d, kq_param_collection_dict), 0);
        ASSERT_EQ(level->procs->end_xmit_collection(level, "D", &d), 0);
        ASSERT_EQ(level->procs->begin_xmit_collection(level, "D", &d, kq_param_collection_dict), 0);
        ASSERT_EQ(level->procs->end_xmit_collection(level, "D", &d), 0);
        // The head entry is the newest, and its value holds the nested list itself. Later writes
        // go straight into that stored list, while the older D at each level stays empty.
        level = &static_cast<kq_c_param_list *>(level)->head->value.d; // the newest "D"
    }
    kq_c_param_list_read(&list);
    kq_c_param_list dest{};
    kq_c_param_list_write(&dest, env.mem());
    EXPECT_EQ(param_list_copy(&dest, &list), 1);
    const kq_c_param_list *copied = &dest;
    for (int depth = 0; depth < 20; ++depth) {
        // Four entries in the source, two in the copy: one K and one D.
        ASSERT_EQ(copied->count, 2u) << "at depth " << depth;
        // A shallow copy, so the switch to reading leaves the list inside dest alone. It shares
        // dest's entries and must not be released.
        kq_c_param_list reading = *copied;
        kq_c_param_list_read(&reading);
        int k = 0;
        EXPECT_EQ(param_read_int(&reading, "K", &k), 0);
        EXPECT_EQ(k, newest);
        kq_param_collection d{};
        ASSERT_EQ(reading.procs->begin_xmit_collection(&reading, "D", &d, kq_param_collection_dict), 0);
        // Points to a nested list that dest holds, so it stays usable after `reading` goes out of
        // scope.
        copied = static_cast<const kq_c_param_list *>(d.list);
    }
    // The innermost D had nothing written into it.
    EXPECT_EQ(copied->count, 0u);
    kq_c_param_list_release(&dest);
}

TEST_F(ParamList, CopyRejectsOverlongKey)
{
    // The source list accepts this 256-character key; it is the copy that must refuse it with a
    // range error.
    std::string key(256, 'k');
    int v = 1;
    param_write_int(pl(), key.c_str(), &v);
    kq_c_param_list_read(&list);
    kq_c_param_list dest{};
    kq_c_param_list_write(&dest, env.mem());
    EXPECT_EQ(param_list_copy(&dest, &list), kq_error_rangecheck);
    kq_c_param_list_release(&dest);
}

// A reading list that records signalled errors.
struct signal_log {
    // A private procedure table, so one slot can be replaced without changing the shared reading
    // table.
    kq_param_list_procs procs;
    std::vector<std::pair<std::string, int>> signals;
};
// The signal_error slot is a plain function and gets no context pointer, so the log is reached
// through this global. It must be set before any helper can signal.
signal_log *current_log = nullptr;
int record_signal(kq_param_list *, const char *key, int code)
{
    current_log->signals.push_back({key, code});
    return 0; // swallowing: the put helpers must still return the error
}

TEST_F(ParamList, PutHelpersSignalErrors)
{
    kq_param_string duplex = pstr("DuplexTumble");
    kq_param_string bogus = pstr("Sideways");
    kq_param_string text = pstr("x");
    std::int64_t big = 1LL << 33;
    param_write_name(pl(), "Mode", &duplex);
    param_write_string(pl(), "Bad", &bogus);
    param_write_string(pl(), "NotInt", &text);
    param_write_long(pl(), "Big", &big);
    kq_c_param_list_read(&list);
    signal_log log{c_read_procs, {}};
    log.procs.signal_error = record_signal;
    current_log = &log;
    list.procs = &log.procs;

    // The null entry ends the table, and the index of the matching name is what param_put_enum
    // stores: "DuplexTumble" gives 2.
    static const char *const modes[] = {"Simplex", "DuplexNoTumble", "DuplexTumble", nullptr};
    int idx = -1;
    EXPECT_EQ(param_put_enum(pl(), "Mode", &idx, modes, 5), 0);
    EXPECT_EQ(idx, 2);
    // The last argument is a code carried in by the caller, and an absent key hands it back
    // unchanged.
    EXPECT_EQ(param_put_enum(pl(), "Absent", &idx, modes, 5), 5);
    EXPECT_EQ(param_put_enum(pl(), "Bad", &idx, modes, 5), kq_error_rangecheck);
    // A name that is not in the table must not disturb the earlier result.
    EXPECT_EQ(idx, 2);
    int iv = 0;
    EXPECT_EQ(param_put_int(pl(), "NotInt", &iv, 3), kq_error_typecheck);
    EXPECT_EQ(param_put_int(pl(), "Big", &iv, 3), kq_error_rangecheck);
    EXPECT_EQ(param_put_int(pl(), "Absent", &iv, 3), 3);
    std::int64_t lv = 0;
    // param_put_long passes the carried code 4 through even when the key is found, whereas
    // param_put_enum above returned 0 for a found key.
    EXPECT_EQ(param_put_long(pl(), "Big", &lv, 4), 4);
    EXPECT_EQ(lv, big);
    bool bv = false;
    EXPECT_EQ(param_put_bool(pl(), "Mode", &bv, 0), kq_error_typecheck);

    std::vector<std::pair<std::string, int>> want = {
        {"Bad", -15}, {"NotInt", -20}, {"Big", -15}, {"Mode", -20}};
    // One signal per failure, in call order. Found and absent keys signal nothing.
    EXPECT_EQ(log.signals, want);
    current_log = nullptr;
}

TEST_F(ParamList, StringEq)
{
    kq_param_string s = pstr("abc");
    EXPECT_EQ(kq_param_string_eq(&s, "abc"), 1);
    // A prefix and a longer string both differ, so the length counts as well as the bytes.
    EXPECT_EQ(kq_param_string_eq(&s, "ab"), 0);
    EXPECT_EQ(kq_param_string_eq(&s, "abcd"), 0);
    EXPECT_EQ(kq_param_string_eq(&s, "abd"), 0);
}

// Out of memory at every step of a write: -25, and nothing is left behind.
TEST_F(ParamList, AllocationFailuresLeaveNothingBehind)
{
    kq_c_param_list l{};
    kq_c_param_list_write(&l, env.heap());
    // Non-persistent keys make the key copy one more allocation that can fail, besides those for
    // the string array.
    kq_param_list_set_persist_keys(&l, 0);
    kq_malloc_memory_t *heap = env.heap_record();
    std::int64_t saved_limit = heap->limit;
    std::string e0 = "element";
    kq_param_string elts[] = {pstr(e0.c_str(), 0)};
    kq_param_string_array sa = {elts, 1, 0};
    int ok = 0;
    // Each round allows 8 more bytes than the one before, so failure moves from the first
    // allocation to later ones until the write fits.
    for (std::int64_t room = 0; room < 400 && !ok; room += 8) {
        std::int64_t before = heap->used;
        heap->limit = heap->used + room;
        int code = param_write_string_array(&l, "Key", &sa);
        // Restored right after the write, so that only the write itself runs short of memory.
        heap->limit = saved_limit;
        if (code == 0) {
            ok = 1;
        } else {
            EXPECT_EQ(code, kq_error_vmerror);
            EXPECT_EQ(heap->used, before) << "room " << room;
        }
    }
    // Without this the loop could end with nothing but failures, and the successful path would go
    // unchecked.
    EXPECT_EQ(ok, 1);
    // Only the successful write may count; the failed rounds must not have linked an entry.
    EXPECT_EQ(l.count, 1u);
    kq_c_param_list_release(&l);
}

} // namespace
} // namespace corvane
