#pragma once
// Live pictures of simulated cameras: generated JPEG images that change with time.
#include <cstdint>
#include <string>
#include <vector>

#include "state.hpp"

namespace kestrane::zqsim {

// A JPEG of `camera` at `now` (seconds), `width` x `height` (0 = the camera's resolution),
// quality 1..100: the camera's textured scene with sensor noise and the time stamped in a corner.
// A frozen camera shows the picture of the time it froze, a covered one is dark with a little
// light leaking in, a moved one shows its scene shifted by (dx, dy). Throws std::invalid_argument
// on a bad size.
std::vector<uint8_t> CameraJpeg(const Camera& camera, double now, int32_t width, int32_t height,
                                int quality);

}  // namespace kestrane::zqsim
