/*
 * Turns UTF-8 text into token ids as a JSON tokenizer description prescribes. Loading parses the
 * JSON into one Impl: the byte-pair vocabulary and merges, the added tokens, flat lists of
 * normalising and pre-tokenising steps, a template of special tokens, and the truncation and
 * padding settings. Encoding cuts out added tokens, normalises the text between them, cuts again
 * at tokens meant for normalised text, splits the rest into words and merges each word's symbols
 * by rank. Truncation, special tokens and padding then act on the id list in that order. Patterns
 * are compiled while loading, so encoding only runs them.
 */
#include "clap_embed/tokenizer.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <oniguruma.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace clap_embed {

namespace {

using base::json::Value;

// Errors while reading the file travel as plain text and become one
// Tokenizer error at the edge.
template <class T>
using Read = std::expected<T, std::string>;
using Unexpected = std::unexpected<std::string>;

// ---- regular expressions (Oniguruma, as the tokenizer files expect) ----

// Oniguruma is loaded privately (RTLD_LOCAL) instead of linked: its library
// also exports the POSIX names regcomp, regexec and regfree, which would
// otherwise replace the C library's for the whole program, with an
// incompatible regex_t.
struct Onig {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_new) make = nullptr;
  decltype(&onig_free) free = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
};

// The library is looked for when the first pattern is compiled, so a tokenizer that needs no
// pattern loads without it.
constexpr const char* kOnigLibrary = "libonig.so.5";

// The static runs the loader once, even with several threads calling, and keeps its result for the
// life of the process. A failure is kept too, so later calls report the same error without trying
// again. The handle is not closed, because the function pointers point into the library.
const Read<Onig>& oniguruma() {
  static const Read<Onig> loaded = []() -> Read<Onig> {
    void* lib = dlopen(kOnigLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror may return null, and formatting a null C string would fail, hence the fallback
      // text.
      const char* why = dlerror();
      return Unexpected(fmt::format("cannot load {}: {}", kOnigLibrary, why ? why : "unknown error"));
    }
    Onig o;
    bool found = true;
    // Each pointer takes its type from the header's declaration, so the cast follows the field it
    // fills. `found` stays false after the first missing name, which lets one check after the
    // whole list do.
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      found = found && fn != nullptr;
    };
    sym(o.initialize, "onig_initialize");
    sym(o.make, "onig_new");
    sym(o.free, "onig_free");
    sym(o.search, "onig_search");
    sym(o.region_new, "onig_region_new");
    sym(o.region_free, "onig_region_free");
    sym(o.error_text, "onig_error_code_to_str");
    o.utf8 = static_cast<OnigEncoding>(dlsym(lib, "OnigEncodingUTF8"));
    // OnigDefaultSyntax is itself a pointer variable, so dlsym yields the address of that pointer,
    // and it is read only after the null check. OnigEncodingUTF8 is the encoding object, so its
    // address is already the value wanted.
    auto* syntax = static_cast<OnigSyntaxType**>(dlsym(lib, "OnigDefaultSyntax"));
    if (!found || !o.utf8 || !syntax) return Unexpected(fmt::format("{} lacks the functions it should have", kOnigLibrary));
    o.syntax = *syntax;
    // Oniguruma wants to be initialised with its encodings before the first pattern is made. Doing
    // it inside the static's initialiser guarantees that order for compile.
    OnigEncoding encodings[] = {o.utf8};
    o.initialize(encodings, 1);
    return o;
  }();
  return loaded;
}

// Owns one compiled pattern, which the destructor frees. Copying is deleted because two owners
// would free it twice; steps share a pattern through shared_ptr instead.
class Regex {
 public:
  // Gives either a usable pattern or a message, so no Regex exists with a null `reg_`. A library
  // that failed to load shows up here as an ordinary error.
  static Read<std::shared_ptr<const Regex>> compile(const std::string& pattern) {
    const auto& onig = oniguruma();
    if (!onig) return Unexpected(onig.error());
    regex_t* reg = nullptr;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    // The pattern goes in as a start and an end pointer, so its length comes from the string and
    // not from a terminating zero.
    int r = onig->make(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, onig->utf8, onig->syntax, &info);
    if (r != ONIG_NORMAL) {
      // The library writes a zero-terminated message into this buffer, whose size is the maximum
      // its header lays down.
      OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig->error_text(text, r, &info);
      return Unexpected(fmt::format("invalid pattern `{}`: {}", pattern, reinterpret_cast<const char*>(text)));
    }
    // The constructor is private, which keeps compile the only way in; make_shared could not reach
    // it, hence the plain new.
    return std::shared_ptr<const Regex>(new Regex(*onig, reg));
  }
  ~Regex() { onig_.free(reg_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The byte ranges of every non-overlapping match, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view s) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // One region serves the whole loop, since each search overwrites it. The 1 passed when freeing
    // it releases the region object along with its arrays.
    OnigRegion* region = onig_.region_new();
    const auto* begin = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = begin + s.size();
    std::size_t at = 0;
    while (at <= s.size()) {
      // Only the search start moves; the string still begins at `begin`, so look-behind and
      // anchors see the text before `at`. A negative result, be it no match or an error, ends the
      // list with what was found so far.
      int r = onig_.search(reg_, begin, end, begin + at, end, region, ONIG_OPTION_NONE);
      if (r < 0) break;
      const auto from = static_cast<std::size_t>(region->beg[0]);
      const auto to = static_cast<std::size_t>(region->end[0]);
      if (to > from) {
        found.emplace_back(from, to);
        at = to;
      } else {
        // An empty match: step over one character.
        if (from >= s.size()) break;
        // Without this step the same empty match would be found forever. For `a*` on "éab" (4
        // bytes): empty at 0, so skip the 2 bytes of é; match 2 to 3; empty at 3, so skip b; empty
        // at 4, the end, so stop. The result is the single range (2, 3).
        at = from + utf8_length(static_cast<unsigned char>(s[from]));
      }
    }
    onig_.region_free(region, 1);
    return found;
  }

 private:
  Regex(const Onig& onig, regex_t* reg) : onig_(onig), reg_(reg) {}
  // Reads the length off the lead byte: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 0xE, so 3. What
  // remains counts as 4, which relies on `lead` starting a character of valid UTF-8.
  static std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
  }
  // Refers to the value held by the static in oniguruma(), so a Regex carries no copy of the
  // function table.
  const Onig& onig_;
  regex_t* reg_;
};

// GPT-2's split of a text into words, numbers, punctuation runs and spaces.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// ---- reading helpers ----

std::string describe(const Value& v) {
  // The three number kinds share one wording because the messages say what type was found, not its
  // value.
  switch (v.kind()) {
    case base::json::Kind::Null: return "null";
    case base::json::Kind::Bool: return "a boolean";
    case base::json::Kind::Unsigned:
    case base::json::Kind::Signed:
    case base::json::Kind::Float: return "a number";
    case base::json::Kind::String: return "a string";
    case base::json::Kind::Array: return "an array";
    case base::json::Kind::Object: return "an object";
  }
  return "a value";
}

Read<std::string> get_string(const Value& v, std::string_view where) {
  if (const auto* s = v.as_string()) return *s;
  return Unexpected(fmt::format("`{}` is {}, expected a string", where, describe(v)));
}

// Ids are 32 bits wide: 4294967295 is accepted, 4294967296 is an error rather than being cut down
// to 0.
Read<std::uint32_t> get_id(const Value& v, std::string_view where) {
  const auto* u = v.as_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max())
    return Unexpected(fmt::format("`{}` is {}, expected a token id", where, describe(v)));
  return static_cast<std::uint32_t>(*u);
}

// A field that is absent or not a boolean quietly takes the fallback; unlike the string and id
// readers this never fails the load.
bool get_bool(const Value& v, bool fallback) {
  const auto* b = v.as_bool();
  return b ? *b : fallback;
}

// Checks for an object first, so that a wrong value is reported under its own path and not as a
// missing type.
Read<std::string> type_of(const Value& v, std::string_view where) {
  if (!v.is_object()) return Unexpected(fmt::format("`{}` is {}, expected an object", where, describe(v)));
  return get_string(v["type"], fmt::format("{}.type", where));
}

// ---- normalisers ----

struct Normalizer {
  // One struct serves these kinds, and the fields below matter only for the kinds named beside
  // them.
  enum class Kind { Lowercase, Nfc, Nfkc, Strip, Replace, Prepend };
  Kind kind;
  bool left = true, right = true;            // Strip
  // Consulted only when `regex` is null; that null is how normalize tells the two pattern forms
  // apart.
  std::string literal{};                 // Replace with a String pattern
  std::shared_ptr<const Regex> regex{};  // Replace with a Regex pattern
  std::string content{};                 // Replace, Prepend
};

Read<void> read_normalizer(const Value& v, std::string_view where, std::vector<Normalizer>& out);

// Fills one half of the pair: a literal with a null regex, or an empty string with a compiled
// regex. If both names are present, String wins.
Read<std::pair<std::string, std::shared_ptr<const Regex>>> read_pattern(const Value& v, std::string_view where) {
  if (const auto* s = v["String"].as_string()) return std::pair{*s, std::shared_ptr<const Regex>{}};
  if (const auto* r = v["Regex"].as_string()) {
    auto regex = Regex::compile(*r);
    if (!regex) return Unexpected(regex.error());
    return std::pair{std::string{}, std::move(*regex)};
  }
  return Unexpected(fmt::format("`{}` names neither a String nor a Regex", where));
}

// Appends to `out` in file order and flattens nested sequences, so normalize needs no recursion.
// Null means no step. After an error `out` may hold some steps already, which is harmless because
// read_tokenizer then drops the whole Impl.
Read<void> read_normalizer(const Value& v, std::string_view where, std::vector<Normalizer>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, where);
  if (!type) return Unexpected(type.error());
  if (*type == "Sequence") {
    const auto* list = v["normalizers"].as_array();
    if (!list) return Unexpected(fmt::format("`{}.normalizers` is not an array", where));
    for (const auto& n : *list)
      if (auto r = read_normalizer(n, fmt::format("{}.normalizers[]", where), out); !r) return r;
    return {};
  }
  if (*type == "Lowercase") out.push_back({Normalizer::Kind::Lowercase});
  else if (*type == "NFC") out.push_back({Normalizer::Kind::Nfc});
  else if (*type == "NFKC") out.push_back({Normalizer::Kind::Nfkc});
  else if (*type == "Strip")
    out.push_back({.kind = Normalizer::Kind::Strip, .left = get_bool(v["strip_left"], true),
                   .right = get_bool(v["strip_right"], true)});
  else if (*type == "Replace") {
    auto pattern = read_pattern(v["pattern"], fmt::format("{}.pattern", where));
    if (!pattern) return Unexpected(pattern.error());
    auto content = get_string(v["content"], fmt::format("{}.content", where));
    if (!content) return Unexpected(content.error());
    out.push_back({.kind = Normalizer::Kind::Replace, .literal = pattern->first, .regex = pattern->second,
                   .content = *content});
  } else if (*type == "Prepend") {
    auto prepend = get_string(v["prepend"], fmt::format("{}.prepend", where));
    if (!prepend) return Unexpected(prepend.error());
    out.push_back({.kind = Normalizer::Kind::Prepend, .content = *prepend});
  } else {
    return Unexpected(fmt::format("unsupported normalizer type `{}`", *type));
  }
  return {};
}

// Resumes after the end of each match, so ranges never overlap: "aa" in "aaa" gives only (0, 2).
// An empty literal returns early, since find would report it at the same place without end.
std::vector<std::pair<std::size_t, std::size_t>> literal_matches(std::string_view s, std::string_view literal) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (literal.empty()) return found;
  for (std::size_t at = s.find(literal); at != std::string_view::npos; at = s.find(literal, at + literal.size()))
    found.emplace_back(at, at + literal.size());
  return found;
}

// Each step works on the result of the one before, so the order of `steps` changes the outcome.
std::string normalize(const std::vector<Normalizer>& steps, std::string s) {
  for (const auto& n : steps) {
    switch (n.kind) {
      case Normalizer::Kind::Lowercase: s = base::text::to_lowercase(s); break;
      case Normalizer::Kind::Nfc: s = base::text::to_nfc(s); break;
      case Normalizer::Kind::Nfkc: s = base::text::to_nfkc(s); break;
      case Normalizer::Kind::Strip: {
        // The view points into `s`, so the trimmed text is copied into a new string before `s` is
        // replaced.
        std::string_view view = s;
        if (n.left) view = base::text::trim_start(view);
        if (n.right) view = base::text::trim_end(view);
        s = std::string(view);
        break;
      }
      case Normalizer::Kind::Replace: {
        // Matches are all taken from the text before replacement, so inserted content is not
        // searched again. It goes in literally, with no group references. Replacing " " by "_" in
        // "a  b" has matches (1, 2) and (2, 3): "a" and "_", then nothing and "_", then the tail
        // "b", giving "a__b".
        auto matches = n.regex ? n.regex->find_all(s) : literal_matches(s, n.literal);
        std::string out;
        std::size_t at = 0;
        for (auto [from, to] : matches) {
          out.append(s, at, from - at);
          out += n.content;
          at = to;
        }
        out.append(s, at);
        s = std::move(out);
        break;
      }
      case Normalizer::Kind::Prepend:
        // Empty text stays empty, so a prefix alone never produces tokens.
        if (!s.empty()) s = n.content + s;
        break;
    }
  }
  return s;
}

// ---- pre-tokenisers ----

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// One splitting step. ByteLevel also rewrites the bytes of its pieces, while the other kinds only
// cut and drop text.
struct PreTokenizer {
  enum class Kind { ByteLevel, Split, Whitespace, WhitespaceSplit };
  Kind kind;
  bool add_prefix_space = false;  // ByteLevel
  bool use_regex = true;          // ByteLevel
  std::string literal{};  // Split with a String pattern
  // Set for Whitespace, for ByteLevel when `use_regex` is on, and for Split when its pattern is a
  // Regex. Null in a Split means that `literal` applies.
  std::shared_ptr<const Regex> regex{};
  SplitBehavior behavior = SplitBehavior::Isolated;
  // Swaps the roles of matches and of the text between them in split_by.
  bool invert = false;
};

// Flattens sequences into `out` in order, as read_normalizer does, and likewise may leave steps
// behind on an error.
Read<void> read_pre_tokenizer(const Value& v, std::string_view where, std::vector<PreTokenizer>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, where);
  if (!type) return Unexpected(type.error());
  if (*type == "Sequence") {
    const auto* list = v["pretokenizers"].as_array();
    if (!list) return Unexpected(fmt::format("`{}.pretokenizers` is not an array", where));
    for (const auto& p : *list)
      if (auto r = read_pre_tokenizer(p, fmt::format("{}.pretokenizers[]", where), out); !r) return r;
    return {};
  }
  if (*type == "ByteLevel") {
    PreTokenizer p{.kind = PreTokenizer::Kind::ByteLevel,
                   .add_prefix_space = get_bool(v["add_prefix_space"], true),
                   .use_regex = get_bool(v["use_regex"], true)};
    // Compiling here makes a missing library or a bad pattern fail the load, and pre_tokenize may
    // then use the pointer without a check whenever `use_regex` is set.
    if (p.use_regex) {
      auto regex = Regex::compile(kByteLevelPattern);
      if (!regex) return Unexpected(regex.error());
      p.regex = std::move(*regex);
    }
    out.push_back(std::move(p));
  } else if (*type == "Split") {
    auto pattern = read_pattern(v["pattern"], fmt::format("{}.pattern", where));
    if (!pattern) return Unexpected(pattern.error());
    auto behavior = get_string(v["behavior"], fmt::format("{}.behavior", where));
    if (!behavior) return Unexpected(behavior.error());
    static const std::map<std::string, SplitBehavior, std::less<>> behaviors = {
        {"Removed", SplitBehavior::Removed},
        {"Isolated", SplitBehavior::Isolated},
        {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
        {"MergedWithNext", SplitBehavior::MergedWithNext},
        {"Contiguous", SplitBehavior::Contiguous}};
    auto b = behaviors.find(*behavior);
    // An unknown behaviour is refused rather than replaced by a default, because a different split
    // would silently change the ids.
    if (b == behaviors.end()) return Unexpected(fmt::format("unsupported split behavior `{}`", *behavior));
    out.push_back({.kind = PreTokenizer::Kind::Split, .literal = pattern->first, .regex = pattern->second,
                   .behavior = b->second, .invert = get_bool(v["invert"], false)});
  } else if (*type == "Whitespace") {
    // This pattern describes the words to keep, not the delimiters, so pre_tokenize runs it with
    // `invert` set.
    auto regex = Regex::compile(R"(\w+|[^\w\s]+)");
    if (!regex) return Unexpected(regex.error());
    out.push_back({.kind = PreTokenizer::Kind::Whitespace, .regex = std::move(*regex)});
  } else if (*type == "WhitespaceSplit") {
    out.push_back({.kind = PreTokenizer::Kind::WhitespaceSplit});
  } else {
    return Unexpected(fmt::format("unsupported pre_tokenizer type `{}`", *type));
  }
  return {};
}

// Cuts `s` at the matches as `behavior` says; pieces are never empty.
std::vector<std::string> split_by(std::string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                  SplitBehavior behavior, bool invert) {
  // Alternating stretches of (is_match, from, to) covering s.
  struct Stretch {
    // The role after `invert` is applied: true marks a delimiter, even if the pattern matched the
    // text around it instead.
    bool match;
    std::size_t from, to;
  };
  // The matches must be in order, non-empty and without overlap, as both match finders supply
  // them; the gaps between them fill the rest. "a-b" cut at "-" gives a, -, b. Removed keeps "a"
  // and "b", Isolated keeps the three pieces, MergedWithPrevious gives "a-" and "b",
  // MergedWithNext gives "a" and "-b".
  std::vector<Stretch> stretches;
  std::size_t at = 0;
  for (auto [from, to] : matches) {
    if (from > at) stretches.push_back({invert, at, from});
    stretches.push_back({!invert, from, to});
    at = to;
  }
  if (at < s.size()) stretches.push_back({invert, at, s.size()});

  std::vector<std::string> pieces;
  std::string pending;  // MergedWithNext: a delimiter waiting for what follows
  bool last_was_match = false;
  for (const auto& st : stretches) {
    std::string_view text = s.substr(st.from, st.to - st.from);
    switch (behavior) {
      case SplitBehavior::Removed:
        if (!st.match) pieces.emplace_back(text);
        break;
      case SplitBehavior::Isolated:
        pieces.emplace_back(text);
        break;
      case SplitBehavior::MergedWithPrevious:
        // Only the first delimiter of a run joins the piece before it: "a--b" with two single
        // matches gives "a-", "-" and "b". A delimiter at the very start has nothing to join and
        // stands alone.
        if (st.match && !pieces.empty() && !last_was_match) pieces.back() += text;
        else pieces.emplace_back(text);
        break;
      case SplitBehavior::MergedWithNext:
        if (st.match) {
          // Delimiters pile up until text follows, so "a--b" gives "a" and "--b".
          pending += text;
        } else {
          pieces.push_back(pending + std::string(text));
          pending.clear();
        }
        break;
      case SplitBehavior::Contiguous:
        // Neighbouring delimiters become one piece: "a--b" gives "a", "--" and "b", where Isolated
        // would give four pieces.
        if (st.match && last_was_match && !pieces.empty()) pieces.back() += text;
        else pieces.emplace_back(text);
        break;
    }
    last_was_match = st.match;
  }
  // A delimiter at the end of the text has no following piece to join, so it becomes one itself;
  // otherwise its text would be lost.
  if (!pending.empty()) pieces.push_back(pending);
  return pieces;
}

// GPT-2's table from bytes to printable characters.
const std::array<std::string, 256>& byte_chars() {
  // Bytes in the printable ranges stand for themselves and the others take code points from 256 up
  // in byte order. Newline (10) becomes 266, U+010A, and space (32) becomes 288, U+0120. No two
  // bytes share a character, and the vocabulary must be spelt in these characters for lookups to
  // succeed.
  static const auto table = [] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const char32_t c = printable ? static_cast<char32_t>(b) : next++;
      base::text::append_utf8(t[b], c);
    }
    return t;
  }();
  return table;
}

// Starts with the whole text as one piece and lets each step cut the pieces left by the step
// before. With no steps the text comes back as a single word.
std::vector<std::string> pre_tokenize(const std::vector<PreTokenizer>& steps, std::string text) {
  std::vector<std::string> pieces{std::move(text)};
  for (const auto& p : steps) {
    std::vector<std::string> next;
    for (auto& piece : pieces) {
      std::vector<std::string> parts;
      switch (p.kind) {
        case PreTokenizer::Kind::ByteLevel: {
          // Applies to each piece that reaches this step, not just to the start of the text, so
          // earlier splits each gain a space too.
          if (p.add_prefix_space && !piece.starts_with(' ')) piece.insert(piece.begin(), ' ');
          if (p.use_regex) parts = split_by(piece, p.regex->find_all(piece), SplitBehavior::Isolated, false);
          else parts = {piece};
          // Bytes are mapped after the split because the pattern must see the real letters and
          // spaces. The loop variable is unsigned so that bytes from 0x80 up index the table at
          // 128 to 255 and not below zero.
          for (auto& part : parts) {
            std::string mapped;
            for (unsigned char b : part) mapped += byte_chars()[b];
            part = std::move(mapped);
          }
          break;
        }
        case PreTokenizer::Kind::Split:
          parts = split_by(piece, p.regex ? p.regex->find_all(piece) : literal_matches(piece, p.literal), p.behavior,
                           p.invert);
          break;
        case PreTokenizer::Kind::Whitespace:
          // With `invert` the matches count as text and the gaps as delimiters to remove: "hi,
          // you" gives "hi", "," and "you".
          parts = split_by(piece, p.regex->find_all(piece), SplitBehavior::Removed, true);
          break;
        case PreTokenizer::Kind::WhitespaceSplit:
          for (auto w : base::text::split_whitespace(piece)) parts.emplace_back(w);
          break;
      }
      // Dropping empty parts here means neither a later step nor bpe_word meets an empty word.
      for (auto& part : parts)
        if (!part.empty()) next.push_back(std::move(part));
    }
    pieces = std::move(next);
  }
  return pieces;
}

// ---- the byte-pair model ----

struct PairHash {
  // Packs both ids into one 64-bit number, the left one in the upper half, so (1, 2) and (2, 1)
  // give different numbers to hash.
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(p.first) << 32) | p.second);
  }
};

// The model in lookup form. Merges are keyed by ids instead of strings, so merging a word compares
// numbers only and builds no text.
struct Bpe {
  std::unordered_map<std::string, std::uint32_t> vocab;
  // (left id, right id) → (rank, merged id)
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>, PairHash> merges;
  std::optional<std::uint32_t> unk;
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

// The order matters: the unknown token and the merges are looked up in the vocabulary, and the
// merges also need the continuing prefix, so both are read before them.
Read<Bpe> read_bpe(const Value& model) {
  Bpe bpe;
  // A dropout of 0 has no effect and is accepted. Another value would make merging random, so it
  // is refused, as is anything that is not a number.
  if (const auto& d = model["dropout"]; !d.is_null()) {
    double p = 0;
    if (!d.as_f64(p) || p != 0.0) return Unexpected("BPE dropout is not supported");
  }
  const auto* vocab = model["vocab"].as_object();
  if (!vocab) return Unexpected("`model.vocab` is not an object");
  bpe.vocab.reserve(vocab->size());
  for (const auto& [token, id] : *vocab) {
    auto i = get_id(id, "model.vocab");
    if (!i) return Unexpected(i.error());
    bpe.vocab.insert_or_assign(token, *i);
  }
  if (const auto* s = model["continuing_subword_prefix"].as_string()) bpe.continuing_subword_prefix = *s;
  if (const auto* s = model["end_of_word_suffix"].as_string()) bpe.end_of_word_suffix = *s;
  bpe.fuse_unk = get_bool(model["fuse_unk"], false);
  bpe.byte_fallback = get_bool(model["byte_fallback"], false);
  bpe.ignore_merges = get_bool(model["ignore_merges"], false);
  if (const auto& u = model["unk_token"]; !u.is_null()) {
    auto token = get_string(u, "model.unk_token");
    if (!token) return Unexpected(token.error());
    auto found = bpe.vocab.find(*token);
    if (found == bpe.vocab.end()) return Unexpected(fmt::format("unknown token `{}` is not in the vocabulary", *token));
    bpe.unk = found->second;
  }

  const auto* merges = model["merges"].as_array();
  if (!merges) return Unexpected("`model.merges` is not an array");
  const std::size_t prefix = bpe.continuing_subword_prefix.size();
  // A merge's position in the list is its rank, and a lower rank is applied first, so the list
  // must stay in file order.
  for (std::uint32_t rank = 0; rank < merges->size(); ++rank) {
    const auto& m = (*merges)[rank];
    std::string left, right;
    if (const auto* s = m.as_string()) {
      // The string form needs exactly one space. Tokens that contain a space themselves can only
      // be given in the two-element array form.
      auto space = s->find(' ');
      if (space == std::string::npos || s->find(' ', space + 1) != std::string::npos)
        return Unexpected(fmt::format("merge `{}` is not two tokens", *s));
      left = s->substr(0, space);
      right = s->substr(space + 1);
    } else if (const auto* a = m.as_array(); a && a->size() == 2 && (*a)[0].is_string() && (*a)[1].is_string()) {
      left = *(*a)[0].as_string();
      right = *(*a)[1].as_string();
    } else {
      return Unexpected(fmt::format("merge {} is {}, expected two tokens", rank, describe(m)));
    }
    auto l = bpe.vocab.find(left);
    auto r = bpe.vocab.find(right);
    if (l == bpe.vocab.end() || r == bpe.vocab.end())
      return Unexpected(fmt::format("merge `{} {}` names a token that is not in the vocabulary", left, right));
    // A right part that continues a word loses its marker when joined: with prefix "##", "un" and
    // "##do" give "undo". With an empty prefix, starts_with is true and substr(0) keeps the whole
    // right part.
    std::string merged = left + (right.starts_with(bpe.continuing_subword_prefix) ? right.substr(prefix) : right);
    auto n = bpe.vocab.find(merged);
    if (n == bpe.vocab.end())
      return Unexpected(fmt::format("merge `{} {}` gives `{}`, which is not in the vocabulary", left, right, merged));
    // try_emplace leaves an existing entry alone, so a pair listed twice keeps its first, lower
    // rank.
    bpe.merges.try_emplace({l->second, r->second}, rank, n->second);
  }
  return bpe;
}

// Appends the ids of one word to `out`, which already holds those of earlier words. The word
// becomes one symbol per character or fallback byte, and then neighbouring symbols are merged.
void bpe_word(const Bpe& bpe, std::string_view word, std::vector<std::uint32_t>& out) {
  // Despite the flag's name, a word that is not in the vocabulary as a whole still goes through
  // the merges below.
  if (bpe.ignore_merges) {
    if (auto whole = bpe.vocab.find(std::string(word)); whole != bpe.vocab.end()) {
      out.push_back(whole->second);
      return;
    }
  }
  // The characters as first symbols.
  std::vector<std::uint32_t> symbols;
  bool last_unk = false;
  std::vector<std::size_t> starts;
  // Collects the byte offset of each character, for instance 0, 1 and 3 for "né!", since é takes
  // two bytes.
  for (auto it = base::text::code_points(word).begin(); it != base::text::code_points(word).end(); ++it)
    starts.push_back(it.offset());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : word.size();
    std::string piece(word.substr(starts[i], end - starts[i]));
    // Kept without prefix and suffix, because the byte fallback must spell the character's own
    // bytes and not the markers.
    const std::string raw = piece;
    // With prefix "##" and suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>". A word
    // of one character gets the suffix only.
    if (i > 0) piece = bpe.continuing_subword_prefix + piece;
    if (i + 1 == starts.size()) piece += bpe.end_of_word_suffix;
    if (auto found = bpe.vocab.find(piece); found != bpe.vocab.end()) {
      symbols.push_back(found->second);
      last_unk = false;
      continue;
    }
    if (bpe.byte_fallback) {
      std::vector<std::uint32_t> bytes;
      for (unsigned char b : raw) {
        // Bytes are spelt as two upper-case hex digits, so é looks for <0xC3> and <0xA9>.
        auto found = bpe.vocab.find(fmt::format("<0x{:02X}>", b));
        if (found == bpe.vocab.end()) break;
        bytes.push_back(found->second);
      }
      // The fallback counts only if each byte was found. A partial result is thrown away and the
      // character is treated as unknown.
      if (bytes.size() == raw.size()) {
        symbols.insert(symbols.end(), bytes.begin(), bytes.end());
        last_unk = false;
        continue;
      }
    }
    // Without an unknown token a character the vocabulary lacks is dropped.
    if (bpe.unk) {
      // With `fuse_unk` a run of unknown characters gives one unknown id. A character that is
      // found, directly or through its bytes, resets `last_unk` and so ends the run.
      if (!(bpe.fuse_unk && last_unk)) symbols.push_back(*bpe.unk);
      last_unk = true;
    }
  }

  // Merge the adjacent pair of lowest rank, leftmost first, until none is left.
  while (symbols.size() > 1) {
    // The size is no valid position for a pair, so it stands for "no merge found" and ends the
    // loop below.
    std::size_t best = symbols.size();
    std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max(), merged = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto m = bpe.merges.find({symbols[i], symbols[i + 1]});
      // The strict comparison keeps the leftmost pair when the same merge fits in several places.
      // With (b, c) at rank 0 and (a, b) at rank 1, "abc" becomes a, bc; the pair (a, b) is then
      // gone and can no longer merge.
      if (m != bpe.merges.end() && m->second.first < best_rank) {
        best = i;
        best_rank = m->second.first;
        merged = m->second.second;
      }
    }
    if (best == symbols.size()) break;
    symbols[best] = merged;
    // The merged id took the left place and the right one goes, so the list shrinks by one each
    // round and the loop must end. Each round scans the list again, so the time grows with the
    // square of the symbol count, which matters for very long words.
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  out.insert(out.end(), symbols.begin(), symbols.end());
}

// ---- added tokens ----

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  // `single_word` refuses a match that touches a word character on either side. `lstrip` and
  // `rstrip` make the match swallow whitespace on that side. `normalized` decides in which of the
  // two passes of encode the token is searched.
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

// A stretch of text that is either an added token (its id) or text to encode.
struct Segment {
  // When set, `text` is empty and the segment passes through later stages untouched.
  std::optional<std::uint32_t> id;
  std::string text;
};

bool is_word_char(char32_t c) { return base::text::is_alphanumeric(c) || c == U'_'; }

// The byte offset where the character ending at `at` begins.
std::size_t previous_start(std::string_view s, std::size_t at) {
  // Needs `at` above 0, or the subtraction would wrap. Continuation bytes have the form 10xxxxxx
  // and are stepped over: in "aé" from 3, byte 2 is one, so the result is 1.
  std::size_t i = at - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Returns 0 at the start of the text, where there is no character; char_at does the same at the
// end.
char32_t char_before(std::string_view s, std::size_t at) {
  if (at == 0) return 0;
  const std::size_t i = previous_start(s, at);
  return *base::text::code_points(s.substr(i, at - i)).begin();
}

char32_t char_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  return *base::text::code_points(s.substr(at)).begin();
}

// Splits each text segment at the added tokens of `tokens` (leftmost match,
// the longest at one place).
std::vector<Segment> split_added(std::vector<Segment> segments, const std::vector<const AddedToken*>& tokens) {
  // With no tokens to look for, the segments go back as they came, empty ones included.
  if (tokens.empty()) return segments;
  std::vector<Segment> out;
  for (auto& seg : segments) {
    // A token found by an earlier pass is final and is not searched again.
    if (seg.id) {
      out.push_back(std::move(seg));
      continue;
    }
    const std::string_view s = seg.text;
    // `at` is the scanning position and `text_from` the end of the last token, so the bytes
    // between them are text not yet written out.
    std::size_t at = 0, text_from = 0;
    while (at < s.size()) {
      const AddedToken* best = nullptr;
      for (const auto* t : tokens) {
        // compare shortens its range at the end of the text, so a token longer than what remains
        // simply differs. An empty token would match everywhere without moving `at`, so it is
        // skipped.
        if (t->content.empty() || s.compare(at, t->content.size(), t->content) != 0) continue;
        if (t->single_word && (is_word_char(char_before(s, at)) || is_word_char(char_at(s, at + t->content.size()))))
          continue;
        if (!best || t->content.size() > best->content.size()) best = t;
      }
      if (!best) {
        // Moving by single bytes is enough: a token in valid UTF-8 begins with a lead byte and so
        // cannot match inside a character.
        ++at;
        continue;
      }
      // The range may grow over whitespace, but to the left no further than `text_from`, because
      // what lies before is already written. For "<m>" with both strips in "a <m> b", (2, 5) grows
      // to (1, 6), leaving "a", the token and "b".
      std::size_t from = at, to = at + best->content.size();
      if (best->lstrip)
        while (from > text_from && base::text::is_whitespace(char_before(s, from))) from = previous_start(s, from);
      if (best->rstrip)
        while (to < s.size() && base::text::is_whitespace(char_at(s, to)))
          to += base::text::code_points(s.substr(to)).begin().length();
      if (from > text_from) out.push_back({std::nullopt, std::string(s.substr(text_from, from - text_from))});
      out.push_back({best->id, {}});
      at = text_from = to;
    }
    if (text_from < s.size()) out.push_back({std::nullopt, std::string(s.substr(text_from))});
  }
  return out;
}

// ---- post-processing ----

struct TemplatePiece {
  bool sequence = false;          // the text's own tokens
  std::vector<std::uint32_t> ids;  // a special token's ids
};

struct PostProcessor {
  std::vector<TemplatePiece> single;  // empty: nothing added
  // Set by the first processor that brings special tokens, so that a second one is refused. While
  // it is false, encode leaves the ids as they are.
  bool configured = false;
};

// Fills `out` from at most one processor that adds tokens, however deeply sequences are nested.
// Such a second one is an error, because the two templates are not combined.
Read<void> read_post_processor(const Value& v, std::string_view where, PostProcessor& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, where);
  if (!type) return Unexpected(type.error());
  if (*type == "Sequence") {
    const auto* list = v["processors"].as_array();
    if (!list) return Unexpected(fmt::format("`{}.processors` is not an array", where));
    for (const auto& p : *list)
      if (auto r = read_post_processor(p, fmt::format("{}.processors[]", where), out); !r) return r;
    return {};
  }
  if (*type == "ByteLevel") return {};  // changes offsets only
  if (*type == "RobertaProcessing" || *type == "BertProcessing") {
    auto id_of = [&](std::string_view field) -> Read<std::uint32_t> {
      // The field holds [token, id]; only the id is used, and the token text is not compared with
      // the vocabulary.
      const auto& pair = v[field];
      if (!pair.is_array() || pair.as_array()->size() != 2)
        return Unexpected(fmt::format("`{}.{}` is not a [token, id] pair", where, field));
      return get_id(pair[1], fmt::format("{}.{}", where, field));
    };
    auto cls = id_of("cls");
    if (!cls) return Unexpected(cls.error());
    auto sep = id_of("sep");
    if (!sep) return Unexpected(sep.error());
    if (out.configured) return Unexpected("more than one post-processor adds special tokens");
    // Both types give the same template: cls, the text, sep. With cls 0 and sep 2, the ids 5, 6
    // become 0, 5, 6, 2.
    out.single = {{false, {*cls}}, {true, {}}, {false, {*sep}}};
    out.configured = true;
    return {};
  }
  if (*type == "TemplateProcessing") {
    const auto* single = v["single"].as_array();
    if (!single) return Unexpected(fmt::format("`{}.single` is not an array", where));
    std::vector<TemplatePiece> pieces;
    for (const auto& item : *single) {
      // Marks where the text's own ids go; which sequence the item names is not looked at.
      if (item["Sequence"].is_object()) {
        pieces.push_back({true, {}});
        continue;
      }
      // This "id" is a name, not a number. It leads to an entry in `special_tokens`, which may
      // hold several ids for one name.
      auto name = get_string(item["SpecialToken"]["id"], fmt::format("{}.single[].SpecialToken.id", where));
      if (!name) return Unexpected(name.error());
      const auto& special = v["special_tokens"][*name];
      const auto* ids = special["ids"].as_array();
      if (!ids) return Unexpected(fmt::format("special token `{}` has no ids", *name));
      TemplatePiece piece;
      for (const auto& id : *ids) {
        auto i = get_id(id, fmt::format("{}.special_tokens.{}.ids", where, *name));
        if (!i) return Unexpected(i.error());
        piece.ids.push_back(*i);
      }
      pieces.push_back(std::move(piece));
    }
    if (out.configured) return Unexpected("more than one post-processor adds special tokens");
    out.single = std::move(pieces);
    out.configured = true;
    return {};
  }
  return Unexpected(fmt::format("unsupported post_processor type `{}`", *type));
}

// Tells encode how much of the maximum length the special tokens take up; 2 for a cls and sep
// template.
std::size_t added_count(const PostProcessor& p) {
  std::size_t n = 0;
  for (const auto& piece : p.single)
    if (!piece.sequence) n += piece.ids.size();
  return n;
}

struct Truncation {
  // Counts the special tokens as well when they are requested, not just those of the text.
  std::size_t max_length = 0;
  bool keep_end = false;  // direction Left
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: as long as the text (one text is its own batch)
  // Never 0 when set, because encode divides by it.
  std::optional<std::size_t> multiple_of;
  bool left = false;
  std::uint32_t pad_id = 0;
};

}  // namespace

struct Tokenizer::Impl {
  // The two lists below point into this vector, so it must not grow or be replaced once they are
  // filled. The Impl is held by shared_ptr and stays in one place, which keeps the pointers good.
  std::vector<AddedToken> added;
  std::vector<const AddedToken*> raw_tokens;         // matched before normalising
  std::vector<const AddedToken*> normalized_tokens;  // matched after
  std::vector<Normalizer> normalizer;
  std::vector<PreTokenizer> pre_tokenizer;
  Bpe model;
  PostProcessor post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

namespace {

// Builds the whole Impl or returns the first error, so a half-read tokenizer never leaves this
// function.
Read<std::shared_ptr<Tokenizer::Impl>> read_tokenizer(std::string_view json) {
  auto doc = base::json::parse(json);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) return Unexpected(fmt::format("the file holds {}, expected an object", describe(*doc)));
  auto impl = std::make_shared<Tokenizer::Impl>();

  const auto& model = (*doc)["model"];
  // A model object without a type is taken as BPE. Anything that is not an object goes to type_of,
  // which words the error.
  auto model_type = model.is_object() && model["type"].is_null() ? Read<std::string>("BPE") : type_of(model, "model");
  if (!model_type) return Unexpected(model_type.error());
  if (*model_type != "BPE") return Unexpected(fmt::format("unsupported model type `{}`", *model_type));
  auto bpe = read_bpe(model);
  if (!bpe) return Unexpected(bpe.error());
  impl->model = std::move(*bpe);

  if (const auto& added = (*doc)["added_tokens"]; !added.is_null()) {
    const auto* list = added.as_array();
    if (!list) return Unexpected("`added_tokens` is not an array");
    for (const auto& t : *list) {
      auto content = get_string(t["content"], "added_tokens[].content");
      if (!content) return Unexpected(content.error());
      auto id = get_id(t["id"], "added_tokens[].id");
      if (!id) return Unexpected(id.error());
      // A token that does not say whether it is normalised follows `special`: special tokens are
      // matched in the raw text, ordinary ones after normalising.
      impl->added.push_back({*content, *id, get_bool(t["single_word"], false), get_bool(t["lstrip"], false),
                             get_bool(t["rstrip"], false), get_bool(t["normalized"], !get_bool(t["special"], false))});
    }
    // The pointers are taken in a second loop, after the vector has its final size; growing it
    // would move the tokens and leave earlier pointers dangling.
    for (const auto& t : impl->added) (t.normalized ? impl->normalized_tokens : impl->raw_tokens).push_back(&t);
  }

  if (auto r = read_normalizer((*doc)["normalizer"], "normalizer", impl->normalizer); !r) return Unexpected(r.error());
  if (auto r = read_pre_tokenizer((*doc)["pre_tokenizer"], "pre_tokenizer", impl->pre_tokenizer); !r)
    return Unexpected(r.error());
  if (auto r = read_post_processor((*doc)["post_processor"], "post_processor", impl->post); !r)
    return Unexpected(r.error());

  if (const auto& t = (*doc)["truncation"]; !t.is_null()) {
    const auto* max = t["max_length"].as_u64();
    if (!max) return Unexpected("`truncation.max_length` is not a length");
    // Any direction other than "Left", a missing one included, cuts at the end of the text.
    impl->truncation = Truncation{static_cast<std::size_t>(*max), t["direction"].as_string() &&
                                                                      *t["direction"].as_string() == "Left"};
  }
  if (const auto& p = (*doc)["padding"]; !p.is_null()) {
    Padding padding;
    const auto& strategy = p["strategy"];
    // The strategy is either an object such as {"Fixed": 77} or the plain string BatchLongest,
    // hence the two different lookups.
    if (const auto* fixed = strategy["Fixed"].as_u64()) padding.fixed = static_cast<std::size_t>(*fixed);
    else if (!(strategy.as_string() && *strategy.as_string() == "BatchLongest"))
      return Unexpected("`padding.strategy` is neither BatchLongest nor Fixed");
    // A multiple of 0 is treated like none, which keeps the remainder in encode from dividing by
    // zero.
    if (const auto* m = p["pad_to_multiple_of"].as_u64(); m && *m > 0) padding.multiple_of = *m;
    padding.left = p["direction"].as_string() && *p["direction"].as_string() == "Left";
    if (const auto& id = p["pad_id"]; !id.is_null()) {
      auto i = get_id(id, "padding.pad_id");
      if (!i) return Unexpected(i.error());
      padding.pad_id = *i;
    }
    impl->padding = padding;
  }
  return impl;
}

}  // namespace

// The edge where plain text errors become a ClapError; from_file passes its content through here
// as well.
ClapResult<Tokenizer> Tokenizer::from_json(std::string_view json) {
  auto impl = read_tokenizer(json);
  if (!impl) return std::unexpected(ClapError::tokenizer(impl.error()));
  return Tokenizer(std::move(*impl));
}

ClapResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // The model's vocabulary and merges: a few MiB.
  constexpr std::uint64_t kMaxTokenizerBytes = 64 << 20;
  // The limit, 64 << 20 or 67108864 bytes, is far above the expected size and keeps a wrong path
  // from filling memory.
  auto text = base::read_regular_file(path, kMaxTokenizerBytes);
  if (!text) return std::unexpected(ClapError::tokenizer(text.error()));
  return from_json(*text);
}

// Works on local data and only reads the Impl, so calls do not affect one another.
ClapResult<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Checked before anything else, because the code below finds character borders from lead bytes
  // and relies on well-formed input.
  if (auto valid = base::text::check_utf8(text); !valid) return std::unexpected(ClapError::tokenizer(valid.error()));
  const Impl& t = *impl_;

  // Raw tokens are cut out first so that normalising, lowercasing for example, cannot alter them.
  auto segments = split_added({{std::nullopt, std::string(text)}}, t.raw_tokens);
  for (auto& seg : segments)
    if (!seg.id) seg.text = normalize(t.normalizer, std::move(seg.text));
  // This pass sees normalised text, while the token's content is compared exactly as the file
  // spells it.
  segments = split_added(std::move(segments), t.normalized_tokens);

  std::vector<std::uint32_t> ids;
  for (const auto& seg : segments) {
    if (seg.id) {
      ids.push_back(*seg.id);
      continue;
    }
    // Stripping can leave a segment empty. Without this check a ByteLevel step that adds a prefix
    // space would turn it into a token for a space.
    if (seg.text.empty()) continue;
    // Words are encoded one by one, so no merge reaches across a border set by the pre-tokeniser.
    for (const auto& word : pre_tokenize(t.pre_tokenizer, seg.text)) bpe_word(t.model, word, ids);
  }

  if (t.truncation) {
    // Leaves room for the special tokens added below, so truncation cannot cut them off. Both
    // lengths are unsigned, and min keeps the difference from wrapping: 77 with 2 special tokens
    // leaves 75, and 1 with 2 leaves 0.
    const std::size_t room = t.truncation->max_length - std::min(t.truncation->max_length,
                                                                 add_special_tokens ? added_count(t.post) : 0);
    if (ids.size() > room) {
      // Erasing from the front keeps the last `room` ids; resize keeps the first ones.
      if (t.truncation->keep_end) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      else ids.resize(room);
    }
  }

  // Comes after truncation, which reserved the space, and before padding, so that pad ids lie
  // outside the special tokens.
  if (add_special_tokens && t.post.configured) {
    std::vector<std::uint32_t> full;
    for (const auto& piece : t.post.single) {
      if (piece.sequence) full.insert(full.end(), ids.begin(), ids.end());
      else full.insert(full.end(), piece.ids.begin(), piece.ids.end());
    }
    ids = std::move(full);
  }

  if (t.padding) {
    // Without a fixed length the target is the text's own length, so only the multiple can call
    // for padding: 10 ids with a multiple of 8 have remainder 2, so 6 are added to reach 16. A
    // fixed length is rounded up as well, 77 to 80.
    std::size_t target = t.padding->fixed.value_or(ids.size());
    if (t.padding->multiple_of && target % *t.padding->multiple_of != 0)
      target += *t.padding->multiple_of - target % *t.padding->multiple_of;
    // Padding only lengthens: a list already longer than the target is returned in full.
    if (ids.size() < target) {
      const std::size_t n = target - ids.size();
      ids.insert(t.padding->left ? ids.begin() : ids.end(), n, t.padding->pad_id);
    }
  }
  return ids;
}

}  // namespace clap_embed
