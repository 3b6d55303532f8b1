// The unit tests' view of the encoder library calls. The test program is linked with
// --wrap for these functions (cmake/tests.cmake), so every call from the product reaches
// the probe first; the probe counts it and passes it to the real LAME, unless a test has
// scripted a result. Used from the test thread and the scripted driver's callbacks, one at
// a time.
#pragma once

#include <atomic>
#include <optional>

namespace lame_probe {

struct Counts {
  std::atomic<int> encode_calls{0};
  std::atomic<int> init_params_calls{0};
  std::atomic<int> close_calls{0};
  // When set, lame_encode_buffer_int returns this without encoding.
  std::optional<int> encode_result;
  // When set, lame_init_params returns this without initialising.
  std::optional<int> init_params_result;
};

Counts& counts();

// Clears the counts and the scripted results for the life of the guard.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace lame_probe
