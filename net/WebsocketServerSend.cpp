// What the players' server sends, its replies to websocket pings included,
// goes out as frames made here and counted against their link's budget until
// they are written or dropped: a peer that stops reading is closed, not fed.
#include <websocketpp/utf8_validator.hpp>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "net/WebsocketServerImpl.h"

namespace Zephorama::GAMESERVER {

namespace {

using Frame = PlayerServerConfig::message_type;

constexpr const char* kSendOverrunReason = "send queue overrun";

std::size_t FrameCharge(const std::string& payload) { return payload.size() + websocket_server::kFrameCost; }

// A whole, unmasked server frame ready for the wire, which gives its charge
// back to the link's budget when it is destroyed.
Frame::ptr BudgetedFrame(websocketpp::frame::opcode::value opcode, const std::string& payload,
                         const std::shared_ptr<LinkSendBudget>& budget, std::size_t charge) {
  Frame::ptr frame(new Frame(nullptr, opcode, 0), [budget, charge](Frame* done) {
    budget->Refund(charge);
    delete done;
  });
  const websocketpp::frame::basic_header header(opcode, payload.size(), true, false);
  const websocketpp::frame::extended_header extended(payload.size());
  frame->set_header(websocketpp::frame::prepare_header(header, extended));
  frame->set_payload(payload);
  frame->set_prepared(true);
  return frame;
}

}  // namespace

bool websocket_server::Impl::SendFrame(const PlayerConnectionPtr& connection,
                                       websocketpp::frame::opcode::value opcode, const std::string& payload) {
  // What the library would refuse to send as text.
  if (opcode == websocketpp::frame::opcode::text && !websocketpp::utf8_validator::validate(payload)) return false;
  const std::size_t charge = FrameCharge(payload);
  const std::shared_ptr<LinkSendBudget>& budget = connection->sends;
  if (!budget->Charge(charge)) {
    OnSendOverrun(connection, charge);
    return false;
  }
  // Refused by a link that is no longer open, the frame gives its charge back as it goes.
  return !connection->send(BudgetedFrame(opcode, payload, budget, charge));
}

// Answered here rather than by the library, so that the reply is counted.
bool websocket_server::Impl::OnPing(websocketpp::connection_hdl hdl, const std::string& payload) {
  if (const PlayerConnectionPtr connection = ConnectionOf(hdl)) {
    // A pong refused over the budget has closed the link; one refused by a
    // closing link is not owed.
    static_cast<void>(SendFrame(connection, websocketpp::frame::opcode::pong, payload));
  }
  return false;
}

void websocket_server::Impl::OnSendOverrun(const PlayerConnectionPtr& connection, std::size_t asked) {
  const std::shared_ptr<LinkSendBudget>& budget = connection->sends;
  if (!budget->MarkOverrun()) return;  // closed already
  if (const auto count = overrun_pace.Admit()) {
    ZEB_LOG(loglevel::kError) << "send queue overrun by the link of session "
                              << session_id_of(connection->get_resource()) << ": " << budget->Held()
                              << " bytes held for sending, " << asked << " more asked; bound " << budget->bound()
                              << " bytes a link; the link is closed with "
                              << kSendOverrunCloseCode << HeldBackSince(*count);
  }
  websocketpp::lib::error_code ignored;
  connection->close(kSendOverrunCloseCode, kSendOverrunReason, ignored);
}

}  // namespace Zephorama::GAMESERVER
