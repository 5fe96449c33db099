#pragma once
// Whether this process can still open a number of descriptors, asked before
// work that cannot survive running out of them halfway (GLib ends the
// process when a main context finds no descriptor for its wake-up).
#include <optional>
#include <string>

namespace Zephorama::platform {

// Nothing when `wanted` more descriptors can be opened now; otherwise why
// not, with how many could and the open-files limit. The descriptors are
// opened and closed again at once: the answer holds only for that moment.
std::optional<std::string> DescriptorShortfall(int wanted);

}  // namespace Zephorama::platform
