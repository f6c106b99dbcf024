// NumPy's random generator, draw for draw: default_rng(seed) (SeedSequence
// feeding PCG64), Generator.choice without replacement and normal draws. Seeded fits must
// pick the very samples NumPy picks, so nothing here is approximated.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace lv::nprandom {

// numpy.random.SeedSequence(entropy).generate_state(n_words, np.uint64) for a
// non-negative integer entropy and no spawn key.
std::vector<uint64_t> seed_sequence_state(uint64_t entropy, size_t n_words);

// numpy.random.PCG64: the 128-bit LCG with the XSL-RR output and NumPy's
// one-word buffer for 32-bit draws.
class Pcg64 {
 public:
  explicit Pcg64(uint64_t seed);  // as PCG64(SeedSequence(seed))
  uint64_t next64();
  uint32_t next32();

 private:
  unsigned __int128 state_ = 0, inc_ = 0;
  bool has_uint32_ = false;
  uint32_t uinteger_ = 0;
};

// numpy.random.Generator over PCG64. Not thread-safe by itself; see
// module_generator() for a shared one.
class Generator {
 public:
  explicit Generator(uint64_t seed) : bits_(seed) {}
  // A uniform integer in [0, rng] (NumPy's random_bounded_uint64 with Lemire's
  // rejection, 32-bit draws when rng fits in 32 bits).
  uint64_t bounded(uint64_t rng);
  // Generator.choice(pop_size, size, replace=False) for the sizes where NumPy
  // uses Floyd's algorithm followed by a shuffle: pop_size <= 10000 or
  // size <= pop_size / 50. Throws std::invalid_argument for size > pop_size
  // and std::domain_error outside those sizes (NumPy shuffles a whole arange
  // there, which nothing here needs).
  std::vector<int64_t> choice(int64_t pop_size, int64_t size);
  // Generator.random(): a double in [0, 1) from the top 53 bits of a draw.
  double next_double();
  // Generator.standard_normal() (NumPy's 256-level ziggurat) and
  // Generator.normal(loc, scale) = loc + scale * standard_normal(). The layer
  // tables are computed here, so a value may differ from NumPy's in its last
  // bit or two; the draws taken and the branches followed are NumPy's.
  double standard_normal();
  double normal(double loc, double scale) { return loc + scale * standard_normal(); }
  Pcg64& bit_generator() { return bits_; }

 private:
  Pcg64 bits_;
};

// default_rng(seed).
inline Generator default_rng(uint64_t seed) {
  return Generator(seed);
}

}  // namespace lv::nprandom
