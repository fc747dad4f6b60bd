#include "app/lib.h"

int main(int argc, char** argv) { kv::shell::run_app(argc, argv); }
