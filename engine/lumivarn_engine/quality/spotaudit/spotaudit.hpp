// Placement audit: an offline judge of how well a logo was placed in a
// rendered clip (size in the frame and on the object, letter size, wrap
// coverage, edges and details under it, contrast, tilt).
//
// Measuring half: read a finished run folder, analyse the logo's letters,
// pick a few frames with the logo in view and measure them into a
// PlacementRecord. Judging half: turn a record into statistics and failure
// codes against LIMITS. The `spotaudit RUN_DIR` command does both and prints
// one JSON line. Quads, Lab, the logo canvas and the letters come from the
// shared picture layer (engine/picture).
//
// Everything here is pure computation: no state between calls, any thread.
#pragma once

#include "engine/lumivarn_engine/quality/spotaudit/command.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/constants.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/edges.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/judge.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/measure.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/record.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/run_inputs.hpp"
