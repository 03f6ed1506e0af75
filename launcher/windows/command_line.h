#pragma once

#include <string>
#include <string_view>
#include <vector>

// Command lines that CommandLineToArgvW (and the C runtime's own parser)
// split back into exactly the elements they were built from.
namespace mevane {

// One element, quoted and escaped as needed:
//   ""                      for an empty element;
//   unchanged               without space, tab, double quote and backslash;
//   in double quotes        with space or tab but no quote or backslash;
//   otherwise               quoted if it holds a space or tab, each '"'
//                           preceded by a doubled run of the backslashes
//                           before it plus one, and a run of backslashes
//                           before the closing quote doubled.
std::wstring QuoteArgument(std::wstring_view element);

// The program path, then each argument, each quoted, joined by one space.
std::wstring BuildCommandLine(std::wstring_view program,
                              const std::vector<std::wstring>& arguments);

}  // namespace mevane
