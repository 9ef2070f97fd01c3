/* Corvane.js: one client API over WebSocket, with Server-Sent Events plus posts where WebSocket is missing or
   refused. No dependencies.

     var c = new Corvane("ws://host:port/path", "chat", { transport: "auto" });
     c.onopen = function () { c.send("hello"); };
     c.onmessage = function (e) { console.log(e.data); };
     c.onclose = function (e) { console.log(e.code, e.reason); };

   transport: "auto" (WebSocket, then Flash, then event streams), or "websocket", "flash" or "sse" to force one.
   eventSource: an EventSource constructor to use for streams (default: the browser's, else CorvaneEventSource).
   After open, c.transport names the transport in use and, on an event stream, c.guid is the id the server gave
   the connection (over WebSocket the application's own messages tell it). */
(function (global) {
  "use strict";
  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;

  function defaultUrl() {
    // The server this script came from; the placeholders are filled in by the server that served it.
    var script = global.document && global.document.currentScript;
    if (script && /^https?:/i.test(script.src)) {
      var a = global.document.createElement("a");
      a.href = script.src;
      return (a.protocol === "https:" ? "wss://" : "ws://") + a.host + "/";
    }
    return "ws{%ssl%}://{%host%}:{%port%}/";
  }
  var scriptUrl = defaultUrl();

  function Corvane(url, protocols, options) {
    if (!(this instanceof Corvane)) return new Corvane(url, protocols, options);
    this.url = url || scriptUrl;
    this.protocols = !protocols ? [] : typeof protocols === "string" ? [protocols] : protocols.slice();
    this.options = options || {};
    this.readyState = CONNECTING;
    this.transport = "";
    this.protocol = "";
    this.guid = "";
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    this._listeners = {};
    this._outbox = [];
    this._posting = false;
    var forced = this.options.transport || Corvane.transport || "auto";
    this._order = forced === "auto" ? ["websocket", "flash", "sse"] : [forced];
    this._next();
  }
  Corvane.CONNECTING = CONNECTING;
  Corvane.OPEN = OPEN;
  Corvane.CLOSING = CLOSING;
  Corvane.CLOSED = CLOSED;
  Corvane.transport = "";

  var proto = Corvane.prototype;

  proto.addEventListener = function (type, fn) {
    (this._listeners[type] = this._listeners[type] || []).push(fn);
  };
  proto.removeEventListener = function (type, fn) {
    var list = this._listeners[type] || [];
    for (var i = 0; i < list.length; i++) if (list[i] === fn) { list.splice(i, 1); break; }
  };
  proto._fire = function (type, e) {
    e = e || {};
    e.type = type;
    e.target = this;
    var handler = this["on" + type];
    if (typeof handler === "function") handler.call(this, e);
    var list = (this._listeners[type] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].call(this, e);
  };

  // Tries the next transport; when none is left, the connection failed.
  proto._next = function () {
    while (this._order.length) {
      var name = this._order.shift();
      var start = this["_start_" + name];
      if (start && start.call(this)) return;
    }
    this.readyState = CLOSED;
    this._fire("error", { message: "no transport could connect" });
    this._fire("close", { code: 1006, reason: "no transport could connect", wasClean: false });
  };

  proto._opened = function (transport) {
    this.transport = transport;
    this.readyState = OPEN;
    this._fire("open");
  };

  proto._closed = function (code, reason, clean) {
    if (this.readyState === CLOSED) return;
    var wasOpen = this.readyState !== CONNECTING || this.transport;
    if (!wasOpen && !this._closing) return this._next();  // refused before it opened: the next transport
    this.readyState = CLOSED;
    this._fire("close", { code: code, reason: reason || "", wasClean: !!clean });
  };

  // --- WebSocket
  proto._start_websocket = function () {
    if (!global.WebSocket) return false;
    var self = this, ws;
    try {
      ws = this.protocols.length ? new global.WebSocket(this.url, this.protocols) : new global.WebSocket(this.url);
    } catch (err) {
      return false;
    }
    this._ws = ws;
    ws.onopen = function () {
      self.protocol = ws.protocol;
      self._opened("websocket");
    };
    ws.onmessage = function (e) { self._fire("message", { data: e.data }); };
    ws.onerror = function () { if (self.transport) self._fire("error", { message: "WebSocket error" }); };
    ws.onclose = function (e) {
      self._ws = null;
      self._closed(e.code, e.reason, e.wasClean);
    };
    return true;
  };

  // --- Flash (CorvaneFlash.js says whether it can run)
  proto._start_flash = function () {
    var flash = global.CorvaneTransports && global.CorvaneTransports.flash;
    return !!(flash && flash.available() && flash.start && flash.start(this));
  };

  // --- Server-Sent Events, sending with posts to "/kfx/xhr/<guid>"
  function httpUrl(url) {
    return url.replace(/^ws(s?):/i, "http$1:");
  }
  function origin(url) {
    var m = /^(https?:\/\/[^\/?#]+)/i.exec(url);
    return m ? m[1] : "";
  }

  proto._start_sse = function () {
    var Source = this.options.eventSource || global.EventSource || global.CorvaneEventSource;
    if (!Source || !global.XMLHttpRequest) return false;
    var self = this;
    var url = httpUrl(this.url);
    // The server picks the stream's sub-protocol from the registered names its URL contains.
    if (this.protocols.length) url += (url.indexOf("?") < 0 ? "?" : "&") + "protocol=" + this.protocols.join(",");
    this._postBase = origin(url) + "/kfx/xhr/";
    var es;
    try {
      es = new Source(url);
    } catch (err) {
      return false;
    }
    this._es = es;
    var count = 0;
    es.onmessage = function (e) {
      count++;
      // The first message is the connection's id; the server sends it twice.
      if (count === 1) {
        self.guid = e.data;
        self.protocol = self.protocols.length ? self.protocols[0] : "";
        self._opened("sse");
        return;
      }
      if (count === 2 && e.data === self.guid) return;
      self._fire("message", { data: e.data });
    };
    es.onerror = function () {
      // A stream that ends is over for this connection: its id dies with it on the server.
      if (self._es !== es) return;
      es.close();
      self._es = null;
      if (self.transport) self._fire("error", { message: "event stream lost" });
      self._closed(1006, "event stream lost", false);
    };
    return true;
  };

  proto._post = function () {
    if (this._posting || !this._outbox.length || this.readyState !== OPEN) return;
    var self = this;
    var xhr = new XMLHttpRequest();
    // One post at a time keeps the messages in the order they were sent.
    this._posting = true;
    xhr.open("POST", this._postBase + this.guid, true);
    xhr.setRequestHeader("Content-Type", "text/plain;charset=UTF-8");
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      self._posting = false;
      if (xhr.status !== 200) {
        self._outbox = [];
        self._fire("error", { message: "post refused (" + xhr.status + ")" });
        return;
      }
      self._post();
    };
    xhr.send(this._outbox.shift());
  };

  // --- Both
  proto.send = function (data) {
    if (this.readyState === CONNECTING) throw new Error("Corvane: not open yet");
    if (this.readyState !== OPEN) return false;
    if (this._ws) {
      this._ws.send(data);
    } else if (this.transport === "sse") {
      this._outbox.push(String(data));
      this._post();
    }
    return true;
  };

  proto.close = function (code, reason) {
    if (this.readyState === CLOSED || this.readyState === CLOSING) return;
    this._closing = true;
    this._order = [];
    this.readyState = CLOSING;
    if (this._ws) {
      this._ws.close(code || 1000, reason || "");
      return;
    }
    if (this._es) {
      this._es.close();
      this._es = null;
    }
    this.readyState = CLOSED;
    this._fire("close", { code: code || 1000, reason: reason || "", wasClean: true });
  };

  global.Corvane = Corvane;
})(typeof window !== "undefined" ? window : this);
