// A stand-in for the desktop framework's page interface, for tests in Node and
// in the browser. A classic script on purpose: a browser test adds it with
// an init script before the page's own script runs, then calls
// createQuarvelStandIn() and installs the result's `page` as __QUARVEL__.
//
// Every invoke is recorded in `calls` (arguments copied as JSON). Answers come
// from handlers set with reply / fail / on; a held command's calls wait in
// `held` until the test settles them. The event plugin's listen and unlisten
// are played here, and emit() delivers to the registered callbacks as the
// framework does: {event, id, payload}.
(function (root) {
  'use strict';

  function copy(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function createQuarvelStandIn(options) {
    options = options || {};
    const calls = [];
    const handlers = new Map();
    const holds = new Set();
    const held = [];
    const callbacks = new Map();
    const listeners = []; // {event, eventId, handler}
    let nextCallback = 1;
    let nextEventId = 1;

    const builtIn = {
      'plugin:event|listen': function (args) {
        const eventId = nextEventId++;
        listeners.push({ event: args.event, eventId: eventId, handler: args.handler });
        return eventId;
      },
      'plugin:event|unlisten': function (args) {
        removeListener(args.event, args.eventId);
        return null;
      },
    };

    function removeListener(event, eventId) {
      for (let i = listeners.length - 1; i >= 0; i--) {
        if (listeners[i].event === event && listeners[i].eventId === eventId) listeners.splice(i, 1);
      }
    }

    function answer(cmd, args) {
      const handler = handlers.has(cmd) ? handlers.get(cmd) : builtIn[cmd];
      if (handler === undefined) return Promise.reject('Command ' + cmd + ' not found');
      try {
        return Promise.resolve(handler(copy(args), cmd));
      } catch (failure) {
        return Promise.reject(failure);
      }
    }

    const page = Object.freeze({
      invoke: function (cmd, args) {
        if (args === undefined) args = {};
        const call = { cmd: cmd, args: copy(args) };
        calls.push(call);
        if (holds.has(cmd)) {
          return new Promise(function (resolve, reject) {
            held.push({
              cmd: cmd,
              args: call.args,
              resolve: resolve,
              reject: reject,
              proceed: function () {
                answer(cmd, args).then(resolve, reject);
              },
            });
          });
        }
        return answer(cmd, args);
      },
      registerCallback: function (fn, once) {
        const id = nextCallback++;
        callbacks.set(id, { fn: fn, once: Boolean(once) });
        return id;
      },
      dropCallback: function (id) {
        callbacks.delete(id);
      },
      convertPath:
        options.convertPath ||
        function (path, scheme) {
          return scheme + '://localhost/' + encodeURIComponent(path);
        },
      dropListener: function (event, eventId) {
        removeListener(event, eventId);
      },
    });

    return {
      page: page,
      calls: calls,
      held: held,
      /** Answers every later call of cmd with value (a copy of it). */
      reply: function (cmd, value) {
        handlers.set(cmd, function () {
          return copy(value);
        });
        return this;
      },
      /** Rejects every later call of cmd with failure: a {code, message} record or a plain text. */
      fail: function (cmd, failure) {
        handlers.set(cmd, function () {
          throw copy(failure);
        });
        return this;
      },
      /** Answers cmd with fn(args); what fn throws or rejects with is the failure. */
      on: function (cmd, fn) {
        handlers.set(cmd, fn);
        return this;
      },
      /** Later calls of cmd wait in `held` (resolve, reject or proceed with the handler). */
      hold: function (cmd) {
        holds.add(cmd);
        return this;
      },
      release: function (cmd) {
        holds.delete(cmd);
        return this;
      },
      /** The held calls of cmd, oldest first, taken out of `held`. */
      take: function (cmd) {
        const taken = [];
        for (let i = 0; i < held.length; ) {
          if (held[i].cmd === cmd) taken.push(held.splice(i, 1)[0]);
          else i++;
        }
        return taken;
      },
      callsOf: function (cmd) {
        return calls.filter(function (call) {
          return call.cmd === cmd;
        });
      },
      /** The program's own commands called so far, without the event plugin's. */
      commands: function () {
        return calls
          .filter(function (call) {
            return call.cmd.indexOf('plugin:event|') !== 0;
          })
          .map(function (call) {
            return call.cmd;
          });
      },
      listening: function (event) {
        return listeners.filter(function (l) {
          return l.event === event;
        }).length;
      },
      /** Delivers payload to every listener of event, as the framework would. */
      emit: function (event, payload) {
        listeners
          .filter(function (l) {
            return l.event === event;
          })
          .forEach(function (l) {
            const callback = callbacks.get(l.handler);
            if (!callback) return;
            if (callback.once) callbacks.delete(l.handler);
            callback.fn({ event: event, id: l.eventId, payload: copy(payload) });
          });
      },
    };
  }

  root.createQuarvelStandIn = createQuarvelStandIn;
})(globalThis);
