// A fresh directory under /tmp for one test, removed with everything in it at destruction.
#pragma once

#include <initializer_list>
#include <string>

namespace testsupport {

class CTempDir {
  public:
    // /tmp/<prefix>XXXXXX; subdirs (relative names) are created inside it. Path() is
    // empty when the directory could not be made.
    explicit CTempDir(const std::string& prefix = "zelvo-test-",
                      std::initializer_list<const char*> subdirs = {});
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }

  private:
    std::string m_strPath;
};

}  // namespace testsupport
