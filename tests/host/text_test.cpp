#include <gtest/gtest.h>

#include "host/text.h"

TEST(Text, HeaderLookup) {
  std::string block = "Host: a\r\ncontent-LENGTH:: 12\r\nX-Empty:\r\n Leading: no\r\nLast:  tail";
  EXPECT_EQ(http_header_get(block, "Content-Length"), "12");
  EXPECT_EQ(http_header_get(block, "x-empty"), "");
  EXPECT_EQ(http_header_get(block, "Last"), "tail");
  EXPECT_EQ(http_header_get(block, "Leading"), std::nullopt);  // leading blanks are not skipped
  EXPECT_EQ(http_header_get(block, "Missing"), std::nullopt);
}

TEST(Text, Base64RoundTripAndStrictDecode) {
  struct {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pa:ss", "dXNlcjpwYTpzcw=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    std::string out;
    ASSERT_TRUE(base64_decode(c.encoded, out));
    EXPECT_EQ(out, c.plain);
  }
  std::string out;
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

TEST(Text, BufferAndHelpers) {
  text_buffer b;
  EXPECT_EQ(b.append("abc"), 0);
  EXPECT_EQ(b.append(std::string_view("\0d", 2)), 0);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.c_str()[5], '\0');
  EXPECT_EQ(cut("abcdef", 3), "abc");
  EXPECT_TRUE(equals_nocase("WebServer", "WEBSERVER"));
  EXPECT_EQ(hex_encode("\x01\xAB", 2, true), "01AB");
}
