#include "quarvel/core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace url = quarvel::core::url;
using url::Url;

Url parsed(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Url{});
}

TEST(Url, ParseAndSerialise) {
  const struct {
    const char* input;
    const char* text;  // nullptr: not an absolute URL
  } cases[] = {
      // Scheme and host case, default ports, at least "/" as the path.
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM:443/A/b", "https://example.com/A/b"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"ftp://host:21/", "ftp://host/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      // Userinfo.
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://u:p:q@host/", "http://u:p%3Aq@host/"},
      {"http://:pass@host/", "http://:pass@host/"},
      {"http://user:@host/", "http://user@host/"},
      {"http://@host/", "http://host/"},
      // Stripped and ignored characters, backslashes and missing slashes.
      {"  http://host/a\tb\nc\r  ", "http://host/abc"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"http:host/x", "http://host/x"},
      {"http:///x", "http://x/"},
      // Paths.
      {"http://host/a/./b/../c", "http://host/a/c"},
      {"http://host/a/%2e%2E/b", "http://host/b"},
      {"http://host/a/..", "http://host/"},
      {"http://host/a/.", "http://host/a/"},
      {"http://host//a", "http://host//a"},
      {"http://host/a b/\xC3\xA9", "http://host/a%20b/%C3%A9"},
      {"http://host/{x}`|~%41", "http://host/%7Bx%7D%60|~%41"},
      {"http://host/\x01\x7F", "http://host/%01%7F"},
      // Query and fragment.
      {"http://host?q#", "http://host/?q#"},
      {"http://host/?a b'\"<>#f g`", "http://host/?a%20b%27%22%3C%3E#f%20g%60"},
      {"foo://host/?'", "foo://host/?'"},
      {"http://host/#a#b", "http://host/#a#b"},
      // IP addresses.
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[0:0:0:0:0:ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      // Other schemes.
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"javascript:alert(1)?x#y", "javascript:alert(1)?x#y"},
      {"foo:/bar", "foo:/bar"},
      {"foo://h:80", "foo://h:80"},
      {"foo://", "foo://"},
      {"foo://ex%41mple/", "foo://ex%41mple/"},
      {"foo:///a//b", "foo:///a//b"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/x", "file:///x"},
      {"file:x", "file:///x"},
      // Not absolute URLs.
      {"", nullptr},
      {"not a url", nullptr},
      {"/just/a/path", nullptr},
      {"://x", nullptr},
      {"1http://x", nullptr},
      {"http://", nullptr},
      {"http://user@/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://ex<ample/", nullptr},
      {"http://host:99999/", nullptr},
      {"http://host:8a/", nullptr},
      {"http://host:80:90/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://example.1/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://xn--a.example/", nullptr},
      {"foo://a b/", nullptr},
  };
  for (const auto& c : cases) {
    const auto u = Url::parse(c.input);
    if (c.text == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.input << " gave " << u->text();
    } else if (!u) {
      ADD_FAILURE() << c.input << " did not parse";
    } else {
      EXPECT_EQ(u->text(), c.text) << c.input;
      EXPECT_EQ(Url::parse(u->text()), u) << c.input;  // serialising is stable
    }
  }
}

TEST(Url, Parts) {
  const Url u = parsed("https://u:p@Example.com:8443/a/b?q=1#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "u");
  EXPECT_EQ(u.password(), "p");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "q=1");
  EXPECT_EQ(u.fragment(), "frag");

  const Url plain = parsed("http://h:80");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.path(), "/");
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
}

TEST(Url, CanBeBase) {
  EXPECT_TRUE(parsed("https://h").can_be_base());
  EXPECT_TRUE(parsed("foo:/bar").can_be_base());
  EXPECT_TRUE(parsed("file:///x").can_be_base());
  EXPECT_FALSE(parsed("mailto:someone@example.com").can_be_base());
  EXPECT_FALSE(parsed("data:text/plain,hi").can_be_base());
}

TEST(Url, JoinSegments) {
  const struct {
    const char* base;
    std::vector<std::string_view> pieces;
    const char* text;
  } cases[] = {
      {"http://h/", {"v1", "me"}, "http://h/v1/me"},
      {"http://h", {"v1", "me"}, "http://h/v1/me"},
      {"http://h/api", {"v1", "me"}, "http://h/api/v1/me"},
      {"http://h/api/", {"v1", "me"}, "http://h/api/v1/me"},
      {"http://h/api//", {"v1", "me"}, "http://h/api//v1/me"},
      {"https://h/api/?x=1#top", {"v1"}, "https://h/api/v1?x=1#top"},
      {"foo://h/x/", {"y"}, "foo://h/x/y"},
      {"http://h/", {}, "http://h/"},
      {"http://h/", {"a/b"}, "http://h/a%2Fb"},
      {"http://h/", {"..", "x", "."}, "http://h/x"},
      {"http://h/", {"...", "%2e"}, "http://h/.../%252e"},
      {"http://h/", {"a b"}, "http://h/a%20b"},
      {"http://h/", {"v1", "usernames", ""}, "http://h/v1/usernames/"},
      {"http://h/", {"", ""}, "http://h//"},
      {"http://h/", {"%41"}, "http://h/%2541"},
      {"http://h/", {"\xC3\xBC"}, "http://h/%C3%BC"},
      {"http://h/", {"a?b#c"}, "http://h/a%3Fb%23c"},
      {"http://h/", {"\x01\x1F\x7F"}, "http://h/%01%1F%7F"},
      {"http://h/", {"\"<>\\`{}"}, "http://h/%22%3C%3E%5C%60%7B%7D"},
      {"http://h/", {"~!$&'()*+,;=:@[]^|"}, "http://h/~!$&'()*+,;=:@[]^|"},
      {"http://h/", {std::string_view("a\0b", 3)}, "http://h/a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::join(parsed(c.base), c.pieces).text(), c.text) << c.base;
  }
}

TEST(Url, JoinPath) {
  const Url base = parsed("http://h/api/");
  EXPECT_EQ(url::join_path(base, "/x//y/"), url::join(base, {"x", "y"}));
  EXPECT_EQ(url::join_path(base, "https://evil.example/a").text(),
            "http://h/api/https:/evil.example/a");
  EXPECT_EQ(url::join_path(base, "../../etc/./passwd").text(), "http://h/api/etc/passwd");
  EXPECT_EQ(url::join_path(base, "manifests/g/1.0.json?x").text(),
            "http://h/api/manifests/g/1.0.json%3Fx");
}

TEST(Url, QueryPairs) {
  Url u = parsed("http://h/v1/usernames/bob");
  u.append_query_pair("code", "QVR-12 34&x=y/\xC3\xA9*~");
  EXPECT_EQ(u.text(), "http://h/v1/usernames/bob?code=QVR-12+34%26x%3Dy%2F%C3%A9*%7E");
  u.append_query_pair("a b", "");
  EXPECT_EQ(u.query(), "code=QVR-12+34%26x%3Dy%2F%C3%A9*%7E&a+b=");

  Url with_fragment = parsed("http://h/?x=1#f");
  with_fragment.append_query_pair("k", "v");
  EXPECT_EQ(with_fragment.text(), "http://h/?x=1&k=v#f");

  Url empty_query = parsed("http://h/?");
  empty_query.append_query_pair("k", "v");
  EXPECT_EQ(empty_query.text(), "http://h/?k=v");
}

}  // namespace
