// Child programs from argument lists: never a shell.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::process {

enum class Stdio { Inherit, Pipe, Null };

struct Options {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  // When set, the child's whole environment; otherwise the parent's.
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;  // empty: the parent's
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  bool err_to_out = false;  // stderr joins the stdout pipe (2>&1)
  // The child leads a process group of its own, so a Ctrl-C at the terminal
  // reaches only this program, which stops its children itself.
  bool own_group = false;
  // What stops the child when this program is interrupted (see
  // end_cleanly_on_interrupt): SIGKILL, or SIGTERM for a child that cleans
  // up after itself and then ends quietly.
  int stop_signal = SIGKILL;
  // The child gets stop_signal when this program ends, however it ends (even
  // by SIGKILL), so that no child outlives it. Off only for a program that is
  // meant to stay, such as a desktop opener.
  bool die_with_parent = true;
  // Descriptors (above 2) the child inherits as they are, such as a lock that
  // every process of a run holds; every other one above 2 is closed.
  std::vector<int> keep_fds;
};

// Python's returncode convention: exit code, or -signal when killed.
using ExitStatus = int;

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes pipes; kills (SIGKILL) and reaps a child still running

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Writes all bytes to the child's stdin; false when the pipe is broken
  // (SIGPIPE is ignored process-wide by spawn).
  bool write_in(std::span<const char> bytes);
  bool write_in(const std::string& s) { return write_in(std::string_view(s)); }
  bool write_in(std::string_view s) { return write_in(std::span<const char>(s.data(), s.size())); }
  bool write_in(const char* s) { return write_in(std::string_view(s)); }
  void close_in();

  // Reads from stdout: up to n bytes (0 at end of stream), or a line without
  // its "\n" (nullopt at end of stream).
  size_t read_out(char* buf, size_t n);
  std::optional<std::string> read_line();
  std::string read_all_out();
  std::string read_all_err();
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }
  int in_fd() const { return in_fd_; }

  void kill(int sig = SIGKILL);
  std::optional<ExitStatus> try_wait();  // non-blocking
  ExitStatus wait();                     // blocking; closes stdin first

 private:
  friend Child spawn(const Options&);
  void release() noexcept;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::optional<ExitStatus> status_;
  std::string out_buf_;  // read ahead by read_line, served first by the other readers
};

// Throws std::system_error when the program can't be started (not found,
// not executable, bad cwd) and std::invalid_argument for an argument, folder
// or environment text with an embedded NUL (refused, never cut short).
// Children are forked by one thread that lives as long as the process: the
// kernel's parent-death signal follows the thread that forked, not the
// process, so a child started from a short-lived thread would die with it.
Child spawn(const Options& opt);

struct RunResult {
  ExitStatus status = 0;
  std::string out;
  std::string err;
};
// Runs to completion with stdin fed from `input`, capturing stdout and stderr.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
// The same with every spawn option; in/out/err are always pipes (err_to_out is kept).
RunResult run(Options opt, const std::string& input = {});

// A path as an ffmpeg input/output argument that can never be read as an
// option or a protocol: "file:" + absolute path.
std::string ffmpeg_path(const std::string& path);

// Processors this process may run on (its affinity mask), at least 1.
int usable_cores();

// A thread count for a library's pool (OpenCV, TBB, libtorch): `wish` at most
// usable_cores(); 0 and negative counts (the libraries' "none" and "their
// default") stay. A larger pool only slices the same cores finer, and TBB
// warns on the error output about every worker it cannot have.
int capped_threads(int64_t wish);

// Ignores SIGPIPE for the whole process (idempotent); spawn calls it.
void ignore_sigpipe();

// From this call on SIGINT, SIGTERM and SIGHUP end the program cleanly: every child
// that spawn started and nobody has waited for yet gets its stop_signal
// (SIGKILL after a grace period) and is reaped, every path handed to
// remove_on_interrupt is removed, "interrupted" goes to the error output and
// the program exits with 128 + the signal (130, 143, 129). Nothing else the
// program still prints reaches the error output. A child stopped this way
// by its parent (stop_signal SIGTERM), or because its parent ended, ends
// without the line. Call once,
// from main, before any other thread starts: the signals are blocked in
// every thread and taken by a thread of their own.
void end_cleanly_on_interrupt();

// A file or folder (removed with its contents) this run makes under a
// temporary name; keep_on_interrupt takes it off the list again.
void remove_on_interrupt(const std::string& path);
void keep_on_interrupt(const std::string& path);

}  // namespace lv::process
