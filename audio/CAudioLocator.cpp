/*
 * Answers questions about audio devices by listing the system's endpoints afresh on each call and
 * taking the first one that fits. GetAudioDevice looks through the capture endpoints, the other
 * look-ups through the render endpoints. No list is kept between calls, so an id or name returned
 * earlier may no longer be present.
 */
#include "audio/CAudioLocator.h"

#include <algorithm>
#include <cctype>

#include "audio/AudioEndpointSystemChoice.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {
namespace {

// The size check comes first because std::equal reads as many bytes from b as a holds. The
// unsigned char parameters matter too: tolower is undefined for negative values other than EOF.
// WASAPICapture compares names by the same rule, and the two must stay alike for
// FindRenderEndpoint to pick the endpoint that gets recorded.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

CAudioLocator::CAudioLocator(std::shared_ptr<platform::AudioEndpointSystem> system)
    : system_(system ? std::move(system) : CurrentAudioEndpointSystem()) {}

std::optional<std::string> CAudioLocator::GetAudioDevice(std::int32_t line) {
  const auto endpoints = system_ ? system_->ListEndpoints(platform::AudioFlow::kCapture) : std::nullopt;
  if (!endpoints) {
    ZEB_LOG(loglevel::kError) << "[CAudioLocator::GetAudioDevice] Can not locate winmm.dll";
    return std::nullopt;
  }
  const std::string number = " " + std::to_string(line) + " ";
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    const std::string& name = endpoint.friendly_name;
    if (name.find("(Virtual Audio Cable)") != std::string::npos && name.find(number) != std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

bool CAudioLocator::SetDefaultCaptureDeviceByName(const std::string& name) {
  const auto endpoints = system_ ? system_->ListEndpoints(platform::AudioFlow::kRender) : std::nullopt;
  if (!endpoints) return false;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    // The comparison is exact, so a name that differs only in case is passed over here although
    // FindRenderEndpoint would accept it.
    if (endpoint.friendly_name != name) continue;
    ZEB_LOG(loglevel::kInfo) << "set device default:" << name;
    // Only the first endpoint of that name is tried; when the system refuses it, the search ends.
    if (system_->SetDefaultEndpoint(platform::AudioFlow::kRender, endpoint.id) != platform::AudioCallResult::kOk) {
      return false;
    }
    ZEB_LOG(loglevel::kInfo) << "[CAudioLocator::SetDefaultCaptureDevice] SetDefaultEndpoint is success";
    return true;
  }
  return false;
}

RenderEndpointLookup CAudioLocator::GetDefaultRenderEndpoint() {
  RenderEndpointLookup lookup;
  if (!system_) return lookup;
  // From here on a sound system exists, so each failure below reports kNotFound; the initial
  // kNoSoundServer is left for a null system_ alone.
  lookup.result = RenderEndpointLookup::Result::kNotFound;
  const std::optional<std::string> id = system_->DefaultEndpoint(platform::AudioFlow::kRender);
  const auto endpoints = system_->ListEndpoints(platform::AudioFlow::kRender);
  if (!id || !endpoints) return lookup;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    // The default id and the list come from two separate calls, so the id may be absent from the
    // list; the result then stays kNotFound.
    if (endpoint.id != *id) continue;
    lookup = {RenderEndpointLookup::Result::kFound, endpoint.id, endpoint.friendly_name};
    break;
  }
  return lookup;
}

RenderEndpointLookup CAudioLocator::FindRenderEndpoint(const std::string& name) {
  RenderEndpointLookup lookup;
  if (!system_) return lookup;
  lookup.result = RenderEndpointLookup::Result::kNotFound;
  const auto endpoints = system_->ListEndpoints(platform::AudioFlow::kRender);
  if (!endpoints) return lookup;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    if (!SameIgnoringCase(endpoint.friendly_name, name)) continue;
    lookup = {RenderEndpointLookup::Result::kFound, endpoint.id, endpoint.friendly_name};
    break;
  }
  return lookup;
}

}  // namespace Zephorama::GAMESERVER
