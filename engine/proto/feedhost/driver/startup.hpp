// The engine program's start: options, frame source, first frame, models,
// state, stage threads, local server, then the main loop or headless run.
#pragma once

#include <string>

#include "engine/proto/feedhost/driver/engine.hpp"
#include "support/cli.hpp"

namespace lv::feedhost::driver {

// The option parser; `proto_dir` holds the default logo.
lv::cli::Parser make_parser(const std::string& proto_dir);
Options read_options(const lv::cli::Args& a);

// The whole program; returns its exit status (0 normal, 1 no first frame, a
// start-up error or a fault of the running engine, 2 a bad command line).
int run(int argc, char** argv);

}  // namespace lv::feedhost::driver
