/*
 * Writes a crash log when the process gets a fatal signal. install fills fixed global buffers with
 * the folder, the prefix and the command line, and warms up backtrace. It then registers on_fatal
 * on an alternate stack. When a signal arrives, on_fatal builds the file name from those buffers,
 * the time and the pid without allocating. It writes the signal, the command line and a backtrace,
 * then re-raises the signal. The globals must be filled before the handler can run, so install
 * sets them before calling sigaction.
 */
#include "support/crash_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lv::crash_log {

namespace {

// Everything the handler needs is prepared here: it may not allocate.
char g_folder[2048];
// The prefix is cut to 63 bytes by append; the command line below is cut to 4095.
char g_prefix[64];
char g_cmdline[4096];

// write may take fewer bytes than asked, so this loops; on an error or a zero write it stops and
// drops the rest.
void put(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Decimal digits into buf (at least 21 bytes); returns buf.
char* digits(unsigned long long v, char* buf) {
  // Digits are collected least significant first and then reversed; for example, 305 gives tmp
  // "503" and buf "305". A 64-bit value needs at most 20 digits.
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

// Truncating concatenation: dst must already hold a NUL-terminated string, and the result always
// fits in cap including its NUL.
void append(char* dst, size_t cap, const char* src) {
  size_t len = std::strlen(dst);
  while (*src && len + 1 < cap) dst[len++] = *src++;
  dst[len] = '\0';
}

void on_fatal(int sig) {
  // path has room for the folder (up to 2047), the prefix (63), two 20-digit numbers and the
  // separators.
  char num[24], path[2300] = "";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  append(path, sizeof path, g_folder);
  append(path, sizeof path, "/");
  append(path, sizeof path, g_prefix);
  append(path, sizeof path, "-");
  append(path, sizeof path,
         digits(now.tv_sec > 0 ? static_cast<unsigned long long>(now.tv_sec) : 0, num));
  append(path, sizeof path, "-");
  append(path, sizeof path, digits(static_cast<unsigned long long>(::getpid()), num));
  append(path, sizeof path, ".ips");
  // With O_EXCL, a crash in the same second with the same pid leaves the existing file untouched
  // and logs nothing, but the signal is still re-raised.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    put(fd, "signal ");
    put(fd, digits(static_cast<unsigned long long>(sig), num));
    put(fd, " (");
    put(fd, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    put(fd, ")\ncommand line: ");
    put(fd, g_cmdline);
    put(fd, "\nbacktrace:\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
  }
  // The handler was installed with SA_RESETHAND: the default action follows.
  ::raise(sig);
}

}  // namespace

void install(const std::string& folder, const std::string& prefix) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // append adds to existing text, so the buffers are cleared first; a second install replaces the
  // earlier values.
  g_folder[0] = g_prefix[0] = g_cmdline[0] = '\0';
  append(g_folder, sizeof g_folder, folder.c_str());
  append(g_prefix, sizeof g_prefix, prefix.c_str());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  append(g_cmdline, sizeof g_cmdline, cmd.c_str());

  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);

  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = on_fatal;
  // SA_RESETHAND restores the default action on delivery, so the raise in on_fatal terminates the
  // process. SA_ONSTACK lets a stack overflow still run the handler.
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace lv::crash_log
