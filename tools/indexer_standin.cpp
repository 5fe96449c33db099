// A stand-in for the indexer service, for tests: a websocket server on
// 127.0.0.1 (plain, or TLS with the given certificate) that records what the
// agent does and plays a scripted part.
//
//   --port N            listen port (0: chosen by the system)
//   --port-file PATH    where the chosen port is written once listening
//   --record PATH       one line per event, appended and flushed at once:
//                         "open <x-linkToken value as received>"
//                         "refused <x-linkToken value>"
//                         "frame <hex of a received binary message>"
//                         "close"
//   --cert PEM --key PEM   serve TLS with this certificate chain and key
//   --expect-token T    refuse the handshake with 401 unless x-linkToken is T
//   --send-on-open HEX  send this binary message after each open (repeatable)
//   --send-on-open-file PATH  the same for the message held whole in a file
//                       (one larger than a command-line argument may be)
//   --close-on-open N   close each connection with code N right after the sends
//   --send-on-signal HEX   send this binary message to every open connection
//                       each time SIGUSR1 arrives (repeatable)
//   --stall-after-open MS  stop reading from each connection MS milliseconds
//                       after its open, as a stalled indexer behind an open
//                       TCP connection would (no pong, no frame taken);
//                       records "stalled"
//
// It runs until it is ended by a signal, and ends with the process that
// started it, so that a crashed test leaves no stand-in behind.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Options {
  std::uint16_t port = 0;
  std::string port_file;
  std::string record;
  std::string cert;
  std::string key;
  bool expect_token = false;
  std::string token;
  std::vector<std::string> send_on_open;
  int close_on_open = 0;
  std::vector<std::string> send_on_signal;
  int stall_after_open_ms = -1;
};

std::mutex record_mutex;
std::string record_path;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(record_mutex);
  std::ofstream out(record_path, std::ios::app);
  out << line << "\n";
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The raw value of x-linkToken in the request target (no decoding).
std::string LinkTokenOf(const std::string& target) {
  const std::string key = "x-linkToken=";
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return std::string();
  std::size_t at = target.find(key, question);
  if (at == std::string::npos) return std::string();
  at += key.size();
  const std::size_t end = target.find('&', at);
  return target.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--port-file") {
      options.port_file = value;
    } else if (name == "--record") {
      options.record = value;
    } else if (name == "--cert") {
      options.cert = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--expect-token") {
      options.expect_token = true;
      options.token = value;
    } else if (name == "--send-on-open") {
      options.send_on_open.push_back(Unhex(value));
    } else if (name == "--send-on-open-file") {
      std::ifstream file(value, std::ios::binary);
      if (!file) {
        std::cerr << "indexer_standin: cannot read " << value << "\n";
        return false;
      }
      options.send_on_open.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (name == "--close-on-open") {
      options.close_on_open = std::stoi(value);
    } else if (name == "--send-on-signal") {
      options.send_on_signal.push_back(Unhex(value));
    } else if (name == "--stall-after-open") {
      options.stall_after_open_ms = std::stoi(value);
    } else {
      std::cerr << "unknown option " << name << "\n";
      return false;
    }
  }
  return argc % 2 == 1 && !options.record.empty();
}

// Sends the signalled frames to every open connection at each SIGUSR1.
template <class Server>
void SendOnSignal(Server& server, boost::asio::signal_set& signals, const Options& options,
                  const std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>& open) {
  signals.async_wait([&server, &signals, &options, &open](const boost::system::error_code& error, int) {
    if (error) return;
    for (const auto& hdl : open) {
      for (const std::string& frame : options.send_on_signal) {
        websocketpp::lib::error_code ignored;
        server.send(hdl, frame, websocketpp::frame::opcode::binary, ignored);
      }
    }
    SendOnSignal(server, signals, options, open);
  });
}

template <class Server>
void Serve(Server& server, const Options& options) {
  // Touched only on the server's one thread.
  std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> open;
  std::vector<typename Server::connection_ptr> stalled;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_validate_handler([&server, &options](websocketpp::connection_hdl hdl) {
    const auto connection = server.get_con_from_hdl(hdl);
    const std::string token = LinkTokenOf(connection->get_resource());
    if (options.expect_token && token != options.token) {
      Record("refused " + token);
      connection->set_status(websocketpp::http::status_code::unauthorized);
      return false;
    }
    return true;
  });
  server.set_open_handler([&server, &options, &open, &stalled](websocketpp::connection_hdl hdl) {
    open.insert(hdl);
    const auto connection = server.get_con_from_hdl(hdl);
    Record("open " + LinkTokenOf(connection->get_resource()));
    for (const std::string& frame : options.send_on_open) {
      connection->send(frame, websocketpp::frame::opcode::binary);
    }
    if (options.close_on_open != 0) {
      connection->close(static_cast<websocketpp::close::status::value>(options.close_on_open), "stand-in closes");
    }
    if (options.stall_after_open_ms >= 0) {
      server.set_timer(options.stall_after_open_ms, [&server, &stalled, hdl](const websocketpp::lib::error_code& error) {
        if (error) return;
        websocketpp::lib::error_code ignored;
        const auto connection = server.get_con_from_hdl(hdl, ignored);
        if (ignored) return;
        connection->pause_reading();
        // With no read pending nothing else would hold the connection: it
        // would be destroyed and its socket closed.
        stalled.push_back(connection);
        Record("stalled");
      });
    }
  });
  server.set_message_handler([](websocketpp::connection_hdl, typename Server::message_ptr message) {
    if (message->get_opcode() == websocketpp::frame::opcode::binary) {
      Record("frame " + Hex(message->get_payload()));
    } else {
      Record("text " + Hex(message->get_payload()));
    }
  });
  server.set_close_handler([&open](websocketpp::connection_hdl hdl) {
    open.erase(hdl);
    Record("close");
  });
  boost::asio::signal_set signals(server.get_io_service(), SIGUSR1);
  SendOnSignal(server, signals, options, open);

  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port));
  server.start_accept();
  boost::system::error_code error;
  const auto local = server.get_local_endpoint(error);
  if (!options.port_file.empty()) {
    const std::string temporary = options.port_file + ".tmp";
    {
      std::ofstream out(temporary);
      out << local.port();
    }
    std::rename(temporary.c_str(), options.port_file.c_str());
  }
  server.run();
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: IndexerStandIn --record PATH [--port N] [--port-file PATH] [--cert PEM --key PEM]"
                 " [--expect-token T] [--send-on-open HEX]... [--close-on-open CODE] [--send-on-signal HEX]..."
                 " [--stall-after-open MS]\n";
    return 2;
  }
  record_path = options.record;
  try {
    if (options.cert.empty()) {
      websocketpp::server<websocketpp::config::asio> server;
      Serve(server, options);
    } else {
      websocketpp::server<websocketpp::config::asio_tls> server;
      server.set_tls_init_handler([&options](websocketpp::connection_hdl) {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(options.cert);
        context->use_private_key_file(options.key, boost::asio::ssl::context::pem);
        return context;
      });
      Serve(server, options);
    }
  } catch (const std::exception& e) {
    std::cerr << "stand-in failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
