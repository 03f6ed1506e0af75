#pragma once

// Reads the debug trace that Wine writes with WINEDEBUG=+pid,+relay,+loaddll:
// every call a process makes into an exported function, with its arguments
// and, on a later line, its result; and every module it loads.
//
// The lines read here (integers in hex, without 0x):
//   PID:TID:Call MODULE.Function(ARG,ARG,...) ret=CALLER
//   PID:TID:Ret  MODULE.Function() retval=RESULT ret=CALLER
//   PID:TID:trace:loaddll:FUNCTION Loaded L"PATH" at BASE: KIND
// An argument that Wine knows as a string is its address, a space and the
// string: L"..." for UTF-16, where a backslash, quote, line feed, carriage
// return or tab is escaped with a backslash and any other unit outside
// printable ASCII is \XXXX; "..." for bytes, with \xXX. A string that Wine
// cut short is followed by "...".
// Everything else (fixme: lines, other channels, the lines of a thread
// without the PID: prefix) is read as kOther.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mevane::trace {

// A string argument as the trace shows it.
struct TracedString {
  std::u16string text;  // UTF-16 units; bytes of a narrow string one each
  bool cut = false;     // Wine printed only the beginning
};

struct Argument {
  // The register as Wine printed it: an argument narrower than 64 bits may
  // carry junk in the bits above it, so compare those by low32().
  std::uint64_t value = 0;
  std::optional<TracedString> string;
  std::uint32_t low32() const { return static_cast<std::uint32_t>(value); }
};

struct Line {
  enum class Kind { kCall, kReturn, kLoad, kOther };
  Kind kind = Kind::kOther;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::string module;               // kCall, kReturn: as printed, e.g. KERNEL32
  std::string function;             // kCall, kReturn
  std::vector<Argument> arguments;  // kCall
  std::uint64_t result = 0;         // kReturn
  std::uint64_t caller = 0;         // kCall, kReturn: the return address
  std::u16string path;              // kLoad
  std::uint64_t base = 0;           // kLoad: where the module was mapped
};

// Reads one line (without its line break). Never fails: what it cannot
// read is kOther.
Line ParseLine(std::string_view text);

inline constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// A Call line with its Ret line.
struct Call {
  std::uint32_t tid = 0;
  std::string module;
  std::string function;
  std::vector<Argument> arguments;
  std::uint64_t caller = 0;
  // None when it never returned: ExitProcess, or the trace ended first.
  std::optional<std::uint64_t> result;
  // The call this one was made from while it ran, on the same thread
  // (an index into ProcessTrace::calls), or kNoParent.
  std::size_t parent = kNoParent;
};

struct LoadedModule {
  std::u16string path;
  std::uint64_t base = 0;
};

// The calls and module loads of one process, in the order the trace gives
// them.
struct ProcessTrace {
  std::vector<Call> calls;
  std::vector<LoadedModule> loads;
};

// Reads the lines of process `pid` from `trace` to its end. A last line
// without its line break may still be being written and is left out.
// Where `main_module` is given, the process begins with the load of that
// executable (Wine's first line for a process): the lines of `pid` before
// it belong to an earlier process that had the same id, and are left out.
ProcessTrace ReadProcess(std::istream& trace, std::uint32_t pid,
                         std::u16string_view main_module = {});

}  // namespace mevane::trace
