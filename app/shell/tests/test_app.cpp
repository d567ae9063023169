// The shell over the test page: `scenario` answers $QUARVEL_TEST_SCENARIO, `report` appends
// its value as one line to $QUARVEL_TEST_REPORT and ends the program when asked to.
#include <stdlib.h>

#include <fstream>

#include "quarvel/app/shell.hpp"

namespace {

using quarvel::framework::App;
using quarvel::framework::Invocation;

bool test_command(const App& app, Invocation& invocation) {
  if (invocation.command == "scenario") {
    const char* name = ::getenv("QUARVEL_TEST_SCENARIO");
    invocation.responder.resolve(name ? name : "");
    return true;
  }
  if (invocation.command == "report") {
    if (const char* file = ::getenv("QUARVEL_TEST_REPORT")) {
      std::ofstream out(file, std::ios::app);
      out << invocation.args["value"].dump() << "\n";
    }
    invocation.responder.resolve(nullptr);
    if (invocation.args.value("exit", false)) app.exit(0);
    return true;
  }
  return quarvel::app::dispatch_command(app, invocation);
}

}  // namespace

int main(int argc, char** argv) {
  return quarvel::app::main(argc, argv, [](quarvel::framework::Builder& builder) {
    builder.invoke_handler(test_command);
  });
}
