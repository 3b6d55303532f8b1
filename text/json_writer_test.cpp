/*
 * Checks json_string against a table of literals and JsonWriter against complete texts, so that a
 * misplaced comma or colon fails as surely as a wrong value.
 */
#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The control character row states its length, 6, to keep the zero byte and what follows it. Its
// last byte, 7F, comes out as it is, since only codes below 0x20 are escaped.
TEST(JsonString, EscapesAndKeepsTheTextValidUtf8) {
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", "\"\""},
      {"B3 Rock", "\"B3 Rock\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("a\0b\x01\x1f\x7f", 6), "\"a\\u0000b\\u0001\\u001f\x7f\""},
      {"</script>", "\"</script>\""},
      // Well-formed UTF-8 of two, three and four bytes passes as it is.
      {"\xc3\xa9 \xe3\x81\x82 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe3\x81\x82 \xf0\x9f\x98\x80\""},
      // Each byte that starts no well-formed sequence becomes U+FFFD: a Latin-1 byte, a lone
      // continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
      {"caf\xe9", "\"caf\xef\xbf\xbd\""},
      {"\x80x", "\"\xef\xbf\xbdx\""},
      {"\xe3\x81", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.literal) << c.text;
}

// Empty containers with siblings after them show that closing one brings back the comma state of
// its parent. The largest unsigned 64-bit number is there because it does not fit the signed type
// of integer().
TEST(JsonWriter, PutsCommasAndColonsBetweenNestedValues) {
  JsonWriter json;
  json.begin_object()
      .key("version").string("0.1.0")
      .key("on_air").boolean(true)
      .key("off").boolean(false)
      .key("empty").begin_object().end_object()
      .key("list").begin_array().integer(-1).unsigned_integer(18446744073709551615u).null()
      .begin_array().end_array().begin_object().key("a").integer(0).end_object().end_array()
      .key("tuning").begin_object().key("frequency").real(80.7).key("kHz").real(1134).end_object()
      .end_object();
  EXPECT_EQ(json.text(),
            "{\"version\":\"0.1.0\",\"on_air\":true,\"off\":false,\"empty\":{},"
            "\"list\":[-1,18446744073709551615,null,[],{\"a\":0}],"
            "\"tuning\":{\"frequency\":80.7,\"kHz\":1134}}");
}

// The sum 0.1 + 0.2 needs 17 digits to read back as the same double, while 80.7 needs three.
TEST(JsonWriter, RealNumbersReadBackExactlyAndNonFiniteOnesAreNull) {
  const struct {
    double number;
    const char* text;
  } cases[] = {
      {80.7, "80.7"},
      {-6.0206, "-6.0206"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {-120, "-120"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter json;
    // The 1 at the end makes the comma after the number visible. If real() called before_value and
    // then null(), the text would begin with "[,null".
    json.begin_array().real(c.number).integer(1).end_array();
    EXPECT_EQ(json.text(), std::string("[") + c.text + ",1]");
  }
}

}  // namespace
