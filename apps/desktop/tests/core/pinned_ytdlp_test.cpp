// Finding the pinned yt-dlp and the install's early ends. The download
// itself, which depends on what the search path holds once per process, is
// tested on the whole program (tests/e2e/components_test.cpp).
#include "desktop/core/pinned_ytdlp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/component_test_support.hpp"
#include "desktop/core/components.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using platform::testkit::ScopedEnv;

// Each test gets its own directories, a new signing key and a catalogue signed with it; the
// environment variables lead the code under test to both. The declaration order matters: artifact_
// is built from program_, catalogue_file_ from files_, key_env_ from key_, shell_ and target_ from
// data_, so each has to stay below what it uses.
class PinnedYtdlp : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVASH_COMPONENT_TEST_SEAMS
    // The skip returns from SetUp before the catalogue is written, and gtest then leaves out the
    // test body too.
    GTEST_SKIP() << "a Release build takes no test catalogue";
#endif
    catalogue({{std::string(kPinnedYtdlpId), "YouTube import helper", {artifact_}}});
  }

  void catalogue(std::vector<components::Component> list) {
    component_testing::write_file(catalogue_file_, component_testing::signed_catalogue(key_, std::move(list)));
  }
  mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits that st_mode also carries, so the result compares directly
    // with 0755.
    return st.st_mode & 07777;
  }

  base::testing::TempDir data_;
  base::testing::TempDir files_;
  const components::SigningKey key_ = components::SigningKey::generate();
  const std::string program_ = "#!/bin/sh\necho 2026.10.21\n";
  const components::ComponentArtifact artifact_ = component_testing::artifact_for("bin/yt-dlp", "yt-dlp_linux", program_);
  const fs::path catalogue_file_ = files_.path() / "yt-dlp.json";
  ScopedEnv catalogue_env_{"TAVILUNE_TEST_YTDLP_CATALOG", catalogue_file_.string()};
  ScopedEnv key_env_{"TAVILUNE_TEST_COMPONENT_KEY", component_testing::public_key_text(key_)};
  ScopedEnv user_program_{"TAVILUNE_YTDLP", std::nullopt};
  component_testing::ArtifactServer server_;
  platform::shell::Shell shell_{component_testing::shell_in(data_.path())};
  const fs::path target_ = data_.path() / "components/bin/yt-dlp";
};

TEST_F(PinnedYtdlp, FoundOnlyWhenIntactAndThenExecutable) {
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), std::nullopt);

  component_testing::write_file(target_, program_);
  ::chmod(target_.c_str(), 0644);
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), target_);
  // The look adds the three execute bits to whatever mode is there: 0644 | 0111 is 0755, and below
  // 0600 | 0111 is 0711.
  EXPECT_EQ(mode_of(target_), 0755u);

  // A lost execute bit comes back on the next look.
  ::chmod(target_.c_str(), 0600);
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), target_);
  EXPECT_EQ(mode_of(target_), 0711u);

  // One digit differs and the length is the same, so a check of the size alone would still accept
  // this file.
  component_testing::write_file(target_, "#!/bin/sh\necho 2026.10.22\n");
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), std::nullopt);

  component_testing::write_file(target_, program_);
  catalogue({{"other", "Other", {artifact_}}});
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), std::nullopt);
  // The catalogue below lists the right id again and is still signed with key_, so the mismatch
  // with this other public key is what makes the look fail.
  ScopedEnv other_key{"TAVILUNE_TEST_COMPONENT_KEY", component_testing::public_key_text(components::SigningKey::generate())};
  catalogue({{std::string(kPinnedYtdlpId), "YouTube import helper", {artifact_}}});
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), std::nullopt);
  // Looking for the program never turns into a download, whichever way the look ended.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PinnedYtdlp, AFreshMarkerVouchesOnlyForTheFileThisProcessHasRead) {
  component_testing::write_file(target_, program_);
  ASSERT_EQ(find_pinned_ytdlp(shell_.handle()), target_);
  // Other bytes of the same length, then a marker newer than them.
  std::string forged = program_;
  // The last byte is the newline, so this turns the final 1 of 2026.10.21 into a 9.
  forged[forged.size() - 2] = '9';
  component_testing::write_file(target_, forged);
  // The marker holds the digest of the genuine program, so its content alone would vouch for the
  // changed file.
  component_testing::write_file(sibling_path_with_suffix(target_, ".verified"), artifact_.sha256);
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), std::nullopt);
  EXPECT_FALSE(fs::exists(sibling_path_with_suffix(target_, ".verified")));

  component_testing::write_file(target_, program_);
  EXPECT_EQ(find_pinned_ytdlp(shell_.handle()), target_);
}

TEST_F(PinnedYtdlp, TheInstallEndsAtOnceForTheUsersOwnProgramOrAnIntactCopy) {
  base::testing::LogCapture log;
  {
    ScopedEnv own{"TAVILUNE_YTDLP", "/opt/my/yt-dlp"};
    // Set by hand as if an install had been claimed; the early end has to clear it, or later
    // callers would believe a download is still going on.
    YTDLP_INSTALL_RUNNING.store(true);
    install_pinned_ytdlp(shell_.handle());
    EXPECT_FALSE(YTDLP_INSTALL_RUNNING.load());
  }
  // White space alone names no program; an intact copy is enough then.
  ScopedEnv blank{"TAVILUNE_YTDLP", " \t"};
  component_testing::write_file(target_, program_);
  YTDLP_INSTALL_RUNNING.store(true);
  install_pinned_ytdlp(shell_.handle());
  EXPECT_FALSE(YTDLP_INSTALL_RUNNING.load());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PinnedYtdlp, NothingHappensBeforeTheSetupFillsTheSlot) {
  // An ASSERT, because the lines below mean something only while no handle is set.
  ASSERT_EQ(APP_HANDLE.get(), nullptr);
  spawn_ytdlp_install();
  EXPECT_FALSE(YTDLP_INSTALL_RUNNING.load());
  EXPECT_EQ(find_pinned_ytdlp(), std::nullopt);
}

}  // namespace
}  // namespace desktop
