// quessel: the stand-in inspection sidecar (see sidecar.h).
#include <csignal>
#include <string>
#include <vector>

#include "sidecar.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return kv::quessel::run(std::vector<std::string>(argv + 1, argv + argc));
}
