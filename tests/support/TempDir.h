// A fresh directory under /tmp for one test, removed with everything in it at destruction.
#pragma once

#include <sys/types.h>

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
    // Path()/name.
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }
    // Makes File(name) a new file holding text with exactly mode (whatever the umask); an
    // entry of that name is removed first, so a read-only file or a link there is replaced,
    // never written through. False on any error.
    bool Write(const std::string& name, const std::string& text, mode_t mode = 0600) const;
    // The whole content of File(name) as it is now; empty when it is missing or unreadable
    // (a test polling for a file another process writes just reads again).
    std::string Read(const std::string& name) const;

  private:
    std::string m_strPath;
};

}  // namespace testsupport
