#pragma once
// Typed reads below one element of a parsed XML tree. Keys are dot-separated
// element paths; "<xmlattr>" selects the attributes. A required read of a
// missing or unusable value throws ConfigReadError; an optional read falls
// back to its default, silently except for a number too large for its type,
// which logs a warning.
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Zephorama::GAMESERVER {

class ConfigReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OptionReader {
 public:
  using Tree = boost::property_tree::ptree;

  explicit OptionReader(const Tree& node) : node_(&node) {}

  const Tree& Node() const { return *node_; }

  // The element at key; throws when it is missing.
  OptionReader Child(const std::string& key) const;
  // The raw text at key, or nothing when the key is missing.
  std::optional<std::string> Find(const std::string& key) const;

  std::string Text(const std::string& key) const;
  std::string Text(const std::string& key, const std::string& fallback) const;
  // File-system paths, converted to the narrow code page. A value that does
  // not convert throws, also for the optional form.
  std::string Path(const std::string& key) const;
  std::string Path(const std::string& key, const std::string& fallback) const;
  std::uint32_t U32(const std::string& key) const;
  std::uint32_t U32(const std::string& key, std::uint32_t fallback) const;
  std::int32_t I32(const std::string& key) const;
  std::int32_t I32(const std::string& key, std::int32_t fallback) const;
  bool Bool(const std::string& key) const;
  bool Bool(const std::string& key, bool fallback) const;

  // Value forms: decimal numbers with blanks around allowed and nothing else;
  // truth values "1", "true", "0", "false" (blanks around allowed).
  static std::optional<std::uint32_t> ParseU32(std::string_view text);
  static std::optional<std::int32_t> ParseI32(std::string_view text);
  static std::optional<bool> ParseBool(std::string_view text);
  // The narrow code-page form of a path text, or nothing when it has none.
  static std::optional<std::string> ToNarrowPath(const std::string& text);

 private:
  std::string Required(const std::string& key) const;

  const Tree* node_;
};

}  // namespace Zephorama::GAMESERVER
