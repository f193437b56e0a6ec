#include "env/payload_extraction.h"

#include <sys/wait.h>

#include "env/paths.h"
#include "env/shell_command.h"
#include "env/shell_quoting.h"

namespace env {

int judgePayloadExtraction(int rawStatus) {
  // Exit code 1 is unzip's warning about the executable image in front of
  // the archive; anything else (disk full, truncated archive, no unzip,
  // a signal, no shell) leaves the payload missing or partial.
  if (rawStatus != -1 && WIFEXITED(rawStatus) &&
      (WEXITSTATUS(rawStatus) == 0 || WEXITSTATUS(rawStatus) == 1))
    return 0;
  return kPayloadExtractionFailed;
}

int extractPayload(const std::string& destination) {
  std::string commandLine = "unzip -qq " + quoteForShell(executablePath()) +
                            " -d " + quoteForShell(destination);
  return judgePayloadExtraction(runShellCommand(commandLine));
}

}  // namespace env
