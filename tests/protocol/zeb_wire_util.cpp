/*
 * Converts between hex text and bytes, creates protobuf messages from their type names, and reads
 * back what the process has logged. The log path is settled on first use and shared by later
 * calls. A log query writes its own marker, then rereads the file until that marker shows up, so
 * it sees output that is written asynchronously.
 */
#include "zeb_wire_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/LogManager.h"
#include "common/LogMessage.h"

namespace zeb_wire_test {

std::string Bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::string out;
  // Pairs are taken after the blanks are gone, so "0A 03" and "0A03" give the same bytes; an odd
  // last digit is dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char pair[4];
  // Unsigned matters: a negative char would widen to FFFFFF80 for 0x80 and be cut to "FFF" by the
  // small buffer.
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    if (!out.empty()) out += ' ';
    out += pair;
  }
  return out;
}

std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& full_name) {
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(type, nullptr) << full_name;
  // EXPECT records the failure but doesn't return, so null must be handled here.
  if (type == nullptr) return nullptr;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  EXPECT_NE(prototype, nullptr) << full_name;
  return std::unique_ptr<google::protobuf::Message>(prototype ? prototype->New() : nullptr);
}

const std::string& RuntimeLogPath() {
  // Runs once per process; an empty result is kept too, and later calls don't try again.
  static const std::string path = [] {
    auto& manager = Zephorama::GAMESERVER::LogManager::instance();
    if (manager.GetRuntimeLog()) return std::string();
    const char* base = std::getenv("ZEB_TEST_BINARY_DIR");
    const std::filesystem::path folder =
        base ? std::filesystem::path(base) / "test-logs" : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(folder);
    // The process id keeps test processes running in parallel out of each other's file.
    const auto file = folder / ("protocol-runtime-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    return manager.InitRuntimeLog(file.string()) ? file.string() : std::string();
  }();
  return path;
}

std::vector<std::string> RuntimeLogLinesWith(const std::string& needle) {
  std::vector<std::string> found;
  const std::string& path = RuntimeLogPath();
  if (path.empty()) return found;
  static int markers = 0;
  const std::string marker = "zeb-wire-test-marker-" + std::to_string(++markers);
  ZEB_LOG(2) << marker;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pass rereads the whole file, so matches from the pass before must go or they would
    // appear twice.
    found.clear();
    bool marker_seen = false;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.find(marker) != std::string::npos) marker_seen = true;
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    if (marker_seen) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the runtime log did not reach " << path << " in time";
  return found;
}

}  // namespace zeb_wire_test
