/*
 * Builds the text by topping up the newest chunk and opening one more for what is left, then hands
 * it out as a single run. Each write puts a zero byte after the used bytes, which lets take()
 * return a lone chunk as it stands.
 */
#include "panel/page_buffer.h"

#include <cstring>
#include <utility>

namespace {

constexpr std::size_t CHUNK_SIZE = 4096;

}  // namespace

PageBuffer::Chunk PageBuffer::make_chunk(std::size_t capacity) {
  Chunk chunk;
  // The bytes start uninitialized, so nothing past used and its zero byte may be read.
  chunk.bytes = std::make_unique_for_overwrite<char[]>(capacity + 1);
  chunk.capacity = capacity;
  chunk.bytes[0] = '\0';
  return chunk;
}

void PageBuffer::append(const char* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return;
  if (!chunks_.empty()) {
    Chunk& newest = chunks_.back();
    const std::size_t room = newest.capacity - newest.used;
    const std::size_t fitting = room < length ? room : length;
    if (fitting > 0) {
      std::memcpy(newest.bytes.get() + newest.used, bytes, fitting);
      newest.used += fitting;
      newest.bytes[newest.used] = '\0';
      bytes += fitting;
      length -= fitting;
    }
  }
  if (length == 0) return;
  // With 4000 bytes used of 4096, appending 1000 puts 96 in the newest chunk and the other 904
  // here.
  Chunk chunk = make_chunk(length > CHUNK_SIZE ? length : CHUNK_SIZE);
  std::memcpy(chunk.bytes.get(), bytes, length);
  chunk.used = length;
  chunk.bytes[length] = '\0';
  chunks_.push_back(std::move(chunk));
}

void PageBuffer::append_text(const char* text) {
  if (text != nullptr) append(text, std::strlen(text));
}

void PageBuffer::append_string(std::string_view text) { append(text.data(), text.size()); }

std::string_view PageBuffer::take() {
  if (chunks_.empty()) return std::string_view("", 0);
  if (chunks_.size() > 1) {
    std::size_t total = 0;
    for (const Chunk& chunk : chunks_) total += chunk.used;
    // The joined chunk has no spare room, so the next append opens a new chunk and a later take()
    // joins again.
    Chunk joined = make_chunk(total);
    for (const Chunk& chunk : chunks_) {
      std::memcpy(joined.bytes.get() + joined.used, chunk.bytes.get(), chunk.used);
      joined.used += chunk.used;
    }
    joined.bytes[joined.used] = '\0';
    chunks_.clear();
    chunks_.push_back(std::move(joined));
  }
  return std::string_view(chunks_.front().bytes.get(), chunks_.front().used);
}
