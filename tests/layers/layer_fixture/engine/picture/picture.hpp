#pragma once
#include "engine/proto/live/live.hpp"
#include "support/base.hpp"
