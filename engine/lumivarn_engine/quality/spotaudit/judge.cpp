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
  const float lo = *std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(m));
  return (lo + hi) / 2.0f;
}

std::vector<double> ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a.size());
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
    cv::erode(inside / 255, interior, kernel);
    if (cv::countNonZero(interior) < 50) continue;
    cv::Mat plane(rect.size(), CV_32F);
    for (int r = 0; r < rect.height; ++r) {
      const float* xr = gx.ptr<float>(r + rect.y) + rect.x;
      const float* yr = gy.ptr<float>(r + rect.y) + rect.x;
      const uint8_t* ir = interior.ptr<uint8_t>(r);
      float* pr = plane.ptr<float>(r);
      for (int col = 0; col < rect.width; ++col) {
        pr[col] =
            ir[col] ? std::hypot(xr[col], yr[col]) / 8.0f : std::numeric_limits<float>::quiet_NaN();
      }
    }
    planes.push_back(plane);
  }
  if (planes.empty()) return std::nullopt;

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

Judgement judge(const PlacementRecord& rec, const Limits& overrides) {
  Limits lim = LIMITS;
  for (const auto& [k, v] : overrides) {
    auto it = std::find_if(lim.begin(), lim.end(), [&](const auto& e) { return e.first == k; });
    if (it != lim.end()) {
      it->second = v;
    } else {
      lim.emplace_back(k, v);
    }
  }
  auto L = [&](const char* key) { return limit(lim, key); };

  Judgement j;
  pyjson::Value& st = j.stats;
  auto& fails = j.fails;
  const std::string& mode = rec.mode;
  const std::string& surface = rec.surface;
  st.set("mode", mode);
  st.set("surface", surface);
  const size_t F = rec.frames.size();
  st.set("frames", static_cast<int64_t>(F));
  if (F == 0) {
    st.set("note", NEVER_IN_VIEW);
    return j;
  }
  need_length(rec.qw, F, "qw");
  need_length(rec.qh, F, "qh");
  need_length(rec.obj_along, F, "obj_along");
  need_length(rec.obj_across, F, "obj_across");

  const double aspect = rec.aspect;
  const double shortest = static_cast<double>(std::min(rec.W, rec.H));
  const double med_qw = numeric::median(rec.qw);
  const double med_qh = numeric::median(rec.qh);
  st.set("logo_w_px", pyfmt::round(med_qw, 1));
  st.set("logo_h_px", pyfmt::round(med_qh, 1));
  st.set("width_short", pyfmt::round(med_qw / shortest, 4));
  const bool along_ok = any_finite(rec.obj_along);
  std::optional<double> width_object;
  if (along_ok) width_object = pyfmt::round(numeric::nanmedian(ratio(rec.qw, rec.obj_along)), 4);
  st.set("width_object", opt(width_object));
  const double lf = rec.letter_frac;
  std::optional<double> letter_short;
  if (lf > 0) {
    st.set("letter_px", pyfmt::round(lf * med_qh, 1));
    letter_short = pyfmt::round(lf * med_qh / shortest, 4);
  } else {
    st.set("letter_px", nullptr);
  }
  st.set("letter_short", opt(letter_short));

  if (mode == "wrap") {
    std::optional<double> wl, wh;
    if (along_ok) {
      wl = pyfmt::round(numeric::nanmedian(ratio(rec.qw, rec.obj_along)), 3);
      wh = pyfmt::round(numeric::nanmedian(ratio(rec.qh, rec.obj_across)), 3);
    }
    st.set("wrap_length", opt(wl));
    st.set("wrap_height", opt(wh));
    // A missing statistic counts as 0; NaN never counts as below.
    if (wl.value_or(0.0) < L("wrap_length") && wh.value_or(0.0) < L("wrap_height")) {
      fails.push_back("wrap_small");
    }
  }

  if (rec.hint_frame >= 0) {
    if (rec.hint_box.size() != 4) {
      throw std::invalid_argument("judge: hint_box holds " + std::to_string(rec.hint_box.size()) +
                                  " numbers, not 4 (left, top, right, bottom)");
    }
    const double x0 = rec.hint_box[0], y0 = rec.hint_box[1], x1 = rec.hint_box[2],
                 y1 = rec.hint_box[3];
    const double usable = py_min(x1 - x0, (y1 - y0) * aspect);
    size_t i = 0;
    double best =
        std::abs(static_cast<double>(rec.frames[0]) - static_cast<double>(rec.hint_frame));
    for (size_t k = 1; k < F; ++k) {
      const double d =
          std::abs(static_cast<double>(rec.frames[k]) - static_cast<double>(rec.hint_frame));
      if (d < best) best = d, i = k;
    }
    const double hs = pyfmt::round(rec.qw[i] / py_max(usable, 0.000001), 3);
    st.set("hint_size", hs);
    if (!(hs >= L("hint_size"))) fails.push_back("hint_size");
  } else {
    if (st.at("width_short").as_double() < L("width_short")) fails.push_back("small_in_frame");
    if (width_object && *width_object < L("width_object") && mode != "wrap") {
      fails.push_back("small_on_object");
    }
  }

  if (letter_short && *letter_short < L("letter_short")) fails.push_back("letters_small");

  if (mode == "rigid" && surface != "cylinder") {
    const std::vector<double> steps = edge_steps(rec, aspect);
    const double lim_step = L("edge_step");
    double frac = kNaN;
    if (!steps.empty()) {
      frac = static_cast<double>(std::count_if(steps.begin(), steps.end(),
                                               [&](double s) { return s >= lim_step; })) /
             static_cast<double>(steps.size());
    }
    st.set("edge_step_med", pyfmt::round(numeric::median(steps), 1));
    const double frac_r = pyfmt::round(frac, 2);
    st.set("edge_step_frac", frac_r);
    if (frac_r >= L("edge_frames")) fails.push_back("crosses_edge");
  }

  if (mode == "rigid") {
    const auto details = detail_energy(rec);
    st.set("details", opt(details));
    if (details && *details > L("details")) fails.push_back("over_details");
  }

  const auto n_finite_tilt =
      std::count_if(rec.tilt.begin(), rec.tilt.end(), [](double t) { return std::isfinite(t); });
  if (surface == "flat_edged" && n_finite_tilt >= 3) {
    std::vector<double> abs_tilt(rec.tilt.size());
    std::transform(rec.tilt.begin(), rec.tilt.end(), abs_tilt.begin(),
                   [](double t) { return std::abs(t); });
    const double med = pyfmt::round(numeric::nanmedian(abs_tilt), 1);
    st.set("tilt_med_deg", med);
    if (rec.tilt_seed && std::isfinite(*rec.tilt_seed)) {
      const double seed = pyfmt::round(std::abs(*rec.tilt_seed), 1);
      st.set("tilt_seed_deg", seed);
      if (seed > L("tilt_deg")) fails.push_back("tilted");
    } else if (med > L("tilt_deg")) {
      fails.push_back("tilted");
    }
  }

  // Contrast: ink pixels of the rendered logo that hardly differ from the surface.
  const cv::Mat ink_all = flags_above(rec.alpha_r, 128);
  const cv::Mat letters = flags_above(rec.letters_r, 128);
  const cv::Mat ink =
      cv::countNonZero(letters) > 0.02 * cv::countNonZero(ink_all) ? letters : ink_all;
  const Canvas c = logo_canvas(aspect);
  const cv::Rect rect = c.logo_rect();
  if (ink.size() != rect.size()) {
    throw std::invalid_argument("judge: alpha_r / letters_r are not the size of the logo canvas");
  }
  std::vector<double> shares;
  const size_t n = std::min(rec.src_L.size(), rec.out_L.size());
  for (size_t k = 0; k < n; ++k) {
    const cv::Mat& s = rec.src_L[k];
    const cv::Mat& o = rec.out_L[k];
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
        if (std::abs(static_cast<double>(orow[col]) - static_cast<double>(sr[col])) < INK_DL) ++low;
      }
    }
    if (total <= 20) continue;
    shares.push_back(static_cast<double>(low) / total);
  }
  std::optional<double> low_contrast;
  if (!shares.empty()) low_contrast = pyfmt::round(numeric::median(shares), 3);
  st.set("low_contrast", opt(low_contrast));
  if (low_contrast && *low_contrast >= L("low_contrast")) fails.push_back("low_contrast");
  return j;
}

std::string reason(const std::vector<std::string>& fails, const pyjson::Value& stats) {
  (void)stats;
  std::string out;
  for (size_t i = 0; i < fails.size(); ++i) {
    if (i) out += "; ";
    const std::string* m = fail_message(fails[i]);
    out += m ? *m : fails[i];
  }
  return out;
}

}  // namespace lv::spotaudit
