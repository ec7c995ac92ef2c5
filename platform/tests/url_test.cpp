#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

std::string href_of(std::string_view input) {
  auto url = Url::parse(input);
  return url ? url->href() : "error: " + url.error();
}

std::string joined(std::string_view base, std::string_view reference) {
  auto b = Url::parse(base);
  if (!b) return "bad base: " + b.error();
  auto url = b->join(reference);
  return url ? url->href() : "error: " + url.error();
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(UrlParse, SerialisesInCanonicalForm) {
  const Case cases[] = {
      // scheme and host in lower case, default ports dropped
      {"HTTPS://UPLOAD.Example.ORG/wikipedia/commons/a.ogg",
       "https://upload.example.org/wikipedia/commons/a.ogg"},
      {"https://example.org", "https://example.org/"},
      {"https://example.org:443/x", "https://example.org/x"},
      {"http://example.org:80/", "http://example.org/"},
      {"http://example.org:0080/", "http://example.org/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"https://example.org:8443", "https://example.org:8443/"},
      {"http://example.org:/", "http://example.org/"},
      {"foo://h:80/", "foo://h:80/"},
      // C0 controls and spaces at the ends stripped, tabs and newlines dropped
      {" \t\x01https://example.org/a\tb\n/c\r \x1f", "https://example.org/ab/c"},
      // dot segments, also percent-encoded ones
      {"https://example.org/a/./b/../c", "https://example.org/a/c"},
      {"https://example.org/a/%2e/b/%2E%2e/c", "https://example.org/a/c"},
      {"https://example.org/a/.%2E/../b", "https://example.org/b"},
      {"https://example.org/a/..", "https://example.org/"},
      {"https://example.org/a/.", "https://example.org/a/"},
      {"https://example.org/../../x", "https://example.org/x"},
      {"https://example.org/%2e%2/x", "https://example.org/%2e%2/x"},
      // backslash and missing or extra slashes on special schemes
      {"https:\\\\example.org\\a\\b", "https://example.org/a/b"},
      {"https:example.org/x", "https://example.org/x"},
      {"https:////example.org/x", "https://example.org/x"},
      {"foo://h/a\\b", "foo://h/a\\b"},
      // IPv4 in its decimal, hex and octal forms
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://example.123x/", "http://example.123x/"},
      // IPv6: lower-case hex, first longest zero run compressed
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8::0:1]/", "http://[2001:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      // domains: escapes decoded, non-ASCII through IDNA
      {"http://%41.com/", "http://a.com/"},
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://M\xC3\x9CNCHEN.de/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--MNCHEN-3ya.de/", "http://xn--mnchen-3ya.de/"},
      // per-component escaping
      {"https://h/a b\"<>`{}|^", "https://h/a%20b%22%3C%3E%60%7B%7D|^"},
      {"https://h/\xC3\xA9", "https://h/%C3%A9"},
      {"https://h/?a b'\"<>#f`", "https://h/?a%20b%27%22%3C%3E#f%60"},
      {"foo://h/?'", "foo://h/?'"},
      {"https://h/a?b#c?d#e", "https://h/a?b#c?d#e"},
      {"https://h/?", "https://h/?"},
      {"https://h/#", "https://h/#"},
      {"https://us:er:pa@h/", "https://us:er%3Apa@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://:@h/", "https://h/"},
      {"https://user:@h/", "https://user@h/"},
      // non-special schemes: opaque paths and hosts keep their case
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"foo://Host/x", "foo://Host/x"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      // file URLs
      {"file:///C:/x/../..", "file:///C:/"},
      {"file://localhost/etc/x", "file:///etc/x"},
      {"file:c:\\a\\b", "file:///c:/a/b"},
      {"file://C|/x", "file:///C:/x"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_of(c.input), c.expected) << c.input;
}

TEST(UrlParse, RefusesWithTheParserTexts) {
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/x", "relative URL without a base"},
      {"example.org/x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://user@/", "empty host"},
      {"http://?x", "empty host"},
      {"http://%C2%AD/", "empty host"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:99999999999/", "invalid port number"},
      {"https://h:8a/", "invalid port number"},
      {"https://h:-1/", "invalid port number"},
      {"http://exa mple.org/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://ex%2Fample/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://192.168.0.257/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[:::1]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://\xEF\xBF\xBD.com/", "invalid international domain name"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_of(c.input), std::string("error: ") + std::string(c.expected)) << c.input;
}

TEST(UrlParse, ResolvesReferencesAgainstABase) {
  struct Join {
    std::string_view base;
    std::string_view reference;
    std::string_view expected;
  };
  const Join cases[] = {
      {"https://fw.example", "api/v2/search", "https://fw.example/api/v2/search"},
      {"https://fw.example/", "api/v2/tracks/42/", "https://fw.example/api/v2/tracks/42/"},
      {"https://fw.example:8443", "api/v2/search", "https://fw.example:8443/api/v2/search"},
      {"https://fw.example/", "https://other.example/api/v2/listen/x/",
       "https://other.example/api/v2/listen/x/"},
      {"https://h/a/b/c?q#f", "d", "https://h/a/b/d"},
      {"https://h/a/b/c?q#f", "../d", "https://h/a/d"},
      {"https://h/a/b/c?q#f", "../../../../d", "https://h/d"},
      {"https://h/a/b/c?q#f", "./", "https://h/a/b/"},
      {"https://h/a/b/c?q#f", "/d", "https://h/d"},
      {"https://h/a/b/c?q#f", "//other.example/d", "https://other.example/d"},
      {"https://h/a/b/c?q#f", "\\\\other\\d", "https://other/d"},
      {"https://h/a/b/c?q#f", "?x", "https://h/a/b/c?x"},
      {"https://h/a/b/c?q#f", "#g", "https://h/a/b/c?q#g"},
      {"https://h/a/b/c?q#f", "", "https://h/a/b/c?q"},
      {"https://h/a/b/c?q#f", "https:d", "https://h/a/b/d"},
      {"https://h/a/b/c?q#f", " d\t", "https://h/a/b/d"},
      {"https://h/a/b/c?q#f", "http://x/y", "http://x/y"},
      {"https://user:pw@h:8443/a", "b", "https://user:pw@h:8443/b"},
      {"file:///C:/a/b", "..", "file:///C:/"},
      {"file:///C:/a/b", "/x", "file:///C:/x"},
      {"foo://h/a/b", "c", "foo://h/a/c"},
      {"mailto:x", "#f", "mailto:x#f"},
      {"mailto:x", "y", "error: relative URL with a cannot-be-a-base base"},
  };
  for (const Join& c : cases) {
    EXPECT_EQ(joined(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
  }
}

TEST(UrlParse, GivesItsParts) {
  auto url = Url::parse("https://us%20r:p%40ss@Example.ORG:8443/a/%7e/b?x=1&y#frag");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%20r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "example.org");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/%7e/b");
  EXPECT_EQ(url->query(), "x=1&y");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_TRUE(url->is_special());

  auto plain = Url::parse("https://h/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 443);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  EXPECT_EQ(plain->username(), "");
  EXPECT_EQ(plain->password(), "");

  auto file = Url::parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host(), std::nullopt);
  EXPECT_EQ(file->path(), "/tmp/x");

  auto v6 = Url::parse("http://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");

  auto opaque = Url::parse("mailto:a@b?subject=x");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "a@b");
  EXPECT_EQ(opaque->query(), "subject=x");
  EXPECT_EQ(opaque->host(), std::nullopt);

  auto empty_query = Url::parse("https://h/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");
}

TEST(UrlOrigin, ComparesSchemeHostAndEffectivePort) {
  struct Pair {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Pair cases[] = {
      {"https://h/a", "https://h:443/b?x#y", true},
      {"https://H/", "https://h/", true},
      {"https://user@h/", "https://h/", true},
      {"https://h:8443/", "https://h/", false},
      {"http://h/", "https://h/", false},
      {"https://h/", "https://evilh/", false},
      {"https://h/", "https://h.evil/", false},
      {"file:///x", "file:///x", false},
      {"foo://h/", "foo://h/", false},
  };
  for (const Pair& c : cases) {
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->origin().same_origin(b->origin()), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(Url::parse("https://h:8443/x")->origin().serialize(), "https://h:8443");
  EXPECT_EQ(Url::parse("https://h:443/x")->origin().serialize(), "https://h");
  EXPECT_EQ(Url::parse("data:x")->origin().serialize(), "null");
}

TEST(UrlEdit, QueryAndPathSegments) {
  auto commons = Url::parse("https://h/a.ogg?width=1#f");
  ASSERT_TRUE(commons);
  commons->set_query(std::nullopt);
  EXPECT_EQ(commons->href(), "https://h/a.ogg#f");
  commons->set_query("a b#c'");
  EXPECT_EQ(commons->href(), "https://h/a.ogg?a%20b%23c%27#f");

  auto search = Url::parse("https://fw.example/api/v2/search");
  ASSERT_TRUE(search);
  search->append_query_pair("query", "a b&c=d+\xC3\xA9");
  EXPECT_EQ(search->href(), "https://fw.example/api/v2/search?query=a+b%26c%3Dd%2B%C3%A9");
  search->append_query_pair("download", "true");
  EXPECT_EQ(search->query(), "query=a+b%26c%3Dd%2B%C3%A9&download=true");
  auto empty = Url::parse("https://h/x?");
  empty->append_query_pair("download", "true");
  EXPECT_EQ(empty->href(), "https://h/x?download=true");

  auto download = Url::parse("https://archive.example/download/");
  ASSERT_TRUE(download);
  download->push_path_segment("item-1.a_b");
  download->push_path_segment(".");
  download->push_path_segment("..");
  download->push_path_segment("01 A/B 100%?#\\\t\xC3\xA9.mp3");
  EXPECT_EQ(download->href(),
            "https://archive.example/download/item-1.a_b/01%20A%2FB%20100%25%3F%23%5C%C3%A9.mp3");
  // What was pushed reads back as the same two segments.
  auto reparsed = Url::parse(download->href());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*reparsed, *download);

  auto no_slash = Url::parse("https://h/a");
  no_slash->push_path_segment("b");
  EXPECT_EQ(no_slash->href(), "https://h/a/b");
  auto opaque = Url::parse("mailto:x");
  EXPECT_FALSE(opaque->push_path_segment("y"));
  EXPECT_EQ(opaque->href(), "mailto:x");
}

TEST(PercentEncode, EachSetEscapesItsOwnCharacters) {
  const std::string punctuation = R"x( "#$%&'()*+,-./:;<=>?@[\]^_`{|}~)x";
  const struct {
    EncodeSet set;
    std::string_view expected;
  } cases[] = {
      {EncodeSet::C0Control, punctuation},
      {EncodeSet::Fragment, R"x(%20%22#$%&'()*+,-./:;%3C=%3E?@[\]^_%60{|}~)x"},
      {EncodeSet::Query, R"x(%20%22%23$%&'()*+,-./:;%3C=%3E?@[\]^_`{|}~)x"},
      {EncodeSet::SpecialQuery, R"x(%20%22%23$%&%27()*+,-./:;%3C=%3E?@[\]^_`{|}~)x"},
      {EncodeSet::Path, R"x(%20%22%23$%&'()*+,-./:;%3C=%3E%3F@[\]^_%60%7B|%7D~)x"},
      {EncodeSet::Userinfo,
       R"x(%20%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~)x"},
      {EncodeSet::Component,
       R"x(%20%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~)x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(punctuation, c.set), c.expected) << static_cast<int>(c.set);
    EXPECT_EQ(percent_encode(std::string("a\x01\x7f\xC3\xA9", 5), c.set), "a%01%7F%C3%A9");
  }
  EXPECT_EQ(percent_encode_path_segment(punctuation),
            R"x(%20%22%23$%25&'()*+,-.%2F:;%3C=%3E%3F@[%5C]^_%60%7B|%7D~)x");
  EXPECT_EQ(form_urlencode(punctuation),
            "+%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D%7E");
  EXPECT_EQ(form_urlencode("Az09\xC3\xA9"), "Az09%C3%A9");
  EXPECT_EQ(percent_decode("%41%2f%zz%4%"), "A/%zz%4%");
}

TEST(FormUrlencoded, SerialisesPairsInOrder) {
  EXPECT_EQ(form_urlencoded_serialize({{"q", "mediatype:audio AND (a)"}, {"fl[]", "identifier"},
                                       {"rows", "5"}}),
            "q=mediatype%3Aaudio+AND+%28a%29&fl%5B%5D=identifier&rows=5");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

TEST(FormUrlencoded, Parses) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string_view query;
    Pairs expected;
  } cases[] = {
      {"upload=abc&", {{"upload", "abc"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"a+b=c%20d+e", {{"a b", "c d e"}}},
      {"a%2Bb=%26", {{"a+b", "&"}}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"", {}},
      {"&&", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_parse(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace platform
