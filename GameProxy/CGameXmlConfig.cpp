/*
 * Reads a game's start settings from its XML file into one shared record. Load parses the file
 * into a property tree, turns each kind of load failure into a log line and a false result, and
 * then copies attributes into the public fields. The executable name and arguments pass through
 * the narrow code page conversion, and process names to kill are lower-cased.
 */
#include "GameProxy/CGameXmlConfig.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>

#include "common/ConfigXml.h"
#include "common/LogMessage.h"
#include "platform/text_encoding.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kLogError = 4;

using Tree = boost::property_tree::ptree;

std::string ToLower(std::string text) {
  // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The game's texts are UTF-8; this host's narrow code page is UTF-8 too.
std::string NarrowText(const std::string& text) {
  // A text that cannot be converted becomes empty, just as a missing one does.
  return platform::ToNarrowCodePage(text).value_or(std::string());
}

}  // namespace

CGameXmlConfig& CGameXmlConfig::Instance() {
  static CGameXmlConfig config;
  return config;
}

bool CGameXmlConfig::Load(const std::string& path) {
  Tree tree;
  const ConfigXmlLoad load = LoadConfigXmlFile(path, tree);
  switch (load.status) {
    case ConfigXmlStatus::kOk:
      break;
    case ConfigXmlStatus::kMissing:
    case ConfigXmlStatus::kNotRegular:
    case ConfigXmlStatus::kUnreadable:
      ZEB_LOG(kLogError) << "[StartGame] Game.xml file not exist";
      return false;
    case ConfigXmlStatus::kEmpty:
      ZEB_LOG(kLogError) << "[StartGame] Game.xml format error";
      return false;
    case ConfigXmlStatus::kTooLarge:
    case ConfigXmlStatus::kTooDeep:
    case ConfigXmlStatus::kNotXml:
      ZEB_LOG(kLogError) << "Game.xml format error";
      return false;
  }
  // Bad numbers and flags in "local" take their defaults; each value is
  // kept as soon as it is read.
  exe_name = NarrowText(tree.get<std::string>("set.local.exe_name.<xmlattr>.value", ""));
  exe_args = NarrowText(tree.get<std::string>("set.local.exe_args.<xmlattr>.value", ""));
  exit_code = tree.get<std::int32_t>("set.local.exe_name.<xmlattr>.exit_code", 0);
  mouse_coordinate_mode = tree.get<std::int32_t>("set.local.mouse_coordinate_mode.<xmlattr>.mode", 0);
  mouse_draw_mode = tree.get<std::int32_t>("set.local.mouse_draw_mode.<xmlattr>.mode", 0);
  kill_explorer = tree.get<bool>("set.local.Kill_Explorer.<xmlattr>.enable", false);
  keyboard_input_mode = tree.get<std::int16_t>("set.local.keyboard_input.<xmlattr>.mode", 0);
  try {
    // Without a default, get_child and get throw. A file with no kill_proc_list, or a proc without
    // a name, therefore makes Load return false.
    for (const auto& [name, child] : tree.get_child("set.extra_node.kill_proc_list")) {
      if (name != "proc") continue;
      kill_proc_list.push_back(ToLower(child.get<std::string>("<xmlattr>.name")));
    }
  } catch (const boost::property_tree::ptree_error&) {
    ZEB_LOG(kLogError) << "Game.xml format error";
    return false;
  }
  return true;
}

}  // namespace Zephorama::GAMESERVER
