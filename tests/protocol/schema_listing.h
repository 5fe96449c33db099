#pragma once
// A stable text listing of schema files as the program's generated
// descriptors describe them: one line per file fact, message, field, enum and
// enum value, in declaration order, nested types indented below their parent.
#include <string>
#include <vector>

namespace zeb_test {

// The listing of the named files, found by name in the generated pool, in
// the order given. A name that the pool does not hold is listed as
// "file <name> MISSING".
std::string SchemaListing(const std::vector<std::string>& file_names);

}  // namespace zeb_test
