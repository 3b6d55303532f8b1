#include "text/path.h"

namespace {

// White space of the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text as a C string reads it (up to a zero byte), without its leading white space.
std::string without_leading_space(const std::string& text) {
  const char* p = text.c_str();
  while (*p && is_space(*p)) ++p;
  return p;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  std::string joined_name = without_leading_space(name);
  if (!joined_name.empty() && (joined_name[0] == '/' || joined_name[0] == '\\')) return joined_name;
  std::string joined = without_leading_space(dir);
  if (!joined.empty() && (joined.back() == '/' || joined.back() == '\\')) joined.pop_back();
  return joined + "/" + joined_name;
}
