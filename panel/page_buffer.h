// PageBuffer: the text of one control-panel page while it is being built.
//
// The text is kept in chunks of at least 4096 bytes (a chunk is as large as the text being
// appended when that is larger). Appending fills the newest chunk and then starts a new one,
// so text already stored never moves. take() joins the chunks into one contiguous run only
// when there is more than one, so a page that fits in one chunk is never copied.
//
// A buffer belongs to one request and frees its chunks when it is destroyed, on every path.
// Not thread-safe: one request, one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&&) = default;
  PageBuffer& operator=(PageBuffer&&) = default;

  // Adds the `length` bytes at `bytes`, zero bytes included. A null pointer or a length of 0
  // adds nothing.
  void append(const char* bytes, std::size_t length);
  // Adds a zero-terminated text (nothing for a null pointer).
  void append_text(const char* text);
  // Adds a whole byte string, zero bytes included.
  void append_string(std::string_view text);

  // The whole text as one contiguous run of bytes, followed by a zero byte that the view's
  // size does not count; empty for an empty buffer. Joins the chunks into one first when
  // there are several. The view stays valid until the next append or the buffer's end.
  std::string_view take();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;  // capacity + 1, the last for the zero byte
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  Chunk make_chunk(std::size_t capacity);

  std::vector<Chunk> chunks_;  // oldest first; the newest is the one being filled
};
