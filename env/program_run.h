// Starting an outside program with an argument vector and waiting for it.
// No shell stands in between: no word of the command is ever parsed,
// expanded or matched against file names, and no extra process starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace env {

// What a shell returns for a command it cannot find, and for one it found
// but cannot execute, as raw wait statuses.
inline constexpr int kProgramNotFoundStatus = 127 << 8;
inline constexpr int kProgramNotExecutableStatus = 126 << 8;

using LineHandler = std::function<void(const std::string& line)>;

// Runs `arguments[0]`, searched on PATH as the shell searches it, with the
// rest as its arguments, the program's environment, directory and standard
// streams, default signal dispositions and an empty signal mask. Returns
// the raw wait status; kProgramNotFoundStatus or kProgramNotExecutableStatus
// as a shell would; -1 when no process could be started. A signal to the
// program is recorded (see interruption.h) while the wait goes on.
int runProgram(const std::vector<std::string>& arguments);

// The same, with the open descriptor `keepOpen` (when not -1) handed down
// to the program under the same number, whatever its close-on-exec flag.
int runProgramKeeping(const std::vector<std::string>& arguments, int keepOpen);

// The same, with the program's standard error read by us: each line,
// without its line end, goes to `onErrorLine` in the order written. Its
// standard input is /dev/null (or, where there is none, an empty pipe): a tool whose words we pass on must never
// wait for an answer the user cannot see is asked (unzip asks on a full
// disk).
int runProgram(const std::vector<std::string>& arguments,
               const LineHandler& onErrorLine);

}  // namespace env
