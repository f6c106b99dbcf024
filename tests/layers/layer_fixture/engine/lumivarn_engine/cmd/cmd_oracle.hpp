#pragma once
#include "support/base.hpp"
