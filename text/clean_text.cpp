/*
 * Works on a copy and swaps byte for byte, so the length never changes.
 */
#include "text/clean_text.h"

std::string clean_text(std::string_view text, FieldEnd end) {
  std::string cleaned(text);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n' || c == '\0' || (c == '\t' && end == FieldEnd::Tab)) c = ' ';
  }
  return cleaned;
}
