/*
 * Turns a placement record into a judgement: a JSON stats object and an ordered list of failure
 * codes. judge() builds a Judging over the default limits merged with overrides, and it writes
 * straight into the Judgement's stats and fails. Checks run in a fixed order, and later ones read
 * what earlier ones leave: width_short in stats, along_ok_, width_object_ and letter_short_.
 * Helpers mirror Python and NumPy behaviour (min/max ties, float32 median) so the numbers agree,
 * and mis-sized inputs throw std::invalid_argument.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/lumivarn_engine/quality/spotaudit/parallel.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::spotaudit {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Python's min(a, b) / max(a, b): the first argument unless the second is strictly better.
double py_min(double a, double b) {
  return b < a ? b : a;
}
double py_max(double a, double b) {
  return b > a ? b : a;
}

// NumPy's median of float32 values: the middle one, or the float32 mean of the two middles.
float median_f32(std::vector<float>& v) {
  const size_t n = v.size(), m = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(m), v.end());
  const float hi = v[m];
  if (n % 2) return hi;
  // For even sizes, nth_element leaves the lower half before m, so its largest value is the other
  // middle. Example: {3, 1, 4, 2} gives hi 3, lo 2, result 2.5. The vector must not be empty.
  const float lo = *std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(m));
  return (lo + hi) / 2.0f;
}

std::vector<double> ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a.size());
  // b must be at least as long as a; judge first checks that qw, qh, obj_along and obj_across each
  // have one entry per frame.
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] / b[i];
  return out;
}

bool any_finite(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

void need_length(const std::vector<double>& v, size_t F, const char* name) {
  if (v.size() != F) {
    throw std::invalid_argument("judge: record field " + std::string(name) + " has " +
                                std::to_string(v.size()) + " entries for " + std::to_string(F) +
                                " measured frames");
  }
}

cv::Mat flags_above(const cv::Mat& m, double thr) {
  cv::Mat out;
  cv::compare(m, thr, out, cv::CMP_GT);
  return out;
}

pyjson::Value opt(const std::optional<double>& v) {
  return v ? pyjson::Value(*v) : pyjson::Value(nullptr);
}

// Edge steps of the measured frames, in frame order, computed on a few threads.
std::vector<double> edge_steps(const PlacementRecord& rec, double aspect) {
  const size_t n = std::min(rec.src_L.size(), rec.mask.size());
  std::vector<double> steps(n);
  detail::parallel_for(
      n, [&](size_t k) { steps[k] = edge_step(rec.src_L[k], rec.mask[k], aspect).step; });
  return steps;
}

}  // namespace

std::optional<double> detail_energy(const PlacementRecord& rec) {
  const Canvas c = logo_canvas(rec.aspect);
  const cv::Rect rect = c.logo_rect();
  const size_t n = std::min(rec.src_L.size(), rec.mask.size());
  const cv::Mat kernel = cv::Mat::ones(5, 5, CV_8U);
  std::vector<cv::Mat> planes;  // float32 gradient on the interior, NaN elsewhere
  for (size_t i = 0; i < n; ++i) {
    if (rec.src_L[i].channels() != 1 || rec.mask[i].channels() != 1) {
      throw std::invalid_argument("detail_energy: canvas planes must have one channel");
    }
    cv::Mat Lf, Ls, gx, gy;
    rec.src_L[i].convertTo(Lf, CV_32F);
    cv::GaussianBlur(Lf, Ls, cv::Size(0, 0), 1.5, 1.5);
    cv::Sobel(Ls, gx, CV_32F, 1, 0);
    cv::Sobel(Ls, gy, CV_32F, 0, 1);
    if (!cv::Rect(0, 0, Ls.cols, Ls.rows).contains(rect.br() - cv::Point(1, 1)) ||
        !cv::Rect(0, 0, rec.mask[i].cols, rec.mask[i].rows).contains(rect.br() - cv::Point(1, 1))) {
      throw std::invalid_argument("detail_energy: canvas planes are smaller than the logo canvas");
    }
    cv::Mat inside, interior;
    cv::compare(rec.mask[i](rect), 0, inside, cv::CMP_GT);
    // The 5x5 erosion keeps only pixels whose whole 5 x 5 neighbourhood is object, so the mask's
    // own outline is not counted as detail.
    cv::erode(inside / 255, interior, kernel);
    if (cv::countNonZero(interior) < 50) continue;
    cv::Mat plane(rect.size(), CV_32F);
    for (int r = 0; r < rect.height; ++r) {
      const float* xr = gx.ptr<float>(r + rect.y) + rect.x;
      const float* yr = gy.ptr<float>(r + rect.y) + rect.x;
      const uint8_t* ir = interior.ptr<uint8_t>(r);
      float* pr = plane.ptr<float>(r);
      for (int col = 0; col < rect.width; ++col) {
        // Sobel's default 3x3 kernel answers 8 to a ramp of 1 per pixel, so dividing by 8 gives L*
        // per pixel, the unit of DETAIL_GRAD.
        pr[col] =
            ir[col] ? std::hypot(xr[col], yr[col]) / 8.0f : std::numeric_limits<float>::quiet_NaN();
      }
    }
    planes.push_back(plane);
  }
  if (planes.empty()) return std::nullopt;

  // Each pixel's median over the frames where it is interior is compared with DETAIL_GRAD. For
  // example, 40 detail pixels out of 1000 gives 0.04, above the default details limit of 0.03; 50
  // or fewer pixels gives null.
  int finite = 0, detail = 0;
  std::vector<float> vals;
  for (int r = 0; r < rect.height; ++r) {
    for (int col = 0; col < rect.width; ++col) {
      vals.clear();
      for (const cv::Mat& p : planes) {
        const float v = p.at<float>(r, col);
        if (!std::isnan(v)) vals.push_back(v);
      }
      if (vals.empty()) continue;
      const float med = median_f32(vals);
      if (!std::isfinite(med)) continue;
      ++finite;
      if (med > DETAIL_GRAD) ++detail;
    }
  }
  if (finite <= 50) return std::nullopt;
  return pyfmt::round(static_cast<double>(detail) / finite, 3);
}

namespace {

// The default limits with `overrides` applied; unknown keys are added.
Limits merged_limits(const Limits& overrides) {
  Limits lim = LIMITS;
  for (const auto& [k, v] : overrides) {
    // An override keeps a known key's place, and an unknown key goes to the end. Of two overrides
    // with one key, the later wins.
    auto it = std::find_if(lim.begin(), lim.end(), [&](const auto& e) { return e.first == k; });
    if (it != lim.end()) {
      it->second = v;
    } else {
      lim.emplace_back(k, v);
    }
  }
  return lim;
}

// One judgement in progress: each check adds its statistics and failures.
class Judging {
 public:
  // Borrows the record and the Judgement's stats and fails by reference, so it must not outlive
  // them; judge() uses it only within one call.
  Judging(const PlacementRecord& rec, const Limits& overrides, Judgement& j)
      : rec_(rec), lim_(merged_limits(overrides)), st_(j.stats), fails_(j.fails) {}

  void judge() {
    st_.set("mode", rec_.mode);
    st_.set("surface", rec_.surface);
    const size_t F = rec_.frames.size();
    st_.set("frames", static_cast<int64_t>(F));
    // With no measured frame, the stats hold only mode, surface, frames and the note, and no
    // failure is reported.
    if (F == 0) {
      st_.set("note", NEVER_IN_VIEW);
      return;
    }
    // ratio() and the nearest-frame lookup index these series by frame, so a length mismatch
    // throws here instead.
    need_length(rec_.qw, F, "qw");
    need_length(rec_.qh, F, "qh");
    need_length(rec_.obj_along, F, "obj_along");
    need_length(rec_.obj_across, F, "obj_across");

    // Must run first: size_in_frame_and_on_object reads width_short from the stats, and the letter
    // test below reads letter_short_.
    logo_size();
    if (rec_.mode == "wrap") wrap_size();
    if (rec_.hint_frame >= 0) {
      size_against_hint();
    } else {
      size_in_frame_and_on_object();
    }
    if (letter_short_ && *letter_short_ < L("letter_short")) fails_.push_back("letters_small");
    if (rec_.mode == "rigid" && rec_.surface != "cylinder") crossing_edges();
    if (rec_.mode == "rigid") detail_under_logo();
    tilt();
    contrast();
  }

 private:
  double L(const char* key) const { return limit(lim_, key); }

  // Logo width and letter height in pixels and against the frame and object.
  void logo_size() {
    // Example: a median width of 90 px in a 1920 x 1080 frame gives width_short 90 / 1080 =
    // 0.0833, above the default 0.06.
    const double shortest = static_cast<double>(std::min(rec_.W, rec_.H));
    const double med_qw = numeric::median(rec_.qw);
    const double med_qh = numeric::median(rec_.qh);
    st_.set("logo_w_px", pyfmt::round(med_qw, 1));
    st_.set("logo_h_px", pyfmt::round(med_qh, 1));
    st_.set("width_short", pyfmt::round(med_qw / shortest, 4));
    // The object ratio is only taken when at least one frame has a finite object length; otherwise
    // width_object stays null and small_on_object cannot fire.
    along_ok_ = any_finite(rec_.obj_along);
    if (along_ok_)
      width_object_ = pyfmt::round(numeric::nanmedian(ratio(rec_.qw, rec_.obj_along)), 4);
    st_.set("width_object", opt(width_object_));
    const double lf = rec_.letter_frac;
    if (lf > 0) {
      st_.set("letter_px", pyfmt::round(lf * med_qh, 1));
      letter_short_ = pyfmt::round(lf * med_qh / shortest, 4);
    } else {
      st_.set("letter_px", nullptr);
    }
    st_.set("letter_short", opt(letter_short_));
  }

  // A wrapped logo's share of the object's length and height.
  void wrap_size() {
    std::optional<double> wl, wh;
    // Both shares hinge on along_ok_, which looks at obj_along only. Both must fall short for a
    // failure: for example, length 0.25 under 0.3 with height 0.4 over 0.33 passes.
    if (along_ok_) {
      wl = pyfmt::round(numeric::nanmedian(ratio(rec_.qw, rec_.obj_along)), 3);
      wh = pyfmt::round(numeric::nanmedian(ratio(rec_.qh, rec_.obj_across)), 3);
    }
    st_.set("wrap_length", opt(wl));
    st_.set("wrap_height", opt(wh));
    // A missing statistic counts as 0; NaN never counts as below.
    if (wl.value_or(0.0) < L("wrap_length") && wh.value_or(0.0) < L("wrap_height")) {
      fails_.push_back("wrap_small");
    }
  }

  // Logo width at the frame nearest the hint against the hint box's usable width.
  void size_against_hint() {
    if (rec_.hint_box.size() != 4) {
      throw std::invalid_argument("judge: hint_box holds " + std::to_string(rec_.hint_box.size()) +
                                  " numbers, not 4 (left, top, right, bottom)");
    }
    const double x0 = rec_.hint_box[0], y0 = rec_.hint_box[1], x1 = rec_.hint_box[2],
                 y1 = rec_.hint_box[3];
    // This is the widest logo of this aspect that fits the box. For example, a 200 x 50 box at
    // aspect 3 gives min(200, 150) = 150, so a 100 px logo scores 0.667, below the default 0.7.
    const double usable = py_min(x1 - x0, (y1 - y0) * rec_.aspect);
    size_t i = 0;
    double best =
        std::abs(static_cast<double>(rec_.frames[0]) - static_cast<double>(rec_.hint_frame));
    for (size_t k = 1; k < rec_.frames.size(); ++k) {
      const double d =
          std::abs(static_cast<double>(rec_.frames[k]) - static_cast<double>(rec_.hint_frame));
      // Strict < keeps the earliest frame among equally near ones.
      if (d < best) best = d, i = k;
    }
    const double hs = pyfmt::round(rec_.qw[i] / py_max(usable, 0.000001), 3);
    st_.set("hint_size", hs);
    // Written negated so that a NaN ratio also fails.
    if (!(hs >= L("hint_size"))) fails_.push_back("hint_size");
  }

  void size_in_frame_and_on_object() {
    // In the hint-less path, wrap mode can fail small_in_frame but never small_on_object.
    if (st_.at("width_short").as_double() < L("width_short")) fails_.push_back("small_in_frame");
    if (width_object_ && *width_object_ < L("width_object") && rec_.mode != "wrap") {
      fails_.push_back("small_on_object");
    }
  }

  // Share of frames where the logo crosses an edge of the object.
  void crossing_edges() {
    const std::vector<double> steps = edge_steps(rec_, rec_.aspect);
    const double lim_step = L("edge_step");
    double frac = kNaN;
    if (!steps.empty()) {
      // Example: 10 frames with 4 steps of at least 9 L* gives 0.4, which meets the default
      // edge_frames of 0.4 and fails.
      frac = static_cast<double>(std::count_if(steps.begin(), steps.end(),
                                               [&](double s) { return s >= lim_step; })) /
             static_cast<double>(steps.size());
    }
    st_.set("edge_step_med", pyfmt::round(numeric::median(steps), 1));
    const double frac_r = pyfmt::round(frac, 2);
    st_.set("edge_step_frac", frac_r);
    if (frac_r >= L("edge_frames")) fails_.push_back("crosses_edge");
  }

  void detail_under_logo() {
    const auto details = detail_energy(rec_);
    st_.set("details", opt(details));
    if (details && *details > L("details")) fails_.push_back("over_details");
  }

  // A flat edged surface: the logo's tilt against the object's edges, at the
  // seed frame when known.
  void tilt() {
    const auto n_finite_tilt = std::count_if(rec_.tilt.begin(), rec_.tilt.end(),
                                             [](double t) { return std::isfinite(t); });
    // Needs a flat edged surface and at least 3 frames with a finite tilt; otherwise no tilt
    // statistic is written.
    if (rec_.surface != "flat_edged" || n_finite_tilt < 3) return;
    std::vector<double> abs_tilt(rec_.tilt.size());
    std::transform(rec_.tilt.begin(), rec_.tilt.end(), abs_tilt.begin(),
                   [](double t) { return std::abs(t); });
    const double med = pyfmt::round(numeric::nanmedian(abs_tilt), 1);
    st_.set("tilt_med_deg", med);
    // A finite seed tilt decides alone, and the median of absolute tilts decides only without it.
    // For example, a seed of 12.3 fails against 10 even when the median is 4.
    if (rec_.tilt_seed && std::isfinite(*rec_.tilt_seed)) {
      const double seed = pyfmt::round(std::abs(*rec_.tilt_seed), 1);
      st_.set("tilt_seed_deg", seed);
      if (seed > L("tilt_deg")) fails_.push_back("tilted");
    } else if (med > L("tilt_deg")) {
      fails_.push_back("tilted");
    }
  }

  // Ink pixels of the rendered logo that hardly differ from the surface.
  void contrast() {
    const cv::Mat ink_all = flags_above(rec_.alpha_r, 128);
    const cv::Mat letters = flags_above(rec_.letters_r, 128);
    // The letters serve as ink when they hold more than 2% of the alpha ink's pixel count; a thin
    // or empty letter mask falls back to the whole logo.
    const cv::Mat ink =
        cv::countNonZero(letters) > 0.02 * cv::countNonZero(ink_all) ? letters : ink_all;
    const Canvas c = logo_canvas(rec_.aspect);
    const cv::Rect rect = c.logo_rect();
    if (ink.size() != rect.size()) {
      throw std::invalid_argument("judge: alpha_r / letters_r are not the size of the logo canvas");
    }
    std::vector<double> shares;
    const size_t n = std::min(rec_.src_L.size(), rec_.out_L.size());
    for (size_t k = 0; k < n; ++k) {
      const cv::Mat& s = rec_.src_L[k];
      const cv::Mat& o = rec_.out_L[k];
      // An all-zero output plane is skipped before the type and size checks, so such a frame never
      // throws.
      if (cv::countNonZero(o) == 0) continue;
      if (s.type() != CV_8UC1 || o.type() != CV_8UC1 || s.size() != o.size() ||
          !cv::Rect(0, 0, s.cols, s.rows).contains(rect.br() - cv::Point(1, 1))) {
        throw std::invalid_argument("judge: src_L / out_L planes do not hold the logo canvas");
      }
      int total = 0, low = 0;
      for (int r = 0; r < rect.height; ++r) {
        const uint8_t* sr = s.ptr<uint8_t>(r + rect.y) + rect.x;
        const uint8_t* orow = o.ptr<uint8_t>(r + rect.y) + rect.x;
        const uint8_t* ir = ink.ptr<uint8_t>(r);
        for (int col = 0; col < rect.width; ++col) {
          if (!ir[col]) continue;
          ++total;
          // An ink pixel whose rendered lightness differs from the source by less than INK_DL
          // counts as not standing out.
          if (std::abs(static_cast<double>(orow[col]) - static_cast<double>(sr[col])) < INK_DL)
            ++low;
        }
      }
      if (total <= 20) continue;
      shares.push_back(static_cast<double>(low) / total);
    }
    std::optional<double> low_contrast;
    if (!shares.empty()) low_contrast = pyfmt::round(numeric::median(shares), 3);
    st_.set("low_contrast", opt(low_contrast));
    // Example: per-frame shares 0.8, 0.7 and 0.9 give a median of 0.8, at or above the default
    // 0.75, so low_contrast fails.
    if (low_contrast && *low_contrast >= L("low_contrast")) fails_.push_back("low_contrast");
  }

  const PlacementRecord& rec_;
  const Limits lim_;
  pyjson::Value& st_;
  std::vector<std::string>& fails_;
  bool along_ok_ = false;
  std::optional<double> width_object_;
  std::optional<double> letter_short_;
};

}  // namespace

Judgement judge(const PlacementRecord& rec, const Limits& overrides) {
  Judgement j;
  Judging(rec, overrides, j).judge();
  return j;
}

std::string reason(const std::vector<std::string>& fails, const pyjson::Value& stats) {
  (void)stats;
  std::string out;
  for (size_t i = 0; i < fails.size(); ++i) {
    if (i) out += "; ";
    const std::string* m = fail_message(fails[i]);
    // Codes are joined with "; " in their listed order, and a code without a message appears as
    // itself.
    out += m ? *m : fails[i];
  }
  return out;
}

}  // namespace lv::spotaudit
