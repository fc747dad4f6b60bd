// quessel-shell: the agent. Linked with platform/desktop only, so the agent loads neither
// GTK nor WebKit; those are the window program's (window_main.cpp).
#include "app/lib.h"

int main(int argc, char** argv) { kv::shell::run_app(argc, argv); }
