#include "update/command_line_check.h"

#include <glib.h>

#include <cstdio>
#include <string>

#include "desktop/main_context.h"
#include "update/result_record.h"
#include "update/update_client.h"

namespace kesh {
namespace {

// What the main thread learns from the check; touched on the main thread only.
struct Outcome {
  bool done = false;
  int status = 2;
};

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int runCommandLineCheck(const UpdateSettings& settings) {
  GMainContext* context = g_main_context_default();
  Outcome outcome;
  {
    UpdateClient client(settings);
    client.check([context, &outcome](UpdateClient::Result result) {
      // On the transfer thread: hand the result to the main thread and nothing
      // more. `outcome` outlives the posted handler: the main thread keeps
      // iterating until the handler has set `done`.
      desktop::postTo(context, [result = std::move(result), &outcome] {
        if (result.has_value()) {
          if (auto line = resultRecordLine(*result)) {
            writeLine(*line);
            outcome.status = 0;
          }
        } else {
          writeLine("Update check failed\n");
        }
        outcome.done = true;
      });
    });
    // Wakes the loop at least every 0.1 s, so `done` is looked at that often.
    desktop::Source slice =
        desktop::addTimeout(std::chrono::milliseconds(100), [] { return true; });
    while (!outcome.done) g_main_context_iteration(context, TRUE);
  }
  return outcome.status;
}

}  // namespace kesh
