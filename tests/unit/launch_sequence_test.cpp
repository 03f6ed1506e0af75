/*
 * Tests RunLauncher against a fake Platform that logs each call name in order and returns preset
 * results. The success case checks the call order and that the player program, its arguments and
 * its working folder are all formed in the lecteur folder beside the launcher path. The failure
 * cases check that a failed start or a failed launcher lookup ends in ShowLaunchFailure and exit
 * code 1. That call gets a fixed caption and style, and a text made of the fixed prefix joined to
 * the reason by a blank line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sequence/launch_sequence.h"

namespace mevane {
namespace {

// Records every call in order and answers as told.
class FakePlatform final : public Platform {
 public:
  // LocateLauncher returns this value; a test replaces it with std::unexpected to make the lookup
  // fail.
  std::expected<std::wstring, LaunchError> launcher_path =
      L"D:\\Jeux\\Mevane.exe";
  // Left empty, StartPlayer reports success; set it to make the start fail with that error.
  std::optional<LaunchError> start_error;

  // Call names in order, compared whole to prove which steps ran and which were skipped.
  std::vector<std::string> calls;
  std::wstring program;
  std::vector<std::wstring> arguments;
  std::wstring working_folder;
  std::wstring caption;
  std::wstring text;
  std::uint32_t style = 0;

  void PrepareErrorMode() override { calls.push_back("PrepareErrorMode"); }
  std::expected<std::wstring, LaunchError> LocateLauncher() override {
    calls.push_back("LocateLauncher");
    return launcher_path;
  }
  std::optional<LaunchError> StartPlayer(
      const std::wstring& p, const std::vector<std::wstring>& a,
      const std::wstring& w) override {
    calls.push_back("StartPlayer");
    program = p;
    arguments = a;
    working_folder = w;
    return start_error;
  }
  void ShowLaunchFailure(const std::wstring& c, const std::wstring& t,
                         std::uint32_t s) override {
    calls.push_back("ShowLaunchFailure");
    caption = c;
    text = t;
    style = s;
  }
};

const std::wstring kPrefix =
    L"Impossible de lancer Mévane. Extrayez le ZIP en entier et conservez le "
    L"dossier lecteur à côté de Mevane.exe.";

TEST(RunLauncher, StartsThePlayerAndExitsZero) {
  FakePlatform platform;
  EXPECT_EQ(RunLauncher(platform), 0);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{
                                "PrepareErrorMode", "LocateLauncher",
                                "StartPlayer"}));
  EXPECT_EQ(platform.program, L"D:\\Jeux\\lecteur\\ruffle.exe");
  EXPECT_EQ(platform.arguments,
            (std::vector<std::wstring>{L"--no-gui",
                                       L"D:\\Jeux\\lecteur\\Mevane2015.swf"}));
  EXPECT_EQ(platform.working_folder, L"D:\\Jeux\\lecteur");
}

TEST(RunLauncher, FailedStartShowsTheReasonAndExitsOne) {
  FakePlatform platform;
  platform.start_error =
      LaunchError{L"chdir D:\\Jeux\\lecteur: Le fichier spécifié est introuvable."};
  EXPECT_EQ(RunLauncher(platform), 1);
  EXPECT_EQ(platform.calls.back(), "ShowLaunchFailure");
  EXPECT_EQ(platform.caption, L"Mévane");
  EXPECT_EQ(platform.style, 0x10u);
  // Prefix, then two line breaks, then the start error's description unchanged.
  EXPECT_EQ(platform.text,
            kPrefix + L"\n\nchdir D:\\Jeux\\lecteur: Le fichier spécifié est "
                      L"introuvable.");
}

TEST(RunLauncher, FailedLookupTriesNoStart) {
  FakePlatform platform;
  // With the lookup failing there is no path to start from, so the expected log stops before
  // StartPlayer.
  platform.launcher_path = std::unexpected(LaunchError{L"Access is denied."});
  EXPECT_EQ(RunLauncher(platform), 1);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{
                                "PrepareErrorMode", "LocateLauncher",
                                "ShowLaunchFailure"}));
  EXPECT_EQ(platform.text, kPrefix + L"\n\nAccess is denied.");
  EXPECT_EQ(platform.caption, L"Mévane");
  EXPECT_EQ(platform.style, 0x10u);
}

}  // namespace
}  // namespace mevane
