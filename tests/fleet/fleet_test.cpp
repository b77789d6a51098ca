// The shipped playbook run by ansible-playbook against three workstations on
// this machine, reached over Ansible's local connection: each a program folder
// of its own with the built program, the simulated library and its chassis.
//   ws-a: two boards whose flashes hold an older image
//   ws-b: one board that already holds the image
//   ws-c: one board whose flash has a stuck bit
//   ws-<script>...: a host whose program is missing, named to try the report
// and, alone, workstations whose boards have a board's timing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fleet/playbook_run.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// jedec_id 20 BA 18, the simulator's default chip.
constexpr std::size_t FlashBytes = 16 * 1024 * 1024;
// A host name a page must show as text.
const std::string ScriptHost = "ws-<script>alert(1)</script>";
// The timing of a 16 MB chip on the board, busy in real time and each
// register read taking as long as across PCIe.
constexpr const char* BoardTiming = "read_latency_ns = 1000\nbusy_write_status_us = 10000\nbusy_page_program_us = 700\n"
                                    "busy_byte_program_us = 30\nbusy_sector_erase_us = 150000\n";
const std::string SummaryHeader = "host,board,running_before,image_rbf_id,verdict,errors,log,running_after,seconds,started";

std::vector<std::string> csvCells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}
// A summary line without its time columns (seconds, started), which differ
// from run to run; those are checked for their form.
std::string untimed(const std::string& line) {
    const auto cells = csvCells(line);
    if (cells.size() != 10) return "(not 10 columns) " + line;
    static const std::regex seconds(R"(^([0-9]+\.[0-9])?$)");
    static const std::regex started(R"(^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)?$)");
    if (!std::regex_match(cells[8], seconds) || !std::regex_match(cells[9], started)) return "(bad time) " + line;
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) text += (i ? "," : "") + cells[i];
    return text;
}

// The whole flash as a board that holds this image has it.
std::vector<std::uint8_t> flashHolding(const sample::Jic& image) {
    std::vector<std::uint8_t> flash = expectedFlashFor(image);
    flash.resize(FlashBytes, 0xFF);
    return flash;
}

bool fileHolds(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    const std::string content = fileBytes(file);
    return content.size() == bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), content.begin(),
                      [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("ansible-playbook"))
            GTEST_SKIP() << "ansible-playbook is not installed: scripts/install-deps.sh installs ansible-core";

        image = sample::makeJic({.dataLength = 0x8000 - 255, .seed = 0x5C});
        older = sample::makeJic({.dataLength = 0x8000 - 255, .seed = 0x3B});
        ASSERT_TRUE(sample::writeFile(root / "K7qBase_5C.jic", image.bytes));

        // The one address where the stuck bit shows: the image wants it 0 there.
        const auto wanted = expectedFlashFor(image);
        stuckAddress = static_cast<std::size_t>(
            std::find_if(wanted.begin() + 0x100, wanted.end(), [](std::uint8_t b) { return (b & 0x01) == 0; }) -
            wanted.begin());

        workstation("ws-a", "running_id = 3B\n"
                            "[board]\nflash_file = flash-0.bin\n"
                            "[board]\nflash_file = flash-1.bin\n");
        workstation("ws-b", "[board]\nflash_file = flash-0.bin\nrunning_id = 5C\n");
        std::ostringstream stuck;
        stuck << "[board]\nflash_file = flash-0.bin\nrunning_id = 3B\nfault_stuck_bits = 01\nfault_stuck_address = "
              << std::hex << stuckAddress << "\n";
        workstation("ws-c", stuck.str());
        ASSERT_TRUE(sample::writeFile(flash("ws-a", 0), flashHolding(older)));
        ASSERT_TRUE(sample::writeFile(flash("ws-a", 1), flashHolding(older)));
        ASSERT_TRUE(sample::writeFile(flash("ws-b", 0), flashHolding(image)));
        ASSERT_TRUE(sample::writeFile(flash("ws-c", 0), flashHolding(older)));
        // An hour back, so that any write to a flash shows in its time.
        for (const auto& [host, board] : boards)
            fs::last_write_time(flash(host, board), fs::file_time_type::clock::now() - std::chrono::hours(1));

        inventory("inventory.ini", {"ws-a", "ws-b", "ws-c"});
    }

    // A program folder: the built program, the simulated library and the
    // shipped simulator settings followed by this workstation's chassis.
    void workstation(const std::string& host, const std::string& chassis) {
        fs::create_directories(root / host);
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"})
            fs::copy_file(fs::path(K7Q_BIN_DIR) / name, root / host / name);
        // Whatever the umask: a library only its owner can change, as a workstation has it.
        for (const char* name : {"", "K7qBas_SPI", "libPCIAccessDll.so"})
            fs::permissions(root / host / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(root / host / "K7qSim.ini", std::ios::app) << "\n" << chassis;
    }
    fs::path flash(const std::string& host, int board) const {
        return root / host / ("flash-" + std::to_string(board) + ".bin");
    }

    PlaybookRun playbook(const std::vector<std::string>& extra = {}, const std::string& inventory = "inventory.ini") const {
        std::vector<std::string> argv = {"ansible-playbook", "-i", (root / inventory).string(), K7Q_PLAYBOOK,
                                         "-e", "k7q_image=" + (root / "K7qBase_5C.jic").string(),
                                         "-e", "k7q_results=" + results().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runPlaybook(argv, root.path());
    }
    // An inventory of these hosts, each with its program folder.
    void inventory(const std::string& name, const std::vector<std::string>& hosts, const std::string& vars = {}) const {
        std::ofstream out(root / name);
        out << "[lab]\n";
        for (const std::string& host : hosts) out << host << " k7q_program=" << (root / host / "K7qBas_SPI").string() << "\n";
        out << "[lab:vars]\nansible_connection=local\n"
               "ansible_python_interpreter=\"{{ ansible_playbook_python }}\"\n"
            << vars;
    }

    fs::path results() const { return root / "results"; }
    fs::path boardResults(const std::string& host, int board) const {
        return results() / host / ("board-" + std::to_string(board));
    }
    Json record(const std::string& host, int board, const std::string& step) const {
        return Json::parse(fileBytes(boardResults(host, board) / (step + ".json")), nullptr, false);
    }
    std::vector<std::string> summary() const { return textLines(fileBytes(results() / "summary.csv")); }

    struct FlashState {
        std::string bytes;
        fs::file_time_type modified;
        bool operator==(const FlashState&) const = default;
    };
    std::map<std::pair<std::string, int>, FlashState> flashes() const {
        std::map<std::pair<std::string, int>, FlashState> states;
        for (const auto& board : boards)
            states[board] = {fileBytes(flash(board.first, board.second)), fs::last_write_time(flash(board.first, board.second))};
        return states;
    }

    TempFolder root{"k7q_fleet"};
    sample::Jic image;
    sample::Jic older;
    std::size_t stuckAddress = 0;
    const std::vector<std::pair<std::string, int>> boards = {{"ws-a", 0}, {"ws-a", 1}, {"ws-b", 0}, {"ws-c", 0}};
};

TEST_F(Fleet, UpdatesTheOutdatedBoardsLeavesTheCurrentOneAndFailsOnlyTheFaultyHost) {
    const FlashState current = flashes().at({"ws-b", 0});
    const PlaybookRun first = playbook({"-e", "k7q_reset=true"});
    ASSERT_FALSE(first.result.timedOut) << first.output();
    EXPECT_EQ(first.result.status, 2) << "Ansible's status when a host failed\n" << first.output();

    // The flashes, against the image's bytes as the board must hold them.
    EXPECT_TRUE(fileHolds(flash("ws-a", 0), flashHolding(image)));
    EXPECT_TRUE(fileHolds(flash("ws-a", 1), flashHolding(image)));
    EXPECT_TRUE(flashes().at({"ws-b", 0}) == current) << "the current board's flash was written";
    std::vector<std::uint8_t> stuck = flashHolding(image);
    stuck[stuckAddress] |= 0x01;
    EXPECT_TRUE(fileHolds(flash("ws-c", 0), stuck)) << "all but the stuck bit programmed";

    // Only the faulty host fails, with its record's message.
    const Json faulty = record("ws-c", 0, "update");
    ASSERT_FALSE(faulty.is_discarded()) << first.output();
    EXPECT_EQ(faulty["verdict"], "errors");
    EXPECT_EQ(faulty["errors"], 1);
    EXPECT_EQ(first.failures, (std::map<std::string, std::vector<std::string>>{
                                  {"ws-c", {"board 0: " + faulty["message"].get<std::string>()}}}))
        << first.output();
    EXPECT_EQ(first.count("ws-a", "failed"), 0) << first.output();
    EXPECT_EQ(first.count("ws-b", "failed"), 0) << first.output();
    EXPECT_EQ(first.count("ws-b", "changed"), 0) << first.output();
    EXPECT_EQ(first.count("ws-c", "failed"), 1) << first.output();
    EXPECT_EQ(first.changed.at("ws-a"), (std::vector<std::string>{"board 0", "board 1"})) << first.output();

    // Each host's run history beside its records, the failing host's too:
    // ws-a checked and updated both boards.
    for (const char* host : {"ws-a", "ws-b", "ws-c"}) {
        SCOPED_TRACE(host);
        std::vector<Json> runs;
        for (const std::string& line : textLines(fileBytes(results() / host / "history.jsonl")))
            runs.push_back(Json::parse(line, nullptr, false));
        ASSERT_FALSE(runs.empty());
        for (const Json& run : runs) {
            ASSERT_FALSE(run.is_discarded());
            EXPECT_TRUE(run["id"].is_number_integer());
            EXPECT_NE(run["verdict"], "running");
        }
        if (std::string(host) == "ws-a") {
            EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const Json& r) { return r["job"] == "update"; }), 2);
        }
    }

    const auto lines = summary();
    ASSERT_FALSE(lines.empty()) << first.output();
    std::vector<std::string> shown;
    std::transform(lines.begin() + 1, lines.end(), std::back_inserter(shown), untimed);
    // Before and after the reset the simulated FPGA runs what its settings say.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "ws-a,0,0x3B,0x5C,updated,0,ws-a/board-0/update.log,0x3B",
                         "ws-a,1,0x3B,0x5C,updated,0,ws-a/board-1/update.log,0x3B",
                         "ws-b,0,0x5C,0x5C,current,0,ws-b/board-0/check.log,0x5C",
                         "ws-c,0,0x3B,0x5C,failed,1,ws-c/board-0/update.log,0x3B",
                     }))
        << first.output();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front(), SummaryHeader);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(csvCells(lines[i])[8], "") << lines[i];

    // The fetched records and logs of each board's runs.
    for (const auto& [host, board] : boards) {
        SCOPED_TRACE(host + " board " + std::to_string(board));
        const Json check = record(host, board, "check");
        ASSERT_FALSE(check.is_discarded());
        EXPECT_EQ(check["job"], "check");
        EXPECT_EQ(check["board"], "0000:0" + std::to_string(board + 1) + ":00.0");
        EXPECT_EQ(check["image"]["rbf_id"], "0x5C");
        EXPECT_EQ(check["image"]["bytes"], image.bytes.size());
        // The image went to a temporary folder on the host, removed afterwards.
        const fs::path copied = check["image"]["path"].get<std::string>();
        EXPECT_NE(copied.parent_path(), root.path());
        EXPECT_FALSE(fs::exists(copied.parent_path())) << copied;
        const auto checkLog = crlfLines(fileBytes(boardResults(host, board) / "check.log"));
        ASSERT_FALSE(checkLog.empty());
        EXPECT_EQ(checkLog.front(), "Command: /C /ERRORLEVEL ");
        // The log the host kept for this board is the one the record names.
        const std::string logName = board == 0 ? "K7qBas_SPI.log" : "K7qBas_SPI-1.log";
        EXPECT_EQ(check["log"], (root / host / logName).string());
    }
    EXPECT_EQ(record("ws-a", 0, "check")["verdict"], "errors");
    EXPECT_EQ(record("ws-b", 0, "check")["verdict"], "ok");
    EXPECT_FALSE(fs::exists(boardResults("ws-b", 0) / "update.json"));
    for (int board : {0, 1}) {
        SCOPED_TRACE("ws-a board " + std::to_string(board));
        const Json update = record("ws-a", board, "update");
        EXPECT_EQ(update["job"], "update");
        EXPECT_EQ(update["verdict"], "ok");
        EXPECT_EQ(update["status"], 0);
        const auto log = crlfLines(fileBytes(boardResults("ws-a", board) / "update.log"));
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "Command: /F /SURE /ERRORLEVEL ");
        EXPECT_NE(std::find(log.begin(), log.end(), "  Data FPGA OK"), log.end());
        // The FPGA still ran the older image, so the board was reset to apply it.
        const Json reset = record("ws-a", board, "reset");
        EXPECT_EQ(reset["job"], "reset");
        EXPECT_EQ(reset["status"], 0);
    }
    EXPECT_FALSE(fs::exists(boardResults("ws-b", 0) / "reset.json")) << "it runs the image already";
    EXPECT_FALSE(fs::exists(boardResults("ws-c", 0) / "reset.json")) << "its update failed";

    // Again: every good board is current and nothing changes on it.
    const auto before = flashes();
    const PlaybookRun second = playbook();
    ASSERT_FALSE(second.result.timedOut) << second.output();
    EXPECT_EQ(second.result.status, 2) << second.output();
    const auto after = flashes();
    for (const auto& board : {std::pair<std::string, int>{"ws-a", 0}, {"ws-a", 1}, {"ws-b", 0}})
        EXPECT_TRUE(after.at(board) == before.at(board)) << board.first << " board " << board.second;
    const auto again = summary();
    ASSERT_EQ(again.size(), 5u) << second.output();
    EXPECT_EQ(untimed(again[1]), "ws-a,0,0x3B,0x5C,current,0,ws-a/board-0/check.log,0x3B");
    EXPECT_EQ(untimed(again[2]), "ws-a,1,0x3B,0x5C,current,0,ws-a/board-1/check.log,0x3B");
    EXPECT_EQ(untimed(again[3]), "ws-b,0,0x5C,0x5C,current,0,ws-b/board-0/check.log,0x5C");
    EXPECT_EQ(again[4].rfind("ws-c,0,0x3B,0x5C,failed,", 0), 0u) << again[4];
    for (const char* host : {"ws-a", "ws-b"}) {
        EXPECT_EQ(second.count(host, "changed"), 0) << host << "\n" << second.output();
        EXPECT_EQ(second.count(host, "failed"), 0) << host << "\n" << second.output();
    }
    // The first run's update records are gone with the run they belonged to.
    EXPECT_FALSE(fs::exists(boardResults("ws-a", 0) / "update.json"));
    EXPECT_FALSE(fs::exists(boardResults("ws-a", 0) / "reset.json"));
}

TEST_F(Fleet, AnsiblesCheckModeOnlyCompares) {
    const auto before = flashes();
    inventory("checked.ini", {"ws-a", "ws-b", "ws-c"});
    const PlaybookRun run = playbook({"--check"}, "checked.ini");
    ASSERT_FALSE(run.result.timedOut) << run.output();
    EXPECT_EQ(run.result.status, 0) << run.output();
    EXPECT_TRUE(flashes() == before) << "a flash was written";
    // What a real run would change, Ansible's way: one change per outdated board.
    EXPECT_EQ(run.changed, (std::map<std::string, std::vector<std::string>>{{"ws-a", {"board 0", "board 1"}},
                                                                            {"ws-c", {"board 0"}}}))
        << run.output();

    const auto lines = summary();
    ASSERT_EQ(lines.size(), 5u) << run.output();
    const auto outdated = [&](const std::string& host, int board) {
        const Json check = record(host, board, "check");
        EXPECT_EQ(check["verdict"], "errors");
        EXPECT_GT(check["errors"].get<int>(), 0);
        return host + "," + std::to_string(board) + ",0x3B,0x5C,outdated," + std::to_string(check["errors"].get<int>()) +
               "," + host + "/board-" + std::to_string(board) + "/check.log,0x3B";
    };
    std::vector<std::string> shown;
    std::transform(lines.begin() + 1, lines.end(), std::back_inserter(shown), untimed);
    EXPECT_EQ(shown, (std::vector<std::string>{outdated("ws-a", 0), outdated("ws-a", 1),
                                               "ws-b,0,0x5C,0x5C,current,0,ws-b/board-0/check.log,0x5C",
                                               outdated("ws-c", 0)}));
    // Only /C ran: the last log on each host is a check's, and no other record came back.
    for (const auto& [host, board] : boards) {
        SCOPED_TRACE(host + " board " + std::to_string(board));
        const auto log = crlfLines(fileBytes(root / host / (board == 0 ? "K7qBas_SPI.log" : "K7qBas_SPI-1.log")));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "Command: /C /ERRORLEVEL ");
        std::vector<std::string> fetched;
        for (const auto& e : fs::directory_iterator(boardResults(host, board))) fetched.push_back(e.path().filename());
        std::sort(fetched.begin(), fetched.end());
        EXPECT_EQ(fetched, (std::vector<std::string>{"check.json", "check.log"}));
    }
}

TEST_F(Fleet, HostsThatFailBeforeTheirBoardsOrAreUnreachableStillGetTheirLineAndTheirReason) {
    workstation("ws-d", "device_present = 0\n");
    // ws-f: nothing listens on port 1, so Ansible cannot reach it.
    inventory("failing.ini", {"ws-d", "ws-e"},
              "[unreachable]\nws-f ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=1 "
              "ansible_ssh_common_args='-o ConnectTimeout=5 -o BatchMode=yes'\n");
    const PlaybookRun run = playbook({}, "failing.ini");
    ASSERT_FALSE(run.result.timedOut) << run.output();
    EXPECT_EQ(run.result.status, 2) << run.output();

    // Every host failed or was unreachable, and the summary and report are there all the same.
    EXPECT_EQ(summary(), (std::vector<std::string>{SummaryHeader, "ws-d,,,,failed,,,,,", "ws-e,,,,failed,,,,,",
                                                   "ws-f,,,,unreachable,,,,,"}))
        << run.output();
    ASSERT_EQ(run.failures.at("ws-f").size(), 1u) << run.output();
    EXPECT_EQ(run.failures.at("ws-f").front().rfind("host: unreachable: ", 0), 0u) << run.failures.at("ws-f").front();
    EXPECT_TRUE(fs::exists(results() / "report.html"));
    // The list's own reason, as the program gives it to a person.
    const Captured list = runCaptured({(root / "ws-d" / "K7qBas_SPI").string(), "--list"});
    ASSERT_EQ(list.status, 2) << list.err;
    const auto said = textLines(list.err);
    ASSERT_FALSE(said.empty());
    ASSERT_EQ(run.failures.at("ws-d"), std::vector<std::string>{"host: " + said.back()}) << run.output();
    ASSERT_EQ(run.failures.at("ws-e").size(), 1u) << run.output();
    EXPECT_NE(run.failures.at("ws-e").front().find((root / "ws-e" / "K7qBas_SPI").string()), std::string::npos)
        << run.failures.at("ws-e").front();
}

TEST_F(Fleet, TheReportPageShowsEveryBoardFailedFirstAndAHostsTextAsText) {
    inventory("report.ini", {"ws-a", "ws-b", "ws-c", ScriptHost});
    const PlaybookRun run = playbook({}, "report.ini");
    ASSERT_FALSE(run.result.timedOut) << run.output();
    EXPECT_EQ(run.result.status, 2) << run.output();
    const auto lines = summary();
    ASSERT_EQ(lines.size(), 6u) << run.output();
    std::map<std::string, int> counted;
    for (std::size_t i = 1; i < lines.size(); ++i) ++counted[csvCells(lines[i]).at(4)];

    const RenderedReport page = renderReport(results() / "report.html", root.path(), root / "report.png");
    if (!page.skipReason.empty()) GTEST_SKIP() << page.skipReason;
    // host, board, verdict: failed first, then in inventory order.
    const std::vector<std::vector<std::string>> expected = {{"ws-c", "0 (0000:01:00.0)", "failed"},
                                                            {ScriptHost, "", "failed"},
                                                            {"ws-a", "0 (0000:01:00.0)", "updated"},
                                                            {"ws-a", "1 (0000:02:00.0)", "updated"},
                                                            {"ws-b", "0 (0000:01:00.0)", "current"}};
    ASSERT_EQ(page.rows.size(), expected.size()) << page.dom;
    static const std::regex seconds(R"(^[0-9]+\.[0-9]$)");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& row = page.rows[i];
        SCOPED_TRACE("row " + std::to_string(i + 1) + ": " + expected[i][0]);
        ASSERT_EQ(row.size(), 9u);
        EXPECT_EQ(row[0], expected[i][0]);
        EXPECT_EQ(row[1], expected[i][1]);
        EXPECT_EQ(row[2].rfind(expected[i][2], 0), 0u) << row[2];
        if (i != 1) {
            EXPECT_TRUE(std::regex_match(row[5], seconds)) << row[5];
        }
    }
    // A failed row says why: the record's message, the program's reason.
    EXPECT_EQ(page.rows[0][2], "failed" + record("ws-c", 0, "update")["message"].get<std::string>());
    EXPECT_NE(page.rows[1][2].find("No such file or directory"), std::string::npos) << page.rows[1][2];
    EXPECT_EQ(page.rows[2][3] + " " + page.rows[2][4], "0x3B 0x3B");
    for (const char* verdict : {"failed", "unreachable", "outdated", "updated", "current"})
        EXPECT_EQ(page.counts.count(verdict) ? page.counts.at(verdict) : -1, counted[verdict]) << verdict;
    // The host's name was text, never an element of the page.
    EXPECT_EQ(page.dom.find("<script"), std::string::npos);
    // Every link leads to a record or log that came back.
    static const std::regex link("href=\"([^\"]+)\"");
    std::vector<std::string> links;
    for (std::sregex_iterator l(page.dom.begin(), page.dom.end(), link), end; l != end; ++l) links.push_back((*l)[1]);
    EXPECT_EQ(links.size(), 3u * 4 + 2) << "record and log of each check and update";
    for (const std::string& target : links) EXPECT_TRUE(fs::is_regular_file(results() / target)) << target;
    EXPECT_GT(page.screenshotColours, 8) << "the screenshot is blank";
}

TEST_F(Fleet, TwoBoardsOfAWorkstationTakeAboutAsLongAsOne) {
    // Big enough that the boards' own time, not Ansible's, makes a host's.
    const sample::Jic big = sample::makeJic({.dataLength = 0x60000 - 255, .seed = 0x5C});
    ASSERT_TRUE(sample::writeFile(root / "K7qBase_5C.jic", big.bytes));
    const std::string timing = std::string(BoardTiming) + "running_id = 3B\n[board]\nflash_file = flash-0.bin\n";
    workstation("one", timing);
    workstation("two", timing + "[board]\nflash_file = flash-1.bin\n");
    for (const auto& [host, board] : std::vector<std::pair<std::string, int>>{{"one", 0}, {"two", 0}, {"two", 1}})
        ASSERT_TRUE(sample::writeFile(flash(host, board), flashHolding(older)));
    inventory("one.ini", {"one"});
    inventory("two.ini", {"two"});

    const PlaybookRun single = playbook({}, "one.ini");
    ASSERT_FALSE(single.result.timedOut) << single.output();
    EXPECT_EQ(single.result.status, 0) << single.output();
    const PlaybookRun both = playbook({}, "two.ini");
    ASSERT_FALSE(both.result.timedOut) << both.output();
    EXPECT_EQ(both.result.status, 0) << both.output();

    EXPECT_TRUE(fileHolds(flash("one", 0), flashHolding(big)));
    for (int board : {0, 1}) {
        SCOPED_TRACE("board " + std::to_string(board));
        EXPECT_TRUE(fileHolds(flash("two", board), flashHolding(big)));
        // Each board's records and logs, whole and its own.
        for (const char* step : {"check", "update"}) {
            const Json kept = record("two", board, step);
            ASSERT_FALSE(kept.is_discarded()) << step;
            EXPECT_EQ(kept["board"], "0000:0" + std::to_string(board + 1) + ":00.0");
            EXPECT_EQ(kept["log"], (root / "two" / (board == 0 ? "K7qBas_SPI.log" : "K7qBas_SPI-1.log")).string());
        }
        const auto log = crlfLines(fileBytes(boardResults("two", board) / "update.log"));
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "Command: /F /SURE /ERRORLEVEL ");
        EXPECT_EQ(log.back().rfind("Data FPGA OK", 0), std::string::npos) << "the closing line follows the verdict";
        EXPECT_NE(std::find(log.begin(), log.end(), "  Data FPGA OK"), log.end());
        EXPECT_EQ(crlfLines(fileBytes(boardResults("two", board) / "check.log")).front(), "Command: /C /ERRORLEVEL ");
    }
    const auto lines = summary();
    ASSERT_EQ(lines.size(), 3u);
    const double slower = std::max(std::stod(csvCells(lines[1]).at(8)), std::stod(csvCells(lines[2]).at(8)));
    EXPECT_LE(both.seconds, 1.25 * single.seconds)
        << "one board: " << single.seconds << " s, two boards: " << both.seconds << " s (the slower board "
        << slower << " s)";
}

TEST_F(Fleet, ABoardWhoseChipStaysBusyTimesOutWhileTheOtherUpdates) {
    // Board 1 with a board's timing, so that its chip's time-outs alone would
    // take minutes; board 0 fast, well within the limit on a busy machine.
    workstation("busy", "running_id = 3B\n[board]\nflash_file = flash-0.bin\n[board]\nflash_file = flash-1.bin\n" +
                            std::string(BoardTiming) + "fault_busy_never_clears = 1\n");
    for (int board : {0, 1}) ASSERT_TRUE(sample::writeFile(flash("busy", board), flashHolding(older)));
    inventory("busy.ini", {"busy"}, "k7q_board_timeout=15\n");
    const PlaybookRun run = playbook({}, "busy.ini");
    ASSERT_FALSE(run.result.timedOut) << run.output();
    EXPECT_EQ(run.result.status, 2) << run.output();

    EXPECT_TRUE(fileHolds(flash("busy", 0), flashHolding(image)));
    const auto failed = run.failures.find("busy");
    ASSERT_NE(failed, run.failures.end()) << run.output();
    ASSERT_EQ(failed->second.size(), 1u) << run.output();
    EXPECT_EQ(failed->second.front().rfind("board 1: timed out after 15 s (k7q_board_timeout), in the update: ", 0), 0u)
        << failed->second.front();
    const auto lines = summary();
    ASSERT_EQ(lines.size(), 3u) << run.output();
    EXPECT_EQ(untimed(lines[1]), "busy,0,0x3B,0x5C,updated,0,busy/board-0/update.log,0x3B");
    EXPECT_EQ(untimed(lines[2]).rfind("busy,1,0x3B,0x5C,failed,", 0), 0u) << lines[2];
    EXPECT_GE(std::stod(csvCells(lines[2]).at(8)), 15.0) << lines[2];
    // The program was asked to end and did, at its next safe point.
    const Json update = record("busy", 1, "update");
    EXPECT_EQ(update["verdict"], "signal");
    EXPECT_EQ(update["status"], 4);
}

}  // namespace
}  // namespace k7q::test
