// Crash reports: small JSON files in <cache>/reports, at most 10 waiting.
// Written for the crash logs of the application and the engine found at a
// start, for a panic (std::terminate) and for the watchdog's restarts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/engine/engine_process.hpp"  // crash_log_folder

namespace lv::app {

// Writes at most one report; never fails to its caller.
void write_crash_report(const std::string& cache_folder, const std::string& version,
                        const std::string& kind, const std::string& text, uint64_t when);

// One scan of the crash-log folder for logs newer than the last scan's mark.
void collect_crash_reports(const std::string& cache_folder, const std::string& version);

// std::set_terminate handler writing a "panic" report before the previous
// handler runs.
void install_panic_hook(const std::string& cache_folder, const std::string& version);

// PRETTY_NAME of an os-release file; "" when missing.
std::string os_pretty_name(const std::string& os_release_path);
// At most max_bytes of text, cut at a UTF-8 character boundary.
std::string cut_utf8(std::string text, size_t max_bytes);
// Seconds since 1970, 0 before.
uint64_t unix_now();

}  // namespace lv::app
