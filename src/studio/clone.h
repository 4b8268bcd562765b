// Bringing a studio's project onto this computer: the person chooses an empty folder, the
// incoming files are written there and then the agreement, last, so a folder with studio.json
// has every file. Takes come later through the take exchange.
//
// Runs on a pool thread (it waits for the folder dialog) and takes no lock: it works only in the
// folder just chosen, which is not open, so no index is touched; the open that follows reads it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"

namespace storloom::studio {

struct CloneRequest {
  std::string server;
  std::string project_id;
  std::vector<json::Value> files;  // {path, text}
  std::vector<json::Value> agree;  // {path, revision, oid?}; the oid is never used
};

// The folder dialog's title: "Choose where to put " and the incoming manifest's "name".
std::string clone_title(const std::vector<json::Value>& files);

// {path: the folder as the dialog gave it}, or null when the person cancelled.
std::expected<json::Value, CommandError> clone_project(framework::App& app,
                                                       const CloneRequest& request);

}  // namespace storloom::studio
