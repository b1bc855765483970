// zelvo-hub and zelvo-ipc as child processes of the tool tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tooltest {

// A tool run by a test: standard output read with ReadLine, standard error kept apart in
// Err(); env entries ("NAME=VALUE") are set on top of the test's own environment.
class CTool : public testsupport::CChildProcess {
  public:
    CTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
        : CChildProcess(argv, Options(env)) {}

  private:
    static testsupport::stChildOptions Options(const std::vector<std::string>& env) {
        testsupport::stChildOptions options;
        options.vecSetEnv = env;
        options.bCaptureErr = true;
        return options;
    }
};

// The built zelvo-hub with args.
inline std::vector<std::string> Hub(std::vector<std::string> args) {
    args.insert(args.begin(), ZELVO_HUB_PATH);
    return args;
}

}  // namespace tooltest
