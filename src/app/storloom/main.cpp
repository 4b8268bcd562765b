// bin::main: the storloom executable's entry.
#include "lib/gtk/run.h"
#include "lib/start.h"

namespace storloom::bin {

int main(int argc, char** argv) {
  lib::prepare_process();
  return lib::run(argc, argv);
}

}  // namespace storloom::bin

int main(int argc, char** argv) { return storloom::bin::main(argc, argv); }
