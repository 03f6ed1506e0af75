// Path forming and normalisation: for any path,
// - normalising the result again changes nothing;
// - the result keeps the volume of the input ("/" made "\", a run of
//   separators between server and share made one);
// - after the volume it holds no "/", no doubled separator, and no "." or
//   ".." element (a relative path, "C:x" too, may only begin with ".."
//   elements, or be
//   "." or begin with ".\" to keep a drive-like first element relative);
// - a root keeps its separator, nothing else ends in one;
// - the parent folder and a name joined to it are normal and keep the
//   volume too (but for a bare "\\server", whose share the name becomes),
//   and the name is the last element.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sequence/paths.h"

namespace mevane {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

void Require(bool condition) {
  if (!condition) std::abort();
}

// The volume of `path` as normalisation must spell it.
std::wstring CanonicalVolume(std::wstring_view path) {
  std::wstring volume;
  bool after_separator = false;
  for (std::size_t i = 0; i < VolumeLength(path); ++i) {
    const bool separator = IsSeparator(path[i]);
    if (separator && after_separator && i > 1) continue;
    volume += separator ? L'\\' : path[i];
    after_separator = separator;
  }
  return volume;
}

std::vector<std::wstring_view> Elements(std::wstring_view rest) {
  std::vector<std::wstring_view> elements;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find(L'\\', start), rest.size());
    elements.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

void CheckNormal(std::wstring_view input, const std::wstring& normal) {
  Require(NormalizePath(normal) == normal);
  const std::wstring volume = CanonicalVolume(input);
  Require(normal.compare(0, volume.size(), volume) == 0);
  Require(VolumeLength(normal) == volume.size());

  const std::wstring_view rest = std::wstring_view(normal).substr(volume.size());
  Require(rest.find(L'/') == rest.npos);
  Require(rest.find(L"\\\\") == rest.npos);
  if (rest.empty()) return;  // a volume alone
  const bool rooted = rest.front() == L'\\';
  if (rooted && rest.size() == 1) return;  // a root keeps its separator
  Require(rest.back() != L'\\');

  const auto elements = Elements(rooted ? rest.substr(1) : rest);
  bool leading = !rooted;  // "C:..\\x" is as relative as "..\\x"
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::wstring_view element = elements[i];
    Require(!element.empty());
    if (element == L".") {
      // "." alone, or ".\" keeping "C:x" from reading as a drive.
      Require(volume.empty() && !rooted && i == 0 &&
              (elements.size() == 1 ||
               (elements[1].size() >= 2 && elements[1][1] == L':')));
      continue;
    }
    if (element == L"..") {
      Require(leading);
      continue;
    }
    leading = false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring path = fuzz::Units(data, size);
  CheckNormal(path, NormalizePath(path));

  const std::wstring parent = ParentFolder(path);
  CheckNormal(path, parent);
  const std::wstring joined = JoinPath(parent, L"lecteur");
  // "\\server" without a share takes the joined name as its share.
  const std::wstring_view parent_volume =
      std::wstring_view(parent).substr(0, VolumeLength(parent));
  const bool bare_server = parent_volume.size() > 2 && parent_volume[0] == L'\\' &&
                           parent_volume.find(L'\\', 2) == parent_volume.npos;
  CheckNormal(bare_server ? joined : path, joined);
  Require(joined == L"lecteur" ||
          (joined.size() >= 8 && joined.compare(joined.size() - 8, 8, L"\\lecteur") == 0));
  return 0;
}

}  // namespace
}  // namespace mevane
