// Small helpers for the wire-level schema tests: hex text <-> bytes and a
// capture of the protobuf library's log lines.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace zeb_schema_test {

// "0A 03 61" -> the three bytes; blanks are ignored.
inline std::string Bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The bytes as upper-case hex pairs separated by blanks.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Collects the library's log lines while alive; restores the previous
// handler afterwards. One instance at a time (the handler is global).
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() {
    Clear();
    previous_ = google::protobuf::SetLogHandler(&ProtobufLogCapture::Handle); }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Clear() { Lines().clear(); }

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    Lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_ = nullptr;
};

}  // namespace zeb_schema_test
