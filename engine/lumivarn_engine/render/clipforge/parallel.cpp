/*
 * Renders a clip by splitting its frames across copies of this command and joining their videos
 * with ffmpeg's concat demuxer by stream copy. The steps run in a fixed order: pick the worker
 * count, lock the output folder, then either run a print-look cache pass or, for defocus or
 * texture, measure blur per range and reduce it once. Next a geometry child and one child per
 * frame range run together, all are awaited, and the parts are joined under a temporary name.
 * Last, the side files are moved in and the result renamed. Every child holds the folder lock's
 * descriptor, and the temporary paths are removed on interrupt until success.
 */
#include "engine/lumivarn_engine/render/clipforge/parallel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/temp_videos.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"

namespace lv::clipforge {

namespace fs = std::filesystem;

int64_t worker_count(const std::string& workers, int64_t frame_count) {
  int64_t wish = 1;
  if (workers != "auto") {
    // Going by the tests, surrounding spaces and underscores between digits are accepted, so " 1_0
    // " gives 10.
    const std::optional<int64_t> v = pyfmt::parse_int(workers);
    if (!v)
      throw std::invalid_argument("--workers: invalid literal for int() with base 10: " +
                                  pyfmt::repr_str(workers));
    // Zero or negative requests become 1 here, so "-2" over 100 frames gives a single process.
    wish = std::max<int64_t>(*v, 1);
  }
  // Integer division caps the count: 60 frames give 60 / 24 = 2 workers, and 47 give 1. A negative
  // frame count gives 0, which the outer max lifts to 1.
  const int64_t most = frame_count >= 0 ? frame_count / MIN_WORKER_FRAMES : 0;
  return std::max<int64_t>(std::min(wish, most), 1);
}

// Needs k of at least 1, which worker_count always returns. With k = 3 and 100 frames the step is
// 33.33…, so the bounds are 0, 33, 66, 100.
std::vector<int64_t> frame_bounds(int64_t k, int64_t frame_count) {
  // NumPy's linspace: i * (n / k), the last one exactly n, truncated.
  const double step = static_cast<double>(frame_count) / static_cast<double>(k);
  std::vector<int64_t> b;
  // Each bound is computed from i directly rather than by adding steps, and the cast truncates
  // toward zero instead of rounding.
  for (int64_t i = 0; i < k; ++i) b.push_back(static_cast<int64_t>(static_cast<double>(i) * step));
  // The last bound is pushed exactly, so float error can never drop the clip's final frames; with
  // 0 frames the result is {0, 0}.
  b.push_back(frame_count);
  return b;
}

// The copy drops each matching name together with the element right after it, or the name alone
// when it is last. "--out=A" forms never compare equal and so stay.
std::vector<std::string> child_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  // Scanning from the end means an erase only shifts elements that have already been checked.
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] == "--workers" || a[i] == "--out" || a[i] == "--precomp" || a[i] == "--measures")
      a.erase(a.begin() + static_cast<long>(i),
              a.begin() + static_cast<long>(std::min(i + 2, a.size())));
  }
  // With "--workers 1", a child's worker_count gives 1 and render_parallel declines, so a child
  // never splits again.
  a.insert(a.end(), {"--workers", "1"});
  return a;
}

std::string concat_list(const std::vector<fs::path>& parts) {
  std::string text;
  for (const auto& p : parts) {
    std::string quoted;
    for (char c : p.string()) {
      // A quote ends the single-quoted text, adds an escaped quote and reopens it, so it's becomes
      // it'\''s.
      if (c == '\'')
        quoted += "'\\''";
      else
        quoted += c;
    }
    text += "file '" + quoted + "'\n";
  }
  return text;
}

namespace {

// The output folder's lock, held through one descriptor that every child of
// the run inherits: it is free only when the last of them has ended. A run
// killed outright leaves children that are still ending (removing their
// temporary files); a new run in the folder waits for them instead of
// sharing `parts/` with them.
class RunLock {
 public:
  // The folder is opened close-on-exec, and start passes the descriptor to each child through
  // keep_fds. Under flock the lock stays held while any copy of the descriptor is open.
  explicit RunLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + dir.string());
    const auto deadline = std::chrono::steady_clock::now() + RUN_LOCK_WAIT;
    // A non-blocking try is polled every 5 ms until RUN_LOCK_WAIT, and an interruption by a signal
    // is retried like a busy lock.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) {
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "cannot lock " + dir.string());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        throw CommandError("parallel render: " + dir.string() + " is still in use by another run");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Closing only drops this process's copy of the descriptor; children still holding theirs keep
  // the folder locked.
  ~RunLock() { ::close(fd_); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Only this process gets a Ctrl-C at the terminal, and it stops the children:
// a copy of this command with SIGTERM, so that it removes its own temporary
// files first. They get the same signal when this process ends in any other
// way, even by SIGKILL.
process::Child start(const RunLock& lock, std::vector<std::string> argv, process::Stdio out,
                     int stop = SIGTERM) {
  // Every child gets a null stdin, its own process group, the lock's descriptor and the given stop
  // signal. The ffmpeg join passes SIGKILL in place of the default SIGTERM.
  process::Options opt;
  opt.argv = std::move(argv);
  opt.in = process::Stdio::Null;
  opt.out = out;
  opt.own_group = true;
  opt.stop_signal = stop;
  opt.keep_fds = {lock.fd()};
  return process::spawn(opt);
}

// Takes the vector by value, so callers that do not assign the result back leave base unchanged.
std::vector<std::string> plus(std::vector<std::string> a, std::initializer_list<std::string> more) {
  a.insert(a.end(), more);
  return a;
}

// Gives the statuses in start order, comma-separated, for example "0, 0, 1, 0, 0".
std::string exit_list(const std::vector<process::ExitStatus>& codes) {
  std::string list;
  for (size_t i = 0; i < codes.size(); ++i) list += (i ? ", " : "") + std::to_string(codes[i]);
  return list;
}

void copy_if_there(const fs::path& from, const fs::path& to) {
  if (fs::exists(from)) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// A frame range, --geometry-only and --precompute-only are exactly what the children are started
// with, so checking them keeps every child in its own process.
bool render_parallel(const Options& o, int64_t frame_count, const std::vector<std::string>& args,
                     std::ostream& out, const std::string& exe) {
  // A PRINT_FRAMES that is set but empty does not decline.
  const char* print_frames = std::getenv("PRINT_FRAMES");
  if (o.frame_range || o.geometry_only || o.precompute_only || (print_frames && *print_frames))
    return false;
  // The workers text is parsed only after the checks above, so an invalid value throws
  // std::invalid_argument only when a split is actually considered.
  const int64_t k = worker_count(o.workers, frame_count);
  if (k < 2) return false;

  // Nothing on disk is touched before this point, so declining leaves the output folder uncreated.
  // The folder must exist before RunLock can open it.
  const fs::path dir = o.out;
  fs::create_directories(dir);
  const RunLock lock(dir);
  // What the run makes under temporary names goes when it is interrupted.
  const fs::path precomp = dir / names::PRECOMP_FILE, measures = dir / names::CLIP_MEASURES_FILE;
  const std::string joined = temp_video_name((dir / names::RESULT_FILE).string());
  const std::vector<std::string> temporary = {(dir / names::PARTS_DIR).string(), precomp.string(),
                                              measures.string(), joined};
  // The parts folder, the cache, the measures file and the joined video's temporary name are all
  // removed if the run is interrupted.
  for (const std::string& t : temporary) process::remove_on_interrupt(t);
  std::vector<std::string> base = {exe};
  const auto rest = child_arguments(args);
  base.insert(base.end(), rest.begin(), rest.end());
  const std::vector<int64_t> bounds = frame_bounds(k, frame_count);
  // Flushing first keeps this process's earlier output ahead of the lines the children write.
  out.flush();  // the children write to the same standard output

  if (o.print_look) {
    // Every child reads the whole-clip statistics this one pass writes.
    base = plus(base, {"--precomp", precomp.string()});
    // The cache pass inherits stdout. Appending --precomp to base before it starts means the
    // geometry child and every worker get the same file.
    process::Child cache = start(lock, plus(base, {"--out", dir.string(), "--precompute-only"}),
                                 process::Stdio::Inherit);
    // A zero exit status alone is not enough; the cache file must also exist, or no other child is
    // started.
    if (cache.wait() != 0 || !fs::exists(precomp))
      throw CommandError("parallel render: the print look's whole-clip pass failed");
  }

  if (!o.print_look && (o.defocus || o.texture)) {
    // The blur readings of each worker's range in parallel, reduced once in
    // frame order; every child then reads the clip's series from one file.
    std::vector<process::Child> measuring;
    std::vector<fs::path> files;
    // Each measuring child writes its readings into parts/<i>, with its output discarded.
    for (int64_t i = 0; i < k; ++i) {
      const fs::path part = dir / names::PARTS_DIR / std::to_string(i);
      fs::create_directories(part);
      files.push_back(part / names::CLIP_MEASURES_FILE);
      measuring.push_back(start(
          lock,
          plus(base, {"--out", part.string(), "--frame-range", std::to_string(bounds[size_t(i)]),
                      std::to_string(bounds[size_t(i) + 1]), "--measure-only", "--measures",
                      files.back().string()}),
          process::Stdio::Null));
    }
    std::vector<process::ExitStatus> codes;
    // Every measuring child is awaited before any status is checked, so none is still running when
    // this throws.
    for (auto& c : measuring) codes.push_back(c.wait());
    if (std::any_of(codes.begin(), codes.end(), [](int c) { return c != 0; }))
      throw CommandError("parallel render: measuring the clip failed (exit codes [" +
                         exit_list(codes) + "])");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both series start as NaN over the whole clip, and each file fills only frames bounds[i] ..
    // bounds[i + 1] - 1.
    std::vector<double> ds(static_cast<size_t>(frame_count), nan), mb = ds;
    for (int64_t i = 0; i < k; ++i)
      load_frame_measures(files[size_t(i)].string(), bounds[size_t(i)], bounds[size_t(i) + 1], ds,
                          mb);
    save_measures(measures.string(), reduce_measures(ds, mb));
    // Only the per-range files go; the shared measures file lives until the end and is then
    // removed.
    for (const auto& f : files) fs::remove(f);
    base = plus(base, {"--measures", measures.string()});
  }

  // The geometry child's side files wait in a folder of their own until the
  // joined video is made: a failed render leaves the previous ones in place.
  const fs::path geometry = dir / names::PARTS_DIR / "geometry";
  // Clearing the folder first keeps side files from an earlier run out of this run's results.
  fs::remove_all(geometry);
  fs::create_directories(geometry);
  std::vector<process::Child> children;
  children.push_back(start(lock, plus(base, {"--out", geometry.string(), "--geometry-only"}),
                           process::Stdio::Null));
  std::vector<fs::path> part_dirs;
  for (int64_t i = 0; i < k; ++i) {
    const fs::path part = dir / names::PARTS_DIR / std::to_string(i);
    fs::create_directories(part);
    part_dirs.push_back(part);
    // Only worker 0 inherits stdout, so a single progress stream reaches the terminal.
    children.push_back(start(
        lock,
        plus(base, {"--out", part.string(), "--frame-range", std::to_string(bounds[size_t(i)]),
                    std::to_string(bounds[size_t(i) + 1])}),
        i == 0 ? process::Stdio::Inherit : process::Stdio::Null));
  }
  std::vector<process::ExitStatus> codes;
  // Statuses are collected in start order, geometry first, and only after all children have ended.
  // A failing second worker therefore reads "[0, 0, 1, 0, 0]".
  for (auto& c : children) codes.push_back(c.wait());
  if (std::any_of(codes.begin(), codes.end(), [](int c) { return c != 0; }))
    throw CommandError("parallel render: a worker failed (exit codes [" + exit_list(codes) + "])");

  std::vector<fs::path> videos;
  // fs::canonical throws if a part's video is missing, and its absolute paths need "-safe 0" for
  // the concat demuxer.
  for (const auto& p : part_dirs) videos.push_back(fs::canonical(p / names::RESULT_FILE));
  const fs::path list = dir / names::PARTS_DIR / "list.txt";
  fileio::write_atomic(list.string(), concat_list(videos));
  process::Child join =
      start(lock,
            {"ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
             process::ffmpeg_path(list.string()), "-c", "copy", process::ffmpeg_path(joined)},
            process::Stdio::Inherit, SIGKILL);
  // The partial join is removed with an error_code so that a removal error cannot replace this
  // exception.
  if (const int status = join.wait(); status != 0) {
    std::error_code ec;
    fs::remove(joined, ec);
    throw std::runtime_error("parallel render: joining the parts failed (ffmpeg status " +
                             std::to_string(status) + ")");
  }

  // Geometry side files overwrite the folder's files only after the join has succeeded; the
  // geometry folder's own result file is skipped.
  for (const auto& e : fs::directory_iterator(geometry))
    if (e.is_regular_file() && e.path().filename() != names::RESULT_FILE)
      fs::rename(e.path(), dir / e.path().filename());
  fs::remove_all(geometry);
  if (o.print_look) {
    const fs::path first = part_dirs.front();
    // For the print look, the first worker's files replace the geometry child's copies of the same
    // names.
    for (const char* name : {names::QUADS_FILE, names::PRINT_STATS_FILE, names::DEFORM_FILE})
      copy_if_there(first / name, dir / name);
    pyjson::Value facing = pyjson::Value::array();
    // Each part's facing array is appended in range order, so the merged array follows frame
    // order; a missing or non-array part throws.
    for (const auto& p : part_dirs) {
      const fs::path file = p / names::FACING_FILE;
      if (!fs::exists(file))
        throw std::runtime_error("parallel render: " + file.string() + " is missing");
      const pyjson::Value part = pyjson::loads(fileio::read_file(file.string()));
      if (!part.is_array()) throw std::runtime_error(file.string() + ": not a JSON array");
      for (size_t i = 0; i < part.size(); ++i) facing.push_back(part.at(i));
    }
    fileio::write_atomic((dir / names::FACING_FILE).string(), pyjson::dumps(facing));
  }

  // The previous result is replaced only at this step, after every side file is in place.
  fs::rename(joined, dir / names::RESULT_FILE);
  // Only the part videos are removed; the parts' other files stay.
  for (const auto& p : part_dirs) fs::remove(p / names::RESULT_FILE);
  fs::remove(precomp);
  fs::remove(measures);
  // Once the run has succeeded, an interrupt no longer removes these paths.
  for (const std::string& t : temporary) process::keep_on_interrupt(t);
  // The per-worker figure is integer division, so 100 frames over 4 workers print "~25".
  out << "parallel render: " << k << " workers x ~" << frame_count / k << " frames\n"
      << names::DONE_MARK << " " << frame_count << "\n";
  out.flush();
  return true;
}

}  // namespace lv::clipforge
