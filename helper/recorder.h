#pragma once
// One recording from start to exit status: claims the folder, checks the disk, connects to
// the sound server, starts one encoder per track, prints READY, then records until SIGINT
// (or SIGTERM, SIGHUP, or its parent's death) and finalises both tracks.

#include "rec_logic.h"

namespace pelloran::rec {

// Runs the whole recording and returns the process's exit status.
int run_recorder(const Options& options);

}  // namespace pelloran::rec
