/*
 * Gives typed, validated reads of the reconstruction archive and two small case helpers. Recon
 * checks each entry when it is asked for. c_member refuses text and Fortran-order arrays so that
 * C-order flat offsets hold, and doubles_at converts any numeric dtype into doubles. Per-frame
 * entries are located by entry index times the per-entry element count. src_size and expand stand
 * apart from Recon.
 */
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"

#include <cmath>
#include <stdexcept>

namespace lv::badgeset {

namespace {

// Elements [from, from + count) of a C-order numeric array as doubles.
std::vector<double> doubles_at(const npz::Array& a, size_t from, size_t count, size_t stride = 1) {
  // Has no bounds check of its own; callers validate shapes so that every index from + i*stride
  // falls inside the array.
  std::vector<double> out(count);
  auto take = [&](auto span) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<double>(span[from + i * stride]);
  };
  switch (a.dtype) {
    case npz::DType::F4:
      take(a.view<float>());
      break;
    case npz::DType::F8:
      take(a.view<double>());
      break;
    case npz::DType::I4:
      take(a.view<int32_t>());
      break;
    case npz::DType::I8:
      take(a.view<int64_t>());
      break;
    case npz::DType::U1:
      take(a.view<uint8_t>());
      break;
    case npz::DType::U2:
      take(a.view<uint16_t>());
      break;
    case npz::DType::B1:
      take(a.view<bool>());
      break;
    case npz::DType::U:
      throw std::runtime_error("a text array where numbers are needed");
  }
  return out;
}

const npz::Array& c_member(const npz::Archive& a, const char* key) {
  const npz::Array& m = npz::member(a, key);
  if (m.fortran_order)
    throw std::runtime_error(std::string("archive ") + key + " is not in C order");
  if (m.dtype == npz::DType::U)
    throw std::runtime_error(std::string("archive ") + key + " holds text");
  return m;
}

// For example, shape {5, 3, 3} gives "(5, 3, 3)".
std::string shape_text(const npz::Array& a) {
  std::string s = "(";
  for (size_t i = 0; i < a.shape.size(); ++i) s += (i ? ", " : "") + std::to_string(a.shape[i]);
  return s + ")";
}

}  // namespace

std::vector<int64_t> src_size(const npz::Archive& r) {
  const npz::Array* a = nullptr;
  // No early exit, so with a repeated name the last "src_size" wins.
  for (const auto& [name, arr] : r)
    if (name == "src_size") a = &arr;
  if (!a) return {1920, 1080};
  std::vector<int64_t> out;
  for (double v : npz::as_doubles(*a)) {
    // int() of each value: truncation towards zero; NaN and infinities refused.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
      throw std::invalid_argument("src_size: cannot convert " + std::to_string(v) +
                                  " to an integer");
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

// The first point fixes the dimension. For example, the square (0,0),(2,0),(2,2),(0,2) with k =
// 1.5 has centre (1,1), and (0,0) moves to (-0.5,-0.5). k = 0 collapses every point to the centre.
std::vector<std::vector<double>> expand(const std::vector<std::vector<double>>& quad, double k) {
  if (quad.empty()) throw std::invalid_argument("expand: no points");
  const size_t d = quad[0].size();
  std::vector<double> c(d, 0.0);
  for (const auto& p : quad) {
    if (p.size() != d) throw std::invalid_argument("expand: points of different lengths");
    for (size_t j = 0; j < d; ++j) c[j] += p[j];
  }
  for (double& v : c) v /= static_cast<double>(quad.size());
  std::vector<std::vector<double>> out = quad;
  for (auto& p : out)
    for (size_t j = 0; j < d; ++j) p[j] = c[j] + (p[j] - c[j]) * k;
  return out;
}

Recon::Recon(npz::Archive a) : a_(std::move(a)) {}

std::array<int64_t, 2> Recon::size() const {
  const npz::Array& s = c_member(a_, "size");
  if (s.size() != 2)
    throw std::runtime_error("archive size must hold 2 values, not " + std::to_string(s.size()));
  const std::vector<double> v = doubles_at(s, 0, 2);
  // The negated test also rejects NaN. Each value must be an integer from 1 up to 999999.
  for (double x : v)
    if (!(x >= 1 && x < 1e6 && x == std::floor(x)))
      throw std::runtime_error("archive size must hold two positive integers");
  return {static_cast<int64_t>(v[0]), static_cast<int64_t>(v[1])};
}

std::vector<int64_t> Recon::frames() const {
  const npz::Array& f = c_member(a_, "frames");
  std::vector<int64_t> out;
  for (double x : doubles_at(f, 0, f.size())) {
    // 9e15 stays below 2^53, so every accepted value is an exact integer.
    if (!(std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9e15))
      throw std::runtime_error("archive frames must hold integers");
    out.push_back(static_cast<int64_t>(x));
  }
  return out;
}

Mat3 Recon::intrinsic(size_t i) const {
  const npz::Array& a = c_member(a_, "intrinsic");
  if (a.shape.size() != 3 || a.shape[1] != 3 || a.shape[2] != 3 || i >= a.shape[0])
    throw std::runtime_error("archive intrinsic " + shape_text(a) + " has no 3x3 entry " +
                             std::to_string(i));
  // Entry i of an (N,3,3) array starts at flat offset 9i and is read row-major.
  const std::vector<double> v = doubles_at(a, i * 9, 9);
  Mat3 K;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) K(r, c) = v[static_cast<size_t>(r * 3 + c)];
  return K;
}

Mat34 Recon::extrinsic(size_t i) const {
  const npz::Array& a = c_member(a_, "extrinsic");
  if (a.shape.size() != 3 || a.shape[1] != 3 || a.shape[2] != 4 || i >= a.shape[0])
    throw std::runtime_error("archive extrinsic " + shape_text(a) + " has no 3x4 entry " +
                             std::to_string(i));
  // Entry i of an (N,3,4) array starts at 12i.
  const std::vector<double> v = doubles_at(a, i * 12, 12);
  Mat34 E;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) E(r, c) = v[static_cast<size_t>(r * 4 + c)];
  return E;
}

cv::Mat Recon::map_entry(const char* key, size_t i) const {
  const npz::Array& a = c_member(a_, key);
  if ((a.shape.size() != 3 && a.shape.size() != 4) || i >= a.shape[0] ||
      (a.shape.size() == 4 && a.shape[3] == 0))
    throw std::runtime_error(std::string("archive ") + key + " " + shape_text(a) +
                             " has no map at entry " + std::to_string(i));
  // A shape of (N,H,W) counts as a single channel.
  const size_t h = a.shape[1], w = a.shape[2], ch = a.shape.size() == 4 ? a.shape[3] : 1;
  // The 32768 limit keeps the int casts and the Mat size in range.
  if (h > 1u << 15 || w > 1u << 15)
    throw std::runtime_error(std::string("archive ") + key + " too large");
  // The stride ch picks channel 0 of each pixel. For shape (10,480,640,2) and i = 3, reading
  // starts at 3*480*640*2 and takes every second value.
  const std::vector<double> v = doubles_at(a, i * h * w * ch, h * w, ch);
  cv::Mat m(static_cast<int>(h), static_cast<int>(w), CV_64F);
  // A freshly allocated Mat is continuous, so one flat copy fills it.
  std::copy(v.begin(), v.end(), m.ptr<double>());
  return m;
}

cv::Mat Recon::depth(size_t i) const {
  return map_entry("depth", i);
}
cv::Mat Recon::depth_conf(size_t i) const {
  return map_entry("depth_conf", i);
}
bool Recon::depth_conf_is_f32() const {
  // Reports the stored dtype, which callers use to compare confidences in float32.
  return c_member(a_, "depth_conf").dtype == npz::DType::F4;
}

}  // namespace lv::badgeset
