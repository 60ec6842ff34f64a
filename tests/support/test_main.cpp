// Test entry point. Every test runs under a station root of its own, never the
// host's "/": a command that a test forgets to record is then written to the
// root's command log instead of running on the machine (CI runs as root).
// Without a root from outside, each test program makes one of its own and
// removes it at the end, so programs that run side by side share nothing and
// leave nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    const char* root = std::getenv("STATION_ROOT");
    std::string own;
    if (root == nullptr || std::string(root).find_first_not_of('/') == std::string::npos) {
        std::string pattern = (std::filesystem::temp_directory_path() / "station-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("station test root");
            return 1;
        }
        own = pattern;
        setenv("STATION_ROOT", own.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    if (!own.empty()) std::filesystem::remove_all(own, ignored);
    return result;
}
