// The print-look cache shared by the workers of a parallel render, and the
// quads and mesh files of a pass.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"

namespace lv::shirtink {
namespace {

// NaN fills the zero-dimensional placeholder written for absent optional members.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns true when s ends with tail; an empty tail always matches.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A matrix of any shape as an array of the given dtype and shape.
npz::Array to_array(const cv::Mat& m, npz::DType t, std::vector<size_t> shape) {
  // Converts to float or double, makes the data continuous, then hands the flat buffer over with
  // the caller's shape. That shape must describe the same element count.
  cv::Mat c;
  m.convertTo(c, t == npz::DType::F4 ? CV_32F : CV_64F);
  if (!c.isContinuous()) c = c.clone();
  const size_t count = c.total() * static_cast<size_t>(c.channels());
  if (t == npz::DType::F4)
    return npz::Array::f4(std::move(shape), {reinterpret_cast<const float*>(c.data), count});
  return npz::Array::f8(std::move(shape), {reinterpret_cast<const double*>(c.data), count});
}

// Makes a zero-dimensional array holding one NaN. It stands for an absent mblur or B, and is_none
// reads it back as absent because its shape is empty.
npz::Array nan0d() {
  const double v = kNaN;
  return npz::Array::f8({}, {&v, 1});
}

// 3-D matrices keep their three sizes, and a single-column matrix becomes 1-D of length n.
// Anything else becomes rows×cols.
std::vector<size_t> dims(const cv::Mat& m, int n) {
  if (m.dims == 3)
    return {static_cast<size_t>(m.size[0]), static_cast<size_t>(m.size[1]),
            static_cast<size_t>(m.size[2])};
  if (m.cols == 1) return {static_cast<size_t>(n)};
  return {static_cast<size_t>(m.rows), static_cast<size_t>(m.cols)};
}

// Reader checks members of a loaded archive against the clip length n, and every failure throws
// with the path and key. It holds references, so the archive and path must outlive it.
struct Reader {
  const npz::Archive& a;
  const std::string& path;
  int n;

  [[noreturn]] void refuse(const std::string& key, const std::string& why) const {
    throw std::runtime_error("print-look cache " + path + ": " + key + " " + why);
  }
  const npz::Array& get(const std::string& key) const {
    const npz::Array& m = npz::member(a, key);
    // Text members are refused, except diag.
    if (m.dtype == npz::DType::U && key != "diag") refuse(key, "holds text, not numbers");
    return m;
  }
  // The first n rows of a per-frame member whose inner shape must be `inner`.
  cv::Mat frames(const std::string& key, std::vector<size_t> inner, int depth) const {
    const npz::Array& m = get(key);
    // For example, cast with inner {3} must have two axes, at least n rows and 3 values per row.
    if (m.shape.size() != inner.size() + 1)
      refuse(key, "has " + std::to_string(m.shape.size()) + " axes, expected " +
                      std::to_string(inner.size() + 1));
    // Rows beyond n are allowed and dropped, so a longer clip's cache still loads.
    if (m.shape[0] < static_cast<size_t>(n))
      refuse(key,
             "has " + std::to_string(m.shape[0]) + " frames, the clip has " + std::to_string(n));
    size_t per = 1;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (m.shape[i + 1] != inner[i])
        refuse(key, "has " + std::to_string(m.shape[i + 1]) + " " +
                        (i == 0 ? "entries" : "values") + " per frame, expected " +
                        std::to_string(inner[i]));
      per *= inner[i];
    }
    // Values are taken in C order, and the first per·n are copied. For D with inner {g·g, 2}, that
    // is n·g²·2 doubles into an n×g²×2 field.
    const std::vector<double> v = npz::as_doubles(m.c_order());
    cv::Mat out;
    if (inner.size() == 2) {
      out = clip::zero_field(n, static_cast<int>(inner[0]), CV_64F);
    } else {
      // A scalar per frame becomes n×1; one inner axis becomes n×inner[0].
      out.create(n, inner.empty() ? 1 : static_cast<int>(inner[0]), CV_64F);
    }
    std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(per * static_cast<size_t>(n)),
              reinterpret_cast<double*>(out.data));
    // The depth conversion happens after the copy, because the copy target is always double.
    if (depth != CV_64F) {
      cv::Mat o;
      out.convertTo(o, depth);
      return o;
    }
    return out;
  }
  // An empty shape, which is the 0-d NaN written by nan0d, means the member is absent.
  bool is_none(const std::string& key) const { return get(key).shape.empty(); }
};

}  // namespace

// Appends .npz unless it is already there, so "look" becomes "look.npz".
std::string cache_path(const std::string& precomp) {
  return ends_with(precomp, ".npz") ? precomp : precomp + ".npz";
}

void save_cache(const std::string& path, const PrintLookCache& c) {
  // The frame count comes from the rows of Lfab, and every other member is saved against that n.
  const int n = c.look.Lfab.rows;
  const size_t N = static_cast<size_t>(n);
  npz::Archive a;
  a.emplace_back("Lfab", to_array(c.look.Lfab, npz::DType::F8, {N}));
  a.emplace_back("p97", to_array(c.look.p97, npz::DType::F8, {N}));
  a.emplace_back("cast", to_array(c.look.cast, npz::DType::F8, {N, 3}));
  a.emplace_back("fab_rgb", to_array(c.look.fab_rgb, npz::DType::F8, {N, 3}));
  a.emplace_back("defocus", to_array(c.look.defocus, npz::DType::F8, {N}));
  a.emplace_back("level", to_array(c.look.level, npz::DType::F8, {N}));
  // An absent mblur is stored as a 0-d NaN so that load_cache can test it with is_none.
  a.emplace_back("mblur", c.look.mblur ? to_array(*c.look.mblur, npz::DType::F8, {N}) : nan0d());
  a.emplace_back("shutter", npz::Array::f8({}, {&c.look.shutter, 1}));
  a.emplace_back("D", to_array(c.D, npz::DType::F8, dims(c.D, n)));
  a.emplace_back("B",
                 c.field.B ? to_array(*c.field.B, npz::DType::F8, dims(*c.field.B, n)) : nan0d());
  // Bvalid and Sh are stored as float32, and load_cache reads them back as CV_32F.
  a.emplace_back("Bvalid", to_array(c.field.valid, npz::DType::F4, {N}));
  a.emplace_back("Sh", to_array(c.field.Sh, npz::DType::F4, dims(c.field.Sh, n)));
  // The diagnostics are stored as a single zero-dimensional JSON text.
  a.emplace_back("diag", npz::Array::strings({}, {pyjson::dumps(c.diag)}));
  npz::save_npz(path, a, false);
}

PrintLookCache load_cache(const std::string& path, int n) {
  const npz::Archive a = npz::load_npz(path);
  const Reader r{a, path, n};
  // The grid sizes G, GF and GS fix the expected entries per frame (g·g, each with two values). A
  // cache written under other grid sizes is refused.
  const size_t g = static_cast<size_t>(G()), gf = static_cast<size_t>(GF()),
               gs = static_cast<size_t>(GS());
  PrintLookCache c;
  c.look.Lfab = r.frames("Lfab", {}, CV_64F);
  c.look.p97 = r.frames("p97", {}, CV_64F);
  c.look.cast = r.frames("cast", {3}, CV_64F);
  c.look.fab_rgb = r.frames("fab_rgb", {3}, CV_64F);
  c.look.defocus = r.frames("defocus", {}, CV_64F);
  c.look.level = r.frames("level", {}, CV_64F);
  if (!r.is_none("mblur")) c.look.mblur = r.frames("mblur", {}, CV_64F);
  const npz::Array& sh = r.get("shutter");
  // The shutter must hold exactly one value, whatever its shape.
  if (sh.size() != 1) r.refuse("shutter", "is not one number");
  c.look.shutter = npz::as_doubles(sh)[0];
  c.D = r.frames("D", {g * g, 2}, CV_64F);
  if (!r.is_none("B")) c.field.B = r.frames("B", {gf * gf, 2}, CV_64F);
  c.field.valid = r.frames("Bvalid", {}, CV_32F);
  c.field.Sh = r.frames("Sh", {gs * gs, 2}, CV_32F);
  const npz::Array& d = npz::member(a, "diag");
  // diag must be exactly one text that parses to a JSON object.
  if (d.dtype != npz::DType::U || d.size() != 1) r.refuse("diag", "is not one text");
  c.diag = pyjson::loads(d.str(0));
  if (!c.diag.is_object()) r.refuse("diag", "is not a JSON object");
  return c;
}

// Writes a JSON object keyed "0" to "n-1", where each value holds the quad's four [x, y] pairs.
// The file is written with write_atomic.
void write_quads_file(const std::string& path, const Quads& quads, int n) {
  pyjson::Object o;
  o.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const picture::QuadD& q = quads.at(static_cast<size_t>(i));
    pyjson::Array pts;
    for (const auto& p : q) pts.push_back(pyjson::Value::array({p.x, p.y}));
    o.emplace_back(std::to_string(i), pyjson::Value(std::move(pts)));
  }
  fileio::write_atomic(path, pyjson::dumps(pyjson::Value(std::move(o))));
}

void write_mesh_file(const std::string& path, const cv::Mat& D) {
  // An empty mesh is written as a zero-frame float32 array of shape 0×G²×2.
  const int n = D.dims == 3 ? D.size[0] : 0;
  const std::vector<size_t> shape =
      D.dims == 3 ? dims(D, n) : std::vector<size_t>{0, static_cast<size_t>(G() * G()), 2};
  // Appends .npy unless it is already there. The mesh is written as float32 here, while the cache
  // keeps it as float64.
  npz::save_npy(ends_with(path, ".npy") ? path : path + ".npy",
                D.empty() ? npz::Array::f4(shape, {}) : to_array(D, npz::DType::F4, shape));
}

}  // namespace lv::shirtink
