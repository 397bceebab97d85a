// The PDL dictionary: puts and replacements, synonyms and purging, short and
// long keys, parents, enumeration, and allocation failure.
#include "pl/pl_dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Values are byte blocks of the test memory; frees are counted by value.
std::map<void*, int>* g_frees = nullptr;

// Counts the free by address, then really gives the block back. Handed to pl_dict_init as the free
// procedure, so each value the dictionary frees on its own passes through here.
void counting_free(kq_memory_t* memory, void* value, const char* cname) {
    if (g_frees != nullptr)
        ++(*g_frees)[value];
    kq_free_object(memory, value, cname);
}

// Holds one dictionary whose values are blocks of the test memory. Tests compare `frees` with what
// they expect while the dictionary lives; TearDown checks the totals.
class pl_dict : public testing::env_fixture {
protected:
    void SetUp() override {
        g_frees = &frees;
        pl_dict_init(&dict, env.mem(), counting_free);
    }
    void TearDown() override {
        // The release comes while g_frees is still set, so values the test left in the dictionary
        // are counted as well. The base TearDown runs last because the entries and values live in
        // env's memory.
        pl_dict_release(&dict);
        g_frees = nullptr;
        // Reading frees[b] for a live value inserts a 0, which the release must have raised to 1.
        // The check therefore also catches such a value that was not freed at all.
        for (auto& [value, count] : frees)
            EXPECT_EQ(count, 1) << "a value was freed more than once";
        env_fixture::TearDown();
    }
    // A new value; its address may be that of a value freed earlier.
    void* value() {
        void* v = kq_alloc_bytes(env.mem(), 8, "test value");
        // Without the erase, a reused address would keep its old count of 1, and its next free
        // would make it 2 and fail TearDown.
        frees.erase(v);
        return v;
    }
    // Passes the string's own size, so keys with zero bytes inside and the empty key go through
    // whole.
    int put(const std::string& key, void* v) {
        return pl_dict_put(&dict, key.data(), static_cast<std::uint32_t>(key.size()), v);
    }
    int synonym(const std::string& old_key, const std::string& new_key) {
        return pl_dict_put_synonym(&dict, old_key.data(), static_cast<std::uint32_t>(old_key.size()),
                                   new_key.data(), static_cast<std::uint32_t>(new_key.size()));
    }
    // Folds "absent" into nullptr, so a key stored with a null value would look absent too. A null
    // `d` means the fixture's dictionary.
    void* get(const std::string& key, pl_dict_t* d = nullptr, bool parents = false) {
        void* v = nullptr;
        pl_dict_t* found = nullptr;
        const int code = pl_dict_lookup(d ? d : &dict, key.data(),
                                        static_cast<std::uint32_t>(key.size()), &v, parents, &found);
        return code == 1 ? v : nullptr;
    }
    // Copies the key bytes at each step, so the result stays valid after entries are removed; its
    // order is the enumeration order.
    std::vector<std::string> keys(const pl_dict_t* d, bool parents) {
        std::vector<std::string> out;
        pl_dict_enum_t e;
        pl_dict_enum_stack_begin(d, &e, parents);
        const std::uint8_t* k;
        std::uint32_t n;
        void* v;
        while (pl_dict_enum_next(&e, &k, &n, &v) == 1)
            out.emplace_back(reinterpret_cast<const char*>(k), n);
        return out;
    }

    std::map<void*, int> frees;
    pl_dict_t dict{};
};

TEST_F(pl_dict, second_put_frees_the_first_value_and_returns_1) {
    // The explicit length matters: the literal starts with a zero byte, and the one-argument
    // constructor would make an empty key.
    const std::string id("\x00\x05", 2);   // a 2-byte font id
    void* a = value();
    void* b = value();
    void* c = value();
    EXPECT_EQ(put(id, a), 0);
    EXPECT_EQ(put(std::string("\x00\x06", 2), b), 0);
    // Replacing does not add an entry: a is freed, and the length checked below is still 2.
    EXPECT_EQ(put(id, c), 1);
    EXPECT_EQ(frees[a], 1);
    EXPECT_EQ(frees[b], 0);
    EXPECT_EQ(get(id), c);
    EXPECT_EQ(pl_dict_length(&dict, false), 2);
    // Putting the value a key already holds frees nothing.
    EXPECT_EQ(put(id, c), 1);
    EXPECT_EQ(frees[c], 0);
}

TEST_F(pl_dict, synonym_of_a_synonym_links_to_the_owner_and_purging_frees_once) {
    void* a = value();
    ASSERT_EQ(put("font1", a), 0);
    ASSERT_EQ(synonym("font1", "alias"), 0);
    // The old key here is itself a synonym, so the new entry must link to font1 and not to alias;
    // otherwise removing alias would leave alias2 with a dead link.
    ASSERT_EQ(synonym("alias", "alias2"), 0);
    EXPECT_EQ(synonym("nothing", "x"), -1);    // old key absent
    EXPECT_EQ(synonym("font1", "alias"), -1);  // new key present
    EXPECT_EQ(get("alias2"), a);
    // Entries are newest first: alias2, alias, font1.
    pl_dict_entry_t* alias2 = dict.entries;
    pl_dict_entry_t* owner = alias2->next->next;
    EXPECT_EQ(alias2->link, owner);
    EXPECT_EQ(alias2->next->link, owner);
    EXPECT_EQ(owner->link, nullptr);

    // Undefining a synonym keeps the value.
    EXPECT_EQ(pl_dict_undef(&dict, "alias", 5), 1);
    EXPECT_EQ(frees[a], 0);
    // The second removal finds nothing and returns 0, which tells it from the 1 above.
    EXPECT_EQ(pl_dict_undef(&dict, "alias", 5), 0);

    // Purging through the remaining synonym removes the owner and frees once.
    ASSERT_EQ(synonym("font1", "alias3"), 0);
    // font1, alias2 and alias3 share one value at this point; starting from alias3, all three go
    // and the value is freed once.
    EXPECT_EQ(pl_dict_undef_purge_synonyms(&dict, "alias3", 6), 0);
    EXPECT_EQ(frees[a], 1);
    EXPECT_EQ(pl_dict_length(&dict, false), 0);
    // An absent key also gives 0, so the result of a purge does not tell whether anything was
    // removed.
    EXPECT_EQ(pl_dict_undef_purge_synonyms(&dict, "alias3", 6), 0);
}

TEST_F(pl_dict, replacing_a_shared_value_never_leaves_a_key_on_a_freed_value) {
    // An owner with synonyms: the synonyms go, the old value is freed once.
    void* a = value();
    void* b = value();
    ASSERT_EQ(put("k", a), 0);
    ASSERT_EQ(synonym("k", "s1"), 0);
    ASSERT_EQ(synonym("k", "s2"), 0);
    EXPECT_EQ(put("k", b), 1);
    EXPECT_EQ(frees[a], 1);
    // The synonyms must be gone, since their entries held the freed pointer a.
    EXPECT_EQ(get("s1"), nullptr);
    EXPECT_EQ(get("s2"), nullptr);
    EXPECT_EQ(get("k"), b);

    // A synonym takes a new value; the owner keeps the shared one.
    void* c = value();
    ASSERT_EQ(synonym("k", "s3"), 0);
    EXPECT_EQ(put("s3", c), 1);
    EXPECT_EQ(frees[b], 0);
    EXPECT_EQ(get("k"), b);
    EXPECT_EQ(get("s3"), c);
    // s3 was added last, so it is the head of the list; its empty link shows that it now owns c.
    EXPECT_EQ(dict.entries->link, nullptr);
}

TEST_F(pl_dict, undefining_an_owner_hands_its_value_to_its_synonyms) {
    void* a = value();
    ASSERT_EQ(put("owner", a), 0);
    ASSERT_EQ(synonym("owner", "s1"), 0);
    ASSERT_EQ(synonym("owner", "s2"), 0);
    EXPECT_EQ(pl_dict_undef(&dict, "owner", 5), 1);
    EXPECT_EQ(frees[a], 0);
    EXPECT_EQ(get("s1"), a);
    EXPECT_EQ(get("s2"), a);
    // The value now belongs to s2 (the newest synonym); s1 follows it.
    EXPECT_EQ(pl_dict_undef_purge_synonyms(&dict, "s1", 2), 0);
    // The purge started at s1 and still freed a, so s1's link must have been moved from the
    // removed owner to s2.
    EXPECT_EQ(frees[a], 1);
    EXPECT_EQ(pl_dict_length(&dict, false), 0);
}

TEST_F(pl_dict, keys_up_to_16_bytes_live_in_the_entry) {
    const std::string k16(16, 'x');
    const std::string k17(17, 'x');
    ASSERT_EQ(put(k16, value()), 0);
    // 16 bytes is the largest size that fits short_key; one byte more, as in k17, takes the
    // allocated form.
    EXPECT_EQ(dict.entries->key, nullptr);
    EXPECT_EQ(std::memcmp(dict.entries->short_key, k16.data(), 16), 0);
    ASSERT_EQ(put(k17, value()), 0);
    ASSERT_NE(dict.entries->key, nullptr);
    EXPECT_EQ(std::memcmp(dict.entries->key, k17.data(), 17), 0);
    // Same prefix, different sizes: two keys; the empty key is a key too.
    EXPECT_NE(get(k16), get(k17));
    ASSERT_EQ(put("", value()), 0);
    EXPECT_NE(get(""), nullptr);
    EXPECT_EQ(keys(&dict, false), (std::vector<std::string>{"", k17, k16}));
}

TEST_F(pl_dict, parents_are_searched_and_enumerated_after_the_child) {
    pl_dict_t parent;
    pl_dict_init(&parent, env.mem(), counting_free);
    void* p = value();
    ASSERT_EQ(pl_dict_put(&parent, "p1", 2, p), 0);
    ASSERT_EQ(pl_dict_put(&parent, "shared", 6, value()), 0);
    pl_dict_set_parent(&dict, &parent);
    ASSERT_EQ(put("c1", value()), 0);
    ASSERT_EQ(put("c2", value()), 0);

    EXPECT_EQ(get("p1"), nullptr);
    void* v = nullptr;
    pl_dict_t* found = nullptr;
    // Calls the lookup directly because get() drops the dictionary that held the key.
    EXPECT_EQ(pl_dict_lookup(&dict, "p1", 2, &v, true, &found), 1);
    EXPECT_EQ(v, p);
    EXPECT_EQ(found, &parent);
    EXPECT_EQ(pl_dict_length(&dict, true), 4);
    EXPECT_EQ(pl_dict_length(&dict, false), 2);
    EXPECT_EQ(keys(&dict, true), (std::vector<std::string>{"c2", "c1", "shared", "p1"}));
    EXPECT_EQ(keys(&dict, false), (std::vector<std::string>{"c2", "c1"}));
    // Setting a parent stores just a pointer, so the parent's entries are released here, by the
    // test that made it.
    pl_dict_release(&parent);
    EXPECT_EQ(pl_dict_length(&parent, false), 0);
}

TEST_F(pl_dict, enumeration_survives_removing_the_current_entry) {
    for (const char* k : {"a", "b", "c", "d"})
        ASSERT_EQ(put(k, value()), 0);
    pl_dict_enum_t e;
    pl_dict_enum_begin(&dict, &e);
    const std::uint8_t* k;
    std::uint32_t n;
    void* v;
    std::string seen;
    while (pl_dict_enum_next(&e, &k, &n, &v) == 1) {
        const std::string key(reinterpret_cast<const char*>(k), n);
        seen += key;
        // Removes the entry just returned. The enumerator already holds the one after it, so the
        // walk goes on to the next key.
        ASSERT_EQ(pl_dict_undef(&dict, key.data(), n), 1);
    }
    EXPECT_EQ(seen, "dcba");
    EXPECT_EQ(pl_dict_length(&dict, false), 0);
    // All four values were allocated before the first free, so their addresses differ and the map
    // has four records.
    EXPECT_EQ(frees.size(), 4u);
}

// A memory that refuses every allocation after a budget.
struct failing_memory : kq_memory_t {
    // The memory that does the work; blocks come from it and must go back to it.
    kq_memory_t* real;
    // Allocations still allowed. It drops below zero once spent, and further requests are refused
    // all the same.
    int budget;
};

void* failing_alloc_struct(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    auto* f = static_cast<failing_memory*>(m);
    return f->budget-- > 0 ? kq_alloc_struct(f->real, t, c) : nullptr;
}
std::uint8_t* failing_alloc_string(kq_memory_t* m, std::uint32_t n, const char* c) {
    auto* f = static_cast<failing_memory*>(m);
    return f->budget-- > 0 ? kq_alloc_string(f->real, n, c) : nullptr;
}
// Frees are passed on without touching the budget, so cleanup works after the budget is spent.
void failing_free_object(kq_memory_t* m, void* p, const char* c) {
    kq_free_object(static_cast<failing_memory*>(m)->real, p, c);
}
void failing_free_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t n, const char* c) {
    kq_free_string(static_cast<failing_memory*>(m)->real, p, n, c);
}

TEST_F(pl_dict, allocation_failure_leaves_the_dictionary_unchanged) {
    failing_memory fm{};
    // Copies the kq_memory_t part alone, then replaces four procedures; the others stay those of
    // the real memory.
    static_cast<kq_memory_t&>(fm) = *env.mem();
    fm.real = env.mem();
    fm.procs.alloc_struct = failing_alloc_struct;
    fm.procs.alloc_string = failing_alloc_string;
    fm.procs.free_object = failing_free_object;
    fm.procs.free_string = failing_free_string;
    pl_dict_t d;
    pl_dict_init(&d, &fm, nullptr);   // the default frees values as objects

    fm.budget = 0;
    EXPECT_EQ(pl_dict_put(&d, "key", 3, nullptr), -1);
    // A key over 16 bytes needs two allocations. The second is refused here, so the put has to
    // undo the entry before returning -1.
    fm.budget = 1;   // the entry, but not the 20-byte key
    EXPECT_EQ(pl_dict_put(&d, "a-key-of-twenty-byte", 20, nullptr), -1);
    EXPECT_EQ(pl_dict_length(&d, false), 0);
    EXPECT_EQ(d.entries, nullptr);

    fm.budget = 2;
    // Allocated straight from the real memory, so it costs no budget; the default free procedure
    // returns it there through failing_free_object.
    void* v = kq_alloc_bytes(env.mem(), 4, "test value");
    ASSERT_EQ(pl_dict_put(&d, "a-key-of-twenty-byte", 20, v), 0);
    fm.budget = 0;
    // The short key "s" would need just an entry, and even that is refused; the existing key must
    // remain alone.
    EXPECT_EQ(pl_dict_put_synonym(&d, "a-key-of-twenty-byte", 20, "s", 1), -1);
    EXPECT_EQ(pl_dict_length(&d, false), 1);
    pl_dict_release(&d);
}

}  // namespace
}  // namespace corvane
