// bin::main: the storloom executable's entry.
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/run.h"
#include "shell/single_instance.h"
#include "shell/start.h"

namespace storloom::bin {

int main(int argc, char** argv) {
  shell::prepare_process();
  // A launch by link hands it to the running instance, before any window or state is made.
  shell::LaunchPlan plan = shell::plan_launch(std::vector<std::string>(argv, argv + argc),
                                              shell::process_instance_place());
  if (plan.exit_status) return *plan.exit_status;
  return shell::gtk::run(argc, argv, std::move(plan));
}

}  // namespace storloom::bin

int main(int argc, char** argv) { return storloom::bin::main(argc, argv); }
