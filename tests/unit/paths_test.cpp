/*
 * Checks how the player's paths are formed from the launcher path and how NormalizePath rewrites a
 * path. PlanPlayerLaunch is expected to normalize the launcher's folder, add lecteur to it, and
 * place ruffle.exe and Mevane2015.swf inside.
 */
#include <gtest/gtest.h>

#include "sequence/launch_sequence.h"
#include "sequence/paths.h"

namespace mevane {
namespace {

struct LayoutCase {
  const wchar_t* launcher;
  const wchar_t* player_folder;
};

// Each launcher path, and the player folder that all else is formed in.
const LayoutCase kLayoutCases[] = {
    {L"D:\\Jeux\\Mevane.exe", L"D:\\Jeux\\lecteur"},
    {L"C:\\Mevane.exe", L"C:\\lecteur"},
    {L"C:\\Program Files\\Mévane\\Autre nom.exe",
     L"C:\\Program Files\\Mévane\\lecteur"},
    {L"\\\\srv\\share\\Jeux\\Mevane.exe", L"\\\\srv\\share\\Jeux\\lecteur"},
    {L"\\\\srv\\share\\Mevane.exe", L"\\\\srv\\share\\lecteur"},
    {L"//srv/share/Mevane.exe", L"\\\\srv\\share\\lecteur"},
    {L"C:/Jeux/Mevane/Mevane.exe", L"C:\\Jeux\\Mevane\\lecteur"},
    {L"C:\\\\Jeux\\\\\\Mevane.exe", L"C:\\Jeux\\lecteur"},
    {L"C:\\\\Mevane.exe", L"C:\\lecteur"},
    {L"C:\\Jeux\\.\\Mevane\\.\\Mevane.exe", L"C:\\Jeux\\Mevane\\lecteur"},
    {L"C:\\Jeux\\Autre\\..\\Mevane.exe", L"C:\\Jeux\\lecteur"},
    {L"C:\\..\\..\\Mevane.exe", L"C:\\lecteur"},
    {L"\\\\srv\\share\\..\\Mevane.exe", L"\\\\srv\\share\\lecteur"},
    {L"\\\\?\\C:\\Jeux\\Mevane.exe", L"\\\\?\\C:\\Jeux\\lecteur"},
    {L"\\\\?\\C:\\Mevane.exe", L"\\\\?\\C:\\lecteur"},
    {L"\\\\?\\UNC\\srv\\share\\Mevane.exe", L"\\\\?\\UNC\\srv\\share\\lecteur"},
};

TEST(PlanPlayerLaunch, FormsPlayerPathsBesideTheLauncher) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(testing::Message() << "launcher " << std::wstring(c.launcher));
    const std::wstring folder = c.player_folder;
    const PlayerLaunch launch = PlanPlayerLaunch(c.launcher);
    EXPECT_EQ(launch.program, folder + L"\\ruffle.exe");
    EXPECT_EQ(launch.arguments,
              (std::vector<std::wstring>{L"--no-gui",
                                         folder + L"\\Mevane2015.swf"}));
    EXPECT_EQ(launch.working_folder, folder);
  }
}

TEST(NormalizePath, KeepsRootsAndVolumes) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\", L"C:\\"},
      {L"C:/", L"C:\\"},
      {L"C:\\Jeux\\", L"C:\\Jeux"},
      {L"C:\\Jeux\\..", L"C:\\"},
      {L"\\\\srv\\share\\", L"\\\\srv\\share\\"},
      {L"\\\\srv\\share", L"\\\\srv\\share"},
      {L"\\\\srv\\share\\a\\..\\..\\b", L"\\\\srv\\share\\b"},
      {L"a\\..\\..\\b", L"..\\b"},
      {L"a\\..", L"."},
      {L"//srv///share/x", L"\\\\srv\\share\\x"},
      {L"a\\..\\C:x", L".\\C:x"},
      {L"C:..\\x", L"C:..\\x"},
  };
  for (const auto& [path, normal] : cases) {
    EXPECT_EQ(NormalizePath(path), normal) << std::wstring(path);
  }
}

}  // namespace
}  // namespace mevane
