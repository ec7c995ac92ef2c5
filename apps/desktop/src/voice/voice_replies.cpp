/*
 * Carries out what an utterance asked for and builds the VoiceTurn that reports it. Commands,
 * chat, unresolved requests and track removals each have their own function, and these reach the
 * player through the callbacks in loop.parts. Replies are queued through speak_line or
 * speak_canned_line, and chat text is first cleaned of filler and trailing offers. A turn with
 * `error` set marks a request that failed or was not understood.
 */
#include "desktop/voice/voice_replies.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/core/track_keys.hpp"
#include "desktop/library/audio_cache.hpp"
#include "desktop/library/blacklist.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"
#include "voice_core/memory.hpp"

namespace desktop {

namespace {

using C = audio_engine::MusicCommand;

// The event the liked-track downloads send too; the front end reloads the
// offline library on it.
constexpr std::string_view kLibraryChanged = "library-changed";

// Matched anywhere in the lowercased text, so stems cover several endings: "друго" finds "другое"
// and "другой". "другую" has a different letter there and needs its own entry.
constexpr std::array<std::string_view, 9> kSomethingElse = {
    "случайн", "рандом", "random", "друго", "другую", "another", "different", "something else", "что-нибудь другое"};

// Kept in lower case because clean_chat_reply compares them with lowercased text.
constexpr std::array<std::string_view, 16> kFillerOpeners = {
    "конечно",        "отличный вопрос", "хороший вопрос",       "с радостью", "я с радостью", "понимаю вас",
    "разумеется",     "of course",       "great question",       "good question", "i'd be happy to",
    "i would be happy to", "absolutely", "certainly",            "sure thing", "i understand"};

// Compared with the start of the last sentence only, and only when the reply ends in a question
// mark.
constexpr std::array<std::string_view, 5> kTrailingOffers = {"включить", "поставить что", "хочешь, включ",
                                                             "want me to play", "shall i play"};

// The byte offset after the first `n` code points of `text`.
std::size_t skip_code_points(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (char32_t c : base::text::code_points(text)) {
    if (n == 0) break;
    std::string one;
    base::text::append_utf8(one, c);
    at += one.size();
    --n;
  }
  // The offset is summed from re-encoded code points, not from the source bytes. The clamp keeps
  // it valid for substr should the two lengths differ.
  return std::min(at, text.size());
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for ([[maybe_unused]] char32_t c : base::text::code_points(text)) ++n;
  return n;
}

bool is_opener_tail(char32_t c) {
  return base::text::is_whitespace(c) || c == U'!' || c == U'.' || c == U',' || c == U';' || c == U':' ||
         c == U'-' || c == U'—';
}

std::string upper_first(std::string_view text) {
  auto points = base::text::code_points(text);
  auto it = points.begin();
  if (it == points.end()) return std::string(text);
  std::string out = base::text::char_to_uppercase(*it);
  out += text.substr(skip_code_points(text, 1));
  return out;
}

// Loops because spaces and dashes can alternate: "text — – " loses its space, then each dash with
// the space before it. The result is a view into the argument and lives no longer than it.
std::string_view trim_dashes_end(std::string_view text) {
  for (;;) {
    text = base::text::trim_end(text);
    if (text.ends_with("–")) text.remove_suffix(std::string_view("–").size());
    else if (text.ends_with("—")) text.remove_suffix(std::string_view("—").size());
    else return text;
  }
}

void send_earcon(const VoiceLoop& loop) {
  (void)loop.speech.sender.send(voice_core::SpeechRequest{voice_core::SpeechRequest::Tone{.earcon = true}});
}

// An addressed turn; each outcome fills in its own fields.
VoiceTurn turn_of(const UtteranceFacts& facts, std::optional<std::string> message, std::optional<std::string> reply,
                  std::optional<std::string> error, std::optional<PlayerStateView> context = std::nullopt) {
  VoiceTurn turn;
  turn.heard = facts.heard;
  turn.addressed = true;
  turn.message = std::move(message);
  turn.reply = std::move(reply);
  turn.error = std::move(error);
  turn.context = std::move(context);
  return turn;
}

// An undetected script gives an empty optional, which never equals "en", so callers answer such
// text in Russian.
bool heard_is_english(std::string_view heard) { return voice_core::detect_script_language(heard) == "en"; }

// Unlike reply_language_kind this keeps the exact code, and returns nullopt rather than English
// when nothing is known.
std::optional<std::string> reply_language(std::string_view heard, const std::optional<std::string>& code) {
  if (code) return code;
  if (auto detected = voice_core::detect_script_language(heard)) return std::string(*detected);
  return std::nullopt;
}

}  // namespace

bool wants_something_else(std::string_view text) {
  const std::string lower = base::text::to_lowercase(text);
  return std::any_of(kSomethingElse.begin(), kSomethingElse.end(),
                     [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

// Strips openers, softens punctuation and drops a closing offer to play something. "Конечно!
// Отличный вопрос. Это джаз!" loses one opener per pass, becomes "Это джаз!" and ends as "Это
// джаз."
std::string clean_chat_reply(std::string_view reply) {
  const std::string_view original = base::text::trim(reply);
  std::string t(original);
  // Another pass runs only after an opener was removed, and each removal shortens the text, so the
  // loop ends.
  for (bool again = true; again;) {
    again = false;
    const std::string lower = base::text::to_lowercase(t);
    for (std::string_view opener : kFillerOpeners) {
      if (!lower.starts_with(opener)) continue;
      // Counted in code points because the match was made on `lower`, where changing case may have
      // changed byte lengths; a byte offset from there could split a character in `t`.
      const std::size_t after = skip_code_points(t, code_point_count(opener));
      std::size_t rest = after;
      std::string_view tail = std::string_view(t).substr(after);
      for (char32_t c : base::text::code_points(tail)) {
        if (!is_opener_tail(c)) break;
        std::string one;
        base::text::append_utf8(one, c);
        rest += one.size();
      }
      if (after >= t.size() || rest >= t.size()) break;  // nothing but the opener: keep it
      t = upper_first(std::string_view(t).substr(rest));
      again = true;
      break;
    }
  }
  t = base::text::replace_all(t, "!", ".");
  // Turns the pair of stops left by "!!" into one. It shortens an ellipsis too, which is why
  // answer_chat can add its "Hm..." only after the cleaning.
  t = base::text::replace_all(t, "..", ".");
  t = std::string(base::text::trim(t));

  if (t.ends_with('?')) {
    // The question mark is left out, and the last sentence begins after the latest stop, newline
    // or dash. In "Это джаз. Включить ещё?" it is "включить ещё?", which matches an offer, so "Это
    // джаз." remains.
    const std::string_view body = std::string_view(t).substr(0, t.size() - 1);
    std::size_t start = 0;
    for (std::string_view mark : {std::string_view("."), std::string_view("\n"), std::string_view("–"),
                                  std::string_view("—")}) {
      const auto at = body.rfind(mark);
      // Moves past the whole mark; a dash takes three bytes, and adding one would start inside it.
      if (at != std::string_view::npos) start = std::max(start, at + mark.size());
    }
    const std::string sentence = base::text::to_lowercase(base::text::trim(std::string_view(t).substr(start)));
    const bool offer = std::any_of(kTrailingOffers.begin(), kTrailingOffers.end(),
                                   [&](std::string_view o) { return sentence.starts_with(o); });
    const std::string_view before = trim_dashes_end(std::string_view(t).substr(0, start));
    // A reply that is nothing but the offer is kept, or there would be nothing left to say.
    if (offer && !base::text::trim(before).empty()) t = std::string(base::text::trim(before));
  }
  if (t.empty()) return std::string(original);
  return t;
}

std::uint64_t chat_pause_ms(std::string_view text, const base::Clock& clock) {
  // Short replies start at once: six words give 0, seven give 550 ms plus an amount taken from the
  // clock.
  if (base::text::split_whitespace(text).size() < 7) return 0;
  return 550 + voice_core::clock_index(350, clock);
}

// An empty optional means that no run could be attempted, so another way to play can be tried. A
// failed Result inside it means that the run was attempted and failed.
std::optional<base::Result<VoiceContext>> start_taste_playback(
    const platform::shell::AppHandle& app, std::shared_ptr<const audio_engine::EngineHandle> engine,
    LibraryPick pick) {
  if (!pick) return std::nullopt;
  auto tracks = list_offline_tracks(app_dirs(app));
  if (!tracks) return std::nullopt;
  return start_library_run(app, std::move(engine), std::move(*tracks), LibraryRunParts{.pick = std::move(pick)});
}

// ---- music commands ----

VoiceTurn execute_music_command(VoiceLoop& loop, const UtteranceFacts& facts,
                                const voice_core::IntentOutcome::Command& outcome) {
  const MusicCommand& command = outcome.command;
  auto& parts = loop.parts;
  // Playing as the reply sees it: a bare PLAY that started taste playback
  // instead of resuming did not find the music playing.
  bool playing = facts.playing;
  // Only a placeholder that lets `result` be declared here; each branch below overwrites it.
  base::Result<VoiceContext> result = base::fail(std::string());
  if (const auto* play = std::get_if<C::Play>(&command.action)) {
    // PLAY has three meanings. With a query it searches; bare, with a track loaded, it resumes;
    // otherwise it starts taste playback. "Включи что-нибудь другое" takes the last route even
    // over a paused track, because the heard text contains "друго".
    if (play->query) {
      result = parts.play_query(command, *play->query);
    } else if (facts.active && facts.has_track && !wants_something_else(facts.heard)) {
      result = parts.run_command(MusicCommand{C::Resume{}});
    } else {
      playing = false;
      auto taste = parts.taste_playback ? parts.taste_playback() : std::nullopt;
      // A taste run that was attempted is final even if it failed. Only an empty answer, or a
      // missing callback, falls back to play_query without a query.
      result = taste ? std::move(*taste) : parts.play_query(command, std::nullopt);
    }
  } else if (std::holds_alternative<C::IdentifySong>(command.action)) {
    std::string text = parts.identify_song(facts.heard);
    // The turn needs a player state as well as the text, so a failed read fails the whole command
    // although the song text is already there.
    auto state = parts.player_state();
    if (state) result = VoiceContext{std::move(text), std::move(*state)};
    else result = base::fail(state.error());
  } else {
    result = parts.run_command(command);
  }

  VoiceTurn turn = turn_of(facts, std::nullopt, std::nullopt, std::nullopt);
  turn.command = command;
  // `kind` selects the wording and `language` is what the speech request carries, so a language
  // without lines of its own still keeps its code.
  const ReplyLanguageKind kind = reply_language_kind(facts.heard, outcome.language);
  const auto language = reply_language(facts.heard, outcome.language);
  if (!result) {
    base::log("[voice] ", "error applying command: {}", result.error());
    // Failure lines are picked by a Russian-or-not flag, so languages of kind Other get the
    // Russian line and it is spoken as "ru".
    const bool russian = kind != ReplyLanguageKind::English;
    const auto* play = std::get_if<C::Play>(&command.action);
    // Only a PLAY with a query can report that the named music was not found; any other failure
    // gets the general line.
    const auto line = play && play->query ? voice_core::pick_not_found_line(*play->query, russian)
                                          : voice_core::pick_failed_line(russian);
    speak_canned_line(loop.speech, line, russian ? "ru" : "en");
    turn.reply = line.text;
    turn.error = line.text;
    return turn;
  }

  base::log("[voice] ", "player: {}", result->message);
  const bool like = std::holds_alternative<C::Like>(command.action);
  // Reached only after the command succeeded, and uses the track from the state the command
  // returned.
  if ((like || std::holds_alternative<C::Unlike>(command.action)) && result->context.current_track && parts.likes_changed)
    parts.likes_changed(*result->context.current_track, like);

  std::string reply;
  if (std::holds_alternative<C::IdentifySong>(command.action)) {
    reply = result->message;
    speak_line(loop.speech, reply, language, kFixedProsody);
  } else if (kind != ReplyLanguageKind::Other) {
    // `playing` is the state from before the command, so the wording can differ between a change
    // and a request for what was already so.
    auto line = pick_command_reply(command, playing, kind == ReplyLanguageKind::Russian);
    reply = std::move(line.text);
    speak_line(loop.speech, reply, language, line.prosody);
  } else {
    // A reply that came with the intent is preferred. Otherwise the line follows the letters
    // heard, so a Ukrainian request containing "а" gets a Cyrillic acknowledgement.
    reply = outcome.reply ? *outcome.reply : pick_command_reply_other(action_name(command), facts.heard);
    speak_line(loop.speech, reply, language, kFixedProsody);
  }
  turn.message = result->message;
  turn.reply = std::move(reply);
  turn.context = std::move(result->context);
  return turn;
}

// ---- chat and misheard requests ----

VoiceTurn answer_chat(VoiceLoop& loop, const UtteranceFacts& facts, const voice_core::IntentOutcome::Chat& chat) {
  base::log("[voice] ", "heard: \"{}\" -> chat: \"{}\"", facts.heard, chat.reply);
  emit_loop_status(loop, "processing");
  const auto language = reply_language(facts.heard, chat.language);
  // An unset language compares unequal to "ru", so an unknown one gets the Latin "Hm...".
  const bool russian = language == "ru";
  const auto mood = voice_core::update_persona_mood(true);
  std::string text = clean_chat_reply(chat.reply);
  // Measured before the hesitation sound is added, so that "Hm..." does not count as a word
  // towards the pause.
  const std::uint64_t pause = chat_pause_ms(text);
  // From eleven words on a reply opens with a hesitation, unless it already has one. Such a reply
  // is also past the seven-word limit, so it gets the pause too.
  if (base::text::split_whitespace(text).size() >= 11 && !text.starts_with("Хм") && !text.starts_with("Мм") &&
      !text.starts_with("Hm") && !text.starts_with("Mm")) {
    text = std::string(russian ? "Хм..." : "Hm...") + " " + text;
  }
  // Remembers the text as it will be spoken, hesitation included. A failed save is only logged and
  // the answer is still given.
  if (auto saved = voice_core::record_exchange(facts.heard, text); !saved)
    base::log("[voice] ", "the conversation was not saved: {}", saved.error());
  speak_line(loop.speech, text, language, mood_prosody(mood, pause));
  // `message` keeps the reply as it arrived, while `reply` is the cleaned text that was spoken.
  return turn_of(facts, chat.reply, text, std::nullopt);
}

VoiceTurn answer_unresolved(VoiceLoop& loop, const UtteranceFacts& facts, const voice_core::IntentError& error) {
  base::log("[voice] ", "heard: \"{}\" — could not resolve a command: {}", facts.heard, error.message);
  emit_loop_status(loop, "processing");
  const bool russian = !heard_is_english(facts.heard);
  const auto line = voice_core::pick_misheard_line(russian);
  speak_canned_line(loop.speech, line, russian ? "ru" : "en");
  // The same line serves as reply and error, so the turn shows what was said and still counts as
  // unresolved.
  return turn_of(facts, std::nullopt, line.text, line.text);
}

// ---- removal requests ----

VoiceTurn carry_out_removal(VoiceLoop& loop, const UtteranceFacts& facts, voice_core::RemovalRequest request) {
  const bool blacklist = request == voice_core::RemovalRequest::Blacklist;
  base::log("[voice] ", "heard: \"{}\" -> remove track (blacklist: {})", facts.heard, blacklist);
  emit_loop_status(loop, "processing");
  const bool english = heard_is_english(facts.heard);
  auto text = [english](std::string_view en, std::string_view ru) { return std::string(english ? en : ru); };
  // Refusals play a tone instead of speech, and the reason travels only in the turn's error.
  auto not_done = [&](std::string error) {
    send_earcon(loop);
    return turn_of(facts, std::nullopt, std::nullopt, std::move(error));
  };

  auto state = loop.parts.player_state();
  if (!state) return not_done(state.error());
  if (!state->current_track) return not_done(text("Nothing is playing", "Сейчас ничего не играет"));
  const audio_engine::Track track = *state->current_track;
  const Library library = loop.parts.library();
  // Checked before either kind of removal, so a liked track is neither blacklisted nor deleted by
  // voice.
  if (is_liked(track.title, track.artist, library.likes))
    return not_done(text("That track is liked - unlike it first", "Этот трек в лайках, сначала уберите лайк"));

  if (blacklist) {
    auto added = add_to_blacklist(loop.parts.dirs, std::nullopt, track.title, track.artist, track.artwork_url, library);
    if (!added) return not_done(added.error());
  } else {
    auto entries = load_offline_entries(loop.parts.dirs);
    if (!entries) return not_done(entries.error());
    // Saved entries are matched by the key made from title and artist but deleted by their own
    // key. Several may match: each is tried, and one successful deletion is enough to report
    // success.
    const std::string key = make_track_key(track.title, track.artist);
    bool removed = false;
    for (const auto& entry : *entries) {
      if (make_track_key(entry.title, entry.artist) != key) continue;
      if (remove_offline_entry(loop.parts.dirs, entry.key)) removed = true;
    }
    if (!removed) return not_done(text("That track is not saved on this device", "Этот трек не сохранён на устройстве"));
  }

  // The library changed whatever the skip does next.
  loop.parts.emit(kLibraryChanged, "null");
  std::optional<PlayerStateView> after;
  // Moves on from the removed track. If the skip fails, the turn still succeeds with a fresh read
  // of the player as its context.
  if (auto next = loop.parts.run_command(MusicCommand{C::Next{}})) {
    after = std::move(next->context);
  } else if (auto read = loop.parts.player_state()) {
    after = std::move(*read);
  } else {
    // The removal has already happened here; the error is that of the last state read.
    return not_done(read.error());
  }
  std::string reply = blacklist ? text("Removed, and I won't play it again", "Убрала и больше не включу")
                                : text("Deleted the track", "Удалила трек");
  const auto mood = voice_core::update_persona_mood(true);
  speak_line(loop.speech, reply, english ? "en" : "ru", mood_prosody(mood, 0));
  return turn_of(facts, reply, reply, std::nullopt, std::move(after));
}

}  // namespace desktop
