/*
 * Surrounds a real client handler with recording peers for the session tests. What the handler
 * asks of the core becomes text in a call list and what it sends becomes stored frames; mutexes
 * guard both, because handler threads write while the test thread polls copies. SessionRig wires
 * the peers up and starts the threads last, so a test sets its scripted answers after building the
 * rig and before sending an order. The web service stub is a child process that exchanges replies,
 * port and requests through files in a temporary folder.
 */
#include "session/session_test_support.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "ClientBusinessHandler/ClientContext.h"
#include "platform/shared_library.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "support/files.h"
#include "support/wait_until.h"

extern char** environ;

namespace zeb_session18 {

namespace {
constexpr std::uint32_t kProjectFlag = 0x5a45;
}  // namespace

// The flag is recorded as 1 or 0, so a test can count "RefreshPlayToken 1" apart from the other
// form. The token itself stays the scripted one.
std::string CoreStandIn::RefreshPlayToken(bool rearm) {
  Add(std::string("RefreshPlayToken ") + (rearm ? "1" : "0"));
  return token;
}

// Kept apart from the call list, so that a test can wait for a number of replies whatever else was
// recorded.
bool CoreStandIn::SendToIndexer(const std::string& frame) {
  std::lock_guard<std::mutex> guard(lock_);
  indexer_frames_.push_back(frame);
  return true;
}

// Leaves the channel argument untouched and records size and bit rate, such as
// "OpenVideoStreamChannel 1600x900 6000".
bool CoreStandIn::OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t&, bool) {
  return Add("OpenVideoStreamChannel " + std::to_string(settings.image_width()) + "x" +
             std::to_string(settings.image_height()) + " " + std::to_string(settings.video_bit_rate()));
}

// The code is written whatever the result, so a refusal needs both values scripted, for example
// start_result false with start_code 66.
bool CoreStandIn::StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t& code) {
  Add("StartGameWithRequest " + std::to_string(order.game_id()));
  code = start_code;
  return start_result;
}

bool CoreStandIn::CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming&, NUX::PROTOCOLS::GSMStartStreaming_R& reply) {
  Add("CheckStartStreaming");
  if (!check_result) {
    reply.set_error_code(NUX::PROTOCOLS::GSMStartStreaming_R::MEDIA_SETTING_INVALID);
    reply.set_error_msg("MediaSettings parameter absence.");
  }
  return check_result;
}

bool CoreStandIn::StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R&,
                                 zg::StreamingSeat& seat, std::int32_t) {
  {
    // The block releases the lock before Add takes the same non-recursive mutex. Storing the
    // request first also means that a counted "StartStreaming" already has its entries in both
    // vectors.
    std::lock_guard<std::mutex> guard(lock_);
    streaming_requests.push_back(request);
    seats_keep_streaming.push_back(seat.keeps_streaming);
  }
  Add("StartStreaming");
  // A refused start leaves the seat's channel as it was.
  if (stream_result) seat.video_channel = opened_channel;
  return stream_result;
}

// Answers false until OnSessionStopped has set the flag; after that each call also records
// "ForceQuit 2000".
bool CoreStandIn::DoNoUserQuit() {
  Add("DoNoUserQuit");
  if (!stopped) return false;
  ForceQuit(2000);
  return true;
}

void CoreStandIn::OnSessionStopped() {
  Add("OnSessionStopped");
  stopped = true;
}

// Returns true so that an override can record and answer in one expression.
bool CoreStandIn::Add(const std::string& call) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(call);
  return true;
}

std::vector<std::string> CoreStandIn::Calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// Compares whole strings, arguments included: "StartGameWithRequest 812" matches, the bare method
// name does not.
std::size_t CoreStandIn::Count(const std::string& call) {
  std::size_t count = 0;
  for (const auto& made : Calls()) count += made == call ? 1 : 0;
  return count;
}

std::vector<std::string> CoreStandIn::IndexerFrames() {
  std::lock_guard<std::mutex> guard(lock_);
  return indexer_frames_;
}

// The hook runs before the lock is taken, so it may call Frames() without a deadlock, but it does
// not see the current frame there yet.
bool FramesTransport::Send(const std::string& frame) {
  if (on_send) on_send(frame);
  std::lock_guard<std::mutex> guard(lock_);
  frames_.push_back(frame);
  return true;
}

std::vector<std::string> FramesTransport::Frames() {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

std::vector<std::string> FramesTransport::FramesWith(std::uint8_t link_side, std::uint8_t major,
                                                     std::uint16_t minor) {
  std::vector<std::string> found;
  for (const auto& frame : Frames()) {
    zg::transLayerHeader header;
    // Frames too short or otherwise unreadable as a header are skipped, not reported.
    if (!header.ReadFrom(frame.data(), frame.size())) continue;
    if (header.linkSide == link_side && header.major == major && header.minor == minor) found.push_back(frame);
  }
  return found;
}

jq::ILoopbackControl* LoopbackControl() {
  // The static keeps the library loaded between calls, so the control pointer stays usable. A
  // failed load is remembered too and gives null each time.
  static auto library = Zephorama::platform::SharedLibrary::Load(ZEB_RTC_LOOPBACK_PATH);
  if (!library) return nullptr;
  auto get = reinterpret_cast<jq::ILoopbackControl* (*)()>(library->Symbol(kRtcLoopbackControlExport));
  return get != nullptr ? get() : nullptr;
}

SessionRig::SessionRig(const zg::OpBusinessCfg& business, const std::string& log_dir) {
  control = LoopbackControl();
  if (control != nullptr) control->Reset();
  zg::ClientBusinessSettings settings;
  // The packer is shared by the whole process. Reading the flag back gives the handler the same
  // value that frames packed by the tests carry.
  zg::ProtoPacker::Instance().SetProjFlag(kProjectFlag);
  settings.client_net.proj_flag = zg::ProtoPacker::Instance().GetProjFlag();
  settings.client_net.buf_cache_size = 8;
  settings.client_net.alive_check_time_limit = 30000;
  settings.container_id = 77;
  settings.op_business = business;
  settings.log_dir = log_dir;
  handler = std::make_unique<zg::ClientBusinessHandler>(core,
                                                        std::make_unique<zg::RtcEngineWrapper>(ZEB_RTC_LOOPBACK_PATH));
  // Settings, transport and power-off hook are in place before StartThreads, so no handler thread
  // runs without them.
  handler->InitializeClientBusinessHandler(settings);
  handler->SetTransport(zg::TransportMode::kDataChannel, transport);
  // Nothing in a test may switch the host off.
  handler->SetPowerOffHook([this] { power_offs += 1; }, std::chrono::milliseconds(0));
  handler->StartThreads();
}

// Stopping happens in the body, while all members still exist: power_offs is declared last and
// destroyed first, yet the hook writes to it.
SessionRig::~SessionRig() { handler->Stop(); }

// The record is filled before the seat is requested, and DoOnline follows the seating. A failed
// seating marks the test as failed but does not end it.
std::shared_ptr<zg::ClientContext> SessionRig::OnlinePlayer(std::int64_t account, const std::string& device) {
  auto& manager = handler->Contexts();
  manager.Start(true, 1, 88);
  auto context = manager.NewClientContext();
  context->EditOnline([&](NUX::PROTOCOLS::ClientOnline& online) {
    online.set_cid(account);
    online.set_device_uuid(device);
    online.set_login_token("login-secret-" + device);
  });
  NUX::PROTOCOLS::ClientOnline_R reply;
  EXPECT_TRUE(manager.SettleOnlineCC(context, reply));
  context->DoOnline(false);
  return context;
}

void SessionRig::RunOnWorkThread(std::function<void()> work) {
  // Shared with the queued task, so that a task running after the ten-second wait still finds a
  // live promise. Calling this from the work thread would make it wait for itself.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  handler->PostPendingWork({[work, done] {
                              work();
                              done->set_value();
                            },
                            "test"},
                           "test");
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The two variants differ in size, bit rate and frame rate, so a test can tell from a width of
// 1280 or 1920 which one was applied.
NUX::PROTOCOLS::GSMStartGame StartOrder(std::int64_t cid) {
  NUX::PROTOCOLS::GSMStartGame order;
  order.set_cid(cid);
  order.set_game_id(812);
  order.set_user_id("user-" + std::to_string(cid));
  order.set_no_input_timeout(30);
  auto* encode = order.mutable_streaming_encode();
  auto* h264 = encode->add_video_encode_variably();
  h264->set_enc_format(Q9::PROTOCOLS::StreamEncFormat(1));
  h264->set_image_width(1280);
  h264->set_image_height(720);
  h264->set_video_bit_rate(4000);
  h264->set_video_fps(60);
  auto* h265 = encode->add_video_encode_variably();
  h265->set_enc_format(Q9::PROTOCOLS::StreamEncFormat(2));
  h265->set_image_width(1920);
  h265->set_image_height(1080);
  h265->set_video_bit_rate(6000);
  h265->set_video_fps(30);
  encode->mutable_video_encode_stably()->set_video_gop(120);
  encode->mutable_video_encode_stably()->set_video_codec_method(7);
  encode->mutable_audio_encode()->set_audio_sample_rate(48000);
  return order;
}

WebServiceStub::WebServiceStub(const std::string& replies_json) {
  zeb_test::WriteFile(dir_ / "replies.json", replies_json);
  const std::string port_file = dir_ / "port";
  std::vector<std::string> args = {"python3", std::string(ZEB_SESSION_TEST_DIR) + "/report_http_stub.py",
                                   "--port-file", port_file, "--record", dir_ / "record.jsonl",
                                   "--replies", dir_ / "replies.json"};
  // The pointers refer to the strings in args, which must not change from here on; the list ends
  // with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "python3 could not be started";
    return;
  }
  // The port file doubles as the sign that the stub is up.
  if (!zeb_test::WaitUntil([&] { return std::filesystem::exists(port_file); }, zeb_test::kStartPatience)) {
    ADD_FAILURE() << "the web service stub did not start";
    return;
  }
  port_ = std::stoi(zeb_test::ReadFile(port_file));
}

WebServiceStub::~WebServiceStub() {
  // A pid of zero or below would make kill address a group or many processes, so only a started
  // child is signalled and then reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string WebServiceStub::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads the whole record again on each call. No file yet means no requests, and a line that does
// not parse is left out.
std::vector<WebRequestRecord> WebServiceStub::Requests() const {
  std::vector<WebRequestRecord> requests;
  const std::string record = dir_ / "record.jsonl";
  if (!std::filesystem::exists(record)) return requests;
  std::istringstream lines(zeb_test::ReadFile(record));
  std::string line;
  while (std::getline(lines, line)) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(line.data(), line.data() + line.size(), &value, nullptr)) continue;
    requests.push_back({value["method"].asString(), value["path"].asString(), value["body"].asString()});
  }
  return requests;
}

bool WebServiceStub::WaitForRequests(std::size_t count) const {
  return zeb_test::WaitUntil([&] { return Requests().size() >= count; });
}

// For "/a?x=1&y=" the key x gives "1", y gives an empty string and z gives "<absent>". The first
// of several equal keys wins, and a path without a question mark has an empty query.
std::string QueryValue(const std::string& path, const std::string& key) {
  const std::string query = path.substr(path.find('?') == std::string::npos ? path.size() : path.find('?') + 1);
  std::istringstream pairs(query);
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == key) return equals == std::string::npos ? "" : pair.substr(equals + 1);
  }
  return "<absent>";
}

}  // namespace zeb_session18
