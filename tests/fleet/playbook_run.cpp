/*
 * Runs ansible-playbook for the fleet tests and turns its printed output into per-host recap
 * counts, failed-item messages and changed boards, and renders the report page in headless
 * chromium to read back its table rows, verdict counts and screenshot colours. runPlaybook builds
 * a scrubbed environment with Ansible's folders inside the test folder, optionally runs as another
 * user via runuser, and times the run. renderReport runs chromium twice on the same page: once to
 * dump the DOM, which regexes parse, and once to take a screenshot, which pngColourCount measures
 * through a python3 script.
 */
#include "tests/fleet/playbook_run.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/program_run.h"

namespace k7q::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// True when some non-empty entry of PATH, split on ':', holds a file named name that this process
// may execute; an unset PATH gives false.
bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// Splits on '\n' only, so a trailing newline adds no empty last line, "a\n\nb" gives "a", "", "b",
// empty text gives no lines, and any '\r' stays in its line.
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

PlaybookRun::PlaybookRun(Captured run, double wallSeconds) : result(std::move(run)), seconds(wallSeconds) {
    // A recap line such as "web1 : ok=3 changed=1 failed=0" gives recap["web1"] = {ok: 3, changed:
    // 1, failed: 0}.
    static const std::regex recapLine(R"(^(\S+)\s+:\s+(.*\S)\s*$)");
    static const std::regex count(R"((\w+)=(\d+))");
    // "failed: [h1] (item=board 2) => {"msg": "timeout"}" adds "board 2: timeout" to
    // failures["h1"]; a JSON object without msg gives "(no msg)".
    static const std::regex failedLine(R"(^failed: \[(.+?)\] \(item=([^)]*)\) => (\{.*\})$)");
    // Only items that start with "board " count, so "changed: [h1] => (item=board 3)" adds "board
    // 3" to changed["h1"].
    static const std::regex changedLine(R"(^changed: \[(.+?)\] => \(item=(board [^)]*)\)$)");
    // Recap parsing starts at the PLAY RECAP header, so earlier task output that happens to look
    // like "name : text" is not read as counts.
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
        } else if (std::regex_match(line, m, changedLine)) {
            changed[m[1]].push_back(m[2]);
        }
    }
}

// Returns -1 when the host or the counter is absent, so a test can tell a missing recap from a
// count of 0.
int PlaybookRun::count(const std::string& host, const std::string& what) const {
    const auto h = recap.find(host);
    if (h == recap.end()) return -1;
    const auto c = h->second.find(what);
    return c == h->second.end() ? -1 : c->second;
}

PlaybookRun runPlaybook(const std::vector<std::string>& argv, const fs::path& folder, const std::string& asUser) {
    // Ansible's own settings and scratch folders stay in the test's folder
    // (an operator without a home has none of its own), and no collection is
    // in reach: the built-in modules must do.
    std::vector<std::string> env;
    // Inherited ANSIBLE_ variables are dropped so the settings pushed below are the only Ansible
    // settings the run sees.
    for (const std::string& e : inheritedEnvironment())
        if (e.rfind("ANSIBLE_", 0) != 0) env.push_back(e);
    // ANSIBLE_CONFIG must name an existing file, so an empty one is made when missing; an existing
    // one is left as it is.
    if (!fs::exists(folder / "ansible.cfg")) std::ofstream(folder / "ansible.cfg").flush();
    for (const std::string& e : {"ANSIBLE_CONFIG=" + (folder / "ansible.cfg").string(), std::string("ANSIBLE_NOCOLOR=1"),
                                 "ANSIBLE_HOME=" + (folder / "ansible-home").string(),
                                 "ANSIBLE_LOCAL_TEMP=" + (folder / "ansible-local").string(),
                                 "ANSIBLE_REMOTE_TEMP=" + (folder / "ansible-remote").string(),
                                 "ANSIBLE_ASYNC_DIR=" + (folder / "ansible-async").string(),
                                 "ANSIBLE_COLLECTIONS_PATH=" + (folder / "no-collections").string(),
                                 std::string("ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=False")})
        env.push_back(e);
    std::vector<std::string> command = argv;
    if (!asUser.empty()) {
        env.push_back("HOME=" + folder.string());
        // Five words go in front, "/usr/sbin/runuser -u USER -- /usr/bin/env", and the next line
        // puts every environment assignment right after env, e.g. runuser -u op -- /usr/bin/env
        // ANSIBLE_CONFIG=... HOME=folder ansible-playbook ..., so env sets them for the playbook
        // run as that user.
        command.insert(command.begin(), {"/usr/sbin/runuser", "-u", asUser, "--", "/usr/bin/env"});
        command.insert(command.begin() + 5, env.begin(), env.end());
    }
    // Wall time covers the whole runCaptured call, which has a five-minute limit.
    const auto started = std::chrono::steady_clock::now();
    Captured run = runCaptured(command, env, folder.string(), std::chrono::minutes(5));
    return PlaybookRun(std::move(run),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

namespace {

// Strips every tag, then decodes a few entities; &amp; comes last so "&amp;lt;" ends as "&lt;" and
// not "<".
std::string unescaped(std::string text) {
    static const std::regex tag("<[^>]*>");
    text = std::regex_replace(text, tag, "");
    for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}})
        for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), c);
    return text;
}

}  // namespace

RenderedReport renderReport(const fs::path& page, const fs::path& scratch, const fs::path& screenshot) {
    RenderedReport report;
    if (!onPath("chromium")) {
        report.skipReason = "chromium is not installed: scripts/install-deps.sh installs it";
        return report;
    }
    // A user data folder under scratch and a fixed 1100x700 window make both chromium runs start
    // alike and give the screenshot a fixed size.
    const std::vector<std::string> common = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                             "--user-data-dir=" + (scratch / "chromium").string(),
                                             "--hide-scrollbars", "--window-size=1100,700"};
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), {"--dump-dom", "file://" + page.string()});
    const Captured dumped = runCaptured(argv, inheritedEnvironment(), scratch.string(), std::chrono::seconds(90));
    // A non-zero status or a DOM without "</html>" counts as chromium being unable to run; the
    // reason carries the last line it wrote to stderr.
    if (dumped.status != 0 || dumped.out.find("</html>") == std::string::npos) {
        const auto said = textLines(dumped.err);
        report.skipReason = "chromium cannot run here (status " + std::to_string(dumped.status) +
                            "): " + (said.empty() ? std::string("no message") : said.back());
        return report;
    }
    report.dom = dumped.out;
    static const std::regex row(R"(<tr class="board">([\s\S]*?)</tr>)");
    static const std::regex cell(R"(<td[^>]*>([\s\S]*?)</td>)");
    // For example <li class="v-pass">pass: 4</li> sets counts["pass"] = 4; the lazy [\s\S]*? in
    // the row and cell patterns matches across line breaks but stops at the first closing tag.
    static const std::regex count(R"re(<li class="v-(\w+)">\w+: (\d+)</li>)re");
    for (std::sregex_iterator r(report.dom.begin(), report.dom.end(), row), end; r != end; ++r) {
        const std::string cells = (*r)[1];
        std::vector<std::string> texts;
        for (std::sregex_iterator c(cells.begin(), cells.end(), cell); c != end; ++c) texts.push_back(unescaped((*c)[1]));
        report.rows.push_back(texts);
    }
    for (std::sregex_iterator c(report.dom.begin(), report.dom.end(), count), end; c != end; ++c)
        report.counts[(*c)[1]] = std::stoi((*c)[2]);

    argv = common;
    argv.insert(argv.end(), {"--screenshot=" + screenshot.string(), "file://" + page.string()});
    // The status of the screenshot run is not checked; a missing or unreadable file gives 0
    // colours through value_or.
    runCaptured(argv, inheritedEnvironment(), scratch.string(), std::chrono::seconds(90));
    report.screenshotColours = pngColourCount(screenshot).value_or(0);
    return report;
}

// The script walks the PNG chunks, keeps IHDR and joins the IDAT bodies, inflates them, undoes
// each row's filter (none, sub, up, average, Paeth) against the previous row, and counts distinct
// 3- or 4-byte pixels; any failed assert or other error ends python3 with a non-zero status.
std::optional<int> pngColourCount(const fs::path& png) {
    // 8-bit RGB or RGBA, not interlaced, as Chromium writes its screenshots.
    static const char* const script = R"py(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
at, idat, head = 8, b'', None
while at < len(data):
    size, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + size]
    if kind == b'IHDR': head = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    at += 12 + size
width, height, depth, colour, _, _, interlace = head
assert depth == 8 and colour in (2, 6) and interlace == 0
bpp = 3 if colour == 2 else 4
raw, stride, prev, seen, at = zlib.decompress(idat), width * bpp, bytearray(width * bpp), set(), 0
for y in range(height):
    kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride]); at += 1 + stride
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1: line[i] = (line[i] + a) & 255
        elif kind == 2: line[i] = (line[i] + b) & 255
        elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    seen.update(bytes(line[i:i + bpp]) for i in range(0, stride, bpp))
    prev = line
print(len(seen))
)py";
    const Captured r = runCaptured({"python3", "-c", script, png.string()}, inheritedEnvironment(), {},
                                   std::chrono::seconds(120));
    if (r.status != 0) return std::nullopt;
    try {
        // Output that is not a number gives nothing, like a failed run.
        return std::stoi(r.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace k7q::test
