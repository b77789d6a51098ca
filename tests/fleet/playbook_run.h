#pragma once
// ansible-playbook run the way the fleet tests run it, and what it said; the
// report page as headless Chromium renders it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_captured.h"

namespace k7q::test {

bool onPath(const std::string& name);
std::vector<std::string> textLines(const std::string& text);

// What ansible-playbook said: its status, each host's recap, the messages of
// the board failures it reported and the boards it reported changed.
struct PlaybookRun {
    Captured result;
    double seconds = 0;  // wall time
    std::map<std::string, std::map<std::string, int>> recap;  // host -> ok, changed, failed, ...
    std::map<std::string, std::vector<std::string>> failures;  // host -> "board N: message"
    std::map<std::string, std::vector<std::string>> changed;   // host -> "board N"

    PlaybookRun(Captured run, double wallSeconds);
    int count(const std::string& host, const std::string& what) const;
    std::string output() const { return result.out + result.err; }
};

// Runs argv (ansible-playbook and its arguments) with Ansible's settings and
// scratch folders in folder and no collection in reach; as another user
// through runuser when asUser is given.
PlaybookRun runPlaybook(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                        const std::string& asUser = {});

// report.html after Chromium rendered it: the rows' cell texts and the
// verdict counts, or why Chromium could not render it.
struct RenderedReport {
    std::string skipReason;
    std::string dom;
    std::vector<std::vector<std::string>> rows;  // one per board: its cells' texts
    std::map<std::string, int> counts;            // verdict -> count shown
    int screenshotColours = 0;  // distinct colours in the screenshot; 1 for a blank page
};
RenderedReport renderReport(const std::filesystem::path& page, const std::filesystem::path& scratch,
                            const std::filesystem::path& screenshot);

// How many distinct colours a PNG file's pixels have (python3 decodes it),
// or nothing when it is no PNG it can read.
std::optional<int> pngColourCount(const std::filesystem::path& png);

}  // namespace k7q::test
