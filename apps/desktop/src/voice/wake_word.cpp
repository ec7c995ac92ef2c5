/*
 * Decides with an external command-line tool whether a recording holds the wake word. The tool and
 * its model files are chosen first, with the keyword spotter preferred to Rustpotter; that choice
 * is then run on a WAV file under a time limit and its output searched for a detection. Doubt lets
 * speech through: a tool that cannot start, runs out of time or exits with an error counts as a
 * pass.
 */
#include "desktop/voice/wake_word.hpp"

#include <sys/stat.h>

#include <string>

#include "base/text.hpp"
#include "desktop/voice/ai_process.hpp"
#include "platform/process.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Unlike stat, lstat does not follow links, so a symbolic link is refused even when it leads to a
// regular file.
bool regular_file_not_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct Run {
  bool finished = false;  // started and exited within the limit
  int code = -1;
  std::string out = {};
};

// A run past the limit is killed with its group when the child is dropped.
Run run_tool(const fs::path& exe, std::vector<std::string> args, std::chrono::milliseconds limit) {
  platform::process::Command command{.program = exe.string(), .args = std::move(args)};
  command.stdout_mode = platform::process::Output::collect();
  command.stderr_mode = platform::process::Output::collect();
  auto child = platform::process::spawn(command);
  if (!child) return {};
  auto status = child->wait_for(limit);
  if (!status) {
    (void)child->kill();
    return {};
  }
  // An exit that carries no code leaves finished false, which the caller treats like a timeout.
  Run run{.finished = status->code.has_value(), .code = status->code.value_or(-1)};
  run.out = child->read_output().out;
  return run;
}

// Tested line by line, so that an empty result on one line cannot hide a hit on another. A line
// with "keyword": "hey" counts, one with "keyword": "" does not; the single space in the second
// pattern is part of the match.
bool spotter_heard_keyword(std::string_view out) {
  const std::string text = base::text::from_utf8_lossy(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("\"keyword\":") != std::string_view::npos && line.find("\"keyword\": \"\"") == std::string_view::npos)
      return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

// Only the last dot counts and case does not: my.voice.RPW passes, while a bare .rpw is a name
// without an extension.
bool is_rpw_model(std::string_view name) {
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return base::text::eq_ignore_ascii_case(name.substr(dot + 1), "rpw");
}

// A missing or unreadable folder gives an empty list, and an error midway keeps what was found so
// far. The order is whatever the directory yields.
std::vector<fs::path> list_rpw_models(const fs::path& folder) {
  std::vector<fs::path> models;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (is_rpw_model(path.filename().native())) models.push_back(path);
  }
  return models;
}

// A spotter lacking even one of its five files is passed over, and Rustpotter still gets its
// chance.
std::optional<WakeWordEngine> select_wake_word_engine(const fs::path& folder, const platform::shell::EnvLookup& env) {
  if (auto exe = find_on_path(kKeywordSpotterProgram, env)) {
    KeywordSpotter spotter{.exe = *exe,
                           .encoder = folder / "encoder.onnx",
                           .decoder = folder / "decoder.onnx",
                           .joiner = folder / "joiner.onnx",
                           .tokens = folder / "tokens.txt",
                           .keywords = folder / "keywords.txt"};
    const fs::path* files[] = {&spotter.encoder, &spotter.decoder, &spotter.joiner, &spotter.tokens,
                               &spotter.keywords};
    if (std::all_of(std::begin(files), std::end(files), [](const fs::path* f) { return regular_file_not_link(*f); }))
      return spotter;
  }
  if (auto exe = find_on_path(kRustpotterProgram, env)) {
    auto models = list_rpw_models(folder);
    if (!models.empty()) return Rustpotter{.exe = *exe, .models = std::move(models)};
  }
  return std::nullopt;
}

// The limit applies to each run, so Rustpotter with three models may take three times as long. It
// stops at the first detection; false needs every model to finish with code 0 and report none.
bool wake_word_passes(const WakeWordEngine& engine, const fs::path& wav, std::chrono::milliseconds run_limit) {
  if (const auto* spotter = std::get_if<KeywordSpotter>(&engine)) {
    Run run = run_tool(spotter->exe,
                       {"--tokens=" + display_path(spotter->tokens), "--encoder=" + display_path(spotter->encoder),
                        "--decoder=" + display_path(spotter->decoder), "--joiner=" + display_path(spotter->joiner),
                        "--keywords-file=" + display_path(spotter->keywords), wav.string()},
                       run_limit);
    if (!run.finished || run.code != 0) return true;
    return spotter_heard_keyword(run.out);
  }
  const auto& rustpotter = std::get<Rustpotter>(engine);
  for (const auto& model : rustpotter.models) {
    Run run = run_tool(rustpotter.exe, {"test", "-t", "0.15", model.string(), wav.string()}, run_limit);
    if (!run.finished || run.code != 0) return true;
    if (run.out.find("Wakeword detection") != std::string::npos) return true;
  }
  return false;
}

}  // namespace desktop
