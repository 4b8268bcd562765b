// The headless harness: drives the real dispatcher from lines of JSON, without a window.
//
// Input, one request a line: {"id": N, "cmd": "storloom_…", "args": {…}}. Output, one line for
// each answer ({"id": N, "ok": VALUE} or {"id": N, "error": FAILURE}) and for each event
// ({"event": NAME, "payload": VALUE}). Every line goes through one ordered writer, whole, in the
// order the answers and events were made. Calls are admitted through the permission table as the
// window "main" admits them, so refusals read as the window's.
//
// The reading loop is the harness's main thread: synchronous commands run on it in input order,
// asynchronous ones on the pool. At the end of the input the harness waits for every pending
// answer before it returns.
#pragma once

#include <cstdio>
#include <istream>
#include <memory>
#include <string_view>

#include "framework/app.h"

namespace storloom::harness {

// Writes whole lines to a stream, one writer at a time. Thread-safe.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(std::string_view line);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// Serves every request of `in` and returns when all are answered. `app` must have its managed
// states registered; events reach `out` once `run` has added its sink.
int run(std::istream& in, LineWriter& out, const std::shared_ptr<framework::App>& app);

}  // namespace storloom::harness
