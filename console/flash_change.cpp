#include "console/flash_change.h"

namespace k7q {

void beginFlashChange(Console& console) { console.changingFlash = true; }

void endFlashChange(Console& console) {
    console.changingFlash = false;
    heldSignal(console);  // a signal that waited for the flash ends the run now
}

}  // namespace k7q
