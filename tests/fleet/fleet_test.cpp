// The shipped playbook run by ansible-playbook against three workstations on
// this machine, reached over Ansible's local connection: each a program folder
// of its own with the built program, the simulated library and its chassis.
//   ws-a: two boards whose flashes hold an older image
//   ws-b: one board that already holds the image
//   ws-c: one board whose flash has a stuck bit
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

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    return false;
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

std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What ansible-playbook said: its status, each host's recap and the messages
// of the board failures it reported.
struct PlaybookRun {
    Captured result;
    std::map<std::string, std::map<std::string, int>> recap;  // host -> ok, changed, failed, ...
    std::map<std::string, std::vector<std::string>> failures;  // host -> "board N: message"

    explicit PlaybookRun(Captured run) : result(std::move(run)) {
        static const std::regex recapLine(R"(^(\S+)\s+:\s+(.*\S)\s*$)");
        static const std::regex count(R"((\w+)=(\d+))");
        static const std::regex failedLine(R"(^failed: \[(\S+)\] \(item=([^)]*)\) => (\{.*\})$)");
        bool inRecap = false;
        for (const std::string& line : textLines(result.out)) {
            std::smatch m;
            if (line.rfind("PLAY RECAP", 0) == 0) inRecap = true;
            if (inRecap && std::regex_match(line, m, recapLine)) {
                const std::string counts = m[2];
                for (std::sregex_iterator c(counts.begin(), counts.end(), count), end; c != end; ++c)
                    recap[m[1]][(*c)[1]] = std::stoi((*c)[2]);
            } else if (std::regex_match(line, m, failedLine)) {
                const Json reported = Json::parse(m[3].str(), nullptr, false);
                failures[m[1]].push_back(m[2].str() + ": " + reported.value("msg", std::string("(no msg)")));
            }
        }
    }
    int count(const std::string& host, const std::string& what) const {
        const auto h = recap.find(host);
        if (h == recap.end()) return -1;
        const auto c = h->second.find(what);
        return c == h->second.end() ? -1 : c->second;
    }
    std::string output() const { return result.out + result.err; }
};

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

        std::ofstream inventory(root / "inventory.ini");
        inventory << "[lab]\n";
        for (const char* host : {"ws-a", "ws-b", "ws-c"})
            inventory << host << " k7q_program=" << (root / host / "K7qBas_SPI").string() << "\n";
        inventory << "[lab:vars]\nansible_connection=local\n"
                     "ansible_python_interpreter=\"{{ ansible_playbook_python }}\"\n";
        std::ofstream(root / "ansible.cfg").flush();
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
        // Ansible's own settings and scratch folders stay in this test's folder,
        // and no collection is in reach: the built-in modules must do.
        std::vector<std::string> env;
        for (const std::string& e : inheritedEnvironment())
            if (e.rfind("ANSIBLE_", 0) != 0) env.push_back(e);
        for (const std::string& e : {"ANSIBLE_CONFIG=" + (root / "ansible.cfg").string(), std::string("ANSIBLE_NOCOLOR=1"),
                                     "ANSIBLE_HOME=" + (root / "ansible-home").string(),
                                     "ANSIBLE_LOCAL_TEMP=" + (root / "ansible-local").string(),
                                     "ANSIBLE_REMOTE_TEMP=" + (root / "ansible-remote").string(),
                                     "ANSIBLE_COLLECTIONS_PATH=" + (root / "no-collections").string(),
                                     std::string("ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=False")})
            env.push_back(e);
        return PlaybookRun(runCaptured(argv, env, root.path().string(), std::chrono::minutes(4)));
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

    EXPECT_EQ(summary(), (std::vector<std::string>{
                             "host,board,running_before,image_rbf_id,verdict,errors,log",
                             "ws-a,0,0x3B,0x5C,updated,0,ws-a/board-0/update.log",
                             "ws-a,1,0x3B,0x5C,updated,0,ws-a/board-1/update.log",
                             "ws-b,0,0x5C,0x5C,current,0,ws-b/board-0/check.log",
                             "ws-c,0,0x3B,0x5C,failed,1,ws-c/board-0/update.log",
                         }))
        << first.output();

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
    const auto lines = summary();
    ASSERT_EQ(lines.size(), 5u) << second.output();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string>{"ws-a,0,0x3B,0x5C,current,0,ws-a/board-0/check.log",
                                        "ws-a,1,0x3B,0x5C,current,0,ws-a/board-1/check.log",
                                        "ws-b,0,0x5C,0x5C,current,0,ws-b/board-0/check.log"}));
    EXPECT_EQ(lines[4].rfind("ws-c,0,0x3B,0x5C,failed,", 0), 0u) << lines[4];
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
    const PlaybookRun run = playbook({"--check"});
    ASSERT_FALSE(run.result.timedOut) << run.output();
    EXPECT_EQ(run.result.status, 0) << run.output();
    EXPECT_TRUE(flashes() == before) << "a flash was written";
    // What a real run would change, Ansible's way: one change per outdated board.
    EXPECT_EQ(run.count("ws-a", "changed"), 2) << run.output();
    EXPECT_EQ(run.count("ws-b", "changed"), 0) << run.output();
    EXPECT_EQ(run.count("ws-c", "changed"), 1) << run.output();

    const auto lines = summary();
    ASSERT_EQ(lines.size(), 5u) << run.output();
    const auto outdated = [&](const std::string& host, int board) {
        const Json check = record(host, board, "check");
        EXPECT_EQ(check["verdict"], "errors");
        EXPECT_GT(check["errors"].get<int>(), 0);
        return host + "," + std::to_string(board) + ",0x3B,0x5C,outdated," + std::to_string(check["errors"].get<int>()) +
               "," + host + "/board-" + std::to_string(board) + "/check.log";
    };
    EXPECT_EQ(lines, (std::vector<std::string>{"host,board,running_before,image_rbf_id,verdict,errors,log",
                                               outdated("ws-a", 0), outdated("ws-a", 1),
                                               "ws-b,0,0x5C,0x5C,current,0,ws-b/board-0/check.log",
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

TEST_F(Fleet, HostsThatFailBeforeTheirBoardsStillGetTheirLineAndTheirReason) {
    workstation("ws-d", "device_present = 0\n");
    std::ofstream(root / "failing.ini") << "ws-d k7q_program=" << (root / "ws-d" / "K7qBas_SPI").string() << "\n"
                                        << "ws-e k7q_program=" << (root / "ws-e" / "K7qBas_SPI").string() << "\n"
                                        << "[all:vars]\nansible_connection=local\n"
                                           "ansible_python_interpreter=\"{{ ansible_playbook_python }}\"\n";
    const PlaybookRun run = playbook({}, "failing.ini");
    ASSERT_FALSE(run.result.timedOut) << run.output();
    EXPECT_EQ(run.result.status, 2) << run.output();

    // Every host failed, and the summary is there all the same.
    EXPECT_EQ(summary(), (std::vector<std::string>{"host,board,running_before,image_rbf_id,verdict,errors,log",
                                                   "ws-d,,,,failed,,", "ws-e,,,,failed,,"}))
        << run.output();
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

}  // namespace
}  // namespace k7q::test
