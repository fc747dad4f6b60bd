// quessel: the stand-in inspection sidecar (see sidecar.h).
#include <csignal>
#include <string>
#include <vector>

#include "activity_recorder.h"
#include "sidecar.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  kv::quessel::install_activity_recorder();
  return kv::quessel::run(std::vector<std::string>(argv + 1, argv + argc));
}
