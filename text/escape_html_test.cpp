#include "text/escape_html.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(EscapeHtml, Bytes) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&quot;"},
      {"'", "&apos;"},
      {"<a href='x' title=\"Tom & Jerry\">", "&lt;a href=&apos;x&apos; title=&quot;Tom &amp; Jerry&quot;&gt;"},
      {"&amp;", "&amp;amp;"},        // an existing reference is escaped again
      {"&lt;&#39;", "&amp;lt;&amp;#39;"},
      {"a\0<b"s, "a\0&lt;b"s},       // a zero byte and what follows it are kept
      {"\0"s, "\0"s},
      {"Caf\xC3\xA9 \xE2\x99\xAB & more", "Caf\xC3\xA9 \xE2\x99\xAB &amp; more"},
      {"\xFF\x80\x7F\t\r\n", "\xFF\x80\x7F\t\r\n"},
      {"Radio 1 FM", "Radio 1 FM"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_html(c.text), c.escaped) << c.text;
    EXPECT_EQ(escape_html(c.text.data(), c.text.size()), c.escaped) << c.text;
  }
  EXPECT_EQ(escape_html(static_cast<const char*>(nullptr), 5), "");
  EXPECT_EQ(escape_html("<b>", 0), "");
  EXPECT_EQ(escape_html("<b>", 2), "&lt;b");
}

TEST(EscapeHtml, Utf16) {
  const struct {
    std::u16string text;  // zero-terminated through c_str()
    std::u16string escaped;
  } cases[] = {
      {u"&", u"&amp;"},
      {u"<", u"&lt;"},
      {u">", u"&gt;"},
      {u"\"", u"&quot;"},
      {u"'", u"&apos;"},
      {u"&amp;", u"&amp;amp;"},
      {u"Line In (Real\u00E9 & \u3042)", u"Line In (Real\u00E9 &amp; \u3042)"},
      {u"<\xD83D\xDE00>", u"&lt;\xD83D\xDE00&gt;"},  // a surrogate pair passes unchanged
      {u"\xDE00'\xD83D", u"\xDE00&apos;\xD83D"},       // and so do lone surrogates
      {u"\x0126\x013C", u"\x0126\x013C"},              // units whose low byte is & or < are no match
      {u"a<\0>b"s, u"a&lt;"},                          // the text ends at the first zero unit
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_html(c.text.c_str()), c.escaped);

  const std::u16string with_zero = u"a<\0>b"s;
  EXPECT_EQ(escape_html(with_zero.data(), with_zero.size()), u"a&lt;\0&gt;b"s);
  EXPECT_EQ(escape_html(static_cast<const char16_t*>(nullptr)), u"");
  EXPECT_EQ(escape_html(static_cast<const char16_t*>(nullptr), 3), u"");
}

}  // namespace
