#pragma once
// Configuration files (the option file, the container file) read into XML
// trees. The file is bounded before the parser sees it: it must be a regular
// file of at most kMaxConfigFileBytes whose elements nest at most
// kMaxConfigNesting deep (the parser recurses once per level).
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zephorama::GAMESERVER {

constexpr std::uint64_t kMaxConfigFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxConfigNesting = 64;

enum class ConfigXmlStatus {
  kOk,
  kMissing,
  kNotRegular,  // a folder, FIFO or device
  kUnreadable,
  kTooLarge,
  kTooDeep,
  kNotXml,  // `detail` holds "<path>(<line>): <the parser's message>"
  kEmpty,   // parsed, but holds nothing
};

struct ConfigXmlLoad {
  ConfigXmlStatus status = ConfigXmlStatus::kUnreadable;
  std::string detail;
};

// Parses the file with no trimming (values byte for byte) into `tree`.
ConfigXmlLoad LoadConfigXmlFile(const std::string& path, boost::property_tree::ptree& tree);

// The deepest nesting of elements in an XML text; comments, CDATA sections,
// processing instructions, declarations and quoted attribute values are
// passed over. Counting stops once the depth exceeds `stop_after`.
std::size_t XmlNestingDepth(std::string_view text, std::size_t stop_after);

}  // namespace Zephorama::GAMESERVER
