// Small helpers for the wire-level schema tests: hex text <-> bytes (shared
// with the framing tests) and a capture of the protobuf library's log lines.
#pragma once

#include "support/hex.h"

#include <google/protobuf/stubs/logging.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace zeb_schema_test {

using zeb_test::Bytes;
using zeb_test::Hex;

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
