#pragma once
// Whole-file reads and writes for setting up and checking test files.
#include <filesystem>
#include <string>

namespace zeb_test {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content, creating the folders above it.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace zeb_test
