// Times what a player feels after a double-click:
//   a  the player started directly, until it runs
//   b  a bare launcher starting it, until it runs
//   c  Mevane.exe starting it, until it runs
//   d  cmd.exe /c on a batch file that uses "start", until it runs
//   e  the whole life of an empty GUI program of the same toolchain
//   f  the whole life of the bare launcher
//   g  the whole life of Mevane.exe
// "Until it runs" ends when the stand-in player sets a named event, its
// first act. The bare launcher (bare_launcher.cpp) does only what no
// launcher can do without, so it is the yardstick for Mevane.exe. Each
// round runs every variant once, in an order that rotates from round to
// round, after warm-up rounds that are not counted; all processes of one
// run have ended before the next starts.
//   launch_bench.exe [ROUNDS [SAMPLES_FILE]]
// With SAMPLES_FILE, also writes every timed run there, one "variant round
// ms" a line, to look at how the times spread.
// Prints each variant's minimum, median and 95th percentile, and a closing
// line of ratios taken from the minima (see the README for why).
// A run that fails ends the benchmark: it says on standard error which
// variant failed and why, removes its install folder, and exits with 1.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "message_box.h"
#include "scratch_folder.h"
#include "windows/unique_handle.h"
#include "windows/win32.h"

namespace {

namespace fs = std::filesystem;
using mevane::KernelHandle;

constexpr int kWarmUpRounds = 5;
constexpr DWORD kTimeoutMs = 30'000;

fs::path OwnFolder() {
  wchar_t path[4096];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, 4096);
  return fs::path(std::wstring(path, length)).parent_path();
}

// Why a run could not be timed, said in full by main.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (const wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

[[noreturn]] void FailWithLastError(const std::string& what) {
  const DWORD error = ::GetLastError();
  throw BenchFailure(what + ": error " + std::to_string(error) + ", " +
                     Narrow(mevane::SystemText(error)));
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

// A job that this process and everything it starts belong to, so that a
// run can wait until all of the previous one's processes have gone. On the
// way out, however that comes, it ends the ones still running (a launcher
// showing its failure dialog, say), so that their files can be removed.
class Job {
 public:
  Job() : job_(::CreateJobObjectW(nullptr, nullptr)) {
    if (!job_ || !::AssignProcessToJobObject(job_.get(), ::GetCurrentProcess())) {
      FailWithLastError("cannot set up the job object");
    }
  }
  ~Job() {
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[63];
    } ids = {};
    if (::QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, &ids, sizeof(ids),
                                    nullptr)) {
      for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        const auto pid = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        if (pid == ::GetCurrentProcessId()) continue;
        const KernelHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
        if (process) ::TerminateProcess(process.get(), 1);
      }
    }
    for (int i = 0; i < 3000; ++i) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
      if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation,
                                       &accounting, sizeof(accounting), nullptr) ||
          accounting.ActiveProcesses <= 1) {
        break;
      }
      ::Sleep(1);
    }
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  DWORD ActiveProcesses() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation,
                                     &accounting, sizeof(accounting), nullptr)) {
      FailWithLastError("cannot query the job object");
    }
    return accounting.ActiveProcesses;
  }

 private:
  KernelHandle job_;
};

KernelHandle Start(const fs::path& program, std::wstring command_line,
                   const fs::path& folder) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, folder.c_str(), &startup, &info)) {
    FailWithLastError("cannot start " + Narrow(program.wstring()));
  }
  ::CloseHandle(info.hThread);
  return KernelHandle(info.hProcess);
}

DWORD ExitCode(HANDLE process) {
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

struct Variant {
  const char* label;
  fs::path program;
  std::wstring command_line;
  fs::path folder;
  bool until_player_runs;  // else: until the process ends
  bool starts_player;      // a launcher, whose player must run too
  std::vector<double> times;
};

double Percentile(std::vector<double> times, double fraction) {
  std::sort(times.begin(), times.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1) + 0.5);
  return times[rank];
}

// Waits for the stand-in player's signal after starting `process`: a
// process that ends with a code other than 0 before it comes has failed
// (a launcher that shows its dialog, say, ends with 1 once it is closed).
void AwaitPlayer(HANDLE player_runs, HANDLE process) {
  const double deadline = Now() + kTimeoutMs;
  const HANDLE both[] = {player_runs, process};
  bool process_running = true;
  for (;;) {
    const double left = deadline - Now();
    if (left <= 0) throw BenchFailure("the player did not run within 30 s");
    const DWORD waited = ::WaitForMultipleObjects(process_running ? 2 : 1, both, FALSE,
                                                  static_cast<DWORD>(left) + 1);
    if (waited == WAIT_OBJECT_0) return;
    if (waited == WAIT_OBJECT_0 + 1) {
      process_running = false;
      if (const DWORD code = ExitCode(process); code != 0) {
        throw BenchFailure("it ended with exit code " + std::to_string(code) +
                           " before the player ran");
      }
    } else if (waited == WAIT_FAILED) {
      FailWithLastError("cannot wait for the player");
    }
  }
}

// Times one run of `variant`, and returns once all its processes have ended.
double TimeRun(const Variant& variant, HANDLE player_runs, const Job& job) {
  const double start = Now();
  const KernelHandle process = Start(variant.program, variant.command_line, variant.folder);
  double elapsed = 0;
  if (variant.until_player_runs) {
    AwaitPlayer(player_runs, process.get());
    elapsed = Now() - start;
  } else {
    if (::WaitForSingleObject(process.get(), kTimeoutMs) != WAIT_OBJECT_0) {
      throw BenchFailure("it did not end within 30 s");
    }
    elapsed = Now() - start;
    if (const DWORD code = ExitCode(process.get()); code != 0) {
      throw BenchFailure("it ended with exit code " + std::to_string(code));
    }
    // A launcher's player runs on: wait for it too.
    if (variant.starts_player &&
        ::WaitForSingleObject(player_runs, kTimeoutMs) != WAIT_OBJECT_0) {
      throw BenchFailure("its player did not run within 30 s");
    }
  }
  while (job.ActiveProcesses() > 1) ::Sleep(1);
  return elapsed;
}

int RunBench(int rounds, const char* samples_file) {
  const fs::path bin = OwnFolder();

  // An install folder of this run's own, and a batch file that does the
  // launcher's job. Declared first, so that it goes last, once the job
  // below has ended every process that could hold a file in it.
  const mevane::ScratchFolder scratch(L"mevane-bench");
  const fs::path install = scratch.path();
  const fs::path player_folder = install / L"lecteur";
  fs::create_directories(player_folder);
  fs::copy_file(bin / L"Mevane.exe", install / L"Mevane.exe");
  fs::copy_file(bin / L"bare_launcher.exe", install / L"bare_launcher.exe");
  fs::copy_file(bin / L"signal_player.exe", player_folder / L"ruffle.exe");
  std::ofstream(player_folder / L"Mevane2015.swf") << "FWS";
  std::ofstream(install / L"Mevane.bat")
      << "@echo off\r\nstart \"\" /D \"%~dp0lecteur\" \"%~dp0lecteur\\ruffle.exe\" --no-gui "
         "\"%~dp0lecteur\\Mevane2015.swf\"\r\n";

  const Job job;
  // Named after the folder: no process of an earlier run can hold it.
  const std::wstring event_name = scratch.name();
  const KernelHandle player_runs(::CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
  if (!player_runs) FailWithLastError("cannot create the player's event");
  ::SetEnvironmentVariableW(L"MEVANE_BENCH_EVENT", event_name.c_str());

  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  const fs::path cmd = fs::path(system) / L"cmd.exe";
  const fs::path player = player_folder / L"ruffle.exe";
  const fs::path swf = player_folder / L"Mevane2015.swf";
  const fs::path mevane = install / L"Mevane.exe";
  const fs::path bare = install / L"bare_launcher.exe";
  const auto quoted = [](const fs::path& p) { return L"\"" + p.wstring() + L"\""; };

  enum { kPlayer, kBare, kMevane, kBatch, kEmptyLife, kBareLife, kMevaneLife, kCount };
  std::array<Variant, kCount> variants = {{
      {"a  player started directly", player, quoted(player) + L" --no-gui " + quoted(swf),
       player_folder, true, false, {}},
      {"b  bare launcher starting it", bare, quoted(bare), install, true, true, {}},
      {"c  Mevane.exe starting it", mevane, quoted(mevane), install, true, true, {}},
      {"d  cmd.exe /c start (batch)", cmd,
       L"cmd.exe /c \"" + quoted(install / L"Mevane.bat") + L"\"", install, true, true, {}},
      {"e  empty GUI program, whole life", bin / L"empty_gui.exe",
       quoted(bin / L"empty_gui.exe"), install, false, false, {}},
      {"f  bare launcher, whole life", bare, quoted(bare), install, false, true, {}},
      {"g  Mevane.exe, whole life", mevane, quoted(mevane), install, false, true, {}},
  }};

  for (int round = 0; round < kWarmUpRounds + rounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      Variant& variant = variants[(i + static_cast<std::size_t>(round)) % variants.size()];
      try {
        const double elapsed = TimeRun(variant, player_runs.get(), job);
        if (round >= kWarmUpRounds) variant.times.push_back(elapsed);
      } catch (const BenchFailure& failure) {
        // The labels read "x  what it is".
        const std::string label = variant.label;
        throw BenchFailure("variant " + label.substr(0, 1) + " (" + label.substr(3) +
                           "), round " + std::to_string(round + 1) + ": " + failure.what());
      }
    }
  }

  std::printf("%d rounds after %d warm-up rounds, times in ms\n", rounds, kWarmUpRounds);
  std::printf("%-34s %5s %8s %8s %8s\n", "variant", "n", "min", "median", "p95");
  std::array<double, kCount> least{};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const std::vector<double>& times = variants[i].times;
    least[i] = *std::min_element(times.begin(), times.end());
    std::printf("%-34s %5zu %8.2f %8.2f %8.2f\n", variants[i].label, times.size(), least[i],
                Percentile(times, 0.5), Percentile(times, 0.95));
  }
  if (samples_file != nullptr) {
    std::ofstream samples(samples_file);
    for (const Variant& variant : variants) {
      for (std::size_t i = 0; i < variant.times.size(); ++i) {
        samples << variant.label[0] << ' ' << i + 1 << ' ' << variant.times[i] << '\n';
      }
    }
    if (!samples) throw BenchFailure(std::string("cannot write ") + samples_file);
  }
  const auto size = fs::file_size(mevane);
  std::printf("Mevane.exe size: %llu bytes\n", static_cast<unsigned long long>(size));
  std::printf("vs_bare=%.2f vs_bare_life=%.2f vs_batch=%.2f size=%llu\n",
              least[kMevane] / least[kBare], least[kMevaneLife] / least[kBareLife],
              least[kMevane] / least[kBatch], static_cast<unsigned long long>(size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  try {
    return RunBench(rounds, argc > 2 ? argv[2] : nullptr);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "launch_bench: failed: %s\n", failure.what());
    return 1;
  }
}
