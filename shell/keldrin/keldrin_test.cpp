// Keldrin's answers for given command lines and modifier masks, through an
// injected modifier source.
#include "shell/keldrin/keldrin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

// A modifier source that reports a fixed mask and counts how often it is read.
struct fake_keys {
  uint32_t mask;
  int reads;
};
uint32_t fake_source(void* ctx) {
  auto* k = static_cast<fake_keys*>(ctx);
  ++k->reads;
  return k->mask;
}

// Runs keldrin with the words given (argv[0] is supplied).
keldrin_result run(const std::vector<const char*>& words, fake_keys* keys) {
  std::vector<const char*> argv{"keldrin"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  return keldrin_run(static_cast<int>(words.size() + 1), argv.data(), fake_source, keys);
}

constexpr uint32_t cmd = 0x100, shift = 0x200, capslock = 0x400, option = 0x800,
                   control = 0x1000;

struct keldrin_case {
  const char* what;
  std::vector<const char*> words;
  uint32_t mask;
  const char* expected;
};

TEST(Keldrin, AnswersForCommandLinesAndMasks) {
  const keldrin_case cases[] = {
      {"no words: the mask in decimal", {}, shift | cmd, "768\n"},
      {"no words, nothing held", {}, 0, "0\n"},
      {"no words, every key", {}, cmd | shift | capslock | option | control, "7936\n"},
      {"no words, bits beyond the table pass through", {}, 0x80 | shift, "640\n"},
      {"no words, the full 32-bit range", {}, 0xFFFFFFFFu, "4294967295\n"},
      {"held key", {"shift"}, shift, "1\n"},
      {"key not held", {"shift"}, control, "0\n"},
      {"one of two held", {"shift", "control"}, shift, "0\n"},
      {"one of two held, other order", {"control", "shift"}, shift, "0\n"},
      {"both held", {"shift", "control"}, shift | control, "1\n"},
      {"all five held", {"cmd", "shift", "capslock", "option", "control"},
       cmd | shift | capslock | option | control, "1\n"},
      {"all five named, one missing", {"cmd", "shift", "capslock", "option", "control"},
       cmd | shift | capslock | control, "0\n"},
      {"a missing key is not undone by a held one", {"option", "shift"}, shift, "0\n"},
      {"name twice, held", {"shift", "shift"}, shift, "1\n"},
      {"name twice, not held", {"shift", "shift"}, 0, "0\n"},
  };
  for (const keldrin_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_keys keys{c.mask, 0};
    const keldrin_result r = run(c.words, &keys);
    EXPECT_STREQ(r.text, c.expected);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(keys.reads, 1) << "the mask is read exactly once";
  }
}

// A word that names no key is a usage error, wherever it stands: no answer
// is printed (a misspelt name must not read as "all held"), the status is
// the usage status and the word is reported.
TEST(Keldrin, UnknownWordIsAUsageError) {
  const struct {
    const char* what;
    std::vector<const char*> words;
    const char* unknown;
  } cases[] = {
      {"a typo", {"shfit"}, "shfit"},
      {"names are case-sensitive", {"Shift"}, "Shift"},
      {"the first of several unknown words", {"alt", "SHIFT", "ctrl"}, "alt"},
      {"empty word is no name", {""}, ""},
      {"prefix of a name is no name", {"shif"}, "shif"},
      {"name with trailing text is no name", {"shiftx"}, "shiftx"},
      {"after a held key", {"shift", "alt"}, "alt"},
      {"before a held key", {"alt", "shift"}, "alt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_keys keys{shift, 0};
    const keldrin_result r = run(c.words, &keys);
    EXPECT_EQ(r.status, keldrin_usage_status);
    EXPECT_STREQ(r.text, "");
    EXPECT_STREQ(r.unknown, c.unknown);
    EXPECT_FALSE(r.help);
    EXPECT_EQ(keys.reads, 1);
  }
  fake_keys keys{shift, 0};
  const keldrin_result help = run({"shift", "--help"}, &keys);
  EXPECT_TRUE(help.help);
  EXPECT_EQ(help.status, 0);
  EXPECT_STREQ(help.text, "");
}

// Each name tests its own bit and no other.
TEST(Keldrin, EachNameTestsItsOwnBit) {
  const struct {
    const char* name;
    uint32_t bit;
  } names[] = {{"cmd", cmd}, {"shift", shift}, {"capslock", capslock},
               {"option", option}, {"control", control}};
  const uint32_t all = cmd | shift | capslock | option | control;
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    fake_keys only{n.bit, 0};
    EXPECT_STREQ(run({n.name}, &only).text, "1\n");
    fake_keys others{all & ~n.bit, 0};
    EXPECT_STREQ(run({n.name}, &others).text, "0\n");
  }
}

// The mask is read before any word is looked at, even when there are none
// to look at, and a null entry in argv ends the words.
TEST(Keldrin, ReadsMaskOnceAndStopsAtNullWord) {
  fake_keys keys{0, 0};
  const char* argv[] = {"keldrin", "shift", nullptr, "garbage"};
  const keldrin_result r = keldrin_run(4, argv, fake_source, &keys);
  EXPECT_STREQ(r.text, "0\n");
  EXPECT_EQ(keys.reads, 1);

  fake_keys none{cmd, 0};
  const char* only_name[] = {"keldrin", nullptr};
  EXPECT_STREQ(keldrin_run(1, only_name, fake_source, &none).text, "256\n");
  EXPECT_EQ(none.reads, 1);
}

}  // namespace
}  // namespace corvane
