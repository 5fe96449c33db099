// Helpers of the framing and schema tests: hex text <-> bytes, messages made
// by full name through the generated factory, and the runtime log file.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

namespace zeb_wire_test {

// "0A 03 61" -> the three bytes; blanks are ignored.
std::string Bytes(const std::string& hex);

// The bytes as upper-case hex pairs separated by blanks.
std::string Hex(const std::string& bytes);

// A new message of the generated type with that full name (fails the test
// when the type is not registered). Lets a test use a schema without naming
// its generated class.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& full_name);

// The runtime log, opened once per process in a file of its own. Empty when
// another part of the process opened the runtime log first.
const std::string& RuntimeLogPath();

// Writes a marker line through the runtime log, waits (bounded) until it is
// in the file, and returns the file's lines that contain `needle`. Records
// are written in order, so every line logged before is then in the file.
std::vector<std::string> RuntimeLogLinesWith(const std::string& needle);

}  // namespace zeb_wire_test
