#include "sequence/paths.h"

#include <vector>

namespace mevane {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::size_t VolumeLength(std::wstring_view path) {
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') ||
       (path[0] >= L'a' && path[0] <= L'z'))) {
    return 2;
  }
  // "\\server\share": two separators, then a server name and its share.
  // "\\?\C:" and "\\.\C:" take the same form, with "?" or "." as server.
  if (path.size() < 3 || !IsSeparator(path[0]) || !IsSeparator(path[1]) ||
      IsSeparator(path[2])) {
    return 0;
  }
  std::size_t end = 2;
  while (end < path.size() && !IsSeparator(path[end])) ++end;  // server
  std::size_t share = end;
  while (share < path.size() && IsSeparator(path[share])) ++share;
  if (share > end && share < path.size()) {
    end = share;
    while (end < path.size() && !IsSeparator(path[end])) ++end;  // share
  }
  return end;
}

std::wstring NormalizePath(std::wstring_view path) {
  const std::size_t volume = VolumeLength(path);
  // The volume as Windows spells it: "\\" before a UNC server, then one
  // "\" between server and share.
  std::wstring result;
  for (std::size_t i = 0; i < volume; ++i) {
    const bool separator = IsSeparator(path[i]);
    if (separator && i > 1 && IsSeparator(path[i - 1])) continue;
    result += separator ? L'\\' : path[i];
  }
  const std::wstring_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && IsSeparator(rest.front());

  std::vector<std::wstring_view> elements;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::wstring_view element = rest.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == L".") continue;
    if (element == L"..") {
      if (!elements.empty() && elements.back() != L"..") {
        elements.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    elements.push_back(element);
  }

  if (rooted) result += L'\\';
  // "a\..\C:x" must not turn into a path on drive C:.
  if (volume == 0 && !rooted && !elements.empty() &&
      VolumeLength(elements.front()) != 0) {
    result += L".\\";
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += L'\\';
    result += elements[i];
  }
  if (result.empty()) result = L".";
  return result;
}

std::wstring ParentFolder(std::wstring_view path) {
  const std::size_t volume = VolumeLength(path);
  std::size_t keep = path.size();
  while (keep > volume && !IsSeparator(path[keep - 1])) --keep;
  // Keeping the separator lets normalisation decide: it goes unless what is
  // left is a root.
  return NormalizePath(path.substr(0, keep));
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring joined(folder);
  if (joined.empty() || !IsSeparator(joined.back())) joined += L'\\';
  joined += name;
  return NormalizePath(joined);
}

}  // namespace mevane
