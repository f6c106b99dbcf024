// Reference values below were computed once with Debian's python3-numpy 1.24
// (np.random.default_rng, SeedSequence.generate_state, Generator.choice), so
// the test needs no interpreter.
#include <gtest/gtest.h>

#include "support/nprandom.hpp"

namespace r = lv::nprandom;

TEST(NpRandom, SeedSequenceAndRawDrawsMatchNumPy) {
  EXPECT_EQ(r::seed_sequence_state(0, 4),
            (std::vector<uint64_t>{15793235383387715774ull, 12390638538380655177ull,
                                   2361836109651742017ull, 3188717715514472916ull}));
  r::Pcg64 g(0);  // default_rng(0).bit_generator.random_raw(4)
  EXPECT_EQ(g.next64(), 0xa30febcfd9c2825full);
  EXPECT_EQ(g.next64(), 0x4510bdf882d9d721ull);
  EXPECT_EQ(g.next64(), 0x0a7d3da94ecde8b8ull);
  EXPECT_EQ(g.next64(), 0x043b27b61342f01dull);
}

TEST(NpRandom, ChoiceWithoutReplacementMatchesNumPy) {
  struct Case {
    uint64_t seed;
    int64_t pop;
    std::vector<std::vector<int64_t>> draws;
  };
  const Case cases[] = {
      // 32-bit draws from the buffered word, with collisions in a small population.
      {0, 1000, {{636, 511, 848}, {16, 75, 40}, {648, 503, 911}, {728, 543, 631}}},
      {0, 3, {{2, 0, 1}, {1, 2, 0}, {0, 2, 1}}},
      // Beyond 32 bits: 64-bit Lemire draws.
      {12345,
       5000000000,
       {{1136680111, 3986827286, 1583791698}, {1664069638, 2991543767, 1955547752}}},
  };
  for (const Case& c : cases) {
    r::Generator g = r::default_rng(c.seed);
    for (const auto& want : c.draws) EXPECT_EQ(g.choice(c.pop, 3), want) << "pop " << c.pop;
  }
}

TEST(NpRandom, ChoiceRefusesWhatNumPyRefuses) {
  r::Generator g(0);
  EXPECT_THROW(g.choice(2, 3), std::invalid_argument);
  EXPECT_THROW(g.choice(-1, 0), std::invalid_argument);
  EXPECT_TRUE(g.choice(5, 0).empty());
}

// Values from NumPy 1.24: default_rng(0).standard_normal(...), and the sum of
// a million draws, which passes through the ziggurat's wedge and tail paths:
// a draw taken or skipped there would move the sum far past the tolerance.
TEST(NpRandom, StandardNormalFollowsNumPysZiggurat) {
  r::Generator g(0);
  const double first[] = {0.1257302210933933, -0.1321048632913019, 0.6404226504432821,
                          0.10490011715303971, -0.535669373161111};
  for (double v : first) EXPECT_NEAR(g.standard_normal(), v, 1e-15);
  r::Generator h(0);
  double sum = 0;
  for (int i = 0; i < 1000000; ++i) sum += h.standard_normal();
  EXPECT_NEAR(sum, 998.5706494386211, 1e-8);
  r::Generator a(0), b(0);
  EXPECT_NEAR(a.normal(2.0, 0.5), 2.0 + 0.5 * b.standard_normal(), 1e-15);
}
