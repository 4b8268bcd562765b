// bin::main: the storloom executable's entry.
#include <string>
#include <utility>
#include <vector>

#include "lib/gtk/run.h"
#include "lib/single_instance.h"
#include "lib/start.h"

namespace storloom::bin {

int main(int argc, char** argv) {
  lib::prepare_process();
  // A launch by link hands it to the running instance, before any window or state is made.
  lib::LaunchPlan plan =
      lib::plan_launch(std::vector<std::string>(argv, argv + argc), lib::process_instance_place());
  if (plan.exit_status) return *plan.exit_status;
  return lib::run(argc, argv, std::move(plan));
}

}  // namespace storloom::bin

int main(int argc, char** argv) { return storloom::bin::main(argc, argv); }
