/*
 * Builds the path from the already created folder_, then writes the content there.
 */
#include "support/temp_file.h"

#include "support/files.h"

namespace zeb_test {

TempFile::TempFile(const std::string& content) : path_(folder_.File("file")) { Write(content); }

void TempFile::Write(const std::string& content) const { WriteFile(path_, content); }

}  // namespace zeb_test
