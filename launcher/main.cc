#include "env/interruption.h"
#include "launcher/console_message_sink.h"
#include "launcher/installation.h"

int main(int argc, char** argv) {
  env::installInterruptionHandlers();
  int result = launcher::runInstallation(argc, argv, launcher::consoleMessageSink);
  if (result != 0) launcher::consoleMessageSink("Installation failed.", true);
  if (env::interrupted()) env::endByInterruption();
  return result;
}
