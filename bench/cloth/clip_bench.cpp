// The whole-clip cloth print, one run each (not a Google Benchmark loop):
//  1. the full-size pass of 240 frames at 1920 x 1080 (analysis 960 x 540,
//     look from the shared cache) into a writer piping to ffmpeg with the
//     full-size encoder arguments, against ffmpeg's own libx264 encode of the
//     same frames (frames per second, goal >= 0.5);
//  2. shading_field over the clip with frames and masks already decoded,
//     against the NumPy / OpenCV-Python oracle on the same pictures (goal >=
//     1.5x faster).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/process.hpp"
#include "tests/fixtures/cloth/cloth_clip.hpp"

namespace si = lv::shirtink;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Shared by PipeWriter and the plain ffmpeg run, so both encode with identical filter and encoder
// arguments; the output path goes last.
std::vector<std::string> encoder_args(const std::string& out) {
  std::vector<std::string> a = {"-vf", "scale=out_color_matrix=bt709:out_range=tv"};
  a.insert(a.end(), lv::finepass::ENCODE_ARGS_FAST.begin(), lv::finepass::ENCODE_ARGS_FAST.end());
  a.insert(a.end(), {"-y", lv::process::ffmpeg_path(out)});
  return a;
}

// Raw BGR frames into an ffmpeg child through its standard input.
class PipeWriter : public si::FrameWriter {
 public:
  // ffmpeg reads headerless bgr24 frames of exactly w x h from standard input ("-"). Every written
  // frame must have that size and three 8-bit channels.
  PipeWriter(const std::string& path, double fps, int w, int h) {
    lv::process::Options o;
    o.argv = {"ffmpeg",
              "-v",
              "error",
              "-f",
              "rawvideo",
              "-pix_fmt",
              "bgr24",
              "-s",
              std::to_string(w) + "x" + std::to_string(h),
              "-r",
              std::to_string(fps),
              "-i",
              "-"};
    const auto rest = encoder_args(path);
    o.argv.insert(o.argv.end(), rest.begin(), rest.end());
    o.in = lv::process::Stdio::Pipe;
    child_ = lv::process::spawn(o);
  }
  void write(const cv::Mat& frame) override {
    // A non-continuous Mat is cloned so its pixels form one block of total()·elemSize() bytes,
    // e.g. 1920·1080·3 = 6,220,800 per frame.
    const cv::Mat c = frame.isContinuous() ? frame : frame.clone();
    // A failed write throws rather than dropping the frame.
    if (!child_.write_in(
            std::span<const char>(reinterpret_cast<const char*>(c.data), c.total() * c.elemSize())))
      throw std::runtime_error("encoder pipe closed");
  }
  // Closing standard input gives ffmpeg end of input so it finishes the file. Waiting makes the
  // timed render include the end of the encode.
  void release() override {
    child_.close_in();
    child_.wait();
  }

 private:
  lv::process::Child child_;
};

}  // namespace

int main() {
  const int n = 240;
  const fs::path dir = fs::temp_directory_path() / ("clip_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  lv::fixtures::ClothClipOptions co;
  co.n = n;
  // The clip is generated at 960 x 540; the upload below scales it to full size.
  co.size = {960, 540};
  co.speed = 1.0;
  std::printf("making the %d-frame clip...\n", n);
  std::fflush(stdout);
  const auto clip = lv::fixtures::make_cloth_clip(dir / "run", co);
  const std::string upload = (dir / "upload.mkv").string();
  // A lossless ffv1 copy scaled to 1920 x 1080 serves as the full-size source for both sides. Its
  // status is not checked.
  lv::process::run({"ffmpeg", "-v", "error", "-y", "-framerate", "25", "-i",
                    clip.frames + "/%05d.jpg", "-vf", "scale=1920:1080", "-c:v", "ffv1",
                    lv::process::ffmpeg_path(upload)});

  si::ClipOptions o;
  o.frames = clip.frames;
  o.masks = clip.masks;
  o.out = (dir / "out").string();
  o.fps = 25;
  o.precomp = (dir / "precomp.npz").string();
  o.precompute_only = true;
  const cv::Mat logo = lv::fixtures::cloth_logo(400);
  // Adapts measure_edge_blur to the (defocus, motion length) pair, with NaN when no motion length
  // is returned.
  const si::EdgeMeter meter = [](const cv::Mat& g, const cv::Mat& m, cv::Point2d c, double s,
                                 std::optional<cv::Point2d> v) {
    const auto b = lv::clipforge::measure_edge_blur(g, m, c, s, v);
    return std::pair{b.defocus, b.motion_length.value_or(std::nan(""))};
  };
  // Every writer pipes to ffmpeg; the preview spec is ignored.
  const si::WriterFactory pipe = [](const std::string& path, double fps, int w, int h,
                                    const std::optional<si::PreviewSpec>&) {
    return std::make_unique<PipeWriter>(path, fps, w, h);
  };
  auto t0 = std::chrono::steady_clock::now();
  // The first render has precompute_only set, and its time is reported as the analysis.
  si::render(o, n, clip.quads, clip.visibility, logo, pipe, meter);
  const double analysis = seconds_since(t0);

  o.full_source = upload;
  o.frame_range = {{0, n}};  // no preview: one encode, as ffmpeg's own below
  t0 = std::chrono::steady_clock::now();
  si::render(o, n, clip.quads, clip.visibility, logo, pipe, meter);
  const double ours = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  // The reference decodes the same ffv1 upload and encodes it with the same encoder_args, so both
  // sides share decode and encode.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", lv::process::ffmpeg_path(upload)};
  const auto rest = encoder_args((dir / "plain.mp4").string());
  argv.insert(argv.end(), rest.begin(), rest.end());
  const auto r = lv::process::run(argv);
  const double plain = seconds_since(t0);
  if (r.status != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
    return 1;
  }

  // shading_field on decoded pictures, both sides.
  std::vector<cv::Mat> frames, masks;
  // Decoded before timing, so neither side's shading_field time includes image decoding.
  for (int f = 0; f < n; ++f) {
    frames.push_back(cv::imread(clip.frames + "/" + lv::names::frame(f)));
    masks.push_back(
        cv::imread(clip.masks + "/" + lv::names::frame(f, "png"), cv::IMREAD_GRAYSCALE));
  }
  t0 = std::chrono::steady_clock::now();
  si::shading_field([&](int f) { return frames[size_t(f)]; },
                    [&](int f) { return masks[size_t(f)]; }, clip.quads, clip.visibility, n, 0.2);
  const double field_ours = seconds_since(t0);
  // Builds a Python list literal of every quad's points with six decimals each, e.g.
  // "[[1.000000,2.000000],...]". Python accepts the trailing commas this leaves.
  std::string quads_py = "[";
  for (const auto& q : clip.quads) {
    quads_py += "[";
    for (const auto& p : q)
      quads_py += "[" + std::to_string(p.x) + "," + std::to_string(p.y) + "],";
    quads_py += "],";
  }
  quads_py += "]";
  // LV_SOURCE_DIR is a string literal joined at compile time. The script decodes the same frames
  // and masks, times only the shading_field call and prints the seconds.
  const std::string script =
      "import sys, time, cv2, numpy as np\n"
      "sys.argv = ['clip_oracle', '" LV_SOURCE_DIR
      "/engine/lumivarn_engine/config/defaults.json']\n"
      "sys.path.insert(0, '" LV_SOURCE_DIR
      "/engine/lumivarn_engine/cloth/shirtink')\n"
      "import clip_oracle as o\n"
      "fr, mk = '" +
      clip.frames + "', '" + clip.masks +
      "'\n"
      "n = " +
      std::to_string(n) +
      "\n"
      "F = [cv2.imread(fr + '/' + o.frame(f)) for f in range(n)]\n"
      "M = [cv2.imread(mk + '/' + o.frame(f, 'png'), cv2.IMREAD_GRAYSCALE) for f in range(n)]\n"
      "q = np.array(" +
      quads_py +
      ")\n"
      "t0 = time.perf_counter()\n"
      "o.shading_field(lambda f: F[f], lambda f: M[f], q, np.ones(n), n, 0.2)\n"
      "print(time.perf_counter() - t0)\n";
  const auto py = lv::process::run({LV_PYTHON, "-c", script});
  // The directory is removed before the status check, so a failure leaves nothing behind.
  fs::remove_all(dir);
  if (py.status != 0) {
    std::fprintf(stderr, "numpy side failed: %s\n", py.err.c_str());
    return 1;
  }
  const double field_numpy = std::stod(py.out);

  // plain / ours is our fps divided by ffmpeg's fps.
  std::printf("analysis of %d frames at 960x540 (cache written): %.1f s\n", n, analysis);
  std::printf(
      "full-size pass, %d frames 1920x1080 into ffmpeg (ENCODE_ARGS_FAST): %.1f fps; ffmpeg's own "
      "libx264 encode of the same frames: %.1f fps; ratio %.2f (goal >= 0.5)\n",
      n, n / ours, n / plain, plain / ours);
  // ms per frame is 1000 · seconds / n; for example, 4.8 s over 240 frames gives 20 ms.
  std::printf(
      "shading_field, %d frames 960x540 decoded: ours %.2f ms/frame, NumPy/OpenCV %.2f ms/frame; "
      "%.1fx faster (goal >= 1.5x)\n",
      n, 1e3 * field_ours / n, 1e3 * field_numpy / n, field_numpy / field_ours);
  return 0;
}
