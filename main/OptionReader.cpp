/*
 * Reads typed settings from a property tree by dotted key. Find looks up the raw text, and the
 * typed getters pass it through the Parse functions or the path conversion. Getters without a
 * fallback throw ConfigReadError for a missing or unusable value; those with one return it
 * instead, except that Path still throws when a present text can't be converted. Numbers share
 * ParseDecimal, which separates malformed text from values too large for the type.
 */
#include "main/OptionReader.h"

#include <charconv>
#include <type_traits>

#include "common/LogMessage.h"
#include "platform/text_encoding.h"

namespace Zephorama::GAMESERVER {

namespace {

bool IsBlank(char c) {
  // A fixed set, so the answer does not depend on the locale, and bytes above 127 need no cast as
  // they would for std::isspace.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's characters and lives no longer than they do; a text of
// blanks gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

constexpr int kLogWarning = 3;

// Only OptionalNumber treats kOutOfRange specially, to log it; ValueOf turns both failures into an
// empty optional.
enum class NumberForm { kValue, kOutOfRange, kNotANumber };

template <typename T>
struct ParsedNumber {
  NumberForm form = NumberForm::kNotANumber;
  T value{};
};

// Parses the whole trimmed text as a decimal number of type T: digits with
// one optional sign ('-' or '+') when T is signed, digits only otherwise.
template <typename T>
ParsedNumber<T> ParseDecimal(std::string_view text) {
  ParsedNumber<T> parsed;
  text = TrimBlanks(text);
  // std::from_chars does not accept '+', so it is removed here. The check after it stops "+-5"
  // from being read as -5; "++5", and "+5" for an unsigned type, are refused further down.
  if (std::is_signed_v<T> && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return parsed;
  }
  if (text.empty() || text.front() == '+') return parsed;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, parsed.value);
  // Parsing has to reach the end, so "12ab" and "3.5" are not numbers. On overflow from_chars
  // still moves past all the digits, so "4294967296" as uint32 gets through to kOutOfRange.
  if (stop != end) return parsed;
  if (error == std::errc::result_out_of_range) parsed.form = NumberForm::kOutOfRange;
  if (error == std::errc()) parsed.form = NumberForm::kValue;
  return parsed;
}

template <typename T>
std::optional<T> ValueOf(const ParsedNumber<T>& parsed) {
  if (parsed.form != NumberForm::kValue) return std::nullopt;
  return parsed.value;
}

// An optional number: its value, or the fallback. A number too large for
// its type is a configuration mistake rather than a missing value, so the
// replacement is logged; other unusable texts fall back silently.
template <typename T>
T OptionalNumber(const std::optional<std::string>& text, const std::string& key, T fallback) {
  if (!text) return fallback;
  const ParsedNumber<T> parsed = ParseDecimal<T>(*text);
  if (parsed.form == NumberForm::kValue) return parsed.value;
  if (parsed.form == NumberForm::kOutOfRange) {
    ZEB_LOG(kLogWarning) << "[OptionReader] " << key << " value " << *text
                         << " is out of range, default " << fallback << " used";
  }
  return fallback;
}

ConfigReadError BadValue(const char* type, const std::string& key) {
  return ConfigReadError(std::string("conversion of data to type \"") + type + "\" failed (" +
                         key + ")");
}

}  // namespace

OptionReader OptionReader::Child(const std::string& key) const {
  // The separator makes a key a path: "a.b" is the node b inside the node a.
  const auto child = node_->get_child_optional(Tree::path_type(key, '.'));
  if (!child) throw ConfigReadError("No such node (" + key + ")");
  return OptionReader(*child);
}

std::optional<std::string> OptionReader::Find(const std::string& key) const {
  const auto child = node_->get_child_optional(Tree::path_type(key, '.'));
  if (!child) return std::nullopt;
  // A node that exists without text gives an empty string rather than nullopt, so Text then
  // returns "" and not its fallback.
  return child->data();
}

std::string OptionReader::Required(const std::string& key) const {
  std::optional<std::string> text = Find(key);
  if (!text) throw ConfigReadError("No such node (" + key + ")");
  return *text;
}

std::string OptionReader::Text(const std::string& key) const { return Required(key); }

std::string OptionReader::Text(const std::string& key, const std::string& fallback) const {
  return Find(key).value_or(fallback);
}

std::string OptionReader::Path(const std::string& key) const {
  // Required runs first, so a missing key is reported as missing and not as a bad encoding.
  std::optional<std::string> narrow = ToNarrowPath(Required(key));
  if (!narrow) throw ConfigReadError("path is not valid UTF-8 (" + key + ")");
  return *narrow;
}

std::string OptionReader::Path(const std::string& key, const std::string& fallback) const {
  // The fallback is returned as given, without conversion to the narrow code page.
  if (!Find(key)) return fallback;
  return Path(key);
}

std::uint32_t OptionReader::U32(const std::string& key) const {
  // Malformed and out-of-range texts both end in the exception here, with no warning logged.
  std::optional<std::uint32_t> value = ParseU32(Required(key));
  if (!value) throw BadValue("uint32", key);
  return *value;
}

std::uint32_t OptionReader::U32(const std::string& key, std::uint32_t fallback) const {
  // The key serves only the warning: "-1" gives the fallback silently, "4294967296" gives it with
  // a log line.
  return OptionalNumber(Find(key), key, fallback);
}

std::int32_t OptionReader::I32(const std::string& key) const {
  std::optional<std::int32_t> value = ParseI32(Required(key));
  if (!value) throw BadValue("int32", key);
  return *value;
}

std::int32_t OptionReader::I32(const std::string& key, std::int32_t fallback) const {
  return OptionalNumber(Find(key), key, fallback);
}

bool OptionReader::Bool(const std::string& key) const {
  std::optional<bool> value = ParseBool(Required(key));
  if (!value) throw BadValue("bool", key);
  return *value;
}

bool OptionReader::Bool(const std::string& key, bool fallback) const {
  std::optional<std::string> text = Find(key);
  // Text that is no boolean, such as "yes", gives the fallback without a log line.
  return text ? ParseBool(*text).value_or(fallback) : fallback;
}

std::optional<std::uint32_t> OptionReader::ParseU32(std::string_view text) {
  return ValueOf(ParseDecimal<std::uint32_t>(text));
}

std::optional<std::int32_t> OptionReader::ParseI32(std::string_view text) {
  return ValueOf(ParseDecimal<std::int32_t>(text));
}

std::optional<bool> OptionReader::ParseBool(std::string_view text) {
  text = TrimBlanks(text);
  // The comparison is case-sensitive, so "TRUE" is not accepted, and neither is a number such as
  // "2".
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return std::nullopt;
}

std::optional<std::string> OptionReader::ToNarrowPath(const std::string& text) {
  // The key isn't known here, so a failed conversion is passed on as an empty optional and Path
  // adds the key to its exception.
  return platform::ToNarrowCodePage(text);
}

}  // namespace Zephorama::GAMESERVER
