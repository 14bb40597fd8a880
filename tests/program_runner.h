// program_runner.h: runs a program in a fresh temporary directory and
// captures what it printed and how it ended.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

struct RunResult {
    int status;       // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Runs command (a shell command line) in dir, capturing stdout, stderr and
// the exit status. Standard input is empty.
inline RunResult run(const std::filesystem::path& dir, const std::string& command) {
    const std::string line = "cd '" + dir.string() + "' && " + command +
                             " </dev/null >.stdout.txt 2>.stderr.txt";
    const int raw = std::system(line.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / ".stdout.txt"),
                     slurp(dir / ".stderr.txt")};
    std::filesystem::remove(dir / ".stdout.txt");
    std::filesystem::remove(dir / ".stderr.txt");
    return result;
}

// A fixture owning a fresh temporary directory for each test.
class ProgramTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    RunResult runIn(const std::string& command) const { return run(dir_, command); }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    std::filesystem::path dir_;
};
