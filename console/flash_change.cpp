#include "console/flash_change.h"

namespace k7q {

void beginFlashChange(Console& console) { console.changingFlash = true; }

void endFlashChange(Console& console) { console.changingFlash = false; }

}  // namespace k7q
