// Mevane.exe as a player's machine runs it: copied into a fresh install
// folder beside a stand-in player, started like Explorer starts it, and
// judged by what the player received or by the dialog it shows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "windows/unique_handle.h"
#include "windows/win32.h"

namespace mevane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::wstring kDialogPrefix =
    L"Impossible de lancer Mévane. Extrayez le ZIP en entier et conservez le "
    L"dossier lecteur à côté de Mevane.exe.\n\n";
const std::wstring kMark = L"marqueur Mévane ü 中";
constexpr auto kTimeout = 30s;

// The system's text for an error code, as FormatMessageW gives it in US
// English, without the line break it ends in.
std::wstring SystemText(DWORD code) {
  wchar_t text[512];
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0x0409, text, 512, nullptr);
  while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r')) --length;
  return std::wstring(text, length);
}

fs::path OwnFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return fs::path(std::wstring(path, length)).parent_path();
}

fs::path TempRoot() {
  wchar_t temp[MAX_PATH * 4];
  DWORD length = ::GetTempPathW(MAX_PATH * 4, temp);
  wchar_t full[MAX_PATH * 4];
  length = ::GetLongPathNameW(std::wstring(temp, length).c_str(), full, MAX_PATH * 4);
  return fs::path(std::wstring(full, length)) /
         (L"mevane-e2e-" + std::to_wstring(::GetCurrentProcessId()));
}

// Polls `done` until it holds or the time is up.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = kTimeout) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

enum class PlayerFolder { kComplete, kWithoutSwf, kWithoutPlayer, kMissing, kFile };

struct Install {
  fs::path root;
  fs::path launcher;
  std::wstring folder() const { return (root / L"lecteur").wstring(); }
  std::wstring program() const { return folder() + L"\\ruffle.exe"; }
  std::wstring swf() const { return folder() + L"\\Mevane2015.swf"; }
};

Install MakeInstall(const fs::path& root, PlayerFolder layout,
                    const wchar_t* launcher_name = L"Mevane.exe") {
  Install install{root, root / launcher_name};
  fs::create_directories(root);
  fs::copy_file(OwnFolder() / L"Mevane.exe", install.launcher);
  const fs::path folder = install.folder();
  switch (layout) {
    case PlayerFolder::kMissing:
      break;
    case PlayerFolder::kFile:
      std::ofstream(folder) << "not a folder";
      break;
    case PlayerFolder::kComplete:
      fs::create_directory(folder);
      std::ofstream(folder / L"Mevane2015.swf") << "FWS";
      fs::copy_file(OwnFolder() / L"stand_in_player.exe", folder / L"ruffle.exe");
      break;
    case PlayerFolder::kWithoutSwf:
      fs::create_directory(folder);
      fs::copy_file(OwnFolder() / L"stand_in_player.exe", folder / L"ruffle.exe");
      break;
    case PlayerFolder::kWithoutPlayer:
      fs::create_directory(folder);
      std::ofstream(folder / L"Mevane2015.swf") << "FWS";
      break;
  }
  return install;
}

std::multimap<std::wstring, std::wstring> ReadReport(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                          bytes.size() / sizeof(wchar_t));
  std::multimap<std::wstring, std::wstring> report;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(L'\n', start);
    const std::wstring line = text.substr(start, end - start);
    const std::size_t equals = line.find(L'=');
    report.emplace(line.substr(0, equals), line.substr(equals + 1));
    start = end == std::wstring::npos ? text.size() : end + 1;
  }
  return report;
}

std::vector<std::wstring> All(const std::multimap<std::wstring, std::wstring>& report,
                              const std::wstring& key) {
  std::vector<std::wstring> values;
  for (auto [it, end] = report.equal_range(key); it != end; ++it) {
    values.push_back(it->second);
  }
  return values;
}

std::wstring One(const std::multimap<std::wstring, std::wstring>& report,
                 const std::wstring& key) {
  const auto values = All(report, key);
  return values.size() == 1 ? values.front() : L"<" + std::to_wstring(values.size()) + L" values>";
}

struct MessageBoxSeen {
  HWND window = nullptr;
  std::wstring caption;
  std::wstring text;
  std::vector<int> buttons;  // control ids of its visible buttons
};

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The message box that process `pid` shows, if any: a top-level window of
// the dialog class.
HWND FindMessageBox(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        wchar_t name[64];
        if (owner == s->pid && ::GetClassNameW(window, name, 64) > 0 &&
            std::wstring(name) == L"#32770") {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

MessageBoxSeen ReadMessageBox(HWND window) {
  MessageBoxSeen seen;
  seen.window = window;
  seen.caption = WindowText(window);
  seen.text = WindowText(::GetDlgItem(window, 0xFFFF));
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t name[64];
        // The dialog may keep unused buttons as hidden controls.
        if (::GetClassNameW(child, name, 64) > 0 && _wcsicmp(name, L"Button") == 0 &&
            ::IsWindowVisible(child)) {
          reinterpret_cast<MessageBoxSeen*>(data)->buttons.push_back(::GetDlgCtrlID(child));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  return seen;
}

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = TempRoot() / std::to_wstring(++counter_);
    fs::create_directories(base_);
    report_ = base_ / L"report.txt";
    release_name_ = L"mevane-e2e-release-" + std::to_wstring(::GetCurrentProcessId()) +
                    L"-" + std::to_wstring(counter_);
    release_.reset(::CreateEventW(nullptr, TRUE, FALSE, release_name_.c_str()));
    ASSERT_TRUE(release_);
    ::SetEnvironmentVariableW(L"MEVANE_TEST_REPORT", report_.c_str());
    ::SetEnvironmentVariableW(L"MEVANE_TEST_RELEASE", release_name_.c_str());
    ::SetEnvironmentVariableW(L"MEVANE_TEST_MARK", kMark.c_str());
  }

  void TearDown() override {
    ::SetEvent(release_.get());
    if (player_) ::WaitForSingleObject(player_.get(), 30'000);
    if (launcher_ && ::WaitForSingleObject(launcher_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(launcher_.get(), 99);
    }
    std::error_code ignored;
    fs::remove_all(TempRoot(), ignored);
  }

  // Starts the launcher with arguments of its own, in a folder of its own,
  // with an inheritable pipe as its standard handles: the player must get
  // none of that.
  void StartLauncher(const fs::path& launcher) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
    leak_probe_.reset(read);
    const KernelHandle write_end(write);
    ASSERT_TRUE(::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0));

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = write;
    std::wstring command_line =
        L"\"" + launcher.wstring() + L"\" \"un argument\" --autre C:\\x.swf";
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessW(launcher.c_str(), command_line.data(), nullptr,
                                 nullptr, TRUE, 0, nullptr, base_.c_str(),
                                 &startup, &info))
        << ::GetLastError();
    launcher_.reset(info.hProcess);
    ::CloseHandle(info.hThread);
    launcher_pid_ = info.dwProcessId;
  }

  DWORD WaitForLauncherExit() {
    if (::WaitForSingleObject(launcher_.get(), 30'000) != WAIT_OBJECT_0) return 999;
    DWORD code = 0;
    ::GetExitCodeProcess(launcher_.get(), &code);
    return code;
  }

  // Whether anyone but this test still holds the pipe's write end.
  bool PipeStillHeld() {
    DWORD available = 0;
    return ::PeekNamedPipe(leak_probe_.get(), nullptr, 0, nullptr, &available, nullptr) ||
           ::GetLastError() != ERROR_BROKEN_PIPE;
  }

  // Runs a complete start: the launcher must exit 0 while the player runs.
  std::multimap<std::wstring, std::wstring> ExpectStarted(const Install& install) {
    StartLauncher(install.launcher);
    if (HasFatalFailure()) return {};
    EXPECT_EQ(WaitForLauncherExit(), 0u);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(report_); })) << "the player did not run";
    auto report = ReadReport(report_);
    if (All(report, L"pid").size() != 1) {
      ADD_FAILURE() << "the player's report is incomplete";
      return report;
    }
    const DWORD pid = static_cast<DWORD>(std::stoul(One(report, L"pid")));
    player_.reset(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    EXPECT_TRUE(player_);
    EXPECT_EQ(::WaitForSingleObject(player_.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the player should still run after the launcher has ended";
    return report;
  }

  // Reads the failure dialog, closes it with OK and checks exit code 1.
  MessageBoxSeen ExpectFailureDialog(const Install& install) {
    StartLauncher(install.launcher);
    if (HasFatalFailure()) return {};
    HWND window = nullptr;
    EXPECT_TRUE(WaitFor([&] {
      window = FindMessageBox(launcher_pid_);
      return window != nullptr || ::WaitForSingleObject(launcher_.get(), 0) == WAIT_OBJECT_0;
    }));
    if (window == nullptr) {
      ADD_FAILURE() << "no dialog; the launcher ended with " << WaitForLauncherExit();
      return {};
    }
    // The window exists before its controls are set up; it is shown after.
    EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(window) != FALSE; }, 10s));
    const MessageBoxSeen seen = ReadMessageBox(window);
    EXPECT_EQ(::WaitForSingleObject(launcher_.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the launcher must wait for the dialog to be closed";
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(WaitForLauncherExit(), 1u);
    EXPECT_FALSE(fs::exists(report_)) << "no player may run after a failure";
    return seen;
  }

  static inline int counter_ = 0;
  fs::path base_;
  fs::path report_;
  std::wstring release_name_;
  KernelHandle release_;
  KernelHandle launcher_;
  DWORD launcher_pid_ = 0;
  KernelHandle player_;
  KernelHandle leak_probe_;
};

std::wstring QuotedIfSpaced(const std::wstring& path) {
  return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

struct StartCase {
  const wchar_t* install_folder;
  PlayerFolder layout;
  const wchar_t* launcher_name;
};

class SuccessfulStart : public LauncherTest,
                        public testing::WithParamInterface<StartCase> {};

TEST_P(SuccessfulStart, PlayerGetsExactlyItsCommandLineFolderAndNullHandles) {
  const StartCase& c = GetParam();
  const Install install = MakeInstall(base_ / c.install_folder, c.layout, c.launcher_name);
  const auto report = ExpectStarted(install);
  if (HasFailure()) return;

  EXPECT_EQ(All(report, L"arg"),
            (std::vector<std::wstring>{install.program(), L"--no-gui", install.swf()}));
  EXPECT_EQ(One(report, L"commandline"),
            QuotedIfSpaced(install.program()) + L" --no-gui " + QuotedIfSpaced(install.swf()));
  EXPECT_EQ(One(report, L"cwd"), install.folder());
  EXPECT_EQ(One(report, L"mark"), kMark);
  EXPECT_EQ(One(report, L"stdin"), L"null");
  EXPECT_EQ(One(report, L"stdout"), L"null");
  EXPECT_EQ(One(report, L"stderr"), L"null");
  EXPECT_FALSE(PipeStillHeld()) << "the player inherited a handle of the launcher's";
}

INSTANTIATE_TEST_SUITE_P(
    Installs, SuccessfulStart,
    testing::Values(StartCase{L"Jeux", PlayerFolder::kComplete, L"Mevane.exe"},
                    StartCase{L"Mes Jeux\\Mévane été à Noël", PlayerFolder::kComplete,
                              L"Mevane.exe"},
                    StartCase{L"Sans SWF", PlayerFolder::kWithoutSwf, L"Mevane.exe"},
                    StartCase{L"Renomme", PlayerFolder::kComplete, L"Jouer à Mévane.exe"}));

struct FailureCase {
  const char* name;
  PlayerFolder layout;
  const wchar_t* operation;  // "chdir" names the folder, "fork/exec" the program
  bool file_not_found;       // whether the reason is the system's "file not found"
};

class FailedStart : public LauncherTest,
                    public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedStart, ShowsOneFrenchDialogWithTheReasonAndExitsOne) {
  const FailureCase& c = GetParam();
  const Install install = MakeInstall(base_ / L"Mes Jeux", c.layout);
  const MessageBoxSeen seen = ExpectFailureDialog(install);
  if (seen.window == nullptr) return;

  EXPECT_EQ(seen.caption, L"Mévane");
  EXPECT_EQ(seen.buttons, std::vector<int>{IDOK});
  const std::wstring subject =
      std::wstring(c.operation) == L"chdir" ? install.folder() : install.program();
  const std::wstring start = kDialogPrefix + c.operation + L" " + subject + L": ";
  if (c.file_not_found) {
    EXPECT_EQ(seen.text, start + SystemText(ERROR_FILE_NOT_FOUND));
  } else {
    ASSERT_EQ(seen.text.substr(0, start.size()), start);
    const std::wstring reason = seen.text.substr(start.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find_first_of(L"\r\n"), std::wstring::npos) << "reason: " << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installs, FailedStart,
    testing::Values(FailureCase{"PlayerFolderMissing", PlayerFolder::kMissing, L"chdir", true},
                    FailureCase{"PlayerMissing", PlayerFolder::kWithoutPlayer, L"fork/exec", true},
                    FailureCase{"PlayerFolderIsAFile", PlayerFolder::kFile, L"fork/exec", false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mevane
