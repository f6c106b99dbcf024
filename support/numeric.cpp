// Statistics, interpolation, ranges and rounding as NumPy computes them.
#include "support/numeric.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lv::numeric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's pairwise summation (the add reduction), in the data's own type:
// blocks of 8 accumulators below 128 elements, halving above.
template <class T>
T pairwise_sum(const T* a, size_t n) {
  if (n < 8) {
    T res = 0.;
    for (size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (size_t k = 0; k < 8; ++k) r[k] = a[k];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (size_t k = 0; k < 8; ++k) r[k] += a[i + k];
    }
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// NumPy reduces through its 8192-element buffer: pairwise within a block,
// blocks added in order onto the identity 0.
template <class T>
T blocked_sum(std::span<const T> a) {
  constexpr size_t kBlock = 8192;
  T acc = 0;
  for (size_t i = 0; i < a.size(); i += kBlock) {
    acc += pairwise_sum(a.data() + i, std::min(kBlock, a.size() - i));
  }
  return acc;
}

double checked_fraction(double q) {
  double q01 = q / 100.0;
  if (!(0.0 <= q01 && q01 <= 1.0)) {
    throw std::invalid_argument("Percentiles must be in the range [0, 100], got " +
                                std::to_string(q));
  }
  return q01;
}

// NumPy's _lerp: the two one-sided forms meet at t = 0.5 so that t = 1 gives b
// exactly. For float32 data the difference b - a is a float32 (the rest is
// float64, since the weight is).
double lerp(double a, double b, double t, bool f32 = false) {
  double diff = f32 ? static_cast<double>(static_cast<float>(b) - static_cast<float>(a)) : b - a;
  if (t >= 0.5) return b - diff * (1 - t);
  return a + diff * t;
}

// Where the linear method looks in the sorted data: the lower index and the
// weight exactly as NumPy's _quantile derives them (above the last index both
// neighbours are the last element and gamma is measured from index -1).
struct Virtual {
  size_t prev, next;
  double gamma;
};
Virtual virtual_index(size_t n, double q01) {
  double vi = static_cast<double>(n - 1) * q01;
  if (vi >= static_cast<double>(n - 1)) return {n - 1, n - 1, vi - (-1.0)};
  double fl = std::floor(vi);
  auto p = static_cast<size_t>(fl);
  return {p, p + 1, vi - fl};
}

// Percentile of NaN-free, non-empty data, partially reordering v; f32: the
// values are float32 data.
double select_percentile(std::vector<double>& v, double q01, bool f32 = false) {
  Virtual ix = virtual_index(v.size(), q01);
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(ix.prev), v.end());
  double a = v[ix.prev];
  double b = a;
  if (ix.next != ix.prev) {
    b = *std::min_element(v.begin() + static_cast<ptrdiff_t>(ix.next), v.end());
  }
  return lerp(a, b, ix.gamma, f32);
}

template <class T>
bool any_nan(std::span<const T> a) {
  return std::any_of(a.begin(), a.end(), [](T v) { return std::isnan(v); });
}

template <class T>
std::vector<double> to_doubles(std::span<const T> a, bool drop_nan) {
  std::vector<double> v;
  v.reserve(a.size());
  for (T x : a) {
    if (!(drop_nan && std::isnan(x))) v.push_back(static_cast<double>(x));
  }
  return v;
}

double percentile_impl(std::vector<double> v, double q01, bool f32) {
  if (v.empty()) throw std::invalid_argument("percentile of an empty array");
  for (double x : v) {
    if (std::isnan(x)) return kNaN;
  }
  return select_percentile(v, q01, f32);
}

// np.median: the mean (identity 0 plus a sequential sum, then a division) of
// the middle one or two values, computed in the data's own type.
template <class T>
T middle_mean(T lo, T hi, bool odd) {
  if (odd) return (T(0) + hi) / T(1);
  return ((T(0) + lo) + hi) / T(2);
}

template <class T>
T median_impl(std::vector<T> v) {
  size_t n = v.size();
  if (n == 0) return std::numeric_limits<T>::quiet_NaN();
  for (T x : v) {
    if (std::isnan(x)) return std::numeric_limits<T>::quiet_NaN();
  }
  size_t mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid), v.end());
  T hi = v[mid];
  if (n % 2 == 1) return middle_mean(hi, hi, true);
  T lo = *std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid));
  return middle_mean(lo, hi, false);
}

template <class T>
std::vector<T> without_nan(std::span<const T> a) {
  std::vector<T> v;
  v.reserve(a.size());
  for (T x : a) {
    if (!std::isnan(x)) v.push_back(x);
  }
  return v;
}

// NumPy's binary_search_with_guess: the last j with arr[j] <= key, -1 below
// the range, len above it. Kept literally (guess and all) so that even an xp
// that is not increasing gives NumPy's answer.
ptrdiff_t binary_search_with_guess(double key, const double* arr, ptrdiff_t len, ptrdiff_t guess) {
  constexpr ptrdiff_t kLikelyInCache = 8;
  ptrdiff_t imin = 0;
  ptrdiff_t imax = len;
  if (key > arr[len - 1]) return len;
  if (key < arr[0]) return -1;
  if (len <= 4) {
    ptrdiff_t i = 1;
    for (; i < len && key >= arr[i]; ++i) {
    }
    return i - 1;
  }
  if (guess > len - 3) guess = len - 3;
  if (guess < 1) guess = 1;
  if (key < arr[guess]) {
    if (key < arr[guess - 1]) {
      imax = guess - 1;
      if (guess > kLikelyInCache && key >= arr[guess - kLikelyInCache]) {
        imin = guess - kLikelyInCache;
      }
    } else {
      return guess - 1;
    }
  } else {
    if (key < arr[guess + 1]) return guess;
    if (key < arr[guess + 2]) return guess + 1;
    imin = guess + 2;
    if (guess < len - kLikelyInCache - 1 && key < arr[guess + kLikelyInCache]) {
      imax = guess + kLikelyInCache;
    }
  }
  while (imin < imax) {
    ptrdiff_t imid = imin + ((imax - imin) >> 1);
    if (key >= arr[imid]) {
      imin = imid + 1;
    } else {
      imax = imid;
    }
  }
  return imin - 1;
}

void check_interp_args(std::span<const double> xp, std::span<const double> fp) {
  if (xp.empty()) throw std::invalid_argument("interp: array of sample points is empty");
  if (xp.size() != fp.size()) {
    throw std::invalid_argument("interp: fp and xp are not of the same length (" +
                                std::to_string(fp.size()) + " and " + std::to_string(xp.size()) +
                                ")");
  }
}

// np.interp's inner loop for one x; j carries the search guess between calls.
double interp_one(double x, std::span<const double> xp, std::span<const double> fp, ptrdiff_t& j) {
  auto len = static_cast<ptrdiff_t>(xp.size());
  const double* dx = xp.data();
  const double* dy = fp.data();
  double lval = dy[0];
  double rval = dy[len - 1];
  if (len == 1) return x < dx[0] ? lval : (x > dx[0] ? rval : dy[0]);
  if (std::isnan(x)) return x;
  j = binary_search_with_guess(x, dx, len, j);
  if (j == -1) return lval;
  if (j == len) return rval;
  if (j == len - 1) return dy[j];
  if (dx[j] == x) return dy[j];  // avoids a non-finite slope
  double slope = (dy[j + 1] - dy[j]) / (dx[j + 1] - dx[j]);
  double r = slope * (x - dx[j]) + dy[j];
  if (std::isnan(r)) {
    r = slope * (x - dx[j + 1]) + dy[j + 1];
    if (std::isnan(r) && dy[j] == dy[j + 1]) r = dy[j];
  }
  return r;
}

// NumPy's power_of_ten for np.round: a table up to 1e8, repeated * 10 above.
double power_of_ten(long long n) {
  static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (n < 9) return p10[n];
  n = std::min(n, 400LL);  // already inf long before; bounds the loop
  double ret = 1e9;
  while (n-- > 9) ret *= 10.;
  return ret;
}

template <class T>
T round_impl(T x, int decimals) {
  if constexpr (std::is_same_v<T, float>) {
    // NumPy multiplies by 10**decimals as a Python float: in float32 while it
    // fits one, beyond that (|decimals| >= 39) in double, storing each step
    // back into the float32 result (so inf or 0 rather than inf / inf).
    const double f = power_of_ten(decimals >= 0 ? decimals : -static_cast<long long>(decimals));
    if (!(f <= static_cast<double>(FLT_MAX))) {
      if (decimals >= 0) {
        const float y = std::nearbyint(static_cast<float>(static_cast<double>(x) * f));
        return static_cast<float>(static_cast<double>(y) / f);
      }
      const float y = std::nearbyint(static_cast<float>(static_cast<double>(x) / f));
      return static_cast<float>(static_cast<double>(y) * f);
    }
  }
  if (decimals >= 0) {
    T f = static_cast<T>(power_of_ten(decimals));
    T y = std::nearbyint(x * f);
    return y / f;
  }
  T f = static_cast<T>(power_of_ten(-static_cast<long long>(decimals)));
  T y = std::nearbyint(x / f);
  return y * f;
}

}  // namespace

double sum(std::span<const double> a) {
  return blocked_sum(a);
}
float sum(std::span<const float> a) {
  return blocked_sum(a);
}

double mean(std::span<const double> a) {
  if (a.empty()) return kNaN;
  return sum(a) / static_cast<double>(a.size());
}

float mean(std::span<const float> a) {
  if (a.empty()) return std::numeric_limits<float>::quiet_NaN();
  // a float32 sum divided by the count in float64, then stored as float32
  return static_cast<float>(static_cast<double>(sum(a)) / static_cast<double>(a.size()));
}

double percentile(std::span<const double> a, double q) {
  double q01 = checked_fraction(q);
  return percentile_impl(std::vector<double>(a.begin(), a.end()), q01, false);
}

std::vector<double> percentile(std::span<const double> a, std::span<const double> qs) {
  std::vector<double> q01s;
  for (double q : qs) q01s.push_back(checked_fraction(q));
  if (a.empty()) throw std::invalid_argument("percentile of an empty array");
  std::vector<double> out(qs.size(), kNaN);
  if (any_nan(a)) return out;
  std::vector<double> v(a.begin(), a.end());
  std::sort(v.begin(), v.end());
  for (size_t k = 0; k < q01s.size(); ++k) {
    Virtual ix = virtual_index(v.size(), q01s[k]);
    out[k] = lerp(v[ix.prev], v[ix.next], ix.gamma);
  }
  return out;
}

double percentile(std::span<const float> a, double q) {
  double q01 = checked_fraction(q);
  return percentile_impl(to_doubles(a, false), q01, true);
}

double percentile(std::span<const uint8_t> a, double q) {
  double q01 = checked_fraction(q);
  return percentile_impl(std::vector<double>(a.begin(), a.end()), q01, false);
}

double median(std::span<const uint8_t> a) {
  return median_impl(std::vector<double>(a.begin(), a.end()));
}

double nanpercentile(std::span<const double> a, double q) {
  double q01 = checked_fraction(q);
  std::vector<double> v = without_nan(a);
  if (v.empty()) return kNaN;
  return select_percentile(v, q01);
}

double nanpercentile(std::span<const float> a, double q) {
  double q01 = checked_fraction(q);
  std::vector<double> v = to_doubles(a, true);
  if (v.empty()) return kNaN;
  return select_percentile(v, q01, true);
}

double percentile_where(std::span<const float> a, std::span<const uint8_t> mask, double q) {
  if (a.size() != mask.size()) {
    throw std::invalid_argument("percentile_where: mask has " + std::to_string(mask.size()) +
                                " entries for " + std::to_string(a.size()) + " values");
  }
  double q01 = checked_fraction(q);
  std::vector<double> v;
  for (size_t i = 0; i < a.size(); ++i) {
    if (mask[i] != 0) v.push_back(static_cast<double>(a[i]));
  }
  return percentile_impl(std::move(v), q01, true);
}

double median(std::span<const double> a) {
  return median_impl(std::vector<double>(a.begin(), a.end()));
}
float median(std::span<const float> a) {
  return median_impl(std::vector<float>(a.begin(), a.end()));
}
double nanmedian(std::span<const double> a) {
  return median_impl(without_nan(a));
}
float nanmedian(std::span<const float> a) {
  return median_impl(without_nan(a));
}

float median_of_counts(std::span<const size_t> counts, std::span<const float> values) {
  if (counts.size() != values.size())
    throw std::invalid_argument("median_of_counts: counts and values differ in length");
  size_t n = 0;
  for (size_t c : counts) n += c;
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  // The values of ranks mid - 1 and mid in ascending order.
  const size_t mid = n / 2;
  auto at_rank = [&](size_t r) {
    size_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen > r) return values[i];
    }
    return values.back();  // not reached: r < n
  };
  const float hi = at_rank(mid);
  if (n % 2 == 1) return middle_mean(hi, hi, true);
  return middle_mean(at_rank(mid - 1), hi, false);
}

float median_strided(const float* data, size_t n, size_t stride) {
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  if (data == nullptr || stride == 0)
    throw std::invalid_argument("median_strided: no data or a zero stride");
  auto at = [&](size_t i) { return data[i * stride]; };
  constexpr size_t kSmall = 4096;  // below this a plain selection is as quick
  if (n < kSmall) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = at(i);
    return median_impl(std::move(v));
  }
  // Two pivots from an evenly spaced sample, a few standard deviations of the
  // sample rank either side of the middle, so that the middle values almost
  // always lie between them.
  thread_local std::vector<float> sample, between;
  // (2n)^(2/3) values balance the cost of the sample and of the values between.
  const size_t s = std::max<size_t>(
      1024, static_cast<size_t>(std::pow(2.0 * static_cast<double>(n), 2.0 / 3.0)));
  sample.resize(s);
  for (size_t j = 0; j < s; ++j) {
    const float v = at(j * (n / s));
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    sample[j] = v;
  }
  const size_t mid = n / 2;
  const bool odd = n % 2 == 1;
  const size_t r_lo = odd ? mid : mid - 1, r_hi = mid;
  const auto delta = static_cast<size_t>(2.0 * std::sqrt(static_cast<double>(s))) + 1;
  const size_t i_lo = r_lo * s / n > delta ? r_lo * s / n - delta : 0;
  const size_t i_hi = std::min(s - 1, r_hi * s / n + delta);
  std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(i_lo), sample.end());
  const float lo = sample[i_lo];
  std::nth_element(sample.begin() + static_cast<ptrdiff_t>(i_lo),
                   sample.begin() + static_cast<ptrdiff_t>(i_hi), sample.end());
  const float hi = sample[i_hi];

  // One pass: ranks of the pivots and the values strictly between them.
  size_t lt_lo = 0, le_lo = 0, lt_hi = 0, le_hi = 0, m = 0;
  bool nan = false;
  // The buffer stays grown between calls (no clearing, no fresh pages) up to
  // a bound; larger inputs get one of their own.
  std::vector<float> own;
  std::vector<float>& room = n <= (size_t{1} << 22) ? between : own;
  if (room.size() < n) room.resize(n);
  float* buf = room.data();
  size_t i = 0;
#if defined(__SSE2__)
  if (stride == 1) {
    // Four at a time; lane counters are emptied before they could overflow.
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    __m128 bad = _mm_setzero_ps();
    while (i + 4 <= n) {
      const size_t end = std::min(n - (n - i) % 4, i + (size_t{1} << 28));
      __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
      for (; i < end; i += 4) {
        const __m128 v = _mm_loadu_ps(data + i);
        const __m128 le = _mm_cmple_ps(v, vlo), lt = _mm_cmplt_ps(v, vhi);
        c0 = _mm_sub_epi32(c0, _mm_castps_si128(_mm_cmplt_ps(v, vlo)));
        c1 = _mm_sub_epi32(c1, _mm_castps_si128(le));
        c2 = _mm_sub_epi32(c2, _mm_castps_si128(lt));
        c3 = _mm_sub_epi32(c3, _mm_castps_si128(_mm_cmple_ps(v, vhi)));
        bad = _mm_or_ps(bad, _mm_cmpunord_ps(v, v));
        const int mask = _mm_movemask_ps(_mm_andnot_ps(le, lt));  // lo < v < hi
        if (mask != 0)
          for (int j = 0; j < 4; ++j)
            if (mask >> j & 1) buf[m++] = data[i + static_cast<size_t>(j)];
      }
      auto total = [](__m128i c) {
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), c);
        return size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
      };
      lt_lo += total(c0);
      le_lo += total(c1);
      lt_hi += total(c2);
      le_hi += total(c3);
    }
    nan = _mm_movemask_ps(bad) != 0;
  }
#endif
  for (; i < n; ++i) {
    const float v = data[i * stride];
    lt_lo += v < lo;
    le_lo += v <= lo;
    lt_hi += v < hi;
    le_hi += v <= hi;
    nan |= v != v;
    buf[m] = v;  // stored always, kept only when between: no branch to mispredict
    m += (v > lo) & (v < hi);
  }
  if (nan) return std::numeric_limits<float>::quiet_NaN();
  auto rank = [&](size_t r, float& out) {
    if (r < lt_lo || r >= le_hi) return false;
    if (r < le_lo) {
      out = lo;
    } else if (r >= lt_hi) {
      out = hi;
    } else {
      float* k = buf + (r - le_lo);
      std::nth_element(buf, k, buf + m);
      out = *k;
    }
    return true;
  };
  float a = 0, b = 0;
  if (rank(r_hi, b)) {
    if (odd) return middle_mean(b, b, true);
    // Both middle values between the pivots: the lower is the largest of
    // those the selection of the upper put before it.
    if (r_lo >= le_lo && r_hi < lt_hi)
      return middle_mean(*std::max_element(buf, buf + (r_hi - le_lo)), b, false);
    if (rank(r_lo, a)) return middle_mean(a, b, false);
  }
  // The sample misled (a rare, structured input): select on a full copy.
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = at(i);
  return median_impl(std::move(v));
}

std::vector<float> nanmedian_axis0(std::span<const float> data, size_t rows, size_t cols) {
  // (the division keeps rows * cols from overflowing)
  if ((rows != 0 && cols > data.size() / rows) || rows * cols != data.size()) {
    throw std::invalid_argument("nanmedian_axis0: " + std::to_string(data.size()) +
                                " values do not hold " + std::to_string(rows) + " x " +
                                std::to_string(cols));
  }
  std::vector<float> out(cols);
  std::vector<float> column;
  column.reserve(rows);
  for (size_t c = 0; c < cols; ++c) {
    column.clear();
    for (size_t r = 0; r < rows; ++r) {
      float v = data[r * cols + c];
      if (!std::isnan(v)) column.push_back(v);
    }
    out[c] = median_impl(column);
  }
  return out;
}

double interp(double x, std::span<const double> xp, std::span<const double> fp) {
  check_interp_args(xp, fp);
  ptrdiff_t j = 0;
  return interp_one(x, xp, fp, j);
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp) {
  check_interp_args(xp, fp);
  std::vector<double> out(x.size());
  ptrdiff_t j = 0;
  for (size_t i = 0; i < x.size(); ++i) out[i] = interp_one(x[i], xp, fp, j);
  return out;
}

std::vector<double> linspace(double start, double stop, size_t num, bool endpoint) {
  std::vector<double> y(num);
  size_t div = endpoint ? (num == 0 ? 0 : num - 1) : num;
  double delta = stop - start;
  if (div > 0) {
    double step = delta / static_cast<double>(div);
    if (step == 0) {
      // NumPy's path for denormal steps: scale by the fraction first.
      for (size_t i = 0; i < num; ++i) {
        y[i] = static_cast<double>(i) / static_cast<double>(div) * delta + start;
      }
    } else {
      for (size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * step + start;
    }
  } else {
    for (size_t i = 0; i < num; ++i) y[i] = static_cast<double>(i) * delta + start;
  }
  if (endpoint && num > 1) y[num - 1] = stop;
  return y;
}

std::vector<double> arange(double start, double stop, double step) {
  if (step == 0) throw std::invalid_argument("arange: step must not be zero");
  double span = stop - start;
  double value = span / step;
  long long len;
  if (value == 0 && span != 0) {
    len = std::signbit(value) ? 0 : 1;  // the quotient underflowed
  } else {
    double c = std::ceil(value);
    if (std::isnan(c)) throw std::invalid_argument("arange: cannot compute length");
    if (!(c <= static_cast<double>(1LL << 40))) {
      throw std::invalid_argument("arange: Maximum allowed size exceeded");
    }
    len = c <= 0 ? 0 : static_cast<long long>(c);
  }
  std::vector<double> out(static_cast<size_t>(len));
  if (len >= 1) out[0] = start;
  if (len >= 2) out[1] = start + step;
  if (len > 2) {
    // NumPy's fill: the step is re-derived from the first two elements.
    double d = out[1] - out[0];
    for (long long i = 2; i < len; ++i)
      out[static_cast<size_t>(i)] = start + static_cast<double>(i) * d;
  }
  return out;
}

double round_half_even(double x, int decimals) {
  return round_impl(x, decimals);
}
float round_half_even(float x, int decimals) {
  return round_impl(x, decimals);
}

double nan_to_num(double x, double nan, double posinf, double neginf) {
  if (std::isnan(x)) return nan;
  if (std::isinf(x)) return x > 0 ? posinf : neginf;
  return x;
}

void nan_to_num_inplace(std::span<double> x, double nan) {
  for (double& v : x) v = nan_to_num(v, nan);
}

void nan_to_num_inplace(std::span<float> x, float nan) {
  for (float& v : x) {
    if (std::isnan(v)) {
      v = nan;
    } else if (std::isinf(v)) {
      v = v > 0 ? FLT_MAX : -FLT_MAX;
    }
  }
}

namespace {

// NumPy's float ordering for sorts: NaN after everything.
inline bool sort_less(double a, double b) {
  return a < b || (b != b && a == a);
}

// NumPy's aheapsort (the introsort fallback), 1-based as NumPy writes it.
void aheapsort(const double* v, size_t* tosort, ptrdiff_t n) {
  size_t* a = tosort - 1;
  ptrdiff_t i, j, l;
  size_t tmp;
  for (l = n >> 1; l > 0; --l) {
    tmp = a[l];
    for (i = l, j = l << 1; j <= n;) {
      if (j < n && sort_less(v[a[j]], v[a[j + 1]])) j += 1;
      if (sort_less(v[tmp], v[a[j]])) {
        a[i] = a[j];
        i = j;
        j += j;
      } else {
        break;
      }
    }
    a[i] = tmp;
  }
  for (; n > 1;) {
    tmp = a[n];
    a[n] = a[1];
    n -= 1;
    for (i = 1, j = 2; j <= n;) {
      if (j < n && sort_less(v[a[j]], v[a[j + 1]])) j++;
      if (sort_less(v[tmp], v[a[j]])) {
        a[i] = a[j];
        i = j;
        j += j;
      } else {
        break;
      }
    }
    a[i] = tmp;
  }
}

}  // namespace

std::vector<size_t> argsort(std::span<const double> a) {
  size_t num = a.size();
  std::vector<size_t> idx(num);
  for (size_t i = 0; i < num; ++i) idx[i] = i;
  if (num < 2) return idx;
  const double* v = a.data();
  constexpr ptrdiff_t kSmall = 15;  // NumPy's SMALL_QUICKSORT
  size_t* pl = idx.data();
  size_t* pr = idx.data() + num - 1;
  std::vector<size_t*> stack;
  std::vector<int> depth;
  int msb = 0;
  for (size_t u = num; u >>= 1;) ++msb;
  int cdepth = msb * 2;
  for (;;) {
    if (cdepth < 0) {
      aheapsort(v, pl, pr - pl + 1);
    } else {
      while ((pr - pl) > kSmall) {
        size_t* pm = pl + ((pr - pl) >> 1);
        if (sort_less(v[*pm], v[*pl])) std::swap(*pm, *pl);
        if (sort_less(v[*pr], v[*pm])) std::swap(*pr, *pm);
        if (sort_less(v[*pm], v[*pl])) std::swap(*pm, *pl);
        double vp = v[*pm];
        size_t* pi = pl;
        size_t* pj = pr - 1;
        std::swap(*pm, *pj);
        for (;;) {
          do ++pi;
          while (sort_less(v[*pi], vp));
          do --pj;
          while (sort_less(vp, v[*pj]));
          if (pi >= pj) break;
          std::swap(*pi, *pj);
        }
        size_t* pk = pr - 1;
        std::swap(*pi, *pk);
        // the larger partition waits on the stack
        if (pi - pl < pr - pi) {
          stack.push_back(pi + 1);
          stack.push_back(pr);
          pr = pi - 1;
        } else {
          stack.push_back(pl);
          stack.push_back(pi - 1);
          pl = pi + 1;
        }
        depth.push_back(--cdepth);
      }
      for (size_t* pi = pl + 1; pi <= pr; ++pi) {
        size_t vi = *pi;
        double vp = v[vi];
        size_t* pj = pi;
        size_t* pk = pi - 1;
        while (pj > pl && sort_less(vp, v[*pk])) *pj-- = *pk--;
        *pj = vi;
      }
    }
    if (stack.empty()) break;
    pr = stack.back();
    stack.pop_back();
    pl = stack.back();
    stack.pop_back();
    cdepth = depth.back();
    depth.pop_back();
  }
  return idx;
}

}  // namespace lv::numeric
