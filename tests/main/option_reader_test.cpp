/*
 * Checks how configuration text becomes typed values, from the static parsers up to a reader over
 * a property tree. The parser tests pass raw text and expect an empty optional when it is refused.
 * The reader tests build a ptree, from XML or by hand, and look values up by dotted key. Without a
 * default a failed lookup throws ConfigReadError, and with one a number falls back to it. The last
 * test also looks in the runtime log, where an out-of-range number leaves a warning.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

#include "main/OptionReader.h"
#include "test_support.h"

namespace zg = Zephorama::GAMESERVER;
using zg::OptionReader;

// Each text goes through both parsers, so a row shows where the two ranges part: 4294967295 fits
// the unsigned type alone and -1 the signed one.
TEST(OptionReader, NumberForms) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int32_t> i32;
  };
  // Blanks around a number are accepted, blanks inside it are not, and a leading plus passes the
  // signed parser alone. The lowest signed value is written as a subtraction because 2147483648 by
  // itself does not fit a 32-bit int.
  const Case cases[] = {
      {"0", 0u, 0},
      {"  42\t", 42u, 42},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"2147483647", 2147483647u, 2147483647},
      {"-1", std::nullopt, -1},
      {"-2147483648", std::nullopt, -2147483647 - 1},
      {"+5", std::nullopt, 5},
      {"+-5", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OptionReader::ParseU32(c.text), c.u32) << "'" << c.text << "'";
    EXPECT_EQ(OptionReader::ParseI32(c.text), c.i32) << "'" << c.text << "'";
  }
}

TEST(OptionReader, TruthValueForms) {
  EXPECT_EQ(OptionReader::ParseBool("1"), true);
  EXPECT_EQ(OptionReader::ParseBool(" true "), true);
  EXPECT_EQ(OptionReader::ParseBool("0"), false);
  EXPECT_EQ(OptionReader::ParseBool("false"), false);
  // The words are case-sensitive, and numbers other than 0 and 1 are refused.
  for (const char* bad : {"yes", "TRUE", "2", "", "on"}) {
    EXPECT_EQ(OptionReader::ParseBool(bad), std::nullopt) << bad;
  }
}

TEST(OptionReader, RequiredFailsAndOptionalFallsBack) {
  std::istringstream xml(
      R"(<set><a v="7" bad="x" big="99999999999" path="/ok"><b>text</b></a></set>)");
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(xml, tree);
  // Child moves the root, so the keys below are relative to "set". read_xml stores attributes
  // under an <xmlattr> node, hence that step in the keys.
  const OptionReader set = OptionReader(tree).Child("set");
  EXPECT_EQ(set.U32("a.<xmlattr>.v"), 7u);
  EXPECT_EQ(set.U32("a.<xmlattr>.bad", 3), 3u);
  EXPECT_EQ(set.U32("a.<xmlattr>.big", 3), 3u);
  EXPECT_EQ(set.U32("a.<xmlattr>.none", 3), 3u);
  EXPECT_EQ(set.Text("a.b"), "text");
  EXPECT_EQ(set.Path("a.<xmlattr>.path"), "/ok");
  // Caught by hand because the message matters too: it must name the key as the caller wrote it,
  // without the "set" prefix.
  try {
    set.U32("a.<xmlattr>.none");
    ADD_FAILURE() << "missing key accepted";
  } catch (const zg::ConfigReadError& error) {
    EXPECT_STREQ(error.what(), "No such node (a.<xmlattr>.none)");
  }
  EXPECT_THROW(set.U32("a.<xmlattr>.bad"), zg::ConfigReadError);
  EXPECT_THROW(set.U32("a.<xmlattr>.big"), zg::ConfigReadError);
  EXPECT_THROW(set.Child("nothing"), zg::ConfigReadError);
}

TEST(OptionReader, PathValuesMustBeValidUtf8) {
  boost::property_tree::ptree tree;
  tree.put("p.<xmlattr>.good", "/games/\xE6\xB8\xB8\xE6\x88\x8F");
  // 0xB6 is a UTF-8 continuation byte with no lead byte before it, so this text is invalid.
  tree.put("p.<xmlattr>.bad", "/games/\xB6\xC0");
  const OptionReader reader(tree);
  EXPECT_EQ(reader.Path("p.<xmlattr>.good"), "/games/\xE6\xB8\xB8\xE6\x88\x8F");
  EXPECT_THROW(reader.Path("p.<xmlattr>.bad"), zg::ConfigReadError);
  // Unlike the numbers, a path that is present but invalid throws even with a default, which
  // stands in for a missing key alone.
  EXPECT_THROW(reader.Path("p.<xmlattr>.bad", "fallback"), zg::ConfigReadError);
  EXPECT_EQ(reader.Path("p.<xmlattr>.none", "fallback"), "fallback");
}

// A number too large for its type is a mistake worth a warning when its
// default replaces it; a text that is no number at all falls back silently.
TEST(OptionReader, OutOfRangeOptionalNumberLogsAWarning) {
  std::istringstream xml(
      R"(<set><a big="99999999999" low="-2147483649" word="many" neg="-1"/></set>)");
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(xml, tree);
  const OptionReader set = OptionReader(tree).Child("set");
  const zeb_test::RuntimeLogWatch watch;
  EXPECT_EQ(set.U32("a.<xmlattr>.word", 4), 4u);
  // -1 is refused by the unsigned parser but counts here as no number, not as one out of range, so
  // it stays silent.
  EXPECT_EQ(set.U32("a.<xmlattr>.neg", 6), 6u);
  EXPECT_EQ(set.U32("a.<xmlattr>.big", 3), 3u);
  // One below the lowest 32-bit value, -2147483648.
  EXPECT_EQ(set.I32("a.<xmlattr>.low", -7), -7);
  EXPECT_TRUE(watch.Saw("L:'WARN ' MN:"));
  EXPECT_TRUE(watch.Saw(
      "msg:'[OptionReader] a.<xmlattr>.big value 99999999999 is out of range, default 3 used'"));
  EXPECT_TRUE(watch.Saw(
      "msg:'[OptionReader] a.<xmlattr>.low value -2147483649 is out of range, default -7 used'"));
  // The lines are written in order: the silent reads came before these.
  const std::string log = zeb_test::ReadFile(zeb_test::RuntimeLogPath());
  EXPECT_EQ(log.find("a.<xmlattr>.word"), std::string::npos);
  EXPECT_EQ(log.find("a.<xmlattr>.neg"), std::string::npos);
}
