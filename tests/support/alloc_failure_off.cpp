// The sanitizer build keeps its own allocator: injection is unavailable and
// the sweeps skip.
#include "alloc_failure.h"

namespace ostrel::test::alloc {

bool available() { return false; }
void arm(unsigned) {}
void disarm() {}
unsigned attempts() { return 0; }
bool injected() { return false; }
size_t live() { return 0; }
size_t stop() { return 0; }
void pause() {}
void resume() {}

}  // namespace ostrel::test::alloc
