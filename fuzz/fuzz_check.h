// What the fuzz targets share: a check that stops the run with a message when a property of
// the code under test does not hold, so that libFuzzer (and the corpus replay) report the
// input as a finding, as they do a sanitizer's.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
