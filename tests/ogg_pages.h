// A reader of Ogg pages for the tests: splits bytes into pages and pages into packets, so a
// test can look at what a stream or a destination gives out as a listener's player would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ogg_test {

struct Page {
  bool continued = false;
  bool bos = false;
  bool eos = false;
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::vector<std::vector<unsigned char>> packets;  // whole packets that end on this page
};

inline std::uint64_t read_le(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The pages of bytes, in order; ok is false when the bytes are not whole pages from the
// start (a page torn, or bytes that are not a page). A packet that goes on over several
// pages is given whole with the page it ends on.
inline std::vector<Page> read_pages(const std::vector<unsigned char>& bytes, bool& ok) {
  std::vector<Page> pages;
  std::vector<unsigned char> partial;
  std::size_t at = 0;
  ok = true;
  while (at < bytes.size()) {
    if (bytes.size() - at < 27 || std::string(bytes.begin() + at, bytes.begin() + at + 4) != "OggS") {
      ok = false;
      return pages;
    }
    const unsigned char* header = bytes.data() + at;
    Page page;
    page.continued = (header[5] & 1) != 0;
    page.bos = (header[5] & 2) != 0;
    page.eos = (header[5] & 4) != 0;
    page.granule = static_cast<std::int64_t>(read_le(header + 6, 8));
    page.serial = static_cast<std::uint32_t>(read_le(header + 14, 4));
    page.sequence = static_cast<std::uint32_t>(read_le(header + 18, 4));
    const std::size_t segments = header[26];
    if (bytes.size() - at < 27 + segments) {
      ok = false;
      return pages;
    }
    std::size_t body = at + 27 + segments;
    std::size_t length = 0;
    for (std::size_t s = 0; s < segments; ++s) length += header[27 + s];
    if (bytes.size() < body + length) {
      ok = false;
      return pages;
    }
    for (std::size_t s = 0; s < segments; ++s) {
      const std::size_t lace = header[27 + s];
      partial.insert(partial.end(), bytes.begin() + body, bytes.begin() + body + lace);
      body += lace;
      if (lace < 255) {
        page.packets.push_back(partial);
        partial.clear();
      }
    }
    at = body;
    pages.push_back(std::move(page));
  }
  return pages;
}

inline bool starts_with(const std::vector<unsigned char>& packet, const std::string& magic) {
  return packet.size() >= magic.size() && std::string(packet.begin(), packet.begin() + magic.size()) == magic;
}

// The comments of an OpusTags packet ("TITLE=..."), and its vendor string.
inline std::vector<std::string> opus_comments(const std::vector<unsigned char>& tags, std::string& vendor) {
  std::vector<std::string> comments;
  if (!starts_with(tags, "OpusTags") || tags.size() < 16) return comments;
  std::size_t at = 8;
  const std::size_t vendor_length = read_le(tags.data() + at, 4);
  at += 4;
  vendor.assign(tags.begin() + at, tags.begin() + at + vendor_length);
  at += vendor_length;
  const std::size_t count = read_le(tags.data() + at, 4);
  at += 4;
  for (std::size_t n = 0; n < count && at + 4 <= tags.size(); ++n) {
    const std::size_t length = read_le(tags.data() + at, 4);
    at += 4;
    comments.emplace_back(tags.begin() + at, tags.begin() + at + length);
    at += length;
  }
  return comments;
}

}  // namespace ogg_test
