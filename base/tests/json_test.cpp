/*
 * Pins down how base::json reads, writes and words its errors, using small local types with a
 * Record, Enum, Union or Codec specialisation each. Data takes two paths: from_str decodes
 * straight from text and normally gives errors a line and column, while parse builds a generic
 * Value that from_value then converts, with no place in the conversion errors. text_outcome and
 * value_outcome reduce these paths to a string, so most tests are tables of input and exact text.
 * Writing is checked against literal output and by reading it back. The specialisations must come
 * before the tests that use them.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace json = base::json;

namespace {

// Used nested in SavedTrack and on its own. The defaulted comparison is needed because tests
// compare whole records that can contain it.
struct Credit {
  std::string creator;
  std::string license;
  std::string page;
  bool operator==(const Credit&) const = default;
};

// Both thumbnail and source_key are optional, but just source_key is declared with or_default. In
// object form either may be absent; in array form that difference decides which element may be
// left off.
struct Liked {
  std::string key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::uint64_t at = 0;
  std::optional<std::string> source_key;
  bool operator==(const Liked&) const = default;
};

// Its last field, at, is required and none has a default, so the array form must hold all five
// elements.
struct Blocked {
  std::string key;
  std::string title;
  std::string artist;
  std::optional<std::string> thumbnail;
  std::uint64_t at = 0;
};

// One field for each supported number width, plus a boolean. Every one has a default, so a test
// can give a single key and see that type's error alone.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
};

// The default of c is 7 and not 0, so a test can tell the record's own default from a zeroed
// field.
struct Strict {
  std::string a;
  std::optional<std::uint32_t> b;
  std::uint32_t c = 7;
};

// Brings together the nested forms: an optional record, a list, a map and a raw Value that takes
// any JSON.
struct SavedTrack {
  std::string key;
  std::int64_t duration_secs = 0;
  std::optional<Credit> source_credit;
  std::vector<std::string> tags;
  std::map<std::string, double> scores;
  json::Value extra;
};

enum class RepeatMode { Off, Track, Queue };

// An internally tagged union.
struct Play {
  std::optional<std::string> query;
};
// Holds no data; in JSON it is the tag alone, and further keys beside the tag are ignored.
struct Pause {};
struct Seek {
  std::uint64_t position_ms = 0;
};
// count starts at 1, and that value must survive when the key is absent.
struct QueueAdd {
  std::optional<std::string> reference;
  std::uint32_t count = 1;
};
using Command = std::variant<Play, Pause, Seek, QueueAdd>;

// The content of KnnHolder. Its k is written next to the tag and not in an object of its own.
struct Knn {
  std::uint64_t k = 0;
};
struct Centre {};
// A wrapper that gives the variant its own C++ type while JSON shows just the fields of params.
struct KnnHolder {
  Knn params;
};
using Mechanism = std::variant<Centre, KnnHolder>;
// Puts a tagged union inside a record, which gives the union's body errors a place that they lack
// at the top level.
struct Member {
  Mechanism mechanism;
  float fitness = 0;
};

// An externally tagged union.
struct LocalFile {
  std::string path;
};
// cached_path is written as null when empty, since its declaration has no skip_none.
struct Deferred {
  std::string reference;
  std::optional<std::string> cached_path;
};
struct Silence {};
// A record read under other spellings of its keys.
struct Song {
  // title can be missing because of its default, and uri because it is optional; the aliases are
  // accepted in reading and not used in writing.
  std::string title;
  std::optional<std::string> uri;
};
using Source = std::variant<LocalFile, Deferred, Silence>;

// A hand-written codec: "mm:ss" text for a duration in seconds.
struct Clock {
  // Kept as a plain count of seconds; the codec further down turns it into text and back.
  std::uint32_t seconds = 0;
};

}  // namespace

// These specialisations stand outside the unnamed namespace because a template must be specialised
// in a namespace that encloses it. The name "SourceCredit" is what error texts print, whatever the
// C++ type is called.
template <>
struct json::Record<Credit> {
  static constexpr std::string_view name = "SourceCredit";
  static constexpr auto fields = std::tuple{field("creator", &Credit::creator), field("license", &Credit::license),
                                            field("page", &Credit::page)};
};
// The order of the fields is part of the format: it sets the order of keys in the output, the
// positions in array form and which missing field is reported first.
template <>
struct json::Record<Liked> {
  static constexpr std::string_view name = "Liked";
  static constexpr auto fields =
      std::tuple{field("key", &Liked::key),         field("title", &Liked::title),
                 field("artist", &Liked::artist),   field("thumbnail", &Liked::thumbnail),
                 field("at", &Liked::at),           field("source_key", &Liked::source_key).or_default()};
};
template <>
struct json::Record<Blocked> {
  static constexpr std::string_view name = "Blocked";
  static constexpr auto fields =
      std::tuple{field("key", &Blocked::key), field("title", &Blocked::title), field("artist", &Blocked::artist),
                 field("thumbnail", &Blocked::thumbnail), field("at", &Blocked::at)};
};
// or_default on each field makes an empty object valid.
template <>
struct json::Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::tuple{
      field("u8", &Numbers::u8).or_default(),   field("u16", &Numbers::u16).or_default(),
      field("u32", &Numbers::u32).or_default(), field("u64", &Numbers::u64).or_default(),
      field("i32", &Numbers::i32).or_default(), field("i64", &Numbers::i64).or_default(),
      field("f32", &Numbers::f32).or_default(), field("f64", &Numbers::f64).or_default(),
      field("flag", &Numbers::flag).or_default()};
};
// The first spelling is the main one: it is written out, and errors name it even when the input
// used an alias.
template <>
struct json::Record<Song> {
  static constexpr std::string_view name = "Song";
  static constexpr auto fields = std::tuple{field("trackName", &Song::title).alias("name").alias("track").or_default(),
                                            field("uri", &Song::uri).alias("trackUri")};
};
// Unknown keys are an error here instead of being skipped, and the array form that other records
// accept is refused.
template <>
struct json::Record<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool no_array_form = true;
  static constexpr auto fields =
      std::tuple{field("a", &Strict::a), field("b", &Strict::b), field("c", &Strict::c).or_default()};
};
// skip_none leaves source_credit out when it is empty. The last three fields have or_default, so
// older or shorter objects without them still read.
template <>
struct json::Record<SavedTrack> {
  static constexpr std::string_view name = "SavedTrack";
  static constexpr auto fields = std::tuple{
      field("key", &SavedTrack::key),
      field("duration_secs", &SavedTrack::duration_secs),
      field("source_credit", &SavedTrack::source_credit).skip_none(),
      field("tags", &SavedTrack::tags).or_default(),
      field("scores", &SavedTrack::scores).or_default(),
      field("extra", &SavedTrack::extra).or_default(),
  };
};
// The order of the values is the order in which an unknown name's error lists the choices.
template <>
struct json::Enum<RepeatMode> {
  static constexpr std::string_view name = "RepeatMode";
  static constexpr std::array values = {named("OFF", RepeatMode::Off), named("TRACK", RepeatMode::Track),
                                        named("QUEUE", RepeatMode::Queue)};
};
template <>
struct json::Record<Play> {
  static constexpr std::string_view name = "Play";
  static constexpr auto fields = std::tuple{field("query", &Play::query).skip_none()};
};
template <>
struct json::Record<Seek> {
  static constexpr std::string_view name = "Seek";
  static constexpr auto fields = std::tuple{field("position_ms", &Seek::position_ms)};
};
template <>
struct json::Record<QueueAdd> {
  static constexpr std::string_view name = "QueueAdd";
  static constexpr auto fields =
      std::tuple{field("reference", &QueueAdd::reference), field("count", &QueueAdd::count).or_default()};
};
// With a tag declared, the variant's name sits under that key beside the variant's own fields.
// Names are matched by exact case, and their order here is the order shown in errors.
template <>
struct json::Union<Command> {
  static constexpr std::string_view name = "MusicCommand";
  static constexpr std::string_view tag = "action";
  static constexpr auto variants = std::tuple{record<Play>("PLAY"), unit<Pause>("PAUSE"), record<Seek>("SEEK"),
                                              record<QueueAdd>("QUEUE_ADD")};
};
template <>
struct json::Record<Knn> {
  static constexpr std::string_view name = "Knn";
  static constexpr auto fields = std::tuple{field("k", &Knn::k)};
};
// newtype names the member that supplies the fields, so KnnHolder itself does not appear in the
// JSON.
template <>
struct json::Union<Mechanism> {
  static constexpr std::string_view name = "Mechanism";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{unit<Centre>("Centre"), newtype<KnnHolder>("Knn", &KnnHolder::params)};
};
template <>
struct json::Record<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{field("mechanism", &Member::mechanism), field("fitness", &Member::fitness)};
};
template <>
struct json::Record<Deferred> {
  static constexpr std::string_view name = "Deferred";
  static constexpr auto fields =
      std::tuple{field("reference", &Deferred::reference), field("cached_path", &Deferred::cached_path)};
};
// Without a tag the union is external: a variant with data becomes an object whose single key is
// its name, and a unit variant becomes a bare string.
template <>
struct json::Union<Source> {
  static constexpr std::string_view name = "PlaybackSource";
  static constexpr auto variants = std::tuple{newtype<LocalFile>("LocalFile", &LocalFile::path),
                                              record<Deferred>("Deferred"), unit<Silence>("Silence")};
};
// A type with its own Codec skips the field tables. Reading must take its token from the decoder
// and report through the decoder's fail functions, since these add the place to the message.
template <>
struct json::Codec<Clock> {
  static json::Status decode(json::Decoder& d, Clock& out) {
    auto tok = d.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind != json::Kind::String) return d.fail_type(*tok, "a clock text");
    unsigned m = 0, s = 0;
    // The extra %c catches anything after the seconds. "1:15" fills two values and passes; "1:15x"
    // would fill three and is refused; "1:75" fills two but fails the check for s above 59.
    char tail = 0;
    std::string text(tok->string);
    if (std::sscanf(text.c_str(), "%u:%u%c", &m, &s, &tail) != 2 || s > 59) return d.fail("bad clock " + text);
    out.seconds = m * 60 + s;
    return {};
  }
  static void encode(json::Encoder& e, const Clock& c) {
    // 32 bytes are enough: the largest 32-bit count gives 71582788 minutes, so the text has at
    // most 11 characters and a NUL. Minutes are not turned into hours, so 3600 becomes "60:00".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u:%02u", c.seconds / 60, c.seconds % 60);
    e.string(buf);
  }
};

namespace {

// The outcome of reading as text: "ok" or the error text.
template <class T>
std::string text_outcome(std::string_view text) {
  // Decodes straight from the text, so faults of syntax and of type come out of the same pass, in
  // the order in which the reader meets them.
  auto r = json::from_str<T>(text);
  return r ? "ok" : r.error();
}

// The outcome of reading a parsed value (the list readers' path).
template <class T>
std::string value_outcome(std::string_view text) {
  auto v = json::parse(text);
  // The prefix "parse: " keeps a syntax fault apart from a conversion fault, so a table that
  // expects a conversion error cannot pass because of a broken input.
  if (!v) return "parse: " + v.error();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error();
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

// ---- syntax ----

TEST(JsonSyntax, ErrorsHaveTheirFixedWordingAndPlace) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":\"x\ny\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-0.5e42949672963", "number out of range at line 1 column 15"},  // exponent beyond i32
      {"[0e99999999999, 1e-99999999999]", "ok"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"\"Привет\" x", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<json::Value>(c.input), c.expected) << c.input;
}

TEST(JsonSyntax, AcceptsWhatJsonAllows) {
  // Covers each short escape, a surrogate pair, blanks around the tokens and numbers beyond the
  // range of 64-bit integers, which are valid and become floating point.
  const std::string_view cases[] = {
      " {\"a\" : [ 1 , -2 , 3.5e-3 , true , false , null , \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83c\\udfb5\" ] }\n",
      "1e-400",  // underflow reads as 0
      "-0", "[]", "{}", "\"\"", "18446744073709551616",
  };
  for (auto c : cases) EXPECT_EQ(text_outcome<json::Value>(c), "ok") << c;
}

TEST(JsonSyntax, NestingIsLimitedTo127Levels) {
  // The limit is on open brackets: the 128th one fails as soon as it is read, hence column 128. It
  // keeps deep input from using up the stack.
  EXPECT_EQ(text_outcome<json::Value>(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(text_outcome<json::Value>(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonSyntax, NumbersKeepTheirSpelling) {
  struct NumberCase {
    std::string_view text;
    json::Kind kind;
  };
  // The kind depends on the spelling and not just on the value. Integers that fit 64 bits stay
  // exact; 18446744073709551616 is one too many and becomes Float. "1500.0" and "1e3" are Float
  // though they are whole, and so is "-0", since an integer would lose its sign.
  const NumberCase cases[] = {
      {"0", json::Kind::Unsigned},
      {"1500", json::Kind::Unsigned},
      {"18446744073709551615", json::Kind::Unsigned},
      {"18446744073709551616", json::Kind::Float},
      {"-1", json::Kind::Signed},
      {"-9223372036854775808", json::Kind::Signed},
      {"-9223372036854775809", json::Kind::Float},
      {"-0", json::Kind::Float},
      {"1500.0", json::Kind::Float},
      {"1e3", json::Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // Both ends of the integer ranges must come back exactly; passing through a double would round
  // the larger one.
  EXPECT_EQ(json::parse("-9223372036854775808")->signed_value(), INT64_MIN);
  EXPECT_EQ(json::parse("18446744073709551615")->unsigned_value(), UINT64_MAX);
}

// ---- typed values ----

TEST(JsonTypes, IntegersAreCheckedAgainstTheExactRange) {
  // An integer outside the target's range is an "invalid value"; any other kind is an "invalid
  // type", even a whole number like 1e3, which is shown as 1000.0. For a scalar the column is that
  // of its last byte: 256 in the second case ends at 9. For an array or object it is the byte
  // before the bracket, as that has not been consumed yet.
  const Case cases[] = {
      {"{\"u8\":255}", "ok"},
      {"{\"u8\":256}", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"{\"u16\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {"{\"u32\":4294967295}", "ok"},
      {"{\"u32\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"{\"u32\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"{\"u32\":1500.0}", "invalid type: floating point `1500.0`, expected u32 at line 1 column 13"},
      {"{\"u32\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
      {"{\"u32\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"{\"u32\":\"abc\"}", "invalid type: string \"abc\", expected u32 at line 1 column 12"},
      {"{\"u32\":null}", "invalid type: null, expected u32 at line 1 column 11"},
      {"{\"u32\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
      {"{\"u32\":[1]}", "invalid type: sequence, expected u32 at line 1 column 7"},
      {"{\"u32\": {}}", "invalid type: map, expected u32 at line 1 column 8"},
      {"{\"u64\":18446744073709551615}", "ok"},
      {"{\"u64\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"{\"u64\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {"{\"i32\":-2147483648}", "ok"},
      {"{\"i32\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {"{\"i32\":-2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {"{\"i64\":-9223372036854775808}", "ok"},
      {"{\"i64\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"{\"i64\":-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
      {"{\"i64\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {"{\"f32\":1}", "ok"},
      {"{\"f32\":\"1\"}", "invalid type: string \"1\", expected f32 at line 1 column 10"},
      {"{\"f64\":null}", "invalid type: null, expected f64 at line 1 column 11"},
      {"{\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"flag\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Numbers>(c.input), c.expected) << c.input;
}

TEST(JsonTypes, FoundStringsAreQuotedWithEscapesForWhatIsNotPrintable) {
  // Read through a parsed value, so no place follows the message. Quotes, backslashes and control
  // characters are escaped, and so are the no-break space and the combining accent; Cyrillic
  // letters and the single quote stay as they are.
  const Case cases[] = {
      {"{\"u32\":\"a\\\"b\\\\c\"}", "invalid type: string \"a\\\"b\\\\c\", expected u32"},
      {"{\"u32\":\"\\n\\t\\r\\u0000\\u0001\"}", "invalid type: string \"\\n\\t\\r\\0\\u{1}\", expected u32"},
      {"{\"u32\":\"Привет 'x'\"}", "invalid type: string \"Привет 'x'\", expected u32"},
      {"{\"u32\":\"a\\u00a0\\u0301\"}", "invalid type: string \"a\\u{a0}\\u{301}\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Numbers>(c.input), c.expected) << c.input;
}

TEST(JsonTypes, NumbersConvertToTheNearestValueOfTheTarget) {
  // 16777217 is 2^24 + 1, which a float cannot hold. It lies halfway between two floats, and
  // rounding to even gives 16777216.
  auto n = json::from_str<Numbers>(
      "{\"f32\":16777217,\"f64\":-5,\"u8\":7,\"i64\":-3,\"flag\":true,\"u64\":18446744073709551615}");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->f32, 16777216.0f);  // an integer is rounded to the nearest f32
  EXPECT_EQ(n->f64, -5.0);
  EXPECT_EQ(n->u8, 7);
  EXPECT_EQ(n->i64, -3);
  EXPECT_TRUE(n->flag);
  EXPECT_EQ(n->u64, UINT64_MAX);
  // Too large for a float, yet fine as a double: the result is infinity and not an error. Text
  // beyond the range of a double, such as 1e400, is refused as a syntax error.
  EXPECT_TRUE(std::isinf(json::from_str<float>("1e39").value()));
  EXPECT_EQ(json::from_str<float>("3.4028235e38").value(), FLT_MAX);
  EXPECT_EQ(json::from_str<float>("0.1").value(), 0.1f);
}

// ---- records ----

TEST(JsonRecords, ObjectFormFollowsTheFieldRules) {
  // Unknown keys are skipped and names are matched by case, so "Title" leaves title missing.
  // Missing fields are looked for after the closing brace, in declared order, so {"at":1} names
  // key first. A repeated key is refused as soon as it is read: column 16 is the closing quote of
  // the second "key".
  const Case cases[] = {
      {R"({"key":"k","title":"t","artist":"a","thumbnail":null,"at":5})", "ok"},
      {R"({"key":"k","title":"t","artist":"a","at":5})", "ok"},
      {R"({"at":5,"artist":"a","title":"t","key":"k","extra":[1,{"x":null}]})", "ok"},
      {R"({"key":"k","title":"t","artist":"a"})", "missing field `at` at line 1 column 36"},
      {R"({"at":1})", "missing field `key` at line 1 column 8"},
      {R"({"key":"k","Title":"t","artist":"a","at":5})", "missing field `title` at line 1 column 43"},
      {R"({"key":"a","key":"b"})", "duplicate field `key` at line 1 column 16"},
      {R"({"key":"a", "key" : "b"})", "duplicate field `key` at line 1 column 18"},
      {R"({"key":"k","title":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"key":"k","thumbnail":5})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"key":"k","at":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 19"},
      {"42", "invalid type: integer `42`, expected struct Liked at line 1 column 2"},
      {"\"s\"", "invalid type: string \"s\", expected struct Liked at line 1 column 3"},
      {"null", "invalid type: null, expected struct Liked at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Liked>(c.input), c.expected) << c.input;
}

TEST(JsonRecords, ArrayFormTakesTheFieldsInOrder) {
  // source_key is the last field and has a default, so five elements are enough; four are not, as
  // at is required. The message still names the full count of 6. A seventh element is met at
  // column 25 as trailing characters.
  const Case text_cases[] = {
      {R"(["k","t","a",null,5,"s"])", "ok"},
      {R"(["k","t","a",null,5])", "ok"},
      {R"(["k","t","a",null])", "invalid length 4, expected struct Liked with 6 elements at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct Liked with 6 elements at line 1 column 2"},
      {R"(["k","t","a",null,5,"s",1])", "trailing characters at line 1 column 25"},
      {R"(["k","t","a",null,5.5])", "invalid type: floating point `5.5`, expected u64 at line 1 column 21"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_outcome<Liked>(c.input), c.expected) << c.input;
  // A parsed array knows its size, so the extra element is reported as length 7 here, unlike in
  // the text path.
  const Case value_cases[] = {
      {R"(["k","t","a",null,5])", "ok"},
      {R"(["k","t","a",null])", "invalid length 4, expected struct Liked with 6 elements"},
      {R"(["k","t","a",null,5,"s",1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_outcome<Liked>(c.input), c.expected) << c.input;
  // An optional field without a default must still be in the array.
  EXPECT_EQ(value_outcome<Blocked>(R"(["k","t","a",null])"), "invalid length 4, expected struct Blocked with 5 elements");
  EXPECT_EQ(value_outcome<Blocked>("42"), "invalid type: integer `42`, expected struct Blocked");

  auto liked = json::from_str<Liked>(R"(["k","t","a","th",5])");
  ASSERT_TRUE(liked);
  // Comparing the whole record shows that each element landed in the field of its position and
  // that the absent last one is empty.
  EXPECT_EQ(*liked, (Liked{"k", "t", "a", "th", 5, std::nullopt}));
}

TEST(JsonRecords, SkippedValuesAreCheckedForSyntaxOnly) {
  // Skipping uses plainer checks than reading. The trailing comma is reported as "expected value",
  // the newline in the string is placed at the byte before it, column 7, and 1e999 passes because
  // a skipped number is not converted.
  const Case cases[] = {
      // A string that is skipped reports a control character before it.
      {"{\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":[1,],"key":"k"})", "expected value at line 1 column 9"},
      {R"({"x":1e999,"key":"k","title":"t","artist":"a","at":1})", "ok"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Liked>(c.input), c.expected) << c.input;
}

TEST(JsonRecords, ParsedPayloadsAreReadInKeyOrder) {
  // A generic value hands its members out in byte order of the keys, so of
  // two faults the one under the smaller key is reported.
  EXPECT_EQ(value_outcome<Liked>(R"({"title":5,"at":"x","key":"k","artist":"a"})"),
            "invalid type: string \"x\", expected u64");
  // The same input read as text reports title, because here the keys come in the order of the
  // document.
  EXPECT_EQ(text_outcome<Liked>(R"({"title":5,"at":"x","key":"k","artist":"a"})"),
            "invalid type: integer `5`, expected a string at line 1 column 10");
  // Of the two unknown keys, d sorts before z and is reported, though z comes first in the text.
  EXPECT_EQ(value_outcome<Strict>(R"({"z":1,"a":"x","d":2})"), "unknown field `d`, expected one of `a`, `b`, `c`");
}

TEST(JsonRecords, ParsedPayloadsKeepTheLaterOfRepeatedKeys) {
  auto v = json::parse(R"({"key":"a","title":"t","artist":"x","at":1,"key":"b"})");
  ASSERT_TRUE(v);
  auto liked = json::from_value<Liked>(*v);
  ASSERT_TRUE(liked) << liked.error();
  EXPECT_EQ(liked->key, "b");
  // The later value takes over the place of the first one, so "key" still leads the output but now
  // holds "b".
  EXPECT_EQ(json::to_string(*v), R"({"key":"b","title":"t","artist":"x","at":1})");
  // Decoding text directly refuses them.
  EXPECT_EQ(text_outcome<Credit>(R"({"creator":"c","license":"l","page":"p","page":"q"})"),
            "duplicate field `page` at line 1 column 46");
}

TEST(JsonRecords, ValuesParsedKeepingRepeatedKeysAreReadAsStrictlyAsText) {
  const std::string text = R"({"key":"a","title":"t","artist":"x","at":1,"key":"b"})";
  auto v = json::parse_keeping_duplicates(text);
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->as_object());
  // Four different keys and one repeat make five members. Nothing is merged, so the conversion
  // below can still see the duplicate.
  EXPECT_EQ(v->as_object()->size(), 5u);
  EXPECT_EQ(json::from_value<Liked>(*v).error(), "duplicate field `key`");
  struct Case {
    std::string text;
    std::string error;
  };
  // The tag is checked for repeats as well as the body fields, so a command with two actions is
  // refused instead of one of them winning.
  const Case cases[] = {
      {R"({"action":"PAUSE","action":"SEEK","position_ms":1})", "duplicate field `action`"},
      {R"({"action":"SEEK","position_ms":1,"position_ms":2})", "duplicate field `position_ms`"},
      {R"({"action":"SEEK","position_ms":1})", "ok"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_keeping_duplicates(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto command = json::from_value<Command>(*parsed);
    EXPECT_EQ(command ? "ok" : command.error(), c.error) << c.text;
  }
  // Syntax faults read as they do in the plain parse.
  for (const char* bad : {R"({"a":)", R"({"a":1,})", "[1] 2"}) {
    // Compares the two parsers with each other and not with fixed text, so their wording cannot
    // drift apart.
    EXPECT_EQ(json::parse_keeping_duplicates(bad).error(), json::parse(bad).error()) << bad;
  }
}

TEST(JsonRecords, DeniedUnknownFieldsAndDefaults) {
  // b may be absent or null since it is optional. c may be absent, but a null is a value of the
  // wrong type and does not bring in the default. The array is refused before its bracket is
  // consumed, hence column 0.
  const Case cases[] = {
      {R"({"a":"x"})", "ok"},
      {R"({"a":"x","b":null,"c":3})", "ok"},
      {R"({"a":"x","d":1})", "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 12"},
      {R"(["x",1,2])", "invalid type: sequence, expected struct Strict at line 1 column 0"},
      {R"({"a":"x","c":null})", "invalid type: null, expected u32 at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Strict>(c.input), c.expected) << c.input;
  auto s = json::from_str<Strict>(R"({"a":"x"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->c, 7u);  // absent: the record's own default
  EXPECT_FALSE(s->b);
}

TEST(JsonRecords, AliasesCountAsTheirKey) {
  // Two aliases of one field count as the same key given twice. In the fourth case the second one,
  // "track", ends at column 19, and the error still says trackName.
  const Case cases[] = {
      {R"({"trackName":"a"})", "ok"},
      {R"({"name":"a","trackUri":"u"})", "ok"},
      {R"({"track":"a","uri":null})", "ok"},
      {R"({"name":"a","track":"b"})", "duplicate field `trackName` at line 1 column 19"},
      {R"({"uri":"u","trackUri":"v"})", "duplicate field `uri` at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Song>(c.input), c.expected) << c.input;
  auto song = json::from_str<Song>(R"({"track":"t","trackUri":"u"})");
  ASSERT_TRUE(song);
  EXPECT_EQ(song->title, "t");
  EXPECT_EQ(song->uri, "u");
  // Read under two aliases, written back under the main names.
  EXPECT_EQ(json::to_string(*song), R"({"trackName":"t","uri":"u"})");
}

TEST(JsonRecords, ContainersAndNestedRecords) {
  // The error names the innermost type that was expected, and for the nested record its declared
  // name, SourceCredit. An empty object is no substitute for a list, nor an empty list for a map.
  const Case cases[] = {
      {R"({"key":"k","duration_secs":-3,"tags":["a","b"],"scores":{"x":1,"y":0.5}})", "ok"},
      {R"({"key":"k","duration_secs":1,"source_credit":{"creator":"c","license":"l"}})",
       "missing field `page` at line 1 column 74"},
      {R"({"key":"k","duration_secs":1,"source_credit":5})",
       "invalid type: integer `5`, expected struct SourceCredit at line 1 column 46"},
      {R"({"key":"k","duration_secs":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"key":"k","duration_secs":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 38"},
      {R"({"key":"k","duration_secs":1,"scores":[]})", "invalid type: sequence, expected a map at line 1 column 38"},
      {R"({"key":"k","duration_secs":1,"scores":{"a":"b"}})",
       "invalid type: string \"b\", expected f64 at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<SavedTrack>(c.input), c.expected) << c.input;
  // A map keeps the later of repeated keys.
  auto m = json::from_str<std::map<std::string, int>>(R"({"a":1,"a":2})");
  // Maps differ from records here: a repeated key is no error, and the value 2 replaces 1.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), 2);
}

TEST(JsonRecords, WritingFollowsTheDeclaration) {
  // Both empty optionals come out as null because neither field has skip_none. Cyrillic text is
  // written as it is; the quotes and the backslash are escaped.
  Liked liked{"k", "Привет \"мир\"", "a\\b", std::nullopt, 17, std::nullopt};
  EXPECT_EQ(json::to_string(liked),
            R"({"key":"k","title":"Привет \"мир\"","artist":"a\\b","thumbnail":null,"at":17,"source_key":null})");
  auto back = json::from_str<Liked>(json::to_string(liked));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, liked);

  SavedTrack t;
  t.key = "k";
  t.duration_secs = -3;
  t.tags = {"x"};
  // Inserted as b, a but written as a, b, because std::map keeps its keys sorted. The value 1 is
  // stored as a double and so written as 1.0.
  t.scores = {{"b", 0.5}, {"a", 1}};
  EXPECT_EQ(json::to_string(t), R"({"key":"k","duration_secs":-3,"tags":["x"],"scores":{"a":1.0,"b":0.5},"extra":null})");
  t.source_credit = Credit{"c", "l", "p"};
  // A json::Object keeps the order of insertion, so z stays before a, in contrast to the map
  // above.
  t.extra = json::Object{{"z", 1}, {"a", json::Array{true, nullptr, "s"}}};
  EXPECT_EQ(json::to_string(t), R"({"key":"k","duration_secs":-3,"source_credit":{"creator":"c","license":"l","page":"p"},"tags":["x"],"scores":{"a":1.0,"b":0.5},"extra":{"z":1,"a":[true,null,"s"]}})");
  EXPECT_EQ(json::to_string_pretty(t),
            "{\n"
            "  \"key\": \"k\",\n"
            "  \"duration_secs\": -3,\n"
            "  \"source_credit\": {\n"
            "    \"creator\": \"c\",\n"
            "    \"license\": \"l\",\n"
            "    \"page\": \"p\"\n"
            "  },\n"
            "  \"tags\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"scores\": {\n"
            "    \"a\": 1.0,\n"
            "    \"b\": 0.5\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null,\n"
            "      \"s\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // Empty containers stay on one line even in the indented form.
  EXPECT_EQ(json::to_string_pretty(json::Value(json::Object{{"a", json::Array{}}, {"b", json::Object{}}})),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
  // The direct conversion to a Value must give the same result as writing text and parsing it, so
  // callers may use either.
  EXPECT_EQ(json::to_value(t), json::parse(json::to_string(t)).value());
}

// ---- enumerations and unions ----

TEST(JsonEnums, UnitVariantsAreNames) {
  // A name may also be given as an object with that one key and null as its content. Content other
  // than null is refused, and so is a second key.
  const Case cases[] = {
      {"\"OFF\"", "ok"},
      {"\"off\"", "unknown variant `off`, expected one of `OFF`, `TRACK`, `QUEUE` at line 1 column 5"},
      {"5", "expected value at line 1 column 1"},
      {"{\"QUEUE\":null}", "ok"},
      {"{\"QUEUE\":1}", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"{\"QUEUE\":null,\"x\":1}", "expected value at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<RepeatMode>(c.input), c.expected) << c.input;
  // The text reader says just "expected value" for the same input, because it decides on the first
  // character before it has read a number.
  EXPECT_EQ(value_outcome<RepeatMode>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(json::to_string(std::vector{RepeatMode::Track, RepeatMode::Off}), R"(["TRACK","OFF"])");
}

TEST(JsonUnions, InternallyTaggedReading) {
  // The tag may stand anywhere, so the object is buffered until the variant is known. That is why
  // the last case reports the missing brace and not the wrong type of query: the whole object must
  // be read first. In array form the tag is the first element and the fields follow in order.
  const Case cases[] = {
      {R"({"action":"PAUSE","volume":2})", "ok"},
      {R"({"volume":2,"action":"SEEK","position_ms":5})", "ok"},
      {R"({"action":"pause"})",
       "unknown variant `pause`, expected one of `PLAY`, `PAUSE`, `SEEK`, `QUEUE_ADD` at line 1 column 17"},
      {R"({"volume":2})", "missing field `action` at line 1 column 12"},
      {R"({"action":"PAUSE","action":"PAUSE"})", "duplicate field `action` at line 1 column 26"},
      {R"({"action":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"("PAUSE")", "invalid type: string \"PAUSE\", expected internally tagged enum MusicCommand at line 1 column 7"},
      // The body is read from a buffer: at the top its errors have no place.
      {R"({"action":"SEEK"})", "missing field `position_ms`"},
      {R"({"action":"SEEK","position_ms":"1500"})", "invalid type: string \"1500\", expected u64"},
      {R"({"action":"SEEK","position_ms":1500.0})", "invalid type: floating point `1500.0`, expected u64"},
      {R"({"action":"SEEK","position_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"action":"SEEK","position_ms":1,"position_ms":2})", "duplicate field `position_ms`"},
      {R"(["SEEK",5])", "ok"},
      {R"({"action":"PLAY","query":5)", "EOF while parsing an object at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Command>(c.input), c.expected) << c.input;

  auto cmd = json::from_str<Command>(R"({"action":"QUEUE_ADD"})");
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(std::holds_alternative<QueueAdd>(*cmd));
  // The key is absent, so the struct's own initial value of 1 must remain.
  EXPECT_EQ(std::get<QueueAdd>(*cmd).count, 1u);
  EXPECT_FALSE(std::get<QueueAdd>(*cmd).reference);
}

TEST(JsonUnions, InternallyTaggedBodyErrorsArePlacedByTheEnclosingValue) {
  // The enclosing reader adds the place when the error reaches it. With more fields to follow,
  // that is the end of the union's object, column 27; when the union comes last, it is the outer
  // closing brace, column 42.
  const Case cases[] = {
      {R"({"mechanism":{"kind":"Knn","k":7},"fitness":0.5})", "ok"},
      {R"({"mechanism":{"kind":"Knn"},"fitness":0.5})", "missing field `k` at line 1 column 27"},
      {R"({"fitness":0.5,"mechanism":{"kind":"Knn"}})", "missing field `k` at line 1 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Member>(c.input), c.expected) << c.input;
  // In a list the error gets its place after the comma has been consumed: the first object ends at
  // column 15 and the comma is column 16.
  EXPECT_EQ(text_outcome<std::vector<Mechanism>>(R"([{"kind":"Knn"},{"kind":"Centre"}])"),
            "missing field `k` at line 1 column 16");
}

TEST(JsonUnions, ExternallyTaggedReading) {
  // The bare string form suits just the unit variant; LocalFile and Deferred need content, and
  // that error has no place even when read from text. An empty object is refused too, since it
  // names no variant.
  const Case cases[] = {
      {R"({"LocalFile":"/a.mp3"})", "ok"},
      {R"({"Deferred":{"reference":"r","cached_path":null}})", "ok"},
      {R"("Silence")", "ok"},
      {R"("LocalFile")", "invalid type: unit variant, expected newtype variant"},
      {R"("Deferred")", "invalid type: unit variant, expected struct variant"},
      {R"({"LocalFile":"/a","x":1})", "expected value at line 1 column 17"},
      {R"({"localfile":"/a"})", "unknown variant `localfile`, expected one of `LocalFile`, `Deferred`, `Silence` at line 1 column 12"},
      {R"({"Deferred":5})", "invalid type: integer `5`, expected struct variant PlaybackSource::Deferred at line 1 column 13"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(5)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Source>(c.input), c.expected) << c.input;
  // A parsed object can be counted before it is opened, so two keys give their own message here;
  // the text reader notices the second key after it has read the first variant.
  const Case value_cases[] = {
      {R"({"LocalFile":"/a","x":1})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"("LocalFile")", "invalid type: unit variant, expected newtype variant"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_outcome<Source>(c.input), c.expected) << c.input;
}

TEST(JsonUnions, Writing) {
  struct WriteCase {
    Command command;
    std::string_view text;
  };
  // Play leaves its empty query out because of skip_none, while QueueAdd writes its empty
  // reference as null.
  const WriteCase commands[] = {
      {Pause{}, R"({"action":"PAUSE"})"},
      {Play{}, R"({"action":"PLAY"})"},
      {Play{"x"}, R"({"action":"PLAY","query":"x"})"},
      {Seek{1500}, R"({"action":"SEEK","position_ms":1500})"},
      {QueueAdd{}, R"({"action":"QUEUE_ADD","reference":null,"count":1})"},
  };
  for (const auto& c : commands) {
    EXPECT_EQ(json::to_string(c.command), c.text);
    auto back = json::from_str<Command>(c.text);
    ASSERT_TRUE(back) << back.error();
    // The command structs have no comparison, so the round trip checks which variant came back and
    // not its fields.
    EXPECT_EQ(back->index(), c.command.index());
  }
  // The content's k is written beside the tag, with no trace of the holder or its member params.
  EXPECT_EQ(json::to_string(Mechanism{KnnHolder{{7}}}), R"({"kind":"Knn","k":7})");
  EXPECT_EQ(json::to_string(Mechanism{Centre{}}), R"({"kind":"Centre"})");
  EXPECT_EQ(json::to_string(Source{LocalFile{"/a"}}), R"({"LocalFile":"/a"})");
  EXPECT_EQ(json::to_string(Source{Deferred{"r", std::nullopt}}), R"({"Deferred":{"reference":"r","cached_path":null}})");
  EXPECT_EQ(json::to_string(Source{Silence{}}), R"("Silence")");
  // Here the content comes before the tag, so k has to be kept until the variant is known.
  auto knn = json::from_str<Mechanism>(R"({"k":7,"kind":"Knn"})");
  ASSERT_TRUE(knn);
  EXPECT_EQ(std::get<KnnHolder>(*knn).params.k, 7u);
}

TEST(JsonCodec, HandWrittenCodecsWordAndPlaceLikeTheRest) {
  // 75 seconds are one minute and 15; 3600 stay 60 minutes, with the seconds padded to two digits.
  EXPECT_EQ(json::to_string(std::vector<Clock>{{75}, {3600}}), R"(["1:15","60:00"])");
  // The codec itself adds no place; the decoder does. "1:75" with its quotes covers columns 2 to
  // 7, so the error is put at 7.
  const Case cases[] = {
      {R"(["1:15"])", "ok"},
      {R"(["1:75"])", "bad clock 1:75 at line 1 column 7"},
      {R"([5])", "invalid type: integer `5`, expected a clock text at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<std::vector<Clock>>(c.input), c.expected) << c.input;
}

// ---- writing ----

TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(json::to_string(std::string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f")),
            R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f)" "\x7f\"");
  // Neither letters outside ASCII nor the slash are escaped.
  EXPECT_EQ(json::to_string(std::string("Привет, 🎵 /")), "\"Привет, 🎵 /\"");
  // The length of 2 keeps the leading NUL in the string, and it must not end the output early.
  EXPECT_EQ(json::to_string(std::string("\0x", 2)), R"("\u0000x")");
}

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  struct F64 {
    double v;
    std::string_view text;
  };
  // Values from 0.00001 up to just under 1e16 are written plainly, those outside with an exponent.
  // A whole number gets ".0" so that it reads back as a float and not as an integer. JSON has no
  // NaN or infinity, so these become null.
  const F64 f64s[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1500.0, "1500.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : f64s) EXPECT_EQ(json::to_string(c.v), c.text) << c.text;
  struct F32 {
    float v;
    std::string_view text;
  };
  // Floats are shortened by their own precision, so 0.1f is "0.1". The limits differ from those of
  // double: 1e13 already takes an exponent, and 1e-6 is still written plainly.
  const F32 f32s[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {5.0f, "5.0"},
      {0.3f, "0.3"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {FLT_MAX, "3.4028235e38"},
      {FLT_MIN, "1.1754944e-38"},
      {-0.0f, "-0.0"},
      {NAN, "null"},
  };
  for (const auto& c : f32s) EXPECT_EQ(json::to_string(c.v), c.text) << c.text;
  // A widened f32 is an f64 like any other.
  EXPECT_EQ(json::to_string(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonWriter, FloatsRoundTrip) {
  // A fixed seed gives the same values in each run, so a failure can be repeated. Random bit
  // patterns reach tiny and huge exponents alike, which evenly spread numbers would hardly do.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity are written as null and cannot come back as numbers.
    if (!std::isfinite(d)) continue;
    auto back = json::from_str<double>(json::to_string(d));
    ASSERT_TRUE(back) << json::to_string(d);
    // Compares bits and not values, because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << json::to_string(d);

    // The low half of the same random bits serves as the float, so no second draw is needed.
    auto fbits = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    auto fback = json::from_str<float>(json::to_string(f));
    ASSERT_TRUE(fback) << json::to_string(f);
    ASSERT_EQ(std::memcmp(&*fback, &f, sizeof f), 0) << json::to_string(f);
  }
}

TEST(JsonWriter, SortedKeysForGenericValues) {
  auto v = json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"B":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"B":2})");
  // Sorting goes by byte value, so "B" comes before "a", and it reaches down into objects inside
  // lists. The order of the list elements themselves is kept.
  EXPECT_EQ(json::to_string_sorted(*v), R"({"B":2,"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})");
  EXPECT_EQ(json::to_string_pretty_sorted(json::parse(R"({"b":[],"a":1})").value()), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

TEST(JsonValue, ParsesLargeDocumentsInLinearTime) {
  // 10 000 rows and one object with 10 000 keys: both must read quickly and whole.
  std::string rows = "[";
  // This object tests key lookup: searching all earlier members for each new key would make the
  // work grow with the square of the size.
  std::string wide = "{";
  for (int i = 0; i < 10000; ++i) {
    if (i) {
      rows += ',';
      wide += ',';
    }
    rows += R"({"key":"k)" + std::to_string(i) + R"(","title":"t","artist":"a","thumbnail":null,"at":)" +
            std::to_string(i) + "}";
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  rows += "]";
  // Repeats the first key at the very end. The count must stay at 10000 and k0 must become -1, so
  // duplicates are found however far apart they are.
  wide += ",\"k0\":-1}";
  auto liked = json::from_str<std::vector<Liked>>(rows);
  ASSERT_TRUE(liked);
  ASSERT_EQ(liked->size(), 10000u);
  EXPECT_EQ((*liked)[9999].at, 9999u);
  auto v = json::parse(wide);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object()->size(), 10000u);
  EXPECT_EQ((*v)["k0"], json::Value(-1));
}

}  // namespace

namespace {

// A raw Value inside a tagged union, where the body passes through the buffer before it is
// decoded.
struct WithRaw {
  json::Value raw;
};
using RawUnion = std::variant<WithRaw>;

}  // namespace

template <>
struct json::Record<WithRaw> {
  static constexpr std::string_view name = "WithRaw";
  static constexpr auto fields = std::tuple{field("raw", &WithRaw::raw)};
};
// Has a tag, so the body is buffered; one variant is enough to reach that path.
template <>
struct json::Union<RawUnion> {
  static constexpr std::string_view name = "RawUnion";
  static constexpr std::string_view tag = "t";
  static constexpr auto variants = std::tuple{record<WithRaw>("W")};
};

namespace {

TEST(JsonValue, RawValuesKeepTheLaterOfRepeatedKeysEvenInsideUnions) {
  auto r = json::from_str<RawUnion>(R"({"t":"W","raw":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(r) << r.error();
  // Inside the raw value the later a wins and keeps the first one's place, giving a before b.
  EXPECT_EQ(json::to_string(std::get<WithRaw>(*r).raw), R"({"a":3,"b":2})");
  // The variant's own field is held to the rule for records instead: raw given twice is an error.
  EXPECT_EQ(text_outcome<RawUnion>(R"({"t":"W","raw":1,"raw":2})"), "duplicate field `raw`");
}

}  // namespace

#include "base/json/nlohmann.hpp"

namespace {

TEST(JsonValue, BridgesToNlohmann) {
  auto v = json::parse(R"({"b":[1,-2,2.5,"s",null,true],"a":{}})").value();
  auto j = json::to_nlohmann(v);
  // The input has b before a, so the bridge must keep the order of the members, and the integer,
  // negative and fractional numbers must keep their kinds.
  EXPECT_EQ(j.dump(), R"({"b":[1,-2,2.5,"s",null,true],"a":{}})");
  EXPECT_EQ(json::from_nlohmann(j), v);
}

}  // namespace

namespace {

// Damaged input never crashes the reader, and whatever reads back is written
// and read again unchanged.
TEST(JsonRobustness, DamagedDocumentsFailCleanly) {
  // Valid documents for the types read below, in object form, array form and both kinds of union,
  // so that small damage still gets deep into the decoders.
  const std::string seeds[] = {
      R"({"key":"k","title":"Привет","artist":"a\n\u00e9","thumbnail":null,"at":5,"source_key":"s"})",
      R"(["k","t","a",null,5])",
      R"({"action":"QUEUE_ADD","reference":"r","count":3,"x":[1,{"y":-2.5e-3}]})",
      R"({"mechanism":{"kind":"Knn","k":7},"fitness":0.5})",
      R"({"Deferred":{"reference":"r","cached_path":null}})",
  };
  // Fragments chosen to upset the reader: lone brackets and quotes, cut escapes, an overflowing
  // number, the tag names and a byte that is not UTF-8.
  const std::string_view pieces[] = {"{", "}", "[", "]", "\"", ",", ":", "0", "-", ".", "e", "n", "\\", "\\u", "\n",
                                     "null", "1e400", "\"action\"", "\"kind\"", "\xff"};
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string doc = seeds[rng() % std::size(seeds)];
    // One to three edits for each document, so some remain valid and go on to the round trip
    // below.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      // The position may equal the size, so an edit can fall at the very end. Adding 1 also avoids
      // a division by zero once a document has become empty.
      const std::size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0: doc.resize(at); break;
        case 1: doc.erase(at, 1 + rng() % 4); break;
        default: doc.insert(at, pieces[rng() % std::size(pieces)]); break;
      }
    }
    (void)json::from_str<Liked>(doc);
    (void)json::from_str<Command>(doc);
    (void)json::from_str<Member>(doc);
    (void)json::from_str<Source>(doc);
    auto v = json::parse(doc);
    if (!v) {
      // Whatever the damage, a syntax error must say where it was found.
      EXPECT_NE(v.error().find(" at line "), std::string::npos) << doc;
      continue;
    }
    (void)json::from_value<Liked>(*v);
    (void)json::from_value<Command>(*v);
    // What was accepted is written and parsed again and must be equal, in compact and in indented
    // form. A failure prints the damaged document, which is enough to repeat it.
    auto again = json::parse(json::to_string(*v));
    ASSERT_TRUE(again) << doc;
    EXPECT_EQ(*again, *v) << doc;
    EXPECT_EQ(json::parse(json::to_string_pretty(*v)).value(), *v) << doc;
  }
}

}  // namespace
