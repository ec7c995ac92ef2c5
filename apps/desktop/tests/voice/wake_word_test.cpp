// Which keyword tool the pre-filter uses, and its verdicts on an utterance.
#include <gtest/gtest.h>

#include "desktop/voice/wake_word.hpp"
#include "temp_dir.hpp"
#include "voice/voice_fakes.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;

// The stages share one folder and build on each other, so their order matters. Both programs stay
// in bin throughout, which leaves the folder's files to decide the first three choices.
TEST(WakeWordChoice, TheSpotterNeedsAllFiveFilesElseRustpotterItsModels) {
  base::testing::TempDir tmp;
  const auto bin = tmp / "bin", folder = tmp / "wakeword";
  write_executable(bin / "sherpa-onnx-keyword-spotter", "#!/bin/sh\n");
  write_executable(bin / "rustpotter-cli", "#!/bin/sh\n");
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "keywords.txt"})
    write_text(folder / name);
  const auto env = env_of({{"PATH", bin.string()}});

  auto spotter = select_wake_word_engine(folder, env);
  ASSERT_TRUE(spotter && std::holds_alternative<KeywordSpotter>(*spotter));
  EXPECT_EQ(std::get<KeywordSpotter>(*spotter).keywords, folder / "keywords.txt");

  // keywords.txt missing (a link does not count either): rustpotter, with
  // the one file whose extension is rpw in any case.
  fs::remove(folder / "keywords.txt");
  // The link's target is a regular file that exists, so a check that follows links would count
  // five files here and still pick the spotter.
  fs::create_symlink(folder / "tokens.txt", folder / "keywords.txt");
  write_text(folder / "A.RPW");
  // A bare ".rpw" has no stem before the dot. It stays in the folder to the end, so the later "no
  // models" result also depends on it not counting.
  write_text(folder / ".rpw");
  write_text(folder / "notes.txt");
  auto chosen = select_wake_word_engine(folder, env);
  ASSERT_TRUE(chosen && std::holds_alternative<Rustpotter>(*chosen));
  EXPECT_EQ(std::get<Rustpotter>(*chosen), (Rustpotter{.exe = bin / "rustpotter-cli", .models = {folder / "A.RPW"}}));

  // No models, or no program: no filter.
  fs::remove(folder / "A.RPW");
  EXPECT_EQ(select_wake_word_engine(folder, env), std::nullopt);
  EXPECT_EQ(select_wake_word_engine(folder, env_of({})), std::nullopt);
}

TEST(WakeWordChoice, RpwModelNames) {
  struct Case {
    const char* name;
    bool model;
  };
  // The last dot decides, so "a.b.rpw" is a model, while a name that is only the extension, with
  // or without its dot, is not.
  const Case cases[] = {{"hey.rpw", true}, {"A.RPW", true},  {"x.Rpw", true},  {".rpw", false},
                        {"rpw", false},    {"a.rpwx", false}, {"a.rp", false}, {"a.b.rpw", true}};
  for (const auto& c : cases) EXPECT_EQ(is_rpw_model(c.name), c.model) << c.name;
}

class WakeWordVerdict : public ::testing::Test {
 protected:
  // A tool that prints `out` and exits with `code`; every run appends its
  // arguments to runs.txt.
  fs::path tool(const std::string& name, const std::string& body) {
    auto path = tmp_ / name;
    // The shell reuses the printf format for each argument, so arguments a and b are logged as
    // "a|b|", and the echo ends the line: one line per run. Logging comes before the body, so a
    // run that fails or is killed still counts.
    write_executable(path, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + (tmp_ / "runs.txt").string() + "'\necho >> '" +
                               (tmp_ / "runs.txt").string() + "'\n" + body);
    return path;
  }
  // Counts the runs of all tools in the test so far, since they share one log; no log yet means 0.
  int runs() {
    auto text = base::read_file(tmp_ / "runs.txt");
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  base::testing::TempDir tmp_;
  // Built from tmp_, so it must be declared after it. No file is created here; the stub tools only
  // log the path.
  fs::path wav_ = tmp_ / "utterance.wav";
};

TEST_F(WakeWordVerdict, KeywordSpotterPassesANamedKeywordOrAnyFailure) {
  struct Case {
    const char* name;
    std::string body;
    bool passes;
  };
  // "named" prints another line first, so the keyword must be found past line one. "exit 1" prints
  // the same empty keyword that is refused with status 0, so its pass comes from the exit status
  // alone.
  const Case cases[] = {
      {"named", "echo 'x'\necho '{\"keyword\": \"velmora\", \"start\": 1}'\n", true},
      {"named with crlf", "printf '{\"keyword\":\"v\"}\\r\\n'\n", true},
      {"empty", "echo '{\"keyword\": \"\", \"start\": 1}'\n", false},
      {"nothing", "echo 'no keyword here'\n", false},
      {"exit 1", "echo '{\"keyword\": \"\"}'\nexit 1\n", true},
  };
  for (const auto& c : cases) {
    KeywordSpotter spotter{.exe = tool(std::string("spotter-") + c.name, c.body),
                           .encoder = "/m/encoder.onnx",
                           .decoder = "/m/decoder.onnx",
                           .joiner = "/m/joiner.onnx",
                           .tokens = "/m/tokens.txt",
                           .keywords = "/m/keywords.txt"};
    EXPECT_EQ(wake_word_passes(spotter, wav_), c.passes) << c.name;
  }
  auto args = base::read_file(tmp_ / "runs.txt");
  ASSERT_TRUE(args);
  // The log's first line belongs to the first case, "named"; the recording comes last, as a bare
  // argument.
  EXPECT_EQ(args->substr(0, args->find('\n')),
            "--tokens=/m/tokens.txt|--encoder=/m/encoder.onnx|--decoder=/m/decoder.onnx|--joiner=/m/joiner.onnx|"
            "--keywords-file=/m/keywords.txt|" + wav_.string() + "|");
}

TEST_F(WakeWordVerdict, RustpotterTriesEachModelUntilOneDetects) {
  // The first model hears nothing, the second the wake word.
  Rustpotter detecting{.exe = tool("rustpotter-two",
                                   "case \"$4\" in *second*) echo 'Wakeword detection: 0.8';; esac\nexit 0\n"),
                       .models = {"/m/first.rpw", "/m/second.rpw"}};
  // The stub looks for "second" in its fourth argument, so the model path must stand there. Both
  // runs exit 0, which leaves the printed text to decide.
  EXPECT_TRUE(wake_word_passes(detecting, wav_));
  EXPECT_EQ(runs(), 2);

  Rustpotter deaf{.exe = tool("rustpotter-deaf", "exit 0\n"), .models = {"/m/a.rpw", "/m/b.rpw"}};
  EXPECT_FALSE(wake_word_passes(deaf, wav_));
  // The count carries on: 2 from the detecting tool plus one run for each of these two models.
  EXPECT_EQ(runs(), 4);

  // A failing run passes at once, without the next model.
  Rustpotter failing{.exe = tool("rustpotter-fail", "exit 2\n"), .models = {"/m/a.rpw", "/m/b.rpw"}};
  EXPECT_TRUE(wake_word_passes(failing, wav_));
  EXPECT_EQ(runs(), 5);

  // A program that cannot be started counts as a failure too, so the utterance passes.
  Rustpotter missing{.exe = tmp_ / "not-there", .models = {"/m/a.rpw"}};
  EXPECT_TRUE(wake_word_passes(missing, wav_));
}

TEST_F(WakeWordVerdict, AHangingToolIsKilledAndTheUtterancePasses) {
  const auto pid_file = tmp_ / "hung.pid";
  // exec keeps the shell's process id, so the id written just before is that of the sleep itself,
  // and killing it leaves no child behind.
  Rustpotter hung{.exe = tool("rustpotter-hung", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n"),
                  .models = {"/m/a.rpw", "/m/b.rpw"}};
  EXPECT_TRUE(wake_word_passes(hung, wav_, 300ms));
  // A timeout ends the search like any other failure: the second model is not tried.
  EXPECT_EQ(runs(), 1);
  auto pid = base::read_file(pid_file);
  ASSERT_TRUE(pid);
  // stoi stops at the newline that echo wrote after the number.
  EXPECT_TRUE(process_ended(std::stoi(*pid)));
}

}  // namespace
}  // namespace desktop
