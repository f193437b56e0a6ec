#include "base/status.h"
#include "env/interruption.h"
#include "launcher/console_message_sink.h"
#include "launcher/installation.h"

int main(int argc, char** argv) {
  env::installInterruptionHandlers();
  const base::Status status = launcher::runInstallation(argc, argv, launcher::consoleMessageSink);
  // After the work directory is gone: the last lines the user reads.
  for (const std::string& line : status.lines()) launcher::consoleMessageSink(line, true);
  if (!status.ok()) launcher::consoleMessageSink("Installation failed.", true);
  if (env::interrupted()) env::endByInterruption();
  return status.ok() ? 0 : -1;
}
