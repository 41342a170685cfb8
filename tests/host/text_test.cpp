/*
 * Pins the results of the header, Base64, buffer, hex, SHA-256 and JSON helpers for small fixed
 * inputs. The tests share no state, so they can run in any order. Where a helper can refuse its
 * input, the refusal is checked beside the accepted cases: std::nullopt from header lookup and
 * JSON printing, false from Base64 decoding.
 */
#include <gtest/gtest.h>

#include "host/json.h"
#include "host/sha256.h"
#include "host/text.h"

TEST(Text, HeaderLookup) {
  // The doubled colon and the blanks before a value are dropped. The last line has no CRLF, so its
  // value ends with the block.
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
  // In order: length not a multiple of four, too much padding, a stray character, data after
  // padding, padding first.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

TEST(Text, BufferAndHelpers) {
  text_buffer b;
  EXPECT_EQ(b.append("abc"), 0);
  // The explicit length keeps the NUL as data, so the size becomes 3 + 2 = 5 and index 5 holds the
  // terminator.
  EXPECT_EQ(b.append(std::string_view("\0d", 2)), 0);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.c_str()[5], '\0');
  EXPECT_EQ(cut("abcdef", 3), "abc");
  EXPECT_TRUE(equals_nocase("WebServer", "WEBSERVER"));
  EXPECT_EQ(hex_encode("\x01\xAB", 2, true), "01AB");
}

TEST(Text, Sha256KnownAnswers) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), abc);
  EXPECT_EQ(sha256_hex("abc", true), to_upper_ascii(abc));
  EXPECT_EQ(hex_encode(sha256_of("abc").data(), 32), abc);
  // Bytes after a NUL count: the digest is of the whole view, not of a C string.
  EXPECT_NE(sha256_hex(std::string("abc\0", 4)), abc);
}

TEST(Text, JsonTextFormattedAndOneLine) {
  cjson_ptr root(cJSON_Parse("{\"a\":[1,\"x\"],\"b\":{}}"));
  ASSERT_TRUE(root);
  EXPECT_EQ(cjson_text(root.get()), "{\n\t\"a\":\t[1, \"x\"],\n\t\"b\":\t{\n\t}\n}");
  EXPECT_EQ(cjson_line(root.get()), "{\"a\":[1,\"x\"],\"b\":{}}");
  EXPECT_EQ(cjson_line(nullptr), std::nullopt);
}
