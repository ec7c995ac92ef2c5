/*
 * Checks that music commands survive the trip from JSON text to a typed value and back, and pins
 * the exact wording of their display form and of parse and engine errors. Most tests are tables:
 * each row goes through the same calls, and the failing input is streamed into most assertions so
 * a broken row can be found. Commands are read by two routes, straight from text and from an
 * already parsed JSON value, and the tests expect both to refuse repeated keys. The tests share no
 * state, so they can run in any order.
 */
#include "audio_engine/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace audio_engine {
namespace {

using ::testing::StartsWith;

// Each row is parsed, written and compared with the exact text, so key order and number format are
// fixed too. Keys unknown to the chosen action are dropped without a type check: PAUSE accepts a
// string as `position_ms` and writes only its action.
TEST(MusicCommand, ReadsAndWritesBack) {
  struct Case {
    std::string read;
    std::string written;
  };
  // An absent query is left out when written, while an absent reference is written as null, and a
  // null filter vanishes from its object. The SEEK row holds 18446744073709551615, the largest
  // 64-bit unsigned value, which a detour through a double would round. Out-of-scale values such
  // as volume 5 or count 0 pass through unchanged.
  const Case cases[] = {
      {R"({"action":"QUEUE_ADD"})", R"({"action":"QUEUE_ADD","reference":null,"filters":{},"count":1})"},
      {R"({"count":3,"mystery":[1,{"x":null}],"action":"QUEUE_ADD","reference":"CURRENT_TRACK"})",
       R"({"action":"QUEUE_ADD","reference":"CURRENT_TRACK","filters":{},"count":3})"},
      {R"({"action":"PLAY_SIMILAR","filters":{"genre":"jazz","energy_delta":null}})",
       R"({"action":"PLAY_SIMILAR","reference":null,"filters":{"genre":"jazz"}})"},
      {R"({"action":"CHANGE_VIBE","filters":{"genre":"g","instrumental_probability_min":0.5,)"
       R"("darkness_delta":-0.25,"energy_delta":0.1}})",
       R"({"action":"CHANGE_VIBE","filters":{"energy_delta":0.1,"darkness_delta":-0.25,)"
       R"("instrumental_probability_min":0.5,"genre":"g"}})"},
      {R"({"action":"PLAY"})", R"({"action":"PLAY"})"},
      {R"({"action":"PLAY","query":null})", R"({"action":"PLAY"})"},
      {R"({"action":"PLAY","query":"Дождь"})", R"({"action":"PLAY","query":"Дождь"})"},
      {R"({"action":"PAUSE","position_ms":"ignored"})", R"({"action":"PAUSE"})"},
      {R"({"position_ms":18446744073709551615,"action":"SEEK"})",
       R"({"action":"SEEK","position_ms":18446744073709551615})"},
      {R"({"action":"SET_VOLUME","volume":1})", R"({"action":"SET_VOLUME","volume":1.0})"},
      {R"({"action":"CHANGE_VOLUME","delta":-0.1})", R"({"action":"CHANGE_VOLUME","delta":-0.1})"},
      {R"({"action":"SHUFFLE","enabled":true})", R"({"action":"SHUFFLE","enabled":true})"},
      {R"({"action":"REPEAT","mode":"QUEUE"})", R"({"action":"REPEAT","mode":"QUEUE"})"},
      {R"({"action":"START_RADIO"})", R"({"action":"START_RADIO","reference":null})"},
      {R"({"action":"IDENTIFY_SONG"})", R"({"action":"IDENTIFY_SONG"})"},
      {R"({"action":"PAUSE","volume":2})", R"({"action":"PAUSE"})"},
      {R"({"action":"CHANGE_VIBE"})", R"({"action":"CHANGE_VIBE","filters":{}})"},
      {R"({"action":"PLAY","query":""})", R"({"action":"PLAY","query":""})"},
      {R"({"action":"SET_VOLUME","volume":5})", R"({"action":"SET_VOLUME","volume":5.0})"},
      {R"({"action":"QUEUE_ADD","count":0})", R"({"action":"QUEUE_ADD","reference":null,"filters":{},"count":0})"},
      {R"({"action":"REPEAT","mode":"TRACK"})", R"({"action":"REPEAT","mode":"TRACK"})"},
      {R"({"action":"PLAY","query":"a\"b\\c\u0001\n"})", R"({"action":"PLAY","query":"a\"b\\c\u0001\n"})"},
  };
  for (const Case& c : cases) {
    auto command = parse_music_command_text(c.read);
    ASSERT_TRUE(command.has_value()) << c.read << ": " << command.error();
    EXPECT_EQ(serialize_music_command(*command), c.written) << c.read;
    // Reading the written text again must give an equal command, so nothing that matters is lost
    // even where the text differs from the input, as when `volume` 1 becomes 1.0.
    auto again = parse_music_command_text(c.written);
    ASSERT_TRUE(again.has_value()) << c.written << ": " << again.error();
    EXPECT_EQ(*again, *command) << c.written;
  }
}

// Looks at the fields themselves, since the written text alone would not show whether the count of
// 1 is stored in the command or only added on writing.
TEST(MusicCommand, DefaultsOfAQueueAdd) {
  auto command = parse_music_command_text(R"({"action":"QUEUE_ADD"})");
  ASSERT_TRUE(command.has_value()) << command.error();
  // get_if yields null when the variant holds another action, so the assertion after it must stop
  // the test before the fields are touched.
  auto* add = std::get_if<MusicCommand::QueueAdd>(&command->action);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->reference, std::nullopt);
  EXPECT_EQ(add->filters, VibeFilters{});
  EXPECT_EQ(add->count, 1u);
}

// JSON has no infinity, so null stands in for it. This output cannot be read back: the reader
// refuses a null volume with `invalid type: null, expected f32`.
TEST(MusicCommand, NonFiniteFloatIsWrittenAsNull) {
  MusicCommand command{MusicCommand::SetVolume{std::numeric_limits<float>::infinity()}};
  EXPECT_EQ(serialize_music_command(command), R"({"action":"SET_VOLUME","volume":null})");
}

// 1e39 is valid JSON and fits a double, but the largest float is about 3.4e38. The reader
// therefore yields infinity rather than an error, and writing the command then gives null.
TEST(MusicCommand, AVolumeBeyondTheFloatRangeIsInfiniteAndWrittenAsNull) {
  auto command = parse_music_command_text(R"({"action":"SET_VOLUME","volume":1e39})");
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_TRUE(std::isinf(std::get<MusicCommand::SetVolume>(command->action).volume));
  EXPECT_EQ(serialize_music_command(*command), R"({"action":"SET_VOLUME","volume":null})");
}

// The display text is separate from the JSON: optional values show as Some(...) or None, and
// actions without fields show as a bare name.
TEST(MusicCommand, DisplayForm) {
  struct Case {
    MusicCommand command;
    std::string shown;
  };
  // The filters are filled by position: energy delta, darkness delta, instrumental minimum, genre.
  // Reordering those fields would change what these rows mean. Floats show their shortest form but
  // keep a decimal part, so 0.2f gives 0.2 and 1.0f gives 1.0, and quotes inside a query are
  // escaped.
  const Case cases[] = {
      {{MusicCommand::PlaySimilar{TrackReference::CurrentTrack, VibeFilters{0.2f, {}, {}, {}}}},
       "PlaySimilar { reference: Some(CurrentTrack), filters: VibeFilters { energy_delta: Some(0.2), "
       "darkness_delta: None, instrumental_probability_min: None, genre: None } }"},
      {{MusicCommand::Pause{}}, "Pause"},
      {{MusicCommand::Repeat{RepeatMode::Track}}, "Repeat { mode: Track }"},
      {{MusicCommand::Play{}}, "Play { query: None }"},
      {{MusicCommand::Play{"say \"hi\""}}, R"(Play { query: Some("say \"hi\"") })"},
      {{MusicCommand::SetVolume{1.0f}}, "SetVolume { volume: 1.0 }"},
      {{MusicCommand::QueueAdd{std::nullopt, VibeFilters{{}, {}, {}, "jazz"}, 3}},
       "QueueAdd { reference: None, filters: VibeFilters { energy_delta: None, darkness_delta: None, "
       "instrumental_probability_min: None, genre: Some(\"jazz\") }, count: 3 }"},
      {{MusicCommand::Seek{1500}}, "Seek { position_ms: 1500 }"},
      {{MusicCommand::Shuffle{true}}, "Shuffle { enabled: true }"},
      {{MusicCommand::IdentifySong{}}, "IdentifySong"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_music_command(c.command), c.shown);
}

// A repeated key must be refused at any depth, whether it is the action itself, a field of the
// action or a key inside the filters, instead of letting one of the two values win.
TEST(MusicCommand, AKeyGivenTwiceIsRefusedFromAValueThatKeptIt) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"action":"SET_VOLUME","volume":0.5,"volume":0.6})", "duplicate field `volume`"},
      {R"({"action":"PAUSE","action":"PLAY"})", "duplicate field `action`"},
      {R"({"action":"QUEUE_ADD","filters":{"genre":"a","genre":"b"}})", "duplicate field `genre`"},
  };
  for (const Case& c : cases) {
    // This parser accepts the repeated key and keeps both entries, so the refusal has to come from
    // parse_music_command, not from the JSON step.
    auto value = base::json::parse_keeping_duplicates(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    auto command = parse_music_command(*value);
    ASSERT_FALSE(command.has_value()) << c.text;
    EXPECT_EQ(command.error(), c.error) << c.text;
    // As the text reader refuses it.
    EXPECT_THAT(parse_music_command_text(c.text).error(), StartsWith(c.error)) << c.text;
  }
}

// Errors are compared by prefix only, which leaves the text reader free to add more after the
// message and lets long lists of variants be cut short in the table.
TEST(MusicCommand, ParseErrorsCarryTheReaderText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The number rows sit at the edges of the types: 4294967296 is one more than a u32 can hold, and
  // -1 is one below the range of a u64. Numbers are not converted between kinds, so 1500.0 is
  // refused for a position although it is whole, and 1 is refused for a boolean. Variant names are
  // case-sensitive.
  const Case cases[] = {
      {R"({"action":"SEEK"})", "missing field `position_ms`"},
      {R"({"action":"PLAY","query":"a","query":"b"})", "duplicate field `query`"},
      {R"({"action":"DANCE"})", "unknown variant `DANCE`, expected one of `PLAY`, `PLAY_SIMILAR`, `PAUSE`"},
      {R"({"query":"a"})", "missing field `action`"},
      {R"({"action":"PLAY","action":"PAUSE"})", "duplicate field `action`"},
      {R"({"action":"SEEK","position_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"action":"QUEUE_ADD","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"SHUFFLE","enabled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"action":"REPEAT","mode":"Off"})", "unknown variant `Off`, expected one of `OFF`, `TRACK`, `QUEUE`"},
      {R"({"action":"START_RADIO","reference":"NEXT_TRACK"})",
       "unknown variant `NEXT_TRACK`, expected `CURRENT_TRACK`"},
      {R"({"action":"PLAY"} x)", "trailing characters"},
      {R"({"action":"pause"})", "unknown variant `pause`"},
      {R"({"action":"CHANGE_VIBE","filters":null})", "invalid type: null, expected struct VibeFilters"},
      {R"({"action":"SEEK","position_ms":1500.0})", "invalid type: floating point `1500.0`, expected u64"},
      {R"({"action":"SEEK","position_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"action":"SEEK","position_ms":"1500"})", R"(invalid type: string "1500", expected u64)"},
      {R"({"action":"SHUFFLE","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"REPEAT","mode":"track"})", "unknown variant `track`"},
      {R"({"action":"SET_VOLUME","volume":null})", "invalid type: null, expected f32"},
      {R"(null)", "invalid type: null"},
      {R"("PAUSE")", "invalid type: string"},
  };
  for (const Case& c : cases) {
    auto command = parse_music_command_text(c.text);
    ASSERT_FALSE(command.has_value()) << c.text;
    EXPECT_THAT(command.error(), StartsWith(c.error)) << c.text;
  }
}

// Takes the second route, from a parsed value. The action comes after its field here, so the
// reader cannot depend on the action being the first key.
TEST(MusicCommand, ReadsFromAParsedValue) {
  auto value = base::json::parse(R"({"enabled":false,"action":"SHUFFLE"})");
  ASSERT_TRUE(value.has_value());
  auto command = parse_music_command(*value);
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(*command, MusicCommand{MusicCommand::Shuffle{false}});

  // The whole message is compared here, not just its start, so on this route nothing may follow
  // the field name. The literal is valid JSON, which is why the parse result is dereferenced
  // without a check.
  auto missing = parse_music_command(*base::json::parse(R"({"action":"SET_VOLUME"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `volume`");
}

// These strings are compared in full, so changing a message means changing its row here.
TEST(EngineError, Texts) {
  struct Case {
    EngineError error;
    std::string text;
  };
  // A backend error wrapped in an engine error shows its own text with no added prefix. Where a
  // path or address and a reason are both present, the path or address comes first, then a colon
  // and the reason.
  const Case cases[] = {
      {{EngineError::CatalogEmpty{}}, "catalog is empty"},
      {{EngineError::NoTrackMatched{}}, "no track matched"},
      {{EngineError::NothingPlaying{}}, "nothing is currently playing"},
      {{EngineError::EndOfList{}}, "это последний трек в списке"},
      {{BackendError{BackendError::NoOutputDevice{"no devices"}}}, "no audio output device available: no devices"},
      {{BackendError{BackendError::OpenFailed{"/music/a.mp3", "no audio track in file"}}},
       "failed to open/decode /music/a.mp3: no audio track in file"},
      {{BackendError{BackendError::NoTrackLoaded{}}}, "no track is loaded"},
      {{BackendError{BackendError::SeekUnsupported{}}},
       "seek is not supported by this backend for the current source"},
      {{BackendError{BackendError::StreamOpenFailed{"http://radio.example/live", "радио не отвечает"}}},
       "failed to open audio stream http://radio.example/live: радио не отвечает"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_engine_error(c.error), c.text);
}

}  // namespace
}  // namespace audio_engine
