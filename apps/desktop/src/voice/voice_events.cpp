/*
 * Sends voice events to the front end, picks short acknowledgements and queues speech. A command
 * reply is chosen by action and language, the persona mood becomes a Prosody, and speak_line posts
 * the two together to the speech channel. Recent latencies sit in a mutex-guarded list and an
 * atomic counter varies the picks, both shared across the process. A changed like is saved first
 * and announced only when the save succeeded.
 */
#include "desktop/voice/voice_events.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>

#include "base/lock.hpp"
#include "base/log.hpp"
#include "desktop/library/likes.hpp"
#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/library/track_provenance.hpp"
#include "voice_core/intent.hpp"

namespace desktop {

base::Result<void> emit_voice_status(const platform::shell::AppHandle& app, std::string_view status) {
  return app.emit_json(kVoiceStatusEvent, base::json::to_string(std::string(status)));
}

base::Result<void> emit_voice_diagnostics(const platform::shell::AppHandle& app, const VoiceDiagnostics& diagnostics) {
  return app.emit_json(kVoiceDiagnosticsEvent, base::json::to_string(diagnostics));
}

base::Result<void> emit_voice_turn(const platform::shell::AppHandle& app, VoiceTurn turn) {
  return app.emit_json(kVoiceTurnEvent, base::json::to_string(turn));
}

base::Result<void> emit_voice_latency(const platform::shell::AppHandle& app, const Latency& latency) {
  return app.emit_json(kVoiceLatencyEvent, base::json::to_string(latency));
}

namespace {

constexpr std::size_t kLatenciesKept = 20;

// The function-local static is built on first use, so callers do not depend on the order in which
// globals are initialised.
base::Mutex<std::deque<Latency>>& recent_voice_latencies() {
  static base::Mutex<std::deque<Latency>> list;
  return list;
}

std::atomic<std::uint64_t> pick_counter{0};

// Looks at neighbouring byte pairs, for example D0 AF for "Я". Stepping one byte at a time cannot
// misfire inside another character, because D0 and D1 are lead bytes in valid UTF-8. Writing the
// bound as i + 1 < size also keeps empty text from underflowing.
bool holds_russian_letter(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    // U+0410..U+044F, U+0401 and U+0451 in UTF-8.
    if ((a == 0xD0 && ((b >= 0x90 && b <= 0xBF) || b == 0x81)) || (a == 0xD1 && ((b >= 0x80 && b <= 0x8F) || b == 0x91)))
      return true;
  }
  return false;
}

struct AckRow {
  std::array<std::string_view, 3> actions;
  std::array<std::string_view, 5> latin;
  std::array<std::string_view, 5> cyrillic;
};

// Empty texts pad the shorter rows.
constexpr AckRow kAckRows[] = {
    {{"PLAY"}, {"Playing", "Here we go", "Putting it on", "Starting"},
     {"Включаю", "Поехали", "Сейчас включу", "Запускаю", "Хорошо, играю"}},
    {{"PLAY_SIMILAR", "CHANGE_VIBE"}, {"Playing something similar", "Something in the same spirit", "Finding a match"},
     {"Включаю похожее", "Сейчас подберу в том же духе", "Что-нибудь похожее"}},
    {{"PAUSE"}, {"Paused", "Holding it", "Stopped", "Quiet now"}, {"Пауза", "Остановила", "Ставлю на паузу", "Тишина"}},
    {{"RESUME"}, {"Resuming", "Back on", "Continuing", "Picking it back up"},
     {"Продолжаю", "Играю дальше", "Снимаю с паузы", "Возвращаю музыку"}},
    {{"NEXT"}, {"Next track", "Skipping", "Moving on", "Next one"},
     {"Следующий трек", "Дальше", "Переключаю", "Пропускаю"}},
    {{"PREVIOUS"}, {"Previous track", "Going back", "Back one", "Taking it back"},
     {"Предыдущий трек", "Возвращаюсь назад", "Назад", "Включаю прошлый"}},
    {{"SET_VOLUME", "CHANGE_VOLUME"}, {"Done", "Volume adjusted", "Got it", "Okay"},
     {"Готово", "Поправила громкость", "Сделала", "Хорошо"}},
    {{"LIKE"}, {"Liked", "Added to your likes", "Noted, you like it"},
     {"Добавила в понравившееся", "Запомнила, что вам нравится", "В лайках"}},
    {{"UNLIKE"}, {"Unliked", "Like removed", "Taken out of your likes"},
     {"Убрала из понравившегося", "Лайк снят", "Убрано из лайков"}},
    {{"QUEUE_ADD"}, {"Added to the queue", "Queued it up", "It's next in line"},
     {"Добавила в очередь", "Поставила следом", "Записала в очередь"}},
    {{"START_RADIO"}, {"Starting radio", "Radio on", "Tuning in"}, {"Запускаю радио", "Включаю радио", "Радио пошло"}},
};
// The fallback for an action that has no row above, including the empty name action_name returns
// on failure.
constexpr AckRow kOtherRow = {{}, {"Done", "Got it", "Okay", "On it"}, {"Готово", "Сделала", "Хорошо", "Принято"}};

std::uint64_t nanos_in_second() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
}

}  // namespace

void record_voice_latency(Latency latency) {
  auto list = recent_voice_latencies().lock_ignoring_poison();
  // The lock lasts as long as `list`, so a reader never sees the list over its limit between the
  // push and the trim.
  list->push_back(std::move(latency));
  while (list->size() > kLatenciesKept) list->pop_front();
}

// Returns a copy, oldest first, so the caller holds no lock while using it.
std::vector<Latency> voice_latency_recent() {
  auto list = recent_voice_latencies().lock_ignoring_poison();
  return {list->begin(), list->end()};
}

// A given code outranks the script of the heard text; with neither, the answer is English. Codes
// are compared whole, so "uk" and also "en-US" come out as Other.
ReplyLanguageKind reply_language_kind(std::string_view heard, const std::optional<std::string>& code) {
  std::optional<std::string> language = code;
  if (!language) {
    if (auto detected = voice_core::detect_script_language(heard)) language = std::string(*detected);
  }
  if (!language || *language == "en") return ReplyLanguageKind::English;
  if (*language == "ru") return ReplyLanguageKind::Russian;
  return ReplyLanguageKind::Other;
}

// Takes the wire name, such as "PLAY", from the command's own serialised JSON, so no second table
// of names has to be kept in step. Any missing or mistyped piece gives an empty string.
std::string action_name(const audio_engine::MusicCommand& command) {
  auto value = base::json::parse(audio_engine::serialize_music_command(command));
  if (!value) return {};
  const auto* object = value->as_object();
  const auto* action = object ? object->find("action") : nullptr;
  const auto* text = action ? action->as_string() : nullptr;
  return text ? *text : std::string();
}

std::string pick_command_reply_other(std::string_view action, std::string_view heard) {
  const AckRow* row = &kOtherRow;
  for (const auto& candidate : kAckRows) {
    // Unused slots in `actions` are empty strings, so without the empty check an empty action
    // would match a padded row instead of keeping kOtherRow.
    for (auto name : candidate.actions)
      if (!name.empty() && name == action) row = &candidate;
  }
  const auto& lines = holds_russian_letter(heard) ? row->cyrillic : row->latin;
  // Counts the lines before the padding. Each row has at least three in both scripts, so the
  // modulo below never divides by zero.
  std::size_t n = 0;
  while (n < lines.size() && !lines[n].empty()) ++n;
  // The counter moves on with each call, so two calls that read the same clock value still land on
  // different lines of a row. With a count of 5, 1000 nanoseconds and the four Latin PAUSE lines,
  // 1005 % 4 = 1 picks "Holding it".
  const std::uint64_t c = pick_counter.fetch_add(1);
  return std::string(lines[(c + nanos_in_second()) % n]);
}

// Maps the mood to narrow ranges so that no mood can push the voice to an extreme. With m2 = 1 and
// m5 = 0.5 the rate is 0.9 + 0.1 + 0.04 = 1.04, clamped to 1.02; with both at zero it stays 0.9.
Prosody mood_prosody(const voice_core::PersonaMood& mood, std::uint64_t pause_ms) {
  return Prosody{
      .pause_ms = pause_ms,
      .rate = std::clamp(0.9f + 0.1f * mood.m2 + 0.08f * mood.m5, 0.88f, 1.02f),
      .second_value = std::clamp(0.95f + 0.02f * mood.m2 - 0.01f * mood.m3, 0.93f, 0.98f),
      .mood_number = mood.m3,
  };
}

CommandReplyLine pick_command_reply(const audio_engine::MusicCommand& command, bool playing, bool russian,
                                    const base::Clock& clock) {
  // Every acknowledgement is a successful turn, so the confidence it is
  // judged by already holds this one.
  const auto mood = voice_core::update_persona_mood(true, clock);
  // `playing` describes the player before the command ran. Only two states are passed on, so
  // whatever was not playing counts as paused.
  const auto prior = playing ? audio_engine::PlaybackState::Playing : audio_engine::PlaybackState::Paused;
  const auto table = voice_core::choose_ack_lines(command, prior, mood.confidence < 0.55f, russian);
  return CommandReplyLine{voice_core::pick_line_variant(table, clock), mood_prosody(mood)};
}

// Stamps the line with the speech generation current at this moment and hands it to the speech
// channel. The result of the send is dropped, so a caller is not told when the line could not be
// queued.
void speak_line(const voice_core::SpeechHandle& speech, std::string_view text, std::optional<std::string> language,
                const Prosody& prosody) {
  voice_core::SpeechRequest::Say line{
      .text = std::string(text),
      .language = std::move(language),
      .delay_ms = prosody.pause_ms,
      .generation = speech.speech_generation->load(),
      .rate = prosody.rate,
      .second_value = prosody.second_value,
      .mood_number = prosody.mood_number,
  };
  (void)speech.sender.send(voice_core::SpeechRequest{std::move(line)});
}

void speak_canned_line(const voice_core::SpeechHandle& speech, const voice_core::SpokenLine& line,
                       std::string_view language) {
  // A copy of the fixed prosody, in which only the pause is replaced by the line's own delay.
  Prosody prosody = kFixedProsody;
  prosody.pause_ms = line.delay_ms;
  speak_line(speech, line.text, std::string(language), prosody);
}

void emit_voice_likes_changed(const platform::shell::AppHandle& app, const audio_engine::Track& track, bool liked,
                              const std::function<void(std::string key)>& start_download, const Library& library) {
  // The engine track's own key (an empty one included), else the one
  // remembered when the track was built.
  auto source_key = track.source_key ? track.source_key : lookup_recording_source(track.id);
  // The event below carries the saved result, so the save has to come first; on failure the front
  // end hears nothing and no download starts.
  auto saved = save_likes(track.title, track.artist, track.artwork_url, std::move(source_key), liked, library);
  if (!saved) {
    base::log("[likes] ", "{}", saved.error());
    return;
  }
  (void)app.emit_json(kLikesChangedEvent, base::json::to_string(*saved));
  // Only a like starts a download; an unlike ends with the event.
  if (liked && start_download) start_download(make_track_key(track.title, track.artist));
}

}  // namespace desktop
