#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace testsupport {

CTempDir::CTempDir(const std::string& prefix, std::initializer_list<const char*> subdirs) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return;
    m_strPath = name.data();
    for (const char* sub : subdirs) mkdir((m_strPath + "/" + sub).c_str(), 0700);
}

CTempDir::~CTempDir() {
    if (m_strPath.empty()) return;
    std::error_code ec;  // a test that failed half-way may leave less behind; never throws
    std::filesystem::remove_all(m_strPath, ec);
}

}  // namespace testsupport
