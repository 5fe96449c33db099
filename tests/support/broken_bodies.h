#pragma once
// Bodies that begin with a whole message and then break off the four ways a
// hostile peer's fuzzer finds: a lenient parser would keep the fields read
// before the fault, every protobuf parser refuses the body.
#include <string>
#include <vector>

namespace zeb_test {

struct BrokenBody {
  const char* fault;
  std::string body;
};

// `whole` must not be empty: its last field is the one cut short.
inline std::vector<BrokenBody> BrokenBodies(const std::string& whole) {
  return {
      {"a bad wire type", whole + std::string("\x17\x00", 2)},
      {"a varint that never ends", whole + "\x08\xff\xff\xff"},
      {"a length past the end", whole + std::string("\x12\x64\x08\x00", 4)},
      {"an entry cut short", whole.substr(0, whole.size() - 1)},
  };
}

}  // namespace zeb_test
