/*
 * Reproduces NumPy's random streams. seed_sequence_state hashes a seed into 64-bit words; Pcg64
 * takes four as its 128-bit state and increment; Generator turns its draws into bounded integers,
 * samples without replacement, doubles and normals. The ziggurat tables are built once, on the
 * first normal draw. A half buffered by next32 survives any next64 calls in between.
 */
#include "support/nprandom.hpp"

#include <cmath>
#include <stdexcept>

namespace lv::nprandom {

namespace {

constexpr uint32_t INIT_A = 0x43b0d7e5, MULT_A = 0x931e8875, INIT_B = 0x8b51f9dd,
                   MULT_B = 0x58f38ded, MIX_MULT_L = 0xca01f9dd, MIX_MULT_R = 0x4973f715;
constexpr int XSHIFT = 16;
constexpr size_t POOL_SIZE = 4;

// hash_const advances on every call, so each result depends on how many hashes came before; the
// loops below must keep their order.
uint32_t hashmix(uint32_t value, uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= MULT_A;
  value *= hash_const;
  value ^= value >> XSHIFT;
  return value;
}

uint32_t mix(uint32_t x, uint32_t y) {
  uint32_t r = MIX_MULT_L * x - MIX_MULT_R * y;
  r ^= r >> XSHIFT;
  return r;
}

constexpr unsigned __int128 PCG_MULT =
    (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) + 4865540595714422341ULL;

uint64_t rotr64(uint64_t v, unsigned rot) {
  // Masking the left shift with 63 keeps rot == 0 from shifting by 64, which C++ leaves undefined.
  return (v >> rot) | (v << ((-rot) & 63u));
}

// NumPy's _gen_mask: the smallest 2^k - 1 at least max.
uint64_t gen_mask(uint64_t max) {
  uint64_t m = max;
  if (m == 0) return 0;
  m |= m >> 1;
  m |= m >> 2;
  m |= m >> 4;
  m |= m >> 8;
  m |= m >> 16;
  m |= m >> 32;
  return m;
}

}  // namespace

std::vector<uint64_t> seed_sequence_state(uint64_t entropy, size_t n_words) {
  // The entropy as 32-bit words, least significant first; 0 is one word.
  std::vector<uint32_t> words;
  // The do-while makes entropy 0 one word; 2^32 + 5 gives {5, 1}.
  do {
    words.push_back(static_cast<uint32_t>(entropy));
    entropy >>= 32;
  } while (entropy);
  uint32_t pool[POOL_SIZE];
  uint32_t hc = INIT_A;
  for (size_t i = 0; i < POOL_SIZE; ++i) pool[i] = hashmix(i < words.size() ? words[i] : 0, hc);
  for (size_t s = 0; s < POOL_SIZE; ++s)
    for (size_t d = 0; d < POOL_SIZE; ++d)
      if (s != d) pool[d] = mix(pool[d], hashmix(pool[s], hc));
  for (size_t s = POOL_SIZE; s < words.size(); ++s)
    for (size_t d = 0; d < POOL_SIZE; ++d) pool[d] = mix(pool[d], hashmix(words[s], hc));

  std::vector<uint64_t> out(n_words);
  uint32_t hb = INIT_B;
  // Each 64-bit output takes two 32-bit values, cycling through the pool: for n_words = 4, entries
  // 0,1,2,3,0,1,2,3.
  for (size_t i = 0; i < 2 * n_words; ++i) {
    uint32_t v = pool[i % POOL_SIZE];
    v ^= hb;
    hb *= MULT_B;
    v *= hb;
    v ^= v >> XSHIFT;
    out[i / 2] |= static_cast<uint64_t>(v) << (32 * (i % 2));  // little-endian view
  }
  return out;
}

Pcg64::Pcg64(uint64_t seed) {
  const std::vector<uint64_t> v = seed_sequence_state(seed, 4);
  const unsigned __int128 s = (static_cast<unsigned __int128>(v[0]) << 64) | v[1];
  const unsigned __int128 i = (static_cast<unsigned __int128>(v[2]) << 64) | v[3];
  state_ = 0;
  inc_ = (i << 1) | 1u;
  // Step, add the seed state, step again: the seeding order PCG64 uses; any other order gives
  // another stream.
  state_ = state_ * PCG_MULT + inc_;
  state_ += s;
  state_ = state_ * PCG_MULT + inc_;
}

uint64_t Pcg64::next64() {
  state_ = state_ * PCG_MULT + inc_;
  // XSL-RR: the two halves are xored and rotated right by the top 6 bits of the state.
  return rotr64(static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_),
                static_cast<unsigned>(state_ >> 122));
}

uint32_t Pcg64::next32() {
  // One 64-bit draw serves two 32-bit calls: low half now, high half on the next call.
  if (has_uint32_) {
    has_uint32_ = false;
    return uinteger_;
  }
  const uint64_t next = next64();
  has_uint32_ = true;
  uinteger_ = static_cast<uint32_t>(next >> 32);
  return static_cast<uint32_t>(next);
}

uint64_t Generator::bounded(uint64_t rng) {
  if (rng == 0) return 0;
  if (rng <= 0xFFFFFFFFull) {
    if (rng == 0xFFFFFFFFull) return bits_.next32();
    const uint32_t excl = static_cast<uint32_t>(rng) + 1;
    uint64_t m = static_cast<uint64_t>(bits_.next32()) * excl;
    uint32_t left = static_cast<uint32_t>(m);
    // Multiply-shift maps a draw into [0, excl); only a low part below excl can be biased, so only
    // then is the threshold, 2^32 mod excl, computed. For rng = 5, excl = 6 and the threshold is
    // 4.
    if (left < excl) {
      const uint32_t threshold = (0xFFFFFFFFu - static_cast<uint32_t>(rng)) % excl;
      while (left < threshold) {
        m = static_cast<uint64_t>(bits_.next32()) * excl;
        left = static_cast<uint32_t>(m);
      }
    }
    return m >> 32;
  }
  if (rng == ~uint64_t{0}) return bits_.next64();
  const uint64_t excl = rng + 1;
  unsigned __int128 m = static_cast<unsigned __int128>(bits_.next64()) * excl;
  uint64_t left = static_cast<uint64_t>(m);
  if (left < excl) {
    const uint64_t threshold = (~uint64_t{0} - rng) % excl;
    while (left < threshold) {
      m = static_cast<unsigned __int128>(bits_.next64()) * excl;
      left = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

std::vector<int64_t> Generator::choice(int64_t pop_size, int64_t size) {
  if (pop_size < 0 || size < 0) throw std::invalid_argument("choice: negative dimensions");
  if (size > pop_size)
    throw std::invalid_argument(
        "Cannot take a larger sample than population when replace is False");
  // Beyond these sizes NumPy takes another path, so no draws are made there.
  if (pop_size > 10000 && size > pop_size / 50)
    throw std::domain_error("choice: sample too large for Floyd's algorithm");
  std::vector<int64_t> idx(static_cast<size_t>(size));
  if (size == 0) return idx;
  // Floyd's algorithm with NumPy's open-addressing set.
  const uint64_t mask = gen_mask(static_cast<uint64_t>(1.2 * static_cast<double>(size)));
  const uint64_t EMPTY = ~uint64_t{0};
  std::vector<uint64_t> set(mask + 1, EMPTY);
  for (int64_t j = pop_size - size; j < pop_size; ++j) {
    const uint64_t val = bounded(static_cast<uint64_t>(j));
    uint64_t loc = val & mask;
    while (set[loc] != EMPTY && set[loc] != val) loc = (loc + 1) & mask;
    const size_t out = static_cast<size_t>(j - pop_size + size);
    // A draw in [0, j] not yet taken is kept; otherwise j itself, which no earlier step could have
    // taken.
    if (set[loc] == EMPTY) {
      set[loc] = val;
      idx[out] = static_cast<int64_t>(val);
    } else {
      loc = static_cast<uint64_t>(j) & mask;
      while (set[loc] != EMPTY) loc = (loc + 1) & mask;
      set[loc] = static_cast<uint64_t>(j);
      idx[out] = j;
    }
  }
  // Then shuffled as NumPy's _shuffle_int(size, 1, ...).
  for (int64_t i = size - 1; i >= 1; --i) {
    const size_t j = static_cast<size_t>(bounded(static_cast<uint64_t>(i)));
    std::swap(idx[j], idx[static_cast<size_t>(i)]);
  }
  return idx;
}

double Generator::next_double() {
  return static_cast<double>(bits_.next64() >> 11) * (1.0 / 9007199254740992.0);
}

namespace {

// The ziggurat's 256 layers of equal area under exp(-x^2 / 2), as NumPy lays
// them: x widths scaled by 2^-52, acceptance bounds k and the curve's values f.
struct Ziggurat {
  static constexpr double r = 3.6541528853610087963519472518;
  static constexpr double inv_r = 0.27366123732975827203338247596;
  uint64_t k[256];
  double w[256], f[256];
  Ziggurat() {
    using ld = long double;
    const ld m = 4503599627370496.0L;  // 2^52
    const ld dn0 = r;
    const ld tail = std::sqrt(std::acos(-1.0L) / 2.0L) * std::erfc(dn0 / std::sqrt(2.0L));
    const ld v = dn0 * std::exp(-0.5L * dn0 * dn0) + tail;
    const ld q = v / std::exp(-0.5L * dn0 * dn0);
    k[0] = static_cast<uint64_t>((dn0 / q) * m);
    // With k[1] zero, layer 1 never takes the fast return and always uses the wedge test.
    k[1] = 0;
    w[0] = static_cast<double>(q / m);
    w[255] = static_cast<double>(dn0 / m);
    f[0] = 1.0;
    f[255] = static_cast<double>(std::exp(-0.5L * dn0 * dn0));
    ld dn = dn0, tn = dn0;
    // Layers are built from the outside in, each edge dn solved for equal area; k[i + 1] is the
    // ratio of inner to outer edge.
    for (int i = 254; i >= 1; --i) {
      dn = std::sqrt(-2.0L * std::log(v / dn + std::exp(-0.5L * dn * dn)));
      k[i + 1] = static_cast<uint64_t>((dn / tn) * m);
      tn = dn;
      f[i] = static_cast<double>(std::exp(-0.5L * dn * dn));
      w[i] = static_cast<double>(dn / m);
    }
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

}  // namespace

double Generator::standard_normal() {
  const Ziggurat& z = ziggurat();
  for (;;) {
    uint64_t r = bits_.next64();
    // The low 8 bits choose the layer, the next bit the sign, and the next 52 bits the magnitude.
    const int idx = static_cast<int>(r & 0xff);
    r >>= 8;
    const bool negative = r & 0x1;
    const uint64_t rabs = (r >> 1) & 0x000fffffffffffffull;
    double x = static_cast<double>(rabs) * z.w[idx];
    if (negative) x = -x;
    if (rabs < z.k[idx]) return x;
    if (idx == 0) {
      for (;;) {
        // Tail of layer 0: values past r come from exponential draws accepted by comparison, the
        // sign from a bit of rabs.
        const double xx = -Ziggurat::inv_r * std::log1p(-next_double());
        const double yy = -std::log1p(-next_double());
        if (yy + yy > xx * xx) return ((rabs >> 8) & 0x1) ? -(Ziggurat::r + xx) : Ziggurat::r + xx;
      }
    }
    // Wedge test: a height drawn between f[idx] and f[idx - 1] is compared with the curve at x; on
    // failure a fresh 64-bit draw starts over.
    if ((z.f[idx - 1] - z.f[idx]) * next_double() + z.f[idx] < std::exp(-0.5 * x * x)) return x;
  }
}

}  // namespace lv::nprandom
