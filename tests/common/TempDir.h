// A unique temporary directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vexa_test {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexa_test_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes `content` to `name` inside the directory; returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }

private:
    std::string path_;
};

// Runs the whole test program inside a temporary working directory, for code
// that writes files into the working directory (the thread record file).
class TempCwdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = new TempDir;
        if (::getcwd(previous_, sizeof(previous_)) == nullptr || ::chdir(dir_->path().c_str()) != 0) {
            throw std::runtime_error("cannot enter the temporary directory");
        }
    }
    void TearDown() override {
        if (::chdir(previous_) != 0) {
            // The directory is removed by path below either way.
        }
        delete dir_;
        dir_ = nullptr;
    }

private:
    TempDir* dir_ = nullptr;
    char previous_[4096] = {0};
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vexa_test
