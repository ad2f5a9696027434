#pragma once

// A system root of a test's own: a new folder /tmp/obgw-NAME-XXXXXX that
// $OBGW_SYSROOT names while the object lives. With a subfolder, the root is
// that folder inside it (not made: the code under test makes what it needs),
// so that the test can keep other files beside the root. The destructor
// unsets $OBGW_SYSROOT and removes the folder with everything in it.
//
// As a member of a fixture it is made before SetUp and removed after
// TearDown; declared first, it outlives every other member. A suite that
// shares one root holds it in a static std::optional, made in
// SetUpTestSuite and reset in TearDownTestSuite.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace obgw::testsupport {

class TempSystemRoot {
 public:
  explicit TempSystemRoot(const std::string& name = "test", const std::string& subfolder = "") {
    std::string pattern = "/tmp/obgw-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make " + pattern + ": " + std::strerror(errno));
    }
    folder_ = pattern;
    path_ = subfolder.empty() ? folder_ : folder_ + "/" + subfolder;
    if (::setenv("OBGW_SYSROOT", path_.c_str(), 1) != 0) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
      throw std::runtime_error("cannot set OBGW_SYSROOT");
    }
  }
  ~TempSystemRoot() {
    ::unsetenv("OBGW_SYSROOT");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  // What $OBGW_SYSROOT names.
  const std::string& path() const { return path_; }
  // The folder made: the root, or the folder that holds it.
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace obgw::testsupport
