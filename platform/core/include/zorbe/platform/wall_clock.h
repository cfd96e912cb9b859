// The wall clock as a Duration since the Unix epoch, in whole milliseconds:
// what rate-limit gates, deadlines that outlive a process's steady clock
// and "elapsed_ms" log fields count in.
//
// Thread safety: reentrant.

#ifndef ZORBE_PLATFORM_WALL_CLOCK_H_
#define ZORBE_PLATFORM_WALL_CLOCK_H_

#include "zorbe/platform/duration.h"

namespace zorbe::platform {

// Time since the Unix epoch in whole milliseconds; zero for a clock set
// before it.
Duration unix_now();

// unix_now() - started; zero when the clock went back meanwhile.
Duration elapsed_since(Duration started);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_WALL_CLOCK_H_
