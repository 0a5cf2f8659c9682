// The house's folders call only downwards: the comm layer (serial/) knows
// no output and no run, the outputs (output/) know no run, the one wait
// (wait/) knows nobody, the console knows the wait alone, the NMEA text
// rules (nmea/) know nothing else, the block sources know no run; the
// per-OS helpers every layer shares (os/) know nobody. Read from the
// source tree itself, every #include "dir/..." of every file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders each folder may include from (its own among them).
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"os", {"os"}},
    {"wait", {"wait", "os"}},
    {"serial", {"serial", "wait", "os"}},
    {"console", {"console", "wait", "os"}},
    {"output", {"output", "serial", "wait", "os"}},
    {"nmea", {"nmea"}},
    {"source", {"source", "nmea", "console", "wait", "os"}},
};

// The folder of a quoted include ("serial/comm.h": serial), "" for none.
std::string folder_of_include(const std::string& line) {
    const size_t hash = line.find_first_not_of(" \t");
    if (hash == std::string::npos || line.compare(hash, 1, "#") != 0) return "";
    const size_t word = line.find_first_not_of(" \t", hash + 1);
    if (word == std::string::npos || line.compare(word, 7, "include") != 0) return "";
    const size_t open = line.find('"', word);
    const size_t slash = open == std::string::npos ? open : line.find('/', open);
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (slash == std::string::npos || close == std::string::npos || slash > close) return "";
    return line.substr(open + 1, slash - open - 1);
}

// "file: line" for every include a folder may not make.
std::vector<std::string> violations(const std::string& folder, const std::string& file, std::istream& text) {
    std::vector<std::string> found;
    const auto rule = kMayInclude.find(folder);
    if (rule == kMayInclude.end()) return found;
    std::string line;
    while (std::getline(text, line)) {
        const std::string to = folder_of_include(line);
        if (!to.empty() && rule->second.count(to) == 0) found.push_back(file + ": " + line);
    }
    return found;
}

TEST(Layers, TheRuleSeesAnIncludeUpwardsAndNothingElse) {
    struct Case {
        const char* folder;
        const char* text;
        size_t found;
    };
    const Case cases[] = {
        {"serial", "#include \"output/output.h\"\n", 1},
        {"serial", "#  include \"app/settings.h\" // why\n", 1},
        {"output", "#include \"app/sleep.h\"\n#include \"serial/comm.h\"\n", 1},
        {"output", "#include \"serial/explain.h\"\n#include \"wait/wait.h\"\n#include <string>\n", 0},
        {"serial", "// not an #include \"app/x.h\"\n#include <app/x.h>\n", 0},
        {"wait", "#include \"console/console.h\"\n", 1},
        {"nmea", "#include \"app/settings.h\"\n#include \"nmea/byfix.h\"\n", 1},
        {"source", "#include \"nmea/byfix.h\"\n#include \"console/console.h\"\n#include \"app/sleep.h\"\n", 1},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(violations(c.folder, "f", in).size(), c.found) << c.folder << ": " << c.text;
    }
}

TEST(Layers, NoFolderIncludesAFolderAboveIt) {
    size_t files = 0;
    std::vector<std::string> found;
    for (const auto& rule : kMayInclude) {
        const fs::path dir = fs::path(SOURCE_DIR) / rule.first;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".h" && ext != ".cpp") continue;
            std::ifstream in(entry.path());
            ++files;
            for (const std::string& v : violations(rule.first, rule.first + "/" + entry.path().filename().string(), in))
                found.push_back(v);
        }
    }
    EXPECT_GT(files, 20u) << "the source tree was not found";
    std::string all;
    for (const std::string& v : found) all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

} // namespace
