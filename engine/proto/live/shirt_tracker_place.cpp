// Where the print goes on the torso: below the neckline at the user's size
// and offsets, or on a fixed grid around the shoulders before a neckline is
// known. Candidates are tried in a fixed order; the first that lies in the
// frame and on enough cloth wins. Cloth is counted on a quarter-size mask.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/shirt_tracker.hpp"
#include "engine/proto/live/shirt_tracker_detail.hpp"
#include "support/numeric.hpp"

namespace lv::live {

using namespace detail;

namespace {

// Cloth is counted at a quarter of the frame's size, and quad corners are divided by the same
// factor.
constexpr int kReduce = 4;
constexpr double kMaxCoord = 1 << 20;  // keeps absurd corners inside int range

// area is the quad's pixel count, inside is those pixels in rows above the counter's pad, and on
// is those pixels that are also on cloth.
struct Measure {
  int area = 0, inside = 0, on = 0;
};

// Fills quads into one reused canvas of the base's shape; only the quad's
// bounding box is cleared and counted, which gives the same counts as a
// fresh canvas.
class QuadCounter {
 public:
  // base must be an 8-bit map of 0s and 1s, so an AND with the filled quad counts cloth pixels.
  QuadCounter(const cv::Mat& base, int pad) : base_(base), pad_(pad) {
    canvas_ = cv::Mat::zeros(base.size(), CV_8U);
  }

  Measure operator()(const Quad& q) {
    cv::Point pts[4];
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (int c = 0; c < 4; ++c) {
      // Corners are divided into the reduced frame, clamped to ±2^20 and rounded half to even.
      const double x =
          std::clamp<double>(q[c].x / static_cast<float>(kReduce), -kMaxCoord, kMaxCoord);
      const double y =
          std::clamp<double>(q[c].y / static_cast<float>(kReduce), -kMaxCoord, kMaxCoord);
      pts[c] = {static_cast<int>(lv::numeric::round_half_even(x)),
                static_cast<int>(lv::numeric::round_half_even(y))};
      x0 = std::min(x0, pts[c].x), x1 = std::max(x1, pts[c].x);
      y0 = std::min(y0, pts[c].y), y1 = std::max(y1, pts[c].y);
    }
    Measure m;
    // The corner points are inclusive, hence the +1. A box wholly outside the canvas yields an
    // all-zero measure.
    const cv::Rect box = cv::Rect(cv::Point(x0, y0), cv::Point(x1 + 1, y1 + 1)) &
                         cv::Rect(0, 0, canvas_.cols, canvas_.rows);
    if (box.empty()) return m;
    cv::Mat roi = canvas_(box);
    // The fill can only touch its bounding box, so clearing that box first keeps earlier quads out
    // of the counts.
    roi.setTo(0);
    cv::fillConvexPoly(canvas_, pts, 4, cv::Scalar(1));
    m.area = cv::countNonZero(roi);
    // Rows above pad_ count as inside: pad 60, a box at row 50 and a height of 20 give 10 rows.
    const int inside_rows = std::clamp(pad_ - box.y, 0, box.height);
    if (inside_rows > 0) m.inside = cv::countNonZero(roi.rowRange(0, inside_rows));
    cv::Mat both;
    cv::bitwise_and(roi, base_(box), both);
    m.on = cv::countNonZero(both);
    return m;
  }

 private:
  cv::Mat base_, canvas_;
  int pad_;
};

Quad quad_of(const PrintMesh& m) {
  return picture::mesh_corners(m);
}

bool finite_quad(const Quad& q) {
  return picture::all_finite(q);
}

RestMesh shifted(RestMesh m, double side, double down) {
  for (auto& p : m) p = {static_cast<float>(p.x + side), static_cast<float>(p.y + down)};
  return m;
}

// np.arange with a stop just past the last wanted value; the count is checked.
std::vector<double> steps(double start, double last, double step, size_t count) {
  std::vector<double> v = lv::numeric::arange(start, last + step / 2, step);
  if (v.size() != count) throw std::logic_error("placement: unexpected candidate count");
  return v;
}

double round2(double v) {
  return lv::numeric::round_half_even(v, 2);
}

// inside is recorded as a share of the quad's area, rounded to two places. side is written as 0.
pyjson::Value neckline_record(double scale, double down, const Measure& m, const char* from,
                              int64_t tries) {
  return pyjson::Value::object({{"scale", round2(scale)},
                                {"side", 0.0},
                                {"down", round2(down)},
                                {"inside", round2(static_cast<double>(m.inside) / m.area)},
                                {"from", from},
                                {"tries", tries}});
}

}  // namespace

// Outside canon_only, each call counts a try, but only tries 1, 1 + PLACE_EVERY, 1 + 2·PLACE_EVERY
// and so on search. The other tries return none at once.
std::optional<RestMesh> ShirtTracker::place_print(const cv::Mat& cloth, const ShoulderAxes& axes,
                                                  bool canon_only) {
  if (!canon_only) {
    no_room = false;
    place_tries = place_tries.value_or(0) + 1;
    if ((*place_tries - 1) % PLACE_EVERY != 0) return std::nullopt;
  }
  const int64_t tries = place_tries.value_or(0);
  // Early tries demand COVER_EARLY on cloth; later tries demand COVER_LATE.
  const double cover = tries <= COVER_TRIES ? COVER_EARLY : COVER_LATE;

  if (cloth.dims != 2 || cloth.channels() != 1)
    throw std::invalid_argument("place_print: cloth must be a two-dimensional map");
  const int H = cloth.rows, W = cloth.cols;
  const int sw = W / kReduce, sh = H / kReduce;
  if (sw < 1 || sh < 1) throw std::invalid_argument("place_print: cloth map smaller than 4 x 4");
  cv::Mat small, mask;
  cv::resize(cloth, small, cv::Size(sw, sh), 0, 0, cv::INTER_AREA);
  cv::compare(small, CLOTH_MIN, mask, cv::CMP_GE);
  // compare gives 0 and 255, and the division maps these to 0 and 1 for the counter's AND.
  mask = mask / 255;

  // Neckline candidates pass through the turn squeeze before going to the frame.
  auto frame_quad = [&](const RestMesh& r) {
    return quad_of(to_frame<PrintMesh>(axes, turned_rest(r)));
  };
  // A quad must be finite, lie within the frame's columns and start below its top edge. Its bottom
  // may pass the frame's lower edge.
  auto in_columns = [&](const Quad& q) {
    if (!finite_quad(q)) return false;
    for (const auto& p : q)
      if (p.x < 0 || p.y < 0 || p.x >= W) return false;
    return true;
  };

  if (knobs_.notch && notch) {
    // The mask sits above an equal band of zeros, so a quad running past the bottom is still
    // measured. Rows from sh on count as outside, and the cloth share is taken over the inside
    // pixels only.
    cv::Mat padded = cv::Mat::zeros(2 * sh, sw, CV_8U);
    mask.copyTo(padded.rowRange(0, sh));
    QuadCounter measure(padded, sh);
    auto passes = [&](const Measure& m, double inside_share, double share) {
      return m.area > 6 && m.inside >= inside_share * m.area &&
             static_cast<double>(m.on) / std::max(m.inside, 1) >= share;
    };

    // Sizes are tried from largest to smallest, each from the largest down value to 0.1, so the
    // first passing candidate is the largest print that fits.
    static const double kScales[] = {1.0, 0.85, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.3};
    const std::vector<double> downs = steps(NECK_DOWN_TOP, 0.1, -0.025, 19);
    for (const double scale : kScales) {
      const double half = 0.5 * NECK_WIDTH * scale * user_scale * aspect;
      const RestMesh base = canonical_mesh(NECK_WIDTH * scale * user_scale);
      for (const double down0 : downs) {
        // The top edge, down less half the print's height, must be at least TOP_GAP.
        if (down0 - half < TOP_GAP) continue;
        RestMesh R = shifted(base, user_side, down0);
        const Quad Q = frame_quad(R);
        if (!in_columns(Q)) continue;
        // In the canon_only search, the lowest corner must also stay BOTTOM_MARGIN shoulder widths
        // above the frame's bottom.
        if (canon_only) {
          float ymax = Q[0].y;
          for (const auto& p : Q) ymax = std::max(ymax, p.y);
          if (ymax > H - BOTTOM_MARGIN * axes.S) continue;
        }
        const Measure m = measure(Q);
        if (!passes(m, INSIDE_SHARE, NECK_SHARE)) continue;
        double down = down0;
        // The user's extra drop is tried in full, then at three quarters, a half and a quarter,
        // with the cloth share relaxed to 90 %. If none passes, down0 stands. The record keeps the
        // measure taken at down0.
        if (user_down != 0) {
          for (const double t : {1.0, 0.75, 0.5, 0.25}) {
            const double d2 = down0 + t * user_down;
            if (d2 - half < TOP_GAP) continue;
            RestMesh R2 = shifted(base, user_side, d2);
            const Quad Q2 = frame_quad(R2);
            if (!in_columns(Q2)) continue;
            if (passes(measure(Q2), INSIDE_SHARE, NECK_SHARE * 0.9)) {
              R = R2;
              down = d2;
              break;
            }
          }
        }
        // place_scale is set in both modes; stats.place is set only in a real placement.
        place_scale = scale;
        if (!canon_only) stats.place = neckline_record(scale, down, m, "neckline", tries);
        return R;
      }
    }
    // The fallback for prints cut by the frame runs only after CUT_AFTER tries, and never in
    // canon_only.
    if (canon_only || tries <= CUT_AFTER) return std::nullopt;

    // Here the down values rise from 0.1, the sizes are smaller and the inside share is the looser
    // CUT_INSIDE.
    const std::vector<double> ups = steps(0.1, NECK_DOWN_TOP, 0.025, 19);
    for (const double scale : {0.7, 0.6, 0.5}) {
      const double half = 0.5 * NECK_WIDTH * scale * user_scale * aspect;
      const RestMesh base = canonical_mesh(NECK_WIDTH * scale * user_scale);
      for (const double down : ups) {
        if (down - half < TOP_GAP) continue;
        const RestMesh R = shifted(base, user_side, down);
        const Quad Q = frame_quad(R);
        if (!in_columns(Q)) continue;
        const Measure m = measure(Q);
        if (!passes(m, CUT_INSIDE, NECK_SHARE)) continue;
        stats.place = neckline_record(scale, down, m, "neckline, cut by the frame", tries);
        return R;
      }
    }
    // no_room tells the caller that neither neckline search found anything.
    no_room = true;
    return std::nullopt;
  }

  // Grid search around the shoulder centre; the user's offsets and the turn
  // play no part.
  QuadCounter measure(mask, sh);
  // The search tries eight sizes from 1 to GRID_SCALE_LO, each with every PLACE_OFFSETS side and
  // 15 down values, nested in that order. Cover is measured against the whole quad area.
  const std::vector<double> scales = lv::numeric::linspace(1.0, GRID_SCALE_LO, 8);
  const std::vector<double> downs = lv::numeric::linspace(GRID_DOWN_HI, GRID_DOWN_LO, 15);
  for (const double scale : scales) {
    const RestMesh base = canonical_mesh(GRID_WIDTH * scale);
    for (const double side : PLACE_OFFSETS) {
      for (const double down : downs) {
        const RestMesh R = shifted(base, side, down);
        const Quad Q = quad_of(to_frame<PrintMesh>(axes, R));
        if (!finite_quad(Q)) continue;
        bool inside = true;
        for (const auto& p : Q) inside = inside && p.x >= 0 && p.y >= 0 && p.x < W && p.y < H;
        if (!inside) continue;
        const Measure m = measure(Q);
        if (!(m.area > 6 && static_cast<double>(m.on) / m.area >= cover)) continue;
        stats.place = pyjson::Value::object({{"scale", round2(scale)},
                                             {"side", side},
                                             {"down", round2(down)},
                                             {"cover", cover},
                                             {"tries", tries}});
        return R;
      }
    }
  }
  return std::nullopt;
}

}  // namespace lv::live
