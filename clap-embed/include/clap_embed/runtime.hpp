#pragma once
// The inference runtime as the embedding models use it: sessions made from
// model files, run with named input tensors, answering with named outputs.
// ONNX Runtime serves it in the program; tests may put a backend of their own
// behind the same interface.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "clap_embed/error.hpp"

namespace clap_embed {

struct InputTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  // The caller keeps the values alive for the run.
  std::variant<std::span<const float>, std::span<const std::int64_t>> values;
};

struct OutputTensor {
  std::string name;
  // The element type as the runtime names it ("float", "int64", …, or
  // "not a tensor").
  std::string element_type;
  std::vector<std::int64_t> shape;
  std::vector<float> floats;  // filled only when element_type is "float"
};

// The values of a 32-bit float output in their stored order; a Runtime error
// for any other element type.
ClapResult<std::vector<float>> read_f32(const OutputTensor& output);

class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // Runs the model and answers every output it declares, in its order.
  virtual ClapResult<std::vector<OutputTensor>> run(std::span<const InputTensor> inputs) = 0;
};

class InferenceRuntime {
 public:
  virtual ~InferenceRuntime() = default;
  // A session with the runtime's default options, on the processor.
  virtual ClapResult<std::unique_ptr<InferenceSession>> open_session(const std::filesystem::path& model) = 0;
};

// The file name of the runtime library on this system.
inline constexpr const char* kOnnxRuntimeLibrary = "libonnxruntime.so.1";

// Loads ONNX Runtime from `library`: a path, or a bare file name that the
// system's library search finds. The library stays loaded for the life of the
// process. Fails with a Runtime error carrying the loader's or the runtime's
// text.
ClapResult<std::shared_ptr<InferenceRuntime>> load_onnx_runtime(const std::string& library);

}  // namespace clap_embed
