// The web context the app's views share: the content scheme that serves the embedded front end
// from memory with its content security policy, and "asset://localhost/" for the files the core
// allows at run time (framework::AssetScope, a managed state of the App). Making it starts the
// takes' listener (audio::TakeServer, a managed state too), whose origin the pages' policy
// names as their one media source.
//
// Main thread only. The context keeps the Context and the App alive as long as it lives.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "framework/app.h"
#include "framework/context.h"

namespace storloom::shell::gtk {

// A new web context with both schemes registered, secure and CORS-enabled (the page is then a
// secure context: crypto.subtle, localStorage). The caller owns the reference.
WebKitWebContext* new_app_web_context(std::shared_ptr<const framework::Context> context,
                                      std::shared_ptr<framework::App> app);

}  // namespace storloom::shell::gtk
