#pragma once
// What the assistant reads in a transcribed utterance without the language
// model: the language guess by writing system, the one Russian-to-Latin
// transliteration that the voice assistant, genre streaming and catalogue
// title matching share (its table must not change per caller), whether she
// is addressed by name, spoken removal requests, the keyword command rules
// and the play query. All pure functions of their text.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/command.hpp"

namespace voice_core {

// A two-letter code ("ru", "ja", "ko", "zh", "ar", "he", "hi", "th", "el",
// "en") from the characters of the text, or none. One basic Russian letter
// anywhere makes the text "ru"; kana anywhere make it "ja".
std::optional<std::string_view> detect_script_language(std::string_view text);

// One lower-case Russian letter (а..я, ё) in Latin letters; ъ and ь give
// nothing. Every other character, capitals included, stays itself.
std::string transliterate_char(char32_t c);

// transliterate_char of every character in order. It does not lower-case:
// callers that want capitals transliterated lower-case first.
std::string transliterate_to_latin(std::string_view text);

// A coarse sound key of ASCII letters (transliterated, a few letter groups
// merged, vowels and repeated letters dropped), so that misheard spellings
// of one command phrase compare equal: "next" and "nekst" both give "nkst".
std::string intent_phonetic_key(std::string_view text);

// ---- addressing ----

// The assistant's name as a speech recogniser writes it, lower case; a
// longer spelling stands before a shorter one that is its prefix.
extern const std::array<std::string_view, 12> WAKE_NAMES;

// White space, and , . ! ? ; : - with the full-width ，。！？；：、
bool is_wake_separator(char32_t c);

// The utterance addresses the assistant when her name stands at its start,
// at its end, or at the start of a later sentence. Then the rest of the
// trimmed transcript without the name (letter case as spoken, possibly
// empty); else none.
std::optional<std::string_view> strip_wake_name(std::string_view text);

// strip_wake_name when it finds the name, else the text trimmed.
std::string_view extract_command_text(std::string_view text);

enum class RemovalRequest { None, Delete, Blacklist };

// A spoken request to delete the current track ("удали этот трек") or never
// to play it again ("больше не ставь эту песню", "ban").
RemovalRequest detect_removal_request(std::string_view command_text);

// ---- keyword rules ----

using audio_engine::MusicCommand;

// The commonest short commands, answered before the language model is asked.
std::optional<MusicCommand> match_quick_command(std::string_view message);

// Command words anywhere in the text, for when the model road failed.
std::optional<MusicCommand> parse_keyword_fallback(std::string_view message);

// ---- play query and step phrases ----

// Lower-cased text after the first play verb (the rest of the verb's word
// skipped, one lead-in such as "мне " removed); none without a play verb.
std::optional<std::string> raw_play_query(std::string_view command_text);

// True when every word is a word like "музыку", "something", "please".
bool is_generic_query(std::string_view text);

// What the listener asked to hear in a play request, or none for a vague
// one ("включи музыку").
std::optional<std::string> extract_play_query(std::string_view command_text);

// NEXT or PREVIOUS for a whole request such as "дальше" or "go back", also
// when misheard; takes the lower-cased, trimmed command text.
std::optional<MusicCommand> match_next_previous(std::string_view text);

}  // namespace voice_core
