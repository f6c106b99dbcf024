/*
 * Converts a PlacementRecord to and from a compressed NumPy .npz archive through the npz support
 * library. save() turns each member into a named Array: series become 1-D float64 or int64 arrays,
 * the per-frame canvas planes one uint8 stack, scalars 0-D arrays and text unicode arrays. load()
 * finds members by name, checks their shape and element type, and also takes some looser forms
 * that NumPy may write, such as a one-element array for a scalar. Lookups are linear scans over
 * the archive's (name, array) list.
 */
#include <cmath>
#include <stdexcept>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/npz.hpp"

namespace lv::spotaudit {
namespace {

using npz::Array;
using npz::DType;

Array f8_series(const std::vector<double>& v) {
  return Array::f8({v.size()}, v);
}

// Stacks the planes into one (count, rows, cols) uint8 array, copied row by row so that
// non-continuous Mats work too. Every plane must match the first one's type and size. An empty
// list becomes a float64 array of shape (0), the same empty form save() uses.
Array planes(const std::vector<cv::Mat>& ps, const std::string& name) {
  if (ps.empty()) return Array::f8({0}, std::span<const double>());
  const int rows = ps[0].rows, cols = ps[0].cols;
  std::vector<uint8_t> data;
  data.reserve(ps.size() * static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (const cv::Mat& p : ps) {
    if (p.type() != CV_8UC1 || p.rows != rows || p.cols != cols) {
      throw std::invalid_argument("save: " + name + " planes must be 8-bit and of one size");
    }
    for (int r = 0; r < rows; ++r)
      data.insert(data.end(), p.ptr<uint8_t>(r), p.ptr<uint8_t>(r) + cols);
  }
  return Array::u1({ps.size(), static_cast<size_t>(rows), static_cast<size_t>(cols)}, data);
}

Array image(const cv::Mat& m, const std::string& name) {
  // The Array is built from one pointer and total(), so a Mat with gaps between rows is cloned
  // into continuous memory first.
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  const std::vector<size_t> shape = {static_cast<size_t>(m.rows), static_cast<size_t>(m.cols)};
  if (m.type() == CV_8UC1) return Array::u1(shape, {c.ptr<uint8_t>(), c.total()});
  if (m.type() == CV_16UC1) return Array::u2(shape, {c.ptr<uint16_t>(), c.total()});
  throw std::invalid_argument("save: " + name + " must be an 8- or 16-bit one-channel picture");
}

Array scalar_i8(int64_t v) {
  // An empty shape makes a 0-D NumPy scalar, which the Python side shows as shape ().
  return Array::i8({}, std::span<const int64_t>(&v, 1));
}
Array scalar_f8(double v) {
  return Array::f8({}, std::span<const double>(&v, 1));
}

[[noreturn]] void bad(const std::string& name, const std::string& why) {
  throw npz::Error("placement record member " + name + ": " + why);
}

// Returns the first member with that name, otherwise throws through bad(); find() below is the
// non-throwing form for optional members.
const Array& need(const npz::Archive& a, const std::string& name) {
  for (const auto& [k, v] : a) {
    if (k == name) return v;
  }
  bad(name, "missing");
}

const Array* find(const npz::Archive& a, const std::string& name) {
  for (const auto& [k, v] : a) {
    if (k == name) return &v;
  }
  return nullptr;
}

// One number of any numeric element type, as a double.
double one_number(const Array& a, const std::string& name) {
  // size() == 1 accepts both a 0-D scalar and a shape (1,) array, which NumPy writers may produce.
  if (a.size() != 1) bad(name, "holds " + std::to_string(a.size()) + " values, not one");
  switch (a.dtype) {
    case DType::F4:
      return a.view<float>()[0];
    case DType::F8:
      return a.view<double>()[0];
    case DType::I4:
      return a.view<int32_t>()[0];
    case DType::I8:
      return static_cast<double>(a.view<int64_t>()[0]);
    case DType::U1:
      return a.view<uint8_t>()[0];
    case DType::U2:
      return a.view<uint16_t>()[0];
    case DType::B1:
      return a.view<bool>()[0] ? 1.0 : 0.0;
    case DType::U:
      break;
  }
  bad(name, "is text, not a number");
}

int64_t one_int(const Array& a, const std::string& name) {
  // An int64 scalar is returned directly, so values beyond 2^53 keep their precision instead of
  // passing through double.
  if (a.size() == 1 && a.dtype == DType::I8) return a.view<int64_t>()[0];
  const double d = one_number(a, name);
  if (!std::isfinite(d)) bad(name, "is not a finite number");
  // Truncates toward zero, so 640.9 gives 640 and -2.7 gives -2.
  const double t = std::trunc(d);
  // The bounds are -2^63 and 2^63, the int64 range. 2^63 itself is excluded because it does not
  // fit, while -2^63 does.
  if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18)
    bad(name, "does not fit in 64 bits");
  return static_cast<int64_t>(t);
}

std::string one_text(const Array& a, const std::string& name) {
  if (a.dtype != DType::U || a.size() != 1) bad(name, "is not one text");
  return a.str(0);
}

bool is_empty_series(const Array& a) {
  // Only a 1-D array of length zero counts as empty, whatever its element type.
  return a.shape.size() == 1 && a.shape[0] == 0;
}

std::vector<double> f8_vector(const Array& a, const std::string& name) {
  if (a.shape.size() != 1) bad(name, "is not one-dimensional");
  if (a.dtype != DType::F8) {
    // Any empty 1-D array is accepted whatever its type; a non-empty one must be float64.
    if (is_empty_series(a)) return {};
    bad(name, std::string("has element type ") + npz::dtype_name(a.dtype) + ", not float64");
  }
  auto v = a.view<double>();
  return {v.begin(), v.end()};
}

std::vector<int64_t> i8_vector(const Array& a, const std::string& name) {
  if (a.shape.size() != 1) bad(name, "is not one-dimensional");
  // The emptiness check comes before the type check because save() writes an empty "frames" as
  // float64, not int64.
  if (is_empty_series(a)) return {};
  if (a.dtype != DType::I8) {
    bad(name, std::string("has element type ") + npz::dtype_name(a.dtype) + ", not int64");
  }
  auto v = a.view<int64_t>();
  return {v.begin(), v.end()};
}

std::vector<cv::Mat> plane_vector(const Array& arr, const std::string& name) {
  if (is_empty_series(arr)) return {};
  // c_order() gives row-major data, so each plane is one contiguous block of rows * cols bytes.
  const Array a = arr.c_order();
  // A (0, rows, cols) uint8 stack passes here and yields no planes, just as the 1-D empty form
  // does.
  if (a.dtype != DType::U1 || a.shape.size() != 3) bad(name, "is not a stack of 8-bit planes");
  std::vector<cv::Mat> out;
  const int rows = static_cast<int>(a.shape[1]), cols = static_cast<int>(a.shape[2]);
  const size_t plane = a.shape[1] * a.shape[2];
  for (size_t i = 0; i < a.shape[0]; ++i) {
    cv::Mat m(rows, cols, CV_8U);
    std::copy_n(a.data.data() + i * plane, plane, m.ptr<uint8_t>());
    out.push_back(m);
  }
  return out;
}

cv::Mat image_of(const Array& arr, const std::string& name) {
  const Array a = arr.c_order();
  if (a.shape.size() != 2) bad(name, "is not two-dimensional");
  const int rows = static_cast<int>(a.shape[0]), cols = static_cast<int>(a.shape[1]);
  if (a.dtype == DType::U1) {
    cv::Mat m(rows, cols, CV_8U);
    // Copies the raw stored bytes; for the 16-bit case that is two bytes per pixel, filling the
    // CV_16U Mat exactly.
    std::copy_n(a.data.data(), a.data.size(), m.ptr<uint8_t>());
    return m;
  }
  if (a.dtype == DType::U2) {
    cv::Mat m(rows, cols, CV_16U);
    std::copy_n(a.data.data(), a.data.size(), m.ptr<uint8_t>());
    return m;
  }
  bad(name, "is not an 8- or 16-bit picture");
}

}  // namespace

void save(const PlacementRecord& rec, const fs::path& path) {
  const size_t F = rec.frames.size();
  npz::Archive a;
  // An empty record has no frame-sized data, so every series, the three plane stacks included, is
  // written as the same empty float64 array, which load() accepts for each of them.
  if (F == 0) {
    // The empty record stores every series, planes included, as empty float64.
    for (const char* name : {"frames", "qw", "qh", "obj_along", "obj_across", "obj_w", "obj_h",
                             "tilt", "src_L", "out_L", "mask"}) {
      a.emplace_back(name, Array::f8({0}, std::span<const double>()));
    }
  } else {
    a.emplace_back("frames", Array::i8({F}, rec.frames));
    a.emplace_back("qw", f8_series(rec.qw));
    a.emplace_back("qh", f8_series(rec.qh));
    a.emplace_back("obj_along", f8_series(rec.obj_along));
    a.emplace_back("obj_across", f8_series(rec.obj_across));
    a.emplace_back("obj_w", f8_series(rec.obj_w));
    a.emplace_back("obj_h", f8_series(rec.obj_h));
    a.emplace_back("tilt", f8_series(rec.tilt));
    a.emplace_back("src_L", planes(rec.src_L, "src_L"));
    a.emplace_back("out_L", planes(rec.out_L, "out_L"));
    a.emplace_back("mask", planes(rec.mask, "mask"));
  }
  // tilt_seed is written only when present; load() treats its absence as no seed.
  if (rec.tilt_seed) a.emplace_back("tilt_seed", scalar_f8(*rec.tilt_seed));
  a.emplace_back("W", scalar_i8(rec.W));
  a.emplace_back("H", scalar_i8(rec.H));
  a.emplace_back("n", scalar_i8(rec.n));
  a.emplace_back("n_visible", scalar_i8(rec.n_visible));
  a.emplace_back("aspect", scalar_f8(rec.aspect));
  a.emplace_back("letter_frac", scalar_f8(rec.letter_frac));
  a.emplace_back("alpha_r", image(rec.alpha_r, "alpha_r"));
  a.emplace_back("letters_r", image(rec.letters_r, "letters_r"));
  a.emplace_back("mode", Array::strings({}, {rec.mode}));
  a.emplace_back("surface", Array::strings({}, {rec.surface}));
  a.emplace_back("hint_frame", scalar_i8(rec.hint_frame));
  a.emplace_back("hint_box", f8_series(rec.hint_box));

  std::string p = path.string();
  // Appends ".npz" only when the name lacks it, so "rec" and "rec.npz" both end up as rec.npz.
  if (!p.ends_with(".npz")) p += ".npz";
  npz::save_npz(p, a, /*compressed=*/true);
}

PlacementRecord load(const fs::path& path) {
  const npz::Archive a = npz::load_npz(path.string());
  PlacementRecord r;
  r.frames = i8_vector(need(a, "frames"), "frames");
  r.qw = f8_vector(need(a, "qw"), "qw");
  r.qh = f8_vector(need(a, "qh"), "qh");
  r.obj_along = f8_vector(need(a, "obj_along"), "obj_along");
  r.obj_across = f8_vector(need(a, "obj_across"), "obj_across");
  r.obj_w = f8_vector(need(a, "obj_w"), "obj_w");
  r.obj_h = f8_vector(need(a, "obj_h"), "obj_h");
  // tilt, tilt_seed and surface are optional on load. When they are absent the record keeps its
  // defaults: an empty tilt series, no seed and "generic".
  if (const Array* t = find(a, "tilt")) r.tilt = f8_vector(*t, "tilt");
  r.src_L = plane_vector(need(a, "src_L"), "src_L");
  r.out_L = plane_vector(need(a, "out_L"), "out_L");
  r.mask = plane_vector(need(a, "mask"), "mask");
  if (const Array* t = find(a, "tilt_seed")) r.tilt_seed = one_number(*t, "tilt_seed");
  r.W = one_int(need(a, "W"), "W");
  r.H = one_int(need(a, "H"), "H");
  r.n = one_int(need(a, "n"), "n");
  r.n_visible = one_int(need(a, "n_visible"), "n_visible");
  r.hint_frame = one_int(need(a, "hint_frame"), "hint_frame");
  r.aspect = one_number(need(a, "aspect"), "aspect");
  r.letter_frac = one_number(need(a, "letter_frac"), "letter_frac");
  r.mode = one_text(need(a, "mode"), "mode");
  if (const Array* s = find(a, "surface")) r.surface = one_text(*s, "surface");
  r.alpha_r = image_of(need(a, "alpha_r"), "alpha_r");
  r.letters_r = image_of(need(a, "letters_r"), "letters_r");
  r.hint_box = f8_vector(need(a, "hint_box"), "hint_box");
  return r;
}

}  // namespace lv::spotaudit
