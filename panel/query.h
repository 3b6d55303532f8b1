// Query parameters of a control-panel request: the text after the first "?" of the request
// target, split into name/value pairs and looked up by name.
//
// The strings are byte strings with no assumed encoding (browsers send UTF-8 because every
// page declares it); nothing here validates them. Nothing here fails: a malformed escape is
// decoded or dropped as url_decode says, and the caller always gets a list.
//
// A list belongs to one request; there is no shared state, so any thread may call these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct QueryParameter {
  std::string name;   // exactly as it stood in the query; never decoded
  std::string value;  // decoded once by url_decode; empty when the item had no "="
};

// The pairs in the order in which their items stand in the query. Duplicate names stay.
using QueryParameters = std::vector<QueryParameter>;

// Empties `list`, then appends one pair for each item of `query` (the text after the "?",
// up to the end of the target, undecoded). Every "&" and the end of the query each finish
// one item, empty items included: "" gives one pair with empty name and value, "a=1&&b=2"
// three pairs, and a trailing "&" a final empty pair. The name is the item up to its first
// "=" (a later "=" belongs to the value); an item without "=" is all name and has an empty
// value. A "?" inside the query is an ordinary byte.
void parse_query(std::string_view query, QueryParameters& list);

// Decodes one value in place, in a single pass (a "+" or "%" that an escape produces stays):
// "+" becomes a space; "%" and the two bytes after it become one byte, the low 8 bits of the
// two bytes read as strtol reads base 16 (leading white space, a sign, digits up to the first
// non-digit, none giving 0: %41 is "A", %zz a zero byte, %4z the byte 4); a "%" with fewer
// than two bytes after it is dropped together with them. A value holding neither "+" nor "%"
// is left untouched. The result may hold zero bytes (from %00) and may be empty.
void url_decode(std::string& text);

// True when some pair's name equals `name` byte for byte (case-sensitive). The first such
// pair wins; its value is copied into `*value_out` when `value_out` is given. When nothing
// matches, `*value_out` is left as it was. Without `value_out` this is a presence test, the
// only way to tell a missing parameter from an empty one.
bool find_parameter(const QueryParameters& list, std::string_view name,
                    std::string* value_out = nullptr);

// The value of the first pair named `name`, or an empty string when there is none.
std::string get_parameter(const QueryParameters& list, std::string_view name);
