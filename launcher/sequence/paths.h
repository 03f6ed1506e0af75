#pragma once

#include <string>
#include <string_view>

// Lexical handling of Windows paths; nothing here touches the disk.
// "\" and "/" both count as separators. The volume at the front of a path
// ("C:", or "\\server\share" for a path that begins with two separators) is
// never taken apart; "/" in it becomes "\" like everywhere else, and a run
// of separators between server and share becomes one.
namespace mevane {

// Length of the volume part at the front of `path`, 0 if it has none.
std::size_t VolumeLength(std::wstring_view path);

// `path` with "/" made "\", runs of separators made one, "." elements
// dropped, each ".." taking away the element before it (dropped at the
// root), and no trailing separator unless the path is a root ("C:\").
// An empty relative result is "."; a relative result whose first element
// would read as a drive ("C:x") begins with ".\".
std::wstring NormalizePath(std::wstring_view path);

// `path` without its last element, normalised. A root keeps its separator:
// "C:\Mevane.exe" gives "C:\".
std::wstring ParentFolder(std::wstring_view path);

// `folder`, one "\" unless it already ends in a separator, then `name`;
// normalised.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);

}  // namespace mevane
