// Choosing the artifact of a platform and proving a file is the artifact.
#include <gtest/gtest.h>

#include <fstream>

#include "base/sha256.hpp"
#include "catalogue_fixture.hpp"
#include "components/artifact.hpp"
#include "temp_dir.hpp"

namespace components {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Describes exactly these bytes, with no os or arch; a test gets a mismatch by pairing it with a
// file of other content.
ComponentArtifact artifact_of(const std::string& bytes) {
  return ComponentArtifact{"f", "https://h/f", bytes.size(), base::hex_lower(base::sha256(bytes)), std::nullopt,
                           std::nullopt, std::nullopt};
}

TEST(SelectPlatformArtifact, FirstMatchingArtifactOrNoArtifact) {
  // A copy, because the manifest is a temporary and the pointers compared below must lead into
  // something that still exists.
  const Component tool = testing::sample_manifest().components[1];
  struct Case {
    ComponentOs os;
    ComponentArch arch;
    const char* path;  // null: none
  };
  // The Windows artifact names x86_64, so Aarch64 finds nothing there; the Linux one names no
  // processor and serves both.
  const Case cases[] = {
      {ComponentOs::Windows, ComponentArch::X86_64, "bin/tool.exe"},
      {ComponentOs::Windows, ComponentArch::Aarch64, nullptr},
      {ComponentOs::Linux, ComponentArch::X86_64, "bin/tool"},
      {ComponentOs::Linux, ComponentArch::Aarch64, "bin/tool"},
      {ComponentOs::Macos, ComponentArch::Aarch64, nullptr},
  };
  for (const auto& c : cases) {
    auto chosen = select_platform_artifact(tool, c.os, c.arch);
    if (c.path) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ((*chosen)->path, c.path);
      // Comparing addresses shows that the result is the component's own element: index 1 for
      // "bin/tool", otherwise 0.
      EXPECT_EQ(*chosen, &tool.artifacts[c.path == std::string("bin/tool") ? 1 : 0]);  // no copy
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text, "no artifact for component tool on this platform");
    }
  }
  // This component's only artifact names neither os nor arch, so all six combinations must choose
  // it.
  const Component every = testing::sample_manifest().components[0];
  for (auto os : {ComponentOs::Windows, ComponentOs::Macos, ComponentOs::Linux})
    for (auto arch : {ComponentArch::X86_64, ComponentArch::Aarch64})
      EXPECT_EQ(*select_platform_artifact(every, os, arch), &every.artifacts[0]);
}

TEST(VerifyArtifactFile, SizeFirstThenDigest) {
  base::testing::TempDir tmp;
  const std::string content(1000, 'z');
  const auto good = artifact_of(content);
  std::string changed = content;
  // The length stays 1000, so only the digest can tell this content from the good one.
  changed[500] = 'y';
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: missing
    ComponentArtifact artifact;
    std::string expected;
  };
  const Case cases[] = {
      {"exact", content, good, "ok"},
      {"one byte short", content.substr(1), good, "component has 999 bytes instead of 1000"},
      {"one byte long", content + "z", good, "component has 1001 bytes instead of 1000"},
      {"empty against 1", std::string(), artifact_of("x"), "component has 0 bytes instead of 1"},
      {"one byte changed", changed, good, "component SHA-256 does not match the signed manifest"},
      {"missing", std::nullopt, good, "component I/O failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also its file name, so names must differ; the "missing" case writes no
    // file and makes stat fail.
    const auto path = tmp.path() / c.name;
    if (c.file) write_file(path, *c.file);
    EXPECT_EQ(testing::outcome(verify_artifact_file(path, c.artifact)), c.expected);
  }
}

TEST(VerifyArtifactFile, FilesAroundTheBlockSizeHashLikeOneShot) {
  base::testing::TempDir tmp;
  // With a block of 262144 bytes these are 262143, 262144, 262145 and 786439 bytes: just under one
  // block, exactly one, one byte into a second, and three blocks with 7 bytes left over.
  for (std::size_t n : {kVerifyBlockSize - 1, kVerifyBlockSize, kVerifyBlockSize + 1, 3 * kVerifyBlockSize + 7}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    // i * 131 alone repeats every 256 bytes, which would make all full blocks equal and hide
    // blocks hashed in the wrong order. Adding i / 7 makes them differ.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const auto path = tmp.path() / std::to_string(n);
    write_file(path, bytes);
    EXPECT_EQ(testing::outcome(verify_artifact_file(path, artifact_of(bytes))), "ok");
    std::string last_changed = bytes;
    // The file stays as written and the expected digest changes instead. The size still agrees, so
    // the mismatch shows that the very last byte is hashed.
    last_changed.back() ^= 1;
    EXPECT_EQ(testing::outcome(verify_artifact_file(path, artifact_of(last_changed))),
              "component SHA-256 does not match the signed manifest");
  }
}

}  // namespace
}  // namespace components
