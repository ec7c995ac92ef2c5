/*
 * Builds the JSON schema that describes the model's answers: a oneOf with one object form per
 * action, each made of an action constant, its parameters, a reply and a language. The forms are
 * assembled from shared pieces, then the whole tree is sorted by key. intent_schema keeps one
 * built copy for the life of the program, while the build functions make a fresh value on each
 * call.
 */
#include <algorithm>
#include <mutex>

#include "voice_core/intent_model.hpp"

namespace voice_core {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

Value type_of(std::string_view type) { return Object{{"type", Value(type)}}; }

// The schema's objects keep their keys in byte order, as the writer then
// writes them.
void sort_keys(Value& v) {
  // Arrays keep their element order and only the objects inside them are sorted, so the sequence
  // of forms, enum values and required names is unchanged.
  if (Array* a = v.as_array()) {
    for (Value& e : *a) sort_keys(e);
  } else if (Object* o = v.as_object()) {
    // Works on a copy of the entries and builds a new object, replacing the old one only after
    // each nested value has been sorted.
    std::vector<Object::Entry> entries(o->begin(), o->end());
    std::ranges::sort(entries, {}, &Object::Entry::first);
    Object sorted;
    for (auto& [key, value] : entries) {
      sort_keys(value);
      sorted.push_back(key, std::move(value));
    }
    *o = std::move(sorted);
  }
}

Value names(std::initializer_list<std::string_view> list) {
  Array out;
  for (std::string_view s : list) out.emplace_back(s);
  return out;
}

struct Parameter {
  std::string_view name;
  Value schema;
};

// One form: the action constant, its parameters, "reply" and "language";
// `required` names the parameter the command reader cannot do without.
Value form(const Value& shared, std::string_view action, std::vector<Parameter> parameters,
           std::optional<std::string_view> required = std::nullopt) {
  Object properties{{"action", Object{{"const", Value(action)}}}};
  for (auto& p : parameters) properties.push_back(std::string(p.name), std::move(p.schema));
  properties.push_back("reply", shared["reply"]);
  properties.push_back("language", shared["language"]);
  // For SEEK the list becomes action, position_ms, reply, language. Parameters not named in
  // `required` stay optional, as with both of those of PLAY_SIMILAR.
  Array req{Value("action")};
  if (required) req.emplace_back(*required);
  req.emplace_back("reply");
  req.emplace_back("language");
  return Object{{"properties", std::move(properties)}, {"required", std::move(req)}, {"type", Value("object")}};
}

}  // namespace

// Sorts its own result because it can be called by itself; forms made directly with form() rely on
// the final sort in build_intent_schema.
Value build_action_schema(const Value& shared, std::string_view action) {
  Value v = form(shared, action, {});
  sort_keys(v);
  return v;
}

Value build_intent_schema() {
  const Value shared = Object{{"reply", type_of("string")}, {"language", type_of("string")}};
  const Value filters = Object{
      {"properties", Object{{"energy_delta", type_of("number")},
                            {"darkness_delta", type_of("number")},
                            {"instrumental_probability_min", type_of("number")},
                            {"genre", type_of("string")}}},
      {"type", Value("object")}};
  const Value reference = Object{{"enum", names({"CURRENT_TRACK"})}, {"type", Value("string")}};
  // An empty bound leaves its keyword out: SEEK gets a minimum of 0 and no maximum, while
  // SET_VOLUME gets 0 to 1.
  const auto bounded = [](std::string_view type, std::optional<Value> min, std::optional<Value> max) {
    Object o{{"type", Value(type)}};
    if (min) o.push_back("minimum", std::move(*min));
    if (max) o.push_back("maximum", std::move(*max));
    return Value(std::move(o));
  };

  Array forms;
  // The query is optional because a vague request to play has none.
  forms.push_back(form(shared, "PLAY", {{"query", type_of("string")}}));
  forms.push_back(form(shared, "PLAY_SIMILAR", {{"reference", reference}, {"filters", filters}}));
  for (std::string_view action :
       {"PAUSE", "RESUME", "NEXT", "PREVIOUS", "LIKE", "UNLIKE", "QUEUE_CLEAR", "GET_TRACK_INFO", "IDENTIFY_SONG"})
    forms.push_back(build_action_schema(shared, action));
  forms.push_back(form(shared, "SEEK", {{"position_ms", bounded("integer", Value(0), {})}}, "position_ms"));
  forms.push_back(form(shared, "SET_VOLUME", {{"volume", bounded("number", Value(0.0), Value(1.0))}}, "volume"));
  forms.push_back(form(shared, "CHANGE_VOLUME", {{"delta", bounded("number", Value(-1.0), Value(1.0))}}, "delta"));
  forms.push_back(form(shared, "QUEUE_ADD",
                       {{"reference", reference}, {"filters", filters}, {"count", bounded("integer", Value(1), {})}}));
  forms.push_back(form(shared, "SHUFFLE", {{"enabled", type_of("boolean")}}, "enabled"));
  forms.push_back(form(shared, "REPEAT",
                       {{"mode", Object{{"enum", names({"OFF", "TRACK", "QUEUE"})}, {"type", Value("string")}}}},
                       "mode"));
  forms.push_back(form(shared, "CHANGE_VIBE", {{"filters", filters}}));
  forms.push_back(form(shared, "START_RADIO", {{"reference", reference}}));
  // CHAT has no parameters, but form() still requires a reply, which read_model_answer insists on.
  forms.push_back(build_action_schema(shared, "CHAT"));

  // oneOf accepts a value only if exactly one form matches. The distinct action constants ensure
  // that, so a second form for the same action could make valid answers ambiguous.
  Value schema = Object{{"oneOf", std::move(forms)}};
  sort_keys(schema);
  return schema;
}

// call_once lets several threads make the first call together: one builds and the others wait. The
// returned reference stays valid because the value is static, and it is not changed after that.
const Value& intent_schema() {
  static std::once_flag once;
  static Value schema;
  std::call_once(once, [] { schema = build_intent_schema(); });
  return schema;
}

}  // namespace voice_core
