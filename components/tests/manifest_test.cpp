// Reading a signed catalogue, its rules in order, the bytes the signature
// covers, and the relative-path rule.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/text.hpp"
#include "catalogue_fixture.hpp"
#include "components/manifest.hpp"

namespace components {
namespace {

using testing::outcome;
using testing::sample_manifest;

// Signs whatever it is given, rules or not, so that only the rule under test
// can fail.
SignedComponentManifest sign_anyway(SignedComponentManifest m, const SigningKey& key) {
  m.signature = base::base64_encode(key.sign(canonical_signed_bytes(m)));
  return m;
}

TEST(ManifestRules, EachFaultGivesItsText) {
  const SigningKey key = SigningKey::generate();
  const VerifyingKey verifier = testing::verifying_key(key);
  using Edit = std::function<void(SignedComponentManifest&)>;
  auto artifact = [](SignedComponentManifest& m) -> ComponentArtifact& { return m.components[0].artifacts[0]; };
  auto tool = [](SignedComponentManifest& m) -> Component& { return m.components[1]; };
  struct Case {
    const char* name;
    Edit edit;
    bool resign;  // false: the edit is made after signing
    std::string expected;
  };
  const std::string bad_artifact = "invalid component artifact: whisper-base";
  const Case cases[] = {
      {"sound", [](auto&) {}, true, "ok"},
      {"version 2", [](auto& m) { m.version = 2; }, true, "unsupported component manifest version 2"},
      {"version before the rest", [](auto& m) { m.version = 0, m.components.clear(); }, true,
       "unsupported component manifest version 0"},
      {"no components", [](auto& m) { m.components.clear(); }, true, "component manifest has no components"},
      {"blank id", [](auto& m) { m.components[0].id = "   "; }, true, "invalid component:    "},
      {"id of other white space", [](auto& m) { m.components[0].id = "\u00a0\u3000"; }, true,
       "invalid component: \u00a0\u3000"},
      {"blank title", [](auto& m) { m.components[0].title = "\t"; }, true, "invalid component: whisper-base"},
      {"repeated id", [&](auto& m) { tool(m).id = "whisper-base"; }, true, "invalid component: whisper-base"},
      {"ids differing by a trailing space", [&](auto& m) { tool(m).id = "whisper-base "; }, true, "ok"},
      {"no artifacts", [&](auto& m) { tool(m).artifacts.clear(); }, true, "invalid component: tool"},
      {"path ../x", [&](auto& m) { artifact(m).path = "../x"; }, true, "unsafe relative component path: ../x"},
      {"archive path ../x", [&](auto& m) { artifact(m).archive_path = "../x"; }, true, bad_artifact},
      {"plain http", [&](auto& m) { artifact(m).url = "http://models.example.test/a"; }, true, bad_artifact},
      {"scheme in capitals", [&](auto& m) { artifact(m).url = "HTTPS://models.example.test/a"; }, true,
       bad_artifact},
      {"short url", [&](auto& m) { artifact(m).url = "https:/"; }, true, bad_artifact},
      {"bare scheme", [&](auto& m) { artifact(m).url = "https://"; }, true, "ok"},
      {"size 0", [&](auto& m) { artifact(m).size = 0; }, true, bad_artifact},
      {"upper-case digest", [&](auto& m) { artifact(m).sha256 = base::text::to_ascii_uppercase(testing::kDigestA); },
       true, bad_artifact},
      {"63-digit digest", [&](auto& m) { artifact(m).sha256.pop_back(); }, true, bad_artifact},
      {"65-digit digest", [&](auto& m) { artifact(m).sha256 += "0"; }, true, bad_artifact},
      {"digest with a g", [&](auto& m) { artifact(m).sha256[10] = 'g'; }, true, bad_artifact},
      {"every-platform artifact beside a windows one",
       [&](auto& m) {
         tool(m).artifacts[0].arch.reset();
         tool(m).artifacts[1].os.reset();
         tool(m).artifacts[1].arch.reset();
       },
       true, "component tool has multiple artifacts for windows-x86_64"},
      {"linux for every processor beside linux aarch64",
       [&](auto& m) {
         tool(m).artifacts[0].os = ComponentOs::Linux;
         tool(m).artifacts[0].arch = ComponentArch::Aarch64;
       },
       true, "component tool has multiple artifacts for linux-aarch64"},
      {"windows for two processors",
       [&](auto& m) {
         tool(m).artifacts[1].os = ComponentOs::Windows;
         tool(m).artifacts[1].arch = ComponentArch::Aarch64;
       },
       true, "ok"},
      {"signature without padding", [](auto& m) { m.signature.resize(86); }, false,
       "malformed key, signature or manifest: Invalid padding"},
      {"signature of 63 bytes", [](auto& m) { m.signature = base::base64_encode(std::string(63, 'x')); }, false,
       "malformed key, signature or manifest: signature error"},
      {"signature with a line break", [](auto& m) { m.signature.insert(40, "\n"); }, false,
       "malformed key, signature or manifest: Invalid symbol 10, offset 40."},
      {"changed title", [&](auto& m) { tool(m).title = "A toot"; }, false,
       "component manifest signature is invalid"},
      {"changed size", [&](auto& m) { artifact(m).size += 1; }, false, "component manifest signature is invalid"},
      {"optional field added", [&](auto& m) { tool(m).artifacts[1].arch = ComponentArch::X86_64; }, false,
       "component manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedComponentManifest m = sample_manifest();
    if (c.resign) {
      c.edit(m);
      m = sign_anyway(std::move(m), key);
    } else {
      m = sign_anyway(std::move(m), key);
      c.edit(m);
    }
    auto result = verify_manifest_signature(m, verifier);
    EXPECT_EQ(outcome(result), c.expected);
  }
}

TEST(ManifestRules, ErrorKindsNameTheVariant) {
  EXPECT_EQ(ComponentError::size_mismatch(10, 9).text, "component has 9 bytes instead of 10");
  EXPECT_EQ(ComponentError::no_artifact("yt-dlp").text, "no artifact for component yt-dlp on this platform");
  EXPECT_EQ(ComponentError::malformed("x").kind, ComponentError::Kind::Malformed);
  EXPECT_EQ(ComponentError::unsafe_path("/a").kind, ComponentError::Kind::UnsafePath);
}

// One catalogue, three spellings: the signature covers none of the spelling.
constexpr const char* kPretty = R"({{
  "version": 1,
  "components": [
    {{
      "id": "whisper-base",
      "title": "Распознавание речи",
      "artifacts": [
        {{
          "path": "models/whisper/ggml-base.bin",
          "url": "https://models.example.test/ggml-base.bin",
          "size": 147951465,
          "sha256": "{a}"
        }}
      ]
    }},
    {{
      "id": "tool",
      "title": "A tool",
      "artifacts": [
        {{ "path": "bin/tool.exe", "url": "https://code.example.test/tool.exe", "size": 10, "sha256": "{b}",
           "os": "windows", "arch": "x86_64" }},
        {{ "path": "bin/tool", "url": "https://code.example.test/tool_linux", "size": 11, "sha256": "{b}",
           "os": "linux" }}
      ]
    }}
  ],
  "signature": "{sig}"
}}
)";

constexpr const char* kReordered =
    R"({{"signature":"{sig}","comment":"extra keys are not signed","components":[)"
    R"({{"artifacts":[{{"sha256":"{a}","size":147951465,"archive_path":null,"os":null,)"
    R"("url":"https://models.example.test/ggml-base.bin","path":"models/whisper/ggml-base.bin","mirror":[1,2]}}],)"
    R"("title":"Распознавание речи","id":"whisper-base"}},)"
    R"(["tool","A tool",[["bin/tool.exe","https://code.example.test/tool.exe",10,"{b}",null,"windows","x86_64"],)"
    R"({{"arch":null,"os":"linux","sha256":"{b}","size":11,"url":"https://code.example.test/tool_linux",)"
    R"("path":"bin/tool"}}]]],"version":1}})";

TEST(ManifestSignature, SpellingDoesNotCountButEverySignedCharacterDoes) {
  const SigningKey key = SigningKey::generate();
  const VerifyingKey verifier = testing::verifying_key(key);
  const std::string signature = testing::signed_manifest(key).signature;
  for (const char* layout : {kPretty, kReordered}) {
    const std::string text =
        fmt::format(fmt::runtime(layout), fmt::arg("a", testing::kDigestA), fmt::arg("b", testing::kDigestB),
                    fmt::arg("sig", signature));
    auto m = parse_signed_manifest(text);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(outcome(verify_manifest_signature(*m, verifier)), "ok");

    std::string edited = text;
    edited.replace(edited.find("речи"), std::string_view("речи").size(), "речь");
    auto changed = parse_signed_manifest(edited);
    ASSERT_TRUE(changed);
    EXPECT_EQ(outcome(verify_manifest_signature(*changed, verifier)), "component manifest signature is invalid");
  }
  // Another key's signature does not verify either.
  EXPECT_EQ(outcome(verify_manifest_signature(testing::signed_manifest(SigningKey::generate()), verifier)),
            "component manifest signature is invalid");
}

TEST(ManifestSignature, StoredFormRoundTrips) {
  const SigningKey key = SigningKey::generate();
  const auto m = testing::signed_manifest(key);
  const std::string text = catalogue_text(m);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"components\": [\n    {\n      \"id\": \"whisper-base\",\n"));
  EXPECT_TRUE(text.ends_with("\"\n}\n"));
  EXPECT_EQ(text.find("null"), std::string::npos);
  auto back = parse_signed_manifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(outcome(verify_manifest_signature(*back, testing::verifying_key(key))), "ok");
}

TEST(ManifestSignature, CanonicalBytesAreTheCompactBodyWithOnlyMandatoryEscapes) {
  SignedComponentManifest m;
  m.version = 1;
  m.components = {Component{
      "id/1",
      "Tab\there \"q\" \\ é\x1f\x7f\u2028\b\f\r\n\x01",
      {ComponentArtifact{"a/b", "https://h/p?x=1&y=<2>", 5, testing::kDigestA, "c/d", ComponentOs::Macos,
                         ComponentArch::Aarch64},
       ComponentArtifact{"e", "https://h/e", 0, testing::kDigestB, std::nullopt, std::nullopt,
                         ComponentArch::X86_64}}}};
  m.signature = "not part of it";
  const std::string expected =
      "{\"version\":1,\"components\":[{\"id\":\"id/1\",\"title\":\"Tab\\there \\\"q\\\" \\\\ \xc3\xa9\\u001f\x7f"
      "\xe2\x80\xa8\\b\\f\\r\\n\\u0001\",\"artifacts\":[{\"path\":\"a/b\",\"url\":\"https://h/p?x=1&y=<2>\","
      "\"size\":5,\"sha256\":\"60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe\","
      "\"archive_path\":\"c/d\",\"os\":\"macos\",\"arch\":\"aarch64\"},{\"path\":\"e\",\"url\":\"https://h/e\","
      "\"size\":0,\"sha256\":\"6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e\","
      "\"arch\":\"x86_64\"}]}]}";
  EXPECT_EQ(canonical_signed_bytes(m), expected);
}

TEST(ManifestReading, ShapeFaultsAreMalformedWithTheReadersPlace) {
  const std::string art = fmt::format(R"({{"path":"a","url":"https://h/a","size":1,"sha256":"{}"}})", testing::kDigestA);
  auto doc = [&](std::string_view version, std::string_view components) {
    return fmt::format(R"({{"version":{},"components":{},"signature":""}})", version, components);
  };
  const std::string comp = fmt::format(R"([{{"id":"x","title":"X","artifacts":[{}]}}])", art);
  struct Case {
    std::string text;
    std::string expected;  // after "malformed key, signature or manifest: "
  };
  const Case cases[] = {
      {doc("-1", comp), "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {doc("4294967296", comp), "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {doc("1.0", comp), "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {doc("1", R"([["x","X"]])"), "invalid length 2, expected struct Component with 3 elements at line 1 column 36"},
      {doc("1", R"([["x","X",[["a","https://h/a",1]]]])"),
       "invalid length 3, expected struct ComponentArtifact with 7 elements at line 1 column 58"},
      {doc("1", R"([{"id":"x","title":"X","artifacts":[{"path":"a","url":"https://h","size":-5,"sha256":""}]}])"),
       "invalid value: integer `-5`, expected u64 at line 1 column 101"},
      {doc("1", R"([{"id":"x","title":"X","artifacts":[],"id":"y"}])"), "duplicate field `id` at line 1 column 68"},
      {doc("1", R"([{"id":"x","artifacts":[]}])"), "missing field `title` at line 1 column 52"},
      {doc("1", R"([{"id":"x","title":"X","artifacts":[{"path":"a","url":"https://h","size":1,"sha256":"","os":"Linux"}]}])"),
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux` at line 1 column 125"},
      {R"({"version":1,"components":[]})", "missing field `signature` at line 1 column 29"},
      {"[1,[],\"\"]", "invalid type: sequence, expected struct SignedComponentManifest at line 1 column 0"},
      {doc("1", "[]") + " {}", "trailing characters at line 1 column 46"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_signed_manifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ComponentError::Kind::Malformed);
    EXPECT_EQ(m.error().text, "malformed key, signature or manifest: " + c.expected);
  }
}

TEST(ManifestReading, WhiteSpaceAroundTheDocumentAndNullOptionalsAreFine) {
  const std::string text = fmt::format(
      " \n{{\"version\":1,\"components\":[{{\"id\":\"x\",\"title\":\"X\",\"artifacts\":"
      "[{{\"path\":\"a\",\"url\":\"https://h/a\",\"size\":18446744073709551615,\"sha256\":\"{}\","
      "\"archive_path\":null,\"os\":null,\"arch\":\"aarch64\"}}]}}],\"signature\":\"\"}}\r\n\t",
      testing::kDigestA);
  auto m = parse_signed_manifest(text);
  ASSERT_TRUE(m) << m.error().text;
  const auto& a = m->components.at(0).artifacts.at(0);
  EXPECT_EQ(a.size, 18446744073709551615u);
  EXPECT_FALSE(a.archive_path);
  EXPECT_FALSE(a.os);
  EXPECT_EQ(a.arch, ComponentArch::Aarch64);
}

TEST(RelativePath, PlainNamesAndDotPartsOnly) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"models/whisper/ggml-base.bin", true},
      {"models\\whisper\\ggml-base.bin", true},
      {"./models/x", true},
      {"models//whisper/", true},
      {"a/./b", true},
      {"ab:c", true},
      {"a:b", false},
      {"...", true},
      {".hidden/x", true},
      {"a..b/c", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x", false},
      {"\\x", false},
      {"C:", false},
      {"c:x", false},
      {"C:\\Windows", false},
      {"..", false},
      {"../x", false},
      {"a/../b", false},
      {"a\\..\\..\\b", false},
      {"a/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = validate_relative_path(c.path);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error().text, std::string("unsafe relative component path: ") + c.path);
    }
  }
}

}  // namespace
}  // namespace components
