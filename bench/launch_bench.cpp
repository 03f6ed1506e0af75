// Times what a player feels after a double-click:
//   a  the player started directly, until it runs
//   b  Mevane.exe starting it, until it runs
//   c  cmd.exe /c on a batch file that uses "start", until it runs
//   d  the whole life of an empty GUI program of the same toolchain
//   e  the whole life of Mevane.exe
// "Until it runs" ends when the stand-in player sets a named event, its
// first act. Each round runs every variant once, in an order that rotates
// from round to round, after warm-up rounds that are not counted; all
// processes of one run have ended before the next starts.
//   launch_bench.exe [ROUNDS]

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/unique_handle.h"
#include "windows/win32.h"

namespace {

namespace fs = std::filesystem;
using mevane::KernelHandle;

constexpr int kWarmUpRounds = 5;

fs::path OwnFolder() {
  wchar_t path[4096];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, 4096);
  return fs::path(std::wstring(path, length)).parent_path();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "launch_bench: %s (error %lu)\n", what, ::GetLastError());
  std::exit(1);
}

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / frequency;  // ms
}

KernelHandle Start(const fs::path& program, std::wstring command_line,
                   const fs::path& folder) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, folder.c_str(), &startup, &info)) {
    Fail("CreateProcessW");
  }
  ::CloseHandle(info.hThread);
  return KernelHandle(info.hProcess);
}

struct Variant {
  const char* label;
  fs::path program;
  std::wstring command_line;
  fs::path folder;
  bool until_player_runs;  // else: until the process ends
  std::vector<double> times;
};

double Percentile(std::vector<double> times, double fraction) {
  std::sort(times.begin(), times.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1) + 0.5);
  return times[rank];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const fs::path bin = OwnFolder();

  // An install folder, and a batch file that does the launcher's job.
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const fs::path install = fs::path(temp) / (L"mevane-bench-" + std::to_wstring(::GetCurrentProcessId()));
  const fs::path player_folder = install / L"lecteur";
  fs::create_directories(player_folder);
  fs::copy_file(bin / L"Mevane.exe", install / L"Mevane.exe");
  fs::copy_file(bin / L"signal_player.exe", player_folder / L"ruffle.exe");
  std::ofstream(player_folder / L"Mevane2015.swf") << "FWS";
  std::ofstream(install / L"Mevane.bat")
      << "@echo off\r\nstart \"\" /D \"%~dp0lecteur\" \"%~dp0lecteur\\ruffle.exe\" --no-gui "
         "\"%~dp0lecteur\\Mevane2015.swf\"\r\n";

  // Every process started from here on is in this job, so that a run can
  // wait until all of the previous one's have gone.
  const KernelHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job || !::AssignProcessToJobObject(job.get(), ::GetCurrentProcess())) Fail("job");
  const std::wstring event_name = L"mevane-bench-" + std::to_wstring(::GetCurrentProcessId());
  const KernelHandle player_runs(::CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
  if (!player_runs) Fail("CreateEventW");
  ::SetEnvironmentVariableW(L"MEVANE_BENCH_EVENT", event_name.c_str());

  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  const fs::path cmd = fs::path(system) / L"cmd.exe";
  const fs::path player = player_folder / L"ruffle.exe";
  const fs::path swf = player_folder / L"Mevane2015.swf";
  const auto quoted = [](const fs::path& p) { return L"\"" + p.wstring() + L"\""; };

  std::array<Variant, 5> variants = {{
      {"a  player started directly", player,
       quoted(player) + L" --no-gui " + quoted(swf), player_folder, true, {}},
      {"b  Mevane.exe starting it", install / L"Mevane.exe",
       quoted(install / L"Mevane.exe"), install, true, {}},
      {"c  cmd.exe /c start (batch)", cmd,
       L"cmd.exe /c \"" + quoted(install / L"Mevane.bat") + L"\"", install, true, {}},
      {"d  empty GUI program, whole life", bin / L"empty_gui.exe",
       quoted(bin / L"empty_gui.exe"), install, false, {}},
      {"e  Mevane.exe, whole life", install / L"Mevane.exe",
       quoted(install / L"Mevane.exe"), install, false, {}},
  }};

  const auto run = [&](Variant& variant, bool counted) {
    const double start = Now();
    const KernelHandle process = Start(variant.program, variant.command_line, variant.folder);
    const HANDLE awaited = variant.until_player_runs ? player_runs.get() : process.get();
    if (::WaitForSingleObject(awaited, 30'000) != WAIT_OBJECT_0) Fail(variant.label);
    const double elapsed = Now() - start;
    if (counted) variant.times.push_back(elapsed);
    // Drain: the player of a whole-life run, then every process of the job.
    if (variant.program.filename() == L"Mevane.exe" && !variant.until_player_runs &&
        ::WaitForSingleObject(player_runs.get(), 30'000) != WAIT_OBJECT_0) {
      Fail("player of a whole-life run");
    }
    for (;;) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
      if (!::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation,
                                       &accounting, sizeof(accounting), nullptr)) {
        Fail("QueryInformationJobObject");
      }
      if (accounting.ActiveProcesses <= 1) break;
      ::Sleep(1);
    }
  };

  for (int round = 0; round < kWarmUpRounds + rounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      run(variants[(i + static_cast<std::size_t>(round)) % variants.size()],
          round >= kWarmUpRounds);
    }
  }

  std::printf("%d rounds after %d warm-up rounds, times in ms\n", rounds, kWarmUpRounds);
  std::printf("%-36s %10s %10s\n", "variant", "median", "p95");
  std::array<double, 5> median{};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    median[i] = Percentile(variants[i].times, 0.5);
    std::printf("%-36s %10.2f %10.2f\n", variants[i].label, median[i],
                Percentile(variants[i].times, 0.95));
  }
  const auto size = fs::file_size(install / L"Mevane.exe");
  std::printf("Mevane.exe size: %llu bytes\n", static_cast<unsigned long long>(size));
  const double a = median[0], b = median[1], c = median[2], d = median[3], e = median[4];
  std::printf("overhead=%.2f vs_batch=%.2f lifetime=%.2f size=%llu\n", (b - a) / d, b / c,
              e / d, static_cast<unsigned long long>(size));

  std::error_code ignored;
  fs::remove_all(install, ignored);
  return 0;
}
