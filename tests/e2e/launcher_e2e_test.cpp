// Mevane.exe as a player's machine runs it: copied into a fresh install
// folder beside a stand-in player, started like Explorer starts it, and
// judged by what the player received or by the dialog it shows.

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install.h"
#include "message_box.h"
#include "scratch_folder.h"
#include "wait_for.h"
#include "windows/unique_handle.h"
#include "windows/win32.h"

namespace mevane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::wstring kMark = L"marqueur Mévane ü 中";
constexpr auto kTimeout = 30s;

using Report = std::multimap<std::wstring, std::wstring>;

// The player's report once it can be read whole: the file opens, is read
// to its end, and its last line (the player writes pid= last) ends with a
// newline; nullopt until then. The player renames its report into place,
// and while the handle of that rename is open the file may not open here
// (a sharing violation), so a report seen to exist is not yet one to read.
std::optional<Report> ReadReport(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                          bytes.size() / sizeof(wchar_t));
  const std::size_t last = text.rfind(L'\n', text.empty() ? 0 : text.size() - 2);
  if (text.empty() || text.back() != L'\n' ||
      text.compare(last == std::wstring::npos ? 0 : last + 1, 4, L"pid=") != 0) {
    return std::nullopt;
  }
  Report report;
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

std::vector<std::wstring> All(const Report& report,
                              const std::wstring& key) {
  std::vector<std::wstring> values;
  for (auto [it, end] = report.equal_range(key); it != end; ++it) {
    values.push_back(it->second);
  }
  return values;
}

std::wstring One(const Report& report,
                 const std::wstring& key) {
  const auto values = All(report, key);
  return values.size() == 1 ? values.front() : L"<" + std::to_wstring(values.size()) + L" values>";
}

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path();
    report_ = base_ / L"report.txt";
    // Named after this test's own folder: a player left running by a run
    // that was killed cannot be holding an event of this name.
    release_name_ = L"mevane-e2e-release-" + scratch_.name();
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
      ::WaitForSingleObject(launcher_.get(), 30'000);
    }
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
  Report ExpectStarted(const Install& install) {
    StartLauncher(install.launcher);
    if (HasFatalFailure()) return {};
    EXPECT_EQ(WaitForLauncherExit(), 0u);
    std::optional<Report> whole;
    const bool read = WaitFor([&] { return (whole = ReadReport(report_)).has_value(); }, kTimeout);
    if (!read) {
      ADD_FAILURE() << (fs::exists(report_) ? "the player's report never became whole"
                                            : "the player did not run");
      return {};
    }
    Report report = std::move(*whole);
    if (All(report, L"pid").size() != 1) {
      ADD_FAILURE() << "the player's report holds more than one pid= line";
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
    const MessageBoxSeen seen = AwaitMessageBox(launcher_.get(), launcher_pid_, kTimeout);
    if (seen.window == nullptr) {
      ADD_FAILURE() << "no dialog; the launcher ended with " << WaitForLauncherExit();
      return {};
    }
    EXPECT_EQ(::WaitForSingleObject(launcher_.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the launcher must wait for the dialog to be closed";
    PressOk(seen);
    EXPECT_EQ(WaitForLauncherExit(), 1u);
    EXPECT_FALSE(fs::exists(report_)) << "no player may run after a failure";
    return seen;
  }

  // Declared first, so that it goes last, once every process has ended.
  ScratchFolder scratch_{L"mevane-e2e"};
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

  // The start-up record carries the standard handles and nothing else: a
  // show setting would open the game hidden, other bits change the cursor.
  EXPECT_EQ(One(report, L"startup.flags"), L"0x100")
      << "show setting " << One(report, L"startup.show");
  EXPECT_EQ(One(report, L"startup.handles"), L"same")
      << "GetStdHandle differs from the start-up record";
  EXPECT_EQ(One(report, L"distinct"), L"yes") << "two standard handles are one";
  // Each handle works in its own direction only; a copy without access
  // rights, or a handle opened the other way, fails its first use.
  EXPECT_EQ(One(report, L"stdin.read"), L"ok 0") << "standard input should read as empty";
  EXPECT_TRUE(One(report, L"stdin.write").starts_with(L"error "))
      << "standard input should not be writable: " << One(report, L"stdin.write");
  for (const wchar_t* name : {L"stdout", L"stderr"}) {
    const std::wstring handle = name;
    EXPECT_EQ(One(report, handle + L".write"), L"ok 5") << handle << " should take every byte";
    EXPECT_TRUE(One(report, handle + L".read").starts_with(L"error "))
        << handle << " should not be readable: " << One(report, handle + L".read");
  }

  // Windows passes the error mode on to the player; Wine does not, so
  // there it cannot be seen and is only reported.
  const std::wstring mode_text = One(report, L"error_mode");
  const unsigned long mode = std::wcstoul(mode_text.c_str(), nullptr, 16);
  if (One(report, L"wine") == L"yes") {
    std::cout << "note: under Wine, which does not pass the error mode on to a child, the "
                 "player's error mode is "
              << "0x" << std::hex << mode << std::dec << " and is not checked\n";
  } else {
    EXPECT_EQ(mode & 0x8003ul, 0x8003ul) << "the player's error mode is " << mode_text;
  }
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
  const std::wstring start = kFailureTextPrefix + c.operation + L" " + subject + L": ";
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
