// Landmark tracking around a decal on a rigid object (lv::landmarks).
//
// frames.hpp    settings, frame and mask reads through the frame cache, smoothing
// quads.hpp     usable Quads, decal coordinates, reference frames
// clean_cap.hpp the placement's scale cap
// finder.hpp    landmarks and feature points in a reference frame
// tracker.hpp   template tracking with a forward-backward check
// sets.hpp      landmark and feature sets and their files
// table.hpp     decal-relative displacements, cleaning, wobble statistics
// affine_fit.hpp, object_motion.hpp  the object's motion at the decal's corners
// seams.hpp     dark seams across the decal, cut positions
// relative.hpp  the decal's jerk relative to the object
// anchors.hpp   anchors that move with the object
#pragma once

#include "engine/lumivarn_engine/wrap/landmarks/affine_fit.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/anchors.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/clean_cap.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/finder.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frame_cache.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/relative.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/tracker.hpp"
