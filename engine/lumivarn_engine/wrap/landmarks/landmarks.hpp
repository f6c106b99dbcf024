// Landmark tracking around a decal on a rigid object (lv::landmarks).
//
// frames.hpp    settings, frame and mask reads through the frame cache, smoothing
// quads.hpp     usable Quads, decal coordinates, reference frames
// clean_cap.hpp the placement's scale cap
// finder.hpp    landmarks and feature points in a reference frame
// tracker.hpp   template tracking with a forward-backward check
// sets.hpp      landmark and feature sets and their files
// table.hpp     decal-relative displacements, cleaning, wobble statistics
#pragma once

#include "engine/lumivarn_engine/wrap/landmarks/clean_cap.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/finder.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frame_cache.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/tracker.hpp"
