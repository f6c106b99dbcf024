#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "tests/testing/affinity.hpp"

namespace lv::process {
namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Options opts(std::vector<std::string> argv) {
  Options o;
  o.argv = std::move(argv);
  return o;
}

TEST(Process, EchoAndExitCodes) {
  auto r = run({"echo", "hi", "there"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hi there\n");
  EXPECT_EQ(r.err, "");
  // Arguments reach the program verbatim: no shell ever sees them.
  r = run({"printf", "%s|", "a b", "$HOME", ";true", "*"});
  EXPECT_EQ(r.out, "a b|$HOME|;true|*|");
  EXPECT_EQ(run({"sh", "-c", "exit 3"}).status, 3);
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).status, -SIGTERM);
  r = run({"sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

// 8 MB through cat, and 4 MB on stdout and stderr each while stdin is still
// being fed: any order of blocking reads/writes would deadlock here.
TEST(Process, LargeDataBothWaysWithoutDeadlock) {
  std::string data = random_bytes(8 << 20, 1);
  auto r = run({"cat"}, data);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == data);

  std::string script =
      "import sys\n"
      "for i in range(64):\n"
      "    sys.stdout.write('o' * 65536); sys.stdout.flush()\n"
      "    sys.stderr.write('e' * 65536); sys.stderr.flush()\n"
      "    sys.stdin.buffer.read(65536)\n"
      "sys.stdout.write(str(len(sys.stdin.buffer.read())))\n";
  r = run({LV_PYTHON, "-c", script}, random_bytes(6 << 20, 2));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
  EXPECT_EQ(r.out.size(), (64u << 16) + std::to_string((6u << 20) - (64u << 16)).size());
  EXPECT_EQ(r.err, std::string(64u << 16, 'e'));
}

TEST(Process, ChildThatStopsReadingDoesNotKillUs) {
  // `true` never reads its stdin: the write fails with EPIPE instead of SIGPIPE.
  auto r = run({"true"}, random_bytes(4 << 20, 3));
  EXPECT_EQ(r.status, 0);
  Options o;
  o.argv = {"true"};
  o.in = Stdio::Pipe;
  Child c = spawn(o);
  while (!c.try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(c.write_in(std::string(1 << 20, 'x')));
  EXPECT_EQ(c.wait(), 0);
}

TEST(Process, ChildGetsDefaultSigpipe) {
  // With SIGPIPE inherited as ignored, `yes` would report a write error and exit 1.
  auto r = run({"sh", "-c", "yes | head -c 4; echo \" $?\""});
  EXPECT_EQ(r.out, "y\ny\n 0\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, MissingOrUnrunnableProgram) {
  auto code_of = [](const std::vector<std::string>& argv, Options o = {}) {
    o.argv = argv;
    try {
      spawn(o);
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(argv[0]), std::string::npos) << e.what();
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(code_of({"lv-no-such-program-here"}), ENOENT);
  EXPECT_EQ(code_of({"/nonexistent/dir/prog"}), ENOENT);
  auto dir = std::filesystem::temp_directory_path() / ("lv_proc_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "plain.sh";
  {
    int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "echo hi\n", 8), 8);
    ::close(fd);
  }
  EXPECT_EQ(code_of({plain.string()}), EACCES);
  // No shell fallback for a script without "#!": it is not a program.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
  EXPECT_EQ(code_of({plain.string()}), ENOEXEC);
  // The search runs over the child's PATH when an environment is given.
  Options o;
  o.env = std::map<std::string, std::string>{{"PATH", dir.string()}};
  EXPECT_EQ(code_of({"true"}, o), ENOENT);
  o.cwd = (dir / "missing").string();
  o.env.reset();
  o.argv = {"true"};
  EXPECT_THROW(spawn(o), std::system_error);
  EXPECT_THROW(spawn(Options{}), std::invalid_argument);
  std::filesystem::remove_all(dir);
}

// A NUL would cut the text the child gets: refused, as Python refuses it.
TEST(Process, EmbeddedNulIsRefusedNotCut) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    Options o;
  };
  Options arg, cwd, name, value;
  arg.argv = {"echo", "rm -rf x\0 --dry-run"s};
  cwd.argv = name.argv = value.argv = {"true"};
  cwd.cwd = "/tmp\0/x"s;
  name.env = std::map<std::string, std::string>{{"A\0B"s, "1"}};
  value.env = std::map<std::string, std::string>{{"PATH", "/usr/bin\0:/bin"s}};
  const Case cases[] = {{"argument 1", arg},
                        {"the working folder", cwd},
                        {"an environment variable name", name},
                        {"environment variable PATH", value}};
  for (const Case& c : cases) {
    try {
      spawn(c.o);
      ADD_FAILURE() << c.what << ": started";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("embedded null byte in ") + c.what),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(Process, WorkingFolderAndEnvironment) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  Options o;
  o.argv = {"pwd"};
  o.cwd = dir.string();
  EXPECT_EQ(run(o).out, dir.string() + "\n");
  // A relative program path is taken from the child's working folder.
  o.argv = {"./sh", "-c", "echo rel"};
  o.cwd = "/bin";
  EXPECT_EQ(run(o).out, "rel\n");

  auto r = run({"env"}, {},
               std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"LV_A", "x y=z"}});
  EXPECT_EQ(r.out, "LV_A=x y=z\nPATH=/usr/bin:/bin\n");
  r = run({"env"}, {}, std::map<std::string, std::string>{});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_THROW(run({"env"}, {}, std::map<std::string, std::string>{{"A=B", "c"}}),
               std::invalid_argument);
}

TEST(Process, KillAndTryWait) {
  Options o;
  o.argv = {"sleep", "30"};
  Child c = spawn(o);
  EXPECT_TRUE(c.running());
  EXPECT_FALSE(c.try_wait());
  c.kill();
  EXPECT_EQ(c.wait(), -SIGKILL);
  EXPECT_FALSE(c.running());
  EXPECT_EQ(c.try_wait(), -SIGKILL);
  c.kill();  // a reaped child is never signalled again

  Child t = spawn(opts({"sleep", "30"}));
  t.kill(SIGTERM);
  EXPECT_EQ(t.wait(), -SIGTERM);

  Child q = spawn(opts({"sh", "-c", "exit 5"}));
  std::optional<ExitStatus> st;
  for (int i = 0; i < 2000 && !st; ++i) {
    st = q.try_wait();
    if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(st, 5);
  EXPECT_EQ(q.wait(), 5);

  // The destructor kills and reaps a child still running.
  pid_t pid;
  {
    Child d = spawn(opts({"sleep", "30"}));
    pid = d.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, PipesLinesAndStdioModes) {
  Options o;
  o.argv = {"printf", "a\n\nbb\nlast"};
  o.out = Stdio::Pipe;
  Child c = spawn(o);
  EXPECT_EQ(c.read_line(), "a");
  EXPECT_EQ(c.read_line(), "");
  char ch;
  EXPECT_EQ(c.read_out(&ch, 1), 1u);  // served from what read_line read ahead
  EXPECT_EQ(ch, 'b');
  EXPECT_EQ(c.read_all_out(), "b\nlast");
  EXPECT_EQ(c.read_line(), std::nullopt);
  EXPECT_EQ(c.wait(), 0);

  o.argv = {"sh", "-c", "echo a; echo b >&2; echo c"};
  o.err_to_out = true;
  EXPECT_EQ(run(o).out, "a\nb\nc\n");

  o = {};
  o.argv = {"cat"};
  o.in = Stdio::Null;
  o.out = Stdio::Pipe;
  Child n = spawn(o);
  EXPECT_EQ(n.read_all_out(), "");
  EXPECT_EQ(n.wait(), 0);

  // Moving keeps the child; the moved-from object owns nothing.
  o.in = Stdio::Pipe;
  Child m1 = spawn(o);
  Child m2 = std::move(m1);
  EXPECT_EQ(m1.pid(), -1);
  EXPECT_TRUE(m2.write_in("moved"));
  m2.close_in();
  EXPECT_EQ(m2.read_all_out(), "moved");
  EXPECT_EQ(m2.wait(), 0);
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  std::string fd_path = "/proc/self/fd/" + std::to_string(leaky);
  EXPECT_EQ(run({"test", "-e", "/proc/self/fd/1"}).status, 0);  // the probe works
  EXPECT_EQ(run({"test", "-e", fd_path}).status, 1);
  // Handed on by name, it is there (even if this program marked it close-on-exec).
  ::fcntl(leaky, F_SETFD, FD_CLOEXEC);
  Options o = opts({"test", "-e", fd_path});
  o.keep_fds = {leaky};
  EXPECT_EQ(run(o).status, 0);
  ::close(leaky);
  for (const int bad : {2, leaky}) {  // a standard stream, a closed descriptor
    o.keep_fds = {bad};
    EXPECT_THROW(spawn(o), std::invalid_argument) << bad;
  }
}

// Many threads spawning at once: a pipe end leaked into a sibling would keep
// a cat from ever seeing the end of its input.
TEST(Process, ConcurrentSpawns) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 20; ++i) {
        std::string data = random_bytes(static_cast<size_t>(1000 + 7919 * i), t * 100 + i);
        auto r = run({"cat"}, data);
        if (r.status != 0 || r.out != data) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Thread counts for the libraries' pools never exceed the affinity's cores;
// the libraries' own 0 and negative counts pass unchanged.
TEST(Process, ThreadCountsStayWithinTheAffinity) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  const int cores = CPU_COUNT(&mine);
  EXPECT_EQ(usable_cores(), cores);
  EXPECT_EQ(capped_threads(1), 1);
  EXPECT_EQ(capped_threads(int64_t{1} << 40), cores);
  for (int64_t keep : {0, -1}) EXPECT_EQ(capped_threads(keep), keep);
  lv::testing::OneCore one;
  ASSERT_TRUE(one.pinned());
  EXPECT_EQ(capped_threads(4), 1);
}

// A child in a group of its own leads it; others stay in ours, where a
// terminal's Ctrl-C would reach them.
TEST(Process, OwnGroupKeepsTheTerminalsSignalsAway) {
  Options o = opts({"sleep", "30"});
  Child same = spawn(o);
  o.own_group = true;
  Child own = spawn(o);
  EXPECT_EQ(::getpgid(same.pid()), ::getpgrp());
  EXPECT_EQ(::getpgid(own.pid()), own.pid());
}

// A forked copy of this program takes SIGINT, SIGTERM or SIGHUP after starting a
// child and naming a temporary folder: the child is stopped and reaped, the
// folder removed, one line written, and the exit status is 128 + the signal.
TEST(Process, InterruptionStopsChildrenAndRemovesTemporaryFiles) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lv_interrupt_" + std::to_string(::getpid()));
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::filesystem::path temp = dir / "parts";
    std::filesystem::create_directories(temp / "0");
    std::ofstream(temp / "0" / "result.tmp.mp4") << "half a video";
    int err[2], ready[2];
    ASSERT_EQ(::pipe(err), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err[1], 2);
      end_cleanly_on_interrupt();
      remove_on_interrupt(temp.string());
      remove_on_interrupt((dir / "kept").string());
      keep_on_interrupt((dir / "kept").string());
      Options o = opts({"sleep", "30"});
      o.own_group = true;
      Child sleeper = spawn(o);
      const pid_t child = sleeper.pid();
      if (::write(ready[1], &child, sizeof child) != sizeof child) ::_exit(99);
      while (true) ::pause();
    }
    ::close(err[1]);
    ::close(ready[1]);
    std::filesystem::create_directories(dir / "kept");
    pid_t sleeper = -1;
    ASSERT_EQ(::read(ready[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, sig), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(err[0]);
    ASSERT_TRUE(WIFEXITED(st)) << sig;
    EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
    EXPECT_EQ(text, "interrupted\n");
    EXPECT_FALSE(std::filesystem::exists(temp)) << sig;
    EXPECT_TRUE(std::filesystem::exists(dir / "kept")) << sig;
    EXPECT_NE(::kill(sleeper, 0), 0) << "the child's child still runs";
  }
  std::filesystem::remove_all(dir);
}

// The kernel's parent-death signal follows the thread that forked: a child
// started from a thread that has ended since lives on with this process.
TEST(Process, AChildOfAThreadThatEndedLivesOn) {
  Child c;
  std::thread([&c] { c = spawn(opts({"sleep", "30"})); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::optional<ExitStatus> ended = c.try_wait();
  EXPECT_FALSE(ended) << "ended with " << ended.value_or(0);
}

// A child's end is no signal to anyone else: a timed socket wait on another
// thread runs to its time-out instead of breaking off with EINTR.
TEST(Process, AChildsEndLeavesOtherThreadsWaitsAlone) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const timeval timeout{1, 0};
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  std::thread children([] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(run({"true"}).status, 0);
    }
  });
  char c;
  const ssize_t n = ::recv(sv[0], &c, 1, 0);
  const int err = errno;
  children.join();
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << std::strerror(err);
  ::close(sv[0]);
  ::close(sv[1]);
}

// A forked copy of this program, killed outright after starting a child from
// a thread that ended: the child gets its stop signal, unless it was started
// to stay. This process adopts the orphan to see how it ended.
TEST(Process, ChildrenEndWithTheirParentHoweverItEnds) {
  struct Case {
    int stop_signal;
    bool die_with_parent;
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : {Case{SIGKILL, true}, Case{SIGTERM, true}, Case{SIGKILL, false}}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      Options o = opts({"sleep", "20"});
      o.stop_signal = c.stop_signal;
      o.die_with_parent = c.die_with_parent;
      Child sleeper;
      std::thread([&] { sleeper = spawn(o); }).join();
      const pid_t child = sleeper.pid();
      if (::write(ready[1], &child, sizeof child) != sizeof child) ::_exit(99);
      while (true) ::pause();
    }
    ::close(ready[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(ready[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(ready[0]);
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    int st = 0;
    if (!c.die_with_parent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(::waitpid(sleeper, &st, WNOHANG), 0) << "a child meant to stay ended";
      ::kill(sleeper, SIGKILL);
    }
    ASSERT_EQ(::waitpid(sleeper, &st, 0), sleeper);
    ASSERT_TRUE(WIFSIGNALED(st)) << c.stop_signal;
    EXPECT_EQ(WTERMSIG(st), c.stop_signal);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, FfmpegPath) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(ffmpeg_path("/data/clip.mp4"), "file:/data/clip.mp4");
  EXPECT_EQ(ffmpeg_path("clip.mp4"), "file:" + cwd + "/clip.mp4");
  EXPECT_EQ(ffmpeg_path("-i"), "file:" + cwd + "/-i");
  EXPECT_EQ(ffmpeg_path("http://x/y"), "file:" + cwd + "/http://x/y");
  EXPECT_THROW(ffmpeg_path(""), std::invalid_argument);
}

}  // namespace
}  // namespace lv::process
