// A crash log for fatal signals: the signal, the command line and a
// backtrace, written by an async-signal-safe handler into
// <folder>/<prefix>-<unix time>-<pid>.ips; then the signal takes its default
// course (core dump, exit status).
#pragma once

#include <string>

namespace lv::crash_log {

// Creates the folder and installs the handler for SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT. The calling thread gets an alternate signal stack, so
// its stack overflow is logged too. Call once, early, from the main thread;
// an empty folder installs nothing.
void install(const std::string& folder, const std::string& prefix);

}  // namespace lv::crash_log
