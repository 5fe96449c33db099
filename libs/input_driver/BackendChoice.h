#pragma once
// Which backend the injection library drives, chosen at each (re)opening.
// The library as the agent loads it chooses the machine's real injection;
// a test library built from the same driver chooses a recording backend.
#include <memory>
#include <string>

#include "libs/input_driver/InputBackend.h"

namespace dd32 {

struct BackendOpening {
  std::unique_ptr<InputBackend> backend;
  std::string failure;  // why there is none
};

BackendOpening OpenInjectionBackend();

}  // namespace dd32
