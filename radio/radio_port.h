// RadioPort: the tuner's serial control port. Starts closed; while closed every operation
// but open does nothing.
// REQUIRES: external synchronization (the station serializes its operations).
#pragma once

class RadioPort {
 public:
  bool is_open() const { return false; }
};
