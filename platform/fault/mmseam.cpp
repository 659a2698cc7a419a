#include "fault/mmseam.h"

namespace mmseam::detail {

// Null in the product: nothing to ask.
constinit std::atomic<Seam*> registered{nullptr};

} // namespace mmseam::detail
