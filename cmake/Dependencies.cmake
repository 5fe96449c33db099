# Every dependency comes from a Debian 12 package (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem program_options date_time)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_path(LODEPNG_INCLUDE_DIR lodepng.h REQUIRED)
find_library(LODEPNG_LIBRARY lodepng REQUIRED)
add_library(zeb_lodepng INTERFACE)
target_include_directories(zeb_lodepng INTERFACE ${LODEPNG_INCLUDE_DIR})
target_link_libraries(zeb_lodepng INTERFACE ${LODEPNG_LIBRARY})
# The WebRTC engine library: GStreamer's webrtcbin with its helpers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEB_GST_WEBRTC REQUIRED IMPORTED_TARGET
                  gstreamer-1.0 gstreamer-app-1.0 gstreamer-audio-1.0 gstreamer-video-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0)
