#pragma once
// Messages made by full name through the generated factory, so that a test
// can use a schema without naming its generated class.
#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace zeb_test {

// A new message of the generated type with that full name (fails the test
// when the type is not registered).
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& full_name);

}  // namespace zeb_test
