// A fresh directory per test for configuration files, captured output and
// engine traces.
#pragma once

#include <string>

namespace e2e {

class TempDir {
  public:
    TempDir();
    // Removes the directory, unless the running test has failed: then it is
    // kept and its path printed, so the captured output can be inspected.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

// The whole file, or an empty text when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace e2e
