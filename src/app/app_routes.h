// The application's routes, each registered by a small function of the
// route's own source file, and the table that registers them in their fixed
// order. Called once by the start-up sequence on the main thread, before the
// server listens.
#pragma once

namespace gnss {

// Every application route, in registration order.
void RegisterAppRoutes();

}  // namespace gnss
