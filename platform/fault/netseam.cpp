#include "fault/netseam.h"

namespace netseam::detail {

// Null in the product: nothing to ask.
constinit std::atomic<Seam*> registered{nullptr};

} // namespace netseam::detail
