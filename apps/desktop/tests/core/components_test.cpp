// The built-in catalogues, the component roots, the swap into place, the
// installed check with its marker, the status rows and the two commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/component_test_support.hpp"
#include "base/text.hpp"
#include "components/artifact.hpp"
#include "desktop/core/components.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testkit::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::Field;

// ---- built-in catalogues ----

TEST(BuiltInCatalogues, VerifyWithTheCompiledInKeyAndArePinned) {
  // No key is passed, so the loader falls back on its default one, and success means that the
  // stored text carries a signature matching it.
  auto models = load_runtime_catalog(assets::MODELS_CATALOG);
  ASSERT_TRUE(models) << models.error();
  // The count is asserted, not just expected, because the indexing below would be out of range on
  // a shorter list.
  ASSERT_EQ(models->components.size(), 2u);
  const auto& whisper = models->components[0];
  EXPECT_EQ(whisper.id, "whisper-base");
  EXPECT_EQ(whisper.title, "Распознавание речи (Whisper base)");
  EXPECT_EQ(whisper.artifacts.at(0).path, "models/whisper/ggml-base.bin");
  EXPECT_EQ(whisper.artifacts.at(0).size, 147951465u);
  EXPECT_EQ(whisper.artifacts.at(0).sha256, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe");
  // The folder before the file name is part of the check, so moving to another revision of the
  // file fails here until the literals are updated along with the catalogue.
  EXPECT_THAT(whisper.artifacts.at(0).url, ::testing::HasSubstr("/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin"));
  const auto& llm = models->components[1];
  EXPECT_EQ(llm.id, "llm-intent");
  EXPECT_EQ(llm.title, "Языковая модель команд (Qwen 2.5 1.5B)");
  EXPECT_EQ(llm.artifacts.at(0).size, 1117320736u);
  EXPECT_THAT(llm.artifacts.at(0).url,
              ::testing::EndsWith("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/91cad51170dc346986eccefdc2dd33a9da36ead9/"
                                  "qwen2.5-1.5b-instruct-q4_k_m.gguf"));

  auto ytdlp = load_runtime_catalog(assets::YTDLP_CATALOG);
  ASSERT_TRUE(ytdlp) << ytdlp.error();
  ASSERT_EQ(ytdlp->components.size(), 1u);
  EXPECT_EQ(ytdlp->components[0].title, "YouTube import helper");
  // The system and architecture are named outright instead of taken from the build, so the result
  // is the same on every machine that runs the test.
  auto linux_build = components::select_platform_artifact(ytdlp->components[0], components::ComponentOs::Linux,
                                                          components::ComponentArch::X86_64);
  ASSERT_TRUE(linux_build);
  EXPECT_EQ((*linux_build)->path, "bin/yt-dlp");
  EXPECT_EQ((*linux_build)->url, "https://github.com/yt-dlp/yt-dlp/releases/download/2026.10.21/yt-dlp_linux");
  EXPECT_EQ((*linux_build)->size, 40569080u);
  EXPECT_EQ((*linux_build)->sha256, "d8bd33fca9d5b23bd5b9952b3fca36db5c46331933fda9f598a3da14ce2c243f");

  // Stored exactly as the signer writes them.
  EXPECT_EQ(components::catalogue_text(*models), assets::MODELS_CATALOG);
  EXPECT_EQ(components::catalogue_text(*ytdlp), assets::YTDLP_CATALOG);
}

TEST(RuntimeCatalog, EachFaultGivesItsText) {
  const auto key = components::SigningKey::generate();
  const std::string key_text = component_testing::public_key_text(key);
  const auto plain = component_testing::artifact_for("a", "a", "x");
  auto archived = plain;
  // Setting an archive path is what makes this artifact count as archived; it is otherwise the
  // same as the plain one.
  archived.archive_path = "inner/a";
  const std::string good = component_testing::signed_catalogue(key, {{"c", "C", {plain}}});
  const std::string with_archive = component_testing::signed_catalogue(key, {{"c", "C", {plain}}, {"d", "D", {archived}}});
  // The title is changed after signing. The text is still valid JSON of the same length, but the
  // signature no longer covers it.
  std::string unsigned_archive = with_archive;
  unsigned_archive.replace(unsigned_archive.find("\"D\""), 3, "\"E\"");

  struct Case {
    const char* name;
    std::string catalogue;
    std::string key;
    std::string expected;
  };
  // The rows also fix the order of the checks: a catalogue both archived and altered reports the
  // signature, so content rules are applied only to a verified text. Whitespace around the key is
  // ignored. The positions in the texts can be counted: '*' is character 42 at offset 3 of its
  // key, and the broken JSON ends after 13 characters.
  const Case cases[] = {
      {"sound", good, key_text, "ok"},
      {"key between spaces and line breaks", good, " \n" + key_text + "\r\n", "ok"},
      {"archived artifact", with_archive, key_text, "runtime component catalogs cannot contain archived artifacts"},
      {"archived and unsigned", unsigned_archive, key_text, "component manifest signature is invalid"},
      {"another key", good, component_testing::public_key_text(components::SigningKey::generate()),
       "component manifest signature is invalid"},
      {"key of 31 bytes", good, base::base64_encode(std::string(31, 'k')),
       "malformed key, signature or manifest: key must contain 32 bytes"},
      {"key of 33 bytes", good, base::base64_encode(std::string(33, 'k')),
       "malformed key, signature or manifest: key must contain 32 bytes"},
      {"key that is no point", good, base::base64_encode(std::string("\x02") + std::string(31, '\0')),
       "malformed key, signature or manifest: signature error"},
      {"key that is no base64", good, "not*base64", "malformed key, signature or manifest: Invalid symbol 42, offset 3."},
      {"not JSON", "{\"version\":1,", key_text,
       "malformed key, signature or manifest: EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is passed explicitly, so these rows do not depend on the built-in one.
    auto loaded = load_runtime_catalog(c.catalogue, c.key);
    EXPECT_EQ(loaded ? "ok" : loaded.error(), c.expected);
  }
}

// ---- roots ----

TEST(ComponentRoots, TheTreeServesOnlyWhenItHoldsTheModelFolders) {
  base::testing::TempDir data;
  base::testing::TempDir tree;
  platform::shell::Shell shell(component_testing::shell_in(data.path()));
  const auto fallback = data.path() / "components";

  // With no tree given, the root is the "components" folder inside the shell's data folder.
  EXPECT_EQ(resolve_components_root(shell.handle(), std::nullopt), fallback);
  // A tree that exists but holds neither model folder is passed over in the same way.
  EXPECT_EQ(resolve_components_root(shell.handle(), tree.path()), fallback);
  component_testing::write_file(tree.path() / "models/whisper", "a file does not count");
  EXPECT_EQ(resolve_components_root(shell.handle(), tree.path()), fallback);
  // One of the two folders is enough: models/whisper is still a regular file at this point, yet
  // the tree is accepted.
  fs::create_directories(tree.path() / "third_party/whisper.cpp");
  EXPECT_EQ(resolve_components_root(shell.handle(), tree.path()), tree.path());
  // Now the other folder is tried alone. The plain file has to go first, because a directory
  // cannot be created where a file of that name stands.
  fs::remove_all(tree.path() / "third_party");
  fs::remove(tree.path() / "models/whisper");
  fs::create_directories(tree.path() / "models/whisper");
  EXPECT_EQ(resolve_components_root(shell.handle(), tree.path()), tree.path());

#ifndef CORVASH_WORKSPACE_ROOT
  // An ordinary build never looks in the tree it was built from.
  EXPECT_EQ(resolve_workspace_root(), std::nullopt);
#endif
}

// ---- installation and the installed check ----

struct Installed {
  // Only this folder exists at the start. The other members are names and expected values, so each
  // test writes just the files its situation needs. The folder is declared first because the paths
  // below are built from it.
  base::testing::TempDir dir;
  const std::string content = component_testing::bytes_of(4096, 3);
  // Size and digest are taken from the content above, so a file holding exactly those bytes passes
  // the check.
  const components::ComponentArtifact artifact = component_testing::artifact_for("m/file.bin", "file.bin", content);
  const fs::path target = dir.path() / "m/file.bin";
  const fs::path marker = dir.path() / "m/file.bin.verified";
  // The marker, backup and partial file all sit beside the target under its name plus a suffix.
  // Being in the same folder, they can replace one another by a plain rename.
  const fs::path previous = dir.path() / "m/file.bin.previous";
  const fs::path partial = dir.path() / "m/file.bin.part";
};

// Sets both access and modification time to a fixed value, so that comparing ages does not hang on
// how fast the files were written. The assertion inside returns only from this helper; the calling
// test runs on with the failure recorded.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A marker is believed when it holds the digest, is not older than the target, and the target has
// the right length. Otherwise the file is hashed or rejected by its length, and the marker is
// rewritten on success and removed on failure.
TEST(InstalledCheck, MarkerIsTrustedOnlyWhileItMatchesAndIsFresh) {
  struct Case {
    const char* name;
    bool target_intact;           // else one byte changed, same length
    bool target_short = false;    // one byte missing
    std::optional<std::string> marker;  // none: no marker
    // The value is subtracted from the target's time, so 5 puts the marker five seconds before the
    // target and -5 five seconds after it.
    int marker_age = 0;           // seconds older (+) or newer (-) than the target
    bool installed;
    std::optional<std::string> marker_after;  // none: no marker afterwards
  };
  const std::string digest = component_testing::sha256_hex(component_testing::bytes_of(4096, 3));
  const std::string upper = base::text::to_ascii_uppercase(digest);
  // Rows with a changed byte that still count as installed show that no hash was taken, since a
  // hash would have caught the change. The upper-case row shows the reverse: the file is intact,
  // and the marker comes back in lower case, so it was hashed and written anew. The short file is
  // refused despite a fresh matching marker, which shows that the length is checked in any case.
  const Case cases[] = {
      {"no marker, intact", true, false, std::nullopt, 0, true, digest},
      {"no marker, changed", false, false, std::nullopt, 0, false, std::nullopt},
      {"fresh marker trusted without hashing", false, false, digest, -5, true, digest},
      {"same time as the target", false, false, digest, 0, true, digest},
      {"trailing line end and spaces", false, false, digest + "\n  ", -5, true, digest + "\n  "},
      {"upper-case marker is rehashed", true, false, upper, -5, true, digest},
      {"older marker is rehashed", false, false, digest, 5, false, std::nullopt},
      {"wrong length with a matching marker", true, true, digest, -5, false, std::nullopt},
      {"marker of another digest", false, false, std::string(64, 'a'), -5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no marker or target carries over.
    Installed f;
    std::string bytes = f.content;
    // Changes one bit and leaves the length at 4096, so the size alone cannot give the file away.
    if (!c.target_intact) bytes[100] ^= 1;
    if (c.target_short) bytes.pop_back();
    component_testing::write_file(f.target, bytes);
    // The time is set after writing, because writing would move it again. Target and marker share
    // the same nanoseconds, so the row with age 0 compares truly equal times.
    set_mtime(f.target, 1'700'000'000, 500);
    if (c.marker) {
      component_testing::write_file(f.marker, *c.marker);
      set_mtime(f.marker, 1'700'000'000 - c.marker_age, 500);
    }
    EXPECT_EQ(check_installed_artifact(f.target, f.artifact), c.installed);
    if (c.marker_after) {
      // A trusted marker is left untouched, which is why the row with a line end and spaces
      // expects them back exactly.
      EXPECT_EQ(component_testing::read_file(f.marker), *c.marker_after);
    } else {
      EXPECT_FALSE(fs::exists(f.marker));
    }
  }
}

// A backup without a target is the state between the two renames of a swap. The check first moves
// the backup back to the target's name, then hashes it, as there is no marker, and writes one.
TEST(InstalledCheck, ABackupLeftByAnInterruptedSwapIsPutBackFirst) {
  Installed f;
  component_testing::write_file(f.previous, f.content);
  // An unfinished download lying beside the backup must not be taken for the target.
  component_testing::write_file(f.partial, "half");
  EXPECT_TRUE(check_installed_artifact(f.target, f.artifact));
  EXPECT_EQ(component_testing::read_file(f.target), f.content);
  EXPECT_FALSE(fs::exists(f.previous));
  EXPECT_EQ(component_testing::read_file(f.marker), f.artifact.sha256);

  Installed folder;
  // A folder under the backup's name is not a saved file, so it is neither moved to the target's
  // place nor deleted.
  fs::create_directories(folder.previous);
  EXPECT_FALSE(check_installed_artifact(folder.target, folder.artifact));
  EXPECT_TRUE(fs::is_directory(folder.previous));
  EXPECT_FALSE(fs::exists(folder.target));
}

// The swap sets the old target aside as the backup, renames the new file into place, then drops
// the backup. The blocks below make it fail at either rename and check that the old content is
// still under the target's name.
TEST(InstallVerifiedFile, TheOldVersionStandsUntilTheNewOneDoes) {
  {
    Installed f;
    component_testing::write_file(f.target, "old");
    // A leftover from an earlier swap must neither block this one nor end up as the target.
    component_testing::write_file(f.previous, "stale backup");
    component_testing::write_file(f.partial, "new");
    ASSERT_TRUE(install_verified_file(f.partial, f.target));
    EXPECT_EQ(component_testing::read_file(f.target), "new");
    EXPECT_FALSE(fs::exists(f.previous));
    EXPECT_FALSE(fs::exists(f.partial));
  }
  {
    // The final rename fails: the old target is put back.
    Installed f;
    component_testing::write_file(f.target, "old");
    // No partial file was written, so the second rename finds nothing to move. By then the old
    // target has already been set aside and has to be brought back.
    EXPECT_EQ(install_verified_file(f.partial, f.target).error(),
              "не удалось установить компонент: No such file or directory (os error 2)");
    EXPECT_EQ(component_testing::read_file(f.target), "old");
    EXPECT_FALSE(fs::exists(f.previous));
  }
  {
    // The old target cannot be set aside: nothing changes.
    Installed f;
    component_testing::write_file(f.target, "old");
    component_testing::write_file(f.partial, "new");
    // Writing a file below the backup's name turns that name into a folder. A file cannot be
    // renamed onto a folder, so the swap stops at its first step, before the target has moved.
    component_testing::write_file(f.previous / "inside", "a folder in the backup's place");
    EXPECT_EQ(install_verified_file(f.partial, f.target).error(),
              "не удалось сохранить старый компонент: Is a directory (os error 21)");
    EXPECT_EQ(component_testing::read_file(f.target), "old");
    EXPECT_EQ(component_testing::read_file(f.partial), "new");
  }
  // Across file systems the rename fails with the partial file still in
  // place, where the system has a second one at hand.
  struct stat tmp {}, shm {};
  Installed f;
  // Different device numbers mean different file systems, which rename cannot cross. Where
  // /dev/shm is absent or on the same device, this part does not run.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(f.dir.path().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev) {
    // The process id keeps test runs going on at the same time from sharing one file.
    const fs::path away = fs::path("/dev/shm") / ("corvash-part-" + std::to_string(::getpid()));
    component_testing::write_file(f.target, "old");
    component_testing::write_file(away, "new");
    auto r = install_verified_file(away, f.target);
    EXPECT_EQ(r.error(), "не удалось установить компонент: Invalid cross-device link (os error 18)");
    EXPECT_EQ(component_testing::read_file(f.target), "old");
    EXPECT_EQ(component_testing::read_file(away), "new");
    // This file lies outside the temporary folder, so the test deletes it itself.
    fs::remove(away);
  }
}

TEST(ComponentStatusRows, LengthIsGivenWhetherIntactOrNot) {
  base::testing::TempDir root;
  const std::string a = component_testing::bytes_of(1000, 1);
  const std::string b = component_testing::bytes_of(2000, 2);
  std::vector<components::Component> list = {{"a", "A", {component_testing::artifact_for("x/a.bin", "a.bin", a)}},
                                             {"b", "B", {component_testing::artifact_for("x/b.bin", "b.bin", b)}}};
  component_testing::write_file(root.path() / "x/a.bin", a);
  // The second file is 500 bytes short of its 2000, so its row is not installed but still reports
  // the 1500 bytes found on disk.
  component_testing::write_file(root.path() / "x/b.bin", b.substr(0, 1500));
  auto rows = collect_component_status(root.path(), list);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<ComponentStatus>{{"a", "A", true, 1000}, {"b", "B", false, 1500}}));
  EXPECT_EQ(base::json::to_string(rows->at(0)), R"({"id":"a","title":"A","installed":true,"bytes":1000})");

  fs::remove(root.path() / "x/b.bin");
  // Only a backup is left for the second component. Asking for the status also puts it back, so
  // the row shows it installed at its full 2000 bytes.
  component_testing::write_file(root.path() / "x/b.bin.previous", b);
  EXPECT_EQ(collect_component_status(root.path(), list)->at(1), (ComponentStatus{"b", "B", true, 2000}));

  auto elsewhere = list[0];
  // Picks a system other than the one being built for, so that no artifact fits. The whole call
  // then fails; the component is not just listed as missing.
  elsewhere.artifacts[0].os = components::build_os() == components::ComponentOs::Windows
                                  ? components::ComponentOs::Linux
                                  : components::ComponentOs::Windows;
  EXPECT_EQ(collect_component_status(root.path(), {elsewhere}).error(),
            "no artifact for component a on this platform");
  // An empty list is a success with no rows.
  EXPECT_EQ(collect_component_status(root.path(), {})->size(), 0u);
}

// ---- the commands ----

// A models catalogue of two small files on the loopback server, in place of
// the built-in one.
class ComponentCommands : public ::testing::Test {
 protected:
  // The fixture's constructor has already run by the time this skips, so the files and server
  // exist even in a build that skips the tests.
  void SetUp() override {
#ifndef CORVASH_COMPONENT_TEST_SEAMS
    GTEST_SKIP() << "a Release build takes no test catalogue";
#endif
  }
  // The body runs after all members are initialized, so the key, contents and file path declared
  // further down are ready for use here.
  ComponentCommands() {
    component_testing::write_file(catalogue_file_,
                        component_testing::signed_catalogue(key_, {{"first", "Первый", {component_testing::artifact_for("models/one.bin", "one.bin", one_)}},
                                                         {"second", "Второй", {component_testing::artifact_for("models/two.bin", "two.bin", two_)}}}));
  }

  base::testing::TempDir data_;
  base::testing::TempDir files_;
  const components::SigningKey key_ = components::SigningKey::generate();
  // 3 MiB is the 3145728 bytes in the expected rows. The second file is only 1000 bytes, so the
  // two cannot be confused there.
  const std::string one_ = component_testing::bytes_of(3 * 1024 * 1024, 1);
  const std::string two_ = component_testing::bytes_of(1000, 2);
  const fs::path catalogue_file_ = files_.path() / "models.json";
  // Both variables take their values from members above, so they must stay below the path and the
  // key. The public half of the same key that signs the catalogue is what the commands check it
  // with.
  ScopedEnv catalogue_{"TAVILUNE_TEST_MODELS_CATALOG", catalogue_file_.string()};
  ScopedEnv key_env_{"TAVILUNE_TEST_COMPONENT_KEY", component_testing::public_key_text(key_)};
  component_testing::ArtifactServer server_;
  platform::shell::Shell shell_{component_testing::shell_in(data_.path())};
  // The fixture does not create this folder, which lets tests use its absence as proof that a
  // command wrote nothing there.
  const fs::path root_ = data_.path() / "components";

  // Turns rows or an error into one string, so every test compares the exact JSON, including the
  // order of keys and rows.
  std::string rows(const base::Result<std::vector<ComponentStatus>>& r) {
    return r ? base::json::to_string(*r) : "error: " + r.error();
  }
};

TEST_F(ComponentCommands, InstallFetchesWhatIsMissingAndSkipsWhatIsInstalled) {
  EXPECT_EQ(rows(components_status_body(shell_.handle())),
            R"([{"id":"first","title":"Первый","installed":false,"bytes":0},)"
            R"({"id":"second","title":"Второй","installed":false,"bytes":0}])");
  // Asking for the status of an empty installation must not create the components folder.
  EXPECT_FALSE(fs::exists(root_));

  // The first install gets the 404 and the next one the file, so the second run has just this
  // component left to fetch.
  server_.script("one.bin", {{404, ""}, {200, one_}});
  server_.serve_file("two.bin", two_);
  // The first fails, the second is still installed; the error names the first.
  EXPECT_EQ(rows(components_install_body(shell_.handle())),
            "error: Первый: HTTP status client error (404 Not Found) for url (" + server_.url("one.bin") + ")");
  EXPECT_EQ(rows(components_status_body(shell_.handle())),
            R"([{"id":"first","title":"Первый","installed":false,"bytes":0},)"
            R"({"id":"second","title":"Второй","installed":true,"bytes":1000}])");

  const std::string all = R"([{"id":"first","title":"Первый","installed":true,"bytes":3145728},)"
                          R"({"id":"second","title":"Второй","installed":true,"bytes":1000}])";
  EXPECT_EQ(rows(components_install_body(shell_.handle())), all);
  const auto requests = server_.requests().size();
  // Two requests for the first file, the 404 and the repeat, and one for the second, which was not
  // fetched again.
  EXPECT_EQ(requests, 3u);
  EXPECT_EQ(rows(components_install_body(shell_.handle())), all);
  // With everything in place, a further install returns the same rows without going to the server.
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(ComponentCommands, ASecondInstallWaitsForTheFirstAndReportsWhatItLeft) {
  server_.serve_file("one.bin", one_);
  server_.serve_file("two.bin", two_);
  // Holding the server keeps the first install in the middle of its download while the second one
  // starts.
  server_.hold();
  // Both results start as failures, so a thread that never stored its own would show up as "error:
  // not run".
  base::Result<std::vector<ComponentStatus>> first = base::fail("not run"), second = base::fail("not run");
  std::thread a([&] { first = components_install_body(shell_.handle()); });
  while (server_.requests().empty()) std::this_thread::sleep_for(1ms);
  // Started only once the server has seen a request, which means the first install is already past
  // its checks and downloading.
  std::thread b([&] { second = components_install_body(shell_.handle()); });
  std::this_thread::sleep_for(100ms);  // let the second call reach the lock
  // The release has to come before the joins, or both threads would wait on an answer that never
  // arrives.
  server_.release();
  a.join();
  b.join();
  const std::string all = R"([{"id":"first","title":"Первый","installed":true,"bytes":3145728},)"
                          R"({"id":"second","title":"Второй","installed":true,"bytes":1000}])";
  EXPECT_EQ(rows(first), all);
  // The second call gives the full rows, not an error about an install in progress.
  EXPECT_EQ(rows(second), all);
  // One request per file: the second call downloaded nothing.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ComponentCommands, ACatalogueThatFailsItsCheckEndsBothCommandsBeforeAnyFolderIsMade) {
  // Replaces the fixture's key for this test only. The catalogue itself is sound but signed with
  // the other key, so its signature cannot match.
  ScopedEnv other_key{"TAVILUNE_TEST_COMPONENT_KEY", component_testing::public_key_text(components::SigningKey::generate())};
  EXPECT_EQ(rows(components_status_body(shell_.handle())), "error: component manifest signature is invalid");
  EXPECT_EQ(rows(components_install_body(shell_.handle())), "error: component manifest signature is invalid");
  // Verification comes before any work on disk or over the network, so neither command leaves a
  // trace.
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace desktop
