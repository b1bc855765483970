// The broker's user name and password: from --password-file, or else from the environment
// ($ZELVO_BRIDGE_USERNAME, $ZELVO_BRIDGE_PASSWORD). Never from the command line and never
// written anywhere: error texts name the file and its mode, not its content.
#pragma once

#include <string>

namespace bridge {

extern const char kUserNameEnv[];  // "ZELVO_BRIDGE_USERNAME"
extern const char kPasswordEnv[];  // "ZELVO_BRIDGE_PASSWORD"

struct stCredentials {
    bool bHaveUser = false;  // false: connect without a user name (and without a password)
    std::string strUser;
    bool bHavePassword = false;
    std::string strPassword;
};

// Reads the credentials. A password file must be a regular file (a symbolic link is not
// followed) owned by the bridge's effective user or root, that neither group nor others
// may read or write; its first line is the user
// name, its second line (optional) the password; a trailing "\r" is dropped. The password
// variable is removed from the environment once read, so no child process inherits it.
// False with error set (one line) when the file is refused or unreadable, or a password
// comes without a user name.
bool LoadCredentials(const std::string& passwordFile, stCredentials& out, std::string& error);

}  // namespace bridge
