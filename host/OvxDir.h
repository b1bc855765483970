// Directory and process helpers of the host runtime.
#pragma once

#include <string>

#include "host/Export.h"

namespace ovx {

// A directory path that can be moved relative to itself. Paths are resolved lexically
// ("." and ".." folded, repeated slashes merged); the directory need not exist.
class ZELVO_HOST_API CDirCom {
public:
    CDirCom() = default;
    explicit CDirCom(const std::string& path) { setPath(path); }

    void setPath(const std::string& path);
    // Moves by a relative path ("../../" goes up two levels); an absolute argument
    // replaces the path. Always true.
    bool cd(const std::string& relative);
    // The resolved absolute directory, without a trailing slash except for "/" itself. A
    // relative path is taken from the process's working directory; empty when that
    // directory cannot be read.
    std::string absolutePath() const;

private:
    std::string m_strPath;
};

class ZELVO_HOST_API CToolUtil {
public:
    // The directory that holds the running executable (from /proc/self/exe), without a
    // trailing slash; or the directory set with SetApplicationDirPath(). Empty when the
    // link cannot be read.
    static std::string GetApplicationDirPath();
    // Lets a host place its installation elsewhere than beside its executable. An empty
    // path returns to the executable's directory; a relative one is resolved against the
    // working directory at the time of the call.
    static void SetApplicationDirPath(const std::string& path);
    // Sleeps at least ms milliseconds.
    static void msleep(unsigned int ms);
};

}  // namespace ovx
