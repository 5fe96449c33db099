// The nesting check that runs before the XML parser: markup that is not an
// element must not count, so that no ordinary file is refused.
#include <gtest/gtest.h>

#include "main/ConfigXml.h"

namespace zg = Zephorama::GAMESERVER;

TEST(XmlNestingDepth, CountsElementsOnly) {
  struct Case {
    const char* xml;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"plain text", 0},
      {"<a/>", 1},
      {"<a><b/></a>", 2},
      {"<a><b></b><c><d/></c></a>", 3},
      {"<?xml version=\"1.0\"?><a><b x='1' /></a>", 2},
      {"<a><!-- <b><c><d> --></a>", 1},
      {"<a><![CDATA[<b><c>]]></a>", 1},
      {"<!DOCTYPE a [<!ELEMENT a (b)>]><a><b/></a>", 2},
      {"<a x=\"/>\"><b y='>'/></a>", 2},
      {"<a x=\"1\"/><b/><c></c>", 1},
      {"<set>\n  <v value=\"3\" />\n  <w>\n    <x/>\n  </w>\n</set>", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(zg::XmlNestingDepth(c.xml, 64), c.depth) << c.xml;
}

TEST(XmlNestingDepth, StopsCountingPastTheLimit) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  EXPECT_EQ(zg::XmlNestingDepth(deep, 64), 65u);
  std::string limit;
  for (std::size_t i = 0; i < zg::kMaxConfigNesting; ++i) limit += "<n>";
  for (std::size_t i = 0; i < zg::kMaxConfigNesting; ++i) limit += "</n>";
  EXPECT_EQ(zg::XmlNestingDepth(limit, zg::kMaxConfigNesting), zg::kMaxConfigNesting);
}
