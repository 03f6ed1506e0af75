// The reading of Wine's relay trace, on lines as Wine 8 writes them: the
// trace test of Mevane.exe is only as good as this.

#include "relay_trace.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mevane::trace {
namespace {

// Collects each argument's raw 64-bit value in order, so a whole argument list can be compared
// with one EXPECT_EQ.
std::vector<std::uint64_t> Values(const Line& line) {
  std::vector<std::uint64_t> values;
  for (const Argument& argument : line.arguments) values.push_back(argument.value);
  return values;
}

TEST(ParseLine, ReadsCallsReturnsAndLoads) {
  const Line call = ParseLine(
      "0020:0024:Call KERNEL32.CreateFileW(140015050 L\"NUL\",80000000,00000003,00000000,"
      "00000003,100000080,00000000) ret=140004995");
  EXPECT_EQ(call.kind, Line::Kind::kCall);
  EXPECT_EQ(call.pid, 0x20u);
  EXPECT_EQ(call.tid, 0x24u);
  EXPECT_EQ(call.module, "KERNEL32");
  EXPECT_EQ(call.function, "CreateFileW");
  // The string argument's value is its address 0x140015050. The string after it adds no argument
  // of its own, so seven values are read.
  EXPECT_EQ(Values(call),
            (std::vector<std::uint64_t>{0x140015050, 0x80000000, 3, 0, 3, 0x100000080, 0}));
  ASSERT_TRUE(call.arguments[0].string);
  EXPECT_EQ(call.arguments[0].string->text, u"NUL");
  EXPECT_FALSE(call.arguments[1].string);
  // Argument 5 prints as 100000080; the full value keeps the bit above 32, and low32 drops it,
  // leaving 0x80.
  EXPECT_EQ(call.arguments[5].low32(), 0x80u) << "a DWORD with junk above it";
  EXPECT_EQ(call.caller, 0x140004995u);

  // Parentheses with nothing inside give an empty argument list, not one empty argument.
  const Line none = ParseLine("0108:0110:Call KERNEL32.GetEnvironmentStringsW() ret=140006067");
  EXPECT_EQ(none.kind, Line::Kind::kCall);
  EXPECT_TRUE(none.arguments.empty());

  const Line ret = ParseLine("0020:0024:Ret  KERNEL32.WerGetFlags() retval=80004001 ret=14000e08f");
  EXPECT_EQ(ret.kind, Line::Kind::kReturn);
  EXPECT_EQ(ret.function, "WerGetFlags");
  EXPECT_EQ(ret.result, 0x80004001u);
  EXPECT_EQ(ret.caller, 0x14000e08fu);

  const Line load = ParseLine(
      "0104:0108:trace:loaddll:build_module Loaded L\"Z:\\\\tmp\\\\Mes Jeux \\00e9\\\\Mevane.exe\" "
      "at 0000000140000000: native");
  EXPECT_EQ(load.kind, Line::Kind::kLoad);
  EXPECT_EQ(load.path, u"Z:\\tmp\\Mes Jeux é\\Mevane.exe");
  EXPECT_EQ(load.base, 0x140000000u);
}

TEST(ParseLine, DecodesStringsAsWinePrintsThem) {
  // Each printed form, kept as in the trace by the raw literals, is paired with the UTF-16 text
  // and cut flag it must decode to.
  const std::pair<const char*, TracedString> cases[] = {
      {R"(L"M\00e9vane")", {u"Mévane", false}},
      {R"(L"a\nb\r\tc")", {u"a\nb\r\tc", false}},
      {R"(L"\"C:\\Mes Jeux\\r.exe\" --no-gui")", {u"\"C:\\Mes Jeux\\r.exe\" --no-gui", false}},
      {R"(L"virgule, et ) parenth\00e8se")", {u"virgule, et ) parenthèse", false}},
      {R"(L"\4e2d")", {u"中", false}},
      {R"(L"")", {u"", false}},
      {R"(L"d\00e9but"...)", {u"début", true}},
      {R"("MessageBoxW")", {u"MessageBoxW", false}},
      {R"("Jeux \xe9t\xe9")", {u"Jeux \u00e9t\u00e9", false}},
  };
  for (const auto& [printed, expected] : cases) {
    // The string goes in as the first of two arguments, so the second one reading 0x10 shows the
    // reader stopped right after the closing quote or the "...".
    const Line line = ParseLine(std::string("0001:0002:Call user32.F(0021fb00 ") + printed +
                                ",00000010) ret=140004914");
    ASSERT_EQ(line.kind, Line::Kind::kCall) << printed;
    ASSERT_EQ(line.arguments.size(), 2u) << printed;
    ASSERT_TRUE(line.arguments[0].string) << printed;
    EXPECT_EQ(line.arguments[0].string->text, expected.text) << printed;
    EXPECT_EQ(line.arguments[0].string->cut, expected.cut) << printed;
    EXPECT_EQ(line.arguments[1].value, 0x10u) << printed;
  }
}

TEST(ParseLine, LeavesEverythingElseAsOther) {
  // Each line lacks something a Call, Ret or load line needs: the pid:tid prefix, a known kind
  // after it, a "MODULE.Function(" callee, a closing quote, or a caller address after ret=. The
  // empty line fails at the pid.
  const char* const others[] = {
      "0108:fixme:seh:WerGetFlags (FFFFFFFFFFFFFFFF, 000000000021FA28) stub",
      "0020:0024:fixme:seh:WerSetFlags (32) stub",
      "0020:0024:Call PE DLL (proc=0000000170068C10,module=0000000170000000 L\"ntdll.dll\","
      "reason=PROCESS_ATTACH,res=000000000021FB00)",
      "Call window proc 000000014000EE50 (hwnd=0000000000040030,msg=WM_GETMINMAXINFO)",
      "0020:0024:Call KERNEL32.CreateFileW(140015050 L\"NUL",
      "0020:0024:Call KERNEL32.CreateFileW(140015050 L\"NUL\",80000000) ret=",
      "0020:0024:Call KERNEL32.F(L\"\\zz\") ret=1",
      "",
  };
  for (const char* text : others) {
    EXPECT_EQ(ParseLine(text).kind, Line::Kind::kOther) << text;
  }
}

TEST(ReadProcess, PairsEachCallWithItsReturnPerThread) {
  // Lines of pid 0x30 are dropped by their prefix, thread 0x28 keeps its own stack, and the last
  // line has no line break, so four calls remain.
  std::istringstream trace(
      "0020:0024:Call KERNEL32.CreateProcessW(00000001) ret=140006516\n"
      "0030:0034:Call KERNEL32.GetStdHandle(fffffff6) ret=228299b03\n"
      "0020:0024:Call ntdll.NtResumeThread(00000058,00000000) ret=7b05cf40\n"
      "0020:0028:Call KERNEL32.Sleep(00000001) ret=140001000\n"
      "0020:0024:Ret  ntdll.NtResumeThread() retval=00000000 ret=7b05cf40\n"
      "0020:0024:Ret  KERNEL32.CreateProcessW() retval=00000001 ret=140006516\n"
      "0030:0034:Ret  KERNEL32.GetStdHandle() retval=00000040 ret=228299b03\n"
      "0020:0024:fixme:seh:WerSetFlags (32) stub\n"
      "0020:0024:trace:loaddll:build_module Loaded L\"C:\\\\windows\\\\system32\\\\user32.dll\" "
      "at 00000002169D0000: builtin\n"
      "0020:0024:Call KERNEL32.ExitProcess(00000001) ret=228297eb8\n"
      "0020:0024:Call KERNEL32.CloseHandle(00000058) ret=1400047a2");  // still being written

  const ProcessTrace process = ReadProcess(trace, 0x20);
  ASSERT_EQ(process.calls.size(), 4u);
  EXPECT_EQ(process.calls[0].function, "CreateProcessW");
  EXPECT_EQ(process.calls[0].result, 1u);
  EXPECT_EQ(process.calls[0].parent, kNoParent);
  EXPECT_EQ(process.calls[1].function, "NtResumeThread");
  // NtResumeThread began while CreateProcessW, index 0, was still running on the same thread.
  EXPECT_EQ(process.calls[1].parent, 0u);
  EXPECT_EQ(process.calls[1].result, 0u);
  EXPECT_EQ(process.calls[2].function, "Sleep");
  EXPECT_EQ(process.calls[2].tid, 0x28u);
  EXPECT_EQ(process.calls[2].parent, kNoParent) << "another thread's call is no parent";
  // Sleep has no Ret line before the trace ends, so its result stays empty.
  EXPECT_FALSE(process.calls[2].result);
  EXPECT_EQ(process.calls[3].function, "ExitProcess");
  EXPECT_EQ(process.calls[3].parent, kNoParent) << "made after CreateProcessW returned";
  EXPECT_FALSE(process.calls[3].result);
  ASSERT_EQ(process.loads.size(), 1u);
  EXPECT_EQ(process.loads[0].path, u"C:\\windows\\system32\\user32.dll");
  EXPECT_EQ(process.loads[0].base, 0x2169d0000u);
}

TEST(ReadProcess, BeginsWithTheLoadOfItsExecutable) {
  // Process 20 ended, and a new process got its id.
  std::istringstream trace(
      "0020:0024:trace:loaddll:build_module Loaded L\"C:\\\\a\\\\ruffle.exe\" at 0000000140000000: "
      "native\n"
      "0020:0024:Call KERNEL32.CloseHandle(00000040) ret=140001000\n"
      "0020:0024:trace:loaddll:build_module Loaded L\"C:\\\\a\\\\Mevane.exe\" at 0000000140000000: "
      "native\n"
      "0020:0024:Call KERNEL32.GetErrorMode() ret=140005dcc\n");
  // Everything before the Mevane.exe load is skipped, including the earlier process's ruffle.exe
  // load and CloseHandle. The Mevane.exe load is itself the one recorded load, and GetErrorMode is
  // kept because its line ends with a line break.
  const ProcessTrace process = ReadProcess(trace, 0x20, u"C:\\a\\Mevane.exe");
  ASSERT_EQ(process.calls.size(), 1u);
  EXPECT_EQ(process.calls[0].function, "GetErrorMode");
  ASSERT_EQ(process.loads.size(), 1u);
}

}  // namespace
}  // namespace mevane::trace
