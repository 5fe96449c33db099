// The encoder runtime's call surface on the real codecs: structure versions
// are checked, calls out of order are refused, the picture handed in must
// have the encode size, user SEI payloads reach the bitstream, and a change
// of rates alone keeps the stream going while any other change restarts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "libs/encoder_runtime/EncodeApi.h"
#include "platform/shared_library.h"

namespace fbc_test {
namespace {

namespace zp = Zephorama::platform;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

// Hands the runtime a uniform picture through the surface's callback. The buffer is static, so its
// pointer stays valid after the callback returns, and the rows are tightly packed at 256 bytes
// each.
void ReadGrey(void*, zenc::CpuSurface::UseFn use, void* user) {
  static std::vector<std::uint8_t> pixels(kWidth * kHeight * 4, 0x80);
  use(pixels.data(), kWidth * 4, kWidth, kHeight, user);
}

// Runs each test once per codec GUID. The helpers build on each other: OpenSession, Initialize,
// RegisterAndMap, then EncodeOne, because each uses handles or settings left in the members by the
// one before.
class EncodeRuntimeTest : public ::testing::TestWithParam<zenc::EncGuid> {
 protected:
  void SetUp() override {
    library = zp::SharedLibrary::Load(ZEB_ENCODER_RUNTIME_PATH);
    ASSERT_TRUE(library.has_value());
    auto create = reinterpret_cast<zenc::CreateInstanceFn>(library->Symbol(zenc::kCreateInstanceExport));
    ASSERT_NE(create, nullptr);
    std::memset(&api, 0, sizeof(api));
    // The wrong version must be refused first; the same structure is then corrected and filled,
    // and all later calls go through its function pointers.
    api.version = zenc::kFunctionListVer + 1;
    EXPECT_EQ(create(&api), zenc::kEncInvalidVersion);
    api.version = zenc::kFunctionListVer;
    ASSERT_EQ(create(&api), zenc::kEncSuccess);
  }
  void TearDown() override {
    // If SetUp stops early, the session is still null, so this check also avoids calling through
    // an empty function table.
    if (session != nullptr) api.nvEncDestroyEncoder(session);
  }

  // The defaults give a valid session; tests override one argument at a time to provoke a refusal.
  // The handle goes straight into the member that TearDown destroys.
  zenc::EncStatus OpenSession(std::uint32_t api_version = zenc::kApiVersion,
                              std::uint32_t device = zenc::kDeviceTypeCpu) {
    zenc::OpenEncodeSessionExParams open{};
    open.version = zenc::kOpenSessionParamsVer;
    open.deviceType = device;
    open.apiVersion = api_version;
    return api.nvEncOpenEncodeSessionEx(&open, &session);
  }
  zenc::EncStatus Initialize() {
    // Both the outer structure and the configuration nested in it carry their own version, and
    // both are set before the call.
    preset.version = zenc::kPresetConfigVer;
    preset.presetCfg.version = zenc::kConfigVer;
    const zenc::EncStatus status =
        api.nvEncGetEncodePresetConfig(session, GetParam(), zenc::kPresetHqGuid, &preset);
    if (status != zenc::kEncSuccess) return status;
    config = preset.presetCfg;
    // With no periodic key frames, an IDR picture after the first one points to a restarted
    // stream, which the reconfiguration test relies on.
    config.gopLength = zenc::kInfiniteGopLength;
    // A low rate for the small picture, so the codec picks a QP above its minimum.
    config.rcParams.averageBitRate = config.rcParams.maxBitRate = 20000;
    // At 20000 bits per second and 30 pictures per second, 2000 bits is a tenth of a second, or
    // about three pictures.
    config.rcParams.vbvBufferSize = 2000;
    init.version = zenc::kInitializeParamsVer;
    init.encodeGUID = GetParam();
    init.presetGUID = zenc::kPresetHqGuid;
    init.encodeWidth = kWidth;
    init.encodeHeight = kHeight;
    init.frameRateNum = 30;
    init.frameRateDen = 1;
    // This points at the member and takes no copy, so a test can edit config and pass the change
    // on with Reconfigure.
    init.encodeConfig = &config;
    return api.nvEncInitializeEncoder(session, &init);
  }
  // Turns the surface into an encoder input in two steps: registering yields a handle, and mapping
  // that handle yields the one pictures refer to. It needs an initialized session and must run
  // before Picture, which copies both resulting handles.
  void RegisterAndMap() {
    zenc::RegisterResource reg{};
    reg.version = zenc::kRegisterResourceVer;
    // The runtime receives the address of a fixture member, which outlives the session because
    // TearDown destroys the session before the members go.
    reg.resourceToRegister = &surface;
    ASSERT_EQ(api.nvEncRegisterResource(session, &reg), zenc::kEncSuccess);
    zenc::MapInputResource map{};
    map.version = zenc::kMapInputResourceVer;
    map.registeredResource = reg.registeredResource;
    ASSERT_EQ(api.nvEncMapInputResource(session, &map), zenc::kEncSuccess);
    mapped = map.mappedResource;
    zenc::CreateBitstreamBuffer buffer{};
    buffer.version = zenc::kCreateBitstreamBufferVer;
    ASSERT_EQ(api.nvEncCreateBitstreamBuffer(session, &buffer), zenc::kEncSuccess);
    bitstream = buffer.bitstreamBuffer;
  }
  zenc::PicParams Picture() {
    zenc::PicParams pic{};
    pic.version = zenc::kPicParamsVer;
    pic.inputWidth = kWidth;
    pic.inputHeight = kHeight;
    pic.inputBuffer = mapped;
    pic.outputBitstream = bitstream;
    pic.pictureStruct = zenc::kPicStructFrame;
    return pic;
  }

  // Encodes one picture and gives its type.
  std::uint32_t EncodeOne() {
    // Unlocking is part of each round, since the next encode into a locked buffer would be
    // refused. The type is read after the unlock because it sits in the local structure, not in
    // the locked memory.
    zenc::PicParams pic = Picture();
    EXPECT_EQ(api.nvEncEncodePicture(session, &pic), zenc::kEncSuccess);
    zenc::LockBitstream lock{};
    lock.version = zenc::kLockBitstreamVer;
    lock.outputBitstream = bitstream;
    EXPECT_EQ(api.nvEncLockBitstream(session, &lock), zenc::kEncSuccess);
    EXPECT_EQ(api.nvEncUnlockBitstream(session, bitstream), zenc::kEncSuccess);
    return lock.pictureType;
  }
  zenc::EncStatus Reconfigure() {
    zenc::ReconfigureParams params{};
    params.version = zenc::kReconfigureParamsVer;
    // The structure copy keeps its pointer to config, so edits made there since Initialize are
    // what the encoder sees.
    params.reInitEncodeParams = init;
    return api.nvEncReconfigureEncoder(session, &params);
  }

  std::optional<zp::SharedLibrary> library;
  zenc::FunctionList api{};
  zenc::Session session = nullptr;
  zenc::PresetConfig preset{};
  zenc::EncodeConfig config{};
  zenc::InitializeParams init{};
  zenc::CpuSurface surface{zenc::kCpuSurfaceVer, nullptr, &ReadGrey};
  void* mapped = nullptr;
  void* bitstream = nullptr;
};

TEST_P(EncodeRuntimeTest, SessionsNeedTheirVersionAndDevice) {
  // A refused open must leave the handle null, and must not prevent the valid open further down.
  EXPECT_EQ(OpenSession(zenc::kApiVersion + 1), zenc::kEncInvalidVersion);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(OpenSession(zenc::kApiVersion, 7), zenc::kEncUnsupportedDevice);
  ASSERT_EQ(OpenSession(), zenc::kEncSuccess);
  // Only the nested configuration version is wrong here, which shows that it is checked apart from
  // the outer one. Initialize then overwrites config, and the same session must still accept it.
  config.version = zenc::kConfigVer - 1;
  init.version = zenc::kInitializeParamsVer;
  init.encodeConfig = &config;
  EXPECT_EQ(api.nvEncInitializeEncoder(session, &init), zenc::kEncInvalidVersion);
  ASSERT_EQ(Initialize(), zenc::kEncSuccess);
  EXPECT_EQ(api.nvEncInitializeEncoder(session, &init), zenc::kEncInvalidCall);
}

TEST_P(EncodeRuntimeTest, PicturesMustHaveTheEncodeSizeAndLocksFollowEncodes) {
  ASSERT_EQ(OpenSession(), zenc::kEncSuccess);
  ASSERT_EQ(Initialize(), zenc::kEncSuccess);
  RegisterAndMap();
  zenc::LockBitstream lock{};
  lock.version = zenc::kLockBitstreamVer;
  lock.outputBitstream = bitstream;
  // Nothing has been encoded yet, so there is no output to lock. The same lock structure is used
  // again after a successful encode.
  EXPECT_EQ(api.nvEncLockBitstream(session, &lock), zenc::kEncInvalidCall);
  zenc::PicParams pic = Picture();
  // The declared width becomes 80 against an encode width of 64. Each refusal starts from a fresh
  // Picture, so just one field is wrong at a time.
  pic.inputWidth = kWidth + 16;
  EXPECT_EQ(api.nvEncEncodePicture(session, &pic), zenc::kEncInvalidParam);
  pic = Picture();
  pic.version = zenc::kPicParamsVer + 1;
  EXPECT_EQ(api.nvEncEncodePicture(session, &pic), zenc::kEncInvalidVersion);
  pic = Picture();
  ASSERT_EQ(api.nvEncEncodePicture(session, &pic), zenc::kEncSuccess);
  ASSERT_EQ(api.nvEncLockBitstream(session, &lock), zenc::kEncSuccess);
  // The refused pictures before this must not count: the first accepted one still opens the
  // stream.
  EXPECT_EQ(lock.pictureType, zenc::kPicTypeIdr);
  EXPECT_GT(lock.bitstreamSizeInBytes, 0u);
  EXPECT_GT(lock.frameAvgQP, 0u);
  EXPECT_EQ(api.nvEncEncodePicture(session, &pic), zenc::kEncInvalidCall);  // still locked
  EXPECT_EQ(api.nvEncUnlockBitstream(session, bitstream), zenc::kEncSuccess);
}

TEST_P(EncodeRuntimeTest, UserSeiPayloadReachesTheBitstream) {
  ASSERT_EQ(OpenSession(), zenc::kEncSuccess);
  ASSERT_EQ(Initialize(), zenc::kEncSuccess);
  RegisterAndMap();
  // The payload has no zero bytes, so the codec's emulation prevention inserts nothing into it and
  // the search below can look for it unchanged.
  const std::vector<std::uint8_t> payload = {0xB6, 0xCF, 0xED, 0x4C, 0x33, 0xD8, 0x37, 0x32, 0x97, 0xF9, 0x37,
                                             0x61, 0x87, 0x11, 0xF0, 0x63, '1', '2', ',', '3', '4'};
  const zenc::SeiPayload sei{static_cast<std::uint32_t>(payload.size()), 5, payload.data()};
  zenc::PicParams pic = Picture();
  pic.seiPayloadArrayCnt = 1;
  pic.seiPayloadArray = &sei;
  ASSERT_EQ(api.nvEncEncodePicture(session, &pic), zenc::kEncSuccess);
  zenc::LockBitstream lock{};
  lock.version = zenc::kLockBitstreamVer;
  lock.outputBitstream = bitstream;
  ASSERT_EQ(api.nvEncLockBitstream(session, &lock), zenc::kEncSuccess);
  const auto* bytes = static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr);
  // The search stays within the reported size and runs before the unlock, while the output pointer
  // is still valid.
  EXPECT_NE(std::search(bytes, bytes + lock.bitstreamSizeInBytes, payload.begin(), payload.end()),
            bytes + lock.bitstreamSizeInBytes);
  EXPECT_EQ(api.nvEncUnlockBitstream(session, bitstream), zenc::kEncSuccess);
}

TEST_P(EncodeRuntimeTest, RatesChangeInPlaceAndOtherChangesRestartTheStream) {
  ASSERT_EQ(OpenSession(), zenc::kEncSuccess);
  ASSERT_EQ(Initialize(), zenc::kEncSuccess);
  RegisterAndMap();
  EXPECT_EQ(EncodeOne(), zenc::kPicTypeIdr);
  EXPECT_EQ(EncodeOne(), zenc::kPicTypeP);

  // Rate and buffer double together, so the buffer still spans a tenth of a second. The P picture
  // that follows shows the stream went on.
  config.rcParams.averageBitRate = config.rcParams.maxBitRate = 40000;
  config.rcParams.vbvBufferSize = 4000;
  ASSERT_EQ(Reconfigure(), zenc::kEncSuccess);
  EXPECT_EQ(EncodeOne(), zenc::kPicTypeP);

  // The QP limits the codec does not read (B pictures) change nothing either.
  config.rcParams.minQP.qpInterB = 30;
  ASSERT_EQ(Reconfigure(), zenc::kEncSuccess);
  EXPECT_EQ(EncodeOne(), zenc::kPicTypeP);

  // An interval of 120 is far longer than the few pictures encoded here, so the IDR picture that
  // follows comes from the restart and not from the interval.
  config.gopLength = 120;
  ASSERT_EQ(Reconfigure(), zenc::kEncSuccess);
  EXPECT_EQ(EncodeOne(), zenc::kPicTypeIdr);
  EXPECT_EQ(EncodeOne(), zenc::kPicTypeP);
}

// The GOP is the key-frame interval: every GOP-th picture is an IDR picture
// (1: every picture), so a decoder can start at each of them.
TEST_P(EncodeRuntimeTest, EveryGopthPictureIsAnIdrPicture) {
  for (const std::uint32_t gop : {1u, 2u, 5u}) {
    SCOPED_TRACE(gop);
    // SetUp runs once per test, not once per loop round, so each interval gets its own session.
    // Clearing the handle keeps TearDown from destroying it twice if the next open fails.
    if (session != nullptr) api.nvEncDestroyEncoder(session);
    session = nullptr;
    ASSERT_EQ(OpenSession(), zenc::kEncSuccess);
    ASSERT_EQ(Initialize(), zenc::kEncSuccess);
    // Initialize sets an infinite interval, so the wanted one is applied afterwards, before the
    // first picture, and counting starts at zero.
    config.gopLength = gop;
    ASSERT_EQ(Reconfigure(), zenc::kEncSuccess);
    RegisterAndMap();
    std::vector<std::uint32_t> types;
    std::vector<std::uint32_t> expected;
    // Three whole intervals and one more picture end the run on a key picture: an interval of 2
    // gives seven pictures, with IDR at 0, 2, 4 and 6.
    for (std::uint32_t picture = 0; picture < 3 * gop + 1; ++picture) {
      types.push_back(EncodeOne());
      expected.push_back(picture % gop == 0 ? zenc::kPicTypeIdr : zenc::kPicTypeP);
    }
    EXPECT_EQ(types, expected);
  }
}

// The suffix replaces the default index, so a failure names its codec.
INSTANTIATE_TEST_SUITE_P(Codecs, EncodeRuntimeTest, ::testing::Values(zenc::kCodecH264Guid, zenc::kCodecHevcGuid),
                         [](const auto& info) { return info.param == zenc::kCodecH264Guid ? "H264" : "Hevc"; });

}  // namespace
}  // namespace fbc_test
