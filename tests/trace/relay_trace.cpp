/*
 * Turns Wine relay-trace lines into Line records and gathers the calls and module loads of one
 * process from a stream. A Reader cursor does the character-level work, and ReadArgument,
 * ReadCallee, ReadCall, ReadReturn and ReadLoad each consume one part of a line. ParseLine chooses
 * among them by the text that follows the pid:tid prefix. ReadProcess keeps only lines with the
 * process's own prefix and, when a main module is given, waits for that module's load. It pairs
 * each Call with a later Ret on the same thread through a per-thread stack of indices into the
 * calls it builds.
 */
#include "relay_trace.h"

#include <charconv>
#include <cstdio>

namespace mevane::trace {
namespace {

// A cursor over one line; every read moves past what it read, or fails
// and leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return position_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(position_); }

  // Compares against a prefix of Rest, so a literal longer than what is left simply fails without
  // reading past the end.
  bool Skip(std::string_view literal) {
    if (Rest().substr(0, literal.size()) != literal) return false;
    position_ += literal.size();
    return true;
  }

  // Reads at most max_digits hex digits and stops at the first non-digit; e.g. Hex(8) on
  // "0020:0024" yields 0x20 and leaves the cursor on the colon. When no digit comes first it fails
  // without moving.
  std::optional<std::uint64_t> Hex(std::size_t max_digits = 16) {
    const std::string_view rest = Rest().substr(0, max_digits);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 16);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    position_ += static_cast<std::size_t>(end - rest.data());
    return value;
  }

  // Letters, digits and the few other characters of exported names.
  std::string_view Name() {
    // Returns an empty view, without moving, when the first character is not a name character;
    // ReadCallee treats that as failure.
    const std::size_t start = position_;
    while (position_ < text_.size()) {
      const char c = text_[position_];
      const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '?' ||
                             c == '$' || c == '-';
      if (!name_char) break;
      ++position_;
    }
    return text_.substr(start, position_ - start);
  }

  // A string as wine_dbgstr_w / wine_dbgstr_a print it, from its opening
  // quote (the L before it already read when `wide`).
  std::optional<TracedString> String(bool wide) {
    // Every failure below rewinds to start, so a failed string leaves the cursor before its
    // opening quote.
    const std::size_t start = position_;
    if (!Skip("\"")) return std::nullopt;
    TracedString string;
    for (;;) {
      if (AtEnd()) {
        position_ = start;
        return std::nullopt;
      }
      const char c = text_[position_++];
      if (c == '"') break;
      if (c != '\\') {
        // An unescaped byte becomes one UTF-16 unit of the same value, in narrow and wide strings
        // alike.
        string.text += static_cast<unsigned char>(c);
        continue;
      }
      if (AtEnd()) {
        position_ = start;
        return std::nullopt;
      }
      const char escaped = text_[position_++];
      switch (escaped) {
        case 'n':
          string.text += u'\n';
          break;
        case 'r':
          string.text += u'\r';
          break;
        case 't':
          string.text += u'\t';
          break;
        case '"':
          string.text += u'"';
          break;
        case '\\':
          string.text += u'\\';
          break;
        default: {
          // \XXXX in a wide string, \xXX in a narrow one.
          --position_;
          if (!wide && !Skip("x")) {
            position_ = start;
            return std::nullopt;
          }
          const std::size_t digits = wide ? 4 : 2;
          const std::size_t before = position_;
          const auto unit = Hex(digits);
          // Exactly four or two digits are required because Hex stops early at a non-digit, so a
          // narrow "\xe" directly before the closing quote fails here.
          if (!unit || position_ - before != digits) {
            position_ = start;
            return std::nullopt;
          }
          string.text += static_cast<char16_t>(*unit);
        }
      }
    }
    // A "..." right after the closing quote marks a cut string; it is consumed so that the
    // following "," or ")" comes next.
    string.cut = Skip("...");
    return string;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// Reads the hex value, then an optional string introduced by " L" (wide) or by a space and a quote
// (narrow). A value with nothing after it leaves string empty, and a string that starts but cannot
// be read fails the whole argument.
std::optional<Argument> ReadArgument(Reader& reader) {
  const auto value = reader.Hex();
  if (!value) return std::nullopt;
  Argument argument{*value, std::nullopt};
  if (reader.Skip(" L")) {
    argument.string = reader.String(true);
    if (!argument.string) return std::nullopt;
  } else if (reader.Rest().substr(0, 2) == " \"") {
    // Only the space is consumed, so String still finds its opening quote.
    reader.Skip(" ");
    argument.string = reader.String(false);
    if (!argument.string) return std::nullopt;
  }
  return argument;
}

// "MODULE.Function(", as Call and Ret lines name the callee.
bool ReadCallee(Reader& reader, Line& line) {
  line.module = reader.Name();
  if (line.module.empty() || !reader.Skip(".")) return false;
  line.function = reader.Name();
  return !line.function.empty() && reader.Skip("(");
}

bool ReadCall(Reader& reader, Line& line) {
  if (!ReadCallee(reader, line)) return false;
  if (!reader.Skip(")")) {
    // Commas split only between arguments, because String reads a quoted string up to its closing
    // quote, commas and parentheses included.
    do {
      auto argument = ReadArgument(reader);
      if (!argument) return false;
      line.arguments.push_back(std::move(*argument));
    } while (reader.Skip(","));
    if (!reader.Skip(")")) return false;
  }
  if (!reader.Skip(" ret=")) return false;
  const auto caller = reader.Hex();
  // The caller address must end the line; anything after it makes the whole line kOther.
  if (!caller || !reader.AtEnd()) return false;
  line.caller = *caller;
  return true;
}

bool ReadReturn(Reader& reader, Line& line) {
  // Ret lines print the callee with empty parentheses, so ") retval=" follows the opening one
  // directly.
  if (!ReadCallee(reader, line) || !reader.Skip(") retval=")) return false;
  const auto result = reader.Hex();
  if (!result || !reader.Skip(" ret=")) return false;
  const auto caller = reader.Hex();
  if (!caller || !reader.AtEnd()) return false;
  line.result = *result;
  line.caller = *caller;
  return true;
}

bool ReadLoad(Reader& reader, Line& line) {
  // "FUNCTION Loaded L"PATH" at BASE: KIND"
  reader.Name();
  if (!reader.Skip(" Loaded L")) return false;
  const auto path = reader.String(true);
  // A cut path is rejected, so a kLoad line always carries the whole path.
  if (!path || path->cut || !reader.Skip(" at ")) return false;
  const auto base = reader.Hex();
  if (!base || !reader.Skip(":")) return false;
  line.path = path->text;
  line.base = *base;
  return true;
}

}  // namespace

Line ParseLine(std::string_view text) {
  Reader reader(text);
  Line line;
  // The pid and tid each take at most eight hex digits and are each followed by a colon; without
  // that prefix the line is a default Line with pid and tid zero.
  const auto pid = reader.Hex(8);
  if (!pid || !reader.Skip(":")) return Line{};
  const auto tid = reader.Hex(8);
  if (!tid || !reader.Skip(":")) return Line{};
  line.pid = static_cast<std::uint32_t>(*pid);
  line.tid = static_cast<std::uint32_t>(*tid);

  bool read = false;
  if (reader.Skip("Call ")) {
    line.kind = Line::Kind::kCall;
    read = ReadCall(reader, line);
  } else if (reader.Skip("Ret  ")) {
    line.kind = Line::Kind::kReturn;
    read = ReadReturn(reader, line);
  } else if (reader.Skip("trace:loaddll:")) {
    line.kind = Line::Kind::kLoad;
    read = ReadLoad(reader, line);
  }
  // A failed read discards whatever the readers filled in and keeps only pid and tid, so a kOther
  // line never carries a partial module, argument list or path.
  if (!read) {
    Line other;
    other.pid = line.pid;
    other.tid = line.tid;
    return other;
  }
  return line;
}

ProcessTrace ReadProcess(std::istream& trace, std::uint32_t pid, std::u16string_view main_module) {
  ProcessTrace process;
  // With no main_module, every line of the pid counts from the first one.
  bool begun = main_module.empty();
  // The calls still running on each thread, innermost last.
  std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> running;
  // Finds or adds a thread's stack by linear search. emplace_back can move every stack, so a
  // returned reference is used only until the next call.
  const auto stack_of = [&running](std::uint32_t tid) -> std::vector<std::size_t>& {
    for (auto& [thread, stack] : running) {
      if (thread == tid) return stack;
    }
    return running.emplace_back(tid, std::vector<std::size_t>{}).second;
  };

  // Wine prints ids with at least four digits.
  char prefix[16];
  // For pid 0x20 the prefix is "0020:". An id above 0xffff prints with more digits, which still
  // fits both the buffer and ParseLine's eight-digit limit.
  const int prefix_length = std::snprintf(prefix, sizeof(prefix), "%04x:", pid);
  const std::string_view own_prefix(prefix, static_cast<std::size_t>(prefix_length));

  std::string text;
  while (std::getline(trace, text)) {
    // getline sets eof only when it hit the end before a line break, as with a trailing line that
    // has no "\n" yet.
    if (trace.eof()) break;  // no line break yet: the line may be incomplete
    if (!std::string_view(text).starts_with(own_prefix)) continue;
    Line line = ParseLine(text);
    if (!begun) {
      // Until the main module's load appears, every line is skipped; that load line then falls
      // through and is recorded.
      if (line.kind != Line::Kind::kLoad || line.path != main_module) continue;
      begun = true;
    }
    switch (line.kind) {
      case Line::Kind::kCall: {
        auto& stack = stack_of(line.tid);
        // The parent is the innermost call still running on this thread. The new index is pushed
        // only after the append, so size()-1 is its own index.
        process.calls.push_back(Call{line.tid, std::move(line.module), std::move(line.function),
                                     std::move(line.arguments), line.caller, std::nullopt,
                                     stack.empty() ? kNoParent : stack.back()});
        stack.push_back(process.calls.size() - 1);
        break;
      }
      case Line::Kind::kReturn: {
        // The innermost running call of that name returns; any inside it
        // that have no Ret line of their own ended with it.
        auto& stack = stack_of(line.tid);
        // For example, with the stack [0 CreateProcessW, 1 NtResumeThread], a Ret for
        // NtResumeThread matches at depth 1 and leaves [0]. A Ret that matches no running call
        // changes nothing.
        for (std::size_t depth = stack.size(); depth-- > 0;) {
          Call& call = process.calls[stack[depth]];
          if (call.module == line.module && call.function == line.function) {
            call.result = line.result;
            stack.resize(depth);
            break;
          }
        }
        break;
      }
      case Line::Kind::kLoad:
        process.loads.push_back(LoadedModule{std::move(line.path), line.base});
        break;
      case Line::Kind::kOther:
        break;
    }
  }
  return process;
}

}  // namespace mevane::trace
