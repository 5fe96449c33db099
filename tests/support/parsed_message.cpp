/*
 * Finds a type by name among the compiled-in protobuf schemas and has its prototype create an
 * empty message, which the caller owns.
 */
#include "support/parsed_message.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace zeb_test {

std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& full_name) {
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(type, nullptr) << full_name;
  // The expectation above does not stop the function, so this return keeps a null type from
  // GetPrototype.
  if (type == nullptr) return nullptr;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  EXPECT_NE(prototype, nullptr) << full_name;
  return std::unique_ptr<google::protobuf::Message>(prototype ? prototype->New() : nullptr);
}

}  // namespace zeb_test
