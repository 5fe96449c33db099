#pragma once
// The three standard descriptors of a process that may have been started
// with some of them closed.

namespace Zephorama::platform {

enum class StandardDescriptors {
  kAllOpen,  // nothing had to be done
  kFilled,   // at least one was missing and now reads/writes /dev/null
  kFailed,   // one is still missing
};

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is not open, so
// that no file or pipe opened later takes a standard number (a pipe on
// descriptor 0 would be read as console input). Call before anything opens a
// descriptor.
StandardDescriptors FillMissingStandardDescriptors();

}  // namespace Zephorama::platform
