// Landmark tracking around a decal on a rigid object (lv::landmarks).
//
// frames.hpp    settings, frame and mask reads through the frame cache, smoothing
// quads.hpp     usable Quads, decal coordinates, reference frames
// clean_cap.hpp the placement's scale cap
#pragma once

#include "engine/lumivarn_engine/wrap/landmarks/clean_cap.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frame_cache.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
