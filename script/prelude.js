// Runtime prelude: the few browser- and server-style globals the interface script expects,
// on a virtual clock. Timers never wait in real time: a delay only orders a timer among the
// others, the clock jumps to a timer's due time when it runs, and every timer runs when the
// host (or the script itself) calls __flushTasks().
var __now = 0;
var __timers = [];
var __nextTimerId = 0;

function setTimeout(callback, delay) {
  __nextTimerId += 1;
  var id = __nextTimerId;
  var effective = typeof delay === "number" && delay > 0 ? delay : 0;
  __timers.push({ id: id, at: __now + effective, callback: callback });
  return id;
}

function clearTimeout(id) {
  for (var i = 0; i < __timers.length; i++) {
    if (__timers[i].id === id) {
      __timers.splice(i, 1);
      return;
    }
  }
}

function setImmediate(callback) {
  return setTimeout(callback, 0);
}

var clearImmediate = clearTimeout;

function queueMicrotask(callback) {
  setTimeout(callback, 0);
}

// Runs due timers, earliest due time first and oldest first among equal due times, until none
// is left or 100,000 callbacks ran. Timers created by a callback join the same flush. Returns
// the number of callbacks run. A throwing callback ends the flush at once; the rest stay queued.
function __flushTasks() {
  var guard = 0;
  var ran = 0;
  while (__timers.length > 0 && guard < 100000) {
    guard += 1;
    ran += 1;
    var chosen = 0;
    for (var i = 1; i < __timers.length; i++) {
      var t = __timers[i];
      var c = __timers[chosen];
      if (t.at < c.at || (t.at === c.at && t.id < c.id)) {
        chosen = i;
      }
    }
    var timer = __timers.splice(chosen, 1)[0];
    if (timer.at > __now) {
      __now = timer.at;
    }
    timer.callback();
  }
  return ran;
}

var performance = {
  now: function () {
    return __now;
  },
};

var process = { env: { NODE_ENV: "production" } };

var console = {
  log: function () {
    __consoleLog("info", Array.prototype.join.call(arguments, " "));
  },
  warn: function () {
    __consoleLog("warn", Array.prototype.join.call(arguments, " "));
  },
  error: function () {
    __consoleLog("error", Array.prototype.join.call(arguments, " "));
  },
};
