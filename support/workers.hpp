// The process's long-lived worker threads for splitting one call's work.
// Starting a thread per call costs time on every frame, and libraries that
// keep data per thread (OpenCV's parallel loops, for one) keep it for every
// thread that ever called them: a long session would pile it up.
#pragma once

#include <functional>

namespace lv::workers {

// Runs body(0) .. body(parts - 1) and returns when all are done: body(0) on
// the calling thread, the others on the pool's workers or, where none is free
// yet, on the calling thread too. Each part runs exactly once, so results do
// not depend on which thread took it. A body may itself call run_parts. Every
// part runs even when one fails; the failure of the lowest part is rethrown.
void run_parts(int parts, const std::function<void(int)>& body);

// The number of worker threads: the processors of the process's affinity when
// the pool first started (at least 1). The pool starts on first use.
int pool_size();

}  // namespace lv::workers
