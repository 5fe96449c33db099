// The sample configuration that the agent sandboxes start from.
#include "tests/main/test_support.h"

namespace zeb_test {

namespace {

fs::path RepositoryFolder() { return fs::path(ZEB_REPOSITORY_DIR); }

}  // namespace

fs::path SampleOptionFile() { return RepositoryFolder() / "config" / "option.xml"; }
fs::path SampleContainerFile() { return RepositoryFolder() / "config" / "container_config.xml"; }

}  // namespace zeb_test
