/*
 * Loads an XML configuration file in stages, each of which can end the load with its own status: a
 * bounded read, a nesting check on the raw bytes, then the parse. The nesting check is a small
 * forward scanner that keeps one position and one depth, and builds no tree. It does not validate
 * the XML; malformed text is left for the parser to refuse.
 */
#include "common/ConfigXml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/regular_file.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr auto kNone = std::string_view::npos;

ConfigXmlStatus StatusOfRead(platform::FileReadStatus status) {
  switch (status) {
    case platform::FileReadStatus::kOk:
      return ConfigXmlStatus::kOk;
    case platform::FileReadStatus::kMissing:
      return ConfigXmlStatus::kMissing;
    case platform::FileReadStatus::kNotRegular:
      return ConfigXmlStatus::kNotRegular;
    case platform::FileReadStatus::kTooLarge:
      return ConfigXmlStatus::kTooLarge;
    case platform::FileReadStatus::kCannotOpen:
    case platform::FileReadStatus::kReadFailed:
      // Both failures share the general status returned after the switch.
      break;
  }
  return ConfigXmlStatus::kUnreadable;
}

// Scans XML markup, one construct per step, from a '<'.
class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  std::size_t Deepest(std::size_t stop_after) {
    // Every branch below moves at_ beyond this '<', so the loop always advances; character data
    // between tags is jumped over.
    while ((at_ = text_.find('<', at_)) != kNone) {
      // The longer openings are tested before "<!", which would match comments and CDATA sections
      // as well.
      if (Opens("<!--")) {
        SkipPast("-->");
      } else if (Opens("<![CDATA[")) {
        SkipPast("]]>");
      } else if (Opens("<?")) {
        SkipPast("?>");
      } else if (Opens("<!")) {
        SkipDeclaration();
      } else if (Opens("</")) {
        // A stray end tag must not take the unsigned depth below zero, where it would wrap to a
        // huge value.
        if (depth_ > 0) --depth_;
        SkipPast(">");
      } else {
        const bool opens = StartTagOpensElement();
        // An empty-element tag is an element one level down that ends at once.
        deepest_ = std::max(deepest_, depth_ + 1);
        // For "<a><b/></a>", a makes both values 1, b raises deepest_ to 2 but leaves depth_ at 1,
        // and the end tag brings depth_ back to 0.
        if (opens) ++depth_;
        // With a limit of 64 the scan ends at the first element on level 65 and returns 65, which
        // is enough for the caller's comparison.
        if (deepest_ > stop_after) break;
      }
    }
    return deepest_;
  }

 private:
  bool Opens(std::string_view start) {
    if (text_.compare(at_, start.size(), start) != 0) return false;
    at_ += start.size();
    return true;
  }

  void SkipPast(std::string_view end) {
    const std::size_t found = text_.find(end, at_);
    // An unterminated construct swallows the rest of the text, which ends the scan.
    at_ = found == kNone ? text_.size() : found + end.size();
  }

  // <!DOCTYPE ...> with an internal subset in brackets.
  void SkipDeclaration() {
    int brackets = 0;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      // In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the first '>' lies inside the brackets, so only the
      // last one ends the declaration.
      if (c == '>' && brackets == 0) break;
    }
    // At the end of the text this goes one past the size; the next find then simply reports no
    // match.
    ++at_;
  }

  // Moves past the tag; false for an empty-element tag ("<a/>").
  bool StartTagOpensElement() {
    ++at_;
    char quote = 0;
    char last = 0;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      // Inside quotes a '>' does not end the tag. The closing quote becomes the last character
      // seen, so a value ending in '/' does not make the element empty.
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      if (!std::isspace(static_cast<unsigned char>(c))) last = c;
    }
    ++at_;
    return last != '/';
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
};

}  // namespace

std::size_t XmlNestingDepth(std::string_view text, std::size_t stop_after) {
  return NestingScanner(text).Deepest(stop_after);
}

ConfigXmlLoad LoadConfigXmlFile(const std::string& path, boost::property_tree::ptree& tree) {
  ConfigXmlLoad load;
  const platform::FileContent content = platform::ReadRegularFile(path, kMaxConfigFileBytes);
  load.status = StatusOfRead(content.status);
  if (load.status != ConfigXmlStatus::kOk) return load;
  // This must precede read_xml, whose recursion the limit is there to bound.
  if (XmlNestingDepth(content.bytes, kMaxConfigNesting) > kMaxConfigNesting) {
    load.status = ConfigXmlStatus::kTooDeep;
    return load;
  }
  try {
    std::istringstream input(content.bytes);
    boost::property_tree::read_xml(input, tree, 0);  // no trimming: values byte for byte
  } catch (const boost::property_tree::xml_parser_error& error) {
    load.status = ConfigXmlStatus::kNotXml;
    // The parser read from memory: name the file in its message.
    load.detail = path + "(" + std::to_string(error.line()) + "): " + error.message();
    return load;
  }
  load.status = tree.empty() ? ConfigXmlStatus::kEmpty : ConfigXmlStatus::kOk;
  return load;
}

}  // namespace Zephorama::GAMESERVER
