// The query parser and decoder on any bytes: one pair per item, names kept as they stand,
// values decoded once and never longer than they stood, and lookups that find the first
// pair of a name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "panel/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  QueryParameters list{{"left over", "from before"}};
  parse_query(query, list);

  FUZZ_CHECK(list.size() == static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
  std::size_t names = 0;
  for (const QueryParameter& pair : list) {
    FUZZ_CHECK(pair.name.find_first_of("&=") == std::string::npos);
    FUZZ_CHECK(pair.value.size() <= size);
    names += pair.name.size();
  }
  FUZZ_CHECK(names <= size);

  // The first pair of a name answers for it; a name that no pair has leaves the value.
  for (const QueryParameter& pair : list) {
    std::string value = "unchanged";
    FUZZ_CHECK(find_parameter(list, pair.name, &value));
    const auto first = std::find_if(list.begin(), list.end(),
                                    [&](const QueryParameter& p) { return p.name == pair.name; });
    FUZZ_CHECK(value == first->value);
    FUZZ_CHECK(get_parameter(list, pair.name) == first->value);
  }
  std::string value = "unchanged";
  if (!find_parameter(list, "mode", &value)) FUZZ_CHECK(value == "unchanged" && get_parameter(list, "mode").empty());

  // Decoding the whole text once: never longer, and a text without "+" or "%" untouched.
  std::string decoded(query);
  url_decode(decoded);
  FUZZ_CHECK(decoded.size() <= size);
  if (query.find_first_of("+%") == std::string_view::npos) FUZZ_CHECK(decoded == query);
  return 0;
}
