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
//
//   launch_bench.exe [--variants LETTERS] [--without-player] [ROUNDS [SAMPLES_FILE]]
//
// --variants runs only the variants named, in that order (say "cb" to
// start Mevane.exe first on a new prefix); --without-player leaves the
// player out of the install folder, so that the launchers fail as they do
// for a player who did not extract the whole ZIP. With SAMPLES_FILE, every
// timed run is also written there, one "variant round ms" a line, to look
// at how the times spread.
// Prints each variant's minimum, median and 95th percentile, the ratios of
// the minima, and a closing line of ratios taken round by round (see
// bench/README.md for why).
// A run that fails ends the benchmark: it says on standard error which
// variant failed and why (with the text of the dialog, when a launcher
// showed its failure dialog instead of starting the player), ends every
// process it started, removes its install folder, and exits with 1.
// Except a start that Wine itself failed (see WineStartFailure): that run
// is ended and made once more, untimed the first time, and the closing
// lines say which were; a second failure, or retries in more than 1% of
// the rounds, fail the benchmark all the same. Rounds are numbered as the
// samples are, from 1 after the warm-up; warm-up rounds are named so.

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
// A launcher that has not started the player after this long is looked at
// for a failure dialog, every kDialogPollMs; no timed start takes as long,
// so the looking never weighs on a figure.
constexpr DWORD kDialogAfterMs = 1'000;
constexpr DWORD kDialogPollMs = 100;

fs::path OwnFolder() {
  wchar_t path[4096];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, 4096);
  return fs::path(std::wstring(path, length)).parent_path();
}

// Why a run could not be timed, said in full by main.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A start that failed in Wine, not in the program that asked for it: Wine's
// CreateProcessW gives error 1359 (ERROR_INTERNAL_ERROR) when the new
// process dies in its own start-up, whoever starts it, now and then and
// more often on a busy machine. Seen from here as that error from the
// harness's own CreateProcessW, in Mevane.exe's dialog or as the bare
// launcher's exit code; and, for the batch file, as cmd.exe's 9009, which
// its "start" gives for any failure to start start.exe, or as start.exe's
// own report of 1359 from ShellExecuteEx (see bench/README.md). `why` says
// which, in a few words, for the closing lines.
struct WineStartFailure : BenchFailure {
  WineStartFailure(const std::string& what, std::string why_short)
      : BenchFailure(what), why(std::move(why_short)) {}
  std::string why;
};

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8;
}

std::string ErrorText(DWORD error) {
  return "error " + std::to_string(error) + ", " + Utf8(mevane::SystemText(error));
}

[[noreturn]] void FailWithLastError(const std::string& what) {
  const DWORD error = ::GetLastError();
  throw BenchFailure(what + ": " + ErrorText(error));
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

// The job that every process the benchmark starts belongs to, and so
// everything those start in turn; the benchmark itself stays outside it.
// The job ends its processes when its last handle is closed, which the
// system does however the benchmark ends (a failure, an uncaught
// exception, even being killed), so nothing of a run outlives it: not a
// launcher showing its failure dialog, not a batch file's cmd.exe, not a
// player. On an orderly way out the destructor ends them itself and waits
// until they have gone, so that their files can be removed.
class Job {
 public:
  Job() : job_(::CreateJobObjectW(nullptr, nullptr)) {
    if (!job_) FailWithLastError("cannot create the job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
      FailWithLastError("cannot have the job end its processes when it is closed");
    }
  }
  ~Job() { EndAll(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Ends every process of the job and waits (up to 10 s) until they have
  // gone. The job stays, and takes new processes.
  void EndAll() const {
    ::TerminateJobObject(job_.get(), 1);
    DWORD active = 0;
    for (int i = 0; i < 10'000 && QueryActive(&active) && active > 0; ++i) ::Sleep(1);
  }

  // Puts a process that was created suspended into the job.
  bool Add(HANDLE process) const { return ::AssignProcessToJobObject(job_.get(), process) != 0; }

  DWORD ActiveProcesses() const {
    DWORD active = 0;
    if (!QueryActive(&active)) FailWithLastError("cannot query the job object");
    return active;
  }

 private:
  bool QueryActive(DWORD* active) const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                     sizeof(accounting), nullptr)) {
      return false;
    }
    *active = accounting.ActiveProcesses;
    return true;
  }

  KernelHandle job_;
};

struct Started {
  KernelHandle process;
  DWORD pid = 0;
};

// Empties `file` (an open handle), to be written from its start.
void Empty(HANDLE file) {
  LARGE_INTEGER zero = {};
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
    FailWithLastError("cannot empty the batch file's output");
  }
}

// What was written to `file` since it was emptied, up to 4 KB.
std::string WrittenTo(HANDLE file) {
  LARGE_INTEGER zero = {};
  char text[4096];
  DWORD read = 0;
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) ||
      !::ReadFile(file, text, sizeof(text), &read, nullptr)) {
    return {};
  }
  std::string written(text, read);
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) {
    written.pop_back();
  }
  return written;
}

// Starts a process in `job`: created suspended, so that it can start
// nothing before it belongs to the job, then let run. With `output`, an
// inheritable file handle, the process's standard output and error go
// there (and no standard input).
Started Start(const Job& job, const fs::path& program, std::wstring command_line,
              const fs::path& folder, HANDLE output) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (output != nullptr) {
    Empty(output);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        output != nullptr, CREATE_SUSPENDED, nullptr, folder.c_str(), &startup,
                        &info)) {
    const DWORD error = ::GetLastError();
    const std::string what = "cannot start " + Utf8(program.wstring()) + ": " + ErrorText(error);
    if (error == ERROR_INTERNAL_ERROR) {
      throw WineStartFailure(what, "error 1359 from the harness's own CreateProcessW");
    }
    throw BenchFailure(what);
  }
  Started started{KernelHandle(info.hProcess), info.dwProcessId};
  const KernelHandle thread(info.hThread);
  if (!job.Add(started.process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(started.process.get(), 1);
    ::SetLastError(error);
    FailWithLastError("cannot put " + Utf8(program.wstring()) + " into the job");
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    FailWithLastError("cannot let " + Utf8(program.wstring()) + " run");
  }
  return started;
}

DWORD ExitCode(HANDLE process) {
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

// A dialog the started process shows, as the failure it stands for:
// Wine's, if the reason on its last line is error 1359's text.
[[noreturn]] void FailWithDialog(const mevane::MessageBoxSeen& box, const char* instead) {
  std::wstring text = box.caption + L"\n" + box.text;
  std::string indented = "  ";
  for (const char c : Utf8(text)) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  const std::string what = std::string("it showed this dialog instead of ") + instead + ":\n" +
                           indented;
  if (box.text.ends_with(L": " + mevane::SystemText(ERROR_INTERNAL_ERROR))) {
    throw WineStartFailure(what, "error 1359 in Mevane.exe's dialog");
  }
  throw BenchFailure(what);
}

// Waits until one of `handles` is signalled and returns its index. From
// kDialogAfterMs on, looks for a dialog of `started` and fails with its
// text if there is one; fails with `late` once kTimeoutMs have passed.
DWORD AwaitAny(const std::vector<HANDLE>& handles, const Started& started, const char* instead,
               const std::string& late) {
  const double begin = Now();
  DWORD slice = kDialogAfterMs;
  for (;;) {
    const double left = begin + kTimeoutMs - Now();
    if (left <= 0) throw BenchFailure(late);
    const DWORD waited = ::WaitForMultipleObjects(
        static_cast<DWORD>(handles.size()), handles.data(), FALSE,
        std::min(slice, static_cast<DWORD>(left) + 1));
    if (waited < WAIT_OBJECT_0 + handles.size()) return waited - WAIT_OBJECT_0;
    if (waited == WAIT_FAILED) FailWithLastError("cannot wait for the processes of a run");
    slice = kDialogPollMs;
    const mevane::MessageBoxSeen box =
        mevane::AwaitMessageBox(started.process.get(), started.pid, std::chrono::milliseconds(0));
    if (box.window != nullptr) FailWithDialog(box, instead);
  }
}

struct Variant {
  const char* label;
  fs::path program;
  std::wstring command_line;
  fs::path folder;
  bool until_player_runs;  // else: until the process ends
  bool starts_player;      // a launcher, whose player must run too
  // The exit codes, each with what the program wrote (empty: anything;
  // else a part of it, or with `whole` all of it), by which it says that
  // Wine failed a start of its own, and how the closing lines put each.
  struct WineSign {
    DWORD exit_code;
    std::string output;
    bool whole;
    std::string why;
  };
  std::vector<WineSign> wine_signs;
  // Where its standard output and error go (null: the harness's own).
  HANDLE output = nullptr;
  std::vector<double> times;
  int retries = 0;
};

// An exit code other than 0, as the failure it stands for, with what the
// program wrote, if that was caught.
[[noreturn]] void FailWithExitCode(const Variant& variant, DWORD code, const char* when) {
  const std::string written = variant.output != nullptr ? WrittenTo(variant.output) : "";
  std::string what = "it ended with exit code " + std::to_string(code) + when;
  if (!written.empty()) what += "; it wrote: " + written;
  for (const Variant::WineSign& sign : variant.wine_signs) {
    const bool said = sign.whole ? written == sign.output
                                 : written.find(sign.output) != std::string::npos;
    if (code == sign.exit_code && said) {
      throw WineStartFailure(what, sign.why);
    }
  }
  throw BenchFailure(what);
}

// Waits for the stand-in player's signal after starting `started`: a
// process that ends with a code other than 0 before it comes has failed,
// and so has one that shows a dialog instead.
void AwaitPlayer(const Variant& variant, HANDLE player_runs, const Started& started) {
  bool process_running = true;
  for (;;) {
    std::vector<HANDLE> handles = {player_runs};
    if (process_running) handles.push_back(started.process.get());
    const DWORD which =
        AwaitAny(handles, started, "starting the player", "the player did not run within 30 s");
    if (which == 0) return;
    process_running = false;
    if (const DWORD code = ExitCode(started.process.get()); code != 0) {
      FailWithExitCode(variant, code, " before the player ran");
    }
  }
}

// The median, over the rounds, of one variant's time divided by another's in
// the same round. The two runs of a round lie a fraction of a second apart,
// within one of the machine's fast or slow phases, which last seconds, so
// each quotient compares like with like, and the median of them holds
// still however a run's rounds fall between the phases.
double PairedRatio(const std::vector<double>& numerator, const std::vector<double>& denominator) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < numerator.size() && i < denominator.size(); ++i) {
    ratios.push_back(numerator[i] / denominator[i]);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

double Percentile(std::vector<double> times, double fraction) {
  std::sort(times.begin(), times.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1) + 0.5);
  return times[rank];
}

// Times one run of `variant`, and returns once all its processes have ended.
double TimeRun(const Variant& variant, HANDLE player_runs, const Job& job) {
  const double start = Now();
  const Started started =
      Start(job, variant.program, variant.command_line, variant.folder, variant.output);
  double elapsed = 0;
  if (variant.until_player_runs) {
    AwaitPlayer(variant, player_runs, started);
    elapsed = Now() - start;
  } else {
    AwaitAny({started.process.get()}, started, "ending", "it did not end within 30 s");
    elapsed = Now() - start;
    if (const DWORD code = ExitCode(started.process.get()); code != 0) {
      FailWithExitCode(variant, code, "");
    }
    // A launcher's player runs on: wait for it too.
    if (variant.starts_player &&
        ::WaitForSingleObject(player_runs, kTimeoutMs) != WAIT_OBJECT_0) {
      throw BenchFailure("its player did not run within 30 s");
    }
  }
  while (job.ActiveProcesses() > 0) ::Sleep(1);
  return elapsed;
}

struct Options {
  int rounds = 100;
  const char* samples_file = nullptr;
  std::string variants = "abcdefg";
  bool without_player = false;
};

int RunBench(const Options& options) {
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
  if (!options.without_player) {
    fs::copy_file(bin / L"signal_player.exe", player_folder / L"ruffle.exe");
  }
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
  // The bare launcher exits with its CreateProcessW's error code. cmd.exe's
  // "start" says "File not found." alone whenever it cannot start
  // start.exe, whatever the reason was, and ends with 9009 (Wine 8) or 1
  // (Wine 10); start.exe, when ShellExecuteEx cannot start the player, says
  // why, on a line of its own, and exits with 1.
  const std::vector<Variant::WineSign> bare_signs = {
      {ERROR_INTERNAL_ERROR, "", false, "error 1359 as the bare launcher's exit code"}};
  constexpr DWORD kStartNotStarted = 9009;
  const std::string not_found = Utf8(mevane::SystemText(ERROR_FILE_NOT_FOUND));
  const std::vector<Variant::WineSign> batch_signs = {
      {kStartNotStarted, "", false, "exit code 9009: cmd.exe's start could not start start.exe"},
      {1, not_found, true, "exit code 1 and \"" + not_found +
                               "\" alone: cmd.exe's start could not start start.exe"},
      {1, "ShellExecuteEx failed: " + Utf8(mevane::SystemText(ERROR_INTERNAL_ERROR)), false,
       "error 1359 in start.exe's ShellExecuteEx"}};
  // What the batch file's cmd.exe and start.exe write, kept to tell
  // their failures apart, and so kept off the harness's own output.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const KernelHandle batch_output(::CreateFileW(
      (install / L"batch-output.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
      nullptr));
  if (!batch_output) FailWithLastError("cannot create the batch file's output file");
  std::array<Variant, kCount> variants = {{
      {"a  player started directly", player, quoted(player) + L" --no-gui " + quoted(swf),
       player_folder, true, false, {}},
      {"b  bare launcher starting it", bare, quoted(bare), install, true, true, bare_signs},
      {"c  Mevane.exe starting it", mevane, quoted(mevane), install, true, true, {}},
      {"d  cmd.exe /c start (batch)", cmd,
       L"cmd.exe /c \"" + quoted(install / L"Mevane.bat") + L"\"", install, true, true,
       batch_signs, batch_output.get()},
      {"e  empty GUI program, whole life", bin / L"empty_gui.exe",
       quoted(bin / L"empty_gui.exe"), install, false, false, {}},
      {"f  bare launcher, whole life", bare, quoted(bare), install, false, true, bare_signs},
      {"g  Mevane.exe, whole life", mevane, quoted(mevane), install, false, true, {}},
  }};
  std::vector<Variant*> chosen;
  for (const char letter : options.variants) chosen.push_back(&variants[letter - 'a']);

  // The runs that Wine failed once, each "variant x, round n: why".
  std::vector<std::string> retried;
  int rounds_retried = 0;
  const int all_rounds = kWarmUpRounds + options.rounds;
  for (int round = 0; round < all_rounds; ++round) {
    const std::string round_name = round < kWarmUpRounds
                                       ? "warm-up round " + std::to_string(round + 1)
                                       : "round " + std::to_string(round + 1 - kWarmUpRounds);
    bool round_retried = false;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      Variant& variant = *chosen[(i + static_cast<std::size_t>(round)) % chosen.size()];
      // The labels read "x  what it is".
      const std::string label = variant.label;
      const std::string where =
          "variant " + label.substr(0, 1) + " (" + label.substr(3) + "), " + round_name + ": ";
      for (bool retry = false;; retry = true) {
        try {
          const double elapsed = TimeRun(variant, player_runs.get(), job);
          if (round >= kWarmUpRounds) variant.times.push_back(elapsed);
          break;
        } catch (const WineStartFailure& failure) {
          if (retry) {
            throw BenchFailure(where + failure.what() + "\n(the second time: it had failed so " +
                               "once already, and was run again)");
          }
          // What the failed run left (a dialog, a player) goes, and so
          // does a signal that came too late to count.
          job.EndAll();
          ::ResetEvent(player_runs.get());
          ++variant.retries;
          retried.push_back("variant " + label.substr(0, 1) + ", " + round_name + ": " +
                            failure.why);
          if (!round_retried) ++rounds_retried;
          round_retried = true;
        } catch (const BenchFailure& failure) {
          throw BenchFailure(where + failure.what());
        }
      }
    }
  }

  if (rounds_retried * 100 > all_rounds) {
    std::string list;
    for (const std::string& line : retried) list += "\n  " + line;
    throw BenchFailure("Wine failed a start in " + std::to_string(rounds_retried) + " of the " +
                       std::to_string(all_rounds) +
                       " rounds, more than 1%: the figures would mean little (a machine too "
                       "busy, or a Wine that fails). The runs retried:" + list);
  }

  std::printf("%d rounds after %d warm-up rounds, times in ms\n", options.rounds, kWarmUpRounds);
  std::printf("%-34s %5s %8s %8s %8s %8s\n", "variant", "n", "min", "median", "p95", "retried");
  std::array<double, kCount> least{};
  for (const Variant* variant : chosen) {
    const std::vector<double>& times = variant->times;
    const auto i = static_cast<std::size_t>(variant - variants.data());
    least[i] = *std::min_element(times.begin(), times.end());
    std::printf("%-34s %5zu %8.2f %8.2f %8.2f %8d\n", variant->label, times.size(), least[i],
                Percentile(times, 0.5), Percentile(times, 0.95), variant->retries);
  }
  if (retried.empty()) std::printf("retried: none\n");
  for (const std::string& line : retried) std::printf("retried: %s\n", line.c_str());
  if (options.samples_file != nullptr) {
    std::ofstream samples(options.samples_file);
    for (const Variant* variant : chosen) {
      for (std::size_t i = 0; i < variant->times.size(); ++i) {
        samples << variant->label[0] << ' ' << i + 1 << ' ' << variant->times[i] << '\n';
      }
    }
    if (!samples) throw BenchFailure(std::string("cannot write ") + options.samples_file);
  }
  // Mevane.exe's size beside its yardsticks', built with the same flags.
  const auto bytes = [](const fs::path& file) {
    return static_cast<unsigned long long>(fs::file_size(file));
  };
  const unsigned long long size = bytes(mevane);
  const unsigned long long bare_size = bytes(bare);
  const unsigned long long empty_size = bytes(bin / L"empty_gui.exe");
  std::printf("sizes in bytes: Mevane.exe %llu, bare launcher %llu, empty GUI program %llu\n",
              size, bare_size, empty_size);
  const auto ran = [&](char letter) { return options.variants.find(letter) != std::string::npos; };
  if (ran('b') && ran('c') && ran('d') && ran('f') && ran('g')) {
    std::printf("ratios of the minima: vs_bare=%.2f vs_bare_life=%.2f vs_batch=%.2f\n",
                least[kMevane] / least[kBare], least[kMevaneLife] / least[kBareLife],
                least[kMevane] / least[kBatch]);
    const auto times = [&](int i) -> const std::vector<double>& { return variants[i].times; };
    std::printf("vs_bare=%.2f vs_bare_life=%.2f vs_batch=%.2f size=%llu bare_size=%llu "
                "empty_size=%llu\n",
                PairedRatio(times(kMevane), times(kBare)),
                PairedRatio(times(kMevaneLife), times(kBareLife)),
                PairedRatio(times(kMevane), times(kBatch)), size, bare_size, empty_size);
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: launch_bench.exe [--variants LETTERS] [--without-player] "
               "[ROUNDS [SAMPLES_FILE]]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--without-player") == 0) {
      options.without_player = true;
    } else if (std::strcmp(argv[i], "--variants") == 0 && i + 1 < argc) {
      options.variants = argv[++i];
      if (options.variants.empty() ||
          options.variants.find_first_not_of("abcdefg") != std::string::npos) {
        Usage();
      }
    } else {
      Usage();
    }
  }
  if (i < argc) options.rounds = std::max(1, std::atoi(argv[i++]));
  if (i < argc) options.samples_file = argv[i++];
  if (i < argc) Usage();
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Bytes as they are, UTF-8 included, with no carriage returns added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const Options options = ParseOptions(argc, argv);
  try {
    return RunBench(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "launch_bench: failed: %s\n", failure.what());
    return 1;
  }
}
