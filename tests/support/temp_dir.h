/* A fresh private folder per test, removed with everything in it at the end. */
#pragma once

#include <string>

namespace tavrel_test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

/* Writes `content` to `path`, replacing it; returns false on failure. */
bool write_file(const std::string &path, const std::string &content);

} /* namespace tavrel_test */
