#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace lv::process {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec, so a child spawned by another thread at the same
// moment never inherits them; both above 2, so the dup2 calls in the child
// cannot overwrite one another when the parent runs with closed std fds.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      close_fd(fds[0]);
      close_fd(fds[1]);
      throw_errno(err, "pipe");
    }
  }
}

struct Fds {
  int v[2] = {-1, -1};
  ~Fds() {
    close_fd(v[0]);
    close_fd(v[1]);
  }
};

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp's search, but over the child's PATH when the caller gives the
// child an environment (as Python's subprocess does).
std::string find_program(const std::string& name,
                         const std::optional<std::map<std::string, std::string>>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (env) {
    auto it = env->find("PATH");
    path = it != env->end() ? it->second : "/bin:/usr/bin";
  } else {
    const char* p = ::getenv("PATH");
    path = p ? p : "/bin:/usr/bin";
  }
  bool denied = false;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(cand)) return cand;
    if (::access(cand.c_str(), F_OK) == 0) denied = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw_errno(denied ? EACCES : ENOENT, "cannot start '" + name + "'");
}

ExitStatus decode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;  // EPIPE (SIGPIPE ignored) or another failure
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

size_t read_some(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw_errno(errno, "read from child");
  }
}

std::string read_to_end(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  while (size_t n = read_some(fd, buf, sizeof buf)) out.append(buf, n);
  return out;
}

// Everything the child needs, made before it starts: it shares this
// program's memory until its exec (as posix_spawn's child does), so it may
// only make async-signal-safe calls that touch nothing but its own stack.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;             // nullptr: the parent's
  int from[3] = {-1, -1, -1};            // what becomes 0, 1, 2; -1: as inherited
  bool null[3] = {false, false, false};  // /dev/null as 0, 1, 2
  bool err_to_out = false;
  bool own_group = false;
  int death_signal = 0;  // 0: none
  pid_t parent = -1;
  const int* keep = nullptr;
  size_t keep_count = 0;
  int fd_limit = 0;  // the descriptors to mark where close_range is missing
  int error = 0;     // set by the child: the errno of the step that failed
};

// No sanitizer code in the child: it runs on a stack of its own in memory it
// shares with this program's threads.
#define LV_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] LV_CHILD_CODE void child_failed(Plan& p) {
  p.error = errno != 0 ? errno : EIO;
  ::_exit(127);
}

[[noreturn]] LV_CHILD_CODE void exec_child(Plan& p) {
  // A handler of this program must not run in the copy if a signal comes
  // before the exec; the child starts with default SIGPIPE and SIGXFSZ (this
  // program ignores SIGPIPE) and nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if (sig == SIGPIPE || sig == SIGXFSZ ||
        (now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL))
      ::sigaction(sig, &dfl, nullptr);
  }
  if (p.own_group && ::setpgid(0, 0) != 0) child_failed(p);
  for (int target = 0; target < 3; ++target) {
    if (target == 2 && p.err_to_out) {
      if (::dup2(1, 2) < 0) child_failed(p);
    } else if (p.from[target] >= 0) {
      if (::dup2(p.from[target], target) < 0) child_failed(p);
    } else if (p.null[target]) {
      const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_failed(p);
      if (fd != target) {
        if (::dup2(fd, target) < 0) child_failed(p);
        ::close(fd);
      }
    }
  }
  // Descriptors some library opened without close-on-exec stay out of the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < p.fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (size_t i = 0; i < p.keep_count; ++i)
    if (::fcntl(p.keep[i], F_SETFD, 0) != 0) child_failed(p);
  if (p.cwd && ::chdir(p.cwd) != 0) child_failed(p);
  if (p.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) child_failed(p);
    // A parent that ended before the call would never send it.
    if (::getppid() != p.parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  child_failed(p);
}

LV_CHILD_CODE int child_main(void* plan) {
  exec_child(*static_cast<Plan*>(plan));
}

// The one thread that forks every child, alive as long as the process, with
// every signal blocked (they are other threads' to take). Never destroyed.
class Spawner {
 public:
  static Spawner& get() {
    static std::mutex mu;
    static Spawner* s = nullptr;
    std::lock_guard lock(mu);
    // A forked copy of this program has no spawner thread: it starts its own.
    if (!s || s->owner_ != ::getpid()) s = new Spawner;
    return *s;
  }
  // The child's pid, or the errno of what failed.
  std::pair<pid_t, int> start(Plan& plan) {
    std::lock_guard one(call_);
    std::unique_lock lock(mu_);
    job_ = &plan;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    job_ = nullptr;
    return result_;
  }

 private:
  Spawner() {
    // With a guard page below: an overflow faults instead of writing over memory.
    constexpr size_t kGuard = size_t{64} << 10, kStack = size_t{256} << 10;
    void* stack = ::mmap(nullptr, kGuard + kStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) throw_errno(errno, "spawn");
    ::mprotect(stack, kGuard, PROT_NONE);
    stack_top_ = static_cast<char*>(stack) + kGuard + kStack;
    // Signals go to the other threads, but for those whose default is to be
    // ignored: the kernel drops an ignored signal only when the thread it is
    // sent to does not block it, and a child's SIGCHLD is sent to this thread.
    // Queued instead, it would break another thread's timed socket wait with
    // EINTR.
    sigset_t all, old;
    sigfillset(&all);
    for (const int sig : {SIGCHLD, SIGURG, SIGWINCH, SIGCONT}) sigdelset(&all, sig);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return job_ && !done_; });
      result_ = fork_exec(*job_);
      done_ = true;
      cv_.notify_all();
    }
  }

  // This thread waits until the child has called exec or ended (CLONE_VFORK);
  // no page tables are copied, whatever this program's size.
  std::pair<pid_t, int> fork_exec(Plan& plan) {
    plan.error = 0;
    const pid_t pid = ::clone(child_main, stack_top_, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    if (pid < 0) return {-1, errno};
    if (plan.error == 0) return {pid, 0};
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, plan.error};
  }

  const pid_t owner_ = ::getpid();
  void* stack_top_ = nullptr;  // the children's stack, one at a time
  std::mutex call_, mu_;
  std::condition_variable cv_;
  Plan* job_ = nullptr;
  bool done_ = false;
  std::pair<pid_t, int> result_{-1, 0};
};

// Every child spawned and not yet reaped, and the paths to remove when the
// program is interrupted. Children are reaped only under the lock, so the
// interrupt thread never signals a pid that was reaped (and perhaps reused);
// once that thread has taken the lock it keeps it: no child starts or is
// reaped any more. Never destroyed: the interrupt thread may still use it
// while the main thread runs the static destructors.
struct Tracked {
  pid_t pid;
  int stop_signal;
  std::optional<int> reaped;  // wait status, when the interrupt thread reaped it
};
struct Registry {
  std::mutex mu;
  std::vector<Tracked> live;
  std::vector<std::string> temporary;
  std::atomic<bool> interrupted{false};
  pid_t parent = -1;  // this program's parent when the clean end was set up
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::vector<Tracked>::iterator tracked(Registry& r, pid_t pid) {
  return std::find_if(r.live.begin(), r.live.end(),
                      [pid](const Tracked& t) { return t.pid == pid; });
}

// The wait status of `pid` once it has ended (block), or nullopt while it runs.
std::optional<int> reap(pid_t pid, bool block) {
  Registry& r = registry();
  while (true) {
    if (block) {
      // Wait for the end without reaping, then reap under the lock.
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
    }
    std::lock_guard lock(r.mu);
    const auto it = tracked(r, pid);
    if (it != r.live.end() && it->reaped) {
      const int st = *it->reaped;
      r.live.erase(it);
      return st;
    }
    int st;
    pid_t got;
    while ((got = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got < 0) throw_errno(errno, "waitpid");
    if (got > 0) {
      if (it != r.live.end()) r.live.erase(it);
      return st;
    }
    if (!block) return std::nullopt;
  }
}

// The value a parent's stop request carries (sigqueue), so the child can
// tell it from a user's signal and end quietly.
constexpr int kStopFromParent = 0x4c56;

void stop_children(Registry& r) {
  for (const Tracked& t : r.live) {
    if (t.stop_signal == SIGKILL) {
      ::kill(t.pid, SIGKILL);
    } else {
      sigval v{};
      v.sival_int = kStopFromParent;
      ::sigqueue(t.pid, t.stop_signal, v);
    }
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(5);
  for (Tracked& t : r.live) {
    int st = 0;
    pid_t got;
    while ((got = ::waitpid(t.pid, &st, WNOHANG)) == 0 && clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (got == 0) {
      ::kill(t.pid, SIGKILL);
      while ((got = ::waitpid(t.pid, &st, 0)) < 0 && errno == EINTR) {
      }
    }
    if (got == t.pid) t.reaped = st;
  }
}

void interrupt_thread(sigset_t set) {
  siginfo_t info{};
  int sig;
  while ((sig = ::sigwaitinfo(&set, &info)) < 0) {
  }
  Registry& r = registry();
  // A stop from the parent: nobody to tell.
  bool quiet = info.si_code == SI_QUEUE && info.si_value.sival_int == kStopFromParent;
  r.interrupted.store(true);
  // Whatever the main thread still reports of the stopped run goes nowhere.
  const int err = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  r.mu.lock();  // kept until the end: no child starts or is reaped from here on
  stop_children(r);
  for (const std::string& path : r.temporary) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // The parent-death signal (SIGTERM for a copy of a command of ours) comes
  // from the parent's pid as a plain kill does; only a parent that is gone a
  // moment later sent it (the kernel sends it while the parent's threads end,
  // before this process is handed on).
  if (sig == SIGTERM && info.si_code == SI_USER && info.si_pid == r.parent) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!quiet && std::chrono::steady_clock::now() < until) {
      quiet = ::getppid() != r.parent;
      if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!quiet && err >= 0) write_all(err, "interrupted\n", 12);
  ::_exit(128 + sig);
}

}  // namespace

void end_cleanly_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    registry().parent = ::getppid();
    // A closed terminal (SIGHUP) ends a run as SIGTERM does.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      // A signal ignored from the start (a background job's SIGINT) stays ignored.
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
      sigaddset(&set, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(interrupt_thread, set).detach();
    // A main thread that ends while the interrupt thread cleans up waits for
    // its _exit instead of ending the program with its own status.
    std::atexit([] {
      if (registry().interrupted.load())
        while (true) ::pause();
    });
  });
}

void remove_on_interrupt(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.temporary.push_back(path);
}

void keep_on_interrupt(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = std::find(r.temporary.begin(), r.temporary.end(), path);
  if (it != r.temporary.end()) r.temporary.erase(it);
}

int capped_threads(int64_t wish) {
  if (wish <= 0) return static_cast<int>(std::max<int64_t>(wish, INT32_MIN));
  return static_cast<int>(std::min<int64_t>(wish, usable_cores()));
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

Child spawn(const Options& opt) {
  if (opt.argv.empty()) throw std::invalid_argument("process::spawn: empty argument list");
  // A C string would end at the NUL and the child would get a shorter text.
  auto refuse_nul = [](const std::string& s, const std::string& what) {
    if (s.find('\0') != std::string::npos)
      throw std::invalid_argument("process::spawn: embedded null byte in " + what);
  };
  for (size_t i = 0; i < opt.argv.size(); ++i)
    refuse_nul(opt.argv[i], "argument " + std::to_string(i));
  refuse_nul(opt.cwd, "the working folder");
  if (opt.env)
    for (const auto& [k, v] : *opt.env) {
      refuse_nul(k, "an environment variable name");
      refuse_nul(v, "environment variable " + k.substr(0, k.find('\0')));
    }
  ignore_sigpipe();
  if (!opt.cwd.empty()) {
    struct stat st;
    if (::stat(opt.cwd.c_str(), &st) != 0) throw_errno(errno, "working folder '" + opt.cwd + "'");
    if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, "working folder '" + opt.cwd + "'");
  }
  // A relative program path is resolved in the child, after the chdir.
  std::string program = find_program(opt.argv[0], opt.env);

  for (int fd : opt.keep_fds)
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0)
      throw std::invalid_argument("process::spawn: cannot hand on descriptor " +
                                  std::to_string(fd));

  Plan plan;
  Fds in, out, err;
  auto setup = [&](Stdio mode, int target, Fds& pipe, bool child_reads) {
    if (mode == Stdio::Pipe) {
      make_pipe(pipe.v);
      plan.from[target] = pipe.v[child_reads ? 0 : 1];
    } else if (mode == Stdio::Null) {
      plan.null[target] = true;
    }
  };
  setup(opt.in, 0, in, true);
  setup(opt.out, 1, out, false);
  plan.err_to_out = opt.err_to_out;
  if (!opt.err_to_out) setup(opt.err, 2, err, false);
  if (!opt.cwd.empty()) plan.cwd = opt.cwd.c_str();
  plan.own_group = opt.own_group;
  plan.death_signal = opt.die_with_parent ? opt.stop_signal : 0;
  plan.parent = ::getpid();
  plan.keep = opt.keep_fds.data();
  plan.keep_count = opt.keep_fds.size();
  rlimit files{};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                      ? static_cast<int>(files.rlim_cur)
                      : (1 << 20);

  std::vector<char*> argv;
  for (const auto& a : opt.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (opt.env) {
    for (const auto& [k, v] : *opt.env) {
      if (k.empty() || k.find('=') != std::string::npos)
        throw std::invalid_argument("process::spawn: bad environment variable name '" + k + "'");
      env_text.push_back(k + "=" + v);
    }
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = opt.env ? envp.data() : environ;

  Registry& reg = registry();
  std::unique_lock lock(reg.mu);  // an interrupt stops every child that was started
  // A failed chdir or exec of the child comes back as its errno.
  const auto [pid, rc] = Spawner::get().start(plan);
  if (rc == 0) reg.live.push_back({pid, opt.stop_signal, std::nullopt});
  lock.unlock();
  if (rc != 0) {
    std::string what = "cannot start '" + opt.argv[0] + "'";
    if (!opt.cwd.empty()) what += " in '" + opt.cwd + "'";
    throw_errno(rc, what);
  }

  Child c;
  c.pid_ = pid;
  c.in_fd_ = std::exchange(in.v[1], -1);
  c.out_fd_ = std::exchange(out.v[0], -1);
  c.err_fd_ = std::exchange(err.v[0], -1);
  return c;  // the child's ends close with `in`, `out`, `err`
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      out_buf_(std::move(o.out_buf_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    out_buf_ = std::move(o.out_buf_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() noexcept {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (running()) {
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      if (const auto it = tracked(r, pid_); it != r.live.end() && !it->reaped)
        ::kill(pid_, SIGKILL);
    }
    try {
      reap(pid_, true);
    } catch (const std::system_error&) {
    }
  }
  pid_ = -1;
  status_.reset();
  out_buf_.clear();
}

bool Child::write_in(std::span<const char> bytes) {
  if (in_fd_ < 0) return false;
  return write_all(in_fd_, bytes.data(), bytes.size());
}

void Child::close_in() {
  close_fd(in_fd_);
}

size_t Child::read_out(char* buf, size_t n) {
  if (!out_buf_.empty()) {
    size_t k = std::min(n, out_buf_.size());
    std::memcpy(buf, out_buf_.data(), k);
    out_buf_.erase(0, k);
    return k;
  }
  if (out_fd_ < 0 || n == 0) return 0;
  return read_some(out_fd_, buf, n);
}

std::optional<std::string> Child::read_line() {
  while (true) {
    size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    size_t n = out_fd_ < 0 ? 0 : read_some(out_fd_, buf, sizeof buf);
    if (n == 0) {
      if (out_buf_.empty()) return std::nullopt;
      return std::exchange(out_buf_, std::string());  // last line without "\n"
    }
    out_buf_.append(buf, n);
  }
}

std::string Child::read_all_out() {
  return std::exchange(out_buf_, std::string()) + read_to_end(out_fd_);
}

std::string Child::read_all_err() {
  return read_to_end(err_fd_);
}

void Child::kill(int sig) {
  if (!running()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (const auto it = tracked(r, pid_); it == r.live.end() || it->reaped) return;
  if (::kill(pid_, sig) != 0 && errno != ESRCH) throw_errno(errno, "kill");
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  const std::optional<int> st = reap(pid_, false);
  if (!st) return std::nullopt;
  status_ = decode(*st);
  return status_;
}

ExitStatus Child::wait() {
  close_in();
  if (status_) return *status_;
  if (pid_ <= 0) throw std::logic_error("process::Child::wait: no child");
  status_ = decode(*reap(pid_, true));
  return *status_;
}

RunResult run(Options opt, const std::string& input) {
  opt.in = opt.out = Stdio::Pipe;
  if (!opt.err_to_out) opt.err = Stdio::Pipe;
  Child c = spawn(opt);
  RunResult res;
  int in = c.in_fd();
  if (input.empty()) {
    c.close_in();
    in = -1;
  } else if (::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK) != 0) {
    throw_errno(errno, "fcntl");
  }
  // Feed stdin and drain both outputs together: a child blocked on a full
  // stdout pipe while we block writing its stdin would hang both.
  size_t fed = 0;
  int out = c.out_fd(), err = c.err_fd();
  char buf[65536];
  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd p[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in >= 0) idx_in = n, p[n++] = {in, POLLOUT, 0};
    if (out >= 0) idx_out = n, p[n++] = {out, POLLIN, 0};
    if (err >= 0) idx_err = n, p[n++] = {err, POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (idx_in >= 0 && p[idx_in].revents) {
      ssize_t w = ::write(in, input.data() + fed, std::min<size_t>(input.size() - fed, 1 << 16));
      if (w > 0) fed += static_cast<size_t>(w);
      bool broken = w < 0 && errno != EINTR && errno != EAGAIN;
      if (broken || fed == input.size()) {
        c.close_in();  // the child stopped reading, or has everything
        in = -1;
      }
    }
    auto drain = [&](int idx, int& fd, std::string& to) {
      if (idx < 0 || !p[idx].revents) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0)
        to.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        fd = -1;  // closed by the child's exit or by Child's destructor
    };
    drain(idx_out, out, res.out);
    drain(idx_err, err, res.err);
  }
  res.status = c.wait();
  return res;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::optional<std::map<std::string, std::string>>& env) {
  Options opt;
  opt.argv = argv;
  opt.env = env;
  return run(std::move(opt), input);
}

std::string ffmpeg_path(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("ffmpeg_path: empty path");
  return "file:" + std::filesystem::absolute(path).string();
}

}  // namespace lv::process
