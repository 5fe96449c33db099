#include "ClientBusinessHandler/WebsocketLinks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zg = Zephorama::GAMESERVER;

namespace {

using Sessions = std::vector<std::int64_t>;

// One step: a connection of `session` opens or closes; then the links hold
// `open` (oldest first).
struct Step {
  bool opens;
  std::int64_t session;
  Sessions open;
  bool last_closed = false;  // for a close: no connection of that id remains
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

TEST(WebsocketLinks, SessionsEndWithTheirLastConnection) {
  const Script scripts[] = {
      {"two sessions close in any order",
       {{true, 1, {1}}, {true, 2, {1, 2}}, {false, 1, {2}, true}, {false, 2, {}, true}}},
      // A player that reconnects before its old link has closed: the old
      // link's close does not end the session.
      {"a reconnect outlives the old link's close",
       {{true, 1, {1}}, {true, 2, {1, 2}}, {true, 1, {2, 1}}, {false, 1, {2, 1}, false}, {false, 1, {2}, true}}},
      // A connection that arrived while the server stopped never opened.
      {"a close without an open ends nothing",
       {{true, 1, {1}}, {false, 7, {1}, true}, {false, 1, {}, true}, {false, 1, {}, true}}},
      {"negative and zero ids are ids", {{true, 0, {0}}, {true, -3, {0, -3}}, {false, 0, {-3}, true}}},
  };
  for (const Script& script : scripts) {
    zg::WebsocketLinks links;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      const std::string where = std::string(script.name) + ", step " + std::to_string(i);
      if (step.opens) {
        links.Opened(step.session);
      } else {
        EXPECT_EQ(links.Closed(step.session), step.last_closed) << where;
      }
      EXPECT_EQ(links.Open(), step.open) << where;
      EXPECT_EQ(links.IsOpen(step.session), !step.opens ? !step.last_closed : true) << where;
    }
  }
}

// Each link carries its player's frames on the websocket until the player
// chooses the data channel on it; another session's choice is its own, and a
// new connection of the session starts on the websocket again.
TEST(WebsocketLinks, EachLinkKeepsItsOwnTransportAndAReconnectStartsOnTheWebsocket) {
  using zg::TransportMode;
  zg::WebsocketLinks links;
  EXPECT_EQ(links.TransportOf(1), std::nullopt);
  EXPECT_FALSE(links.SelectTransport(1, TransportMode::kDataChannel)) << "no link of that id is open";
  links.Opened(1);
  links.Opened(2);
  EXPECT_EQ(links.TransportOf(1), TransportMode::kWebsocket);
  EXPECT_TRUE(links.SelectTransport(2, TransportMode::kDataChannel));
  EXPECT_EQ(links.TransportOf(1), TransportMode::kWebsocket);
  EXPECT_EQ(links.TransportOf(2), TransportMode::kDataChannel);
  links.Opened(2);  // the player of session 2 reconnects before its old link closed
  EXPECT_EQ(links.TransportOf(2), TransportMode::kWebsocket);
  EXPECT_FALSE(links.Closed(2));
  EXPECT_EQ(links.TransportOf(2), TransportMode::kWebsocket);
  EXPECT_TRUE(links.Closed(2));
  EXPECT_EQ(links.TransportOf(2), std::nullopt);
}

}  // namespace
