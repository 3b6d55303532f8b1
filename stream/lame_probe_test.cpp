// The link-time probe on the encoder library calls (see tests/lame_probe.h).
#include "tests/lame_probe.h"

#include <lame/lame.h>

extern "C" {
// With the linker's --wrap option, a call to lame_encode_buffer_int lands in
// __wrap_lame_encode_buffer_int, while the __real_ name reaches the library. C linkage keeps both
// names unmangled so that the linker can match them.
int __real_lame_encode_buffer_int(lame_global_flags*, const int[], const int[], const int, unsigned char*,
                                  const int);
int __real_lame_init_params(lame_global_flags*);
int __real_lame_close(lame_global_flags*);

int __wrap_lame_encode_buffer_int(lame_global_flags* flags, const int left[], const int right[],
                                  const int samples, unsigned char* output, const int output_size) {
  auto& c = lame_probe::counts();
  ++c.encode_calls;
  // A forced result returns before the library runs, so output stays unwritten although the call
  // was counted.
  if (c.encode_result) return *c.encode_result;
  return __real_lame_encode_buffer_int(flags, left, right, samples, output, output_size);
}

int __wrap_lame_init_params(lame_global_flags* flags) {
  auto& c = lame_probe::counts();
  ++c.init_params_calls;
  if (c.init_params_result) return *c.init_params_result;
  return __real_lame_init_params(flags);
}

int __wrap_lame_close(lame_global_flags* flags) {
  ++lame_probe::counts().close_calls;
  return __real_lame_close(flags);
}
}

namespace lame_probe {

Counts& counts() {
  static Counts instance;
  return instance;
}

namespace {
void clear() {
  auto& c = counts();
  c.encode_calls = 0;
  c.init_params_calls = 0;
  c.close_calls = 0;
  c.encode_result.reset();
  c.init_params_result.reset();
}
}  // namespace

// Clearing at both ends keeps counts and forced results from passing from one scope to the next.
Scope::Scope() { clear(); }
Scope::~Scope() { clear(); }

}  // namespace lame_probe
