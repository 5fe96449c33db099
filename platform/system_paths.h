#pragma once
// Where the system's fixed locations live on this host.
#include <filesystem>
#include <string>
#include <string_view>

namespace Zephorama::platform {

// The folder that stands for the root of the Windows system drive: "/" unless
// the environment variable ZEB_SYSTEM_ROOT names another folder.
std::filesystem::path SystemRoot();

// Maps a fixed Windows location ("C:\qz-config\x.xml") below the system root
// ("<root>/qz-config/x.xml"). Backslashes become '/'; the drive letter is dropped.
std::filesystem::path MapFixedWindowsPath(std::string_view windows_path);

// The running executable's full path and folder (from /proc/self/exe).
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableFolder();

// Joins two path texts with '/', as std::filesystem does.
std::string JoinPath(std::string_view folder, std::string_view name);

// A path is absolute when it begins with '/'.
bool IsAbsolutePath(std::string_view path);

}  // namespace Zephorama::platform
