#include "text/clean_text.h"

std::string clean_text(std::string_view text) {
  std::string cleaned(text);
  for (char& c : cleaned) {
    if (c == '\t' || c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return cleaned;
}
