// test_config.cpp: the silent configuration parser against the file loader
// on every configuration of the fuzz corpus, and the echo.
#include "config.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string slurpFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(VORN_CONFIG_CORPUS)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each file of the corpus (blank keys, NUL bytes, lines longer than a read,
// values out of range, ...) parsed as text gives the loader's record, or
// the sentence the loader prints, and prints nothing itself; the loader's
// stdout is exactly the echo of what it read.
TEST(ParseConfigTest, TextParsesAsTheFileLoads) {
    const auto files = corpus();
    ASSERT_GT(files.size(), 20u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        LshConf loaded{};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int32_t status = loadConfigFile(path.c_str(), &loaded);
        const std::string echoed = testing::internal::GetCapturedStdout();
        const std::string printed = testing::internal::GetCapturedStderr();

        LshConf parsed{};
        std::string error;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = parseConfig(slurpFile(path), path.c_str(), &parsed, &error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        ASSERT_EQ(ok, status == 0);
        if (ok) {
            EXPECT_EQ(std::memcmp(&loaded, &parsed, sizeof(LshConf)), 0);
            EXPECT_EQ(printed, "");
            // The echo shows the width read, before Hamming LSH sets it to 1.
            if (parsed.lsh_type != 1) {
                testing::internal::CaptureStdout();
                echoConfig(&parsed);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), echoed);
            }
        } else {
            EXPECT_EQ(printed, error + "\n");
            EXPECT_EQ(echoed, "");
        }
    }
}

TEST(ParseConfigTest, EchoPrintsEveryFieldInItsFormat) {
    LshConf conf{};
    std::string error;
    ASSERT_TRUE(parseConfig("r=2.5\nw=4\nk=3\nl=5\nsize=100\ndimension=7\noffset=2\nmax_steps=10\n"
                            "p=0.5\nlsh_type=e\noptimize_kickout=on\n",
                            "text", &conf, &error));
    testing::internal::CaptureStdout();
    echoConfig(&conf);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "r = 2.50\nw = 4.00\nk = 3\nl = 5\nsize = 100\noffset = 2\ndimension = 7\n"
              "max_steps = 10\np = 0.5000\nlsh_type = E2LSH\noptimize on\n\n");
}

// Text without a final newline, a line split by the 1023-byte read and a
// zero byte: the cases where text and lines part ways.
TEST(ParseConfigTest, PiecesFollowTheReadsOfTheLoader) {
    const struct {
        std::string text;
        bool ok;
        const char* error;
        int32_t k;
    } cases[] = {
        {"k=12", true, "", 1},                               // the last byte is dropped, as the newline is
        {"k=12\n", true, "", 12},
        {"#k=3\n\nk=4\n", true, "", 4},
        {std::string("k=55\0x\n", 7), true, "", 5},  // the zero ends the text, its last byte dropped
        {"k=" + std::string(1021, '7') + "\n", true, "", 2147483647},  // the newline is a piece alone
        {"k=" + std::string(1023, '7') + "\n", false, "read configuration file failed: text.", 0},
        {"k\n", false, "read configuration file failed: text.", 0},
        {"k=0\n", false, "param k need to be setted correctly.", 0},
        {"", true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        LshConf conf{};
        std::string error;
        EXPECT_EQ(parseConfig(c.text, "text", &conf, &error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(conf.k, c.k);
        }
    }
}

TEST(ParseConfigTest, HammingWidthIsOneAfterTheEcho) {
    LshConf conf{};
    std::string error;
    ASSERT_TRUE(parseConfig("w=8\nlsh_type=h\n", "text", &conf, &error));
    EXPECT_EQ(conf.w, 1.0F);
}

}  // namespace
