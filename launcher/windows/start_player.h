#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sequence/launch_error.h"
#include "windows/unique_handle.h"

namespace mevane {

// Creates the player process: `program` exactly as given (no search, no
// extension added), the command line built from it and `arguments`,
// `working_folder` as its current folder, this process's environment and
// error mode, and the null device on its standard input, output and error,
// which are the only handles it inherits.
//
// Fails with "chdir <working_folder>: <reason>" when the working folder
// cannot be reached (no process is created then), and with
// "fork/exec <program>: <reason>" when the process cannot be created.
// On success returns the process handle; the thread handle is closed.
std::expected<KernelHandle, LaunchError> CreatePlayerProcess(
    const std::wstring& program, const std::vector<std::wstring>& arguments,
    const std::wstring& working_folder);

}  // namespace mevane
