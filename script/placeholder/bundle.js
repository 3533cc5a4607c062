// Stand-in interface script, embedded until the real bundle is built: shows one window with a
// line of text and a quit button, and answers the host's three entry points.
var mless = (function () {
  var listeners = {};
  function emit(command) {
    if (typeof __commit === "function") {
      __commit(JSON.stringify(command));
    }
  }
  return {
    boot: function () {
      emit({ op: "create", id: 2, kind: "macos_ns_window" });
      emit({ op: "attribute", id: 2, name: "title", value: "Skiv" });
      emit({ op: "create", id: 3, kind: "#text" });
      emit({ op: "attribute", id: 3, name: "text", value: "Skiv is starting." });
      emit({ op: "create", id: 4, kind: "macos_ns_button" });
      emit({ op: "attribute", id: 4, name: "title", value: "Quit" });
      emit({ op: "setupEventListener", id: 4, event: "press", listening: true });
      listeners["4:press"] = function () {
        if (typeof __capability === "function") {
          __capability("quit", "null");
        }
      };
      emit({ op: "setChildren", parent: 2, children: [3, 4] });
      emit({ op: "setChildren", parent: 1, children: [2] });
      __flushTasks();
      return { ok: true };
    },
    sendEvent: function (id, event) {
      var handler = listeners[id + ":" + event];
      if (handler) {
        handler();
      }
      __flushTasks();
    },
    resolveCapability: function () {},
  };
})();
