// ONNX Runtime through its C API, loaded at run time. Only the API header is
// part of the build; the library is whichever file the caller names.
#include <dlfcn.h>
#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <memory>
#include <optional>
#include <utility>

#include "clap_embed/runtime.hpp"

namespace clap_embed {

// Tells the type by its name, not by whether floats is filled: a float output with no elements
// passes and gives an empty vector.
ClapResult<std::vector<float>> read_f32(const OutputTensor& output) {
  if (output.element_type != "float")
    return std::unexpected(ClapError::runtime(
        fmt::format("output `{}` holds {} values, not 32-bit floats", output.name, output.element_type)));
  return output.floats;
}

namespace {

// The text for FLOAT must stay "float", since read_f32 compares against exactly that; the other
// names only end up in messages.
std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    // A type not listed above keeps its number, so the message still identifies it.
    default: return fmt::format("element type {}", static_cast<int>(type));
  }
}

class OrtRuntime;

// Turns an OrtStatus into our error, releasing it.
class StatusReader {
 public:
  explicit StatusReader(const OrtApi* api) : api_(api) {}
  // Empty when `status` is success.
  std::optional<ClapError> operator()(OrtStatus* status) const {
    if (!status) return std::nullopt;
    // The message belongs to the status, so it is copied into the error before the status is
    // released.
    ClapError error = ClapError::runtime(api_->GetErrorMessage(status));
    api_->ReleaseStatus(status);
    return error;
  }

 private:
  const OrtApi* api_;
};

// One loaded model with the names of its outputs. It shares ownership of the runtime, so the
// OrtEnv that the session was created in stays alive at least as long as the session.
class OrtSessionImpl final : public InferenceSession {
 public:
  OrtSessionImpl(std::shared_ptr<const OrtRuntime> runtime, OrtSession* session, std::vector<std::string> outputs)
      : runtime_(std::move(runtime)), session_(session), output_names_(std::move(outputs)) {}
  ~OrtSessionImpl() override;
  ClapResult<std::vector<OutputTensor>> run(std::span<const InputTensor> inputs) override;

 private:
  std::shared_ptr<const OrtRuntime> runtime_;
  OrtSession* session_;
  // Fixed when the session opens; run requests the outputs in this order and names its answers by
  // the same index.
  std::vector<std::string> output_names_;
};

// Owns the OrtEnv and makes sessions that point back to it. Because open_session calls
// shared_from_this, an instance must be held by a shared_ptr; otherwise that call throws.
class OrtRuntime final : public InferenceRuntime, public std::enable_shared_from_this<OrtRuntime> {
 public:
  OrtRuntime(const OrtApi* api, OrtEnv* env) : api_(api), env_(env), status_(api) {}
  // Runs once the last shared_ptr is gone, those held by sessions included, so no session is left
  // in the environment.
  ~OrtRuntime() override { api_->ReleaseEnv(env_); }

  const OrtApi& api() const { return *api_; }
  const StatusReader& status() const { return status_; }

  ClapResult<std::unique_ptr<InferenceSession>> open_session(const std::filesystem::path& model) override {
    OrtSessionOptions* options = nullptr;
    if (auto e = status_(api_->CreateSessionOptions(&options))) return std::unexpected(*e);
    OrtSession* session = nullptr;
    // The result is kept rather than returned at once, so that the options are released on success
    // and on failure alike.
    auto created = status_(api_->CreateSession(env_, model.c_str(), options, &session));
    api_->ReleaseSessionOptions(options);
    if (created) return std::unexpected(*created);

    std::vector<std::string> outputs;
    auto names = output_names(session);
    if (!names) {
      // No OrtSessionImpl owns the session yet, so it has to be released by hand on this path.
      api_->ReleaseSession(session);
      return std::unexpected(names.error());
    }
    return std::make_unique<OrtSessionImpl>(shared_from_this(), session, std::move(*names));
  }

 private:
  ClapResult<std::vector<std::string>> output_names(OrtSession* session) const {
    OrtAllocator* allocator = nullptr;
    // This default allocator belongs to the runtime and is not released here; it is needed to free
    // the names it hands out.
    if (auto e = status_(api_->GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*e);
    std::size_t count = 0;
    if (auto e = status_(api_->SessionGetOutputCount(session, &count))) return std::unexpected(*e);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (auto e = status_(api_->SessionGetOutputName(session, i, allocator, &name))) return std::unexpected(*e);
      // The name is copied first, as the next line frees the runtime's buffer. A failure to free
      // is ignored, but passing it through status_ still releases the status.
      names.emplace_back(name);
      (void)status_(api_->AllocatorFree(allocator, name));
    }
    return names;
  }

  const OrtApi* api_;
  OrtEnv* env_;
  StatusReader status_;
};

// Releases what the C API hands out, in one place.
struct ValueList {
  const OrtApi* api;
  std::vector<OrtValue*> values;
  // Slots may still be null when a run fails before filling them, hence the check.
  ~ValueList() {
    for (auto* v : values)
      if (v) api->ReleaseValue(v);
  }
};

// The body runs before runtime_ is dropped, so the API and environment are still there for the
// release. It is defined here because OrtRuntime is only declared where the class stands.
OrtSessionImpl::~OrtSessionImpl() { runtime_->api().ReleaseSession(session_); }

// Wraps the inputs as runtime values, runs the session for all its outputs, then copies shapes and
// float data into plain structs. The guards release the runtime's objects on each return path, so
// the answers must not point into them.
ClapResult<std::vector<OutputTensor>> OrtSessionImpl::run(std::span<const InputTensor> inputs) {
  const OrtApi& api = runtime_->api();
  const auto& status = runtime_->status();

  OrtMemoryInfo* memory = nullptr;
  if (auto e = status(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) return std::unexpected(*e);
  // Frees the memory description on the early returns too; being declared before the value lists,
  // it is destroyed after them.
  std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> memory_guard(memory, api.ReleaseMemoryInfo);

  ValueList input_values{&api, {}};
  std::vector<const char*> input_names;
  for (const auto& input : inputs) {
    void* data = nullptr;
    std::size_t bytes = 0;
    ONNXTensorElementDataType type{};
    if (const auto* f = std::get_if<std::span<const float>>(&input.values)) {
      // The runtime only reads an input; its API takes a mutable pointer.
      data = const_cast<float*>(f->data());
      bytes = f->size_bytes();
      type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    } else {
      // The variant has just two alternatives, so anything that is not float is int64 here.
      const auto& i = std::get<std::span<const std::int64_t>>(input.values);
      data = const_cast<std::int64_t*>(i.data());
      bytes = i.size_bytes();
      type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    }
    OrtValue* value = nullptr;
    // The value is a view of the caller's buffer, not a copy. The byte count must cover the shape:
    // [1, 1, 1001, 64] floats need 64064 × 4 = 256256 bytes.
    if (auto e = status(api.CreateTensorWithDataAsOrtValue(memory, data, bytes, input.shape.data(), input.shape.size(),
                                                           type, &value)))
      return std::unexpected(*e);
    // Stored at once, so that a failure on a later input still releases this value.
    input_values.values.push_back(value);
    input_names.push_back(input.name.c_str());
  }

  std::vector<const char*> output_names;
  for (const auto& n : output_names_) output_names.push_back(n.c_str());
  // A null slot asks the runtime to allocate that output itself; the list then owns the result.
  ValueList outputs{&api, std::vector<OrtValue*>(output_names.size(), nullptr)};
  if (auto e = status(api.Run(session_, nullptr, input_names.data(), input_values.values.data(), input_names.size(),
                              output_names.data(), output_names.size(), outputs.values.data())))
    return std::unexpected(*e);

  std::vector<OutputTensor> answers;
  for (std::size_t i = 0; i < outputs.values.size(); ++i) {
    // Outputs that are not tensors keep this type text and an empty shape, so each answer stays at
    // the index of its name.
    OutputTensor out{.name = output_names_[i], .element_type = "not a tensor", .shape = {}, .floats = {}};
    OrtValue* value = outputs.values[i];
    int is_tensor = 0;
    if (auto e = status(api.IsTensor(value, &is_tensor))) return std::unexpected(*e);
    if (is_tensor) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      if (auto e = status(api.GetTensorTypeAndShape(value, &info))) return std::unexpected(*e);
      // Takes over the info at once, because each of the queries below may return early.
      std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> info_guard(
          info, api.ReleaseTensorTypeAndShapeInfo);
      ONNXTensorElementDataType type{};
      std::size_t dims = 0, count = 0;
      if (auto e = status(api.GetTensorElementType(info, &type))) return std::unexpected(*e);
      if (auto e = status(api.GetDimensionsCount(info, &dims))) return std::unexpected(*e);
      // GetDimensions writes into this buffer, so it must have its size first. A scalar has 0
      // dimensions and an empty shape, yet an element count of 1.
      out.shape.resize(dims);
      if (auto e = status(api.GetDimensions(info, out.shape.data(), dims))) return std::unexpected(*e);
      if (auto e = status(api.GetTensorShapeElementCount(info, &count))) return std::unexpected(*e);
      out.element_type = element_type_name(type);
      // Other element types report only name, type and shape; their floats stay empty, and
      // read_f32 refuses them.
      if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && count > 0) {
        void* data = nullptr;
        if (auto e = status(api.GetTensorMutableData(value, &data))) return std::unexpected(*e);
        const auto* f = static_cast<const float*>(data);
        // The data belongs to the OrtValue, which is released when this function returns, so it is
        // copied out.
        out.floats.assign(f, f + count);
      }
    }
    answers.push_back(std::move(out));
  }
  return answers;
}

}  // namespace

// Goes from the library file to a usable runtime in four steps: load it, find its entry point, ask
// for the API table of the header's version, create the environment. Each step depends on the one
// before and has its own error.
ClapResult<std::shared_ptr<InferenceRuntime>> load_onnx_runtime(const std::string& library) {
  // Never closed: the runtime keeps threads and static state that must not
  // outlive its code.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the library's undefined function symbols during loading, so a missing one
  // shows up here and not in a later call.
  if (!handle) {
    // dlerror clears its text when read and may give null, so it is called once and its result
    // checked.
    const char* why = dlerror();
    return std::unexpected(ClapError::runtime(
        fmt::format("cannot load the ONNX Runtime library: {}", why ? why : library + ": unknown error")));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!get_base)
    return std::unexpected(
        ClapError::runtime(fmt::format("{} is not an ONNX Runtime library (no OrtGetApiBase)", library)));
  const OrtApiBase* base = get_base();
  // GetApi gives null when the library does not support the version of the header used in the
  // build, for instance because it is older.
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api)
    return std::unexpected(ClapError::runtime(
        fmt::format("the ONNX Runtime library {} (version {}) does not offer API version {}", library,
                    base ? base->GetVersionString() : "unknown", ORT_API_VERSION)));

  // Only fatal messages from the runtime's own logger: every failure we care
  // about comes back as a status and reaches our own diagnostic line.
  OrtEnv* env = nullptr;
  if (auto e = StatusReader(api)(api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "kelo", &env))) return std::unexpected(*e);
  // Creating it as a shared_ptr is what allows open_session to use shared_from_this.
  return std::make_shared<OrtRuntime>(api, env);
}

}  // namespace clap_embed
