// Motion judge (lv::stillgate): whether a decal rendered onto a rigid object
// moves with it in a finished run.
//
// settings.hpp   settings read once per process, constants
// stats.hpp      seam track cleaning, range and drift
// run_files.hpp  vehicle case, wrap and grid archives, cached object motion, seam tracks
// masks.hpp      decal end strips on the object mask, suspect frames
// hold.hpp       the hold of the decal's unsupported stretch
// judge.hpp      judge_run: the verdict
// command.hpp    the `stillgate` command
#pragma once

#include "engine/lumivarn_engine/quality/stillgate/command.hpp"
#include "engine/lumivarn_engine/quality/stillgate/hold.hpp"
#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"
#include "engine/lumivarn_engine/quality/stillgate/masks.hpp"
#include "engine/lumivarn_engine/quality/stillgate/run_files.hpp"
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"
#include "engine/lumivarn_engine/quality/stillgate/stats.hpp"
