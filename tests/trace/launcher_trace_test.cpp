// Mevane.exe under Wine's call trace: every call the launcher itself makes
// into Windows, checked in order and with its arguments against one table
// per path. The end-to-end tests judge what came of those calls; this shows
// what the system was asked, which under Wine is often all there is to see
// (Wine does not pass the error mode on to a child, and nothing shows where
// user32.dll was searched for, a handle held too long, or a style bit).
//
// The launcher's own calls are those made from inside its executable's
// image (the C runtime's functions in msvcrt.dll included), from its first
// call to GetErrorMode on (the C runtime's start-up calls come before),
// leaving out the reading and setting of the last error, which only
// carries error codes along. A table row either takes the very next of
// these calls, or a later one; but no call to a function that the table
// names, or that it forbids, may be passed over on the way, nor come after
// the last row.
//
// Run by run_trace_tests.sh, which sends this program's standard error,
// and so the trace of every process it starts with WINEDEBUG set, to the
// file named by MEVANE_TRACE_LOG.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "install.h"
#include "message_box.h"
#include "relay_trace.h"
#include "scratch_folder.h"
#include "windows/unique_handle.h"
#include "windows/win32.h"

namespace mevane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trace::Call;
using trace::ProcessTrace;

constexpr auto kTimeout = 60s;                                // the trace slows everything down
constexpr std::uint64_t kCurrentProcess = ~std::uint64_t{0};  // GetCurrentProcess()
constexpr std::uint64_t kInvalidHandle = ~std::uint64_t{0};   // INVALID_HANDLE_VALUE

std::u16string U16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A call as the failure messages show it: Function(arguments) = result.
std::string Describe(const Call& call) {
  std::string text = call.module + "." + call.function + "(";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    const trace::Argument& argument = call.arguments[i];
    if (i > 0) text += ", ";
    if (argument.string) {
      std::string escaped;
      for (const char c : Utf8(argument.string->text)) {
        escaped += c == '\n'   ? std::string("\\n")
                   : c == '\r' ? std::string("\\r")
                               : std::string(1, c);
      }
      text += "\"" + escaped + (argument.string->cut ? "\"..." : "\"");
    } else {
      text += Hex(argument.value);
    }
  }
  text += ")";
  text += call.result ? " = " + Hex(*call.result) : " (never returned)";
  return text;
}

// One run of the launcher, as the trace tells it.
class TracedRun {
 public:
  TracedRun(ProcessTrace process, std::uint64_t image_base, std::uint64_t image_size)
      : process_(std::move(process)), image_base_(image_base), image_size_(image_size) {
    const auto& calls = process_.calls;
    const auto first = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
      return IsOwn(call) && call.function == "GetErrorMode";
    });
    if (first == calls.end()) return;
    main_thread_ = first->tid;
    for (std::size_t i = static_cast<std::size_t>(first - calls.begin()); i < calls.size(); ++i) {
      const Call& call = calls[i];
      // ExitProcess comes from the C runtime, for the value main returned.
      const bool exit = call.function == "ExitProcess" && call.tid == main_thread_;
      if (exit ||
          (IsOwn(call) && call.function != "GetLastError" && call.function != "SetLastError")) {
        own_.push_back(i);
      }
    }
  }

  const ProcessTrace& process() const { return process_; }
  // Indices into process().calls of the launcher's own calls.
  const std::vector<std::size_t>& own() const { return own_; }

  // Whether the launcher's executable made `call` (rather than a system DLL
  // on its behalf).
  bool IsOwn(const Call& call) const {
    return call.caller >= image_base_ && call.caller < image_base_ + image_size_;
  }

  // The first call named `function` made while call `index` ran, if any.
  const Call* Inner(std::size_t index, std::string_view function) const {
    for (std::size_t i = index + 1; i < process_.calls.size(); ++i) {
      std::size_t parent = process_.calls[i].parent;
      while (parent != trace::kNoParent && parent > index) parent = process_.calls[parent].parent;
      if (parent != index) continue;
      if (process_.calls[i].function == function) return &process_.calls[i];
    }
    return nullptr;
  }

  // What the launcher's first GetLastError after call `index` returned: the
  // error code it took from that call.
  std::optional<std::uint32_t> ErrorReadAfter(std::size_t index) const {
    for (std::size_t i = index + 1; i < process_.calls.size(); ++i) {
      const Call& call = process_.calls[i];
      if (IsOwn(call) && call.function == "GetLastError" && call.result) {
        return static_cast<std::uint32_t>(*call.result);
      }
    }
    return std::nullopt;
  }

 private:
  ProcessTrace process_;
  std::uint64_t image_base_;
  std::uint64_t image_size_;
  std::uint32_t main_thread_ = 0;
  std::vector<std::size_t> own_;
};

// What earlier rows saw, for later rows to check against.
struct Seen {
  std::uint32_t error_mode = 0;
  bool wer_flags_failed = false;
  std::vector<std::uint64_t> null_handles;  // in, out, err
  std::uint64_t environment = 0;
  std::uint64_t thread = 0;  // the player's first thread
  std::uint32_t error = 0;   // the error code of the failed step
  std::uint64_t user32 = 0;
  std::set<std::uint64_t> closed;
  int duplicates_closed = 0;
};

// The row's call as the check is given it.
struct Candidate {
  const Call& call;
  std::size_t index;  // into the process's calls
  const TracedRun& run;

  const trace::Argument& Argument(std::size_t i) const { return call.arguments.at(i); }
  std::uint64_t Value(std::size_t i) const { return Argument(i).value; }
  std::uint32_t Low32(std::size_t i) const { return Argument(i).low32(); }
  bool StringIs(std::size_t i, std::u16string_view expected) const {
    return Argument(i).string && !Argument(i).string->cut && Argument(i).string->text == expected;
  }
  bool Succeeded() const { return call.result && static_cast<std::uint32_t>(*call.result) != 0; }
};

enum class Placement {
  kNext,   // the very next of the launcher's own calls
  kLater,  // a later one, passing over none of a function the table names
};

struct Row {
  std::string expected;  // what the call must be, for the failure message
  std::string function;
  Placement placement = Placement::kLater;
  // Empty when the call is as expected, else what is wrong with it. May
  // note what it saw for later rows.
  std::function<std::string(const Candidate&, Seen&)> check;
  bool repeated = false;      // any number of such calls, none included
  std::size_t arguments = 0;  // how many the trace must show
};

using Table = std::vector<Row>;

// The table's verdict on a run: empty when every row found its call.
std::string Match(const Table& table, const std::vector<std::string>& forbidden,
                  const TracedRun& run) {
  std::set<std::string> named(forbidden.begin(), forbidden.end());
  for (const Row& row : table) named.insert(row.function);
  const auto& own = run.own();
  const auto& calls = run.process().calls;
  if (own.empty()) return "no call to GetErrorMode: the launcher's own calls were not found";

  Seen seen;
  std::size_t cursor = 0;
  const auto next_named = [&](std::size_t from) {
    while (from < own.size() && !named.contains(calls[own[from]].function)) ++from;
    return from;
  };
  const auto try_row = [&](const Row& row, std::size_t at, std::string& why) {
    const Call& call = calls[own[at]];
    if (call.function != row.function) {
      why = "a call to another function";
      return false;
    }
    if (call.arguments.size() != row.arguments) {
      why = "the trace shows " + std::to_string(call.arguments.size()) + " arguments";
      return false;
    }
    Seen trial = seen;
    why = row.check(Candidate{call, own[at], run}, trial);
    if (!why.empty()) return false;
    seen = std::move(trial);
    return true;
  };

  for (std::size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    const std::string where = "row " + std::to_string(r + 1) + " (" + row.expected + ")";
    if (row.repeated) {
      std::string why;
      for (std::size_t at = next_named(cursor); at < own.size() && try_row(row, at, why);
           at = next_named(cursor)) {
        cursor = at + 1;
      }
      continue;
    }
    const std::size_t at = row.placement == Placement::kNext ? cursor : next_named(cursor);
    if (at >= own.size()) {
      return where + ": the launcher made no further call" +
             (row.placement == Placement::kNext ? "" : " to any function of the table");
    }
    std::string why;
    if (!try_row(row, at, why)) {
      return where + ": the launcher's " +
             (row.placement == Placement::kNext ? "next call" : "next call of the table's") +
             " was " + Describe(calls[own[at]]) + ": " + why;
    }
    cursor = at + 1;
  }
  if (const std::size_t at = next_named(cursor); at < own.size()) {
    return "after the last row, the launcher still called " + Describe(calls[own[at]]);
  }
  return "";
}

// --- The rows, in the order the launcher makes its calls ----------------

std::string Expect(bool holds, const std::string& otherwise) { return holds ? "" : otherwise; }

Table ErrorModeRows() {
  return {
      {"GetErrorMode()", "GetErrorMode", Placement::kNext,
       [](const Candidate& c, Seen& seen) {
         if (!c.call.result) return std::string("it never returned");
         seen.error_mode = static_cast<std::uint32_t>(*c.call.result);
         return std::string();
       }},
      {"SetErrorMode(that mode | 0x8003), next", "SetErrorMode", Placement::kNext,
       [](const Candidate& c, Seen& seen) {
         return Expect(c.Low32(0) == (seen.error_mode | 0x8003),
                       "the mode should be " + Hex(seen.error_mode | 0x8003));
       },
       false, 1},
      {"WerGetFlags(GetCurrentProcess(), &flags), next", "WerGetFlags", Placement::kNext,
       [](const Candidate& c, Seen& seen) {
         if (!c.call.result) return std::string("it never returned");
         seen.wer_flags_failed = (*c.call.result & 0x80000000u) != 0;  // a failed HRESULT
         return Expect(c.Value(0) == kCurrentProcess, "not the launcher's own process");
       },
       false, 2},
      {"WerSetFlags(those flags | 0x20), next", "WerSetFlags", Placement::kNext,
       [](const Candidate& c, Seen& seen) {
         // The flags read are not in the trace; when the read failed, as it
         // does under Wine, there were none to keep.
         if (seen.wer_flags_failed) return Expect(c.Low32(0) == 0x20, "should be 0x20 alone");
         return Expect((c.Low32(0) & 0x20) != 0, "WER_FAULT_REPORTING_NO_UI missing");
       },
       false, 1},
  };
}

Row LocateRow() {
  return {"GetModuleFileNameW(NULL, buffer, 1024)",
          "GetModuleFileNameW",
          Placement::kLater,
          [](const Candidate& c, Seen&) {
            return Expect(c.Value(0) == 0 && c.Low32(2) == 1024,
                          "not the launcher's own module with 1024 units");
          },
          false,
          3};
}

Table NullDeviceRows() {
  Table rows;
  const std::pair<const char*, std::uint32_t> opens[] = {{"GENERIC_READ", GENERIC_READ},
                                                         {"GENERIC_WRITE", GENERIC_WRITE},
                                                         {"GENERIC_WRITE", GENERIC_WRITE}};
  for (const auto& [name, access] : opens) {
    rows.push_back(
        {std::string("CreateFileW(\"NUL\", ") + name + ", share, NULL, OPEN_EXISTING, ...)",
         "CreateFileW", Placement::kLater,
         [access](const Candidate& c, Seen& seen) {
           if (!c.StringIs(0, u"NUL")) return std::string("not the null device");
           if (c.Low32(1) != access) return "access should be " + Hex(access);
           // No security attributes: the handle itself is not inheritable.
           if (c.Value(3) != 0) return std::string("security attributes given");
           if (c.Low32(4) != OPEN_EXISTING) return std::string("not OPEN_EXISTING");
           if (!c.call.result || *c.call.result == kInvalidHandle) return std::string("it failed");
           seen.null_handles.push_back(*c.call.result);
           return std::string();
         },
         false, 7});
  }
  rows.push_back({"GetEnvironmentStringsW()", "GetEnvironmentStringsW", Placement::kLater,
                  [](const Candidate& c, Seen& seen) {
                    if (!c.call.result || *c.call.result == 0) return std::string("no block");
                    seen.environment = *c.call.result;
                    return std::string();
                  }});
  return rows;
}

Row FolderAttributesRow(const Install& install, bool reachable) {
  const std::u16string folder = U16(install.folder());
  return {"GetFileAttributesExW(player folder, GetFileExInfoStandard, ...)" +
              std::string(reachable ? "" : ", failing"),
          "GetFileAttributesExW",
          Placement::kLater,
          [folder, reachable](const Candidate& c, Seen&) {
            if (!c.StringIs(0, folder)) return std::string("not the player folder");
            if (c.Low32(1) != 0) return std::string("not GetFileExInfoStandard");
            return Expect(c.Succeeded() == reachable, reachable ? "it failed" : "it succeeded");
          },
          false,
          3};
}

// The query's second try, on a folder that cannot be reached: the error
// code the launcher reads after it is the one it reports.
Row FolderOpenRow(const Install& install) {
  const std::u16string folder = U16(install.folder());
  return {
      "CreateFileW(player folder, ..., OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ...), "
      "failing, next",
      "CreateFileW",
      Placement::kNext,
      [folder](const Candidate& c, Seen& seen) {
        if (!c.StringIs(0, folder)) return std::string("not the player folder");
        if (c.Low32(4) != OPEN_EXISTING) return std::string("not OPEN_EXISTING");
        if ((c.Low32(5) & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
          return std::string("without FILE_FLAG_BACKUP_SEMANTICS, a folder cannot be opened");
        }
        if (!c.call.result || *c.call.result != kInvalidHandle) return std::string("it succeeded");
        const auto error = c.run.ErrorReadAfter(c.index);
        if (!error) return std::string("the launcher never read the error code");
        seen.error = *error;
        return std::string();
      },
      false,
      7};
}

Table InheritedHandleRows() {
  Table rows;
  for (std::size_t i = 0; i < 3; ++i) {
    rows.push_back({"DuplicateHandle(process, NUL handle " + std::to_string(i + 1) +
                        ", process, &copy, ..., TRUE, ...)",
                    "DuplicateHandle", Placement::kLater,
                    [i](const Candidate& c, Seen& seen) {
                      if (c.Value(0) != kCurrentProcess || c.Value(2) != kCurrentProcess) {
                        return std::string("not within the launcher's process");
                      }
                      if (c.Value(1) != seen.null_handles.at(i))
                        return "should copy " + Hex(seen.null_handles[i]);
                      if (c.Low32(5) != TRUE) return std::string("the copy is not inheritable");
                      return Expect(c.Succeeded(), "it failed");
                    },
                    false, 7});
  }
  rows.push_back(
      {"UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, "
       "handles, 3 handles' size, NULL, NULL)",
       "UpdateProcThreadAttribute", Placement::kLater,
       [](const Candidate& c, Seen&) {
         if (c.Value(2) != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
           return std::string("not the handle list");
         }
         if (c.Value(4) != 3 * sizeof(HANDLE)) return std::string("not three handles");
         if (c.Low32(1) != 0 || c.Value(5) != 0 || c.Value(6) != 0) {
           return std::string("flags or outputs given");
         }
         return Expect(c.Succeeded(), "it failed");
       },
       false, 7});
  return rows;
}

Row CreateProcessRow(const Install& install, bool succeeds) {
  const std::u16string program = U16(install.program());
  const std::u16string command_line =
      U16(L"\"" + install.program() + L"\" --no-gui \"" + install.swf() + L"\"");
  const std::u16string folder = U16(install.folder());
  return {
      "CreateProcessW(player, quoted command line, NULL, NULL, TRUE, 0x80400, "
      "environment block, player folder, ...)" +
          std::string(succeeds ? "" : ", failing"),
      "CreateProcessW",
      Placement::kLater,
      [=](const Candidate& c, Seen& seen) {
        if (!c.StringIs(0, program)) return std::string("the application name is not the player");
        if (!c.StringIs(1, command_line)) return std::string("not the expected command line");
        if (c.Value(2) != 0 || c.Value(3) != 0) return std::string("security attributes given");
        if (c.Low32(4) != TRUE) return std::string("handle inheritance is off");
        if (c.Low32(5) != (CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT)) {
          return std::string("the creation flags are not exactly 0x80400");
        }
        if (c.Value(6) != seen.environment) {
          return std::string("not the block GetEnvironmentStringsW gave");
        }
        if (!c.StringIs(7, folder))
          return std::string("the current folder is not the player folder");
        if (c.Succeeded() != succeeds) return std::string(succeeds ? "it failed" : "it succeeded");
        if (!succeeds) {
          const auto error = c.run.ErrorReadAfter(c.index);
          if (!error) return std::string("the launcher never read the error code");
          seen.error = *error;
          return std::string();
        }
        // Wine resumes the new thread before it returns: that is where
        // the trace shows the thread's handle.
        const Call* resume = c.run.Inner(c.index, "NtResumeThread");
        if (resume == nullptr || resume->arguments.empty()) {
          return std::string("the trace shows no NtResumeThread inside it, so no thread handle");
        }
        seen.thread = resume->arguments[0].value;
        return std::string();
      },
      false,
      10};
}

bool IsNullHandle(const Seen& seen, std::uint64_t handle) {
  return std::find(seen.null_handles.begin(), seen.null_handles.end(), handle) !=
         seen.null_handles.end();
}

// The handles closed after the process was created, or was not. The copies'
// values are not in the trace; they are the closed handles that no row saw
// made.
Table ReleaseRows(bool created, bool duplicated) {
  Table rows;
  if (created) {
    rows.push_back({"CloseHandle(the player's thread), before anything else is released, next",
                    "CloseHandle", Placement::kNext,
                    [](const Candidate& c, Seen& seen) {
                      if (c.Value(0) != seen.thread)
                        return "should be the thread " + Hex(seen.thread);
                      seen.closed.insert(seen.thread);
                      return std::string();
                    },
                    false, 1});
  }
  const int count = duplicated ? 6 : 3;
  for (int i = 0; i < count; ++i) {
    rows.push_back({duplicated ? "CloseHandle(one of the NUL handles or their copies)"
                               : "CloseHandle(one of the NUL handles)",
                    "CloseHandle", Placement::kLater,
                    [duplicated](const Candidate& c, Seen& seen) {
                      const std::uint64_t handle = c.Value(0);
                      if (seen.closed.contains(handle)) return "closes " + Hex(handle) + " again";
                      if (!IsNullHandle(seen, handle)) {
                        if (!duplicated || handle == seen.thread || seen.duplicates_closed == 3) {
                          return Hex(handle) + " is none of them";
                        }
                        ++seen.duplicates_closed;
                      }
                      seen.closed.insert(handle);
                      return std::string();
                    },
                    false, 1});
  }
  if (created) {
    rows.push_back({"CloseHandle(the player's process), as the launcher ends", "CloseHandle",
                    Placement::kLater,
                    [](const Candidate& c, Seen& seen) {
                      const std::uint64_t handle = c.Value(0);
                      if (seen.closed.contains(handle) || IsNullHandle(seen, handle)) {
                        return Hex(handle) + " is not the process handle";
                      }
                      seen.closed.insert(handle);
                      return std::string();
                    },
                    false, 1});
  }
  return rows;
}

Row ReasonRow() {
  return {"FormatMessageW(0x3200, NULL, that error code, 0x409, buffer, 300, NULL)",
          "FormatMessageW",
          Placement::kLater,
          [](const Candidate& c, Seen& seen) {
            if (c.Low32(0) != 0x3200 || c.Value(1) != 0)
              return std::string("flags or source differ");
            if (c.Low32(2) != seen.error) return "the code should be " + Hex(seen.error);
            if (c.Low32(3) != 0x0409) return std::string("not US English");
            return Expect(c.Low32(5) == 300 && c.Value(6) == 0, "not 300 units without arguments");
          },
          false,
          7};
}

// `text` gives the dialog's text once the reason's error code is known.
Table DialogRows(std::function<std::wstring(const Seen&)> text) {
  return {
      {"LoadLibraryExW(\"user32.dll\", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32)", "LoadLibraryExW",
       Placement::kLater,
       [](const Candidate& c, Seen& seen) {
         if (!c.StringIs(0, u"user32.dll") || c.Value(1) != 0) return std::string("not user32.dll");
         if (c.Low32(2) != LOAD_LIBRARY_SEARCH_SYSTEM32)
           return std::string("not from the system folder alone");
         if (!c.call.result || *c.call.result == 0) return std::string("it failed");
         seen.user32 = *c.call.result;
         return std::string();
       },
       false, 3},
      {"GetProcAddress(user32, \"MessageBoxW\"), next", "GetProcAddress", Placement::kNext,
       [](const Candidate& c, Seen& seen) {
         return Expect(c.Value(0) == seen.user32 && c.StringIs(1, u"MessageBoxW"),
                       "not MessageBoxW of the user32.dll loaded");
       },
       false, 2},
      {"MessageBoxW(NULL, the dialog's text, \"Mévane\", 0x10), returning, next", "MessageBoxW",
       Placement::kNext,
       [text](const Candidate& c, Seen& seen) {
         if (c.Value(0) != 0) return std::string("it has an owner window");
         const trace::Argument& shown = c.Argument(1);
         if (shown.string && shown.string->cut) {
           return std::string("the trace cut the text short: make the install path shorter");
         }
         if (!c.StringIs(1, U16(text(seen))))
           return "the text should be \"" + Utf8(U16(text(seen))) + "\"";
         if (!c.StringIs(2, u"Mévane")) return std::string("not the caption");
         if (c.Low32(3) != 0x10)
           return std::string("the style is not exactly MB_OK | MB_ICONERROR");
         return Expect(c.call.result.has_value(), "the dialog never returned");
       },
       false, 4},
  };
}

// `placement` of exit: the launcher's last act before main returns is
// that of the row before.
Table EndRows(std::uint32_t exit_code, Placement placement) {
  return {
      {"exit(" + std::to_string(exit_code) + "): main has returned", "exit", placement,
       [exit_code](const Candidate& c, Seen&) {
         return Expect(c.Low32(0) == exit_code, "another exit code");
       },
       false, 1},
      // The C runtime closes what it opened before main.
      {"CloseHandle(a handle of the C runtime's)", "CloseHandle", Placement::kLater,
       [](const Candidate& c, Seen& seen) {
         return Expect(!seen.closed.contains(c.Value(0)) && !IsNullHandle(seen, c.Value(0)),
                       "closes one of the launch's handles again");
       },
       true, 1},
      {"ExitProcess(" + std::to_string(exit_code) + ")", "ExitProcess", Placement::kLater,
       [exit_code](const Candidate& c, Seen&) {
         return Expect(c.Low32(0) == exit_code, "another exit code");
       },
       false, 1},
  };
}

// --- Running the launcher under the trace --------------------------------

// Sets an environment variable of this process for the scope's length.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[4096];
    const DWORD length = ::GetEnvironmentVariableW(name, old, 4096);
    if (length > 0 && length < 4096) old_ = std::wstring(old, length);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

fs::path TraceLog() {
  wchar_t value[4096];
  const DWORD length = ::GetEnvironmentVariableW(L"MEVANE_TRACE_LOG", value, 4096);
  if (length == 0 || length >= 4096) return {};
  std::wstring path(value, length);
  // A Unix path, as the script gives it, is on Wine's drive Z:.
  if (path.front() == L'/') {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    path = L"Z:" + path;
  }
  return path;
}

// The size of the image that `executable` maps, from its PE header.
std::uint64_t ImageSize(const fs::path& executable) {
  std::ifstream file(executable, std::ios::binary);
  IMAGE_DOS_HEADER dos = {};
  file.read(reinterpret_cast<char*>(&dos), sizeof(dos));
  IMAGE_NT_HEADERS64 nt = {};
  file.seekg(dos.e_lfanew);
  file.read(reinterpret_cast<char*>(&nt), sizeof(nt));
  return file ? nt.OptionalHeader.SizeOfImage : 0;
}

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) c = static_cast<char16_t>(std::towlower(c));
  return text;
}

struct TracePath {
  const char* name;
  PlayerFolder layout;
  std::uint32_t exit_code;
  std::function<Table(const Install&)> table;
  // Functions the launcher must not call on this path, besides kNeverCalled.
  std::vector<std::string> forbidden;
};

// The ANSI twins of the functions it uses, and loads by a bare name, which
// would search the launcher's own folder first.
const std::vector<std::string> kNeverCalled = {"CreateProcessA", "LoadLibraryW", "LoadLibraryA",
                                               "LoadLibraryExA"};

Table Concat(std::initializer_list<Table> parts) {
  Table table;
  for (const Table& part : parts) table.insert(table.end(), part.begin(), part.end());
  return table;
}

// Every path alike up to the query of the player folder.
Table UpToFolderQuery(const Install& install, bool reachable) {
  return Concat({ErrorModeRows(),
                 {LocateRow()},
                 NullDeviceRows(),
                 {FolderAttributesRow(install, reachable)}});
}

// The dialog for a failure described as `operation` `subject`, and the end.
Table FailureRows(const wchar_t* operation, const std::wstring& subject) {
  const std::wstring start = kFailureTextPrefix + operation + L" " + subject + L": ";
  return Concat({DialogRows([start](const Seen& seen) { return start + SystemText(seen.error); }),
                 EndRows(1, Placement::kLater)});
}

const TracePath kPaths[] = {
    {"PlayerStarted",
     PlayerFolder::kComplete,
     0,
     [](const Install& install) {
       return Concat({UpToFolderQuery(install, true),
                      InheritedHandleRows(),
                      {CreateProcessRow(install, true)},
                      ReleaseRows(true, true),
                      EndRows(0, Placement::kNext)});
     },
     {"LoadLibraryExW", "GetProcAddress", "MessageBoxW"}},
    {"PlayerFolderMissing",
     PlayerFolder::kMissing,
     1,
     [](const Install& install) {
       return Concat({UpToFolderQuery(install, false),
                      {FolderOpenRow(install), ReasonRow()},
                      ReleaseRows(false, false),
                      FailureRows(L"chdir", install.folder())});
     },
     {"DuplicateHandle", "UpdateProcThreadAttribute", "CreateProcessW"}},
    {"PlayerFolderIsAFile",
     PlayerFolder::kFile,
     1,
     [](const Install& install) {
       return Concat({UpToFolderQuery(install, true),
                      InheritedHandleRows(),
                      {CreateProcessRow(install, false), ReasonRow()},
                      ReleaseRows(false, true),
                      FailureRows(L"fork/exec", install.program())});
     },
     {}},
};

class LauncherTrace : public testing::TestWithParam<TracePath> {
 protected:
  static void SetUpTestSuite() {
    // Have Wine start its desktop process now, for this program: started
    // later, for the launcher's dialog, it would inherit the trace setting
    // and fill the trace with its own calls.
    ::GetDesktopWindow();
  }

  // Runs the launcher of `install` under the trace, closes its dialog if it
  // shows one, and reads its part of the trace once it has ended.
  std::optional<TracedRun> RunTraced(const Install& install, DWORD& exit_code) {
    const fs::path log = TraceLog();
    if (log.empty()) {
      ADD_FAILURE() << "MEVANE_TRACE_LOG is not set: run this through run_trace_tests.sh";
      return std::nullopt;
    }
    std::error_code ignored;
    const auto start = fs::file_size(log, ignored);

    KernelHandle process;
    DWORD pid = 0;
    {
      const ScopedVariable channels(L"WINEDEBUG", L"+pid,+relay,+loaddll");
      STARTUPINFOW startup = {};
      startup.cb = sizeof(startup);
      std::wstring command_line = L"\"" + install.launcher.wstring() + L"\"";
      PROCESS_INFORMATION info = {};
      if (!::CreateProcessW(install.launcher.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                            0, nullptr, install.root.c_str(), &startup, &info)) {
        ADD_FAILURE() << "cannot start the launcher: error " << ::GetLastError();
        return std::nullopt;
      }
      ::CloseHandle(info.hThread);
      process.reset(info.hProcess);
      pid = info.dwProcessId;
    }

    const MessageBoxSeen dialog = AwaitMessageBox(process.get(), pid, kTimeout);
    if (dialog.window != nullptr) PressOk(dialog);
    if (::WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.get(), 99);
      ::WaitForSingleObject(process.get(), 10'000);
      ADD_FAILURE() << "the launcher did not end";
      return std::nullopt;
    }
    ::GetExitCodeProcess(process.get(), &exit_code);

    std::ifstream trace(log, std::ios::binary);
    trace.seekg(static_cast<std::streamoff>(start));
    ProcessTrace traced =
        trace::ReadProcess(trace, static_cast<std::uint32_t>(pid), U16(install.launcher.wstring()));
    if (traced.loads.empty()) {
      ADD_FAILURE() << "the trace holds nothing of the launcher (process " << Hex(pid) << ")";
      return std::nullopt;
    }
    const std::uint64_t base = traced.loads.front().base;  // its executable's
    return TracedRun(std::move(traced), base, ImageSize(install.launcher));
  }

  ScratchFolder scratch_{L"mevane-trace"};
};

TEST_P(LauncherTrace, CallsWindowsExactlyAsSpecified) {
  const TracePath& path = GetParam();
  // A space and an accent in the path, but short: Wine prints no more than
  // about 290 characters of a string, and the dialog's text must fit.
  const Install install = MakeInstall(scratch_.path() / L"Mé v", path.layout);
  DWORD exit_code = 999;
  const auto run = RunTraced(install, exit_code);
  ASSERT_TRUE(run);
  EXPECT_EQ(exit_code, path.exit_code);

  std::vector<std::string> forbidden = kNeverCalled;
  forbidden.insert(forbidden.end(), path.forbidden.begin(), path.forbidden.end());
  const std::string verdict = Match(path.table(install), forbidden, *run);
  EXPECT_TRUE(verdict.empty()) << verdict;

  for (const Call& call : run->process().calls) {
    EXPECT_FALSE(run->IsOwn(call) && call.function.find("Wait") != std::string::npos)
        << "the launcher waits: " << Describe(call);
  }

  // user32.dll, for the dialog alone, and only from the system folder.
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  const std::u16string system_user32 = Lower(U16(std::wstring(system, length) + L"\\user32.dll"));
  int user32_loads = 0;
  for (const trace::LoadedModule& module : run->process().loads) {
    const std::u16string loaded = Lower(module.path);
    if (loaded.ends_with(u"\\user32.dll")) {
      ++user32_loads;
      EXPECT_EQ(Utf8(loaded), Utf8(system_user32)) << "user32.dll from outside the system folder";
    }
  }
  EXPECT_EQ(user32_loads, path.exit_code == 0 ? 0 : 1) << "loads of user32.dll";
}

INSTANTIATE_TEST_SUITE_P(Paths, LauncherTrace, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<TracePath>& path_info) {
                           return path_info.param.name;
                         });

}  // namespace
}  // namespace mevane
