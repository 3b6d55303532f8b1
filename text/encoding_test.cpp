#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace quillon::encoding;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

TEST(Utf8, ConvertsUnits) {
  const struct {
    std::u16string text;
    std::string bytes;  // in hex
  } cases[] = {
      {u"\x0041\x00E9\x3042", "41 C3 A9 E3 81 82"},
      {u"\x007F", "7F"},
      {u"\x0080", "C2 80"},
      {u"\x07FF", "DF BF"},
      {u"\x0800", "E0 A0 80"},
      {u"\xFFFF", "EF BF BF"},
      {u"\xD7FF\xE000", "ED 9F BF EE 80 80"},  // the units on either side of the surrogates
      {u"\xD83D\xDE00", "F0 9F 98 80"},        // a surrogate pair is one character
      {u"\xD800\xDC00", "F0 90 80 80"},
      {u"\xDBFF\xDFFF", "F4 8F BF BF"},
      {u"a\xD83D\xDE00z", "61 F0 9F 98 80 7A"},
      {u"\xD83D", "EF BF BD"},                 // a high surrogate at the end
      {u"\xDE00", "EF BF BD"},                 // a low one on its own
      {u"\xD83D" "A", "EF BF BD 41"},          // a high one followed by no low one
      {u"\xD83D\xD83D\xDE00", "EF BF BD F0 9F 98 80"},
      {u"\xDE00\xD83D", "EF BF BD EF BF BD"},  // the halves in the wrong order
      {u"", ""},
      {u"a\0b"s, "61 00 62"},                   // a zero unit is converted, not an end
      {u"\0"s, "00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(to_utf8(c.text)), c.bytes) << hex(to_utf8(c.text));
}

// The end of the range is never read past: a high surrogate as the range's last unit is
// not paired with the unit that lies after the range in memory.
TEST(Utf8, WriteTextStaysInItsRange) {
  const std::u16string text = u"x\xD83D\xDE00";
  stringwriter sink;
  EncodingState state;
  write_text(state, text.data(), text.data() + 2, sink);
  EXPECT_EQ(hex(sink.str()), "78 EF BF BD");
}

TEST(Utf8, CodePoints) {
  const struct {
    std::int32_t code_point;
    std::string bytes;
  } cases[] = {
      {0x41, "41"},
      {0xE9, "C3 A9"},
      {0xFFFD, "EF BF BD"},
      {0x10000, "F0 90 80 80"},
      {0x10FFFF, "F4 8F BF BF"},
      {0x110000, "EF BF BD"},
      {0xD800, "EF BF BD"},
      {0xDFFF, "EF BF BD"},
      {-1, "EF BF BD"},
  };
  for (const auto& c : cases) {
    stringwriter sink;
    write_utf8(c.code_point, sink);
    EXPECT_EQ(hex(sink.str()), c.bytes) << c.code_point;
  }
}

TEST(Utf8, GrowsPastTheReservedRoom) {
  std::u16string text;
  std::string expected;
  for (int i = 0; i < 700; ++i) {  // 700 three-byte characters and some pairs: over 2100 bytes
    const char16_t unit = static_cast<char16_t>(0x3041 + i % 80);
    text += unit;
    expected += "\xE3"s + static_cast<char>(0x80 | ((unit >> 6) & 0x3F)) +
                static_cast<char>(0x80 | (unit & 0x3F));
    if (i % 100 == 99) {
      text += u"\xD83C\xDFB5";
      expected += "\xF0\x9F\x8E\xB5";
    }
  }
  const std::string bytes = to_utf8(text);
  EXPECT_EQ(bytes.size(), 700u * 3 + 7 * 4);
  EXPECT_EQ(bytes, expected);
}

// A sink of the caller's own receives the same bytes, one put per byte, and another
// encoding number writes nothing. The state's shift word is left alone.
TEST(Encoding, WritesIntoAnySinkForUtf8Only) {
  struct recorder final : writer {
    std::vector<std::int32_t> values;
    void put(std::int32_t value) override { values.push_back(value); }
  };
  const std::u16string text = u"A\x00E9\xD83D\xDE00";

  for (std::int32_t id : {0, 2, 3, 5, -1}) {
    recorder sink;
    EncodingState state{id, 7};
    write_text(state, text.data(), text.data() + text.size(), sink);
    EXPECT_TRUE(sink.values.empty()) << "encoding " << id;
  }

  recorder sink;
  EncodingState state{UTF_8, 7};
  write_text(state, text.data(), text.data() + text.size(), sink);
  EXPECT_EQ(sink.values, (std::vector<std::int32_t>{0x41, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(state.encoding_id, UTF_8);
  EXPECT_EQ(state.shift_state, 7);

  stringwriter bytes;
  EXPECT_EQ(bytes.str(), "");
  bytes.put(0x141);  // only the low 8 bits are a byte
  bytes.put(0);
  EXPECT_EQ(bytes.str(), "A\0"s);
}

TEST(Utf8, WellFormedKeepsValidTextAndReplacesTheRest) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain \"ascii\"\n\0"s, "plain \"ascii\"\n\0"s},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xED\x9F\xBF", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xED\x9F\xBF"},
      {"caf\xE9", "caf" + replacement},                          // Latin-1
      {"\x80x", replacement + "x"},                               // a stray continuation byte
      {"\xC3", replacement},                                       // cut short
      {"\xC0\xAF", replacement + replacement},                     // overlong
      {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(hex(well_formed_utf8(c.in)), hex(c.out)) << hex(c.in);
}

}  // namespace
