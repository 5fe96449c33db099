#include "platform/code_page_text.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace Zephorama::platform {

namespace {

// Owns one conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  if (gbk.empty()) return std::string();
  IconvHandle converter("UTF-8", "GBK");
  if (!converter.valid()) return std::nullopt;
  std::vector<char> input(gbk.begin(), gbk.end());
  // Every GBK character is one or two bytes and becomes at most three UTF-8 bytes.
  std::vector<char> output(input.size() * 3 + 4);
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  if (iconv(converter.get(), &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
    return std::nullopt;  // invalid or incomplete sequence: all or nothing
  }
  if (iconv(converter.get(), nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  return std::string(output.data(), output.size() - out_left);
}

}  // namespace Zephorama::platform
