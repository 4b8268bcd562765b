/*
 * Builds the JavaScript that gives the page its side of the bridge. The script is a fixed template
 * with two placeholders, which bridge_script replaces with JavaScript literals.
 */
#include "shell/gtk/bridge_script.h"

#include "json/json.h"

namespace storloom::shell::gtk {
namespace {

// post sends key, cmd and args as JSON text and parses the envelope that comes back. unwrap tells
// success by the presence of "ok", so {"ok":null} yields null instead of throwing. invoke returns
// the envelope itself, while listen unwraps it for the id under which the callback is stored.
// dispatch walks a copy of the callbacks, so one that unlistens does not disturb the loop, and one
// that throws is logged without stopping the rest.
constexpr std::string_view kScript = R"js((() => {
  "use strict";
  const KEY = __KEY__;
  const TAKE_SERVER = __TAKE_SERVER__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.storloom;
  if (!handler) return;
  const post = (cmd, args) =>
    handler.postMessage(JSON.stringify({ key: KEY, cmd, args: args === undefined ? {} : args }))
      .then((text) => JSON.parse(text));
  const unwrap = (envelope) => {
    if (envelope && Object.prototype.hasOwnProperty.call(envelope, "ok")) return envelope.ok;
    throw envelope ? envelope.err : "no answer";
  };
  const listeners = new Map();
  const invoke = (cmd, args) => post(cmd, args);
  const listen = async (event, callback) => {
    const id = unwrap(await post("plugin:event|listen", { event, handler: 0 }));
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      void post("plugin:event|unlisten", { event, eventId: id });
    };
  };
  const dispatch = (event, payload) => {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const callback of Array.from(forEvent.values())) {
      try { callback(payload); } catch (e) { console.error(e); }
    }
  };
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__STORLOOM__", fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, "__STORLOOM_DISPATCH__", fixed(dispatch));
  Object.defineProperty(window, "__STORLOOM_TAKE_SERVER__", fixed(TAKE_SERVER));

  // The page's own dialogs go through the dialog plug-in, whose calls the window may not make:
  // questions are asked through storloom_confirm instead.
  window.alert = (message) => {
    post("plugin:dialog|message", { message: String(message) }).then(unwrap).catch(() => {});
  };
  window.confirm = (message) =>
    post("plugin:dialog|confirm", { message: String(message) }).then(unwrap);

  // Links meant for a new window open in the system's handler, never in this view.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
    const link = path.find((node) => node instanceof HTMLAnchorElement);
    if (!link || link.target !== "_blank") return;
    const href = link.href;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    event.preventDefault();
    post("plugin:shell|open", { path: href }).catch(() => {});
  }, true);
})();
)js";

}  // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view take_server) {
  std::string script(kScript);
  constexpr std::string_view kKey = "__KEY__";
  // JSON encoding adds quotes and escapes, so a key abc is inserted as "abc". The placeholder must
  // stay in the template: if find missed, replace would throw std::out_of_range.
  script.replace(script.find(kKey), kKey.size(),
                 json::value_to_string(json::Value(std::string(invoke_key))));
  constexpr std::string_view kTakeServer = "__TAKE_SERVER__";
  // An empty value becomes the bare literal null, not an empty string. The name
  // __STORLOOM_TAKE_SERVER__ does not match, having a single underscore before TAKE.
  script.replace(
      script.find(kTakeServer), kTakeServer.size(),
      take_server.empty() ? "null" : json::value_to_string(json::Value(std::string(take_server))));
  return script;
}

}  // namespace storloom::shell::gtk
