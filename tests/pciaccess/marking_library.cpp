// A library whose loading leaves a mark: its constructor writes the file
// "loaded-mark" beside it before any of its entry points could be looked up.
#include <dlfcn.h>

#include <fstream>
#include <string>

namespace {

int anchor = 0;

[[gnu::constructor]] void leaveMark() {
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return;
    const std::string self = info.dli_fname;
    std::ofstream(self.substr(0, self.rfind('/') + 1) + "loaded-mark") << "loaded\n";
}

}  // namespace
