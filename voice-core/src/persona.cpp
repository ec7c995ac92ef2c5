#include "voice_core/persona.hpp"

#include <array>
#include <cmath>
#include <type_traits>

namespace voice_core {

namespace {

using Lines = std::span<const std::string_view>;

constexpr std::array<std::string_view, 5> kPlayRu = {"Включаю.", "Уже.", "Секунду.", "Поехали.", "Сейчас."};
constexpr std::array<std::string_view, 4> kPlayEn = {"On it.", "Already.", "One second.", "Here we go."};
constexpr std::array<std::string_view, 2> kPlayRuH = {"Хм... попробую это включить.", "Ладно. Пробую."};
constexpr std::array<std::string_view, 2> kPlayEnH = {"Hm... let me try that.", "Okay. Trying it."};
constexpr std::array<std::string_view, 3> kAlreadyPlayingRu = {"Она и так играет.", "Так она уже играет.",
                                                               "Мм... музыка уже идёт."};
constexpr std::array<std::string_view, 3> kAlreadyPlayingEn = {"It's already playing.", "Mm. It's on.",
                                                               "That's already going."};
constexpr std::array<std::string_view, 4> kPauseRu = {"Тихо.", "Пауза.", "Остановила.", "Ладно, помолчим."};
constexpr std::array<std::string_view, 4> kPauseEn = {"Quiet.", "Paused.", "Stopped.", "Okay. Silence."};
constexpr std::array<std::string_view, 2> kAlreadyQuietRu = {"Тут и так тихо.", "Она и так не играет."};
constexpr std::array<std::string_view, 2> kAlreadyQuietEn = {"It's already quiet.", "Nothing's playing."};
constexpr std::array<std::string_view, 3> kResumeRu = {"Продолжаю.", "Снова играет.", "Ладно, играем дальше."};
constexpr std::array<std::string_view, 3> kResumeEn = {"Picking it back up.", "Back on.", "Okay, going on."};
constexpr std::array<std::string_view, 4> kNextRu = {"Дальше.", "Пропускаю.", "Ладно, дальше.", "Другой."};
constexpr std::array<std::string_view, 4> kNextEn = {"Next.", "Skipping.", "Okay, moving on.", "Another one."};
constexpr std::array<std::string_view, 3> kPrevRu = {"Возвращаюсь.", "Назад.", "Вернула."};
constexpr std::array<std::string_view, 3> kPrevEn = {"Going back.", "Back.", "Taking it back."};
constexpr std::array<std::string_view, 3> kVolumeRu = {"Сделала.", "Поправила.", "Так лучше?"};
constexpr std::array<std::string_view, 3> kVolumeEn = {"Done.", "Adjusted.", "Better?"};
constexpr std::array<std::string_view, 3> kLouderRu = {"Громче.", "Добавила.", "Так лучше?"};
constexpr std::array<std::string_view, 3> kLouderEn = {"Louder.", "Turned it up.", "Better?"};
constexpr std::array<std::string_view, 3> kQuieterRu = {"Тише.", "Убавила.", "Так лучше?"};
constexpr std::array<std::string_view, 3> kQuieterEn = {"Quieter.", "Turned it down.", "Better?"};
constexpr std::array<std::string_view, 4> kLikeRu = {"Запомню.", "Мне тоже нравится.", "Хороший выбор.",
                                                     "Записала."};
constexpr std::array<std::string_view, 4> kLikeEn = {"I'll remember that.", "I like it too.", "Good taste.",
                                                     "Noted."};
constexpr std::array<std::string_view, 3> kUnlikeRu = {"Хорошо, уберу.", "Ладно. Не нравится.", "Убрала."};
constexpr std::array<std::string_view, 3> kUnlikeEn = {"Okay, taking it out.", "Fine. Not a fan.", "Removed."};
constexpr std::array<std::string_view, 3> kQueueRu = {"Поставила следом.", "Добавила.", "Будет дальше."};
constexpr std::array<std::string_view, 3> kQueueEn = {"Queued it.", "It's next.", "Added."};
constexpr std::array<std::string_view, 3> kSimilarRu = {"Что-нибудь в таком духе.", "Подберу похожее.",
                                                        "Хм... сейчас найду."};
constexpr std::array<std::string_view, 3> kSimilarEn = {"Something in that spirit.", "Looking for a match.",
                                                        "Hm. Let me find it."};
constexpr std::array<std::string_view, 3> kRadioRu = {"Радио.", "Включаю радио.", "Посмотрим, что поймаем."};
constexpr std::array<std::string_view, 3> kRadioEn = {"Radio.", "Tuning in.", "Let's see what we catch."};
constexpr std::array<std::string_view, 3> kOtherRu = {"Готово.", "Сделала.", "Хорошо."};
constexpr std::array<std::string_view, 3> kOtherEn = {"Done.", "Okay.", "Got it."};

LineTable table(bool russian, std::string_view ru_key, Lines ru, std::string_view en_key, Lines en) {
  return russian ? LineTable{ru_key, ru} : LineTable{en_key, en};
}

}  // namespace

LineTable choose_ack_lines(const audio_engine::MusicCommand& command, audio_engine::PlaybackState prior,
                           bool hesitant, bool russian) {
  using C = audio_engine::MusicCommand;
  using audio_engine::PlaybackState;
  const auto already_playing = [&] {
    return table(russian, "already-playing-ru", kAlreadyPlayingRu, "already-playing-en", kAlreadyPlayingEn);
  };
  return std::visit(
      [&](const auto& action) -> LineTable {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, C::Play>) {
          if (!action.query && prior == PlaybackState::Playing) return already_playing();
          if (hesitant) return table(russian, "play-ru-h", kPlayRuH, "play-en-h", kPlayEnH);
          return table(russian, "play-ru", kPlayRu, "play-en", kPlayEn);
        } else if constexpr (std::is_same_v<A, C::Pause>) {
          if (prior == PlaybackState::Paused) {
            return table(russian, "already-quiet-ru", kAlreadyQuietRu, "already-quiet-en", kAlreadyQuietEn);
          }
          return table(russian, "pause-ru", kPauseRu, "pause-en", kPauseEn);
        } else if constexpr (std::is_same_v<A, C::Resume>) {
          if (prior == PlaybackState::Playing) return already_playing();
          return table(russian, "resume-ru", kResumeRu, "resume-en", kResumeEn);
        } else if constexpr (std::is_same_v<A, C::Next>) {
          return table(russian, "next-ru", kNextRu, "next-en", kNextEn);
        } else if constexpr (std::is_same_v<A, C::Previous>) {
          return table(russian, "prev-ru", kPrevRu, "prev-en", kPrevEn);
        } else if constexpr (std::is_same_v<A, C::SetVolume>) {
          return table(russian, "volume-ru", kVolumeRu, "volume-en", kVolumeEn);
        } else if constexpr (std::is_same_v<A, C::ChangeVolume>) {
          // NaN compares false, so it turns the volume down like 0 does.
          if (action.delta > 0.0f) return table(russian, "louder-ru", kLouderRu, "louder-en", kLouderEn);
          return table(russian, "quieter-ru", kQuieterRu, "quieter-en", kQuieterEn);
        } else if constexpr (std::is_same_v<A, C::Like>) {
          return table(russian, "like-ru", kLikeRu, "like-en", kLikeEn);
        } else if constexpr (std::is_same_v<A, C::Unlike>) {
          return table(russian, "unlike-ru", kUnlikeRu, "unlike-en", kUnlikeEn);
        } else if constexpr (std::is_same_v<A, C::QueueAdd>) {
          return table(russian, "queue-ru", kQueueRu, "queue-en", kQueueEn);
        } else if constexpr (std::is_same_v<A, C::PlaySimilar> || std::is_same_v<A, C::ChangeVibe>) {
          return table(russian, "similar-ru", kSimilarRu, "similar-en", kSimilarEn);
        } else if constexpr (std::is_same_v<A, C::StartRadio>) {
          return table(russian, "radio-ru", kRadioRu, "radio-en", kRadioEn);
        } else {
          return table(russian, "other-ru", kOtherRu, "other-en", kOtherEn);
        }
      },
      command.action);
}

}  // namespace voice_core
