/*
 * Stands in for the inference runtime so that tests can script model outputs and inspect the
 * tensors handed over. A session first copies its inputs into a log entry and then passes that
 * entry to the scripted function, so a run that answers with an error is logged too. The audio and
 * text logs are held by the fixture and shared with the sessions it makes, which lets a test read
 * them after the sessions have moved into the models.
 */
#pragma once
// An inference backend for tests: sessions answer from a function and record
// every run they are given.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clap_embed/models.hpp"
#include "clap_embed/runtime.hpp"
#include "test_paths.hpp"

namespace clap_embed::testing {

struct RecordedRun {
  std::vector<std::string> names;
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<float> floats;       // the first input's values when float
  std::vector<std::int64_t> ints;  // the first input's values when int64
};

using Answer = std::function<ClapResult<std::vector<OutputTensor>>(const RecordedRun&)>;

class FakeSession final : public InferenceSession {
 public:
  FakeSession(Answer answer, std::shared_ptr<std::vector<RecordedRun>> runs)
      : answer_(std::move(answer)), runs_(std::move(runs)) {}
  ClapResult<std::vector<OutputTensor>> run(std::span<const InputTensor> inputs) override {
    RecordedRun run;
    for (const auto& in : inputs) {
      run.names.push_back(in.name);
      run.shapes.push_back(in.shape);
    }
    if (!inputs.empty()) {
      if (const auto* f = std::get_if<std::span<const float>>(&inputs[0].values)) run.floats.assign(f->begin(), f->end());
      else {
        // Values that are not floats must be int64: std::get throws for another alternative, so a
        // new element type needs its own branch.
        const auto& i = std::get<std::span<const std::int64_t>>(inputs[0].values);
        run.ints.assign(i.begin(), i.end());
      }
    }
    runs_->push_back(run);
    return answer_(runs_->back());
  }

 private:
  Answer answer_;
  std::shared_ptr<std::vector<RecordedRun>> runs_;
};

inline OutputTensor float_output(std::string name, std::vector<float> values) {
  // Braced initialisers are evaluated left to right, so the size is read before the values are
  // moved out.
  return OutputTensor{std::move(name), "float", {1, static_cast<std::int64_t>(values.size())}, std::move(values)};
}

// Models made of two fake sessions and the fixture tokenizer.
struct FakeModels {
  std::shared_ptr<std::vector<RecordedRun>> audio_runs = std::make_shared<std::vector<RecordedRun>>();
  std::shared_ptr<std::vector<RecordedRun>> text_runs = std::make_shared<std::vector<RecordedRun>>();

  ClapModels make(Answer audio, Answer text) const {
    return ClapModels{*Tokenizer::from_file(CORVASH_CLAP_TEST_DATA "/tokenizer.json"),
                      std::make_unique<FakeSession>(std::move(audio), audio_runs),
                      std::make_unique<FakeSession>(std::move(text), text_runs)};
  }
};

}  // namespace clap_embed::testing
