#pragma once
#include <string>

namespace kavro::test {

// A fresh folder under /tmp, removed with its contents on destruction; dir() is empty when it
// could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kavro_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace kavro::test
