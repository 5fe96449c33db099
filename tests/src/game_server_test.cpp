// The core's life cycle: initialisation with its components, the audio
// cable, start-up, the main loop, the quit path, the orderly stop and the
// release, the protected-file check and the console commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "common/MD5.h"
#include "protocol/ProtoPacker.h"
#include "support/temp_file.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"
#include "support/runtime_log_capture.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"

namespace {

using namespace core_test;
using namespace std::chrono_literals;
using zeb_test::TempFile;
using zeb_test::WaitUntil;

// Hashes the file as it is on disk at the moment of the call, so a test must take the digest
// before it rewrites the file; a digest taken later would match the changed content.
std::string Digest(const TempFile& file) {
  zg::MD5 md5;
  return md5.DigestFile(file.Path().c_str());
}

// A server on a manual clock with recording fakes.
class CoreTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper returns from that helper alone, so a test that calls Init goes on after
  // a failure here. The parameter is taken by value, which lets each test change its own copy
  // before passing it in.
  void Init(zg::GSInitParam param = IdleParam()) {
    std::int32_t code = 0;
    ASSERT_TRUE(server_->InitializeGS(&param, &code)) << code;
  }
  void Start(zg::GSInitParam param = IdleParam()) {
    Init(param);
    // Starts at a value other than 0, so the check below proves that Startup wrote the code
    // itself.
    std::int32_t code = -1;
    zg::GameStartupParam startup;
    ASSERT_TRUE(server_->Startup(&startup, &code));
    EXPECT_EQ(code, 0);
    ASSERT_EQ(server_->GetState(), zg::GameServer::kStateStarted);
  }

  // The order of these three members matters: the server is built from options made out of the
  // clock and the fakes, so both must exist before it, and as later members are destroyed first,
  // they also outlive it.
  zg::ManualClock clock_;
  Fakes fakes_;
  std::unique_ptr<zg::GameServer> server_ = std::make_unique<zg::GameServer>(fakes_.Options(clock_));
};

TEST_F(CoreTest, InitialisationCreatesTheComponentsInOrderAndStoresTheProjectFlag) {
  zg::GSInitParam param = IdleParam();
  param.game_start.wait_game_load_max_time = 90;
  param.video.es_stream_path = "/tmp/es";
  param.video.no_gop_i_frame_gen_interval = 500;
  std::int32_t code = 0;
  // The null call comes first on purpose: it must leave the server new, so that the same object
  // can still be initialised below.
  EXPECT_FALSE(server_->InitializeGS(nullptr, &code));
  EXPECT_EQ(code, -2);
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateNew);

  ASSERT_TRUE(server_->InitializeGS(&param, &code));
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateInitialized);
  EXPECT_EQ(zg::ProtoPacker::Instance().GetProjFlag(), zg::kProjectFlag);
  EXPECT_EQ(server_->GetInitParam().container_id, 17);
  EXPECT_EQ(server_->GetInitParam().version, "9.9.9(test)");
  // The whole journal is compared, not single entries, so an extra call, a missing one or a
  // changed order fails. It also shows that the null call above reached no component. The 500 is
  // the I-frame interval set in the parameter.
  EXPECT_EQ(fakes_.journal.Entries(),
            (std::vector<std::string>{"channels.Initialize 500", "start.SetSettings", "handler.Initialize"}));
  EXPECT_EQ(fakes_.start->settings.wait_game_load_max_time, 90u);
  EXPECT_EQ(fakes_.start->settings.container_id, 17);
  EXPECT_EQ(fakes_.start->settings.elementary_stream_path, "/tmp/es");
  EXPECT_EQ(server_->GetHostClientType(), 6);

  // A second call is refused and leaves the components in place.
  EXPECT_FALSE(server_->InitializeGS(&param, &code));
  // The same code that Startup gives when it is called in the wrong state.
  EXPECT_EQ(code, 65);
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateInitialized);
}

// The first audio entry with a type asks for line 1 of the cable; a
// container id that is a multiple of 100 makes it the default capture device.
TEST(CoreAudioCable, LocatedForTheFirstTypedEntryAndDefaultOnEveryHundredthContainer) {
  struct Case {
    const char* name;
    std::int64_t container;
    bool typed_entry;
    bool cable_present;
    bool set_default_works;
    bool initialised;
    // Serves twice: as the expected device name and as the tail of the journal line for the
    // default device. Without a device the line ends after the blank, and its expected count is 0.
    std::string device;
    int set_default_calls;
  };
  const std::string cable = "Line 1 (Virtual Audio Cable)";
  // 301 leaves a remainder of 1 when divided by 100, so the cable is found but not made the
  // default; 300 leaves none, so the default is set once. A typed entry without a cable fails the
  // initialisation, as does a refused default, while having no typed entry at all is no error.
  const Case cases[] = {
      {"container 301", 301, true, true, true, true, cable, 0},
      {"container 300", 300, true, true, true, true, cable, 1},
      {"no cable", 301, true, false, true, false, "", 0},
      {"no typed entry", 301, false, false, true, true, "", 0},
      {"default refused", 300, true, true, false, false, cable, 1},
  };
  for (const Case& test : cases) {
    zg::ManualClock clock;
    Fakes fakes;
    // An empty optional is how the fake answers that no such line exists.
    fakes.audio->device = test.cable_present ? std::optional<std::string>(cable) : std::nullopt;
    fakes.audio->set_default_result = test.set_default_works;
    zg::GameServer server(fakes.Options(clock));
    zg::GSInitParam param = IdleParam();
    param.container_id = test.container;
    // An entry left without a type sits at the first key, so the search has to pass over it to
    // reach the typed one.
    zg::AudioPumpCfg untyped;
    param.audios[0] = untyped;
    if (test.typed_entry) {
      zg::AudioPumpCfg typed;
      typed.type = 1;
      param.audios[1] = typed;
      param.audios[2] = typed;  // only the first typed entry asks
    }
    std::int32_t code = 0;
    EXPECT_EQ(server.InitializeGS(&param, &code), test.initialised) << test.name;
    // Holds for the row without a cable too: the question is asked once and not repeated after a
    // failure.
    EXPECT_EQ(fakes.journal.Count("audio.GetAudioDevice 1"), test.typed_entry ? 1 : 0) << test.name;
    EXPECT_EQ(fakes.journal.Count("audio.SetDefault " + test.device), test.set_default_calls) << test.name;
    // A failed initialisation promises nothing about the name. The refused default is such a row:
    // its device is filled in just to find the journal line.
    if (test.initialised) {
      EXPECT_EQ(server.GetAudioDeviceName(), test.device) << test.name;
    }
  }
}

TEST(CoreInitFailures, MissingComponentBadIntervalAndRefusedIndexerSettings) {
  {  // a component that cannot be made: -3
    zg::ManualClock clock;
    Fakes fakes;
    zg::GameServerOptions options = fakes.Options(clock);
    // The factory succeeds as a call but yields an empty pointer, which the server has to notice
    // itself. It must be replaced before the options are moved into the server.
    options.components.io_handler = [](zg::GameServer&) { return std::shared_ptr<zg::IGSIOHandler>(); };
    zg::GameServer server(std::move(options));
    const zg::GSInitParam param = IdleParam();
    std::int32_t code = 0;
    EXPECT_FALSE(server.InitializeGS(&param, &code));
    EXPECT_EQ(code, -3);
    EXPECT_EQ(server.GetState(), zg::GameServer::kStateNew);
  }
  {  // an I-frame interval above 10 s fails the channel manager
    zg::ManualClock clock;
    Fakes fakes;
    zg::GameServer server(fakes.Options(clock));
    zg::GSInitParam param = IdleParam();
    // One millisecond past the limit of 10000, the smallest interval that is refused.
    param.video.no_gop_i_frame_gen_interval = 10001;
    std::int32_t code = 0;
    EXPECT_FALSE(server.InitializeGS(&param, &code));
    // The channel manager is initialised before the start component gets its settings, so a
    // failure there must end the sequence early.
    EXPECT_EQ(fakes.journal.Count("start.SetSettings"), 0);
  }
  {  // an indexer URL that is not a websocket one releases four components
    zg::ManualClock clock;
    Fakes fakes;
    zg::GameServer server(fakes.Options(clock));
    zg::GSInitParam param = IdleParam();
    param.indexer.indexer_url = "http://127.0.0.1:9/";
    std::int32_t code = 0;
    EXPECT_FALSE(server.InitializeGS(&param, &code));
    // The refusal comes before the session handler is initialised, but the handler already exists
    // by then. That is why its release is still expected below, along with the stop of the start
    // threads and the release of the I/O handler.
    EXPECT_EQ(fakes.journal.Count("handler.Initialize"), 0);
    EXPECT_EQ(fakes.journal.Count("start.StopStartThreads"), 1);
    EXPECT_EQ(fakes.journal.Count("io.Uninitialize"), 1);
    EXPECT_EQ(fakes.journal.Count("handler.ReleaseRtc"), 1);
    EXPECT_EQ(server.GetState(), zg::GameServer::kStateNew);
  }
  {  // a session handler that refuses its settings
    zg::ManualClock clock;
    Fakes fakes;
    // Lets the sequence get as far as the session handler and fail there.
    fakes.handler->init_result = false;
    zg::GameServer server(fakes.Options(clock));
    const zg::GSInitParam param = IdleParam();
    std::int32_t code = 0;
    EXPECT_FALSE(server.InitializeGS(&param, &code));
    EXPECT_EQ(fakes.journal.Count("handler.ReleaseRtc"), 1);
  }
}

TEST_F(CoreTest, StartupRefusedBeforeInitialisationAndWithoutArguments) {
  zg::GameStartupParam startup;
  std::int32_t code = 0;
  EXPECT_FALSE(server_->Startup(&startup, &code));
  EXPECT_EQ(code, 65);
  Init();
  // Now the state is right and the argument is wrong, so the code differs from the one above. The
  // refusal keeps the server initialised and starts no threads.
  EXPECT_FALSE(server_->Startup(nullptr, &code));
  EXPECT_EQ(code, -2);
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateInitialized);
  EXPECT_EQ(fakes_.journal.Count("handler.StartThreads"), 0);
}

TEST_F(CoreTest, IdleStartupStartsTheSessionThreads) {
  Start();
  EXPECT_EQ(fakes_.journal.Count("handler.StartThreads"), 1);
}

// Without a game root there is no folder to start the game from.
TEST_F(CoreTest, GameModeFailsWithTheStartCodeBeforeTheSessionThreads) {
  zg::GSInitParam param = IdleParam();
  param.start_mode = 2;
  Init(param);
  zg::GameStartupParam startup;
  startup.game = 5;
  std::int32_t code = 0;
  EXPECT_FALSE(server_->Startup(&startup, &code));
  EXPECT_EQ(code, 79);
  // The game start is tried before the session threads, so its failure leaves none of them
  // running.
  EXPECT_EQ(fakes_.journal.Count("handler.StartThreads"), 0);
}

TEST_F(CoreTest, MainLoopRunsDueEntriesInPostingOrderOnItsOwnThread) {
  Start();
  std::mutex lock;
  std::vector<std::int32_t> ran;
  // Written on the loop's thread and read on the test's, hence atomic.
  std::atomic<std::thread::id> runner{};
  auto record = [&](std::int32_t id, std::intptr_t param1, std::int32_t param2) {
    std::lock_guard<std::mutex> guard(lock);
    // Packs the three arguments into one number, so a swapped or lost argument shows: id 1 with 10
    // and 1 gives 1 * 100 + 10 + 1 = 111, id 2 gives 212 and id 3 gives 313.
    ran.push_back(id * 100 + static_cast<std::int32_t>(param1) + param2);
    runner = std::this_thread::get_id();
  };
  for (std::int32_t id : {1, 2, 3}) {
    zg::GameServerEvent event;
    event.id = id;
    // The three entries share one delay on a clock that stands still while they are posted, so
    // they fall due together and nothing but the posting order can decide which runs first.
    event.delay_ms = 30;
    event.callback = record;
    event.param1 = 10;
    event.param2 = id;
    server_->PostEvent(event);
  }
  clock_.Advance(40ms);
  // The callback holds the lock until it has stored its thread id as well, so once three results
  // are seen here the runner is set too, and both can be read below without the lock.
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard<std::mutex> g(lock); return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::int32_t>{111, 212, 313}));
  EXPECT_NE(runner.load(), std::this_thread::get_id());
}

TEST_F(CoreTest, CancelledEntriesNeverRun) {
  Start();
  std::atomic<int> runs{0};
  zg::GameServerEvent event;
  event.id = 4000;
  event.delay_ms = 200;
  event.callback = [&](std::int32_t, std::intptr_t, std::int32_t) { ++runs; };
  server_->PostEvent(event);
  // Posted twice under one id: a single cancel has to remove both entries, or the counter would
  // not stay at 0.
  server_->PostEvent(event);
  EXPECT_TRUE(server_->CancelEvent(4000));
  // Goes well past the 200 ms delay and waits for the loop to take a turn. Without that wait a
  // count of 0 might just mean that the loop had not woken yet.
  ASSERT_TRUE(AdvanceUntilLoopRan(*server_, clock_, 400ms));
  EXPECT_EQ(runs.load(), 0);
}

// The quit event quits the game, then ends the process with 0; with a
// recorded exit the main loop goes on to its stop path.
TEST_F(CoreTest, ForceQuitQuitsTheGameEndsTheProcessAndClosesTheQueue) {
  Start();
  server_->ForceQuit(500);
  // The state changes at once, while the quit itself waits in the queue for its delay.
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateQuitting);
  ASSERT_TRUE(AdvanceUntilLoopRan(*server_, clock_, 400ms));
  EXPECT_EQ(fakes_.ExitCount(), 0);
  // 400 + 200 = 600 ms, past the 500 ms asked for; at 400 ms the process had not been ended.
  clock_.Advance(200ms);
  // The exit and the stop happen on the loop's thread, so the journal and the exit list are read
  // after it has finished.
  ASSERT_TRUE(WaitUntil([&] { return server_->IsStopped(); }));
  EXPECT_EQ(fakes_.journal.Count("start.QuitGame"), 1);
  ASSERT_EQ(fakes_.ExitCount(), 1);
  EXPECT_EQ(fakes_.exits[0], 0);
  EXPECT_EQ(fakes_.journal.Count("handler.Stop"), 1);

  std::atomic<int> runs{0};
  zg::GameServerEvent late;
  late.id = 4001;
  late.callback = [&](std::int32_t, std::intptr_t, std::int32_t) { ++runs; };
  server_->PostEvent(late);  // dropped
  EXPECT_FALSE(server_->CancelEvent(4001));
  server_->DispatchEvent(late);  // an entry with an action still runs
  // The same entry was posted and then dispatched directly, so exactly 1 proves that the posted
  // copy was dropped.
  EXPECT_EQ(runs.load(), 1);
  server_->DispatchEvent(OwnEvent(zg::kEventQuit));  // table entries do not
  EXPECT_EQ(fakes_.ExitCount(), 1);
  server_->Stop();  // already stopped: nothing changes
  EXPECT_TRUE(server_->IsStopped());
  EXPECT_EQ(fakes_.journal.Count("handler.Stop"), 1);
}

// Two forced quits queue two quit events; the earlier one ends the process.
TEST_F(CoreTest, TheEarlierOfTwoForcedQuitsEndsTheProcess) {
  Start();
  server_->ForceQuit(5000);
  server_->ForceQuit(100);
  // Past the second quit at 100 ms but far from the first at 5000 ms, so order of posting does not
  // decide here.
  clock_.Advance(150ms);
  ASSERT_TRUE(WaitUntil([&] { return server_->IsStopped(); }));
  clock_.Advance(6000ms);
  // Real time, not the manual clock: the clock now stands at 6150 ms, beyond the first quit as
  // well, and the pause gives a leftover event the chance to end the process a second time.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fakes_.ExitCount(), 1);
}

TEST_F(CoreTest, FinalizeReleasesOnlyAStoppedServer) {
  Start();
  // A running server must refuse the release: the state stays and no component is let go.
  server_->FinalizeGS();
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateStarted);
  EXPECT_EQ(fakes_.journal.Count("io.Uninitialize"), 0);
}

TEST_F(CoreTest, ProtectedFileMismatchKicksAndForcesTheQuit) {
  TempFile guarded("game data");
  zg::GSInitParam param = IdleParam();
  param.protect_files[guarded.Path()] = Digest(guarded);
  Start(param);
  // A direct dispatch runs the check on this thread, so its results can be tested on the next line
  // without waiting for the timer.
  server_->DispatchEvent(OwnEvent(zg::kEventCheckProtectFiles));
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateStarted);
  EXPECT_EQ(fakes_.journal.Count("handler.DoKick 0 soft"), 0);

  guarded.Write("patched game data");
  server_->DispatchEvent(OwnEvent(zg::kEventCheckProtectFiles));
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateQuitting);
  // Stops the test when no kick was recorded, as the lines below read the first one.
  ASSERT_EQ(fakes_.journal.Count("handler.DoKick 0 soft"), 1);
  EXPECT_EQ(fakes_.handler->kicks[0].kick_reason(), 16);
  EXPECT_FALSE(fakes_.handler->kicks[0].has_gsm_kick_reason());
  // Brackets the default quit delay: nothing may have stopped after 1990 ms, and 20 ms more, 2010
  // in total, must be enough.
  ASSERT_TRUE(AdvanceUntilLoopRan(*server_, clock_, 1990ms));
  EXPECT_FALSE(server_->IsStopped());
  clock_.Advance(20ms);
  ASSERT_TRUE(WaitUntil([&] { return server_->IsStopped(); }));
}

// The first check's delay and the quit delay after a kick are injectable;
// later checks follow every 15 s.
TEST(CoreTimedChecks, FirstCheckAfterItsDelayThenEveryFifteenSecondsThenQuitAfterTheKickDelay) {
  TempFile guarded("game data");
  zg::ManualClock clock;
  Fakes fakes;
  zg::GameServerOptions options = fakes.Options(clock);
  options.first_protect_check_delay_ms = 50;
  options.kick_quit_delay_ms = 30;
  zg::GameServer server(std::move(options));
  zg::GSInitParam param = IdleParam();
  param.protect_files[guarded.Path()] = Digest(guarded);
  std::int32_t code = 0;
  ASSERT_TRUE(server.InitializeGS(&param, &code));
  zg::GameStartupParam startup;
  ASSERT_TRUE(server.Startup(&startup, &code));

  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 60ms));  // first check: still matching
  guarded.Write("patched game data");
  // 60 + 14990 = 15050 ms, just short of the second check, which is due 15 s after the first one
  // ran at 60. The file is already changed, so a check that came early would show as a quitting
  // state.
  ASSERT_TRUE(AdvanceUntilLoopRan(server, clock, 14990ms));
  EXPECT_EQ(server.GetState(), zg::GameServer::kStateStarted);
  clock.Advance(20ms);  // 15 s after the first check
  // This wait must come before the next step of the clock. The quit event is queued by the check
  // on the loop's thread; if the clock moved first, the 30 ms would count from the later time and
  // nothing would advance it again.
  ASSERT_TRUE(WaitUntil([&] { return server.GetState() == zg::GameServer::kStateQuitting; }));
  clock.Advance(40ms);
  EXPECT_TRUE(WaitUntil([&] { return server.IsStopped(); }));
  EXPECT_EQ(fakes.ExitCount(), 1);
}

TEST(CoreProtectedFiles, EveryFileMustKeepItsDigest) {
  TempFile first("first");
  TempFile second("second");
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool passes;
  };
  // One wrong entry fails the whole set, even beside a matching one. A file that cannot be read
  // counts as changed, whatever digest is listed for it.
  const Case cases[] = {
      {"none", {}, true},
      {"all equal", {{first.Path(), Digest(first)}, {second.Path(), Digest(second)}}, true},
      {"one differs", {{first.Path(), Digest(first)}, {second.Path(), Digest(first)}}, false},
      {"unreadable", {{first.Path() + ".missing", Digest(first)}}, false},
      {"unreadable against an empty digest", {{first.Path() + ".missing", ""}}, false},
  };
  for (const Case& test : cases) {
    zg::ManualClock clock;
    Fakes fakes;
    zg::GameServer server(fakes.Options(clock));
    zg::GSInitParam param = IdleParam();
    param.protect_files = test.files;
    std::int32_t code = 0;
    ASSERT_TRUE(server.InitializeGS(&param, &code));
    // Called directly after initialisation, without Startup, so no timer or loop takes part.
    EXPECT_EQ(server.CheckProtectedFiles(), test.passes) << test.name;
  }
}

// Stop and release are both harmless calls on a server that was never initialised: neither moves
// it out of its first state.
TEST_F(CoreTest, StopOfANewServerOnlyLogs) {
  server_->Stop();
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateNew);
  server_->FinalizeGS();
  EXPECT_EQ(server_->GetState(), zg::GameServer::kStateNew);
}

TEST_F(CoreTest, HelpPrintsTheCommandList) {
  Init();
  ::testing::internal::CaptureStdout();
  server_->OnConsoleCommand("help");
  server_->OnConsoleCommand("showin");   // bound to nothing
  server_->OnConsoleCommand("unknown");  // not in the table
  // The captured text holds the list and nothing more, so the two commands after "help" must print
  // nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[+]\t********** CMD list **********\n"
            "[+]\t[help] - Show acceptable command list.\n"
            "[+]\t[hide]     - Hide video.\n"
            "[+]\t[reloadgf] - Reload game list file immediately.\n"
            "[+]\t[show]     - Display video.\n"
            "[+]\t[showin]   - Display video and accept input.\n");
  // Counts from here on, so lines that earlier tests left in the shared log do not disturb the
  // numbers below.
  zeb_test::RuntimeLogDelta log;
  server_->OnConsoleCommand("show");  // without a display: a line, no window
  // The command returns before the attempt is over; the log and the state are settled once the
  // window object is no longer busy.
  ASSERT_TRUE(WaitUntil([&] { return !server_->VideoUI().IsBusy(); }));
  EXPECT_FALSE(server_->VideoUI().IsShown());
  EXPECT_EQ(log.Of("[CVideoUI::Show] no display, the video window is not shown: DISPLAY is not set"), 1u);
  server_->OnConsoleCommand("hide");
  EXPECT_EQ(log.Of("[CVideoUI::Hide]"), 0u);
}

TEST(CoreFiles, ExistDeleteAndWrite) {
  zeb_test::TempFolder folder;
  const std::string path = folder.path().string() + "/Game.xml";
  EXPECT_FALSE(zg::GameServer::FileExists(""));
  EXPECT_FALSE(zg::GameServer::FileExists(path));
  ASSERT_TRUE(zg::GameServer::WriteFile(path, "first content"));
  ASSERT_TRUE(zg::GameServer::WriteFile(path, "short"));  // truncates
  EXPECT_TRUE(zg::GameServer::FileExists(path));
  EXPECT_EQ(zeb_test::ReadFile(path), "short");
  EXPECT_TRUE(zg::GameServer::DeleteFile(path));
  // The first call removed the file, so the second has nothing to delete and says so.
  EXPECT_FALSE(zg::GameServer::DeleteFile(path));
  // A missing parent folder is not created; the write fails.
  EXPECT_FALSE(zg::GameServer::WriteFile(folder.path().string() + "/missing/Game.xml", "x"));
  // Valid UTF-8 comes back byte for byte, the two-byte letter included. The bytes 0xff and 0xfe
  // can never occur in UTF-8, and such input gives an empty string.
  EXPECT_EQ(zg::Utf8ToAnsi("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(zg::Utf8ToAnsi("\xff\xfe"), "");
}

// The window on a private X server: "show" opens one window titled
// "Video", a second "show" is refused, "hide" takes it away; a window closed
// by its close box is shown anew only after "hide".
TEST(VideoUI, ShowsOneWindowUntilHiddenOrClosed) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  const std::string display_name = xvfb.Start();
  ASSERT_FALSE(display_name.empty());
  // A second connection of the test's own, so the window is judged as another X client sees it and
  // not by what the object reports about itself.
  Display* peer = XOpenDisplay(display_name.c_str());
  ASSERT_NE(peer, nullptr);
  // XFetchName allocates the name and leaves it to the caller to release with XFree. A window
  // without a name gives an empty title.
  const auto title_of = [peer](unsigned long window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(peer, window, &name) != 0 && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
    return title;
  };
  // Lists the direct children of the root window. The array belongs to the caller and is null when
  // there are no children, so it is freed only when present.
  const auto top_windows = [peer] {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::set<unsigned long> found;
    XQueryTree(peer, DefaultRootWindow(peer), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) found.insert(children[i]);
    if (children != nullptr) XFree(children);
    return found;
  };

  // Declared after the X server, so it is destroyed first, while its display still exists.
  zg::CVideoUI video(display_name);
  video.Hide();  // nothing shown: nothing happens
  EXPECT_TRUE(video.Show());
  // Refused even though the window may not be up yet: the first call is already accepted, and the
  // window appears later on its own thread, hence the wait below.
  EXPECT_FALSE(video.Show());
  ASSERT_TRUE(WaitUntil([&] { return video.IsShown(); }));
  const unsigned long window = video.WindowId();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(title_of(window), "Video");
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(peer, window, &attributes), 0);
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(top_windows().size(), 1u);
  video.Hide();
  EXPECT_FALSE(video.IsShown());
  EXPECT_FALSE(video.HasWindowThread());  // joined
  // Needs no wait, because Hide returns after the window's thread has ended.
  EXPECT_TRUE(top_windows().empty());

  // The close box ends the window; "show" waits for "hide".
  EXPECT_TRUE(video.Show());
  ASSERT_TRUE(WaitUntil([&] { return video.WindowId() != 0; }));
  // Builds the message a window manager sends for a click on the close box: type WM_PROTOCOLS,
  // 32-bit data, and WM_DELETE_WINDOW as the first item. It asks the client to close and does not
  // destroy the window by force.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = video.WindowId();
  close.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(peer, "WM_DELETE_WINDOW", False));
  // With an empty event mask the X server delivers the event to the client that created the
  // window.
  XSendEvent(peer, close.xclient.window, False, NoEventMask, &close);
  // Xlib buffers requests. The wait below asks for the window id first and may not touch this
  // connection, so without the flush the message could stay unsent.
  XFlush(peer);
  ASSERT_TRUE(WaitUntil([&] { return video.WindowId() == 0 && top_windows().empty(); }));
  // A closed window still counts as shown, though its id is 0 by now; Hide clears that, and Show
  // is accepted again.
  EXPECT_TRUE(video.IsShown());
  EXPECT_FALSE(video.Show());
  video.Hide();
  EXPECT_TRUE(video.Show());
  ASSERT_TRUE(WaitUntil([&] { return video.WindowId() != 0; }));
  XCloseDisplay(peer);
}

TEST(VideoUI, WithoutADisplayShowSaysSoAndOpensNothing) {
  zg::CVideoUI video("");
  zeb_test::RuntimeLogDelta log;
  // True means that the request was taken, not that a window opened; the failure shows up in the
  // log and in IsShown.
  EXPECT_TRUE(video.Show());
  ASSERT_TRUE(WaitUntil([&] { return !video.IsBusy(); }));
  EXPECT_FALSE(video.IsShown());
  EXPECT_EQ(log.Of("[CVideoUI::Show] no display, the video window is not shown: DISPLAY is not set"), 1u);
  EXPECT_TRUE(video.Show());  // nothing was opened: "show" is taken again
  ASSERT_TRUE(WaitUntil([&] { return !video.IsBusy(); }));
  // Counts both attempts since the log mark was set: one line from the first Show and one from the
  // second.
  EXPECT_EQ(log.Of("[CVideoUI::Show] no display"), 2u);
}

}  // namespace
