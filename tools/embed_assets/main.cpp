// embed_assets DIST OUT.cpp: writes the compiled-in asset table of the front end's
// build output DIST as C++ source (see asset_bundle.h).
#include <fstream>
#include <iostream>

#include "asset_bundle.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets DIST OUT.cpp\n";
    return 2;
  }
  auto bundle = kv::tools::read_bundle(argv[1]);
  if (!bundle) {
    std::cerr << "embed_assets: " << bundle.error() << '\n';
    return 1;
  }
  std::string source = kv::tools::render_table_source(*bundle);
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) {
      std::cerr << "embed_assets: cannot write " << tmp << '\n';
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, argv[2], ec);
  if (ec) {
    std::cerr << "embed_assets: cannot write " << argv[2] << ": " << ec.message() << '\n';
    return 1;
  }
  return 0;
}
