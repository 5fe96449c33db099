/*
 * Supplies operating-system facts as ready-made texts through one process-wide session, and builds
 * length-limited SELECT strings; the two jobs share no state.
 */
#include "common/WmiSession.h"

#include "platform/os_info.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::size_t kQueryBufferSize = 256;  // terminating zero included

}  // namespace

WmiSession& WmiSession::instance() {
  static WmiSession session;
  return session;
}

WmiSession::WmiSession() = default;

WmiSession::~WmiSession() = default;

void WmiSession::QueryOsInfo(OsInfo& info) {
  const auto facts = platform::QueryOperatingSystem();
  if (!facts) return;
  info.name = facts->name;
  info.architecture = facts->architecture;
  info.build_number = facts->build_number;
  // Joins the two fields assigned just above, so it has to stay after them.
  info.platform = info.name + " " + info.architecture;
}

std::string WmiSession::BuildQuery(const std::string& class_name, const std::vector<std::string>& properties) {
  std::string query = "SELECT ";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) query += ", ";
    query += properties[i];
  }
  query += " FROM " + class_name;
  // Cuts from the end, so an overlong property list costs the query its FROM part first.
  if (query.size() >= kQueryBufferSize) query.resize(kQueryBufferSize - 1);
  return query;
}

}  // namespace Zephorama::GAMESERVER
